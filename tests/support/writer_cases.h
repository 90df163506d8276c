#pragma once
// What every writer of a file named from outside must do with the names it
// is given, checked through the writer's real entry: it goes as far as a
// plain write by the same user would go, and where it writes, it keeps the
// file's owner, its other names and its mode.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvel::test {

// The user id of `nobody`, or nothing where there is none.
std::optional<unsigned> nobodyUser();

// In a child process: takes on the user and group `id`, with no
// supplementary groups; false when that fails.
bool becomeUser(unsigned id);

// Whether the kernel refuses to follow a link another user made in a
// shared sticky folder (fs.protected_symlinks).
bool linkProtectionOn();

struct WriterUnderTest {
    // Ends every name the writer is given (a format's own suffix).
    std::string suffix;
    // The bytes that stand as the file already there, where a case needs
    // one (a valid file where the writer reads it first).
    std::string existing;
    // Writes a complete file at the name through the writer's real entry;
    // true when the writer reports success. Runs in a child process, as
    // another user where the case needs one.
    std::function<bool(const std::string& name)> write;
    // Whether the file holds what `write` writes, as the format's peer tool
    // or a round trip through the reader sees it.
    std::function<bool(const std::filesystem::path& file)> written;
};

// Each case in its own folder and child process: files a plain write would
// be refused (the user's own read-only file; another's file in a folder
// anyone may write, as `nobody`), another's file the user may write (kept
// in place, owner and all), another's set-id file written by root,
// another's file in a sticky folder that everyone or its group may write
// (as root and as `nobody`: written or refused as a plain creating open of
// it is on this kernel, by its protected-file rule), a link to no file, a
// second name of the file, and 250-byte names. Cases that need another
// user are skipped without root.
void expectWriterKeepsTheFileSystemsRules(const WriterUnderTest& writer);

// Root writing a name that `nobody` made a link to a root-only file, in a
// shared sticky folder: refused where the kernel's link protection is on
// (the test is skipped with the reason where it is off, or without root).
void expectWriterRefusesAPlantedLink(const WriterUnderTest& writer);

// Whether a plain creating open of `name` (as a plain write that empties or
// makes a file opens it) by `user` (this process's own where none) is
// refused with EACCES; checked in a child, without changing the file.
bool plainCreateRefused(const std::filesystem::path& name, std::optional<unsigned> user);

// A lease on a file held by a child process, as a file server holds one for
// a client (F_SETLEASE; `type` F_RDLCK or F_WRLCK): a conflicting open
// breaks it, the child lets go when told (the lease-break signal), and the
// open then goes on.
class HeldLease {
public:
    HeldLease(const std::filesystem::path& file, int type);
    ~HeldLease();
    HeldLease(const HeldLease&) = delete;
    HeldLease& operator=(const HeldLease&) = delete;
    // Empty while the lease is held; else why it could not be taken.
    const std::string& failure() const { return failure_; }
    // Waits for the child to end: whether it let go because the lease was broken.
    bool brokenAndReleased();

private:
    int child_ = -1;
    int report_ = -1;
    std::string failure_;
};

// A read lease on the name, held by another process: the writer's open
// breaks it, waits until the holder lets go, as a plain open does, and the
// write succeeds (skipped with the reason where no lease can be taken).
void expectWriterWaitsForALease(const WriterUnderTest& writer);

// The lines strace writes (each process followed, descriptors shown with
// their paths; syncs, renames and writes) while this test program runs the
// tests `filter` matches, with the environment changed as runProcess takes
// it; nothing where strace is not installed.
std::optional<std::vector<std::string>> traceSelf(const std::string& filter, const std::vector<std::string>& env);

// How a writer puts its contents in place: in a new file that takes the
// name by a rename, or into the file itself (one it made, or one there).
enum class WrittenAs { replacement, inPlace, madeInPlace };

// In lines traced by traceSelf, in this order, before `marker` was written
// (the sign that the writer had reported success): for a replacement, the
// new contents synced in a file made in the folder of `target`, renamed
// onto its name, and the folder synced; for a file written in place, the
// folder synced if the writer made the file, and the file synced.
void expectSyncedBeforeSuccess(const std::vector<std::string>& lines, const std::filesystem::path& target,
                               const std::string& marker, WrittenAs how = WrittenAs::replacement);

}  // namespace korvel::test
