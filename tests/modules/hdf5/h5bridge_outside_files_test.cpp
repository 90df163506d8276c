// Files libhdf5 opens by name: the file an operation names, the target of
// an external link and the files of a dataset's external storage. Each
// hostile name (a pipe nobody writes, an endless device, a folder, a link
// loop) must end the call at once with the module's own error; each call
// runs in a child with a time limit, so a call that blocks fails its test
// instead of hanging the suite.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "h5bridge_fixture.h"
#include "refused_call.h"
#include "writer_cases.h"

using namespace h5test;
using korvel::test::HostileName;
using korvel::test::TempDir;

namespace {

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class H5bridgeOutsideFilesTest : public H5bridgeTest {
protected:
    // Runs the call in a child: 0 when it raised a refusal of the module
    // ("KORVEL:h5bridge:<function>:fileRefused"), 1 when it raised
    // something else, 2 when it succeeded; a child that blocks is ended.
    korvel::test::ProcessResult refusedInChild(const std::string& operation, const std::vector<Arg>& args) {
        return korvel::test::runInChild(
            [&] {
                const CallResult r = call(1, operation, args);
                if (r.ok()) return 2;
                std::printf("%s: %s\n", r.error->identifier.c_str(), r.error->message.c_str());
                const bool refused = r.error->identifier.rfind("KORVEL:h5bridge:", 0) == 0 &&
                                     endsWith(r.error->identifier, ":fileRefused");
                return refused ? 0 : 1;
            });
    }

    // A file made by h5py: an external link "ext" to /g of each target and a
    // link "good" to a regular file that holds /g/d.
    std::string parentWithExternalLinks(const std::vector<HostileName>& targets) {
        const std::string parent = (dir / "parent.h5").string();
        const std::string good = (dir / "good.h5").string();
        std::string script =
            "import h5py, sys\n"
            "parent, good = sys.argv[1], sys.argv[2]\n"
            "with h5py.File(good, 'w') as f: f.create_dataset('g/d', data=[1, 2, 3])\n"
            "with h5py.File(parent, 'w') as f:\n"
            "    f['good'] = h5py.ExternalLink(good, '/g')\n"
            "    for i, target in enumerate(sys.argv[3:]): f['ext%d' % i] = h5py.ExternalLink(target, '/g')\n";
        std::vector<std::string> argv{"/usr/bin/python3", "-c", script, parent, good};
        for (const HostileName& t : targets) argv.push_back(t.path);
        const auto py = korvel::test::runProcess(argv);
        EXPECT_EQ(py.exitCode, 0) << py.err;
        return parent;
    }

    TempDir dir;
};

TEST_F(H5bridgeOutsideFilesTest, FilesNamedToOpenAreRefusedWhenNoRegularFile) {
    for (const HostileName& hostile : korvel::test::hostileNames(dir)) {
        SCOPED_TRACE(hostile.label);
        auto opened = refusedInChild("H5Fopen", {hostile.path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
        EXPECT_EQ(opened.exitCode, 0) << opened.out << opened.err;
        auto asked = refusedInChild("H5Fis_hdf5", {hostile.path});
        EXPECT_EQ(asked.exitCode, 0) << asked.out << asked.err;
        EXPECT_NE(opened.out.find("KORVEL:h5bridge:H5Fopen:fileRefused: The file was not opened: "), std::string::npos)
            << opened.out;
        EXPECT_NE(opened.out.find(hostile.path), std::string::npos) << opened.out;
    }
    // A missing file is the library's to report, as before; a regular one
    // opens.
    const std::string missing = (dir / "missing.h5").string();
    EXPECT_LT(value("H5Fis_hdf5", {missing}), 0);
    const CallResult r = call(1, "H5Fopen", {missing, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->identifier, "KORVEL:h5bridge:H5Fopen:failure");
    const std::string plain = (dir / "plain.h5").string();
    ASSERT_TRUE(call(0, "H5Fclose", {value("H5Fcreate", {plain, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"})}).ok());
    EXPECT_GT(value("H5Fis_hdf5", {plain}), 0);
    EXPECT_EQ(openObjects(), 0);
}

// A family driver opens its members by number, a split driver its two
// parts: a member that is a pipe is refused like a file named directly.
TEST_F(H5bridgeOutsideFilesTest, MembersOfFamilyAndSplitFilesAreChecked) {
    const std::string family = (dir / "fam%d.h5").string();
    const double familyList = value("H5Pcreate", {"H5P_FILE_ACCESS"});
    ASSERT_TRUE(call(0, "H5Pset_fapl_family", {familyList, 1024.0, "H5P_DEFAULT"}).ok());
    const double file = value("H5Fcreate", {family, "H5F_ACC_TRUNC", "H5P_DEFAULT", familyList});
    const double space = value("H5Screate_simple", {1.0, row({2000}), none()});
    const double data = value("H5Dcreate", {file, "d", "H5T_NATIVE_INT", space, "H5P_DEFAULT"});
    ASSERT_TRUE(call(0, "H5Dclose", {data}).ok());
    ASSERT_TRUE(call(0, "H5Sclose", {space}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    ASSERT_TRUE(std::filesystem::exists(dir / "fam1.h5"));
    const double reopened = value("H5Fopen", {family, "H5F_ACC_RDONLY", familyList});
    ASSERT_TRUE(call(0, "H5Fclose", {reopened}).ok());
    std::filesystem::remove(dir / "fam1.h5");
    ASSERT_EQ(::mkfifo((dir / "fam1.h5").c_str(), 0600), 0);
    auto r = refusedInChild("H5Fopen", {family, "H5F_ACC_RDONLY", familyList});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    const std::string split = (dir / "split").string();
    const double splitList = value("H5Pcreate", {"H5P_FILE_ACCESS"});
    ASSERT_TRUE(call(0, "H5Pset_fapl_split", {splitList, "-m.h5", "H5P_DEFAULT", "-r.h5", "H5P_DEFAULT"}).ok());
    const double splitFile = value("H5Fcreate", {split, "H5F_ACC_TRUNC", "H5P_DEFAULT", splitList});
    ASSERT_TRUE(call(0, "H5Fclose", {splitFile}).ok());
    ASSERT_TRUE(std::filesystem::remove(dir / "split-r.h5"));
    ASSERT_EQ(::mkfifo((dir / "split-r.h5").c_str(), 0600), 0);
    r = refusedInChild("H5Fopen", {split, "H5F_ACC_RDONLY", splitList});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_TRUE(call(0, "H5Pclose", {familyList}).ok());
    ASSERT_TRUE(call(0, "H5Pclose", {splitList}).ok());
    EXPECT_EQ(openObjects(), 0);
}

// Every way through an external link: the lists that stand for
// H5P_DEFAULT, the older forms without a list, and a list the caller made.
TEST_F(H5bridgeOutsideFilesTest, ExternalLinksToNoRegularFileAreNotFollowed) {
    const std::vector<HostileName> hostile = korvel::test::hostileNames(dir);
    const std::string parent = parentWithExternalLinks(hostile);
    const double file = value("H5Fopen", {parent, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    const double madeList = value("H5Pcreate", {"H5P_LINK_ACCESS"});
    const double madeDatasetList = value("H5Pcreate", {"H5P_DATASET_ACCESS"});
    const double copiedList = value("H5Pcopy", {madeList});

    // The link to a regular file is followed.
    const double good = value("H5Oopen", {file, "good", "H5P_DEFAULT"});
    ASSERT_TRUE(call(0, "H5Oclose", {good}).ok());
    const double goodData = value("H5Dopen", {file, "good/d", madeDatasetList});
    EXPECT_EQ(data<int64_t>(call(1, "H5Dread", {goodData, "H5T_NATIVE_INT64", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"})
                                .output(0)),
              (std::vector<int64_t>{1, 2, 3}));
    ASSERT_TRUE(call(0, "H5Dclose", {goodData}).ok());

    for (size_t i = 0; i < hostile.size(); ++i) {
        SCOPED_TRACE(hostile[i].label);
        const std::string link = "ext" + std::to_string(i);
        struct Way {
            std::string operation;
            std::vector<Arg> args;
        };
        const std::vector<Way> ways = {
            {"H5Oopen", {file, link, "H5P_DEFAULT"}},
            {"H5Oopen", {file, link, madeList}},
            {"H5Oopen", {file, link, copiedList}},
            {"H5Gopen", {file, link}},
            {"H5Gopen", {file, link, "H5P_DEFAULT"}},
            {"H5Dopen", {file, link + "/d"}},
            {"H5Dopen", {file, link + "/d", madeDatasetList}},
            {"H5Lget_info", {file, link + "/d", "H5P_DEFAULT"}},
            {"H5Lexists", {file, link + "/d", madeList}},
            {"H5Gget_objinfo", {file, link, 1.0}},
            {"H5Oget_comment_by_name", {file, link, "H5P_DEFAULT"}},
        };
        for (const Way& way : ways) {
            SCOPED_TRACE(way.operation);
            const auto r = refusedInChild(way.operation, way.args);
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        }
    }
    for (double list : {madeList, madeDatasetList, copiedList}) ASSERT_TRUE(call(0, "H5Pclose", {list}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);
}

// A dataset whose data lies in external files: each file is checked before
// the library opens it to read or write, and a regular one still works
// (what the module wrote there h5py reads back).
TEST_F(H5bridgeOutsideFilesTest, ExternalStorageFilesMustBeRegularFiles) {
    const std::string path = (dir / "external.h5").string();
    const double file = value("H5Fcreate", {path, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
    const double space = value("H5Screate_simple", {1.0, row({4}), none()});
    auto datasetStoredIn = [&](const std::string& name, const std::string& external) {
        const double dcpl = value("H5Pcreate", {"H5P_DATASET_CREATE"});
        EXPECT_TRUE(call(0, "H5Pset_external", {dcpl, external, 0.0, 16.0}).ok());
        const double dataset = value("H5Dcreate", {file, name, "H5T_NATIVE_INT", space, dcpl});
        EXPECT_TRUE(call(0, "H5Pclose", {dcpl}).ok());
        return dataset;
    };
    auto ints = [] {
        krArray* a = krCreateNumericMatrix_730(4, 1, krINT32_CLASS, krREAL);
        for (int i = 0; i < 4; ++i) static_cast<int32_t*>(krGetData(a))[i] = 10 * (i + 1);
        return Arg(a);
    };

    const std::string raw = (dir / "raw.bin").string();
    const double good = datasetStoredIn("good", raw);
    ASSERT_TRUE(call(0, "H5Dwrite", {good, "H5T_NATIVE_INT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", ints()}).ok());
    ASSERT_TRUE(call(1, "H5Dread", {good, "H5T_NATIVE_INT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"}).ok());
    ASSERT_TRUE(call(0, "H5Dclose", {good}).ok());

    const std::vector<HostileName> hostile = korvel::test::hostileNames(dir);
    for (size_t i = 0; i < hostile.size(); ++i) {
        SCOPED_TRACE(hostile[i].label);
        const double dataset = datasetStoredIn("bad" + std::to_string(i), hostile[i].path);
        auto r = refusedInChild("H5Dread", {dataset, "H5T_NATIVE_INT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("KORVEL:h5bridge:H5Dread:fileRefused"), std::string::npos) << r.out;
        r = refusedInChild("H5Dwrite", {dataset, "H5T_NATIVE_INT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", ints()});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        ASSERT_TRUE(call(0, "H5Dclose", {dataset}).ok());
    }
    ASSERT_TRUE(call(0, "H5Sclose", {space}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);

    const auto py = korvel::test::runOracle(
        "import h5py, sys, os\n"
        "path = sys.stdin.read()\n"
        "os.chdir(os.path.dirname(path))\n"
        "print(list(h5py.File(path, 'r')['good'][()]))\n",
        path);
    EXPECT_EQ(py.out, "[10, 20, 30, 40]\n") << py.err;
}

// A virtual dataset reads its data from source files the file names: each
// source is checked before the read, like external storage.
TEST_F(H5bridgeOutsideFilesTest, VirtualDatasetSourcesMustBeRegularFiles) {
    const std::vector<HostileName> hostile = korvel::test::hostileNames(dir);
    const std::string path = (dir / "virtual.h5").string();
    std::string script =
        "import h5py, sys\n"
        "path, good = sys.argv[1], sys.argv[2]\n"
        "with h5py.File(good, 'w') as f: f.create_dataset('d', data=[5, 6, 7, 8], dtype='i4')\n"
        "with h5py.File(path, 'w') as f:\n"
        "    for name, source in [('good', good)] + [('bad%d' % i, s) for i, s in enumerate(sys.argv[3:])]:\n"
        "        layout = h5py.VirtualLayout(shape=(4,), dtype='i4')\n"
        "        layout[:] = h5py.VirtualSource(source, 'd', shape=(4,))\n"
        "        f.create_virtual_dataset(name, layout, fillvalue=-1)\n";
    std::vector<std::string> argv{"/usr/bin/python3", "-c", script, path, (dir / "source.h5").string()};
    for (const HostileName& h : hostile) argv.push_back(h.path);
    const auto py = korvel::test::runProcess(argv);
    ASSERT_EQ(py.exitCode, 0) << py.err;

    const double file = value("H5Fopen", {path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    const double good = value("H5Dopen", {file, "good"});
    EXPECT_EQ(data<int32_t>(call(1, "H5Dread", {good, "H5T_NATIVE_INT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"})
                                .output(0)),
              (std::vector<int32_t>{5, 6, 7, 8}));
    ASSERT_TRUE(call(0, "H5Dclose", {good}).ok());
    for (size_t i = 0; i < hostile.size(); ++i) {
        SCOPED_TRACE(hostile[i].label);
        const auto r = korvel::test::runInChild(
            [&] {
                const CallResult opened = call(1, "H5Dopen", {file, "bad" + std::to_string(i)});
                if (!opened.ok()) return 3;
                const double dataset = krGetScalar(opened.output(0));
                const CallResult read = call(1, "H5Dread", {dataset, "H5T_NATIVE_INT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
                if (read.ok()) return 2;
                std::printf("%s\n", read.error->identifier.c_str());
                if (read.error->identifier != "KORVEL:h5bridge:H5Dread:fileRefused") return 1;
                // Sizing variable-length data reads it too.
                const double space = value("H5Dget_space", {dataset});
                const double type = value("H5Dget_type", {dataset});
                const CallResult sized = call(1, "H5Dvlen_get_buf_size", {dataset, type, space});
                if (sized.ok()) return 2;
                std::printf("%s\n", sized.error->identifier.c_str());
                return sized.error->identifier == "KORVEL:h5bridge:H5Dvlen_get_buf_size:fileRefused" ? 0 : 1;
            });
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);
}

// The check is the module's: once the module is unloaded, the library's
// default lists no longer call into it, and a program that goes on using
// the library follows its external links as the library does.
TEST_F(H5bridgeOutsideFilesTest, UnloadingTheModuleTakesItsCheckAlong) {
    const std::string parent = parentWithExternalLinks({});
    ASSERT_TRUE(call(0, "H5Fclose", {value("H5Fopen", {parent, "H5F_ACC_RDONLY", "H5P_DEFAULT"})}).ok());
    const auto r = korvel::test::runInChild(
        [&] {
            delete module_;
            module_ = nullptr;
            const hid_t file = H5Fopen(parent.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
            const hid_t object = H5Oopen(file, "good", H5P_DEFAULT);
            const bool opened = object >= 0;
            H5Oclose(object);
            H5Fclose(file);
            return opened ? 0 : 1;
        });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// The files the library writes by name (the log driver's log, the metadata
// cache's trace file) are opened blocking as well: one that exists as no
// regular file is refused before the library opens it, wherever a file
// access list makes the library open one: a file opened or made with the
// list or with a family member list holding it, the cache settings of an
// open file, and a file an external link leads to, which is opened with the
// list of the file the link is in. New names and regular files still work.
TEST_F(H5bridgeOutsideFilesTest, FilesTheLibraryWritesMustBeRegularFiles) {
    const std::string plain = (dir / "plain.h5").string();
    ASSERT_TRUE(call(0, "H5Fclose", {value("H5Fcreate", {plain, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"})}).ok());
    const std::string made = (dir / "made.h5").string();
    auto logList = [&](const std::string& log) {
        const double list = value("H5Pcreate", {"H5P_FILE_ACCESS"});
        // (With nothing to log the library opens no log.)
        EXPECT_TRUE(call(0, "H5Pset_fapl_log", {list, log, 1.0, 0.0}).ok());
        return list;
    };
    // The cache settings of a list or a file with a trace file to open.
    auto withTrace = [&](const CallResult& settings, const std::string& trace) {
        EXPECT_TRUE(settings.ok());
        krArray* s = krDuplicateArray(settings.output(0));
        krSetField_730(s, 0, "open_trace_file", krCreateLogicalScalar(true));
        krSetField_730(s, 0, "trace_file_name", krCreateString(trace.c_str()));
        return Arg(s);
    };
    auto traceList = [&](const std::string& trace) {
        const double list = value("H5Pcreate", {"H5P_FILE_ACCESS"});
        EXPECT_TRUE(call(0, "H5Pset_mdc_config", {list, withTrace(call(1, "H5Pget_mdc_config", {list}), trace)}).ok());
        return list;
    };
    auto familyOf = [&](double member) {
        const double list = value("H5Pcreate", {"H5P_FILE_ACCESS"});
        EXPECT_TRUE(call(0, "H5Pset_fapl_family", {list, 1024.0, member}).ok());
        return list;
    };
    for (const HostileName& hostile : korvel::test::hostileNames(dir)) {
        SCOPED_TRACE(hostile.label);
        struct Way {
            std::string operation;
            std::function<std::vector<Arg>()> args;
        };
        const std::vector<Way> ways = {
            {"H5Fcreate", [&] { return std::vector<Arg>{made, "H5F_ACC_TRUNC", "H5P_DEFAULT", logList(hostile.path)}; }},
            {"H5Fopen", [&] { return std::vector<Arg>{plain, "H5F_ACC_RDONLY", logList(hostile.path)}; }},
            {"H5Fcreate",
             [&] { return std::vector<Arg>{made, "H5F_ACC_TRUNC", "H5P_DEFAULT", traceList(hostile.path)}; }},
            {"H5Fopen", [&] { return std::vector<Arg>{plain, "H5F_ACC_RDONLY", traceList(hostile.path)}; }},
            {"H5Fcreate",
             [&] {
                 return std::vector<Arg>{(dir / "fam%d.h5").string(), "H5F_ACC_TRUNC", "H5P_DEFAULT",
                                         familyOf(logList(hostile.path))};
             }},
            {"H5Fset_mdc_config",
             [&] {
                 const double file = value("H5Fopen", {plain, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
                 return std::vector<Arg>{file, withTrace(call(1, "H5Fget_mdc_config", {file}), hostile.path)};
             }},
        };
        for (const Way& way : ways) {
            SCOPED_TRACE(way.operation);
            const auto r = korvel::test::runInChild(
                [&] {
                    const CallResult result = call(1, way.operation, way.args());
                    if (result.ok()) return 2;
                    std::printf("%s: %s\n", result.error->identifier.c_str(), result.error->message.c_str());
                    return result.error->identifier == "KORVEL:h5bridge:" + way.operation + ":fileRefused" ? 0 : 1;
                });
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        }
    }

    // A log and a trace file of new names are written.
    const std::string log = (dir / "made.log").string();
    const double logged = logList(log);
    ASSERT_TRUE(call(0, "H5Fclose", {value("H5Fcreate", {made, "H5F_ACC_TRUNC", "H5P_DEFAULT", logged})}).ok());
    EXPECT_TRUE(std::filesystem::is_regular_file(log));
    const std::string trace = (dir / "made.trace").string();
    const double file = value("H5Fopen", {plain, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    ASSERT_TRUE(call(0, "H5Fset_mdc_config", {file, withTrace(call(1, "H5Fget_mdc_config", {file}), trace)}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_TRUE(std::filesystem::is_regular_file(trace));

    // A file an external link leads to is opened with the list of the file
    // the link is in: a log that became a pipe while the file was open.
    const std::string parent = parentWithExternalLinks({});
    const double linkedFrom = value("H5Fopen", {parent, "H5F_ACC_RDONLY", logged});
    ASSERT_TRUE(std::filesystem::remove(log));
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    const auto r = refusedInChild("H5Oopen", {linkedFrom, "good", "H5P_DEFAULT"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_TRUE(call(0, "H5Fclose", {linkedFrom}).ok());
    ASSERT_TRUE(call(0, "H5Pclose", {logged}).ok());
    EXPECT_EQ(openObjects(), 0);
}

// The family and multi-file drivers hand file names to printf as formats:
// one that does not fit is refused before the library reads or writes what
// the call never gave (each call in a child, where the library would crash).
TEST_F(H5bridgeOutsideFilesTest, FileNameTemplatesThatDoNotFitAreRefused) {
    const std::string badFamily = (dir / "%s%s%s%s%s%s%s%s.h5").string();
    auto r = raisesInChild("KORVEL:h5bridge:H5Fcreate:badFileNameTemplate", [&] {
        const double family = value("H5Pcreate", {"H5P_FILE_ACCESS"});
        EXPECT_TRUE(call(0, "H5Pset_fapl_family", {family, 1024.0, "H5P_DEFAULT"}).ok());
        return call(1, "H5Fcreate", {badFamily, "H5F_ACC_TRUNC", "H5P_DEFAULT", family});
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    r = raisesInChild("KORVEL:h5bridge:H5Fopen:badFileNameTemplate", [&] {
        const double family = value("H5Pcreate", {"H5P_FILE_ACCESS"});
        EXPECT_TRUE(call(0, "H5Pset_fapl_family", {family, 1024.0, "H5P_DEFAULT"}).ok());
        return call(1, "H5Fopen", {badFamily, "H5F_ACC_RDONLY", family});
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    r = raisesInChild("KORVEL:h5bridge:H5Pset_fapl_split:badExtension", [&] {
        const double split = value("H5Pcreate", {"H5P_FILE_ACCESS"});
        CallResult set = call(0, "H5Pset_fapl_split", {split, "%s%s%s%s%n", "H5P_DEFAULT", "-r.h5", "H5P_DEFAULT"});
        if (!set.ok()) return set;
        return call(1, "H5Fcreate", {(dir / "split").string(), "H5F_ACC_TRUNC", "H5P_DEFAULT", split});
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    r = raisesInChild("KORVEL:h5bridge:H5Pset_fapl_multi:badInputArgument", [&] {
        const double multi = value("H5Pcreate", {"H5P_FILE_ACCESS"});
        krArray* names = krCreateCellMatrix_730(7, 1);
        for (size_t i = 0; i < 7; ++i) krSetCell_730(names, i, krCreateString(i == 1 ? "%s%s%s%n" : "%s-x.h5"));
        krArray* map = krCreateDoubleMatrix_730(7, 1, krREAL);
        krArray* lists = krCreateDoubleMatrix_730(7, 1, krREAL);
        krArray* addresses = krCreateDoubleMatrix_730(7, 1, krREAL);
        for (size_t i = 0; i < 7; ++i) {
            krGetPr(map)[i] = 1;
            krGetPr(addresses)[i] = double(i) * 1e6;
        }
        CallResult set = call(0, "H5Pset_fapl_multi",
                                    {multi, Arg(map), Arg(lists), Arg(names), Arg(addresses), 1.0});
        if (!set.ok()) return set;
        return call(1, "H5Fcreate", {(dir / "multi").string(), "H5F_ACC_TRUNC", "H5P_DEFAULT", multi});
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    // Templates that fit still work.
    const double family = value("H5Pcreate", {"H5P_FILE_ACCESS"});
    ASSERT_TRUE(call(0, "H5Pset_fapl_family", {family, 1024.0, "H5P_DEFAULT"}).ok());
    const std::string goodFamily = (dir / "100%%-%03u.h5").string();
    ASSERT_TRUE(call(0, "H5Fclose", {value("H5Fcreate", {goodFamily, "H5F_ACC_TRUNC", "H5P_DEFAULT", family})}).ok());
    EXPECT_TRUE(std::filesystem::exists(dir / "100%-000.h5"));
    const double split = value("H5Pcreate", {"H5P_FILE_ACCESS"});
    ASSERT_TRUE(call(0, "H5Pset_fapl_split", {split, "%s.meta", "H5P_DEFAULT", "-raw.h5", "H5P_DEFAULT"}).ok());
    ASSERT_TRUE(
        call(0, "H5Fclose", {value("H5Fcreate", {(dir / "s").string(), "H5F_ACC_TRUNC", "H5P_DEFAULT", split})}).ok());
    EXPECT_TRUE(std::filesystem::exists(dir / "s.meta"));
    EXPECT_TRUE(std::filesystem::exists(dir / "s-raw.h5"));
    for (double list : {family, split}) ASSERT_TRUE(call(0, "H5Pclose", {list}).ok());
    EXPECT_EQ(openObjects(), 0);
}

// A path of exactly `bytes` bytes in `folder`, through folders of its own
// (a name in a folder holds at most 255 bytes); the folders are made.
std::string pathOfLength(const std::filesystem::path& folder, size_t bytes) {
    std::string path = folder.string();
    while (path.size() + 1 + 200 + 1 + 1 < bytes) {
        path += "/" + std::string(200, 'd');
        std::filesystem::create_directories(path);
    }
    return path + "/" + std::string(bytes - path.size() - 1, 'f');
}

// libhdf5 makes each member name of a split or multi-file driver with
// sprintf in a buffer of 1024 bytes, which glibc ends the process for
// overrunning, and each of a family with snprintf in 4096, which cuts it:
// a name whose members would not fit is refused before the library makes
// them, wherever a list of those drivers opens or makes a file (each call
// in a child, where the library would abort). Names that fit still work.
TEST_F(H5bridgeOutsideFilesTest, MemberNamesBeyondTheLibrarysRoomAreRefused) {
    auto fileList = [&](const std::string& driver, std::vector<Arg> settings) {
        const double list = value("H5Pcreate", {"H5P_FILE_ACCESS"});
        settings.insert(settings.begin(), list);
        const CallResult set = call(0, driver, settings);
        EXPECT_TRUE(set.ok()) << driver << ": " << (set.ok() ? "" : set.error->message);
        return list;
    };
    const double split = fileList("H5Pset_fapl_split", {"-m.h5", "H5P_DEFAULT", "-r.h5", "H5P_DEFAULT"});
    // A multi-file list of 516 characters a member, 1026 bytes of UTF-8.
    std::string accented = "%s-";
    for (int i = 0; i < 510; ++i) accented += "\u00e9";
    accented += ".h5";
    krArray* names = krCreateCellMatrix_730(7, 1);
    krArray* map = krCreateDoubleMatrix_730(7, 1, krREAL);
    krArray* addresses = krCreateDoubleMatrix_730(7, 1, krREAL);
    for (size_t i = 0; i < 7; ++i) {
        krSetCell_730(names, i, krCreateString(accented.c_str()));
        krGetPr(map)[i] = 1;
        krGetPr(addresses)[i] = double(i) * 1e6;
    }
    const double multi = fileList("H5Pset_fapl_multi", {Arg(map), Arg(krCreateDoubleMatrix_730(7, 1, krREAL)),
                                                        Arg(names), Arg(addresses), 1.0});
    const double family = fileList("H5Pset_fapl_family", {1024.0, "H5P_DEFAULT"});

    const std::string base1026 = pathOfLength(dir.path() / "a", 1026);
    const std::string base1031 = pathOfLength(dir.path() / "b", 1031);
    const std::string wide = (dir / "fam%04100d.h5").string();
    struct Case {
        std::string label, identifier;
        std::function<CallResult()> body;
    };
    const std::vector<Case> cases = {
        {"split, made", "KORVEL:h5bridge:H5Fcreate:fileNameTooLong",
         [&] { return call(1, "H5Fcreate", {base1026, "H5F_ACC_TRUNC", "H5P_DEFAULT", split}); }},
        {"split, opened", "KORVEL:h5bridge:H5Fopen:fileNameTooLong",
         [&] { return call(1, "H5Fopen", {base1031, "H5F_ACC_RDONLY", split}); }},
        {"multi, made", "KORVEL:h5bridge:H5Fcreate:fileNameTooLong",
         [&] { return call(1, "H5Fcreate", {(dir / "m").string(), "H5F_ACC_TRUNC", "H5P_DEFAULT", multi}); }},
        {"family, made", "KORVEL:h5bridge:H5Fcreate:fileNameTooLong",
         [&] { return call(1, "H5Fcreate", {wide, "H5F_ACC_TRUNC", "H5P_DEFAULT", family}); }},
        {"split extension", "KORVEL:h5bridge:H5Pset_fapl_split:extensionTooLong",
         [&] {
             return call(0, "H5Pset_fapl_split", {split, std::string(1022, 'x'), "H5P_DEFAULT", "-r", "H5P_DEFAULT"});
         }},
        {"split template, cut by the library", "KORVEL:h5bridge:H5Pset_fapl_split:extensionTooLong",
         [&] {
             return call(0, "H5Pset_fapl_split",
                         {split, "%s" + std::string(1022, 'x'), "H5P_DEFAULT", "-r", "H5P_DEFAULT"});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = raisesInChild(c.identifier, c.body);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(base1026 + "-m.h5"));

    // A file an external link leads to is opened with the list of the file
    // the link is in, and so is a virtual dataset's source: a split file
    // whose link and source name long targets.
    const std::string parent = (dir / "parent").string();
    const std::string target = pathOfLength(dir.path() / "c", 1020);
    {
        const hid_t list = H5Pcreate(H5P_FILE_ACCESS);
        ASSERT_GE(H5Pset_fapl_split(list, "-m.h5", H5P_DEFAULT, "-r.h5", H5P_DEFAULT), 0);
        const hid_t file = H5Fcreate(parent.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, list);
        ASSERT_GE(H5Lcreate_external(target.c_str(), "/g", file, "long", H5P_DEFAULT, H5P_DEFAULT), 0);
        const hsize_t four = 4;
        const hid_t space = H5Screate_simple(1, &four, nullptr);
        const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        ASSERT_GE(H5Pset_virtual(dcpl, space, target.c_str(), "/d", space), 0);
        const hid_t dataset = H5Dcreate2(file, "virtual", H5T_NATIVE_INT, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        ASSERT_GE(dataset, 0);
        for (hid_t id : {dataset}) H5Dclose(id);
        for (hid_t id : {dcpl, list}) H5Pclose(id);
        H5Sclose(space);
        H5Fclose(file);
    }
    const double opened = value("H5Fopen", {parent, "H5F_ACC_RDONLY", split});
    auto r = raisesInChild("KORVEL:h5bridge:H5Oopen:fileRefused",
                           [&] { return call(1, "H5Oopen", {opened, "long", "H5P_DEFAULT"}); });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const double virtualData = value("H5Dopen", {opened, "virtual"});
    r = raisesInChild("KORVEL:h5bridge:H5Dread:fileRefused", [&] {
        return call(1, "H5Dread", {virtualData, "H5T_NATIVE_INT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_TRUE(call(0, "H5Dclose", {virtualData}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {opened}).ok());

    // Members of 1023 bytes fit.
    const std::string base1018 = pathOfLength(dir.path() / "e", 1018);
    ASSERT_TRUE(
        call(0, "H5Fclose", {value("H5Fcreate", {base1018, "H5F_ACC_TRUNC", "H5P_DEFAULT", split})}).ok());
    EXPECT_TRUE(std::filesystem::is_regular_file(base1018 + "-m.h5"));
    ASSERT_TRUE(call(0, "H5Fclose", {value("H5Fopen", {base1018, "H5F_ACC_RDONLY", split})}).ok());
    for (double list : {split, multi, family}) ASSERT_TRUE(call(0, "H5Pclose", {list}).ok());
    EXPECT_EQ(openObjects(), 0);
}

// Reading a multi-file's superblock, libhdf5 takes the member templates
// stored in it in place of the list's and opens each member not open yet
// with one, by sprintf into 1024 bytes: stored templates that would not fit
// the name the file is opened under, or that hold another conversion, are
// refused before the library aborts the process (each call in a child).
// Split files made with a long raw extension stand for files from
// elsewhere; under their own name they still open.
TEST_F(H5bridgeOutsideFilesTest, StoredMemberTemplatesThatDoNotFitAreRefused) {
    // Raw data in a folder named as the file, under a long way there.
    std::string rawExtension = "/";
    for (int i = 0; i < 300; ++i) rawExtension += "./";
    rawExtension += "r.h5";
    struct Case {
        std::string label;
        hsize_t userBlock;
        bool latest;         // a superblock of version 3, its driver message in the extension
        std::string patch;   // written over the stored raw template
        std::string identifier;
    };
    const std::vector<Case> cases = {
        {"too long for the name", 0, false, "", "KORVEL:h5bridge:H5Fopen:fileNameTooLong"},
        {"past a user block", 1024, false, "", "KORVEL:h5bridge:H5Fopen:fileNameTooLong"},
        {"in the superblock extension", 0, true, "", "KORVEL:h5bridge:H5Fopen:fileNameTooLong"},
        {"holding %n", 0, false, std::string("%s%n\0", 5), "KORVEL:h5bridge:H5Fopen:badFileNameTemplate"},
    };
    const double split = value("H5Pcreate", {"H5P_FILE_ACCESS"});
    ASSERT_TRUE(call(0, "H5Pset_fapl_split", {split, "-m.h5", "H5P_DEFAULT", "-r.h5", "H5P_DEFAULT"}).ok());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        const std::string name = (dir / ("s" + std::to_string(i))).string();
        ASSERT_TRUE(std::filesystem::create_directory(name));
        {
            const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
            const hid_t creation = H5Pcreate(H5P_FILE_CREATE);
            ASSERT_GE(H5Pset_fapl_split(access, "-m.h5", H5P_DEFAULT, rawExtension.c_str(), H5P_DEFAULT), 0);
            if (c.latest) {
                ASSERT_GE(H5Pset_libver_bounds(access, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST), 0);
            }
            if (c.userBlock) {
                ASSERT_GE(H5Pset_userblock(creation, c.userBlock), 0);
            }
            const hid_t file = H5Fcreate(name.c_str(), H5F_ACC_TRUNC, creation, access);
            ASSERT_GE(file, 0);
            H5Fclose(file);
            H5Pclose(creation);
            H5Pclose(access);
        }
        // The list's raw member is missing, so the library opens the stored one.
        ASSERT_TRUE(std::filesystem::remove(name + rawExtension));
        if (c.patch.empty()) {
            ASSERT_TRUE(call(0, "H5Fclose", {value("H5Fopen", {name, "H5F_ACC_RDONLY", split})}).ok());
        } else {
            std::fstream meta(name + "-m.h5", std::ios::in | std::ios::out | std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(meta)), std::istreambuf_iterator<char>());
            const size_t at = bytes.find("%s" + rawExtension);
            ASSERT_NE(at, std::string::npos);
            meta.seekp(std::streamoff(at));
            ASSERT_TRUE(meta.write(c.patch.data(), std::streamsize(c.patch.size())));
        }
        // The same file under a name of 600 bytes, whose members under the
        // list's templates fit.
        std::string longName = dir.path().string();
        while (longName.size() < 600 - 3) longName += "/.";
        longName += "/s" + std::to_string(i);
        const auto r =
            raisesInChild(c.identifier, [&] { return call(1, "H5Fopen", {longName, "H5F_ACC_RDONLY", split}); });
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    ASSERT_TRUE(call(0, "H5Pclose", {split}).ok());
    EXPECT_EQ(openObjects(), 0);
}

// A family member whose number printf pads to a width is checked under the
// name the library opens, not one cut to the template's own length: a pipe
// there is refused, not waited on.
TEST_F(H5bridgeOutsideFilesTest, WidePaddedFamilyMembersAreCheckedWhole) {
    const double family = value("H5Pcreate", {"H5P_FILE_ACCESS"});
    ASSERT_TRUE(call(0, "H5Pset_fapl_family", {family, 1024.0, "H5P_DEFAULT"}).ok());
    const std::string name = (dir / "fam%0100d.h5").string();
    char member[4096];
    std::snprintf(member, sizeof member, name.c_str(), 0);
    ASSERT_EQ(std::string(member).size(), name.size() - 6 + 100);
    ASSERT_EQ(::mkfifo(member, 0600), 0);
    const auto r = refusedInChild("H5Fopen", {name, "H5F_ACC_RDONLY", family});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(member), std::string::npos) << r.out;

    // A regular family of that template opens.
    ASSERT_TRUE(std::filesystem::remove(member));
    ASSERT_TRUE(call(0, "H5Fclose", {value("H5Fcreate", {name, "H5F_ACC_TRUNC", "H5P_DEFAULT", family})}).ok());
    EXPECT_TRUE(std::filesystem::is_regular_file(member));
    ASSERT_TRUE(call(0, "H5Fclose", {value("H5Fopen", {name, "H5F_ACC_RDONLY", family})}).ok());
    ASSERT_TRUE(call(0, "H5Pclose", {family}).ok());
    EXPECT_EQ(openObjects(), 0);
}

// A filter the library does not know would be looked for among the
// plug-ins of its plug-in path, each loaded with dlopen, which blocks on a
// pipe: the module loads the plug-ins itself, through the door, and a pipe
// among them is passed over, never opened. Every call that needs the
// filter is then refused as the filter missing it is (before the call where
// the module sees it coming, from the library's failure elsewhere); calls
// that need no plug-in go on as before.
TEST_F(H5bridgeOutsideFilesTest, PluginsTheLibraryWouldLoadMustBeRegularFiles) {
    constexpr H5Z_filter_t kFilter = 32000;
    static const H5Z_class2_t passThrough = {
        H5Z_CLASS_T_VERS, kFilter, 1, 1, "pass through", nullptr, nullptr,
        [](unsigned, size_t, const unsigned[], size_t bytes, size_t*, void**) -> size_t { return bytes; }};
    const std::string path = (dir / "filtered.h5").string();
    {
        ASSERT_GE(H5Zregister(&passThrough), 0);
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hsize_t four = 4, two = 2, unlimited = H5S_UNLIMITED;
        const hid_t space = H5Screate_simple(1, &four, &unlimited);
        const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        ASSERT_GE(H5Pset_chunk(dcpl, 1, &two), 0);
        ASSERT_GE(H5Pset_filter(dcpl, kFilter, H5Z_FLAG_MANDATORY, 0, nullptr), 0);
        const hid_t filtered = H5Dcreate2(file, "filtered", H5T_NATIVE_INT, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        const int values[4] = {1, 2, 3, 4};
        ASSERT_GE(H5Dwrite(filtered, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), 0);
        // An optional filter stops no call at its start: the library looks
        // for it only once it meets a chunk the filter was applied to.
        const hid_t optionalDcpl = H5Pcreate(H5P_DATASET_CREATE);
        ASSERT_GE(H5Pset_chunk(optionalDcpl, 1, &two), 0);
        ASSERT_GE(H5Pset_filter(optionalDcpl, kFilter, H5Z_FLAG_OPTIONAL, 0, nullptr), 0);
        const hid_t optional =
            H5Dcreate2(file, "optional", H5T_NATIVE_INT, space, H5P_DEFAULT, optionalDcpl, H5P_DEFAULT);
        ASSERT_GE(H5Dwrite(optional, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), 0);
        H5Dclose(optional);
        H5Pclose(optionalDcpl);
        const hid_t fixedSpace = H5Screate_simple(1, &four, nullptr);
        const hid_t vcpl = H5Pcreate(H5P_DATASET_CREATE);
        ASSERT_GE(H5Pset_virtual(vcpl, fixedSpace, ".", "/filtered", fixedSpace), 0);
        const hid_t virtualData =
            H5Dcreate2(file, "virtual", H5T_NATIVE_INT, fixedSpace, H5P_DEFAULT, vcpl, H5P_DEFAULT);
        ASSERT_GE(virtualData, 0);
        for (hid_t d : {filtered, virtualData}) H5Dclose(d);
        for (hid_t p : {dcpl, vcpl}) H5Pclose(p);
        for (hid_t sp : {space, fixedSpace}) H5Sclose(sp);
        H5Fclose(file);
        ASSERT_GE(H5Zunregister(kFilter), 0);
    }
    const std::filesystem::path plugins = dir / "plugins", others = dir / "others";
    for (const auto& folder : {plugins, others}) std::filesystem::create_directory(folder);
    ASSERT_EQ(::mkfifo((plugins / "libevil.so").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((others / "evil.so").c_str(), 0600), 0);

    // Each call in a child that restarts the library under the plug-in path.
    auto inChild = [&](const std::filesystem::path& folder, const std::string& identifier,
                       const std::function<CallResult()>& body) {
        return raisesInChild(identifier, [&] {
            ::setenv("HDF5_PLUGIN_PATH", folder.c_str(), 1);
            EXPECT_TRUE(call(0, "H5close").ok());
            return body();
        });
    };
    auto dataset = [&](const char* name) {
        const double file = value("H5Fopen", {path, "H5F_ACC_RDWR", "H5P_DEFAULT"});
        return value("H5Dopen", {file, name});
    };
    auto read = [&](const char* name) {
        return call(1, "H5Dread", {dataset(name), "H5T_NATIVE_INT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
    };
    struct Case {
        std::string operation;
        std::function<CallResult()> body;
    };
    const std::vector<Case> cases = {
        {"H5Dread", [&] { return read("filtered"); }},
        {"H5Dread", [&] { return read("virtual"); }},
        {"H5Dvlen_get_buf_size",
         [&] {
             const double d = dataset("filtered");
             return call(1, "H5Dvlen_get_buf_size", {d, value("H5Dget_type", {d}), value("H5Dget_space", {d})});
         }},
        {"H5Dset_extent", [&] { return call(0, "H5Dset_extent", {dataset("filtered"), row({1})}); }},
        // A write of part of a chunk reads the rest of it back first.
        {"H5Dwrite",
         [&] {
             const double d = dataset("optional");
             const double fileSpace = value("H5Dget_space", {d});
             EXPECT_TRUE(
                 call(0, "H5Sselect_hyperslab", {fileSpace, "H5S_SELECT_SET", row({0}), none(), row({1}), none()}).ok());
             const double memory = value("H5Screate_simple", {1.0, row({1}), none()});
             return call(0, "H5Dwrite", {d, "H5KV_DEFAULT", memory, fileSpace, "H5P_DEFAULT", 5.0});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        const auto r = inChild(plugins, "KORVEL:h5bridge:" + c.operation + ":filterNotAvailable", c.body);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    // The numbers these take are the library's own filters; 0 (no filter)
    // it does not know, and would look for: the answer comes at once.
    auto r = inChild(plugins, "none", [&] {
        CallResult available = call(1, "H5Zfilter_avail", {0.0});
        EXPECT_TRUE(available.ok() && krGetScalar(available.output(0)) == 0);
        return available;
    });
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    r = inChild(plugins, "none", [&] {
        return call(0, "H5Pset_filter", {value("H5Pcreate", {"H5P_DATASET_CREATE"}), 0.0, 0.0, none()});
    });
    EXPECT_NE(r.exitCode, 128 + SIGALRM) << r.out << r.err;
    // Nor is an entry the library would not try.
    r = inChild(others, "KORVEL:h5bridge:H5Dread:filterNotAvailable", [&] { return read("filtered"); });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // A filter the library knows needs no plug-in.
    r = inChild(plugins, "none", [&] {
        EXPECT_GE(H5Zregister(&passThrough), 0);
        CallResult known = read("filtered");
        EXPECT_TRUE(known.ok());
        EXPECT_EQ(data<int32_t>(known.output(0)), (std::vector<int32_t>{1, 2, 3, 4}));
        return known;
    });
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
}

// A process of its own that keeps exchanging each pair of names (a file
// and a pipe) until the object goes.
class NameSwapper {
public:
    explicit NameSwapper(std::vector<std::pair<std::string, std::string>> pairs) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) {
            for (const auto& [first, second] : pairs) {
                ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE);
            }
        }
    }
    ~NameSwapper() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    NameSwapper(const NameSwapper&) = delete;
    NameSwapper& operator=(const NameSwapper&) = delete;

private:
    pid_t pid_ = -1;
};

// The check before a call cannot see a name that another process swaps for
// a pipe after it: the library's own open can. With the names of a file, a
// family member and an external link's target swapping all the while, each
// of many opens either opens the real file or is refused with the module's
// error; none waits on the pipe (the child's time limit would end it).
TEST_F(H5bridgeOutsideFilesTest, NamesSwappedForAPipeAreNeverWaitedOn) {
    const std::string swapped = (dir / "swapped.h5").string();
    const auto py = korvel::test::runProcess(
        {"/usr/bin/python3", "-c",
         "import h5py, sys\nwith h5py.File(sys.argv[1], 'w') as f: f.create_dataset('g/d', data=[1])\n", swapped});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    const std::string parent = parentWithExternalLinks({{"swapped", swapped}});
    const std::string family = (dir / "fam%d.h5").string();
    auto familyList = [&] {
        const double list = value("H5Pcreate", {"H5P_FILE_ACCESS"});
        EXPECT_TRUE(call(0, "H5Pset_fapl_family", {list, 1024.0, "H5P_DEFAULT"}).ok());
        return list;
    };
    {
        const double list = familyList();
        const double file = value("H5Fcreate", {family, "H5F_ACC_TRUNC", "H5P_DEFAULT", list});
        const double space = value("H5Screate_simple", {1.0, row({2000}), none()});
        const double data = value("H5Dcreate", {file, "d", "H5T_NATIVE_INT", space, "H5P_DEFAULT"});
        for (const auto& [close, id] : {std::pair{"H5Dclose", data}, {"H5Sclose", space}, {"H5Fclose", file},
                                        {"H5Pclose", list}}) {
            ASSERT_TRUE(call(0, close, {id}).ok());
        }
    }
    const std::string member = (dir / "fam1.h5").string();
    const std::string pipe = (dir / "pipe").string(), memberPipe = (dir / "memberPipe").string();
    for (const std::string& name : {pipe, memberPipe}) ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);

    const NameSwapper swapper({{swapped, pipe}, {member, memberPipe}});
    constexpr int kOpens = 200;
    const auto r = korvel::test::runInChild(
        [&] {
            // Also once the library started afresh.
            if (!call(0, "H5close").ok()) return 5;
            const double linkedFrom = value("H5Fopen", {parent, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
            const double members = familyList();
            // The driver that opens them stands in for the POSIX one, and
            // says so.
            const double access = value("H5Fget_access_plist", {linkedFrom});
            if (value("H5Pget_driver", {access}) != encodedIdentifier(H5FD_SEC2)) return 6;
            struct Way {
                std::string label;
                std::function<CallResult()> open;
                std::string close, inside;  // what the real file holds
            };
            const std::vector<Way> ways = {
                {"file", [&] { return call(1, "H5Fopen", {swapped, "H5F_ACC_RDONLY", "H5P_DEFAULT"}); }, "H5Fclose",
                 "g/d"},
                {"asked", [&] { return call(1, "H5Fis_hdf5", {swapped}); }, "", ""},
                {"member", [&] { return call(1, "H5Fopen", {family, "H5F_ACC_RDONLY", members}); }, "H5Fclose", "d"},
                {"link", [&] { return call(1, "H5Oopen", {linkedFrom, "ext0", "H5P_DEFAULT"}); }, "H5Oclose", "d"},
            };
            for (const Way& way : ways) {
                int opened = 0, refused = 0;
                for (int i = 0; i < kOpens; ++i) {
                    const CallResult r = way.open();
                    if (!r.ok()) {
                        if (!endsWith(r.error->identifier, ":fileRefused")) {
                            std::printf("%s: %s: %s\n", way.label.c_str(), r.error->identifier.c_str(),
                                        r.error->message.c_str());
                            return 1;
                        }
                        ++refused;
                        continue;
                    }
                    ++opened;
                    const double id = krGetScalar(r.output(0));
                    if (way.close.empty()) {
                        if (id <= 0) return 2;
                        continue;
                    }
                    if (value("H5Lexists", {id, way.inside, "H5P_DEFAULT"}) <= 0) return 3;
                    if (!call(0, way.close, {id}).ok()) return 4;
                }
                std::printf("%s: %d opened, %d refused\n", way.label.c_str(), opened, refused);
            }
            return 0;
        });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(openObjects(), 0);
}

// Makes flock fail in this process with `error`, as it fails on a file
// system without locks (ENOSYS) or whose lock service is gone (ENOLCK): the
// kernel answers so for every flock call from then on (a seccomp filter).
bool failFlock(int error) {
    return korvel::test::refuseSystemCall(__NR_flock, error);
}

// libhdf5 reads HDF5_USE_FILE_LOCKING as it starts: "FALSE" or "0" has it
// lock no file; "TRUE", "1" or "BEST_EFFORT" lock every file, and its POSIX
// driver then refuses a file system without locks for "TRUE" and "1" but
// opens without the lock for "BEST_EFFORT"; another value, or none, leaves
// both to the access list. The driver reads the variable once in a
// process, so each setting is tried in this test program run again with
// the variable set and flock failing. On a file system without locks (and
// on one whose locks fail otherwise, which every setting but no locking
// refuses) the module's driver must open and make files exactly when the
// POSIX driver does, for every value and both settings of the list.
TEST_F(H5bridgeOutsideFilesTest, FileLockingFollowsTheVariableAsThePosixDriverDoes) {
    constexpr const char* kChild = "KORVEL_H5_FAILING_FLOCK";
    if (const char* failing = std::getenv(kChild)) {
        const std::string existing = (dir / "existing.h5").string();
        ASSERT_TRUE(
            call(0, "H5Fclose", {value("H5Fcreate", {existing, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"})}).ok());
        ASSERT_TRUE(failFlock(std::atoi(failing)));
        for (const bool ignoreDisabled : {false, true}) {
            for (const bool make : {false, true}) {
                const hid_t list = H5Pcreate(H5P_FILE_ACCESS);
                ASSERT_GE(H5Pset_file_locking(list, true, ignoreDisabled), 0);
                const hid_t posix = make ? H5Fcreate((dir / "posix.h5").c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, list)
                                         : H5Fopen(existing.c_str(), H5F_ACC_RDONLY, list);
                if (posix >= 0) H5Fclose(posix);
                const CallResult module =
                    make ? call(1, "H5Fcreate",
                                {(dir / "module.h5").string(), "H5F_ACC_TRUNC", "H5P_DEFAULT", encodedIdentifier(list)})
                         : call(1, "H5Fopen", {existing, "H5F_ACC_RDONLY", encodedIdentifier(list)});
                if (module.ok()) {
                    ASSERT_TRUE(call(0, "H5Fclose", {krGetScalar(module.output(0))}).ok());
                }
                std::printf("lock: %s, %s: %s %s\n", ignoreDisabled ? "ignoring" : "heeding", make ? "make" : "open",
                            posix >= 0 ? "opened" : "refused", module.ok() ? "opened" : "refused");
                H5Pclose(list);
            }
        }
        EXPECT_EQ(openObjects(), 0);
        return;
    }
    const char* const values[] = {nullptr, "TRUE", "1", "BEST_EFFORT", "FALSE", "0", "true"};
    for (const char* variable : values) {
        for (const int error : {ENOSYS, ENOLCK}) {
            SCOPED_TRACE(testing::Message() << "HDF5_USE_FILE_LOCKING " << (variable ? variable : "unset")
                                            << ", flock failing with " << std::strerror(error));
            const auto r = korvel::test::runProcess(
                {std::filesystem::read_symlink("/proc/self/exe").string(),
                 "--gtest_filter=H5bridgeOutsideFilesTest.FileLockingFollowsTheVariableAsThePosixDriverDoes"},
                {variable ? std::string("HDF5_USE_FILE_LOCKING=") + variable : "HDF5_USE_FILE_LOCKING",
                 std::string(kChild) + "=" + std::to_string(error)});
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            std::string lines;
            for (size_t at = r.out.find("lock: "); at != std::string::npos; at = r.out.find("lock: ", at + 1)) {
                lines += r.out.substr(at + 6, r.out.find('\n', at) + 1 - (at + 6));
            }
            const std::string setting = variable ? variable : "";
            const bool locks = setting != "FALSE" && setting != "0";
            std::string expected;
            for (const bool ignoreDisabled : {false, true}) {
                const bool ignored =
                    setting == "BEST_EFFORT" || (setting != "TRUE" && setting != "1" && ignoreDisabled);
                const char* answer = !locks || (error == ENOSYS && ignored) ? "opened" : "refused";
                for (const char* kind : {"open", "make"}) {
                    expected += std::string(ignoreDisabled ? "ignoring" : "heeding") + ", " + kind + ": " + answer +
                                " " + answer + "\n";
                }
            }
            EXPECT_EQ(lines, expected);
        }
    }
}

// A lease another process holds on the file (a file server's) is broken
// by the module's open and waited for, as libhdf5's own open waits: a
// write lease by a read, a read lease by an update.
TEST_F(H5bridgeOutsideFilesTest, ALeaseOnTheFileIsBrokenAndWaitedFor) {
    const std::string file = (dir / "leased.h5").string();
    ASSERT_TRUE(call(0, "H5Fclose", {value("H5Fcreate", {file, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"})}).ok());
    for (const auto& [lease, access] : {std::pair{F_WRLCK, "H5F_ACC_RDONLY"}, std::pair{F_RDLCK, "H5F_ACC_RDWR"}}) {
        SCOPED_TRACE(access);
        korvel::test::HeldLease held(file, lease);
        if (!held.failure().empty()) GTEST_SKIP() << held.failure();
        const auto r = korvel::test::runInChild(
            [&] {
                const CallResult opened = call(1, "H5Fopen", {file, access, "H5P_DEFAULT"});
                if (!opened.ok()) std::printf("%s\n", opened.error->message.c_str());
                return opened.ok() && call(0, "H5Fclose", {krGetScalar(opened.output(0))}).ok() ? 0 : 1;
            });
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(held.brokenAndReleased());
    }
}

}  // namespace
