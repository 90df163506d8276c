/*
 * Makes places where saving a file fails and reports what the save said there. saveAt() works in a
 * child process with mounts of its own: it prepares the old file, spoils the place by filling a
 * small tmpfs, remounting read-only or having another process hold a lock, and then calls the
 * save. The child answers through marked text on its output, which the parent parses into a
 * PlacedSave. A place that could not be set up is thus told apart from a save that was refused.
 */
#include "failure_places.h"

#include "test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <cstring>
#include <vector>

namespace korvel::test {

namespace fs = std::filesystem;

namespace {

bool refuse(std::string* why, const std::string& what) {
    if (why) *why = what + ": " + std::strerror(errno);
    return false;
}

}  // namespace

bool enterOwnMounts(std::string* why) {
    if (::unshare(CLONE_NEWNS) != 0) return refuse(why, "no mount namespace of its own");
    // A new namespace copies the parent's mounts along with their propagation; without this, a
    // shared / would pass the test's mounts back to the host's namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return refuse(why, "mounts not made private");
    return true;
}

bool mountSmallDisk(const fs::path& at, std::size_t bytes, std::string* why) {
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return refuse(why, "no tmpfs mounted");
    return true;
}

bool fillDisk(const fs::path& at, std::string* why) {
    const int fd = ::open((at / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return refuse(why, "no filler made");
    const std::vector<char> block(4096, 'x');
    while (true) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        // A short write still counts as progress; only ENOSPC means full.
        if (n > 0) continue;
        if (n < 0 && errno == ENOSPC) break;
        ::close(fd);
        return refuse(why, "the filler could not fill the disk");
    }
    // The last bytes of a page the block did not fit in.
    while (::write(fd, "x", 1) == 1) {
    }
    ::close(fd);
    return true;
}

bool mountReadOnly(const fs::path& folder, std::string* why) {
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return refuse(why, "no bind mount");
    // The bind mount comes first so that the read-only flag applies to this folder's mount alone
    // and not to the whole file system beneath it.
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return refuse(why, "not made read-only");
    return true;
}

LockHeldElsewhere::LockHeldElsewhere(const fs::path& file) {
    int report[2], release[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return;
    }
    child_ = ::fork();
    if (child_ == 0) {
        // Its own ends only, so that it ends when this process lets go or ends.
        ::close(report[0]);
        ::close(release[1]);
        // The child opens the file itself because flock belongs to the open file description, and
        // one inherited through fork would be shared with the parent.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!::write(report[1], &held, 1);
        char any;
        (void)!::read(release[0], &any, 1);  // until the other end closes
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    release_ = release[1];
    char held = 'n';
    // Blocks until the child has its lock or has failed, so held() is settled when the constructor
    // returns.
    if (child_ > 0 && ::read(report[0], &held, 1) == 1) held_ = held == 'y';
    ::close(report[0]);
}

LockHeldElsewhere::~LockHeldElsewhere() {
    // Closing the pipe ends the child's read, which lets it exit and drop the lock; waiting first
    // would never return.
    if (release_ >= 0) ::close(release_);
    if (child_ > 0) {
        int status = 0;
        ::waitpid(child_, &status, 0);
    }
}

PlacedSave saveAt(FailurePlace place, const std::function<void(const fs::path& name)>& makeOld,
                  const std::function<std::string(const fs::path& name)>& save, const std::string& fileName) {
    TempDir dir;
    const fs::path folder = dir / "place";
    fs::create_directory(folder);
    const fs::path name = folder / fileName;
    const ProcessResult r = runInChild([&] {
        std::string why;
        const auto notMade = [&why] {
            std::printf("<<not made: %s>>", why.c_str());
            std::fflush(stdout);
            return 0;
        };
        if (!enterOwnMounts(&why)) return notMade();
        // Declared out here so that the lock lasts through the save.
        std::unique_ptr<LockHeldElsewhere> lock;
        if (place == FailurePlace::fullDisk && !mountSmallDisk(folder, std::size_t(1) << 20, &why)) return notMade();
        // The old file is made after the small disk is mounted, or the mount would hide it, and
        // before the disk is filled or the folder made read-only, since either could stop it being
        // written.
        if (makeOld) makeOld(name);
        if (place == FailurePlace::fullDisk && !fillDisk(folder, &why)) return notMade();
        if (place == FailurePlace::readOnly && !mountReadOnly(folder, &why)) return notMade();
        if (place == FailurePlace::lockedElsewhere) {
            lock = std::make_unique<LockHeldElsewhere>(name);
            if (!lock->held()) {
                why = "no lock taken by another process";
                return notMade();
            }
        }
        std::printf("<<refusal: %s>>", save(name).c_str());
        std::fflush(stdout);
        return 0;
    });
    PlacedSave result;
    const auto between = [&r](const std::string& open) -> std::optional<std::string> {
        const std::size_t at = r.out.find(open);
        if (at == std::string::npos) return std::nullopt;
        // The last >> closes the text, so one inside a message is kept: <<refusal: a>>b>> gives
        // a>>b.
        const std::size_t end = r.out.rfind(">>");
        return r.out.substr(at + open.size(), end == std::string::npos || end < at ? std::string::npos : end - at - open.size());
    };
    if (const auto notMade = between("<<not made: ")) {
        result.notMade = *notMade;
    } else if (const auto refusal = between("<<refusal: ")) {
        result.refusal = *refusal;
    } else {
        ADD_FAILURE() << "the save at its place did not end: " << r.out << r.err;
    }
    return result;
}

const char* causeTextAt(FailurePlace place) {
    switch (place) {
        case FailurePlace::fullDisk: return "The disk is full.";
        case FailurePlace::readOnly: return "The file system is read-only.";
        case FailurePlace::lockedElsewhere: return "The file is locked by another program.";
    }
    return "";
}

}  // namespace korvel::test
