// References to objects and regions of a file h5py wrote, and the filters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "h5bridge_fixture.h"

using namespace h5test;
using korvel::test::TempDir;

TEST_F(H5bridgeTest, ObjectAndRegionReferences) {
    // Each identifier opened in this test is released before its end, because the last check
    // expects openObjects() to be 0.
    TempDir dir;
    const std::string path = (dir / "refs.h5").string();
    auto py = korvel::test::runOracle("import h5py, numpy\nwith h5py.File('" + path +
                                      "', 'w') as f:\n    f.create_group('grp/inner')\n"
                                      "    f['grp/data'] = numpy.arange(20.0).reshape(4, 5)\n");
    ASSERT_EQ(py.exitCode, 0) << py.err;
    // Region references are kept in the file's heap: the file is written.
    const double file = value("H5Fopen", {path, "H5F_ACC_RDWR", "H5P_DEFAULT"});

    // An object reference carries no selection, so -1 fills the dataspace argument; the region
    // reference further down passes a real dataspace there.
    CallResult made = call(1, "H5Rcreate", {file, "/grp/inner", "H5R_OBJECT", -1.0});
    ASSERT_TRUE(made.ok()) << made.error->message;
    krArray* object = made.output(0);
    EXPECT_TRUE(krIsUint8(object));
    EXPECT_EQ(krGetM(object), 1u);
    // The reference travels as raw bytes in a uint8 row: 8 for an object, against 12 for a region
    // below.
    EXPECT_EQ(krGetN(object), 8u);
    Arg objectRef(krDuplicateArray(object));
    // The reference type may be given as a number or by name: 0 here is the H5R_OBJECT of the next
    // line, and 1 below is H5R_DATASET_REGION.
    EXPECT_EQ(str(call(1, "H5Rget_name", {file, 0.0, objectRef}).output(0)), "/grp/inner");
    EXPECT_EQ(value("H5Rget_obj_type", {file, "H5R_OBJECT", objectRef}), constant("H5G_GROUP"));
    const double group = value("H5Rdereference", {file, "H5R_OBJECT", objectRef});
    EXPECT_EQ(value("H5Iget_type", {group}), H5I_GROUP);
    EXPECT_EQ(str(call(1, "H5Iget_name", {group}).output(0)), "/grp/inner");
    // Dereferencing opened the group, so this reference must be dropped or the group would still
    // count as open at the end.
    ASSERT_TRUE(call(0, "H5Idec_ref", {group}).ok());

    // A region: three points of the 4-by-5 dataset.
    krArray* shape = krCreateDoubleMatrix_730(1, 2, krREAL);
    krGetPr(shape)[0] = 4;
    krGetPr(shape)[1] = 5;
    // The empty matrix stands in the place of the maximum dimensions.
    const double dataSpace = value("H5Screate_simple", {2.0, Arg(shape), Arg(krCreateDoubleMatrix_730(0, 0, krREAL))});
    krArray* points = krCreateDoubleMatrix_730(2, 3, krREAL);
    // The matrix is stored column by column and each column is one point, zero-based: (0,0), (1,2)
    // and (3,4), the last being the far corner of the 4-by-5 extent.
    const double coordinates[] = {0, 0, 1, 2, 3, 4};
    std::copy(std::begin(coordinates), std::end(coordinates), krGetPr(points));
    ASSERT_TRUE(call(0, "H5Sselect_elements", {dataSpace, "H5S_SELECT_SET", Arg(points)}).ok());
    CallResult regionMade = call(1, "H5Rcreate", {file, "/grp/data", "H5R_DATASET_REGION", dataSpace});
    ASSERT_TRUE(regionMade.ok());
    EXPECT_EQ(krGetNumberOfElements(regionMade.output(0)), 12u);
    Arg regionRef(krDuplicateArray(regionMade.output(0)));
    // This gives a new dataspace with the stored selection, closed near the end along with
    // dataSpace.
    const double region = value("H5Rget_region", {file, 1.0, regionRef});
    EXPECT_EQ(value("H5Sget_select_npoints", {region}), 3);
    EXPECT_EQ(value("H5Rget_obj_type", {file, 1.0, regionRef}), constant("H5G_DATASET"));
    EXPECT_EQ(str(call(1, "H5Rget_name", {file, 1.0, regionRef}).output(0)), "/grp/data");

    // Checks before the library sees a reference.
    EXPECT_RAISES(call(1, "H5Rdereference", {file, 0.0, regionRef}), "KORVEL:h5bridge:assert_referenceSize",
                  "Incorrect number of uint8's passed in reference parameter.");
    // Eight elements is the right length for an object reference, so only the double class can
    // cause this refusal.
    EXPECT_RAISES(call(1, "H5Rdereference", {file, 0.0, Arg(krCreateDoubleMatrix_730(1, 8, krREAL))}),
                  "KORVEL:h5bridge:assert_reference", "References must be of type uint8.");
    // 2 is the first number past the two valid types, 0 and 1.
    EXPECT_RAISES(call(1, "H5Rget_name", {file, 2.0, objectRef}), "KORVEL:h5bridge:hdf5_enum_get_value:badNumericInput",
                  "Invalid input value (2) specified. Valid values are whole numbers less than 2.");
    // The arguments are well formed and only the path is absent, so the failure comes from the
    // library call and not from the module's argument checks.
    CallResult missing = call(1, "H5Rcreate", {file, "/nothing", "H5R_OBJECT", -1.0});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error->identifier, "KORVEL:h5bridge:H5Rcreate:failure");

    for (double id : {dataSpace, region}) ASSERT_TRUE(call(0, "H5Sclose", {id}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);
}

TEST_F(H5bridgeTest, FilterAvailability) {
    // Deflate depends on how the library was built, so the expected answer is asked of the library
    // itself; shuffle is expected without condition.
    const bool deflate = H5Zfilter_avail(H5Z_FILTER_DEFLATE) > 0;
    EXPECT_EQ(value("H5Zfilter_avail", {"H5Z_FILTER_DEFLATE"}), deflate ? 1 : 0);
    EXPECT_EQ(value("H5Zfilter_avail", {"H5Z_FILTER_SHUFFLE"}), 1);
    // Starting from 0 makes the encode check below fail if this direct call never fills the flags
    // in.
    unsigned flags = 0;
    H5Zget_filter_info(H5Z_FILTER_FLETCHER32, &flags);
    EXPECT_EQ(value("H5Zget_filter_info", {"H5Z_FILTER_FLETCHER32"}), flags);
    // Without this, two equal zeros would satisfy the comparison above.
    EXPECT_NE(flags & H5Z_FILTER_CONFIG_ENCODE_ENABLED, 0u);
    // No filter is registered under 0: the library says so in its own words.
    CallResult none = call(1, "H5Zget_filter_info", {"H5Z_FILTER_ALL"});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error->identifier, "KORVEL:h5bridge:H5Zget_filter_info:failure");
    EXPECT_THAT(none.error->message, testing::StartsWith("The HDF5 library encountered an error:  \""));
    // Unlike H5Z_FILTER_ALL, which passes the name lookup and fails in the library, this name is
    // refused by the lookup itself.
    EXPECT_RAISES(call(1, "H5Zfilter_avail", {"H5Z_FILTER_NONE"}), "KORVEL:h5bridge:hdf5_enum_get_value:badStringInput",
                  "Unable to match \"H5Z_FILTER_NONE\" to any allowed string inputs.");
}
