// The small modules and builtin libraries through the host, as the
// environment calls them.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "failing_allocation.h"
#include "host.h"
#include "parhooks.h"
#include "platform/library.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using korvel::host::BuiltinLibrary;
using korvel::host::CallResult;
using korvel::host::Module;
using korvel::test::stageBin;

struct ArrayDeleter {
    void operator()(krArray* a) const { krDestroyArray(a); }
};
using Array = std::unique_ptr<krArray, ArrayDeleter>;

std::string text(const krArray* a) {
    char* chars = krArrayToString(a);
    std::string s = chars ? chars : "";
    krFree(chars);
    return s;
}

void expectError(const CallResult& r, const std::string& identifier, const std::string& message = "") {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->identifier, identifier);
    if (!message.empty()) {
        EXPECT_EQ(r.error->message, message);
    }
}

// The home folder that the user database (getent) gives for a user name or
// number; nothing when it knows no such user.
std::optional<std::string> homeInUserDatabase(const std::string& user) {
    const auto passwd = korvel::test::runProcess({"/usr/bin/getent", "passwd", user});
    if (passwd.exitCode != 0) return std::nullopt;
    // The sixth field of the entry is the home folder.
    std::string field = passwd.out;
    for (int i = 0; i < 5; ++i) field = field.substr(field.find(':') + 1);
    return field.substr(0, field.find(':'));
}

// The array library's numbered message, as the host reports it.
void expectNumbered(const CallResult& r, int number) {
    auto expected = korvel::host::runCall(0, [number](krArray**) { krErrMsg(number); });
    expectError(r, expected.error->identifier, expected.error->message);
}

TEST(Parhooks, DefaultsRegistrationAndDepth) {
    auto lib = BuiltinLibrary::load(stageBin() / "parhooks.dll");
    ASSERT_EQ(lib->size(), 10u);
    auto fn = [&lib](const char* name) { return lib->symbol(name); };
    ASSERT_NE(fn("_Z23mpiRegisterMpiFunctions15mpiFunctionsTag"), nullptr);
    auto registerFunctions =
        reinterpret_cast<void (*)(mpiFunctionsTag)>(fn("_Z23mpiRegisterMpiFunctions15mpiFunctionsTag"));
    auto unregisterFunctions = reinterpret_cast<void (*)()>(fn("_Z25mpiUnregisterMpiFunctionsv"));
    auto setDepth = reinterpret_cast<int (*)(int)>(fn("_Z17mpiSetParforDepthi"));
    auto setInitialized = reinterpret_cast<bool (*)(bool)>(fn("_Z17mpiSetInitializedb"));
    ASSERT_TRUE(registerFunctions && unregisterFunctions && setDepth && setInitialized);

    auto scalar = [](const CallResult& r) { return krGetScalar(r.output(0)); };
    EXPECT_EQ(scalar(lib->call(0, 1, {})), 1.0);
    EXPECT_EQ(scalar(lib->call(1, 1, {})), 1.0);
    EXPECT_TRUE(lib->call(2, 0, {}).ok());
    const std::string notLoaded = "The MPI implementation has not yet been loaded. Please call mpiInit";
    for (std::size_t entry : {3u, 4u, 5u, 6u, 7u}) expectError(lib->call(entry, 0, {}), "mpi:nompi:mpinotloaded", notLoaded);

    Array one(krCreateDoubleScalar(1));
    expectNumbered(lib->call(9, 1, {one.get()}), 1);
    expectNumbered(lib->call(0, 2, {}), 3);
    EXPECT_FALSE(krIsLogicalScalarTrue(lib->call(9, 1, {}).output(0)));
    EXPECT_FALSE(setInitialized(true));
    EXPECT_TRUE(krIsLogicalScalarTrue(lib->call(9, 1, {}).output(0)));
    setInitialized(false);

    EXPECT_EQ(setDepth(3), 0);
    EXPECT_EQ(setDepth(0), 3);
    Array two(krCreateDoubleScalar(2)), half(krCreateDoubleScalar(2.5));
    EXPECT_EQ(scalar(lib->call(8, 1, {two.get()})), 2.0);
    expectError(lib->call(8, 1, {half.get()}), "fanrun:parallel:parfor_depth",
                "Argument to parfor_depth must be a scalar integer");
    EXPECT_EQ(scalar(lib->call(8, 1, {})), 2.0);
    // Integers beyond the depth's 32 bits are refused, not wrapped.
    for (double bad : {2147483648.0, 4294967301.0, -2147483649.0, 1e20, -1e20, std::nan("")}) {
        Array value(krCreateDoubleScalar(bad));
        expectError(lib->call(8, 1, {value.get()}), "fanrun:parallel:parfor_depth",
                    "Argument to parfor_depth must be a scalar integer");
        EXPECT_EQ(scalar(lib->call(8, 1, {})), 2.0) << bad;
    }
    for (double good : {2147483647.0, -2147483648.0, -1.0, 0.0}) {
        Array value(krCreateDoubleScalar(good));
        EXPECT_EQ(scalar(lib->call(8, 1, {value.get()})), good);
        EXPECT_EQ(setDepth(0), good);
    }
    setDepth(0);

    // A layer's functions replace all nine slots at once, and go again.
    static int sends = 0;
    mpiFunctionsTag layer = {[] { return 4; },
                             [] { return 3; },
                             [](int, krArray** plhs, int nrhs, krArray**) {
                                 ++sends;
                                 plhs[0] = krCreateDoubleScalar(nrhs);
                             },
                             nullptr, nullptr, nullptr, nullptr, [] {}, nullptr};
    registerFunctions(layer);
    EXPECT_EQ(scalar(lib->call(0, 1, {})), 4.0);
    EXPECT_EQ(scalar(lib->call(1, 1, {})), 3.0);
    EXPECT_EQ(scalar(lib->call(3, 1, {one.get(), two.get()})), 2.0);
    EXPECT_EQ(sends, 1);
    unregisterFunctions();
    EXPECT_EQ(scalar(lib->call(0, 1, {})), 1.0);
    expectError(lib->call(3, 0, {}), "mpi:nompi:mpinotloaded");

    // A layer's functions are the environment's C++ code: what they throw
    // reaches the host as an error of the environment, memory that ran out
    // as the array library's out-of-memory error.
    mpiFunctionsTag throwing = {[] { return 1; },
                                [] { return 1; },
                                [](int, krArray**, int, krArray**) { throw std::bad_alloc(); },
                                [](int, krArray**, int, krArray**) { throw std::runtime_error("broken"); },
                                nullptr, nullptr, nullptr, [] {}, nullptr};
    registerFunctions(throwing);
    expectNumbered(lib->call(3, 0, {}), 18);
    expectError(lib->call(4, 0, {}), "KORVEL:builtin:internalError", "broken");
    unregisterFunctions();
}

