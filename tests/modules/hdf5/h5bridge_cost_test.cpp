// What an operation costs beyond the library's own work, counted rather
// than timed: the module's reads of the default lists' external link check
// and the system calls of a settled read; and what a file written through
// the module's driver costs in syncs: what was written reaches the disk at
// H5Fflush and at the close, and the folder of a file made then too.
#include <fcntl.h>
#include <hdf5.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "call_counter.h"
#include "h5bridge_fixture.h"
#include "heap_call_count.h"
#include "libkep.h"
#include "registry_lock_takes.h"
#include "identifiers.h"
#include "system_call_count.h"
#include "test_filter.h"

using namespace h5test;
using korvel::test::TempDir;

namespace {

// A file holding "d", 16 ints, made by the library itself.
void makePlainFile(const std::string& path) {
    const hsize_t count = 16;
    int values[16];
    for (int i = 0; i < 16; ++i) values[i] = i;
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t space = H5Screate_simple(1, &count, nullptr);
    const hid_t dataset = H5Dcreate2(file, "d", H5T_NATIVE_INT, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(dataset, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values);
    H5Dclose(dataset);
    H5Sclose(space);
    H5Fclose(file);
}

size_t countOf(const std::vector<std::string>& paths, const std::string& path) {
    return size_t(std::count(paths.begin(), paths.end(), path));
}

// Syncs of files in `folder`: the write door's hidden copies, which take
// the names once synced (a copy made unnamed is seen by no name of its own).
size_t filesSyncedIn(const std::vector<std::string>& paths, const std::string& folder) {
    const std::string prefix = folder + "/";
    return size_t(std::count_if(paths.begin(), paths.end(), [&](const std::string& p) { return p.starts_with(prefix); }));
}

class H5bridgeCostTest : public H5bridgeTest {
protected:
    // The dataset "d" of a file made by makePlainFile, and dataspaces for
    // element 5 of it (memory, file).
    struct OneElement {
        double file, dataset, memory, selection;
    };
    // The arguments of a one-element read of the element selected in e and of
    // a bare query of its memory dataspace, as a caller holding them would
    // list them once.
    struct SettledCallArguments {
        explicit SettledCallArguments(const OneElement& e)
            : dataset(krCreateDoubleScalar(e.dataset)),
              memory(krCreateDoubleScalar(e.memory)),
              selection(krCreateDoubleScalar(e.selection)),
              read{dread.get(), dataset.get(), type.get(), memory.get(), selection.get(), transfer.get()},
              query{npoints.get(), memory.get()} {}
        const Array dread{krCreateString("H5Dread")}, npoints{krCreateString("H5Sget_simple_extent_npoints")},
            type{krCreateString("H5T_NATIVE_INT")}, transfer{krCreateString("H5P_DEFAULT")};
        const Array dataset, memory, selection;
        const std::vector<const krArray*> read, query;
    };
    OneElement openForOneElement(const std::string& file) {
        makePlainFile(file);
        OneElement e{};
        e.file = value("H5Fopen", {file, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
        e.dataset = value("H5Dopen", {e.file, "d"});
        e.selection = value("H5Dget_space", {e.dataset});
        EXPECT_TRUE(
            call(0, "H5Sselect_hyperslab", {e.selection, "H5S_SELECT_SET", row({5}), none(), row({1}), none()}).ok());
        e.memory = value("H5Screate_simple", {1.0, row({1}), none()});
        return e;
    }
    void read(const OneElement& e) {
        const CallResult r = call(1, "H5Dread", {e.dataset, "H5T_NATIVE_INT", e.memory, e.selection, "H5P_DEFAULT"});
        ASSERT_TRUE(r.ok()) << r.error->message;
        ASSERT_EQ(data<int32_t>(r.output(0)), std::vector<int32_t>{5});
    }
    void close(const OneElement& e) {
        for (double space : {e.memory, e.selection}) EXPECT_TRUE(call(0, "H5Sclose", {space}).ok());
        EXPECT_TRUE(call(0, "H5Dclose", {e.dataset}).ok());
        EXPECT_TRUE(call(0, "H5Fclose", {e.file}).ok());
    }

    // A file of groups "g<n>", each of n empty groups "member0" on, made
    // by the library itself.
    static void makeListedGroups(const std::string& path, std::initializer_list<int> sizes) {
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        for (int links : sizes) {
            const hid_t group = H5Gcreate2(file, ("g" + std::to_string(links)).c_str(), H5P_DEFAULT, H5P_DEFAULT,
                                           H5P_DEFAULT);
            for (int i = 0; i < links; ++i) {
                H5Gclose(H5Gcreate2(group, ("member" + std::to_string(i)).c_str(), H5P_DEFAULT, H5P_DEFAULT,
                                    H5P_DEFAULT));
            }
            H5Gclose(group);
        }
        H5Fclose(file);
    }
    // The arguments of H5Literate of a group by name, in increasing order
    // from the start, calling "onLink" with the opdata 0, as a caller
    // listing it again and again would hold them.
    struct ListingArguments {
        explicit ListingArguments(double group)
            : group(krCreateDoubleScalar(group)),
              list{literate.get(), this->group.get(), byName.get(), increasing.get(), start.get(), function.get(),
                   opdata.get()} {}
        const Array literate{krCreateString("H5Literate")}, byName{krCreateString("H5_INDEX_NAME")},
            increasing{krCreateString("H5_ITER_INC")}, start{krCreateDoubleMatrix_730(0, 0, krREAL)},
            function{krCreateString("onLink")}, opdata{krCreateDoubleScalar(0)};
        const Array group;
        const std::vector<const krArray*> list;
    };
    // Serves "feval" as the listing's function: 0, and its opdata counted on.
    static void serveCountingFunction() {
        korvel::host::Host::instance().registerFunction("feval", [](int nlhs, krArray* plhs[], int nrhs,
                                                                    krArray* prhs[]) {
            plhs[0] = krCreateDoubleScalar(0);
            if (nlhs > 1 && nrhs > 3) plhs[1] = krCreateDoubleScalar(krGetScalar(prhs[3]) + 1);
        });
    }

    TempDir dir;
};

// The external link check on the library's default lists is looked at once
// in each of its lifetimes, not at every call: the only operation that can
// take it off a list (H5Pset) and a restart of the library have it looked at
// again, once; and it still refuses a link to a pipe after either.
TEST_F(H5bridgeCostTest, TheDefaultListsCheckIsLookedAtOncePerLifetime) {
    const OneElement e = openForOneElement((dir / "plain.h5").string());
    read(e);
    long before = externalLinkCheckReads();
    for (int i = 0; i < 20; ++i) read(e);
    EXPECT_EQ(externalLinkCheckReads() - before, 0) << "reads of the check in 20 reads";

    // An H5Pset of any list: the defaults are looked at again, at the next
    // call only.
    const double list = value("H5Pcreate", {"H5P_DATASET_XFER"});
    Arg bytes(krCreateNumericMatrix_730(sizeof(size_t), 1, krUINT8_CLASS, krREAL));
    EXPECT_TRUE(call(0, "H5Pset", {list, "max_temp_buf", bytes}).ok());
    before = externalLinkCheckReads();
    for (int i = 0; i < 5; ++i) read(e);
    EXPECT_EQ(externalLinkCheckReads() - before, 5) << "the five default lists, once";
    EXPECT_TRUE(call(0, "H5Pclose", {list}).ok());
    close(e);

    // After a restart, the lists the library made anew are guarded at the
    // first call: an external link to a pipe is refused.
    ASSERT_TRUE(call(0, "H5close").ok());
    const std::string linking = (dir / "linking.h5").string(), pipe = (dir / "pipe.h5").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const hid_t file = H5Fcreate(linking.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(H5Lcreate_external(pipe.c_str(), "/", file, "outside", H5P_DEFAULT, H5P_DEFAULT), 0);
    H5Fclose(file);
    const auto r = korvel::test::runInChild(
        [&] {
            const double opened = value("H5Fopen", {linking, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
            const CallResult refused = call(1, "H5Oopen", {opened, "outside", "H5P_DEFAULT"});
            if (refused.ok()) return 2;
            std::printf("%s\n", refused.error->identifier.c_str());
            return refused.error->identifier.ends_with(":fileRefused") ? 0 : 1;
        });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// The library's switches (its clean-up at process exit, its printing of the
// error stack) are set once in each of its lifetimes, not at every call: a
// restart puts the library's defaults back and has them set again, once,
// and a call that fails in the library then prints nothing.
TEST_F(H5bridgeCostTest, TheLibrarySwitchesAreSetOncePerLifetime) {
    const auto failInTheLibrary = [&](double file) {
        testing::internal::CaptureStderr();
        const CallResult r = call(1, "H5Dopen", {file, "no such dataset"});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(r.ok());
    };
    const OneElement e = openForOneElement((dir / "plain.h5").string());
    read(e);
    long before = librarySwitchSettings();
    for (int i = 0; i < 20; ++i) {
        read(e);
        ASSERT_TRUE(call(1, "H5Sget_simple_extent_npoints", {e.memory}).ok());
    }
    failInTheLibrary(e.file);
    EXPECT_EQ(librarySwitchSettings() - before, 0) << "in 20 reads and queries and a failed open";
    close(e);

    ASSERT_TRUE(call(0, "H5close").ok());
    before = librarySwitchSettings();
    const OneElement again = openForOneElement((dir / "again.h5").string());
    EXPECT_EQ(librarySwitchSettings() - before, 2) << "the two switches, once after the restart";
    H5E_auto1_t printing = nullptr;
    void* data = nullptr;
    ASSERT_GE(H5Eget_auto1(&printing, &data), 0);
    EXPECT_EQ(printing, nullptr) << "the library prints its error stack";
    before = librarySwitchSettings();
    for (int i = 0; i < 5; ++i) read(again);
    failInTheLibrary(again.file);
    EXPECT_EQ(librarySwitchSettings() - before, 0) << "in 5 reads and a failed open after the restart";
    close(again);
}

// A read into one of the library's predefined types asks the library about
// the type once in each of its lifetimes; a type of the caller's own is
// asked about at every read, so that a change to it between reads holds.
TEST_F(H5bridgeCostTest, PredefinedMemoryTypesAreAskedAboutOncePerLifetime) {
    const auto readAs = [&](const OneElement& e, const Arg& type) {
        CallResult r = call(1, "H5Dread", {e.dataset, type, e.memory, e.selection, "H5P_DEFAULT"});
        EXPECT_TRUE(r.ok()) << r.error->message;
        return r;
    };
    const auto questionsIn20 = [&](const OneElement& e, const Arg& type) {
        const long before = datatypeQuestions();
        for (int i = 0; i < 20; ++i) readAs(e, type);
        return datatypeQuestions() - before;
    };
    const OneElement e = openForOneElement((dir / "plain.h5").string());
    for (const char* name : {"H5T_NATIVE_INT", "H5T_NATIVE_DOUBLE", "H5T_STD_U16LE"}) {
        readAs(e, name);
        EXPECT_EQ(questionsIn20(e, name), 0) << name;
    }
    EXPECT_EQ(data<uint16_t>(readAs(e, "H5T_STD_U16LE").output(0)), std::vector<uint16_t>{5});
    EXPECT_EQ(data<double>(readAs(e, "H5T_NATIVE_DOUBLE").output(0)), std::vector<double>{5});

    // The caller's copy, made smaller between reads: the second read gives
    // 16-bit integers.
    const double own = value("H5Tcopy", {"H5T_NATIVE_INT"});
    EXPECT_EQ(data<int32_t>(readAs(e, own).output(0)), std::vector<int32_t>{5});
    EXPECT_GT(questionsIn20(e, own), 0);
    ASSERT_TRUE(call(0, "H5Tset_size", {own, 2.0}).ok());
    EXPECT_EQ(data<int16_t>(readAs(e, own).output(0)), std::vector<int16_t>{5});
    EXPECT_TRUE(call(0, "H5Tclose", {own}).ok());
    close(e);

    // After a restart the predefined type is asked about again, once.
    ASSERT_TRUE(call(0, "H5close").ok());
    const OneElement again = openForOneElement((dir / "again.h5").string());
    const long before = datatypeQuestions();
    readAs(again, "H5T_NATIVE_INT");
    EXPECT_GT(datatypeQuestions() - before, 0) << "the first read after the restart";
    EXPECT_EQ(questionsIn20(again, "H5T_NATIVE_INT"), 0);
    close(again);
}

// A read through the same memory dataspace asks the library about it once;
// every operation of the module that changes a dataspace has the next read
// through it ask again. Each case reads once so that the memory dataspace's
// shape is kept, changes it through the module, and reads again: the result
// (values, or the error) is what the same read through a copy of the changed
// dataspace gives, a new identifier nothing was kept of, and what the case
// states. The walk over the operation table has each dataspace operation
// named here as one that changes a dataspace or one that only asks or makes.
TEST_F(H5bridgeCostTest, KeptDataspaceShapesFollowEveryChange) {
    const OneElement e = openForOneElement((dir / "plain.h5").string());
    read(e);
    const long before = dataspaceQuestions();
    for (int i = 0; i < 20; ++i) read(e);
    EXPECT_EQ(dataspaceQuestions() - before, 0) << "in 20 reads";

    const auto ok = [](const CallResult& r) { ASSERT_TRUE(r.ok()) << r.error->message; };
    // The file selection: `count` elements from element 5 (none for 0).
    const auto selectFile = [&](double count) {
        ok(count == 0 ? call(0, "H5Sselect_none", {e.selection})
                      : call(0, "H5Sselect_hyperslab",
                             {e.selection, "H5S_SELECT_SET", row({5}), none(), row({count}), none()}));
    };
    const auto readThrough = [&](double memory) {
        return call(1, "H5Dread", {e.dataset, "H5T_NATIVE_INT", memory, e.selection, "H5P_DEFAULT"});
    };
    // The values read, or the error's identifier.
    const auto outcome = [](const CallResult& r) {
        if (!r.ok()) return r.error->identifier;
        std::string text;
        for (int32_t v : data<int32_t>(r.output(0))) text += std::to_string(v) + " ";
        return text;
    };
    const auto selectOne = [&](double memory, double at) {
        ok(call(0, "H5Sselect_hyperslab", {memory, "H5S_SELECT_SET", row({at}), none(), row({1}), none()}));
    };
    struct Case {
        const char* operation;
        double extent;                       // of the memory dataspace made
        std::function<void(double)> before;  // on the memory dataspace, before the first read
        double firstCount;                   // elements selected in the file for the first read
        std::function<void(double)> change;  // the operation, on the memory dataspace
        double secondCount;
        std::string expected;  // what the second read gives, where the case states it
        // Whether a copy reads the same: the library keeps a selection's
        // count through H5Sset_extent_none, which its copy counts anew.
        bool copyReadsAlike = true;
    };
    const auto nothing = [](double) {};
    const std::vector<Case> cases = {
        {"H5Sset_extent_simple", 1, nothing, 1,
         [&](double m) { ok(call(0, "H5Sset_extent_simple", {m, 1.0, row({2}), none()})); }, 2, "5 6 "},
        {"H5Sextent_copy", 1, nothing, 1,
         [&](double m) {
             const double other = value("H5Screate_simple", {1.0, row({3}), none()});
             ok(call(0, "H5Sextent_copy", {m, other}));
             ok(call(0, "H5Sclose", {other}));
         },
         3, "5 6 7 "},
        {"H5Sselect_hyperslab", 2, nothing, 2, [&](double m) { selectOne(m, 1); }, 1, "0 5 "},
        {"H5Sselect_elements", 2, nothing, 2,
         [&](double m) { ok(call(0, "H5Sselect_elements", {m, "H5S_SELECT_SET", row({1})})); }, 1, "0 5 "},
        {"H5Sselect_all", 2, [&](double m) { selectOne(m, 0); }, 1,
         [&](double m) { ok(call(0, "H5Sselect_all", {m})); }, 2, "5 6 "},
        {"H5Sselect_none", 1, nothing, 1, [&](double m) { ok(call(0, "H5Sselect_none", {m})); }, 0, ""},
        {"H5Soffset_simple", 3, [&](double m) { selectOne(m, 0); }, 1,
         [&](double m) { ok(call(0, "H5Soffset_simple", {m, row({1})})); }, 1, ""},
        {"H5Sset_extent_none", 1, nothing, 1, [&](double m) { ok(call(0, "H5Sset_extent_none", {m})); }, 1, "",
         false},
        {"H5Sclose", 1, nothing, 1, [&](double m) { ok(call(0, "H5Sclose", {m})); }, 1,
         "KORVEL:H5bridgeDataset:invalidMemorySpaceIdentifier"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        const double memory = value("H5Screate_simple", {1.0, row({c.extent}), none()});
        c.before(memory);
        selectFile(c.firstCount);
        ok(readThrough(memory));
        c.change(memory);
        selectFile(c.secondCount);
        const long asked = dataspaceQuestions();
        const std::string got = outcome(readThrough(memory));
        EXPECT_GT(dataspaceQuestions() - asked, 0) << "the read after the change asked nothing";
        if (!c.expected.empty()) {
            EXPECT_EQ(got, c.expected);
        }
        if (c.operation == std::string("H5Sclose")) continue;
        const double copy = value("H5Scopy", {memory});
        if (c.copyReadsAlike) {
            EXPECT_EQ(got, outcome(readThrough(copy))) << "through a copy";
        }
        ok(call(0, "H5Sclose", {copy}));
        ok(call(0, "H5Sclose", {memory}));
    }

    // Every other dataspace operation only asks, or makes a new dataspace.
    const std::vector<std::string> asking = {
        "H5Scopy", "H5Screate", "H5Screate_simple", "H5Sget_select_bounds", "H5Sget_select_elem_npoints",
        "H5Sget_select_elem_pointlist", "H5Sget_select_hyper_blocklist", "H5Sget_select_hyper_nblocks",
        "H5Sget_select_npoints", "H5Sget_select_type", "H5Sget_simple_extent_dims", "H5Sget_simple_extent_ndims",
        "H5Sget_simple_extent_npoints", "H5Sget_simple_extent_type", "H5Sis_simple", "H5Sselect_valid"};
    const CallResult names = call(1, "H5KVget_function_names");
    ASSERT_TRUE(names.ok());
    for (size_t i = 0; i < krGetNumberOfElements(names.output(0)); ++i) {
        const std::string name = str(krGetCell_730(names.output(0), i));
        if (!name.starts_with("H5S")) continue;
        const bool changes =
            std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return name == c.operation; });
        const bool asks = std::find(asking.begin(), asking.end(), name) != asking.end();
        EXPECT_TRUE(changes != asks) << name << " is named " << (changes ? "twice" : "nowhere");
    }
    close(e);
}

// A settled one-element read and a bare query make no system call of the
// module's: no look at a list, a file, a plug-in folder or the clock that
// goes to the kernel, with a plug-in folder in the library's path that holds
// a plug-in and a pipe named as one. (The memory the sanitizers' allocator
// maps for itself is not counted.)
TEST_F(H5bridgeCostTest, SettledReadsMakeNoSystemCalls) {
    const std::filesystem::path plugins = dir / "plugins";
    std::filesystem::create_directory(plugins);
    std::filesystem::copy_file(KORVEL_TEST_FILTER_PLUGIN, plugins / "libkorvel_test_filter.so");
    ASSERT_EQ(::mkfifo((plugins / "libpipe.so").c_str(), 0600), 0);
    ::setenv("HDF5_PLUGIN_PATH", plugins.c_str(), 1);
    ASSERT_TRUE(call(0, "H5close").ok());

    const OneElement e = openForOneElement((dir / "plain.h5").string());
    // The folder is read as a filter is first wanted, by a read of data
    // stored through it: the plug-in beside the pipe serves it.
    const std::string filteredPath = (dir / "filtered.h5").string();
    {
        ASSERT_GE(H5Zregister(&kXorClass), 0);
        const hsize_t two = 2;
        const int values[2] = {7, 9};
        const hid_t file = H5Fcreate(filteredPath.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hid_t space = H5Screate_simple(1, &two, nullptr);
        const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, 1, &two);
        H5Pset_filter(dcpl, kXorFilter, H5Z_FLAG_MANDATORY, 0, nullptr);
        const hid_t dataset = H5Dcreate2(file, "filtered", H5T_NATIVE_INT, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        ASSERT_GE(H5Dwrite(dataset, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), 0);
        H5Dclose(dataset);
        H5Pclose(dcpl);
        H5Sclose(space);
        H5Fclose(file);
        ASSERT_GE(H5Zunregister(kXorFilter), 0);
    }
    const double filteredFile = value("H5Fopen", {filteredPath, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    const double filtered = value("H5Dopen", {filteredFile, "filtered"});
    const CallResult first = call(1, "H5Dread", {filtered, "H5T_NATIVE_INT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
    ASSERT_TRUE(first.ok()) << first.error->message;
    ASSERT_EQ(data<int32_t>(first.output(0)), (std::vector<int32_t>{7, 9}));
    ASSERT_GT(H5Zfilter_avail(kXorFilter), 0);
    EXPECT_TRUE(call(0, "H5Dclose", {filtered}).ok());
    EXPECT_TRUE(call(0, "H5Fclose", {filteredFile}).ok());
    const auto readAndQuery = [&] {
        read(e);
        ASSERT_TRUE(call(1, "H5Sget_simple_extent_npoints", {e.memory}).ok());
    };
    constexpr int kReads = 200;
    const long calls = korvel::test::systemCallsOf(
        [&] {
            for (int i = 0; i < 20; ++i) readAndQuery();
        },
        [&] {
            for (int i = 0; i < kReads; ++i) readAndQuery();
        },
        korvel::test::kBuiltWithAddressSanitizer ? std::initializer_list<long>{SYS_mmap, SYS_munmap, SYS_madvise}
                                                 : std::initializer_list<long>{},
        korvel::test::kHangSeconds);
    ASSERT_GE(calls, 0) << "the child could not be traced";
    EXPECT_EQ(calls, 0) << "in " << kReads << " reads";
    close(e);
}

// A settled one-element read makes the heap calls the library's own read
// makes on the same identifiers (none) and no more, and so does a bare
// query: the host's list of results, the result array, the call's scope,
// the memory type's transfer object, the memory dataspace's extents and the
// words of the arguments cost none. Not counted under AddressSanitizer,
// whose allocator is the program's.
TEST_F(H5bridgeCostTest, SettledCallsMakeNoHeapCallsOfTheirOwn) {
    if (!korvel::test::heapCallsCounted()) GTEST_SKIP() << "the sanitizer's allocator is the program's own";
    const OneElement e = openForOneElement((dir / "plain.h5").string());
    const SettledCallArguments arguments(e);
    const std::vector<const krArray*>& readArguments = arguments.read;
    const std::vector<const krArray*>& queryArguments = arguments.query;
    constexpr int kCalls = 50;
    const auto heapCallsOf = [&](const std::function<void()>& f) {
        for (int i = 0; i < 5; ++i) f();
        const long before = korvel::test::heapCalls();
        for (int i = 0; i < kCalls; ++i) f();
        return korvel::test::heapCalls() - before;
    };
    int value = -1;
    const long library = heapCallsOf([&] {
        H5Dread(h5bridge::decodeHid(e.dataset), H5T_NATIVE_INT, h5bridge::decodeHid(e.memory),
                h5bridge::decodeHid(e.selection), H5P_DEFAULT, &value);
    });
    ASSERT_EQ(value, 5);
    bool allRead = true, allAnswered = true;
    const long reads = heapCallsOf([&] {
        const CallResult r = module_->call(1, readArguments);
        allRead = allRead && r.ok() && krGetScalar(r.output(0)) == 5;
    });
    const long queries = heapCallsOf([&] {
        const CallResult r = module_->call(1, queryArguments);
        allAnswered = allAnswered && r.ok() && krGetScalar(r.output(0)) == 1;
    });
    EXPECT_TRUE(allRead);
    EXPECT_TRUE(allAnswered);
    EXPECT_EQ(reads - library, 0) << "the library's own read made " << library << " in " << kCalls;
    EXPECT_EQ(queries, 0);
    close(e);
}

// A listing through the module costs per link the heap calls of the
// library's own listing (a copy of each name) and of a bare call back
// through the host, as a caller would make it by hand (the name's array
// made, "feval" called with the identifier, the name and the opdata, its
// results dropped), and none more: the identifier's array is made once for
// the listing, and the arguments of each call back, the module's and the
// host's, are kept on the stack. Nor does a call back cost any: the name's
// array, the function's results and the opdata it replaces are made again
// from arrays dropped before, and the host finds "feval" again without a
// copy of it or a search of its registry (once in a settled listing, from
// none), and tells the function's two new results apart from its
// arguments without comparing them one by one (only the listing's own
// three results are). What a link more costs is told apart from what a call costs by
// listing two groups. Not counted under AddressSanitizer, whose allocator
// is the program's.
TEST_F(H5bridgeCostTest, ListingsMakeNoHeapCallsOfTheirOwnPerLink) {
    if (!korvel::test::heapCallsCounted()) GTEST_SKIP() << "the sanitizer's allocator is the program's own";
    // Two groups: what a link more costs is told apart from what a call costs.
    constexpr int kFew = 100, kMany = 400;
    const std::string path = (dir / "links.h5").string();
    makeListedGroups(path, {kFew, kMany});
    serveCountingFunction();
    const double file = value("H5Fopen", {path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    const auto heapCallsOf = [](const std::function<void()>& f) {
        f();
        const long before = korvel::test::heapCalls();
        f();
        return korvel::test::heapCalls() - before;
    };
    long library[2] = {0, 0}, module[2] = {0, 0};
    for (int i : {0, 1}) {
        const int links = i == 0 ? kFew : kMany;
        const double group = value("H5Gopen", {file, "g" + std::to_string(links)});
        const ListingArguments arguments(group);
        library[i] = heapCallsOf([&] {
            hsize_t index = 0;
            H5Literate(h5bridge::decodeHid(group), H5_INDEX_NAME, H5_ITER_INC, &index,
                       [](hid_t, const char*, const H5L_info_t*, void*) { return herr_t(0); }, nullptr);
        });
        bool listed = true;
        const std::size_t searchesBefore = korvel::host::Host::registryLookups();
        const std::size_t comparedBefore = korvel::host::Host::resultListsComparedOneByOne();
        module[i] = heapCallsOf([&] {
            const CallResult r = module_->call(3, arguments.list);
            listed = listed && r.ok() && krGetScalar(r.output(2)) == links;
        });
        EXPECT_TRUE(listed) << links;
        EXPECT_LE(korvel::host::Host::registryLookups() - searchesBefore, 1u) << "in two listings of " << links;
        EXPECT_EQ(korvel::host::Host::resultListsComparedOneByOne() - comparedBefore, 2u)
            << "result lists compared one by one in two listings of " << links;
        EXPECT_TRUE(call(0, "H5Gclose", {group}).ok());
    }
    const long moreLinks = kMany - kFew;
    // The same number of bare calls back, inside a call as the module's are.
    korvel::host::Host& host = korvel::host::Host::instance();
    host.registerFunction("bareCallsBack", [&](int, krArray*[], int, krArray*[]) {
        Array identifier(krCreateDoubleScalar(file)), opdata(krCreateDoubleScalar(0)),
            function(krCreateString("onLink"));
        for (long i = 0; i < moreLinks; ++i) {
            Array name(krCreateString("member123"));
            krArray* args[4] = {function.get(), identifier.get(), name.get(), opdata.get()};
            krArray* out[2] = {nullptr, nullptr};
            EXPECT_EQ(kepCallKorvelWithTrap(2, out, 4, args, "feval"), nullptr);
            krDestroyArray(out[0]);
            krDestroyArray(out[1]);
        }
    });
    const long bare = heapCallsOf([&] { EXPECT_TRUE(host.call("bareCallsBack", 0, {}).ok()); });
    EXPECT_LE((module[1] - module[0]) - (library[1] - library[0]), bare + moreLinks / 100)
        << "for " << moreLinks << " links more: the module's listing " << module[1] - module[0]
        << " heap calls more, the library's " << library[1] - library[0] << ", bare calls back " << bare;
    // (A few a call, none a link: the call's own arrays and result list.)
    EXPECT_LE(bare, moreLinks / 20) << "heap calls of " << moreLinks << " bare calls back";
    EXPECT_LE((module[1] - module[0]) - (library[1] - library[0]), moreLinks / 20)
        << "for " << moreLinks << " links more: the module's listing " << module[1] - module[0]
        << " heap calls more, the library's " << library[1] - library[0];
    EXPECT_TRUE(call(0, "H5Fclose", {file}).ok());
}

// A listing through the module takes the array library's lock not at all
// for a link: the function's status and opdata are made in its call's
// scope, which passes them to the listing's call as it ends, and the
// module drops them in its own call, all on the listing's thread, whose
// record of its calls' arrays is its own; the name's array is the last
// link's, written again (three takes a link before, seven before that).
// Under AddressSanitizer, which keeps no array for reuse, the two results'
// storage takes it. What a link more costs is told apart from what a call
// costs by listing two groups.
TEST_F(H5bridgeCostTest, ListingsTakeTheArrayLibrarysLockNotAtAllForALink) {
    constexpr int kFew = 100, kMany = 400;
    const std::string path = (dir / "links.h5").string();
    makeListedGroups(path, {kFew, kMany});
    serveCountingFunction();
    const double file = value("H5Fopen", {path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    std::size_t takes[2] = {0, 0};
    for (int i : {0, 1}) {
        const int links = i == 0 ? kFew : kMany;
        const double group = value("H5Gopen", {file, "g" + std::to_string(links)});
        const ListingArguments arguments(group);
        const auto list = [&] {
            const CallResult r = module_->call(3, arguments.list);
            ASSERT_TRUE(r.ok()) << r.error->message;
            EXPECT_EQ(krGetScalar(r.output(2)), links);
        };
        list();
        const std::size_t before = korvel::kr::registryLockTakes();
        list();
        takes[i] = korvel::kr::registryLockTakes() - before;
        EXPECT_TRUE(call(0, "H5Gclose", {group}).ok());
    }
    // (A name longer than the name's array has room for is a new array:
    // the longer group has one length more, and under AddressSanitizer that
    // array's storage takes the lock.)
    const std::size_t moreLinks = kMany - kFew;
    const std::size_t perLink = 2 * korvel::test::kStorageLockTakes;
    const std::size_t longerName = korvel::test::kStorageLockTakes;
    EXPECT_GE(takes[1] - takes[0], moreLinks * perLink);
    EXPECT_LE(takes[1] - takes[0], moreLinks * perLink + longerName + moreLinks / 100)
        << "for " << moreLinks << " links more (" << takes[0] << " takes for " << kFew << ")";
    EXPECT_TRUE(call(0, "H5Fclose", {file}).ok());
}

// What a listing's function may do with what it is handed, however the
// listing makes its calls back cheap (one name array written again for
// each link while nothing shares it): keep copies of the names (deep, or
// sharing their data, held alone or in a cell or a structure's field, on
// this thread or another) and of the opdata, read while the listing goes
// on (arrays dropped in the listing are made again for later links),
// answer a copy of one, or the name or opdata itself, as its opdata, stop
// the listing
// with a positive answer, fail it with a negative one, or fail mid-listing
// by raising the environment's error or a foreign exception after making a
// result. The copies kept read the names listed, in order, after the
// listing; a failure ends the listing at the call that failed (a raised
// failure's text a warning, the result it made reclaimed); and nothing made
// for the calls back outlives the listing.
TEST_F(H5bridgeCostTest, ListingFunctionsKeepWhatTheyAreHandedAndFailMidListing) {
    const std::string path = (dir / "five.h5").string();
    {
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hid_t group = H5Gcreate2(file, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        for (const char* name : {"m0", "m1", "m2", "m3", "m4"})
            H5Gclose(H5Gcreate2(group, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        H5Gclose(group);
        H5Fclose(file);
    }
    enum class Does { keepNothing, keepCopies, keepInCellAndField, keepThirdReadFifth, keepThirdOnAThread,
                      answerName, answerNameItself, answerOpdataItselfAtThird, stopAtThird, refuseAtThird,
                      raiseAtThird, throwAtThird };
    Does does = Does::keepCopies;
    std::vector<std::string> seen;
    std::vector<const krArray*> handed;  // the name arrays, link by link
    std::vector<Array> kept;
    std::thread reader;  // holds the third name's copy until the fifth
    std::promise<void> fifth;
    std::future<std::string> readOnTheThread;
    // What copies sharing the third call's name and opdata read at the fifth.
    std::string nameAtFifth;
    double opdataAtFifth = NAN;
    korvel::host::Host::instance().registerFunction("feval", [&](int nlhs, krArray* plhs[], int, krArray* prhs[]) {
        seen.push_back(str(prhs[2]));
        handed.push_back(prhs[2]);
        const bool third = seen.size() == 3;
        double status = 0;
        switch (does) {
        case Does::keepNothing:
            break;
        case Does::keepCopies:
            kept.emplace_back(krDuplicateArray(prhs[2]));
            kept.emplace_back(krCreateSharedDataCopy(prhs[2]));
            break;
        case Does::keepInCellAndField: {
            const char* field = "name";
            kept.emplace_back(krCreateCellMatrix_730(1, 1));
            krSetCell_730(kept.back().get(), 0, krCreateSharedDataCopy(prhs[2]));
            kept.emplace_back(krCreateStructMatrix_730(1, 1, 1, &field));
            krSetField_730(kept.back().get(), 0, field, krCreateSharedDataCopy(prhs[2]));
            break;
        }
        case Does::keepThirdOnAThread:
            if (third) {
                std::promise<std::string> read;
                readOnTheThread = read.get_future();
                reader = std::thread([copy = krCreateSharedDataCopy(prhs[2]), until = fifth.get_future(),
                                      read = std::move(read)]() mutable {
                    until.wait();
                    read.set_value(str(copy));
                    krDestroyArray(copy);
                });
            }
            if (seen.size() == 5) {
                fifth.set_value();
                nameAtFifth = readOnTheThread.get();
                reader.join();
            }
            break;
        case Does::answerNameItself:
            plhs[0] = krCreateDoubleScalar(0);
            if (nlhs > 1) plhs[1] = prhs[2];
            return;
        case Does::answerOpdataItselfAtThird:
            plhs[0] = krCreateDoubleScalar(0);
            if (nlhs > 1) plhs[1] = third ? prhs[3] : krCreateDoubleScalar(krGetScalar(prhs[3]) + 1);
            return;
        case Does::keepThirdReadFifth:
            if (third) {
                kept.emplace_back(krCreateSharedDataCopy(prhs[2]));
                kept.emplace_back(krCreateSharedDataCopy(prhs[3]));
            }
            if (seen.size() == 5) {
                nameAtFifth = str(kept.at(0).get());
                opdataAtFifth = krGetScalar(kept.at(1).get());
            }
            break;
        case Does::answerName:
            plhs[0] = krCreateDoubleScalar(0);
            if (nlhs > 1) plhs[1] = krCreateSharedDataCopy(prhs[2]);
            return;
        case Does::stopAtThird:
            status = third ? 7 : 0;
            break;
        case Does::refuseAtThird:
            status = third ? -1 : 0;
            break;
        case Does::raiseAtThird:
            plhs[0] = krCreateDoubleScalar(0);
            if (third) korvel::kr::raise("test:listing", "refused at the third");
            break;
        case Does::throwAtThird:
            plhs[0] = krCreateDoubleScalar(0);
            if (third) throw std::runtime_error("broke down at the third");
            break;
        }
        if (!plhs[0]) plhs[0] = krCreateDoubleScalar(status);
        if (nlhs > 1) plhs[1] = krCreateDoubleScalar(krGetScalar(prhs[3]) + 1);
    });
    const double file = value("H5Fopen", {path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    const double group = value("H5Gopen", {file, "g"});
    const std::vector<std::string> all{"m0", "m1", "m2", "m3", "m4"}, three{"m0", "m1", "m2"};
    const struct {
        Does does;
        const char* what;
        double status;             // the listing's status; NaN: the listing fails
        const char* opdata;        // the final opdata as text, or null for a number
        double count;              // the final opdata as a number, and the index
        std::vector<std::string> seen;
        const char* warning;       // of a failure raised inside the function
        double index = NAN;        // the index, where it is not the count
    } cases[] = {
        {Does::keepNothing, "keeps nothing", 0, nullptr, 5, all, nullptr},
        {Does::keepCopies, "keeps copies of the names", 0, nullptr, 5, all, nullptr},
        {Does::keepInCellAndField, "keeps copies of the names in a cell and a field", 0, nullptr, 5, all, nullptr},
        {Does::keepThirdReadFifth, "keeps the third name and opdata, reads them at the fifth", 0, nullptr, 5, all,
         nullptr},
        {Does::keepThirdOnAThread, "hands a copy of the third name to a thread that reads it at the fifth", 0,
         nullptr, 5, all, nullptr},
        {Does::answerName, "answers a copy of the name", 0, "m4", 5, all, nullptr},
        {Does::answerNameItself, "answers the name itself", 0, "m4", 5, all, nullptr},
        {Does::answerOpdataItselfAtThird, "answers its opdata itself at the third", 0, nullptr, 4, all, nullptr, 5},
        {Does::stopAtThird, "stops at the third", 7, nullptr, 3, three, nullptr},
        {Does::refuseAtThird, "answers a failure at the third", NAN, nullptr, 0, three, nullptr},
        {Does::raiseAtThird, "raises at the third", NAN, nullptr, 0, three,
         "H5L kvs-file callback function failed.\nrefused at the third\n"},
        {Does::throwAtThird, "throws at the third", NAN, nullptr, 0, three,
         "H5L kvs-file callback function failed.\nbroke down at the third\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        does = c.does;
        seen.clear();
        handed.clear();
        nameAtFifth.clear();
        fifth = {};
        const std::size_t liveBefore = korvel::kr::liveArrayCount();
        {
            const CallResult r = call(3, "H5Literate", {group, "H5_INDEX_NAME", "H5_ITER_INC", none(), "f", 0.0});
            EXPECT_EQ(seen, c.seen);
            if (std::isnan(c.status)) {
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error->identifier, "KORVEL:h5bridge:H5Literate:failure");
                ASSERT_EQ(r.warnings.size(), c.warning ? 1u : 0u);
                if (c.warning) {
                    EXPECT_EQ(r.warnings[0].message, c.warning);
                }
            } else {
                ASSERT_TRUE(r.ok()) << r.error->message;
                EXPECT_EQ(krGetScalar(r.output(0)), c.status);
                EXPECT_EQ(krGetScalar(r.output(1)), std::isnan(c.index) ? c.count : c.index);
                if (c.opdata) EXPECT_EQ(str(r.output(2)), c.opdata);
                else EXPECT_EQ(krGetScalar(r.output(2)), c.count);
            }
        }
        if (c.does == Does::keepCopies) {
            std::vector<std::string> names;
            for (const Array& a : kept) names.push_back(str(a.get()));
            EXPECT_EQ(names, (std::vector<std::string>{"m0", "m0", "m1", "m1", "m2", "m2", "m3", "m3", "m4", "m4"}));
            kept.clear();
        }
        if (c.does == Does::keepInCellAndField) {
            std::vector<std::string> names;
            for (const Array& a : kept) names.push_back(str(krIsCell(a.get()) ? krGetCell_730(a.get(), 0)
                                                                                : krGetField_730(a.get(), 0, "name")));
            EXPECT_EQ(names, (std::vector<std::string>{"m0", "m0", "m1", "m1", "m2", "m2", "m3", "m3", "m4", "m4"}));
            kept.clear();
        }
        if (c.does == Does::keepThirdReadFifth) {
            EXPECT_EQ(nameAtFifth, "m2");
            EXPECT_EQ(opdataAtFifth, 2);
            kept.clear();
        }
        if (c.does == Does::keepThirdOnAThread) {
            EXPECT_EQ(nameAtFifth, "m2");
        }
        if (c.does == Does::keepNothing) {
            // One array for every link's name: none made again per link.
            EXPECT_EQ(std::set<const krArray*>(handed.begin(), handed.end()).size(), 1u);
        }
        EXPECT_EQ(korvel::kr::liveArrayCount(), liveBefore) << "arrays left by the listing";
    }
    EXPECT_TRUE(call(0, "H5Gclose", {group}).ok());
    EXPECT_TRUE(call(0, "H5Fclose", {file}).ok());
}

// Opening and closing a file through the module makes the system calls the
// library's own open and close make, and two more: the platform's door
// looks the name up before it opens it (a pipe is never opened), opens it
// through the descriptor it found and closes that one. The name is looked
// at by the module's driver as the library opens it, not once more before,
// and the status the door read is the driver's: no second one is asked.
TEST_F(H5bridgeCostTest, AnOpenAndCloseMakesTheLibrarysSystemCallsAndTheDoorsLook) {
    const std::string path = (dir / "plain.h5").string();
    makePlainFile(path);
    const Array open(krCreateString("H5Fopen")), name(krCreateString(path.c_str())),
        readOnly(krCreateString("H5F_ACC_RDONLY")), defaults(krCreateString("H5P_DEFAULT")),
        close(krCreateString("H5Fclose"));
    const std::vector<const krArray*> openArguments{open.get(), name.get(), readOnly.get(), defaults.get()};
    bool allOpened = true;
    const auto throughModule = [&] {
        const CallResult opened = module_->call(1, openArguments);
        allOpened = allOpened && opened.ok();
        if (!opened.ok()) return;
        const std::vector<const krArray*> closeArguments{close.get(), opened.output(0)};
        allOpened = allOpened && module_->call(0, closeArguments).ok();
    };
    const auto direct = [&] { H5Fclose(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT)); };
    constexpr int kOpens = 20;
    const auto callsOf = [&](const std::function<void()>& f) {
        return korvel::test::systemCallsOf(
            [&] {
                for (int i = 0; i < 3; ++i) f();
            },
            [&] {
                for (int i = 0; i < kOpens; ++i) f();
            },
            korvel::test::kBuiltWithAddressSanitizer ? std::initializer_list<long>{SYS_mmap, SYS_munmap, SYS_madvise}
                                                     : std::initializer_list<long>{SYS_mmap, SYS_munmap},
            korvel::test::kHangSeconds);
    };
    const long library = callsOf(direct), module = callsOf(throughModule);
    ASSERT_GE(library, 0) << "the child could not be traced";
    ASSERT_GE(module, 0) << "the child could not be traced";
    EXPECT_TRUE(allOpened);
    EXPECT_LE(module - library, 2 * kOpens) << "the library's own made " << library << " in " << kOpens << " opens";
}

// Opens and creations with H5P_DEFAULT hand the library one copy of the
// default access list with the module's driver, made once in each of the
// library's lifetimes and again after an operation that may have changed
// the default list, whose change the next open then carries; a caller's
// own list is copied at each open. The kept copy opens through the
// module's driver: a pipe is refused as it is opened, also after a
// restart.
TEST_F(H5bridgeCostTest, OpensCopyTheDefaultAccessListOncePerLifetime) {
    const std::string path = (dir / "plain.h5").string(), made = (dir / "made.h5").string();
    makePlainFile(path);
    // The close degree the library gave a file opened through the module
    // with `list` (asked of the library itself), then closed.
    const auto openedDegree = [&](const Arg& list) {
        const CallResult opened = call(1, "H5Fopen", {path, "H5F_ACC_RDONLY", list});
        EXPECT_TRUE(opened.ok()) << opened.error->message;
        if (!opened.ok()) return H5F_CLOSE_DEFAULT;
        const double file = krGetScalar(opened.output(0));
        const hid_t access = H5Fget_access_plist(h5bridge::decodeHid(file));
        H5F_close_degree_t degree = H5F_CLOSE_DEFAULT;
        EXPECT_GE(H5Pget_fclose_degree(access, &degree), 0);
        H5Pclose(access);
        EXPECT_TRUE(call(0, "H5Fclose", {file}).ok());
        return degree;
    };
    const auto copiesIn = [](const std::function<void()>& f) {
        const long before = listCopies();
        f();
        return listCopies() - before;
    };
    const H5F_close_degree_t libraryDefault = openedDegree("H5P_DEFAULT");
    const long settled = copiesIn([&] {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(openedDegree("H5P_DEFAULT"), libraryDefault);
        const CallResult created = call(1, "H5Fcreate", {made, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
        ASSERT_TRUE(created.ok()) << created.error->message;
        EXPECT_TRUE(call(0, "H5Fclose", {krGetScalar(created.output(0))}).ok());
    });
    EXPECT_EQ(settled, 0) << "list copies in 5 settled opens and a creation";

    const double own = value("H5Pcreate", {"H5P_FILE_ACCESS"});
    const long ownCopies = copiesIn([&] {
        for (int i = 0; i < 3; ++i) openedDegree(own);
    });
    EXPECT_EQ(ownCopies, 3) << "a caller's own list, copied at each open";

    // A change of the default list reaches the next open, and only it copies.
    const double defaults = constant("H5P_FILE_ACCESS_DEFAULT");
    ASSERT_TRUE(call(0, "H5Pset_fclose_degree", {defaults, "H5F_CLOSE_STRONG"}).ok());
    const long afterChange = copiesIn([&] {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(openedDegree("H5P_DEFAULT"), H5F_CLOSE_STRONG);
    });
    EXPECT_EQ(afterChange, 1) << "list copies in 3 opens after the default list changed";
    ASSERT_TRUE(call(0, "H5Pset_fclose_degree", {defaults, "H5F_CLOSE_DEFAULT"}).ok());
    EXPECT_EQ(openedDegree("H5P_DEFAULT"), libraryDefault);
    EXPECT_TRUE(call(0, "H5Pclose", {own}).ok());

    // A restart: the library's lists went with it; one new copy.
    ASSERT_TRUE(call(0, "H5close").ok());
    const long afterRestart = copiesIn([&] {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(openedDegree("H5P_DEFAULT"), libraryDefault);
    });
    EXPECT_EQ(afterRestart, 1) << "list copies in 3 opens after a restart";
    const std::string pipe = (dir / "pipe.h5").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto r = korvel::test::runInChild(
        [&] {
            const long before = listCopies();
            const CallResult refused = call(1, "H5Fopen", {pipe, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
            if (refused.ok()) return 2;
            std::printf("%s\n", refused.error->identifier.c_str());
            return refused.error->identifier.ends_with(":fileRefused") && listCopies() == before ? 0 : 1;
        });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A settled read or query takes the array library's one lock once: as the
// call's scope ends and lets go of its result (recorded in the scope, on
// the call's thread, without it). The caller dropping the result after the
// call, and the arguments it holds, take it not at all.
TEST_F(H5bridgeCostTest, SettledCallsTakeTheArrayLibrarysLockOnce) {
    const OneElement e = openForOneElement((dir / "plain.h5").string());
    const SettledCallArguments arguments(e);
    const std::vector<const krArray*>& readArguments = arguments.read;
    const std::vector<const krArray*>& queryArguments = arguments.query;
    constexpr std::size_t kCalls = 50;
    for (const auto* arguments : {&readArguments, &queryArguments}) {
        const auto call = [&] {
            const CallResult r = module_->call(1, *arguments);
            EXPECT_TRUE(r.ok() && krGetScalar(r.output(0)) >= 1);
        };
        for (int i = 0; i < 5; ++i) call();
        const std::size_t before = korvel::kr::registryLockTakes();
        for (std::size_t i = 0; i < kCalls; ++i) call();
        EXPECT_EQ(korvel::kr::registryLockTakes() - before, kCalls * (1 + korvel::test::kStorageLockTakes))
            << (arguments == &readArguments ? "reads" : "queries");
    }
    close(e);
}

// The operation found last is matched again without hashing its name: a
// name one character away from it, shorter, longer, with a NUL after it or
// with a character beyond ASCII whose low byte is the name's, right after
// it, names another operation or none; the same characters as a column name
// it again.
TEST_F(H5bridgeCostTest, TheOperationFoundLastMatchesOnlyItsWholeName) {
    const auto characters = [](const std::u16string& text, bool column = false) {
        const size_t dims[2] = {column ? text.size() : 1, column ? 1 : text.size()};
        Array a(krCreateCharArray_730(2, dims));
        std::copy(text.begin(), text.end(), krGetChars(a.get()));
        return a;
    };
    const std::string closeCount = "KORVEL:h5bridge:H5Fclose:badInputArgumentCount";
    const std::string invalid = "KORVEL:h5bridge:invalidOperation";
    const struct {
        std::u16string name;
        bool column;
        std::string identifier;
    } cases[] = {
        {u"H5Gclose", false, "KORVEL:h5bridge:H5Gclose:badInputArgumentCount"},
        {u"H5Fclos", false, invalid},
        {u"H5Fclosee", false, invalid},
        {std::u16string(u"H5Fclose\0", 9), false, invalid},
        {u"H5Fclos\u0165", false, invalid},
        {u"", false, invalid},
        {u"H5Fclose", true, closeCount},
    };
    const Array closeName = characters(u"H5Fclose");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        const CallResult found = module_->call(0, {closeName.get()});
        ASSERT_FALSE(found.ok());
        ASSERT_EQ(found.error->identifier, closeCount);
        const Array name = characters(c.name, c.column);
        const CallResult r = module_->call(0, {name.get()});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error->identifier, c.identifier);
    }
}

// A settled read, a bare query and a listing of a group by position leave
// the library's error stack alone: the checks that precede every operation
// and the pipelines kept for datasets and groups set it aside only when they
// call the library (the library started anew, an object first met), and the
// first calls after a restart do.
TEST_F(H5bridgeCostTest, SettledCallsLeaveTheErrorStackAlone) {
    // The counts of the first round, and of the 20 after it.
    const auto countsOver = [&](const OneElement& e) {
        std::vector<long> counts;
        for (int i = 0; i <= 20; ++i) {
            const long before = errorStackCounts();
            read(e);
            EXPECT_TRUE(call(1, "H5Sget_simple_extent_npoints", {e.memory}).ok());
            EXPECT_EQ(str(call(1, "H5Gget_objname_by_idx", {e.file, 0.0}).output(0)), "d");
            if (i <= 1) counts.push_back(0);
            counts.back() += errorStackCounts() - before;
        }
        return counts;
    };
    const OneElement e = openForOneElement((dir / "plain.h5").string());
    const std::vector<long> first = countsOver(e);
    EXPECT_GT(first[0], 0) << "in the first round, which learns the file's pipeline";
    EXPECT_EQ(first[1], 0) << "in 20 rounds";
    close(e);

    ASSERT_TRUE(call(0, "H5close").ok());
    const long before = errorStackCounts();
    const OneElement again = openForOneElement((dir / "again.h5").string());
    EXPECT_GT(errorStackCounts() - before, 0) << "the first calls after a restart";
    EXPECT_EQ(countsOver(again)[1], 0) << "in 20 rounds after a restart";
    close(again);
}

// Written data reaches the disk when the caller asks (H5Fflush) and as the
// file is closed, through every driver the module opens files with (the
// POSIX one, each member of a family and of a split file); the folder of a
// file made is synced once; a file only read is not synced.
// A read-write open of an existing file that changes nothing leaves the
// file where it stands: the library's mark of a file open for writing,
// taken off as it closes, is no change to copy or save (no sync, the same
// file under the name, its bytes as they were). A write of the caller's
// still begins the copy, the mark with it: the library reads back what it
// wrote, and the save at H5Fflush or at the close puts it under the name.
TEST_F(H5bridgeCostTest, AReadWriteOpenSavesOnlyWhatChanged) {
    const std::string path = (std::filesystem::canonical(dir.path()) / "plain.h5").string();
    const auto bytesOf = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    };
    const auto inodeOf = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    // The dataset "d" as the C API reads it, the module having closed it.
    const auto storedValues = [&] {
        std::vector<int32_t> values(16, -1);
        const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        const hid_t dataset = H5Dopen2(file, "d", H5P_DEFAULT);
        EXPECT_GE(H5Dread(dataset, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
        H5Dclose(dataset);
        H5Fclose(file);
        return values;
    };
    std::vector<int32_t> original(16), changed(16);
    for (int i = 0; i < 16; ++i) original[size_t(i)] = i, changed[size_t(i)] = 100 + i;
    struct Case {
        const char* label;
        bool write, flush;
    };
    for (const Case c : {Case{"opened and closed", false, false}, Case{"written, closed", true, false},
                         Case{"written, flushed, closed", true, true}}) {
        SCOPED_TRACE(c.label);
        makePlainFile(path);
        const std::vector<char> before = bytesOf(path);
        const ino_t inode = inodeOf(path);
        forgetSyncedPaths();
        const double file = value("H5Fopen", {path, "H5F_ACC_RDWR", "H5P_DEFAULT"});
        if (c.write) {
            krArray* values = krCreateNumericMatrix_730(16, 1, krINT32_CLASS, krREAL);
            std::copy(changed.begin(), changed.end(), static_cast<int32_t*>(krGetData(values)));
            double dataset = value("H5Dopen", {file, "d"});
            ASSERT_TRUE(call(0, "H5Dwrite", {dataset, "H5T_NATIVE_INT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", values}).ok());
            // Closed and opened again, so the read is the file's, not the
            // dataset's own buffer.
            ASSERT_TRUE(call(0, "H5Dclose", {dataset}).ok());
            dataset = value("H5Dopen", {file, "d"});
            const CallResult back = call(1, "H5Dread", {dataset, "H5T_NATIVE_INT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
            ASSERT_TRUE(back.ok()) << back.error->message;
            EXPECT_EQ(data<int32_t>(back.output(0)), changed) << "read back before any save";
            ASSERT_TRUE(call(0, "H5Dclose", {dataset}).ok());
            EXPECT_TRUE(syncedPaths().empty()) << "synced before the save";
        }
        if (c.flush) {
            ASSERT_TRUE(call(0, "H5Fflush", {file, "H5F_SCOPE_GLOBAL"}).ok());
            EXPECT_FALSE(syncedPaths().empty()) << "nothing synced at H5Fflush";
        }
        ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
        if (c.write) {
            EXPECT_FALSE(syncedPaths().empty()) << "nothing synced";
            EXPECT_EQ(storedValues(), changed);
        } else {
            EXPECT_TRUE(syncedPaths().empty());
            EXPECT_EQ(inodeOf(path), inode) << "the file under the name replaced";
            EXPECT_EQ(bytesOf(path), before);
            EXPECT_EQ(storedValues(), original);
        }
    }
    EXPECT_EQ(openObjects(), 0);
}

TEST_F(H5bridgeCostTest, FlushAndCloseSyncWhatWasWritten) {
    struct Case {
        const char* label;
        std::vector<const char*> members;  // the files made, in the folder
        std::function<double()> list;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"default", {"file.h5"}, [] { return 0.0; }, "file.h5"},
        {"family",
         {"family0.h5"},
         [&] {
             const double list = value("H5Pcreate", {"H5P_FILE_ACCESS"});
             EXPECT_TRUE(call(0, "H5Pset_fapl_family", {list, 1e6, "H5P_DEFAULT"}).ok());
             return list;
         },
         "family%d.h5"},
        {"split",
         {"split-m.h5", "split-r.h5"},
         [&] {
             const double list = value("H5Pcreate", {"H5P_FILE_ACCESS"});
             EXPECT_TRUE(call(0, "H5Pset_fapl_split", {list, "-m.h5", "H5P_DEFAULT", "-r.h5", "H5P_DEFAULT"}).ok());
             return list;
         },
         "split"},
    };
    const std::string folder = std::filesystem::canonical(dir.path()).string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const double list = c.list();
        const std::string name = folder + "/" + c.name;
        forgetSyncedPaths();
        const double file =
            value("H5Fcreate", {name, "H5F_ACC_TRUNC", "H5P_DEFAULT", list == 0 ? Arg("H5P_DEFAULT") : Arg(list)});
        // The file made is saved through the write door: its copy synced,
        // then its folder.
        EXPECT_EQ(filesSyncedIn(syncedPaths(), folder), c.members.size()) << "at H5Fcreate";
        EXPECT_GE(countOf(syncedPaths(), folder), c.members.size()) << "the folder, for each file made";

        forgetSyncedPaths();
        const double space = value("H5Screate_simple", {1.0, row({4}), none()});
        const double dataset = value("H5Dcreate", {file, "d", "H5T_NATIVE_DOUBLE", space, "H5P_DEFAULT"});
        ASSERT_TRUE(call(0, "H5Dwrite", {dataset, "H5T_NATIVE_DOUBLE", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT",
                                         row({1, 2, 3, 4})})
                        .ok());
        EXPECT_TRUE(syncedPaths().empty()) << "synced before H5Fflush";
        ASSERT_TRUE(call(0, "H5Fflush", {file, "H5F_SCOPE_GLOBAL"}).ok());
        EXPECT_GE(filesSyncedIn(syncedPaths(), folder), 1u) << "at H5Fflush";
        EXPECT_GE(countOf(syncedPaths(), folder), 1u) << "the folder, as the copy takes the name";

        // Written again, then closed: saved at the close.
        forgetSyncedPaths();
        ASSERT_TRUE(call(0, "H5Dwrite", {dataset, "H5T_NATIVE_DOUBLE", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT",
                                         row({5, 6, 7, 8})})
                        .ok());
        ASSERT_TRUE(call(0, "H5Dclose", {dataset}).ok());
        ASSERT_TRUE(call(0, "H5Sclose", {space}).ok());
        ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
        EXPECT_GE(filesSyncedIn(syncedPaths(), folder), 1u) << "at the close";
        EXPECT_GE(countOf(syncedPaths(), folder), 1u);

        // Opened to read and closed: nothing to sync.
        forgetSyncedPaths();
        const double again =
            value("H5Fopen", {name, "H5F_ACC_RDONLY", list == 0 ? Arg("H5P_DEFAULT") : Arg(list)});
        ASSERT_TRUE(call(0, "H5Fclose", {again}).ok());
        EXPECT_TRUE(syncedPaths().empty());
        if (list != 0) {
            ASSERT_TRUE(call(0, "H5Pclose", {list}).ok());
        }
    }
    EXPECT_EQ(openObjects(), 0);
}

}  // namespace
