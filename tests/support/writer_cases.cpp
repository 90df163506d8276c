/*
 * Holds a file writer, handed in as a WriterUnderTest, to what the file system does for an
 * ordinary write by the same user. The parent process plants files, links or a lease in a scratch
 * folder, a forked child does the write, sometimes after giving up root, and the parent judges the
 * child's exit code, the contents, the owner and mode, and the names left in the folder. Where a
 * kernel setting decides the outcome, a plain open in another child is asked first and its answer
 * becomes the expected one. A separate pair of functions runs a test of this same program under
 * strace and then looks for syncs, renames and the report of success in the order that durability
 * needs.
 */
#include "writer_cases.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <set>
#include <vector>

#include "test_support.h"

namespace korvel::test {

namespace fs = std::filesystem;

// Empty when there is no such account, which callers take as a reason to skip. The number is
// copied out because getpwnam may reuse its record on the next call.
std::optional<unsigned> nobodyUser() {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) return std::nullopt;
    return nobody->pw_uid;
}

// The groups go first and the user last: after setuid to an ordinary user the process may no
// longer change its groups, and would keep root's. The id serves as both user and group number.
// There is no way back, so call it in a forked child.
bool becomeUser(unsigned id) { return ::setgroups(0, nullptr) == 0 && ::setgid(id) == 0 && ::setuid(id) == 0; }

bool linkProtectionOn() {
    // Stays 0 when the setting cannot be read, so a kernel without it counts as having the
    // protection off.
    int on = 0;
    std::ifstream("/proc/sys/fs/protected_symlinks") >> on;
    return on != 0;
}