// The libraries of the staged binary folder that `name` loads, itself
// included, found by following the dynamic section's needed entries: the
// copies must not rely on a run path into the build tree, which an
// installation over the staging folder rewrites.
std::vector<std::string> stagedLibraryClosure(const std::string& name) {
    std::vector<std::string> found{name};
    for (std::size_t next = 0; next < found.size(); ++next) {
        const auto dynamic = korvel::test::runProcess({KORVEL_TEST_READELF, "-d", "-W", stageBin() / found[next]});
        EXPECT_EQ(dynamic.exitCode, 0) << dynamic.err;
        std::istringstream lines(dynamic.out);
        for (std::string line; std::getline(lines, line);) {
            const auto open = line.find("(NEEDED)");
            if (open == std::string::npos) continue;
            const auto from = line.find('[', open), to = line.rfind(']');
            if (from == std::string::npos || to == std::string::npos || to <= from) continue;
            const std::string needed = line.substr(from + 1, to - from - 1);
            if (fs::exists(stageBin() / needed) && std::find(found.begin(), found.end(), needed) == found.end())
                found.push_back(needed);
        }
    }
    return found;
}

// netclrload looks for its bridge beside the services library, so each case
// runs on a copy of the libraries it needs in a folder of its own.
struct BridgeFolder {
    korvel::test::TempDir dir;
    BridgeFolder() {
        static const std::vector<std::string> libraries = stagedLibraryClosure("netclrload.dll");
        for (const std::string& lib : libraries) fs::copy_file(stageBin() / lib, dir / lib);
    }
    std::string log() const { return fs::exists(dir / "log") ? korvel::test::readFile(dir / "log") : ""; }
};

TEST(Netclrload, LoadsStartsStopsTheBridgeOnlyWhenThere) {
    struct Case {
        const char* name;
        int bridge;  // 0 none, 1 empty file, 2 the test bridge, 3 not a library
        const char* log;
    };
    for (const Case& c : {Case{"missing", 0, ""}, Case{"empty", 1, ""}, Case{"working", 2, "initialize\nterminate\n"},
                          Case{"not a library", 3, ""}}) {
        BridgeFolder folder;
        if (c.bridge == 1) korvel::test::writeFile(folder.dir / "clrbridge.dll", "");
        if (c.bridge == 2) fs::copy_file(TEST_CLRBRIDGE, folder.dir / "clrbridge.dll");
        if (c.bridge == 3) korvel::test::writeFile(folder.dir / "clrbridge.dll", "not an ELF file");
        setenv("KORVEL_TEST_CLRBRIDGE_LOG", (folder.dir / "log").c_str(), 1);
        {
            auto lib = BuiltinLibrary::load(folder.dir / "netclrload.dll");
            EXPECT_EQ(lib->size(), 0u) << c.name;
            // A second termination does nothing.
            auto terminate = reinterpret_cast<void (*)()>(lib->symbol("KVTerminate_netclrload"));
            ASSERT_NE(terminate, nullptr);
            terminate();
        }
        EXPECT_EQ(folder.log(), c.log) << c.name;
        unsetenv("KORVEL_TEST_CLRBRIDGE_LOG");
    }
}

// The bridge is started and stopped whichever allocation of the library's
// initialisation or termination fails (each in a child of its own, the nth
// of them failing): a failure is the environment's out-of-memory error, and
// a bridge that was loaded is unloaded all the same.
TEST(Netclrload, MemoryThatRunsOutLeavesNoBridgeBehind) {
    BridgeFolder folder;
    fs::copy_file(TEST_CLRBRIDGE, folder.dir / "clrbridge.dll");
    const fs::path library = folder.dir / "netclrload.dll";
    setenv("KORVEL_TEST_CLRBRIDGE_LOG", (folder.dir / "log").c_str(), 1);
    using korvel::test::AllocationOutcome;
    for (const bool terminating : {false, true}) {
        korvel::test::expectEveryFailingAllocationHandled(
            [&](std::size_t n) {
                // Loaded first, so that its code is known before it runs.
                void* held = dlopen(library.c_str(), RTLD_NOW);
                if (!held) return AllocationOutcome::wrong;
                std::unique_ptr<BuiltinLibrary> lib;
                std::optional<CallResult> stopped;
                std::string refused;
                bool failed = false;
                {
                    std::optional<korvel::test::FailingAllocation> failing;
                    if (!terminating) failing.emplace(library, n);
                    try {
                        lib = BuiltinLibrary::load(library);
                    } catch (const korvel::host::HostError& e) {
                        refused = e.what();
                    }
                    if (terminating && lib) {
                        auto terminate = reinterpret_cast<void (*)()>(lib->symbol("KVTerminate_netclrload"));
                        failing.emplace(library, n);
                        stopped = korvel::host::runCall(0, [&](krArray**) { terminate(); });
                    }
                    failed = failing && failing->failed();
                }
                const bool loaded = korvel::platform::isLibraryLoaded("clrbridge.dll");
                std::printf("%s%s%s", refused.c_str(), stopped && stopped->error ? stopped->error->identifier.c_str() : "",
                            loaded ? " bridge still loaded" : "");
                if (terminating) {
                    if (!lib || loaded) return AllocationOutcome::wrong;
                    if (!failed) return stopped->ok() ? AllocationOutcome::completed : AllocationOutcome::wrong;
                    return stopped->ok() || stopped->error->identifier == "KORVEL:outOfMemory" ? AllocationOutcome::failedAsOwnError
                                                                                              : AllocationOutcome::wrong;
                }
                if (!failed) return lib && loaded ? AllocationOutcome::completed : AllocationOutcome::wrong;
                if (lib) return AllocationOutcome::failedAsOwnError;  // the failure was the bridge's load, told as none
                return refused.find("KORVEL:outOfMemory") != std::string::npos && !loaded ? AllocationOutcome::failedAsOwnError
                                                                                       : AllocationOutcome::wrong;
            },
            terminating ? "termination" : "initialisation", 2000);
    }
    unsetenv("KORVEL_TEST_CLRBRIDGE_LOG");
}

