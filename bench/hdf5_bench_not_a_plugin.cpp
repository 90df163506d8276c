// A shared library that is no filter plug-in, for the plug-in folders of the
// HDF5 benchmark: its loader opens it, finds none of a plug-in's functions
// and lets it go, as it does a library of any other kind met there.
extern "C" __attribute__((visibility("default"))) int hdf5BenchNotAPlugin() { return 1; }