namespace {

// Hidden names are included, so a temporary file left behind under a dotted name shows up when two
// sets are compared.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// The mode is set last because writing to a file or changing its owner can clear the set-id bits,
// and because chmod is not subject to the umask. A failed ASSERT leaves this function but not its
// caller, which carries on with the case.
void plantFile(const fs::path& file, const std::string& bytes, unsigned owner, mode_t mode) {
    writeFile(file, bytes);
    if (owner != ::geteuid()) {
        ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
    }
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
}

// The writer's judge, for which a file that is not there is not written.
bool holdsWhatWasWritten(const WriterUnderTest& w, const fs::path& file) {
    // A judge that throws on contents it cannot read becomes a failure naming the file, so the
    // cases after it still run.
    try {
        return fs::is_regular_file(file) && w.written(file);
    } catch (const std::exception& e) {
        ADD_FAILURE() << file << ": " << e.what();
        return false;
    }
}

// What the case must come to; for asAPlainCreate, what a plain creating
// open of the name by the same user comes to on this kernel (the
// protected-file rule, whose setting differs from machine to machine).
enum class Outcome { refused, written, asAPlainCreate };

// casesFor fills these by position, so a new field or another order here must be matched there.
// The parent runs both plant and check with its own rights; asNobody concerns the write and the
// plain open it is compared with.
struct Case {
    const char* label;
    bool asNobody;
    bool needsRoot;  // to plant the files of another user
    Outcome outcome;
    // Makes the case in its folder and gives the name to write.
    std::function<fs::path(const fs::path& folder)> plant;
    // What else must hold afterwards, given the name's status before.
    std::function<void(const fs::path& name, const struct stat& before)> check;
};

struct stat statusOf(const fs::path& name) {
    struct stat st {};
    // lstat describes a link itself and not what it points to. A link count of 0 marks a name that
    // is not there, which the caller tests before it trusts the rest.
    if (::lstat(name.c_str(), &st) != 0) st.st_nlink = 0;
    return st;
}

// A user that is neither root nor `nobody`, to own a shared folder.
constexpr unsigned kThirdUser = 1;

// Another's file in a sticky folder that its group or everyone may write.
fs::path plantInStickyFolder(const WriterUnderTest& w, const fs::path& folder, unsigned folderOwner, mode_t folderMode,
                             unsigned fileOwner) {
    // The folder's group is set apart from its owner so that mode 01770 gives write access to a
    // group that is not the owner's.
    EXPECT_EQ(::chown(folder.c_str(), folderOwner, 65534), 0);
    EXPECT_EQ(::chmod(folder.c_str(), folderMode), 0);
    // Mode 0666 lets everyone write the file as far as its permissions go, which leaves the sticky
    // folder's rule to decide.
    plantFile(folder / ("sticky" + w.suffix), w.existing, fileOwner, 0666);
    return folder / ("sticky" + w.suffix);
}

std::vector<Case> casesFor(const WriterUnderTest& w, unsigned nobody) {
    const auto none = [](const fs::path&, const struct stat&) {};
    const auto ownerStays = [](const fs::path& name, const struct stat& before) {
        const struct stat after = statusOf(name);
        EXPECT_EQ(after.st_uid, before.st_uid) << "the owner must stay";
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    };
    return {
        {"the user's own read-only file", true, true, Outcome::refused,
         [&, nobody](const fs::path& folder) {
             // Owning the folder, the user could rename a new file over the old one; mode 0444
             // makes a plain open for writing fail, and the writer must not get round that.
             EXPECT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
             plantFile(folder / ("own" + w.suffix), w.existing, nobody, 0444);
             return folder / ("own" + w.suffix);
         },
         none},
        {"another's file in a folder anyone may write", true, true, Outcome::refused,
         [&](const fs::path& folder) {
             // Without the sticky bit, anyone may remove or replace names here, so a writer that
             // renames would succeed where opening root's 0644 file is refused.
             EXPECT_EQ(::chmod(folder.c_str(), 0777), 0);
             plantFile(folder / ("roots" + w.suffix), w.existing, 0, 0644);
             return folder / ("roots" + w.suffix);
         },
         [](const fs::path& name, const struct stat&) { EXPECT_EQ(statusOf(name).st_uid, 0u); }},
        {"another's file the user may write", true, true, Outcome::written,
         [&](const fs::path& folder) {
             EXPECT_EQ(::chmod(folder.c_str(), 0777), 0);
             // Replacing this file would make it nobody's, with a new inode, which is why the
             // check compares both.
             plantFile(folder / ("shared" + w.suffix), w.existing, 0, 0666);
             return folder / ("shared" + w.suffix);
         },
         [](const fs::path& name, const struct stat& before) {
             const struct stat after = statusOf(name);
             EXPECT_EQ(after.st_uid, 0u) << "the owner must stay";
             EXPECT_EQ(after.st_ino, before.st_ino) << "written in place, as a plain write would";
             EXPECT_EQ(after.st_mode & 07777, 0666u);
         }},
        {"another's set-id file, written by root", false, true, Outcome::written,
         [&, nobody](const fs::path& folder) {
             plantFile(folder / ("setid" + w.suffix), w.existing, nobody, 06755);
             return folder / ("setid" + w.suffix);
         },
         [nobody](const fs::path& name, const struct stat&) {
             const struct stat after = statusOf(name);
             // Either the file is still nobody's or both set-id bits are gone. What must not come
             // out is a set-id file that now belongs to root, since it would run the new contents
             // with root's rights.
             EXPECT_TRUE(after.st_uid == nobody || (after.st_mode & 06000) == 0)
                 << "owner " << after.st_uid << ", mode " << std::oct << (after.st_mode & 07777);
             EXPECT_EQ(after.st_mode & 0777, 0755u);
         }},
        // The kernel's protected-file rule (fs.protected_regular): refused
        // where a plain creating open is, root included.
        {"another's file in a shared sticky folder", false, true, Outcome::asAPlainCreate,
         [&, nobody](const fs::path& folder) { return plantInStickyFolder(w, folder, 0, 01777, nobody); }, ownerStays},
        {"another's file in a sticky folder its group may write", false, true, Outcome::asAPlainCreate,
         [&, nobody](const fs::path& folder) { return plantInStickyFolder(w, folder, 0, 01770, nobody); }, ownerStays},
        {"a third user's file in a shared sticky folder, as nobody", true, true, Outcome::asAPlainCreate,
         [&](const fs::path& folder) { return plantInStickyFolder(w, folder, kThirdUser, 01777, 0); }, ownerStays},
        {"the folder owner's file in a shared sticky folder, as nobody", true, true, Outcome::asAPlainCreate,
         [&](const fs::path& folder) { return plantInStickyFolder(w, folder, 0, 01777, 0); }, ownerStays},
        {"a link to no file", false, false, Outcome::refused,
         [&](const fs::path& folder) {
             // The target is never made, so a writer that creates it through the link adds a
             // second name to the folder and fails the comparison of names.
             fs::create_symlink(folder / ("nowhere" + w.suffix), folder / ("link" + w.suffix));
             return folder / ("link" + w.suffix);
         },
         [](const fs::path& name, const struct stat&) { EXPECT_TRUE(fs::is_symlink(name)); }},
        {"a file of two names", false, false, Outcome::written,
         [&](const fs::path& folder) {
             plantFile(folder / ("first" + w.suffix), w.existing, ::geteuid(), 0640);
             // Both names share one inode. A rename over the first would leave the second with the
             // old bytes, so the write has to go into the existing file.
             fs::create_hard_link(folder / ("first" + w.suffix), folder / ("second" + w.suffix));
             return folder / ("first" + w.suffix);
         },
         [&](const fs::path& name, const struct stat& before) {
             const fs::path second = name.parent_path() / ("second" + w.suffix);
             EXPECT_TRUE(holdsWhatWasWritten(w, second)) << "the other name must see the new contents";
             EXPECT_EQ(statusOf(second).st_ino, before.st_ino);
             EXPECT_EQ(statusOf(name).st_ino, before.st_ino);
             EXPECT_EQ(statusOf(name).st_mode & 07777, 0640u);
         }},
        {"a new 250-byte name", false, false, Outcome::written,
         [&](const fs::path& folder) { return folder / (std::string(250 - w.suffix.size(), 'n') + w.suffix); }, none},
        {"an existing 250-byte name", false, false, Outcome::written,
         [&](const fs::path& folder) {
             // Linux file systems commonly allow 255 bytes in a name, so a temporary name made by
             // adding more than 5 to this one would be too long. With a suffix of 4 bytes the
             // filler is 246 long.
             const fs::path name = folder / (std::string(250 - w.suffix.size(), 'e') + w.suffix);
             plantFile(name, w.existing, ::geteuid(), 0604);
             return name;
         },
         [](const fs::path& name, const struct stat&) { EXPECT_EQ(statusOf(name).st_mode & 07777, 0604u); }},
    };
}

Outcome plainCreate(const fs::path& name, bool asNobody, unsigned nobody) {
    return plainCreateRefused(name, asNobody ? std::optional<unsigned>(nobody) : std::nullopt) ? Outcome::refused
                                                                                             : Outcome::written;
}

int settingOf(const char* name) {
    int value = 0;
    // A setting that is missing reads as 0; the value is used for the message of a failing case.
    std::ifstream(std::string("/proc/sys/fs/") + name) >> value;
    return value;
}

}  // namespace