TEST(SmallModules, CacheFolderLapackVersionAndBlockDiagonal) {
    auto cache = Module::load(stageBin() / "ksncachedir.dll");
    korvel::test::TempDir chosen;
    setenv("KORVEL_COMPONENT_CACHE", (chosen / "cache").c_str(), 1);
    auto r = cache->call(1, {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(text(r.output(0)), (chosen / "cache").string());
    unsetenv("KORVEL_COMPONENT_CACHE");
    Array one(krCreateDoubleScalar(1));
    expectError(cache->call(2, {one.get()}), "KORVEL:ksncachedir:tooManyInputArgs", "Too many input arguments.");
    expectError(cache->call(2, {}), "KORVEL:ksncachedir:tooManyOutputArgs", "Too many output arguments.");
    EXPECT_TRUE(cache->call(0, {}).ok());

    auto lapack = Module::load(stageBin() / "lapack.dll");
    r = lapack->call(1, {});
    ASSERT_TRUE(r.ok());
    // The installed LAPACK's own answer.
    using Ilaver = void (*)(int*, int*, int*);
    void* liblapack = dlopen("liblapack.so.3", RTLD_NOW);
    ASSERT_NE(liblapack, nullptr);
    auto ilaver = reinterpret_cast<Ilaver>(dlsym(liblapack, "ilaver_"));
    int major = 0, minor = 0, patch = 0;
    ilaver(&major, &minor, &patch);
    EXPECT_EQ(text(r.output(0)), std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch));
    expectNumbered(lapack->call(1, {one.get()}), 1);
    expectNumbered(lapack->call(2, {}), 3);

    auto blkdiag = Module::load(stageBin() / "blkdiagkep.dll");
    Array a(krCreateDoubleMatrix_730(2, 2, krREAL)), b(krCreateSparse_730(1, 3, 1, krREAL));
    double* pa = krGetPr(a.get());
    pa[0] = 1, pa[1] = 2, pa[2] = 0, pa[3] = 4;
    krGetIr_730(b.get())[0] = 0;
    krGetJc_730(b.get())[0] = 0, krGetJc_730(b.get())[1] = 0, krGetJc_730(b.get())[2] = 1, krGetJc_730(b.get())[3] = 1;
    krGetPr(b.get())[0] = 5;
    r = blkdiag->call(1, {a.get(), b.get()});
    ASSERT_TRUE(r.ok()) << r.error->message;
    const krArray* d = r.output(0);
    ASSERT_TRUE(krIsSparse(d));
    EXPECT_EQ(krGetM(d), 3u);
    EXPECT_EQ(krGetN(d), 5u);
    const std::size_t* jc = krGetJc_730(d);
    EXPECT_EQ(std::vector<std::size_t>(jc, jc + 6), (std::vector<std::size_t>{0, 2, 3, 3, 4, 4}));
    EXPECT_EQ(std::vector<std::size_t>(krGetIr_730(d), krGetIr_730(d) + 4), (std::vector<std::size_t>{0, 1, 1, 2}));
    EXPECT_EQ(std::vector<double>(krGetPr(d), krGetPr(d) + 4), (std::vector<double>{1, 2, 4, 5}));
    r = blkdiag->call(1, {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(krGetM(r.output(0)), 0u);
    expectError(blkdiag->call(2, {a.get()}), "KORVEL:blkdiagkep:maxlhs",
                "At most one output is permitted from blkdiagkep.");
    Array cell(krCreateCellMatrix_730(1, 1));
    expectError(blkdiag->call(1, {cell.get()}), "KORVEL:blkdiag:invalidInput");
}

// Without HOME, the cache folder lies in the home folder that the user
// database gives, or else in a folder of the user's own in the temporary
// folder, which is refused when anyone else could have made or entered it.
TEST(SmallModules, CacheFolderWithoutHomeIsTheUsersOwn) {
    const std::string module = (stageBin() / "ksncachedir.dll").string();
    const std::vector<std::string> noHome = {"HOME", "XDG_CACHE_HOME", "KORVEL_COMPONENT_CACHE"};
    const auto home = homeInUserDatabase(std::to_string(getuid()));
    ASSERT_TRUE(home);
    // The folder is made when it is asked for; what the test made goes.
    std::vector<fs::path> made;
    for (fs::path folder = *home; const char* name : {".cache", "korvel", "ksncache"}) {
        folder /= name;
        if (!fs::exists(folder)) made.insert(made.begin(), folder);
    }
    auto r = korvel::test::runProcess({CACHE_PROBE, module}, noHome);
    for (const fs::path& folder : made) fs::remove(folder);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "[" + *home + "/.cache/korvel/ksncache]\n");

    if (geteuid() != 0) GTEST_SKIP() << "becoming a user that the database does not know takes root";
    unsigned stranger = 47113;
    while (homeInUserDatabase(std::to_string(stranger))) ++stranger;
    const std::string name = "korvel-ksncache-" + std::to_string(stranger);
    enum class Before { nothing, othersFolder, openFolder, link };
    for (Before before : {Before::nothing, Before::othersFolder, Before::openFolder, Before::link}) {
        korvel::test::TempDir temporary;
        fs::permissions(temporary.path(), fs::perms::all | fs::perms::sticky_bit);
        const fs::path folder = temporary / name;
        if (before == Before::othersFolder) fs::create_directory(folder);  // the test's own user: root
        if (before == Before::openFolder || before == Before::link) {
            const fs::path made = before == Before::link ? temporary / "elsewhere" : folder;
            ASSERT_EQ(mkdir(made.c_str(), before == Before::link ? 0700 : 0755), 0);
            ASSERT_EQ(chown(made.c_str(), stranger, stranger), 0);
            // Another user's link, to a folder of the user's own: it could
            // be turned elsewhere at any time.
            if (before == Before::link) {
                fs::create_directory_symlink(made, folder);
                ASSERT_EQ(lchown(folder.c_str(), 65534, 65534), 0);
            }
        }
        const int at = static_cast<int>(before);
        r = korvel::test::runProcess({CACHE_PROBE, module, std::to_string(stranger)},
                                     {"HOME", "XDG_CACHE_HOME", "KORVEL_COMPONENT_CACHE", "TMPDIR=" + temporary.path().string()});
        ASSERT_EQ(r.exitCode, 0) << at << r.err;
        if (before != Before::nothing) {
            EXPECT_EQ(r.out, "[]\n") << at;
            continue;
        }
        EXPECT_EQ(r.out, "[" + folder.string() + "]\n");
        struct stat st {};
        ASSERT_EQ(lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, stranger);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

// An account whose recorded home does not exist (Debian's nobody has
// /nonexistent) gets the private temporary folder, and a TMPDIR that is
// empty or relative counts as unset, so the answer never depends on the
// current folder.
TEST(SmallModules, CacheFolderOfAnAccountWithoutARealHome) {
    if (geteuid() != 0) GTEST_SKIP() << "becoming another user takes root";
    const auto nobodyHome = homeInUserDatabase("nobody");
    if (!nobodyHome || fs::exists(*nobodyHome)) GTEST_SKIP() << "no account whose home is missing";
    const std::string nobody = korvel::test::runProcess({"/usr/bin/id", "-u", "nobody"}).out;
    const std::string id = nobody.substr(0, nobody.find('\n'));
    const std::string module = (stageBin() / "ksncachedir.dll").string();
    const std::vector<std::string> noHome = {"HOME", "XDG_CACHE_HOME", "KORVEL_COMPONENT_CACHE"};

    korvel::test::TempDir temporary;
    fs::permissions(temporary.path(), fs::perms::all | fs::perms::sticky_bit);
    auto env = noHome;
    env.push_back("TMPDIR=" + temporary.path().string());
    auto r = korvel::test::runProcess({CACHE_PROBE, module, id}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "[" + (temporary / ("korvel-ksncache-" + id)).string() + "]\n");

    const fs::path fallback = fs::path("/tmp") / ("korvel-ksncache-" + id);
    const bool madeHere = !fs::exists(fallback);
    for (const std::string tmpdir : {"TMPDIR=", "TMPDIR=relative"}) {
        env = noHome;
        env.push_back(tmpdir);
        r = korvel::test::runProcess({CACHE_PROBE, module, id}, env, "", temporary.path());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "[" + fallback.string() + "]\n") << tmpdir;
    }
    EXPECT_FALSE(fs::exists(temporary / "relative"));
    if (madeHere) fs::remove(fallback);
}

// Each setting that names the cache folder counts only when it is absolute
// and the folder it gives is the user's own: not writable by group or
// others, in folders nobody else can rename it out of, reached through no
// link that anyone else could turn elsewhere. Anything else counts as unset
// (the stand-in's own setting is refused instead), and the answer falls
// back to the user database's home, here none, then to the private folder
// in the temporary folder. Each refusal is told on standard error with the
// folder that failed and why; a setting that is simply not usable (relative,
// or a home that does not exist) is not, as long as some folder is.
TEST(SmallModules, CacheFolderSettingsCountOnlyWhenTheFolderIsTheUsersOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as two other users takes root";
    unsigned user = 47113;
    while (homeInUserDatabase(std::to_string(user))) ++user;
    const unsigned other = 65534;
    const std::string module = (stageBin() / "ksncachedir.dll").string();
    korvel::test::TempDir t;
    fs::permissions(t.path(), fs::perms::all | fs::perms::sticky_bit);
    const auto folderOf = [&](const fs::path& path, unsigned owner, mode_t mode) {
        fs::create_directories(path);
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0) << path;
        EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    };
    const auto linkOf = [&](const fs::path& link, const std::string& target, unsigned owner) {
        fs::create_directory_symlink(target, link);
        EXPECT_EQ(lchown(link.c_str(), owner, owner), 0) << link;
    };
    const fs::path fallback = t / ("korvel-ksncache-" + std::to_string(user));
    const fs::path home = t / "home", cwd = t / "cwd";
    folderOf(home, user, 0700);
    folderOf(cwd, user, 0700);
    folderOf(t / "shared", other, 0777);
    folderOf(t / "sticky", 0, 01777);
    folderOf(t / "sticky" / ".cache", other, 0777);  // the other user's, made first
    folderOf(t / "linked" / ".cache" / "korvel", user, 0700);
    folderOf(t / "linked", user, 0700);
    folderOf(t / "elsewhere", user, 0700);
    // Root's link in the user's own folder: nobody else can turn it.
    fs::create_directory_symlink(t / "elsewhere", t / "linked" / ".cache" / "korvel" / "ksncache");
    folderOf(t / "group" / ".cache" / "korvel" / "ksncache", user, 0770);
    for (const char* part : {"group", "group/.cache", "group/.cache/korvel"}) folderOf(t / part, user, 0700);
    folderOf(t / "xdg", user, 0700);
    // `.cache` as a link to a folder elsewhere (as clusters keep caches off
    // the home's quota), written absolute and relative.
    folderOf(t / "data" / "cache", user, 0700);
    folderOf(t / "data", user, 0700);
    folderOf(t / "linkhome", user, 0700);
    linkOf(t / "linkhome" / ".cache", (t / "data" / "cache").string(), user);
    folderOf(t / "relhome", user, 0700);
    linkOf(t / "relhome" / ".cache", "../data/cache", user);
    // Another user's link in the sticky temporary folder, to the user's own
    // home: its owner could turn it elsewhere at any time.
    linkOf(t / "otherslink", home.string(), other);
    folderOf(t / "loophome", user, 0700);
    linkOf(t / "loophome" / ".cache", ".cache", user);
    folderOf(t / "dangling", user, 0700);
    linkOf(t / "dangling" / ".cache", (t / "missing").string(), user);

    const std::string inHome = (home / ".cache" / "korvel" / "ksncache").string();
    const std::string inData = (t / "data" / "cache" / "korvel" / "ksncache").string();
    const auto refused = [](const fs::path& candidate, const std::string& why) {
        return "The component cache folder " + candidate.string() + " is not used: " + why + "\n";
    };
    const auto inHomeOf = [](const fs::path& folder) { return folder / ".cache" / "korvel" / "ksncache"; };
    const struct {
        const char* name;
        std::vector<std::string> settings;
        std::string answer;
        std::string told;  // standard error
    } cases[] = {
        {"relative HOME", {"HOME=rel"}, fallback.string(), ""},
        {"relative XDG_CACHE_HOME", {"XDG_CACHE_HOME=rel"}, fallback.string(), ""},
        {"HOME that does not exist", {"HOME=/nonexistent"}, fallback.string(), ""},
        {"HOME another user's, writable by others", {"HOME=" + (t / "shared").string()}, fallback.string(),
         refused(inHomeOf(t / "shared"), (t / "shared").string() + " belongs to another user (uid 65534)")},
        {"HOME sticky, .cache another user's", {"HOME=" + (t / "sticky").string()}, fallback.string(),
         refused(inHomeOf(t / "sticky"), (t / "sticky" / ".cache").string() + " belongs to another user (uid 65534)")},
        {"cache folder root's link to the user's folder", {"HOME=" + (t / "linked").string()},
         (t / "elsewhere").string(), ""},
        {"cache folder writable by group", {"HOME=" + (t / "group").string()}, fallback.string(),
         refused(inHomeOf(t / "group"), "it is writable by its group (gid " + std::to_string(user) +
                                            "), which is not its owner's alone")},
        {"own HOME", {"HOME=" + home.string()}, inHome, ""},
        {"XDG_CACHE_HOME another user's", {"XDG_CACHE_HOME=" + (t / "shared").string(), "HOME=" + home.string()},
         inHome, refused(t / "shared" / "korvel" / "ksncache", (t / "shared").string() + " belongs to another user (uid 65534)")},
        {"own XDG_CACHE_HOME", {"XDG_CACHE_HOME=" + (t / "xdg").string()}, (t / "xdg" / "korvel" / "ksncache").string(), ""},
        {"relative KORVEL_COMPONENT_CACHE", {"KORVEL_COMPONENT_CACHE=rel", "HOME=" + home.string()}, inHome, ""},
        {"KORVEL_COMPONENT_CACHE another user's", {"KORVEL_COMPONENT_CACHE=" + (t / "shared").string()}, "",
         refused(t / "shared", "it belongs to another user (uid 65534)")},
        // A link the user owns, in a folder only the user can change, is as
        // safe as the folder it names: both spellings give that folder.
        {"~/.cache a link", {"HOME=" + (t / "linkhome").string()}, inData, ""},
        {"XDG_CACHE_HOME naming that link", {"XDG_CACHE_HOME=" + (t / "linkhome" / ".cache").string()}, inData, ""},
        {"~/.cache a relative link", {"HOME=" + (t / "relhome").string()}, inData, ""},
        {"XDG_CACHE_HOME naming the relative link", {"XDG_CACHE_HOME=" + (t / "relhome" / ".cache").string()}, inData, ""},
        {"HOME another user's link", {"HOME=" + (t / "otherslink").string()}, fallback.string(),
         refused(inHomeOf(t / "otherslink"),
                 (t / "otherslink").string() + " is a link that belongs to another user (uid 65534)")},
        {"XDG_CACHE_HOME through another user's link", {"XDG_CACHE_HOME=" + (t / "otherslink" / ".cache").string()},
         fallback.string(),
         refused(t / "otherslink" / ".cache" / "korvel" / "ksncache",
                 (t / "otherslink").string() + " is a link that belongs to another user (uid 65534)")},
        {"~/.cache a link to itself", {"HOME=" + (t / "loophome").string()}, fallback.string(),
         refused(inHomeOf(t / "loophome"), (t / "loophome" / ".cache").string() + " leads through more than 40 links")},
        {"~/.cache a link to nothing", {"HOME=" + (t / "dangling").string()}, fallback.string(),
         refused(inHomeOf(t / "dangling"), (t / "missing").string() + " does not exist")},
    };
    for (const auto& c : cases) {
        std::vector<std::string> env = {"HOME", "XDG_CACHE_HOME", "KORVEL_COMPONENT_CACHE", "TMPDIR=" + t.path().string()};
        env.insert(env.end(), c.settings.begin(), c.settings.end());
        const auto r = korvel::test::runProcess({CACHE_PROBE, module, std::to_string(user)}, env, "", cwd);
        ASSERT_EQ(r.exitCode, 0) << c.name << r.err;
        EXPECT_EQ(r.out, "[" + c.answer + "]\n") << c.name;
        EXPECT_EQ(r.err, c.told) << c.name;
        if (c.answer.empty()) continue;
        struct stat st {};
        ASSERT_EQ(lstat(c.answer.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_uid, user) << c.name;
        EXPECT_EQ(st.st_mode & 022, 0u) << c.name;
    }
    EXPECT_FALSE(fs::exists(cwd / "rel")) << "a relative setting was used";
    EXPECT_TRUE(fs::is_empty(t / "sticky" / ".cache")) << "the other user's folder was used";
    EXPECT_FALSE(fs::exists(t / "missing")) << "a folder was made where a link leads";
}

// Shared parents that may be entered but not listed (mode 0711, as shared
// scratch areas and hardened /home parents are) take nothing from the
// cache folder below them; one that may not be entered at all is named,
// with the reason, when no folder is left.
TEST(SmallModules, CacheFolderBelowFoldersThatCanBeEnteredButNotListed) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user takes root";
    const auto asked = korvel::test::runProcess({"/usr/bin/id", "-u", "nobody"});
    if (asked.exitCode != 0) GTEST_SKIP() << "no account named nobody";
    const std::string id = asked.out.substr(0, asked.out.find('\n'));
    const unsigned nobody = static_cast<unsigned>(std::stoul(id));
    const std::string module = (stageBin() / "ksncachedir.dll").string();
    korvel::test::TempDir t;
    ASSERT_EQ(chmod(t.path().c_str(), 0711), 0);
    const auto folderOf = [&](const fs::path& path, unsigned owner, mode_t mode) {
        fs::create_directories(path);
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0) << path;
        EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    };
    folderOf(t / "scratch", 0, 0711);
    folderOf(t / "scratch" / "tmp", 0, 01777);
    folderOf(t / "homes", 0, 0711);
    folderOf(t / "homes" / "nobody", nobody, 0700);
    folderOf(t / "closed", 0, 0700);
    folderOf(t / "closed" / "tmp", 0, 01777);
    const std::string privateName = "korvel-ksncache-" + id;
    const struct {
        const char* name;
        std::vector<std::string> settings;
        std::string answer;
        std::string told;
    } cases[] = {
        {"TMPDIR below 0711 folders", {"TMPDIR=" + (t / "scratch" / "tmp").string()},
         (t / "scratch" / "tmp" / privateName).string(), ""},
        {"HOME below a 0711 folder",
         {"HOME=" + (t / "homes" / "nobody").string(), "TMPDIR=" + (t / "closed" / "tmp").string()},
         (t / "homes" / "nobody" / ".cache" / "korvel" / "ksncache").string(), ""},
        {"TMPDIR below a folder that cannot be entered", {"TMPDIR=" + (t / "closed" / "tmp").string()}, "",
         "The component cache folder " + (t / "closed" / "tmp" / privateName).string() + " is not used: " +
             (t / "closed" / "tmp").string() + " cannot be reached: Permission denied\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> env = {"HOME", "XDG_CACHE_HOME", "KORVEL_COMPONENT_CACHE"};
        env.insert(env.end(), c.settings.begin(), c.settings.end());
        const auto r = korvel::test::runProcess({CACHE_PROBE, module, id}, env);
        ASSERT_EQ(r.exitCode, 0) << c.name << r.err;
        EXPECT_EQ(r.out, "[" + c.answer + "]\n") << c.name;
        // The database's home of nobody does not exist: quiet, unless no
        // folder is left at all.
        if (c.answer.empty()) {
            EXPECT_THAT(r.err, ::testing::HasSubstr(c.told)) << c.name;
        } else {
            EXPECT_EQ(r.err, c.told) << c.name;
            struct stat st {};
            ASSERT_EQ(lstat(c.answer.c_str(), &st), 0) << c.name;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
            EXPECT_EQ(st.st_uid, nobody) << c.name;
        }
    }
}

// A group-writable home or cache folder (Debian's umask 002 makes them
// 0775) is safe when its group is the owner's private group: the owner's
// primary group, with no other member and no other user's primary group,
// as Debian's secure shell judges it. The test brings its own user and
// group databases, bound over the system's in a mount namespace of the
// probe's own.
TEST(SmallModules, CacheFolderWritableByTheOwnersPrivateGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user takes root";
    if (korvel::test::runProcess({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}).exitCode != 0) {
        GTEST_SKIP() << "no mount namespace can be made here, to give the probe a user database of the test's own";
    }
    const unsigned user = 47113, helper = 47114, solo = 47120, unknown = 47121;
    const std::string module = (stageBin() / "ksncachedir.dll").string();
    korvel::test::TempDir t;
    ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
    const std::string base = "root:x:0:0::/root:/bin/sh\nkorvel-u:x:47113:47113::/nonexistent:/bin/sh\n";
    const struct {
        const char* name;
        std::string users;   // more of the user database
        std::string groups;  // the group database after root's
        std::string folder;  // the folder below the home that is group-writable ("" for the home)
        unsigned group;
        bool safe;
    } cases[] = {
        {"home of the user's private group", "", "korvel-u:x:47113:\n", "", user, true},
        {"private group naming its user", "", "korvel-u:x:47113:korvel-u\n", "", user, true},
        {"~/.cache of the user's private group", "", "korvel-u:x:47113:\n", ".cache", user, true},
        {"cache folder itself", "", "korvel-u:x:47113:\n", ".cache/korvel/ksncache", user, true},
        {"group with another member", "korvel-v:x:47114:47114::/nonexistent:/bin/sh\n",
         "korvel-u:x:47113:korvel-v\nkorvel-v:x:47114:\n", "", user, false},
        {"another user's primary group too", "korvel-v:x:47114:47113::/nonexistent:/bin/sh\n",
         "korvel-u:x:47113:\n", "", user, false},
        {"group of the user alone but not the primary one", "", "korvel-u:x:47113:\nkorvel-solo:x:47120:korvel-u\n",
         "", solo, false},
        {"group the database does not know", "", "korvel-u:x:47113:\n", "", unknown, false},
        {"another user's private group", "korvel-v:x:47114:47114::/nonexistent:/bin/sh\n",
         "korvel-u:x:47113:\nkorvel-v:x:47114:\n", "", helper, false},
    };
    int number = 0;
    for (const auto& c : cases) {
        const fs::path at = t / std::to_string(++number);
        const fs::path home = at / "home";
        fs::create_directories(home / ".cache" / "korvel" / "ksncache");
        const fs::path open = c.folder.empty() ? home : home / c.folder;
        for (const fs::path& folder : {home, home / ".cache", home / ".cache" / "korvel", home / ".cache" / "korvel" / "ksncache"}) {
            ASSERT_EQ(chown(folder.c_str(), user, folder == open ? c.group : user), 0);
            ASSERT_EQ(chmod(folder.c_str(), folder == open ? 0775 : 0700), 0);
        }
        korvel::test::writeFile(at / "passwd", base + c.users);
        korvel::test::writeFile(at / "group", "root:x:0:\n" + c.groups);
        const fs::path temporary = at / "tmp";
        fs::create_directory(temporary);
        fs::permissions(temporary, fs::perms::all | fs::perms::sticky_bit);
        const std::string bindAndProbe = "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && shift 2 && exec \"$@\"";
        const auto r = korvel::test::runProcess(
            {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", bindAndProbe, "sh",
             (at / "passwd").string(), (at / "group").string(), CACHE_PROBE, module, std::to_string(user)},
            {"HOME=" + home.string(), "XDG_CACHE_HOME", "KORVEL_COMPONENT_CACHE", "TMPDIR=" + temporary.string()});
        ASSERT_EQ(r.exitCode, 0) << c.name << r.err;
        const fs::path inHome = home / ".cache" / "korvel" / "ksncache";
        const fs::path fallback = temporary / ("korvel-ksncache-" + std::to_string(user));
        EXPECT_EQ(r.out, "[" + (c.safe ? inHome : fallback).string() + "]\n") << c.name;
        const std::string told = "The component cache folder " + inHome.string() + " is not used: " +
                                 (open == inHome ? std::string("it") : open.string()) + " is writable by its group (gid " +
                                 std::to_string(c.group) + "), which is not its owner's alone\n";
        EXPECT_EQ(r.err, c.safe ? "" : told) << c.name;
    }
}

// In a user namespace that maps only the user (`unshare --map-current-user`,
// sandboxes such as bubblewrap), the owner of / and of every system folder
// shows as the overflow uid: it could be anyone, so no folder below is
// safe, and the answer says so. That holds for nobody too, whose own uid is
// the overflow uid: a folder shown as its own may be anyone's.
// A link that stands right under the root and names an absolute path (an
// administrator's `/home -> /data/home`) is followed from the root, which is
// the whole walk so far. Seen from a root of the test's own (chroot).
TEST(SmallModules, CacheFolderBehindAnAbsoluteLinkUnderTheRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "a root of the test's own takes root";
    auto cache = Module::load(stageBin() / "ksncachedir.dll");
    korvel::test::TempDir t;
    fs::create_directories(t / "data" / "home" / "u");
    fs::create_directory_symlink("/data/home", t / "home");
    const auto r = korvel::test::runInChild([&] {
        if (::chroot(t.path().c_str()) != 0 || ::chdir("/") != 0) return 2;
        ::setenv("HOME", "/home/u", 1);
        ::unsetenv("XDG_CACHE_HOME");
        ::unsetenv("KORVEL_COMPONENT_CACHE");
        const CallResult folder = cache->call(1, {});
        if (!folder.ok()) return 3;
        std::printf("%s", text(folder.output(0)).c_str());
        return 0;
    });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "/data/home/u/.cache/korvel/ksncache");
}

TEST(SmallModules, CacheFolderInAUserNamespaceThatMapsOnlyTheUser) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user takes root";
    const std::string module = (stageBin() / "ksncachedir.dll").string();
    korvel::test::TempDir t;
    fs::permissions(t.path(), fs::perms::all | fs::perms::sticky_bit);
    const struct {
        const char* name;
        std::string user;
        std::string map;
    } cases[] = {
        {"another user, mapped as itself", "47113", "--map-current-user"},
        {"another user, mapped as root", "47113", "--map-root-user"},
        {"nobody, mapped as itself", "65534", "--map-current-user"},
    };
    for (const auto& c : cases) {
        const auto r = korvel::test::runProcess(
            {"/usr/bin/setpriv", "--reuid=" + c.user, "--regid=" + c.user, "--clear-groups", "/usr/bin/unshare", "--user",
             c.map, CACHE_PROBE, module},
            {"HOME", "XDG_CACHE_HOME", "KORVEL_COMPONENT_CACHE", "TMPDIR=" + t.path().string()});
        if (r.exitCode != 0 && r.err.find("unshare failed") != std::string::npos) {
            GTEST_SKIP() << "no user namespace can be made here: " << r.err;
        }
        ASSERT_EQ(r.exitCode, 0) << c.name << r.err;
        EXPECT_EQ(r.out, "[]\n") << c.name;
        EXPECT_THAT(r.err, ::testing::HasSubstr(" is not used: / has an owner this user namespace does not map (it shows "
                                                "as uid 65534, the overflow uid)\n"))
            << c.name;
    }
    EXPECT_TRUE(fs::is_empty(t.path())) << "a folder was made under an owner that could be anyone";
}

