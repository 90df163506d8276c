#pragma once
// Places where a write fails for a cause a user can remedy, made for real
// in a test: a small disk that is full, a folder mounted read-only, and a
// file another process holds locked. The mounts are made in a mount
// namespace of the calling process's own (call enterOwnMounts first, in a
// child process of the test), so they go with it, however it ends.
#include <filesystem>
#include <string>

namespace korvel::test {

// Moves the calling process into a mount namespace of its own whose mounts
// nobody else sees; false (with the reason) where that cannot be done (not
// root, or a container that forbids it).
bool enterOwnMounts(std::string* why);

// Mounts a file system of `bytes` bytes (tmpfs) on the folder `at` and fills
// it up to the last byte with a file of its own, so that the next write
// there fails with ENOSPC; false with the reason where that cannot be done.
bool mountFullDisk(const std::filesystem::path& at, std::size_t bytes, std::string* why);

// Mounts the folder `folder` over itself read-only (a bind mount), so that
// what is in it can be read but nothing there written, made or removed.
bool mountReadOnly(const std::filesystem::path& folder, std::string* why);

// An exclusive flock on `file`, held by another process (a child of this
// one) until the object goes.
class LockHeldElsewhere {
public:
    explicit LockHeldElsewhere(const std::filesystem::path& file);
    ~LockHeldElsewhere();
    LockHeldElsewhere(const LockHeldElsewhere&) = delete;
    LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;
    // Whether the other process holds the lock.
    bool held() const { return held_; }

private:
    int child_ = -1;
    int release_ = -1;
    bool held_ = false;
};

}  // namespace korvel::test
