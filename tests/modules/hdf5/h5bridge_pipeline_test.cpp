// Filter pipelines and file drivers, checked by construction: every
// operation of the module's table run over a group and a dataset whose
// filter the library does not have refuses with the module's error or goes
// on, and never ends the process; the module loads filter plug-ins itself
// (through the door, a pipe among them passed over) and looks at their
// folders no more once settled; and every file driver the module offers
// makes and opens files only under names the door lets through.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "h5bridge_fixture.h"
#include "open_counter.h"
#include "test_filter.h"

using namespace h5test;
using korvel::test::TempDir;

namespace {

constexpr int kChildren = 20;
const std::vector<int32_t> kValues = {1, 2, 3, 4, 5, 6, 7, 8};

// A group of kChildren empty groups "child0" on, made with the tests'
// filter on its creation list (`flags`), its links in its heap.
void makeLinkGroup(hid_t file, const char* name, unsigned flags) {
    const hid_t gcpl = H5Pcreate(H5P_GROUP_CREATE);
    ASSERT_GE(H5Pset_link_phase_change(gcpl, 0, 0), 0);
    ASSERT_GE(H5Pset_filter(gcpl, kXorFilter, flags, 0, nullptr), 0);
    const hid_t links = H5Gcreate2(file, name, H5P_DEFAULT, gcpl, H5P_DEFAULT);
    ASSERT_GE(links, 0);
    for (int i = 0; i < kChildren; ++i) {
        H5Gclose(H5Gcreate2(links, ("child" + std::to_string(i)).c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    }
    H5Gclose(links);
    H5Pclose(gcpl);
}

// Eight integers in chunks of two, the tests' filter on the creation list.
void makeFilteredData(hid_t file, const char* name, unsigned flags) {
    const hsize_t eight = 8, two = 2;
    const hid_t space = H5Screate_simple(1, &eight, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    ASSERT_GE(H5Pset_chunk(dcpl, 1, &two), 0);
    ASSERT_GE(H5Pset_filter(dcpl, kXorFilter, flags, 0, nullptr), 0);
    const hid_t dataset = H5Dcreate2(file, name, H5T_STD_I32LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    ASSERT_GE(H5Dwrite(dataset, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, kValues.data()), 0);
    H5Dclose(dataset);
    H5Pclose(dcpl);
    H5Sclose(space);
}

// A file made by the library with the tests' filter registered for the
// time: "filteredLinks", a group made with the filter on its creation list
// whose twenty children's links lie in its heap of filtered blocks,
// "optionalFilteredLinks" the same with the filter optional, and
// "filtered", eight integers in chunks of two through the filter.
void makePipelineFile(const std::string& path) {
    ASSERT_GE(H5Zregister(&kXorClass), 0);
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    makeLinkGroup(file, "filteredLinks", H5Z_FLAG_MANDATORY);
    makeLinkGroup(file, "optionalFilteredLinks", H5Z_FLAG_OPTIONAL);
    makeFilteredData(file, "filtered", H5Z_FLAG_MANDATORY);
    H5Fclose(file);
    ASSERT_GE(H5Zunregister(kXorFilter), 0);
}

// A file made by a writer that lacks the tests' filter (its plug-ins not
// loaded): "optionalLinks", a group with the filter optional on its
// creation list, its blocks of links stored unencoded, and "plain", eight
// integers in chunks of two.
void makeOptionalFilterFile(const std::string& path) {
    unsigned loading = 0;
    ASSERT_GE(H5PLget_loading_state(&loading), 0);
    ASSERT_GE(H5PLset_loading_state(0), 0);
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    makeLinkGroup(file, "optionalLinks", H5Z_FLAG_OPTIONAL);
    const hsize_t eight = 8, two = 2;
    const hid_t space = H5Screate_simple(1, &eight, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    ASSERT_GE(H5Pset_chunk(dcpl, 1, &two), 0);
    const hid_t dataset = H5Dcreate2(file, "plain", H5T_STD_I32LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    ASSERT_GE(H5Dwrite(dataset, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, kValues.data()), 0);
    H5Dclose(dataset);
    H5Pclose(dcpl);
    H5Sclose(space);
    ASSERT_GE(H5Fclose(file), 0);
    ASSERT_GE(H5PLset_loading_state(loading), 0);
}

// The children's names in the order of the name index.
std::vector<std::string> childNamesByName() {
    std::vector<std::string> names;
    for (int i = 0; i < kChildren; ++i) names.push_back("child" + std::to_string(i));
    std::sort(names.begin(), names.end());
    return names;
}

// A process that opens the pipe for reading and so waits for a writer; it
// is ended when the object goes. running() tells whether it still waits.
class BlockedReader {
public:
    explicit BlockedReader(const std::filesystem::path& pipe) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(pipe.c_str(), O_RDONLY);
            char byte = 0;
            _exit(fd >= 0 && ::read(fd, &byte, 1) > 0 ? 3 : 4);
        }
    }
    ~BlockedReader() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

class H5bridgePipelineTest : public H5bridgeTest {
protected:
    void SetUp() override {
        makePipelineFile(pristine);
        makeOptionalFilterFile(optionalPristine);
    }

    // A plug-in folder holding the tests' plug-in (as `pluginName`) or not,
    // and a pipe named as a plug-in or not.
    std::filesystem::path pluginFolder(const std::string& name, bool plugin, const char* pipeName = nullptr,
                                       const std::string& pluginName = "libkorvel_test_filter.so") {
        const std::filesystem::path folder = dir / name;
        std::filesystem::create_directory(folder);
        if (plugin) std::filesystem::copy_file(KORVEL_TEST_FILTER_PLUGIN, folder / pluginName);
        if (pipeName) {
            EXPECT_EQ(::mkfifo((folder / pipeName).c_str(), 0600), 0);
        }
        return folder;
    }

    // The library started again with its plug-in path naming `folder`.
    void usePlugins(const std::filesystem::path& folder) {
        ::setenv("HDF5_PLUGIN_PATH", folder.c_str(), 1);
        EXPECT_TRUE(call(0, "H5close").ok());
    }

    CallResult readAll(double dataset) {
        return call(1, "H5Dread", {dataset, "H5T_NATIVE_INT32", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
    }

    TempDir dir;
    const std::string pristine = (dir / "pipeline.h5").string();
    const std::string optionalPristine = (dir / "optional.h5").string();
};

// What the walk gives an operation's arguments after the object it is run
// over: each operation is called with every prefix of each of these
// sentences, so that whatever its arguments are, some call gets past its
// readers to the library.
enum class Slot { name, child, below, index, order, zero, callback, list, type, all, data, shorter };
const std::vector<std::vector<Slot>> kSentences = {
    {Slot::index, Slot::order, Slot::zero, Slot::callback, Slot::zero, Slot::list},
    {Slot::name, Slot::index, Slot::order, Slot::zero, Slot::callback, Slot::zero, Slot::list},
    {Slot::index, Slot::order, Slot::callback, Slot::zero, Slot::list},
    {Slot::name, Slot::index, Slot::order, Slot::callback, Slot::zero, Slot::list},
    {Slot::name, Slot::index, Slot::order, Slot::zero, Slot::list},
    {Slot::name, Slot::zero, Slot::callback},
    {Slot::zero, Slot::zero, Slot::zero, Slot::zero, Slot::zero, Slot::zero, Slot::zero},
    {Slot::name, Slot::list, Slot::list, Slot::list},
    {Slot::child, Slot::list, Slot::list, Slot::list},
    {Slot::below, Slot::list, Slot::list, Slot::list},
    {Slot::child, Slot::index, Slot::order, Slot::zero, Slot::list},
    {Slot::type, Slot::all, Slot::all, Slot::list, Slot::data},
    {Slot::shorter},
};

// Walks the module's whole operation table over the file's group, its
// dataset and the file itself, a fresh copy of the file for each operation
// (operations that write, close or shut the library down leave the next one
// its footing). Prints "OUTCOME <operation> <identifier or ok>" for every
// outcome met, and "CALLING <operation>" before each, so that a process that
// ends shows where.
class TableWalk {
public:
    // `firstWant`: each operation walked in a child of a process that has
    // wanted no filter yet, so that its first call reaching the filter is
    // the first want of the library's lifetime.
    TableWalk(std::function<CallResult(int, const std::string&, std::vector<Arg>)> call, std::string pristine,
              std::string work, std::string group = "filteredLinks", std::string dataset = "filtered",
              bool firstWant = false)
        : call_(std::move(call)),
          pristine_(std::move(pristine)),
          work_(std::move(work)),
          group_(std::move(group)),
          dataset_(std::move(dataset)),
          child_(group_ + "/child3"),
          firstWant_(firstWant) {}

    int run() {
        // A callback that goes on, handing back the data it was given; the
        // module calls it by name through the environment's "feval".
        korvel::host::Host& host = korvel::host::Host::instance();
        host.registerFunction("walkStep", [](int, krArray* plhs[], int nrhs, krArray* prhs[]) {
            plhs[0] = krCreateDoubleScalar(0);
            if (nrhs == 3) plhs[1] = krCreateDoubleScalar(krGetScalar(prhs[2]));
        });
        host.registerFunction("feval", [&host](int nlhs, krArray* plhs[], int nrhs, krArray* prhs[]) {
            host.callByName(str(prhs[0]), nlhs, plhs, nrhs - 1, prhs + 1);
        });
        const CallResult names = call_(1, "H5KVget_function_names", {});
        if (!names.ok()) return 5;
        const krArray* cell = names.output(0);
        for (size_t i = 0; i < krGetNumberOfElements(cell); ++i) {
            const std::string operation = str(krGetCell_730(cell, i));
            std::printf("CALLING %s\n", operation.c_str());
            std::fflush(stdout);
            if (!firstWant_) {
                walkOperation(operation);
                continue;
            }
            const auto r = korvel::test::runInChild([&] {
                walkOperation(operation);
                return 0;
            });
            std::printf("%s", r.out.c_str());
            if (r.exitCode != 0) {
                std::printf("ENDED %s %d %s\n", operation.c_str(), r.exitCode, r.err.c_str());
                return 6;
            }
        }
        return 0;
    }

private:
    void walkOperation(const std::string& operation) {
        std::filesystem::copy_file(pristine_, work_, std::filesystem::copy_options::overwrite_existing);
        const double file = opened(call_(1, "H5Fopen", {work_, "H5F_ACC_RDWR", "H5P_DEFAULT"}));
        const double group = opened(call_(1, "H5Gopen", {file, group_, "H5P_DEFAULT"}));
        const double dataset = opened(call_(1, "H5Dopen", {file, dataset_}));
        std::set<std::string> outcomes;
        const struct {
            double id;
            const char* name;
            const char* child;
        } targets[] = {
            {group, ".", "child3"}, {dataset, ".", "child3"}, {file, group_.c_str(), child_.c_str()}};
        for (const auto& target : targets) {
            for (const std::vector<Slot>& sentence : kSentences) {
                for (size_t count = 0; count <= sentence.size(); ++count) {
                    std::vector<Arg> args{target.id};
                    for (size_t i = 0; i < count; ++i) args.push_back(argument(sentence[i], target.name, target.child));
                    const CallResult r = call_(1, operation, args);
                    outcomes.insert(r.ok() ? "ok" : r.error->identifier);
                }
            }
        }
        for (const std::string& outcome : outcomes) std::printf("OUTCOME %s %s\n", operation.c_str(), outcome.c_str());
        std::fflush(stdout);
        call_(0, "H5close", {});
    }

    static Arg argument(Slot slot, const char* name, const char* child) {
        switch (slot) {
        case Slot::name: return name;
        case Slot::child: return child;
        // A name not there yet below the child: a path whose group before
        // the last is reached through the filtered group.
        case Slot::below: return std::string(child) + "/made";
        case Slot::index: return "H5_INDEX_NAME";
        case Slot::order: return "H5_ITER_INC";
        case Slot::zero: return 0.0;
        case Slot::callback: return "walkStep";
        case Slot::list: return "H5P_DEFAULT";
        case Slot::type: return "H5T_NATIVE_INT32";
        case Slot::all: return "H5S_ALL";
        case Slot::shorter: return row({3});
        case Slot::data: {
            krArray* values = krCreateNumericMatrix_730(1, kValues.size(), krINT32_CLASS, krREAL);
            std::copy(kValues.begin(), kValues.end(), static_cast<int32_t*>(krGetData(values)));
            return Arg(values);
        }
        }
        return 0.0;
    }

    // An object the walk runs over; one that cannot be opened is told
    // (and makes the walk prove nothing).
    static double opened(const CallResult& r) {
        if (r.ok()) return krGetScalar(r.output(0));
        std::printf("UNOPENED %s\n", r.error->message.c_str());
        return -1;
    }

    std::function<CallResult(int, const std::string&, std::vector<Arg>)> call_;
    std::string pristine_;
    std::string work_;
    std::string group_, dataset_, child_;
    bool firstWant_;
};

// Each operation's outcomes as the walk printed them.
std::map<std::string, std::set<std::string>> outcomesOf(const std::string& printed) {
    std::map<std::string, std::set<std::string>> outcomes;
    std::istringstream lines(printed);
    std::string word, operation, outcome;
    while (lines >> word) {
        if (word == "OUTCOME" && lines >> operation >> outcome) outcomes[operation].insert(outcome);
    }
    return outcomes;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The operations that list a group's links sorted or by position, or run a
// dataset's data through its filters, met by the walk: each must have been
// reached with arguments its readers took, or the walk proves nothing.
const std::vector<std::string> kReachingOperations = {
    "H5Literate",  "H5Literate_by_name", "H5Lvisit",          "H5Lvisit_by_name",      "H5Ovisit",
    "H5Ovisit_by_name", "H5Giterate", "H5Gget_objname_by_idx", "H5Gget_objtype_by_idx", "H5Oopen_by_idx",
    "H5Dread",     "H5Dwrite",           "H5Dset_extent",
};

}  // namespace

// The plug-in folder of a walk: the plug-in there or not, a pipe named as
// a plug-in or not; and the group and dataset walked over.
struct WalkCase {
    const char* folder;
    bool plugin;
    const char* pipe;
    bool readable;  // whether what they store can then be had
    bool optionalFile = false;  // the optional filter's file, else the pipeline file
    const char* group = "filteredLinks";
    const char* dataset = "filtered";
    bool firstWant = false;  // each operation in a process that wanted no filter yet
};

class H5bridgePipelineWalk : public H5bridgePipelineTest, public testing::WithParamInterface<WalkCase> {};

// libhdf5 1.10.8 ends the process where it sorts a group's links into a
// table (a listing in any but the stored order, any look-up by position)
// and a filter of the group's link heap cannot be had: it frees entries of
// the table it never set. Every operation of the table, over such a group,
// over a dataset through the same filter and over their file, refuses with
// the module's error or goes on, with the plug-in absent and with only a
// pipe where it would be; with the plug-in there (also beside a pipe) no
// operation meets a missing filter, also where its first call is the first
// in the process to want the filter (a name looked up in the group, a path
// through it, which only the library meets). A group whose optional filter its
// writer lacked stores its links unencoded: with the plug-in absent every
// operation reaches it as the library does and none is refused for the
// filter. Each walk runs in a child with freed
// memory overwritten (as MALLOC_PERTURB_ does), where entries never set
// are never mistaken for empty ones.
TEST_P(H5bridgePipelineWalk, EveryOperationOfTheTableRefusesAnUnavailableFilterWithoutEndingTheProcess) {
    const WalkCase c = GetParam();
    const std::filesystem::path folder = pluginFolder(c.folder, c.plugin, c.pipe);
    const auto r = korvel::test::runInChild(
        [&] {
            ::mallopt(M_PERTURB, 0xA5);
            usePlugins(folder);
            TableWalk walk([&](int n, const std::string& op, std::vector<Arg> args) { return call(n, op, args); },
                           c.optionalFile ? optionalPristine : pristine, (dir / "work.h5").string(), c.group,
                           c.dataset, c.firstWant);
            return walk.run();
        });
    ASSERT_EQ(r.exitCode, 0) << r.out.substr(r.out.rfind("CALLING") == std::string::npos ? 0 : r.out.rfind("CALLING"))
                             << r.err;
    const size_t unopened = r.out.find("UNOPENED");
    // The operation before the first that found the file unopenable left it so.
    EXPECT_EQ(unopened, std::string::npos)
        << r.out.substr(r.out.rfind("CALLING", r.out.rfind("CALLING", unopened) - 1), 1500);
    auto outcomes = outcomesOf(r.out);
    EXPECT_GT(outcomes.size(), 300u);
    for (const auto& [operation, seen] : outcomes) {
        for (const std::string& outcome : seen) {
            EXPECT_TRUE(outcome == "ok" || outcome.rfind("KORVEL:", 0) == 0) << operation << " " << outcome;
            if (c.readable) {
                EXPECT_FALSE(endsWith(outcome, ":filterNotAvailable")) << operation << " " << outcome;
            }
        }
    }
    for (const std::string& operation : kReachingOperations) {
        const std::set<std::string>& seen = outcomes[operation];
        std::string told;
        for (const std::string& outcome : seen) told += " " + outcome;
        if (c.readable) {
            EXPECT_TRUE(seen.count("ok")) << operation << ":" << told;
        } else {
            EXPECT_TRUE(seen.count("KORVEL:h5bridge:" + operation + ":filterNotAvailable")) << operation << ":" << told;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PluginFolders, H5bridgePipelineWalk,
                         testing::Values(WalkCase{"absent", false, nullptr, false},
                                         WalkCase{"pipeOnly", false, "libkorvel_test_filter.so", false},
                                         WalkCase{"present", true, nullptr, true},
                                         WalkCase{"besidePipe", true, "libaaa_pipe.so", true},
                                         WalkCase{"optionalNeverApplied", false, nullptr, true, true, "optionalLinks",
                                                  "plain"},
                                         WalkCase{"presentNotYetWanted", true, nullptr, true, false, "filteredLinks",
                                                  "filtered", true}),
                         [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.folder); });

// With the plug-in there, the data and links read as they were written:
// the filter ran once each way (the XOR is its own inverse, so data read
// without it, or through it twice, differ). libhdf5's own tool, loading the
// same plug-in itself, reads the same.
TEST_F(H5bridgePipelineTest, DataAndLinksReadThroughAPluginTheModuleLoaded) {
    const std::filesystem::path folder = pluginFolder("plugins", true, "libzz_pipe.so");
    const auto r = korvel::test::runInChild(
        [&] {
            usePlugins(folder);
            const double file = value("H5Fopen", {pristine, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
            const CallResult read = readAll(value("H5Dopen", {file, "filtered"}));
            if (!read.ok() || data<int32_t>(read.output(0)) != kValues) return 1;
            const double group = value("H5Gopen", {file, "filteredLinks", "H5P_DEFAULT"});
            const std::vector<std::string> names = childNamesByName();
            for (size_t i = 0; i < names.size(); ++i) {
                const CallResult name = call(1, "H5Gget_objname_by_idx", {group, double(i)});
                if (!name.ok() || str(name.output(0)) != names[i]) return 2;
            }
            return H5Zfilter_avail(kXorFilter) > 0 ? 0 : 3;
        });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    // (h5dump is given a folder with no pipe in it: the library itself
    // would wait on one.)
    const std::filesystem::path alone = pluginFolder("alone", true);
    const auto dumped = korvel::test::runProcess({"/usr/bin/h5dump", "-d", "/filtered", pristine},
                                                 {"HDF5_PLUGIN_PATH=" + alone.string()});
    EXPECT_EQ(dumped.exitCode, 0) << dumped.out << dumped.err;
    EXPECT_NE(dumped.out.find("1, 2, 3, 4, 5, 6, 7, 8"), std::string::npos) << dumped.out;
}

// The first word of each line h5ls prints for a group's members.
std::vector<std::string> listedByTool(const std::string& file, const std::string& group,
                                      const std::filesystem::path& plugins) {
    const auto listed = korvel::test::runProcess({"/usr/bin/h5ls", file + "/" + group},
                                                 {"HDF5_PLUGIN_PATH=" + plugins.string()});
    EXPECT_EQ(listed.exitCode, 0) << listed.out << listed.err;
    std::vector<std::string> names;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) names.push_back(line.substr(0, line.find(' ')));
    }
    return names;
}

// A path through a group whose links lie in blocks encoded by a plug-in's
// filter is walked by the library alone, which meets the filter with its
// own loading off. Each call here is the first of its process to want the
// filter (its folder not read yet), and serves as it would with the folder
// read before: the links made, moved, copied and taken away through the
// group are there as libhdf5's own tool lists them, each made once (a call
// run twice would find its name taken), and data read through the path
// reads as written.
TEST_F(H5bridgePipelineTest, AFirstCallThroughAGroupWhoseLinksNeedAPluginServes) {
    const std::filesystem::path folder = pluginFolder("plugins", true);
    const std::string work = (dir / "work.h5").string();
    std::filesystem::copy_file(pristine, work);
    const std::string below = "filteredLinks/child3/";
    const struct {
        const char* operation;
        std::vector<Arg> arguments;  // after the file's identifier, where it comes first
        bool fileFirst;
    } calls[] = {
        {"H5Gcreate", {below + "made", "H5P_DEFAULT", "H5P_DEFAULT", "H5P_DEFAULT"}, true},
        {"H5Lcreate_soft", {"/filtered", 0.0, below + "soft", "H5P_DEFAULT", "H5P_DEFAULT"}, false},
        {"H5Lcreate_hard", {"filtered", 0.0, below + "hard", "H5P_DEFAULT", "H5P_DEFAULT"}, true},
        {"H5Lmove", {below + "made", 0.0, below + "moved", "H5P_DEFAULT", "H5P_DEFAULT"}, true},
        {"H5Ocopy", {below + "moved", 0.0, below + "copied", "H5P_DEFAULT", "H5P_DEFAULT"}, true},
        {"H5Ldelete", {below + "soft", "H5P_DEFAULT"}, true},
    };
    for (const auto& c : calls) {
        const auto r = korvel::test::runInChild(
            [&] {
                usePlugins(folder);
                const double file = value("H5Fopen", {work, "H5F_ACC_RDWR", "H5P_DEFAULT"});
                // Every identifier slot (0) is the file.
                std::vector<Arg> args;
                if (c.fileFirst) args.push_back(file);
                for (const Arg& a : c.arguments) args.push_back(krIsDouble(a.array.get()) ? Arg(file) : a);
                const CallResult made = call(0, c.operation, args);
                if (!made.ok()) {
                    std::printf("%s %s\n", made.error->identifier.c_str(), made.error->message.c_str());
                    return 1;
                }
                // (The library shut down closes what a call made open.)
                return call(0, "H5Fclose", {file}).ok() && call(0, "H5close").ok() ? 0 : 2;
            },
            60);
        EXPECT_EQ(r.exitCode, 0) << c.operation << " " << r.out << r.err;
    }
    const auto read = korvel::test::runInChild(
        [&] {
            usePlugins(folder);
            const double file = value("H5Fopen", {work, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
            const CallResult r = readAll(value("H5Dopen", {file, below + "hard"}));
            return r.ok() && data<int32_t>(r.output(0)) == kValues ? 0 : 1;
        },
        60);
    EXPECT_EQ(read.exitCode, 0) << read.out << read.err;
    EXPECT_EQ(listedByTool(work, below, folder), (std::vector<std::string>{"copied", "hard", "moved"}));
    EXPECT_EQ(listedByTool(work, "filteredLinks", folder), childNamesByName());
}

// The last link to a plain group whose subgroup keeps its links in blocks
// encoded by a plug-in's filter: the library deletes the subgroup too,
// reading its links. In a process that wanted the filter nowhere yet, the
// deletion serves as the C API's does with the plug-in there (h5ls lists
// the file without the group); with no plug-in it is refused before
// anything changes (h5ls, given the plug-in, still lists the group whole).
TEST_F(H5bridgePipelineTest, TheLastLinkToAGroupGoesWithTheFiltersOfTheGroupsBelowIt) {
    const std::string nested = (dir / "nested.h5").string();
    ASSERT_GE(H5Zregister(&kXorClass), 0);
    const hid_t made = H5Fcreate(nested.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t outer = H5Gcreate2(made, "outer", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    makeLinkGroup(outer, "inner", H5Z_FLAG_MANDATORY);
    H5Gclose(H5Gcreate2(made, "kept", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    H5Gclose(outer);
    ASSERT_GE(H5Fclose(made), 0);
    ASSERT_GE(H5Zunregister(kXorFilter), 0);
    const std::filesystem::path present = pluginFolder("present", true), absent = pluginFolder("absent", false);
    const struct {
        const std::filesystem::path& folder;
        const char* refusal;  // none: the deletion serves
        std::vector<std::string> listedAfter;
    } cases[] = {
        {present, nullptr, {"kept"}},
        {absent, "KORVEL:h5bridge:H5Ldelete:filterNotAvailable", {"kept", "outer"}},
    };
    for (const auto& c : cases) {
        const std::string work = (dir / "work.h5").string();
        std::filesystem::remove(work);
        std::filesystem::copy_file(nested, work);
        const auto r = korvel::test::runInChild(
            [&] {
                usePlugins(c.folder);
                const double file = value("H5Fopen", {work, "H5F_ACC_RDWR", "H5P_DEFAULT"});
                const CallResult deleted = call(0, "H5Ldelete", {file, "outer", "H5P_DEFAULT"});
                if (!deleted.ok()) std::printf("%s\n", deleted.error->identifier.c_str());
                const bool asExpected = c.refusal ? !deleted.ok() && deleted.error->identifier == c.refusal : deleted.ok();
                return asExpected && call(0, "H5Fclose", {file}).ok() ? 0 : 1;
            },
            60);
        EXPECT_EQ(r.exitCode, 0) << c.folder << " " << r.out << r.err;
        EXPECT_EQ(listedByTool(work, "", present), c.listedAfter) << c.folder;
        if (c.refusal) EXPECT_EQ(listedByTool(work, "outer/inner", present), childNamesByName());
    }
}

// What a group's listing is refused for is what its stored links run
// through, not what its creation list names. With no plug-in: a group whose
// optional filter its writer lacked lists as libhdf5's own tool lists it,
// sorted either way and by position, and takes a link more, which the tool
// then lists too; one whose links were stored through the filter, optional
// or mandatory, is refused for both.
TEST_F(H5bridgePipelineTest, GroupsAreListedUnlessTheirStoredLinksRunThroughAMissingFilter) {
    const std::filesystem::path folder = pluginFolder("none", false);
    const std::string work = (dir / "work.h5").string(), optionalWork = (dir / "optionalWork.h5").string();
    std::filesystem::copy_file(pristine, work);
    std::filesystem::copy_file(optionalPristine, optionalWork);
    std::vector<std::string> names = childNamesByName();
    ASSERT_EQ(listedByTool(optionalWork, "optionalLinks", folder), names);
    const auto r = korvel::test::runInChild(
        [&] {
            ::mallopt(M_PERTURB, 0xA5);
            usePlugins(folder);
            korvel::host::Host& host = korvel::host::Host::instance();
            std::vector<std::string> seen;
            host.registerFunction("collect", [&seen](int, krArray* plhs[], int, krArray* prhs[]) {
                seen.push_back(str(prhs[1]));
                plhs[0] = krCreateDoubleScalar(0);
                plhs[1] = krCreateDoubleScalar(0);
            });
            host.registerFunction("feval", [&host](int nlhs, krArray* plhs[], int nrhs, krArray* prhs[]) {
                host.callByName(str(prhs[0]), nlhs, plhs, nrhs - 1, prhs + 1);
            });
            const struct {
                const std::string& file;
                const char* group;
                bool listed;
            } cases[] = {{optionalWork, "optionalLinks", true},
                         {work, "optionalFilteredLinks", false},
                         {work, "filteredLinks", false}};
            int failures = 0;
            const auto expect = [&](bool good, const std::string& what) {
                if (!good) std::printf("%s\n", what.c_str()), ++failures;
            };
            const auto refused = [](const CallResult& r, const std::string& operation) {
                return !r.ok() && r.error->identifier == "KORVEL:h5bridge:" + operation + ":filterNotAvailable";
            };
            for (const auto& c : cases) {
                const std::string group(c.group);
                const double file = value("H5Fopen", {c.file, "H5F_ACC_RDWR", "H5P_DEFAULT"});
                const double id = value("H5Gopen", {file, group, "H5P_DEFAULT"});
                for (const char* order : {"H5_ITER_INC", "H5_ITER_DEC"}) {
                    seen.clear();
                    const CallResult r = call(3, "H5Literate", {id, "H5_INDEX_NAME", order, none(), "collect", 0.0});
                    std::vector<std::string> expected = names;
                    if (std::string(order) == "H5_ITER_DEC") std::reverse(expected.begin(), expected.end());
                    expect(c.listed ? r.ok() && seen == expected : refused(r, "H5Literate"),
                           group + " H5Literate " + order);
                }
                const CallResult third = call(1, "H5Gget_objname_by_idx", {id, 3.0});
                expect(c.listed ? third.ok() && str(third.output(0)) == names[3]
                                : refused(third, "H5Gget_objname_by_idx"),
                       group + " H5Gget_objname_by_idx");
                const CallResult added = call(1, "H5Gcreate", {id, "added", "H5P_DEFAULT", "H5P_DEFAULT", "H5P_DEFAULT"});
                expect(c.listed ? added.ok() : refused(added, "H5Gcreate"), group + " H5Gcreate");
                if (added.ok()) expect(call(0, "H5Gclose", {krGetScalar(added.output(0))}).ok(), "H5Gclose");
                expect(call(0, "H5Gclose", {id}).ok(), group + " H5Gclose");
                expect(call(0, "H5Fclose", {file}).ok(), group + " H5Fclose");
            }
            return failures;
        },
        60);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    names.push_back("added");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(listedByTool(optionalWork, "optionalLinks", folder), names);
}

// The module makes no system call for plug-ins once its folders are read:
// one-element reads and bare queries look at no file. A pipe beside the
// plug-in, with a reader waiting on it, is never opened (the reader still
// waits); a plug-in put in place after a read missed it serves the next
// read, its folder's change having moved.
TEST_F(H5bridgePipelineTest, PluginFoldersAreReadOnceAndAgainOnlyWhenAFilterIsMissing) {
    const std::filesystem::path folder = pluginFolder("plugins", false, "libaaa_pipe.so");
    BlockedReader reader(folder / "libaaa_pipe.so");
    const auto r = korvel::test::runInChild(
        [&] {
            usePlugins(folder);
            const double file = value("H5Fopen", {pristine, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
            const double dataset = value("H5Dopen", {file, "filtered"});
            const CallResult missed = readAll(dataset);
            if (missed.ok() || missed.error->identifier != "KORVEL:h5bridge:H5Dread:filterNotAvailable") {
                std::printf("%s\n", missed.ok() ? "read" : missed.error->identifier.c_str());
                return 1;
            }
            std::filesystem::copy_file(KORVEL_TEST_FILTER_PLUGIN, folder / "libkorvel_test_filter.so");
            const CallResult read = readAll(dataset);
            if (!read.ok() || data<int32_t>(read.output(0)) != kValues) return 2;
            const double memory = value("H5Screate_simple", {1.0, row({1}), none()});
            const double selection = value("H5Dget_space", {dataset});
            if (!call(0, "H5Sselect_hyperslab", {selection, "H5S_SELECT_SET", row({5}), none(), row({1}), none()}).ok()) {
                return 3;
            }
            const long opens = fileOpens(), looks = fileLooks();
            for (int i = 0; i < 50; ++i) {
                const CallResult one = call(1, "H5Dread", {dataset, "H5T_NATIVE_INT32", memory, selection, "H5P_DEFAULT"});
                if (!one.ok() || data<int32_t>(one.output(0)) != std::vector<int32_t>{6}) return 4;
                if (!call(1, "H5Dget_storage_size", {dataset}).ok()) return 5;
            }
            std::printf("%ld opens, %ld looks for 100 operations\n", fileOpens() - opens, fileLooks() - looks);
            return fileOpens() == opens && fileLooks() == looks ? 0 : 6;
        });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(reader.running());
}

// Every file driver of the module's constant table (each constant naming a
// registered driver) makes and opens files only under a name the door lets
// through: on a pipe a reader waits on, a device, a link to no file, H5Fcreate
// and H5Fopen are refused, the reader still waits and nothing is made where
// the link points. Each driver is set through the module's own setter.
TEST_F(H5bridgePipelineTest, EveryDriverCreatesAndOpensOnlyThroughTheDoor) {
    // Per driver: its setter, the name handed to the library and the file
    // it would make first under that name.
    struct Driver {
        std::function<void(double fapl, const std::string& log)> set;
        std::string suffix;  // the name handed over: base + suffix
        std::string member;  // the file made first: base + member
    };
    const std::map<std::string, Driver> drivers = {
        {"H5FD_SEC2",
         {[&](double fapl, const std::string&) { EXPECT_TRUE(call(0, "H5Pset_fapl_sec2", {fapl}).ok()); }, "", ""}},
        {"H5FD_STDIO",
         {[&](double fapl, const std::string&) { EXPECT_TRUE(call(0, "H5Pset_fapl_stdio", {fapl}).ok()); }, "", ""}},
        {"H5FD_CORE",
         {[&](double fapl, const std::string&) {
              EXPECT_TRUE(call(0, "H5Pset_fapl_core", {fapl, 4096.0, 1.0}).ok());
          },
          "", ""}},
        {"H5FD_LOG",
         {[&](double fapl, const std::string& log) {
              EXPECT_TRUE(call(0, "H5Pset_fapl_log", {fapl, log, double(H5FD_LOG_ALL), 0.0}).ok());
          },
          "", ""}},
        {"H5FD_FAMILY",
         {[&](double fapl, const std::string&) {
              EXPECT_TRUE(call(0, "H5Pset_fapl_family", {fapl, 1048576.0, "H5P_DEFAULT"}).ok());
          },
          "%d", "0"}},
        {"H5FD_MULTI",
         {[&](double fapl, const std::string&) {
              EXPECT_TRUE(call(0, "H5Pset_fapl_split", {fapl, "-m.h5", "H5P_DEFAULT", "-r.h5", "H5P_DEFAULT"}).ok());
          },
          "", "-m.h5"}},
    };
    const CallResult names = call(1, "H5KVget_constant_names");
    ASSERT_TRUE(names.ok());
    std::vector<std::string> tableDrivers;
    for (size_t i = 0; i < krGetNumberOfElements(names.output(0)); ++i) {
        const std::string name = str(krGetCell_730(names.output(0), i));
        if (name.rfind("H5FD_", 0) != 0) continue;
        const double encoded = constant(name.c_str());
        const auto serial = static_cast<int64_t>(encoded);
        if (encoded <= 0) continue;
        const hid_t id = hid_t(((serial >> 44) << 56) | (serial & ((int64_t{1} << 44) - 1)));
        if (H5Iget_type(id) == H5I_VFL) tableDrivers.push_back(name);
    }
    ASSERT_GE(tableDrivers.size(), 6u);
    struct Hostile {
        const char* label;
        std::function<void(const std::filesystem::path&)> make;
    };
    const std::vector<Hostile> hostiles = {
        {"pipe", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"device", [](const std::filesystem::path& at) { std::filesystem::create_symlink("/dev/null", at); }},
        {"dangling link",
         [](const std::filesystem::path& at) { std::filesystem::create_symlink(at.string() + ".nowhere", at); }},
    };
    for (const std::string& name : tableDrivers) {
        ASSERT_TRUE(drivers.count(name)) << name << " is a driver of the table the test has no setter for";
        const Driver& driver = drivers.at(name);
        for (const Hostile& hostile : hostiles) {
            SCOPED_TRACE(name + " " + hostile.label);
            const std::filesystem::path base = dir / (name + "-" + hostile.label);
            const std::filesystem::path made = base.string() + driver.member;
            hostile.make(made);
            std::unique_ptr<BlockedReader> reader;
            if (std::string(hostile.label) == "pipe") reader = std::make_unique<BlockedReader>(made);
            const std::string log = base.string() + ".log";
            for (const char* operation : {"H5Fcreate", "H5Fopen"}) {
                const auto r = raisesInChild(std::string("KORVEL:h5bridge:") + operation + ":fileRefused", [&] {
                    const double fapl = value("H5Pcreate", {"H5P_FILE_ACCESS"});
                    driver.set(fapl, log);
                    const std::string handed = base.string() + driver.suffix;
                    if (std::string(operation) == "H5Fcreate") {
                        return call(1, "H5Fcreate", {handed, "H5F_ACC_TRUNC", "H5P_DEFAULT", fapl});
                    }
                    return call(1, "H5Fopen", {handed, "H5F_ACC_RDWR", fapl});
                });
                EXPECT_EQ(r.exitCode, 0) << operation << ": " << r.out << r.err;
                if (reader) {
                    EXPECT_TRUE(reader->running()) << operation;
                }
                EXPECT_FALSE(std::filesystem::exists(made.string() + ".nowhere")) << operation;
            }
        }
    }
}