// The child's exit code carries the answer: 0 opened, 1 refused with EACCES, 2 another error, 3
// the user could not be changed. The last two are recorded as a failure and returned as not
// refused. A name that does not exist yet is created by the attempt.
bool plainCreateRefused(const fs::path& name, std::optional<unsigned> user) {
    const ProcessResult r = runInChild(
        [&] {
            if (user && !becomeUser(*user)) return 3;
            // O_CREAT is what brings the protected-file rule into play on an existing file. There
            // is no O_TRUNC, so the planted contents survive for the write that follows, and
            // O_NONBLOCK keeps a pipe from holding up the open.
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
            if (fd >= 0) ::close(fd);
            return fd >= 0 ? 0 : errno == EACCES ? 1 : 2;
        },
        60);
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << "a plain creating open failed otherwise: " << r.exitCode;
    return r.exitCode == 1;
}

namespace {

// A signal handler gets no argument of ours, so the descriptor and the flag are globals. They are
// set in the forked holder, and the parent's copies keep their first values.
int leased = -1;
volatile sig_atomic_t leaseBroken = 0;

// Runs on SIGIO, which the kernel sends when another open conflicts with the lease. Unlocking lets
// that open go on; the flag then ends the holder's wait.
void letGo(int) {
    ::fcntl(leased, F_SETLEASE, F_UNLCK);
    leaseBroken = 1;
}

}  // namespace

