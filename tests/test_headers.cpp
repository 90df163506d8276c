// Owner of the precompiled header every test reuses; it tests nothing itself.