TEST(SmallModules, TildeExpansionAgainstTheUserDatabase) {
    auto tilde = Module::load(stageBin() / "tildeexp.dll");
    const auto rootEntry = homeInUserDatabase("root");
    ASSERT_TRUE(rootEntry);
    const std::string rootHome = *rootEntry;
    setenv("HOME", "/home/someone", 1);
    const struct {
        const char* in;
        std::string out;
    } cases[] = {{"~root/data/x.mat", rootHome + "/data/x.mat"},
                 {"~root", rootHome},
                 {"~/notes", "/home/someone/notes"},
                 {"~no_such_user_korvel/a", "~no_such_user_korvel/a"},
                 {"/plain/path", "/plain/path"},
                 {"", ""}};
    for (const auto& c : cases) {
        Array in(krCreateString(c.in));
        auto r = tilde->call(1, {in.get()});
        ASSERT_TRUE(r.ok()) << c.in;
        EXPECT_EQ(text(r.output(0)), c.out) << c.in;
    }
    Array number(krCreateDoubleScalar(3));
    expectError(tilde->call(1, {number.get()}), "KORVEL:tildeexp:InvalidInput");
    expectError(tilde->call(1, {}), "KORVEL:tildeexp:InvalidInput");
}

// A HOME that is missing, empty or relative is no home: "~" is then the
// user database's home, never a folder that depends on the current one.
TEST(SmallModules, TildeWithoutAnAbsoluteHomeIsTheUserDatabasesHome) {
    auto tilde = Module::load(stageBin() / "tildeexp.dll");
    const auto own = homeInUserDatabase(std::to_string(geteuid()));
    ASSERT_TRUE(own);
    const std::optional<std::string> cases[] = {std::nullopt, "", "relative/home", "./home"};
    for (const auto& home : cases) {
        const auto r = korvel::test::runInChild(
            [&] {
                if (home) setenv("HOME", home->c_str(), 1);
                else unsetenv("HOME");
                Array in(krCreateString("~/notes"));
                const auto result = tilde->call(1, {in.get()});
                if (!result.ok()) return 2;
                std::printf("%s", text(result.output(0)).c_str());
                return 0;
            });
        EXPECT_EQ(r.exitCode, 0) << home.value_or("(unset)") << r.err;
        EXPECT_EQ(r.out, *own + "/notes") << home.value_or("(unset)");
    }
}

