#pragma once
// Places where a write fails for a cause a user can remedy, made for real
// in a test: a small disk that is full, a folder mounted read-only, and a
// file another process holds locked. The mounts are made in a mount
// namespace of the calling process's own (call enterOwnMounts first, in a
// child process of the test), so they go with it, however it ends.
#include <filesystem>
#include <functional>
#include <string>

namespace korvel::test {

// Moves the calling process into a mount namespace of its own whose mounts
// nobody else sees; false (with the reason) where that cannot be done (not
// root, or a container that forbids it).
bool enterOwnMounts(std::string* why);

// Mounts a file system of `bytes` bytes (tmpfs) on the folder `at`.
bool mountSmallDisk(const std::filesystem::path& at, std::size_t bytes, std::string* why);
// Fills the file system of the folder `at` up to the last byte with a file
// of its own, so that the next write there fails with ENOSPC.
bool fillDisk(const std::filesystem::path& at, std::string* why);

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

// Where a save is refused for a cause a user can remedy.
enum class FailurePlace { fullDisk, readOnly, lockedElsewhere };

// The sentence every writer's refusal ends with at that place.
const char* causeTextAt(FailurePlace place);

// What a save made at a place came to: the refusal's text (empty when the
// save succeeded), or why the place could not be made (the case is then to
// be skipped).
struct PlacedSave {
    std::string refusal;
    std::string notMade;
};

// Runs `save` (given the name, it answers the refusal's text, or nothing
// for success) in a child process with mounts of its own, on a name in a
// folder made that place: a small disk filled up (after `makeOld` put the
// old file there, where given), the folder mounted read-only over itself,
// or the old file locked by another process.
PlacedSave saveAt(FailurePlace place, const std::function<void(const std::filesystem::path& name)>& makeOld,
                  const std::function<std::string(const std::filesystem::path& name)>& save,
                  const std::string& fileName);

}  // namespace korvel::test
