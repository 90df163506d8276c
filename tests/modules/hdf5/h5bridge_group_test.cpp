// Groups, links and objects through the module against h5py: iteration in
// name and creation order both ways, link values of every kind, the
// location words, and files the module shaped read back by h5py.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>
#include <string_view>

#include "small_stack.h"
#include "h5bridge_fixture.h"

using namespace h5test;
using korvel::host::Host;
using korvel::test::TempDir;
using testing::ElementsAre;

namespace {

class H5bridgeGroupTest : public H5bridgeTest {
protected:
    void SetUp() override {
        Host::instance().registerFunction("feval", [](int nlhs, krArray* plhs[], int nrhs, krArray* prhs[]) {
            Host::instance().callByName(str(prhs[0]), nlhs, plhs, nrhs - 1, prhs + 1);
        });
        // Remembers every name it is shown; counts calls in its opdata.
        Host::instance().registerFunction("collect", [this](int, krArray* plhs[], int nrhs, krArray* prhs[]) {
            seen.push_back(str(prhs[1]));
            plhs[0] = krCreateDoubleScalar(0);
            if (nrhs == 3) plhs[1] = krCreateDoubleScalar(krGetScalar(prhs[2]) + 1);
        });
        // A group h5py made with creation order tracked, members made out
        // of name order, a soft and an external link among them.
        path = (dir / "links.h5").string();
        auto py = korvel::test::runProcess({"/usr/bin/python3", "-c",
                                            "import h5py, sys\n"
                                            "with h5py.File(sys.argv[1], 'w') as f:\n"
                                            "    g = f.create_group('g', track_order=True)\n"
                                            "    g['zeta'] = [1, 2]\n"
                                            "    g.create_group('alpha')\n"
                                            "    g['mid'] = [3]\n"
                                            "    g['soft'] = h5py.SoftLink('/g/alpha')\n"
                                            "    g['ext'] = h5py.ExternalLink('other.h5', '/x')\n",
                                            path});
        ASSERT_EQ(py.exitCode, 0) << py.err;
    }

    std::vector<std::string> iterate(double group, const char* index, const char* order) {
        seen.clear();
        CallResult r = call(3, "H5Literate", {group, index, order, none(), "collect", 0.0});
        EXPECT_TRUE(r.ok()) << (r.error ? r.error->message : "");
        if (r.ok()) {
            EXPECT_EQ(krGetScalar(r.output(1)), double(seen.size()));  // the index after the last link
            EXPECT_EQ(krGetScalar(r.output(2)), double(seen.size()));  // the opdata
        }
        return seen;
    }

    TempDir dir;
    std::string path;
    std::vector<std::string> seen;
};

}  // namespace