// The path's characters come back whole: a NUL or a lone surrogate in the
// path stays where it was, and a user name holding one names nobody.
TEST(SmallModules, TildeExpansionKeepsEveryCharacterOfThePath) {
    auto tilde = Module::load(stageBin() / "tildeexp.dll");
    const auto rootEntry = homeInUserDatabase("root");
    ASSERT_TRUE(rootEntry);
    std::u16string root16(rootEntry->begin(), rootEntry->end());  // an ASCII folder
    const struct {
        std::u16string in, out;
    } cases[] = {
        {std::u16string(u"~root/a\0b", 9), root16 + std::u16string(u"/a\0b", 4)},
        {std::u16string(u"~root/x\xD800y"), root16 + u"/x\xD800y"},
        {std::u16string(u"~root\0evil/x", 12), std::u16string(u"~root\0evil/x", 12)},
        {std::u16string(u"~ro\xDC00ot/x"), std::u16string(u"~ro\xDC00ot/x")},
        {std::u16string(u"~root/d\u00e9j\u00e0/\U0001F600"), root16 + u"/d\u00e9j\u00e0/\U0001F600"},
    };
    for (const auto& c : cases) {
        const std::size_t dims[2] = {1, c.in.size()};
        Array in(krCreateCharArray_730(2, dims));
        std::copy(c.in.begin(), c.in.end(), krGetChars(in.get()));
        auto r = tilde->call(1, {in.get()});
        ASSERT_TRUE(r.ok());
        const krArray* out = r.output(0);
        ASSERT_TRUE(krIsChar(out));
        EXPECT_EQ(krGetM(out), 1u);
        const std::u16string got(krGetChars(out), krGetNumberOfElements(out));
        EXPECT_TRUE(got == c.out) << std::string(c.in.begin(), c.in.end());
    }
}

