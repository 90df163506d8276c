// Files libhdf5 opens by name: the file an operation names, the target of
// an external link and the files of a dataset's external storage. Each
// hostile name (a pipe nobody writes, an endless device, a folder, a link
// loop) must end the call at once with the module's own error; each call
// runs in a child with a time limit, so a call that blocks fails its test
// instead of hanging the suite.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "h5bridge_fixture.h"

using namespace h5test;
using korvel::test::HostileName;
using korvel::test::TempDir;

namespace {

constexpr unsigned kSeconds = 10;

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
            },
            kSeconds);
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
            },
            kSeconds);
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
        },
        kSeconds);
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
                },
                kSeconds);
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
    auto raisesInChild = [&](const std::string& identifier, const std::function<CallResult()>& body) {
        return korvel::test::runInChild(
            [&] {
                const CallResult r = body();
                if (r.ok()) return 2;
                std::printf("%s: %s\n", r.error->identifier.c_str(), r.error->message.c_str());
                return r.error->identifier == identifier ? 0 : 1;
            },
            kSeconds);
    };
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

}  // namespace