// The holder is a process of its own that reports through a pipe: one byte once it has the lease
// or has failed, then "B" after letting go. The constructor waits for the first byte, so when it
// returns without a failure the lease is in force.
HeldLease::HeldLease(const fs::path& file, int type) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        failure_ = "no pipe";
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        ::alarm(120);  // ends a lease nobody breaks
        struct sigaction on {};
        // Set before the lease is taken, because SIGIO ends a process that has no handler for it.
        on.sa_handler = letGo;
        ::sigaction(SIGIO, &on, nullptr);
        // The kernel grants a read lease only on a descriptor opened for reading alone, so the
        // open mode follows the type.
        leased = ::open(file.c_str(), (type == F_RDLCK ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (leased < 0 || ::fcntl(leased, F_SETLEASE, type) != 0) {
            // The error number is sent as the single byte, so EINVAL arrives as 22 and the parent
            // turns it back into text.
            const char error = char(errno);
            (void)!::write(pipeFds[1], &error, 1);
            // _exit skips the exit handlers and buffered output that the child copied from the
            // test program.
            _exit(1);
        }
        (void)!::write(pipeFds[1], "L", 1);
        while (!leaseBroken) ::pause();
        (void)!::write(pipeFds[1], "B", 1);
        _exit(0);
    }
    ::close(pipeFds[1]);
    child_ = child;
    report_ = pipeFds[0];
    char held = 0;
    // The parent has closed its own write end, so a holder that dies without reporting gives end
    // of file here instead of a read that never returns.
    if (child < 0 || ::read(report_, &held, 1) != 1) {
        failure_ = "the lease holder did not start";
    } else if (held != 'L') {
        failure_ = std::string("a lease cannot be taken here: ") + std::strerror(held);
    }
}

// Blocks until the holder reports or ends, which its alarm bounds at 120 seconds. Reaping the
// holder clears child_, so the destructor does not signal a process number that may have been
// reused, and a second call returns false.
bool HeldLease::brokenAndReleased() {
    char broken = 0;
    const bool told = child_ > 0 && ::read(report_, &broken, 1) == 1 && broken == 'B';
    int status = 0;
    if (child_ > 0 && ::waitpid(child_, &status, 0) == child_) child_ = -1;
    return told && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

HeldLease::~HeldLease() {
    // Still set when brokenAndReleased was not called or the holder failed. Killing it closes its
    // descriptor, which drops the lease, and waiting leaves no zombie.
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
}

void expectWriterWaitsForALease(const WriterUnderTest& writer) {
    TempDir dir;
    const fs::path name = dir / ("leased" + writer.suffix);
    writeFile(name, writer.existing);
    // A read lease is broken by an open for writing, which then blocks until the holder lets go.
    HeldLease lease(name, F_RDLCK);
    if (!lease.failure().empty()) GTEST_SKIP() << lease.failure();
    // In a child with a limit, so a writer that never gets past the lease fails the test instead
    // of hanging it.
    const ProcessResult r = runInChild([&] { return writer.write(name.string()) ? 0 : 1; }, 120);
    EXPECT_EQ(r.exitCode, 0) << "a plain write waits for the lease to be let go\n" << r.out << r.err;
    EXPECT_TRUE(lease.brokenAndReleased()) << "the holder must have been told";
    EXPECT_TRUE(holdsWhatWasWritten(writer, name));
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{name.filename().string()});
}

