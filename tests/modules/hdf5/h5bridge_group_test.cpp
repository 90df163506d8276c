// Groups, links and objects through the module against h5py: iteration in
// name and creation order both ways, link values of every kind, the
// location words, and files the module shaped read back by h5py.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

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