TEST_F(H5bridgeGroupTest, IterationOrdersMatchTheTrackedCreationOrder) {
    const double file = value("H5Fopen", {path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    const double group = value("H5Gopen", {file, "g"});
    EXPECT_THAT(iterate(group, "H5_INDEX_CRT_ORDER", "H5_ITER_INC"),
                ElementsAre("zeta", "alpha", "mid", "soft", "ext"));
    EXPECT_THAT(iterate(group, "H5_INDEX_CRT_ORDER", "H5_ITER_DEC"),
                ElementsAre("ext", "soft", "mid", "alpha", "zeta"));
    EXPECT_THAT(iterate(group, "H5_INDEX_NAME", "H5_ITER_INC"), ElementsAre("alpha", "ext", "mid", "soft", "zeta"));
    seen.clear();
    ASSERT_TRUE(call(1, "H5Literate", {group, 0.0, 1.0, 0.0, "collect", 0.0}).ok());
    EXPECT_THAT(seen, ElementsAre("zeta", "soft", "mid", "ext", "alpha"));

    // One result asked: only the status. A start index skips members.
    seen.clear();
    CallResult one = call(1, "H5Literate_by_name",
                          {file, "g", "H5_INDEX_CRT_ORDER", "H5_ITER_INC", 3.0, "collect", 0.0, "H5P_DEFAULT"});
    ASSERT_TRUE(one.ok()) << one.error->message;
    EXPECT_EQ(one.outputs.size(), 1u);
    EXPECT_THAT(seen, ElementsAre("soft", "ext"));

    // The older interface walks in name order and returns only its status.
    seen.clear();
    EXPECT_EQ(value("H5Giterate", {file, "g", none(), "collect"}), 0);
    EXPECT_THAT(seen, ElementsAre("alpha", "ext", "mid", "soft", "zeta"));

    CallResult info = call(1, "H5Gget_info", {group});
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(krGetScalar(krGetField_730(info.output(0), 0, "nlinks")), 5);
    const krArray* maxOrder = krGetField_730(info.output(0), 0, "max_corder");
    ASSERT_TRUE(krIsInt64(maxOrder));
    EXPECT_EQ(*static_cast<const int64_t*>(krGetData(maxOrder)), 5);
    EXPECT_EQ(value("H5Gget_num_objs", {group}), 5);
    EXPECT_EQ(str(call(1, "H5Gget_objname_by_idx", {group, 0.0}).output(0)), "alpha");
    EXPECT_EQ(str(call(1, "H5Gget_objname_by_idx", {group, 99.0}).output(0)), "");

    // Visits go down into the subgroup; the object visit sees each object once.
    seen.clear();
    CallResult visit = call(2, "H5Lvisit", {file, "H5_INDEX_NAME", "H5_ITER_INC", "collect", 0.0});
    ASSERT_TRUE(visit.ok()) << visit.error->message;
    EXPECT_THAT(seen, ElementsAre("g", "g/alpha", "g/ext", "g/mid", "g/soft", "g/zeta"));
    seen.clear();
    ASSERT_TRUE(call(1, "H5Ovisit", {file, "H5_INDEX_NAME", "H5_ITER_INC", "collect", 0.0}).ok());
    EXPECT_THAT(seen, ElementsAre(".", "g", "g/alpha", "g/mid", "g/zeta"));

    const double dataset = value("H5Oopen", {group, "zeta", "H5P_DEFAULT"});
    EXPECT_RAISES(call(1, "H5Lvisit_by_name", {dataset, ".", 0.0, 0.0, "collect", 0.0, "H5P_DEFAULT"}),
                  "KORVEL:h5bridge:H5Lvisit_by_name:invalidLocation",
                  "Specified location is not a file id or group id.");
    seen.clear();
    ASSERT_TRUE(call(1, "H5Ovisit_by_name", {dataset, ".", 0.0, 0.0, "collect", 0.0, "H5P_DEFAULT"}).ok());
    EXPECT_THAT(seen, ElementsAre("."));
    CallResult objectInfo = call(1, "H5Oget_info", {dataset});
    ASSERT_TRUE(objectInfo.ok());
    EXPECT_EQ(krGetScalar(krGetField_730(objectInfo.output(0), 0, "type")), H5O_TYPE_DATASET);
    EXPECT_EQ(krGetScalar(krGetField_730(objectInfo.output(0), 0, "rc")), 1);

    for (double id : {dataset}) ASSERT_TRUE(call(0, "H5Oclose", {id}).ok());
    ASSERT_TRUE(call(0, "H5Gclose", {group}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);
}

TEST_F(H5bridgeGroupTest, LinkValuesByLinkType) {
    const double file = value("H5Fopen", {path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    CallResult soft = call(1, "H5Lget_val", {file, "g/soft", "H5P_DEFAULT"});
    ASSERT_TRUE(soft.ok());
    ASSERT_TRUE(krIsCell(soft.output(0)));
    EXPECT_EQ(dims(soft.output(0)), (std::vector<size_t>{1, 1}));
    EXPECT_EQ(str(krGetCell_730(soft.output(0), 0)), "/g/alpha");
    CallResult external = call(1, "H5Lget_val", {file, "g/ext", "H5P_DEFAULT"});
    ASSERT_TRUE(external.ok());
    EXPECT_EQ(dims(external.output(0)), (std::vector<size_t>{2, 1}));
    EXPECT_EQ(str(krGetCell_730(external.output(0), 0)), "other.h5");
    EXPECT_EQ(str(krGetCell_730(external.output(0), 1)), "/x");
    // A hard link has no value (its information holds an address).
    EXPECT_EQ(str(call(1, "H5Lget_val", {file, "g/zeta", "H5P_DEFAULT"}).output(0)), "");
    EXPECT_EQ(str(call(1, "H5Gget_linkval", {file, "g/zeta"}).output(0)), "");
    EXPECT_EQ(str(call(1, "H5Gget_linkval", {file, "g/soft"}).output(0)), "/g/alpha");
    EXPECT_RAISES(call(1, "H5Gget_linkval", {file, "g/absent"}), "KORVEL:h5bridge:H5Gget_linkval:objectNotLink",
                  "H5Lget_info failed to retrieve information for g/absent, this object may not be a link.");

    CallResult info = call(1, "H5Lget_info", {file, "g/soft", "H5P_DEFAULT"});
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(krGetScalar(krGetField_730(info.output(0), 0, "type")), H5L_TYPE_SOFT);
    EXPECT_TRUE(krIsLogicalScalarTrue(krGetField_730(info.output(0), 0, "corder_valid")));
    EXPECT_EQ(krGetScalar(krGetField_730(info.output(0), 0, "corder")), 3);
    EXPECT_EQ(krGetScalar(krGetField_730(info.output(0), 0, "val_size")), 9);
    CallResult hard = call(1, "H5Lget_info", {file, "g/zeta", "H5P_DEFAULT"});
    EXPECT_NE(krGetField_730(hard.output(0), 0, "address"), nullptr);
    EXPECT_EQ(value("H5Lexists", {file, "g/mid", "H5P_DEFAULT"}), 1);
    EXPECT_EQ(value("H5Lexists", {file, "g/none", "H5P_DEFAULT"}), 0);
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);
}

TEST_F(H5bridgeGroupTest, FileShapedThroughTheModuleReadsBackInH5py) {
    const std::string made = (dir / "made.h5").string();
    const double file = value("H5Fcreate", {made, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
    const double old = value("H5Gcreate", {file, "old", 4.9});
    const double gcpl = value("H5Pcreate", {"H5P_GROUP_CREATE"});
    ASSERT_TRUE(
        call(0, "H5Pset_link_creation_order", {gcpl, double(H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED)}).ok());
    const double ordered = value("H5Gcreate", {file, "ordered", "H5P_DEFAULT", gcpl, "H5P_DEFAULT"});
    for (const char* name : {"b", "c", "a"}) {
        ASSERT_TRUE(call(0, "H5Gclose", {value("H5Gcreate", {ordered, name, 0.0})}).ok());
    }
    ASSERT_TRUE(call(0, "H5Lcreate_soft", {"/ordered/a", file, "soft", "H5P_DEFAULT", "H5P_DEFAULT"}).ok());
    ASSERT_TRUE(call(0, "H5Lcreate_hard", {file, "ordered/b", file, "hard_b", "H5P_DEFAULT", "H5P_DEFAULT"}).ok());
    ASSERT_TRUE(call(0, "H5Lmove", {file, "hard_b", "H5L_SAME_LOC", "old/moved_b", "H5P_DEFAULT", "H5P_DEFAULT"}).ok());
    ASSERT_TRUE(call(0, "H5Glink2", {file, "ordered/c", "H5G_LINK_HARD", "H5G_SAME_LOC", "c_again"}).ok());
    ASSERT_TRUE(call(0, "H5Gmove2", {file, "c_again", "H5G_SAME_LOC", "old/c_moved"}).ok());
    ASSERT_TRUE(call(0, "H5Ocopy", {file, "ordered", file, "copied", "H5P_DEFAULT", "H5P_DEFAULT"}).ok());
    ASSERT_TRUE(call(0, "H5Ldelete", {file, "copied/b", "H5P_DEFAULT"}).ok());
    ASSERT_TRUE(call(0, "H5Oset_comment", {old, "made here"}).ok());
    EXPECT_EQ(str(call(1, "H5Oget_comment_by_name", {file, "old", "H5P_DEFAULT"}).output(0)), "made here");
    ASSERT_TRUE(call(0, "H5Gset_comment", {file, "ordered", "second"}).ok());
    EXPECT_EQ(str(call(1, "H5Gget_comment", {file, "ordered"}).output(0)), "second");

    // The location words belong each to its own interface.
    EXPECT_RAISES(call(0, "H5Glink2", {file, "old", 0.0, "H5L_SAME_LOC", "x"}),
                  "KORVEL:h5bridge:unpack_dest_loc_id:badDestinationName",
                  "If the destination identifier is char, it must be 'H5G_SAME_LOC'.");
    EXPECT_RAISES(call(0, "H5Lmove", {file, "old", "H5G_SAME_LOC", "x", "H5P_DEFAULT", "H5P_DEFAULT"}),
                  "KORVEL:h5bridge:unpackHidT:noMatchingStringComparison",
                  "Could not match the input string H5G_SAME_LOC to any known values for the destination location "
                  "identifier input parameter.");
    EXPECT_RAISES(call(1, "H5Oopen", {file, 3.0, "H5P_DEFAULT"}), "KORVEL:h5bridge:unpackName:inputArrayNotChar",
                  "The input \" name\" parameter must be a string.");

    for (double id : {old, ordered}) ASSERT_TRUE(call(0, "H5Gclose", {id}).ok());
    ASSERT_TRUE(call(0, "H5Pclose", {gcpl}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);

    auto py =
        korvel::test::runProcess({"/usr/bin/python3", "-c",
                                  "import h5py, sys\n"
                                  "with h5py.File(sys.argv[1], 'r') as f:\n"
                                  "    print(list(f['ordered']), sorted(f['old']), list(f['copied']))\n"
                                  "    print(f.get('soft', getlink=True).path, f['old/moved_b'] == f['ordered/b'])\n",
                                  made});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    EXPECT_EQ(py.out, "['b', 'c', 'a'] ['c_moved', 'moved_b'] ['c', 'a']\n/ordered/a True\n");
    auto dump = korvel::test::runProcess({"/usr/bin/h5dump", "-H", "-g", "/old", made});
    EXPECT_EQ(dump.exitCode, 0) << dump.err;
    EXPECT_THAT(dump.out, testing::HasSubstr("COMMENT \"made here\""));
}

TEST_F(H5bridgeGroupTest, CallbackFailuresWarnThenFailTheIteration) {
    Host::instance().registerFunction("refuse", [](int, krArray*[], int, krArray*[]) {
        korvel::kr::raise("test:visit", "visit refused");
    });
    Host::instance().registerFunction("stopAtFirst", [this](int, krArray* plhs[], int, krArray* prhs[]) {
        seen.push_back(str(prhs[1]));
        plhs[0] = krCreateDoubleScalar(1);
    });
    const double file = value("H5Fopen", {path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    const struct {
        const char* operation;
        std::vector<Arg> args;
        const char* warning;
    } cases[] = {
        {"H5Literate", {file, 0.0, 0.0, none(), "refuse", 0.0}, "H5L kvs-file callback function failed.\nvisit refused\n"},
        {"H5Lvisit", {file, 0.0, 0.0, "refuse", 0.0}, "H5L kvs-file callback function failed.\nvisit refused\n"},
        {"H5Ovisit", {file, 0.0, 0.0, "refuse", 0.0}, "H5O kvs-file callback function failed.\nvisit refused\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        CallResult r = call(1, c.operation, c.args);
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error->identifier, testing::EndsWith(":failure"));
        ASSERT_EQ(r.warnings.size(), 1u);
        EXPECT_EQ(r.warnings[0].message, c.warning);
    }
    // The older interface raises its own error at once.
    EXPECT_RAISES(call(1, "H5Giterate", {file, "g", none(), "refuse"}), "test:visit", "visit refused");
    // A failure of no kind the environment raises, kept across the library
    // call, leaves the module as the module's own error, not as a foreign
    // exception the host has to name.
    Host::instance().registerFunction("breakDown", [](int, krArray*[], int, krArray*[]) {
        throw std::runtime_error("broke down");
    });
    EXPECT_RAISES(call(1, "H5Giterate", {file, "g", none(), "breakDown"}), "KORVEL:h5bridge:internalError",
                  "broke down");
    // A positive answer ends the walk with success.
    CallResult stopped = call(1, "H5Literate", {file, 0.0, 0.0, none(), "stopAtFirst", 0.0});
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(krGetScalar(stopped.output(0)), 1);
    EXPECT_THAT(seen, ElementsAre("g"));
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);
}

namespace {

// What libhdf5's own visit reports (the oracle: on a small tree its
// recursion is harmless): the names, and the answer, with a callback that
// answers `stopValue` at call `stopAt` (0: never). Whether a hard link led
// back to the start group is noted too: libhdf5 keeps a group it entered
// only when more than one link leads to it, so a start group with one link
// that a link to an ancestor leads back to is walked again from there, where
// the module's walk enters every group once.
struct LibraryVisit {
    herr_t status = 0;
    std::vector<std::string> names;
    size_t stopAt = 0;
    herr_t stopValue = 0;
    haddr_t start = HADDR_UNDEF;
    bool backAtStart = false;
    herr_t record(const char* name, bool hard, haddr_t address) {
        names.emplace_back(name);
        if (hard && address == start && std::string_view(name) != ".") backAtStart = true;
        return names.size() == stopAt ? stopValue : 0;
    }
};

herr_t libraryLink(hid_t, const char* name, const H5L_info_t* info, void* data) {
    return static_cast<LibraryVisit*>(data)->record(name, info->type == H5L_TYPE_HARD, info->u.address);
}
herr_t libraryObject(hid_t, const char* name, const H5O_info_t* info, void* data) {
    return static_cast<LibraryVisit*>(data)->record(name, true, info->addr);
}

// A tree with every shape a visit meets: groups kept as symbol tables
// (the root, "plain", "ordered/alpha/inner") and as link messages, compact
// ("ordered", tracking creation order, members made out of name order) and
// dense ("wide", past the compact limit); a group of link messages that
// does not track creation order ("ordered/alpha", whose link names are
// compressed); a group reached by two hard links and one that links back to
// its parent (a cycle); a dataset with two names; soft, dangling soft and
// external links.
void writeVisitTree(const std::string& path) {
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t tracked = H5Pcreate(H5P_GROUP_CREATE);
    H5Pset_link_creation_order(tracked, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED);
    const hid_t space = H5Screate(H5S_SCALAR);
    auto group = [](hid_t at, const char* name, hid_t gcpl = H5P_DEFAULT) {
        return H5Gcreate2(at, name, H5P_DEFAULT, gcpl, H5P_DEFAULT);
    };
    const hid_t ordered = group(file, "ordered", tracked);
    H5Dclose(H5Dcreate2(ordered, "zeta", H5T_NATIVE_INT, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    const hid_t untracked = H5Pcreate(H5P_GROUP_CREATE);
    H5Pset_link_phase_change(untracked, 6, 4);
    // A filter on the link names is what makes a group of link messages in
    // a file of the older format.
    H5Pset_deflate(untracked, 1);
    const hid_t alpha = group(ordered, "alpha", untracked);
    H5Gclose(group(alpha, "inner"));
    H5Lcreate_hard(ordered, "zeta", alpha, "twin", H5P_DEFAULT, H5P_DEFAULT);
    H5Lcreate_soft("/ordered/alpha", ordered, "soft", H5P_DEFAULT, H5P_DEFAULT);
    const hid_t mid = group(ordered, "mid", tracked);
    H5Lcreate_hard(file, "ordered", mid, "back", H5P_DEFAULT, H5P_DEFAULT);
    H5Lcreate_external("other.h5", "/x", ordered, "ext", H5P_DEFAULT, H5P_DEFAULT);
    H5Lcreate_soft("/nowhere", mid, "dangling", H5P_DEFAULT, H5P_DEFAULT);
    const hid_t wide = group(file, "wide", tracked);
    for (int i = 11; i >= 0; --i) {
        const std::string name = "w" + std::to_string(i);
        if (i % 3) H5Gclose(group(wide, name.c_str()));
        else H5Dclose(H5Dcreate2(wide, name.c_str(), H5T_NATIVE_INT, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    }
    H5Lcreate_hard(ordered, "mid", wide, "again", H5P_DEFAULT, H5P_DEFAULT);
    const hid_t plain = group(file, "plain");
    H5Gclose(group(plain, "leaf"));
    for (hid_t g : {ordered, alpha, mid, wide, plain}) H5Gclose(g);
    H5Sclose(space);
    H5Pclose(untracked);
    H5Pclose(tracked);
    H5Fclose(file);
}

// A file of random shape, the same for the same seed: groups nested at
// random, each of the kind the file's format and the group's list make it
// (a symbol table, which an external link turns into link messages that
// track no creation order; link messages, compact or dense past two
// members, creation order tracked with its index or without, or not),
// datasets, hard links to what was made before (to an ancestor too:
// cycles), soft links to paths that exist or not, and external links.
// Names are drawn at random, so creation order is no name order. In the
// newest format the root is of link messages too, tracking creation order
// only when asked. Answers the paths the groups were made under, the root
// first.
std::vector<std::string> writeRandomTree(const std::string& path, unsigned seed, bool newest, bool rootTracked) {
    std::mt19937 random(seed);
    auto pick = [&](size_t n) { return size_t(random() % n); };
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    if (newest) H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
    const hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
    if (rootTracked) H5Pset_link_creation_order(fcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED);
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, fapl);
    hid_t lists[4];
    for (hid_t& list : lists) list = H5Pcreate(H5P_GROUP_CREATE);
    H5Pset_link_creation_order(lists[1], H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED);
    H5Pset_link_creation_order(lists[2], H5P_CRT_ORDER_TRACKED);
    H5Pset_link_phase_change(lists[2], 2, 1);
    H5Pset_link_phase_change(lists[3], 2, 1);
    const hid_t space = H5Screate(H5S_SCALAR);
    std::vector<std::string> groups{"/"}, objects;
    for (int step = 0; step < 40; ++step) {
        const std::string& parent = groups[pick(groups.size())];
        const std::string at = (parent == "/" ? "" : parent) + "/" + char('a' + pick(26)) + std::to_string(step);
        switch (pick(8)) {
        case 0:
        case 1:
        case 2:
            H5Gclose(H5Gcreate2(file, at.c_str(), H5P_DEFAULT, lists[pick(4)], H5P_DEFAULT));
            groups.push_back(at);
            objects.push_back(at);
            break;
        case 3:
            H5Dclose(H5Dcreate2(file, at.c_str(), H5T_NATIVE_INT, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
            objects.push_back(at);
            break;
        case 4:
        case 5:
            if (!objects.empty()) {
                H5Lcreate_hard(file, objects[pick(objects.size())].c_str(), file, at.c_str(), H5P_DEFAULT,
                               H5P_DEFAULT);
            }
            break;
        case 6: {
            const std::string target = objects.empty() || pick(3) == 0 ? "/nowhere" : objects[pick(objects.size())];
            H5Lcreate_soft(target.c_str(), file, at.c_str(), H5P_DEFAULT, H5P_DEFAULT);
            break;
        }
        default:
            H5Lcreate_external("other.h5", "/x", file, at.c_str(), H5P_DEFAULT, H5P_DEFAULT);
        }
    }
    H5Sclose(space);
    for (hid_t list : lists) H5Pclose(list);
    H5Fclose(file);
    H5Pclose(fcpl);
    H5Pclose(fapl);
    return groups;
}

// A chain of `depth` groups, each named "g" inside the one before, in the
// newest format (a few hundred bytes a group) or kept as symbol tables.
void writeChain(const std::string& path, int depth, bool newest = true) {
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    if (newest) H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    hid_t group = H5Gopen2(file, "/", H5P_DEFAULT);
    for (int i = 0; i < depth; ++i) {
        const hid_t inner = H5Gcreate2(group, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        H5Gclose(group);
        group = inner;
    }
    H5Gclose(group);
    H5Fclose(file);
    H5Pclose(fapl);
}

}  // namespace

// The module walks the visits itself: on files of every shape it must
// report what libhdf5's visit reports, in every index and order, from a
// file or group identifier and by name, stopping where a callback says so:
// a tree made by hand, a root of the newest format (which keeps no creation
// order) made by h5py and by libhdf5 through the module, and files of random
// shape in both formats. Visits that lead back to a start group with one
// link are left out, the one way the two walks differ (see LibraryVisit).
TEST_F(H5bridgeGroupTest, VisitsReportWhatTheLibrarysVisitReports) {
    struct VisitedFile {
        std::string label;
        std::string path;
        std::vector<std::string> starts;  // groups, "/" the root
    };
    std::vector<VisitedFile> files;
    files.push_back({"by hand", (dir / "tree.h5").string(), {"/", "ordered", "ordered/alpha", "ordered/mid", "wide"}});
    writeVisitTree(files.back().path);

    files.push_back({"newest format by h5py", (dir / "h5py.h5").string(), {"/", "g0", "g0/z", "t"}});
    auto py = korvel::test::runProcess({"/usr/bin/python3", "-c",
                                        "import h5py, sys\n"
                                        "with h5py.File(sys.argv[1], 'w', libver='latest') as f:\n"
                                        "    for name in ['g2', 'g0', 'g1']:\n"
                                        "        f.create_group(name)\n"
                                        "    f['g0'].create_group('z')\n"
                                        "    f['g0'].create_group('y')\n"
                                        "    f['g0/z/up'] = f['g0']\n"
                                        "    t = f.create_group('t', track_order=True)\n"
                                        "    for name in ['q', 'p', 'r']:\n"
                                        "        t.create_group(name)\n"
                                        "    f['d'] = [1, 2]\n"
                                        "    f['g1/soft'] = h5py.SoftLink('/g0')\n"
                                        "    f['g1/ext'] = h5py.ExternalLink('other.h5', '/x')\n",
                                        files.back().path});
    ASSERT_EQ(py.exitCode, 0) << py.err;

    files.push_back({"newest format by the module", (dir / "module.h5").string(), {"/", "b"}});
    {
        const double fapl = value("H5Pcreate", {"H5P_FILE_ACCESS"});
        ASSERT_TRUE(call(0, "H5Pset_libver_bounds", {fapl, "H5F_LIBVER_LATEST", "H5F_LIBVER_LATEST"}).ok());
        const double file = value("H5Fcreate", {files.back().path, "H5F_ACC_TRUNC", "H5P_DEFAULT", fapl});
        for (const char* name : {"c", "b", "a", "b/z", "b/x", "b/y"}) {
            const double group = value("H5Gcreate", {file, name, "H5P_DEFAULT", "H5P_DEFAULT", "H5P_DEFAULT"});
            ASSERT_TRUE(call(0, "H5Gclose", {group}).ok());
        }
        ASSERT_TRUE(call(0, "H5Lcreate_soft", {"/b/x", file, "a/soft", "H5P_DEFAULT", "H5P_DEFAULT"}).ok());
        ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
        ASSERT_TRUE(call(0, "H5Pclose", {fapl}).ok());
    }

    const struct {
        unsigned seed;
        bool newest;
        bool rootTracked;
    } shapes[] = {{1, true, false}, {2, true, false}, {3, true, true}, {4, false, false}, {5, false, false}};
    for (const auto& shape : shapes) {
        const std::string name = "random" + std::to_string(shape.seed) + ".h5";
        std::vector<std::string> groups = writeRandomTree((dir / name).string(), shape.seed, shape.newest,
                                                          shape.rootTracked);
        ASSERT_GE(groups.size(), 4u);
        files.push_back({name, (dir / name).string(), {"/", groups[1], groups[groups.size() / 2], groups.back()}});
    }

    size_t stopAt = 0;
    Host::instance().registerFunction("record", [&](int, krArray* plhs[], int nrhs, krArray* prhs[]) {
        seen.push_back(str(prhs[1]));
        plhs[0] = krCreateDoubleScalar(seen.size() == stopAt ? 7 : 0);
        if (nrhs == 3) plhs[1] = krCreateDoubleScalar(krGetScalar(prhs[2]) + 1);
    });
    for (const VisitedFile& visited : files) {
        SCOPED_TRACE(visited.label);
        const double file = value("H5Fopen", {visited.path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
        const hid_t oracleFile = H5Fopen(visited.path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        ASSERT_GE(oracleFile, 0);
        size_t compared = 0;
        for (const std::string& startName : visited.starts) {
            const bool root = startName == "/";
            const double group = root ? file : value("H5Gopen", {file, startName});
            const hid_t oracleGroup = root ? oracleFile : H5Gopen2(oracleFile, startName.c_str(), H5P_DEFAULT);
            ASSERT_GE(oracleGroup, 0);
            H5O_info_t startInfo{};
            ASSERT_GE(H5Oget_info2(oracleGroup, &startInfo, H5O_INFO_BASIC), 0);
            const char* name = startName.c_str();
            struct Kind {
                const char* operation;
                const char* libraryName;  // the library function the module's failure is named by
                bool byName;              // the start named from the file, else its identifier
                std::function<herr_t(H5_index_t, H5_iter_order_t, LibraryVisit&)> oracle;
            };
            const Kind kinds[] = {
                {"H5Lvisit", "H5Lvisit", false,
                 [&](H5_index_t i, H5_iter_order_t o, LibraryVisit& v) { return H5Lvisit(oracleGroup, i, o, libraryLink, &v); }},
                {"H5Lvisit_by_name", "H5Lvisit_by_name", true,
                 [&](H5_index_t i, H5_iter_order_t o, LibraryVisit& v) {
                     return H5Lvisit_by_name(oracleFile, name, i, o, libraryLink, &v, H5P_DEFAULT);
                 }},
                {"H5Ovisit", "H5Ovisit1", false,
                 [&](H5_index_t i, H5_iter_order_t o, LibraryVisit& v) { return H5Ovisit1(oracleGroup, i, o, libraryObject, &v); }},
                {"H5Ovisit_by_name", "H5Ovisit_by_name1", true,
                 [&](H5_index_t i, H5_iter_order_t o, LibraryVisit& v) {
                     return H5Ovisit_by_name1(oracleFile, name, i, o, libraryObject, &v, H5P_DEFAULT);
                 }},
            };
            for (const Kind& kind : kinds) {
                for (H5_index_t index : {H5_INDEX_NAME, H5_INDEX_CRT_ORDER}) {
                    for (H5_iter_order_t order : {H5_ITER_INC, H5_ITER_DEC, H5_ITER_NATIVE}) {
                        for (size_t stop : {size_t(0), size_t(4)}) {
                            SCOPED_TRACE(testing::Message() << kind.operation << " from " << startName << ", index "
                                                            << index << ", order " << order << ", stop at " << stop);
                            LibraryVisit oracle;
                            oracle.stopAt = stop;
                            oracle.stopValue = 7;
                            oracle.start = startInfo.addr;
                            oracle.status = kind.oracle(index, order, oracle);
                            if (oracle.backAtStart && startInfo.rc == 1) continue;
                            seen.clear();
                            stopAt = stop;
                            CallResult r = call(2, kind.operation,
                                                kind.byName ? std::vector<Arg>{file, name, double(index), double(order),
                                                                               "record", 0.0, "H5P_DEFAULT"}
                                                            : std::vector<Arg>{group, double(index), double(order),
                                                                               "record", 0.0});
                            ++compared;
                            if (oracle.status < 0) {
                                ASSERT_FALSE(r.ok());
                                EXPECT_THAT(r.error->message, testing::HasSubstr("visitation failed"));
                                EXPECT_EQ(r.error->identifier,
                                          std::string("KORVEL:h5bridge:") + kind.libraryName + ":failure");
                                continue;
                            }
                            ASSERT_TRUE(r.ok()) << r.error->message;
                            EXPECT_EQ(seen, oracle.names);
                            EXPECT_EQ(krGetScalar(r.output(0)), oracle.status);
                            EXPECT_EQ(krGetScalar(r.output(1)), double(seen.size()));  // the opdata counted every call
                        }
                    }
                }
            }
            if (!root) {
                H5Gclose(oracleGroup);
                ASSERT_TRUE(call(0, "H5Gclose", {group}).ok());
            }
        }
        // The comparison leaves out only a few visits of any file.
        EXPECT_GT(compared, visited.starts.size() * 4 * 12 / 2);
        H5Fclose(oracleFile);
        ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    }

    // Each object once: the hand-made tree's 16 groups (the root as ".")
    // and 5 datasets, whatever links lead to them twice.
    const double file = value("H5Fopen", {files.front().path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    seen.clear();
    stopAt = 0;
    ASSERT_TRUE(call(1, "H5Ovisit", {file, "H5_INDEX_NAME", "H5_ITER_INC", "record", 0.0}).ok());
    EXPECT_EQ(seen.size(), 16u + 5u);
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);
}

// 20 000 groups nested in one another: libhdf5's link visit overflows the
// stack (a frame per level, the callback on top), and its object visit looks
// each object up by its whole path again, work that grows with the cube of
// the depth. The module's walk reports every link and object once, in a
// child under a time limit and, where the build allows, an address-space
// limit; the memory it made resident stays far below what keeping each
// level's path would take. Under the sanitizers, whose checks make each
// callback into the host cost many times more, the chain is 5 000 deep.
TEST_F(H5bridgeGroupTest, VisitsOfTwentyThousandNestedGroupsComplete) {
    constexpr int kDepth = korvel::test::kAddressSpaceCanBeCapped ? 20000 : 5000;
    const std::string chain = (dir / "chain.h5").string();
    writeChain(chain, kDepth);
    Host::instance().registerFunction("count", [](int, krArray* plhs[], int, krArray* prhs[]) {
        plhs[0] = krCreateDoubleScalar(0);
        plhs[1] = krCreateDoubleScalar(krGetScalar(prhs[2]) + 1);
    });
    const auto r = korvel::test::runInChild(
        [&] {
            if (korvel::test::kAddressSpaceCanBeCapped && !korvel::test::limitAddressSpace(size_t(512) << 20)) return 3;
            const long before = korvel::test::peakResidentBytes();
            const double file = value("H5Fopen", {chain, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
            for (const char* operation : {"H5Lvisit", "H5Ovisit"}) {
                CallResult visit = call(2, operation, {file, "H5_INDEX_NAME", "H5_ITER_INC", "count", 0.0});
                if (!visit.ok()) {
                    std::printf("%s: %s\n", operation, visit.error->message.c_str());
                    return 1;
                }
                std::printf("%s: %.0f\n", operation, krGetScalar(visit.output(1)));
            }
            if (!call(0, "H5Fclose", {file}).ok()) return 2;
            std::printf("resident: %ld MB\n", (korvel::test::peakResidentBytes() - before) >> 20);
            return 0;
        });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out, testing::HasSubstr("H5Lvisit: " + std::to_string(kDepth) + "\nH5Ovisit: " +
                                          std::to_string(kDepth + 1) + "\n"));
    long resident = -1;
    ASSERT_EQ(std::sscanf(r.out.substr(r.out.find("resident:")).c_str(), "resident: %ld MB", &resident), 1);
    // Paths kept per level would take 400 MB; the sanitizer keeps freed
    // memory resident in its quarantine, so only a plain build tells.
    if (korvel::test::kAddressSpaceCanBeCapped) {
        EXPECT_LT(resident, 64) << r.out;
    }
}

// An identifier of another kind where a link access list belongs: libhdf5
// reads it as a list and crashes; the operations fail with its error.
TEST_F(H5bridgeGroupTest, AccessListOfAnotherKindFailsTheCall) {
    const auto r = korvel::test::runInChild(
        [&] {
            const double file = value("H5Fopen", {path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
            const double space = value("H5Screate", {"H5S_SCALAR"});
            const std::vector<std::pair<const char*, std::vector<Arg>>> calls = {
                {"H5Oopen", {file, "g", space}},
                {"H5Lexists", {file, "g", space}},
                {"H5Lvisit_by_name", {file, "g", "H5_INDEX_NAME", "H5_ITER_INC", "collect", 0.0, space}},
                {"H5Ovisit_by_name", {file, "g", "H5_INDEX_NAME", "H5_ITER_INC", "collect", 0.0, space}},
            };
            for (const auto& [operation, args] : calls) {
                const CallResult failed = call(1, operation, args);
                std::printf("%s: %s\n", operation, failed.ok() ? "ok" : failed.error->identifier.c_str());
            }
            return call(0, "H5Sclose", {space}).ok() && call(0, "H5Fclose", {file}).ok() ? 0 : 1;
        });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "H5Oopen: KORVEL:h5bridge:H5Oopen:failure\n"
              "H5Lexists: KORVEL:h5bridge:H5Lexists:failure\n"
              "H5Lvisit_by_name: KORVEL:h5bridge:H5Lvisit_by_name:failure\n"
              "H5Ovisit_by_name: KORVEL:h5bridge:H5Ovisit_by_name1:failure\n");
}


namespace {

// The first line of h5dump's dump of one group names the group; the rest
// is what it holds.
std::string dumpBelow(const std::string& file, const std::string& group) {
    const auto dump = korvel::test::runProcess({"/usr/bin/h5dump", "-g", group, file});
    const size_t body = dump.out.find("GROUP \"" + group + "\" {\n");
    return dump.exitCode != 0 || body == std::string::npos ? "h5dump failed: " + dump.err
                                                            : dump.out.substr(body + group.size() + 11);
}

}  // namespace

// libhdf5's H5Ocopy recurses once per level of groups and ended the
// process on a deep chain; the module measures the chain first and
// refuses what the stack would not hold. A soft link to the chain counts
// the chain when the copy list expands soft links, and a level when not.
TEST_F(H5bridgeGroupTest, CopyOfTwentyThousandNestedGroupsIsRefused) {
    constexpr int kDepth = 20000;
    const std::string chain = (dir / "chain.h5").string();
    writeChain(chain, kDepth);
    const hid_t made = H5Fopen(chain.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    const hid_t top = H5Gcreate2(made, "top", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Lcreate_soft("/g", top, "chain", H5P_DEFAULT, H5P_DEFAULT);
    H5Gclose(top);
    H5Fclose(made);
    const auto r = korvel::test::runInChild(
        [&] {
            const hid_t expanding = H5Pcreate(H5P_OBJECT_COPY);
            H5Pset_copy_object(expanding, H5O_COPY_EXPAND_SOFT_LINK_FLAG);
            const double file = value("H5Fopen", {chain, "H5F_ACC_RDWR", "H5P_DEFAULT"});
            const std::vector<std::pair<const char*, double>> cases = {
                {"g", 0.0}, {"top", encodedIdentifier(expanding)}, {"top", 0.0}};
            for (size_t i = 0; i < cases.size(); ++i) {
                const auto& [source, list] = cases[i];
                const std::string name = "copy" + std::to_string(i);
                const CallResult copy = call(0, "H5Ocopy", {file, source, file, name, list, "H5P_DEFAULT"});
                std::printf("%s: %s %s\n", source, copy.ok() ? "copied" : copy.error->identifier.c_str(),
                            copy.ok() ? "" : copy.error->message.c_str());
            }
            H5Pclose(expanding);
            return call(0, "H5Fclose", {file}).ok() ? 0 : 1;
        });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string refusal = "KORVEL:h5bridge:H5Ocopy:groupsNestedTooDeeply The copy would go through ";
    EXPECT_THAT(r.out, testing::HasSubstr("g: " + refusal + "20000 levels of nested groups; the calling thread's "));
    EXPECT_THAT(r.out, testing::HasSubstr("top: " + refusal + "20001 levels"));
    EXPECT_THAT(r.out, testing::HasSubstr("top: copied"));
}

// A tree of 50 levels, a dataset and an attribute at each and a soft link
// among them, copies whole: h5dump shows the copy as it shows the tree.
TEST_F(H5bridgeGroupTest, CopyOfAModestTreeHoldsWhatTheTreeHolds) {
    const std::string tree = (dir / "tree50.h5").string();
    {
        const hid_t file = H5Fcreate(tree.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hsize_t three = 3;
        const hid_t space = H5Screate_simple(1, &three, nullptr);
        hid_t group = H5Gcreate2(file, "t", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        for (int level = 0; level < 50; ++level) {
            const int values[3] = {level, level * level, -level};
            const hid_t d = H5Dcreate2(group, "d", H5T_NATIVE_INT, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
            H5Dwrite(d, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values);
            H5Dclose(d);
            const hid_t a = H5Acreate2(group, "level", H5T_NATIVE_INT, H5Screate(H5S_SCALAR), H5P_DEFAULT, H5P_DEFAULT);
            H5Awrite(a, H5T_NATIVE_INT, &level);
            H5Aclose(a);
            if (level == 10) H5Lcreate_soft("d", group, "soft", H5P_DEFAULT, H5P_DEFAULT);
            const hid_t inner = H5Gcreate2(group, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
            H5Gclose(group);
            group = inner;
        }
        H5Gclose(group);
        H5Sclose(space);
        H5Fclose(file);
    }
    const double file = value("H5Fopen", {tree, "H5F_ACC_RDWR", "H5P_DEFAULT"});
    const CallResult copy = call(0, "H5Ocopy", {file, "t", file, "copy", "H5P_DEFAULT", "H5P_DEFAULT"});
    ASSERT_TRUE(copy.ok()) << copy.error->message;
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    const std::string original = dumpBelow(tree, "/t");
    EXPECT_THAT(original, testing::HasSubstr("(1): 2401,"));  // the deepest dataset
    EXPECT_EQ(dumpBelow(tree, "/copy"), original);
}

// The bound follows the stack the calling thread has: a chain too deep
// for a small thread's stack copies on a large one, and a short one copies
// on the small one.
TEST_F(H5bridgeGroupTest, CopyDepthFollowsTheCallingThreadsStack) {
    const std::string chain = (dir / "chain3000.h5").string();
    writeChain(chain, 3000, false);
    const std::string shortChain = (dir / "chain30.h5").string();
    writeChain(shortChain, 30, false);
    const auto r = korvel::test::runInChild(
        [&] {
            struct Case {
                const char* label;
                size_t stack;
                const std::string* file;
            };
            for (const Case& c : {Case{"3000 levels on 256 KiB", size_t(256) << 10, &chain},
                                  Case{"30 levels on 256 KiB", size_t(256) << 10, &shortChain},
                                  Case{"3000 levels on 64 MiB", size_t(64) << 20, &chain}}) {
                const int copied = korvel::test::onStack(c.stack, [&] {
                    const double file = value("H5Fopen", {*c.file, "H5F_ACC_RDWR", "H5P_DEFAULT"});
                    const CallResult copy = call(0, "H5Ocopy", {file, "g", file, "copy", "H5P_DEFAULT", "H5P_DEFAULT"});
                    const bool closed = call(0, "H5Fclose", {file}).ok();
                    if (!copy.ok()) std::printf("%s: %s\n", c.label, copy.error->identifier.c_str());
                    return copy.ok() && closed ? 1 : 0;
                });
                if (copied == 1) std::printf("%s: copied\n", c.label);
            }
            return 0;
        });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "3000 levels on 256 KiB: KORVEL:h5bridge:H5Ocopy:groupsNestedTooDeeply\n"
              "30 levels on 256 KiB: copied\n"
              "3000 levels on 64 MiB: copied\n");
    // The copy on the large stack went all the way down.
    const hid_t file = H5Fopen(chain.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    std::string deepest = "copy";
    for (int i = 1; i < 3000; ++i) deepest += "/g";
    EXPECT_GT(H5Lexists(file, deepest.c_str(), H5P_DEFAULT), 0);
    EXPECT_EQ(H5Lexists(file, (deepest + "/g").c_str(), H5P_DEFAULT), 0);
    H5Fclose(file);
}

// The copy's depth is measured through cycles, a group reached by two
// links, and soft and external links that lead nowhere (copied as links),
// with soft and external links expanded or not.
TEST_F(H5bridgeGroupTest, CopyMeasuresCyclesAndLinksThatLeadNowhere) {
    const std::string tree = (dir / "tree.h5").string();
    writeVisitTree(tree);
    const hid_t expanding = H5Pcreate(H5P_OBJECT_COPY);
    H5Pset_copy_object(expanding, H5O_COPY_EXPAND_SOFT_LINK_FLAG | H5O_COPY_EXPAND_EXT_LINK_FLAG);
    const double file = value("H5Fopen", {tree, "H5F_ACC_RDWR", "H5P_DEFAULT"});
    for (const double list : {0.0, encodedIdentifier(expanding)}) {
        for (const char* source : {"ordered", "wide", "/"}) {
            const std::string name = std::string("copy of ") + source + (list == 0 ? "" : " expanded");
            const CallResult copy = call(0, "H5Ocopy", {file, source, file, name, list, "H5P_DEFAULT"});
            EXPECT_TRUE(copy.ok()) << name << ": " << copy.error->message;
        }
    }
    // The cycle copied as a cycle; the soft link made a group of its own when expanded.
    EXPECT_EQ(value("H5Lexists", {file, "copy of ordered/mid/back/mid/back", "H5P_DEFAULT"}), 1);
    for (const auto& [copy, type] : {std::pair{"copy of ordered/soft", H5L_TYPE_SOFT},
                                     std::pair{"copy of ordered expanded/soft", H5L_TYPE_HARD}}) {
        const CallResult info = call(1, "H5Lget_info", {file, copy, "H5P_DEFAULT"});
        ASSERT_TRUE(info.ok()) << info.error->message;
        EXPECT_EQ(krGetScalar(krGetField_730(info.output(0), 0, "type")), type) << copy;
    }
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    H5Pclose(expanding);
}