// An allocation of the module's own that fails is the module's "Out of
// memory." error, not a foreign exception the host can only call internal:
// in a child whose address space leaves room for the array library's copy
// of a long path but not for the module's own, tilde expansion fails with
// its out-of-memory error.
TEST(SmallModules, AFailedAllocationIsTheModulesOutOfMemoryError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space cap does not mix with AddressSanitizer";
#endif
    auto tilde = Module::load(stageBin() / "tildeexp.dll");
    setenv("HOME", "/home/someone", 1);
    constexpr std::size_t kLength = std::size_t(64) << 20;
    Array in;
    {
        const std::string path = "~/" + std::string(kLength, 'a');
        in.reset(krCreateString(path.c_str()));
    }
    const auto r = korvel::test::runInChild(
        [&] {
            if (!korvel::test::limitAddressSpace(kLength + kLength / 2)) return 3;
            const auto result = tilde->call(1, {in.get()});
            if (result.ok()) return 1;
            std::fprintf(stderr, "%s: %s\n", result.error->identifier.c_str(), result.error->message.c_str());
            return result.error->identifier == "KORVEL:tildeexp:outOfMemory" ? 0 : 2;
        });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "KORVEL:tildeexp:outOfMemory: Out of memory.\n");
}

TEST(SmallModules, HomeWithoutTerminalDoesNothing) {
    auto home = Module::load(stageBin() / "home.dll");
    auto r = home->call(0, {});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.printed, "");
}