void expectWriterKeepsTheFileSystemsRules(const WriterUnderTest& writer) {
    const bool root = ::geteuid() == 0;
    const auto nobody = nobodyUser();
    TempDir dir;
    // Lets nobody pass through to the case folders, whatever mode the scratch folder was made
    // with.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    bool skipped = false;
    int number = 0;
    for (const Case& c : casesFor(writer, nobody.value_or(65534))) {
        SCOPED_TRACE(c.label);
        if (c.needsRoot && !(root && nobody)) {
            skipped = true;
            continue;
        }
        const fs::path folder = dir / ("case" + std::to_string(++number));
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        const fs::path name = c.plant(folder);
        const struct stat before = statusOf(name);
        // False for a name not there yet and for a link, for which there are no old contents to
        // compare.
        const bool existed = before.st_nlink != 0 && S_ISREG(before.st_mode);
        // Asked after planting and before the write, on the very file the writer will meet.
        const Outcome outcome = c.outcome == Outcome::asAPlainCreate ? plainCreate(name, c.asNobody, *nobody) : c.outcome;
        SCOPED_TRACE(c.outcome != Outcome::asAPlainCreate
                         ? std::string()
                         : "fs.protected_regular = " + std::to_string(settingOf("protected_regular")) +
                               ", where a plain creating open is " + (outcome == Outcome::written ? "let" : "refused"));
        // Taken before the write. For a new name the set grows from empty to that one name; for an
        // existing name the insert changes nothing.
        std::set<std::string> expected = namesIn(folder);
        if (outcome == Outcome::written) expected.insert(name.filename().string());

        const ProcessResult r = runInChild(
            [&] {
                // Exit code 3 matches neither expected outcome, so a failed change of user cannot
                // pass for a refusal.
                if (c.asNobody && !becomeUser(*nobody)) return 3;
                return writer.write(name.string()) ? 0 : 1;
            },
            60);
        if (outcome == Outcome::refused) {
            EXPECT_EQ(r.exitCode, 1) << "a plain write would be refused\n" << r.out << r.err;
            if (existed) {
                EXPECT_EQ(fs::is_regular_file(name) ? readFile(name) : "<gone>", writer.existing)
                    << "the old file must stay as it was";
            }
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_TRUE(holdsWhatWasWritten(writer, name));
            if (existed && fs::is_regular_file(name)) {
                // Guards against a judge that would accept the old file; it needs writer.existing
                // to differ from what the writer writes.
                EXPECT_NE(readFile(name), writer.existing);
            }
        }
        EXPECT_EQ(namesIn(folder), expected) << "nothing may be left or made beside the name";
        c.check(name, before);
    }
    // Skipping comes last so that the cases needing no root have been run and judged by then.
    if (skipped) GTEST_SKIP() << "cases that take another user were left out: acting as one takes root";
}

void expectWriterRefusesAPlantedLink(const WriterUnderTest& writer) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting a link as another user takes root";
    const auto nobody = nobodyUser();
    if (!nobody) GTEST_SKIP() << "no account named nobody";
    if (!linkProtectionOn()) {
        GTEST_SKIP() << "the kernel's link protection (fs.protected_symlinks) is off here, so a plain write "
                        "follows the planted link too";
    }
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path shared = dir / "shared", victim = dir / ("root-only" + writer.suffix);
    fs::create_directory(shared);
    // With link protection on, a link in a sticky folder that everyone may write is followed only
    // if it belongs to the user following it or to the folder's owner. Here both of those are root
    // and the link is nobody's.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    plantFile(victim, writer.existing, 0, 0600);
    const fs::path link = shared / ("out" + writer.suffix);
    fs::create_symlink(victim, link);
    // lchown changes the link itself; chown would follow it and give the victim away.
    ASSERT_EQ(::lchown(link.c_str(), *nobody, *nobody), 0);

    // The child stays root and could write the victim directly, so what stands in the way is the
    // link rule.
    const ProcessResult r = runInChild([&] { return writer.write(link.string()) ? 0 : 1; }, 60);
    EXPECT_EQ(r.exitCode, 1) << "the kernel refuses a plain write through the link\n" << r.out << r.err;
    EXPECT_EQ(readFile(victim), writer.existing);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(namesIn(shared), std::set<std::string>{link.filename().string()});
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"shared", victim.filename().string()}));
}