// The cursor position comes from the terminal's answer, which anything
// typed ahead can stand in for: an answer outside the window (a line 0,
// a line far below the window, a number beyond int) counts as no answer,
// so home never moves by more than the window's height. Each case runs in
// a child whose controlling terminal and standard output are a pseudo
// terminal of 24 lines, which the test answers itself.
TEST(SmallModules, HomeTakesNoCursorPositionOutsideTheWindow) {
    auto home = Module::load(stageBin() / "home.dll");
    const std::string fallback = "\033[24;1H" + std::string(24, '\n') + "\033[1;1H";
    const struct {
        const char* answer;
        std::string output;
    } cases[] = {
        {"\033[5;3R", "\033[24;1H" + std::string(5, '\n') + "\033[1;1H"},
        {"\033[24;1R", "\033[24;1H" + std::string(23, '\n') + "\033[1;1H"},
        {"\033[0;1R", fallback},
        {"\033[25;1R", fallback},
        {"\033[99999;5R", fallback},
        {"\033[2147483647;1R", fallback},
        {"\033[99999999999999999999;1R", fallback},
        {"\033[3;0R", fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer + 1);
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const std::string slaveName = ptsname(master);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(korvel::test::kHangSeconds);
            close(master);
            setsid();
            const int slave = open(slaveName.c_str(), O_RDWR);  // the controlling terminal now
            if (slave < 0) _exit(3);
            winsize size{};
            size.ws_row = 24;
            size.ws_col = 80;
            ioctl(slave, TIOCSWINSZ, &size);
            termios raw{};
            tcgetattr(slave, &raw);
            cfmakeraw(&raw);
            tcsetattr(slave, TCSANOW, &raw);
            dup2(slave, STDOUT_FILENO);
            const auto r = home->call(0, {});
            _exit(r.ok() ? 0 : 2);
        }
        // Answer the position query, then gather what home writes until the
        // child is gone and its terminal closed.
        std::string written;
        bool answered = false;
        for (;;) {
            pollfd ready{master, POLLIN, 0};
            if (poll(&ready, 1, int(korvel::test::kHangSeconds) * 1000) <= 0) break;
            char chunk[4096];
            const ssize_t n = read(master, chunk, sizeof chunk);
            if (n <= 0) break;
            written.append(chunk, static_cast<std::size_t>(n));
            if (!answered && written.find("\033[6n") != std::string::npos) {
                answered = true;
                written.erase(0, written.find("\033[6n") + 4);
                ASSERT_GT(write(master, c.answer, std::strlen(c.answer)), 0);
            }
            if (written.size() > (std::size_t(1) << 20)) break;  // far more than a window
        }
        int status = 0;
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        close(master);
        EXPECT_TRUE(answered);
        EXPECT_TRUE(written == c.output) << written.size() << " bytes, "
                                         << std::count(written.begin(), written.end(), '\n') << " line ends";
    }
}

// Under a real terminal (tmux), the line printed after home is the window's
// top line, and the lines before it went into the terminal's history.
TEST(SmallModules, HomeMovesTheViewOnARealTerminal) {
    korvel::test::TempDir dir;
    const std::string session = "korvel-home-" + std::to_string(getpid());
    const std::string command = std::string(HOME_PROBE) + " " + (stageBin() / "home.dll").string();
    auto start = korvel::test::runProcess({"/usr/bin/tmux", "-L", session, "new-session", "-d", "-x", "80", "-y", "25",
                                           "-s", session, command + "; sleep 300"});
    ASSERT_EQ(start.exitCode, 0) << start.err;
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + korvel::test::hangLimit();
    while (std::chrono::steady_clock::now() < deadline) {
        screen = korvel::test::runProcess({"/usr/bin/tmux", "-L", session, "capture-pane", "-p", "-t", session}).out;
        if (screen.find("DONE") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto history =
        korvel::test::runProcess({"/usr/bin/tmux", "-L", session, "capture-pane", "-p", "-S", "-50", "-t", session}).out;
    korvel::test::runProcess({"/usr/bin/tmux", "-L", session, "kill-server"});
    ASSERT_NE(screen.find("DONE"), std::string::npos) << screen;
    EXPECT_EQ(screen.substr(0, screen.find('\n')), "TOP");
    EXPECT_NE(history.find("line 1\n"), std::string::npos) << history;
    EXPECT_NE(history.find("abcde"), std::string::npos) << history;
}

}  // namespace