// Empty when strace is not installed; otherwise the log's lines in order. The filter must pick
// exactly one test, since the output is searched for "1 test.".
std::optional<std::vector<std::string>> traceSelf(const std::string& filter, const std::vector<std::string>& env) {
    const fs::path strace = "/usr/bin/strace";
    if (!fs::exists(strace)) return std::nullopt;
    TempDir logs;
    const fs::path log = logs / "trace";
    // The -y option prints the path behind each descriptor, which expectSyncedBeforeSuccess
    // matches on. The link /proc/self/exe is resolved here because inside strace it would name
    // strace.
    const ProcessResult r =
        runProcess({strace.string(), "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,write",
                    "-o", log.string(), fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter},
                   env);
    // The exit status is not asked for: under the address sanitizer, the
    // leak check at exit stops the threads through ptrace, which a traced
    // process cannot, and fails once the test has passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Looks for the steps in order, allowing other calls between them. The target must be spelled as
// the kernel reports it, absolute and with links resolved, or its paths will not match.
void expectSyncedBeforeSuccess(const std::vector<std::string>& lines, const fs::path& target, const std::string& marker,
                               WrittenAs how) {
    const std::string folder = target.parent_path().string();
    const auto has = [](const std::string& line, const std::string& piece) { return line.find(piece) != std::string::npos; };
    // The leading space is the one after the process number that strace puts on each line with -f,
    // so a call is matched by its whole name.
    const auto isSync = [&](const std::string& line) { return has(line, " fsync(") || has(line, " fdatasync("); };
    struct Step {
        const char* what;
        std::function<bool(const std::string&)> seen;
    };
    // The new file under its hidden name, or still unnamed (made with
    // O_TMPFILE, which the kernel shows as "#<inode> (deleted)").
    const Step temporarySynced{"the new contents synced in a file of the folder", [&](const std::string& l) {
                                   return isSync(l) && (has(l, "<" + folder + "/.") || has(l, "<" + folder + "/#")) &&
                                          has(l, ") = 0");
                               }};
    // The space and stem cover rename, renameat and renameat2. The new name must stand alone
    // between the quotes, as when given relative to a folder descriptor: "/tmp/d/out" does not
    // match "out".
    const Step renamed{"the new file renamed onto the name", [&](const std::string& l) {
                           return has(l, " rename") && has(l, "\"" + target.filename().string() + "\"") && has(l, ") = 0");
                       }};
    const Step fileSynced{"the file synced", [&](const std::string& l) { return isSync(l) && has(l, "<" + target.string() + ">) = 0"); }};
    // The closing bracket ends the path, so a sync of /t/d/out does not count as one of the folder
    // /t/d.
    const Step folderSynced{"the folder synced", [&](const std::string& l) { return isSync(l) && has(l, "<" + folder + ">) = 0"); }};
    // The marker must be all that the write sends, as strace quotes it; a newline after it would
    // prevent the match.
    const Step reported{"success reported", [&](const std::string& l) { return has(l, " write(") && has(l, "\"" + marker + "\""); }};
    std::vector<Step> steps;
    if (how == WrittenAs::replacement) steps = {temporarySynced, renamed, folderSynced, reported};
    if (how == WrittenAs::inPlace) steps = {fileSynced, reported};
    // The folder's sync makes the new name durable and the file's sync its contents; both must
    // come before the report.
    if (how == WrittenAs::madeInPlace) steps = {folderSynced, fileSynced, reported};
    std::size_t at = 0;
    for (const Step& step : steps) {
        while (at < lines.size() && !step.seen(lines[at])) ++at;
        // Stops at the first step missing, since the later ones are searched for from where it was
        // found. The message shows just the lines that bear on the order.
        if (at == lines.size()) {
            std::string shown;
            for (const std::string& l : lines)
                if (isSync(l) || has(l, " rename") || has(l, marker)) shown += l + "\n";
            ADD_FAILURE() << "not seen in order: " << step.what << "\n" << shown;
            return;
        }
        ++at;
    }
}

}  // namespace korvel::test
