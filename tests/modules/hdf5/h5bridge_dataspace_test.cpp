// Dataspaces and selections through the module; the selections are checked
// against numpy's indexing of the same shape.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "h5bridge_fixture.h"

using namespace h5test;
using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

// The list fills the array column by column: matrix(2, 3, {0, 1, 2, 3, 5, 7}) has the columns (0,
// 1), (2, 3) and (5, 7). The copy runs to the end of the list without looking at m and n, so a
// list must never hold more than m * n values.
Arg matrix(size_t m, size_t n, std::initializer_list<double> columnMajor) {
    krArray* a = krCreateDoubleMatrix_730(m, n, krREAL);
    std::copy(columnMajor.begin(), columnMajor.end(), krGetPr(a));
    return Arg(a);
}

// The result is flat, in storage order, and says nothing of the shape. That is why several checks
// below pair it with dims().
std::vector<double> values(const krArray* a) { return data<double>(a); }

}  // namespace

TEST_F(H5bridgeTest, SimpleExtents) {
    // With none() as the maximum, the current size becomes the maximum too, which the third output
    // confirms below.
    const double fixed = value("H5Screate_simple", {2.0, row({3, 4}), none()});
    CallResult extent = call(3, "H5Sget_simple_extent_dims", {fixed});
    ASSERT_TRUE(extent.ok());
    EXPECT_EQ(krGetScalar(extent.output(0)), 2);
    EXPECT_THAT(values(extent.output(1)), ElementsAre(3, 4));
    // The sizes come back as a 1-by-rank row.
    EXPECT_THAT(dims(extent.output(1)), ElementsAre(1, 2));
    EXPECT_THAT(values(extent.output(2)), ElementsAre(3, 4));
    EXPECT_EQ(value("H5Sget_simple_extent_npoints", {fixed}), 12);
    EXPECT_EQ(value("H5Sget_simple_extent_type", {fixed}), H5S_SIMPLE);
    EXPECT_EQ(value("H5Sis_simple", {fixed}), 1);

    // The sizes may be a column as well as a row. A maximum of -1 means unlimited and has to read
    // back as -1, not as the huge unsigned value HDF5 keeps for it.
    const double growing = value("H5Screate_simple", {2.0, matrix(2, 1, {3, 4}), row({10, -1})});
    CallResult grown = call(3, "H5Sget_simple_extent_dims", {growing});
    EXPECT_THAT(values(grown.output(2)), ElementsAre(10, -1));
    // Setting the extent replaces the rank as well as the sizes: the space goes from rank 2 to
    // rank 1, with 7 elements and no upper limit.
    ASSERT_TRUE(call(0, "H5Sset_extent_simple", {growing, 1.0, row({7}), row({-1})}).ok());
    EXPECT_THAT(values(call(3, "H5Sget_simple_extent_dims", {growing}).output(2)), ElementsAre(-1));
    EXPECT_RAISES(call(0, "H5Sset_extent_simple", {growing, 2.0, row({7}), none()}),
                  "KORVEL:h5bridge:H5Sset_extent_simple:failure",
                  "The rank of the dataspace does not correspond to the length of the dims argument.");
    // The destination comes first. The growing space gives up its 7 elements for the 3 by 4 of the
    // fixed one, hence 12 below.
    ASSERT_TRUE(call(0, "H5Sextent_copy", {growing, fixed}).ok());
    EXPECT_EQ(value("H5Sget_simple_extent_npoints", {growing}), 12);

    // A scalar space has rank 0, so there are no sizes to report and both size outputs are empty
    // arrays.
    const double scalar = value("H5Screate", {"H5S_SCALAR"});
    CallResult scalarExtent = call(3, "H5Sget_simple_extent_dims", {scalar});
    ASSERT_TRUE(scalarExtent.ok());
    EXPECT_EQ(krGetScalar(scalarExtent.output(0)), 0);
    EXPECT_TRUE(krIsEmpty(scalarExtent.output(1)));
    EXPECT_TRUE(krIsEmpty(scalarExtent.output(2)));
    // Enumerations are accepted by number as well as by name; 2 is the value of H5S_NULL.
    const double nullSpace = value("H5Screate", {2.0});
    EXPECT_EQ(value("H5Sget_simple_extent_type", {nullSpace}), H5S_NULL);
    // The extent is removed from a copy, so the fixed space keeps its own. A space without an
    // extent reports itself as null.
    const double copy = value("H5Scopy", {fixed});
    ASSERT_TRUE(call(0, "H5Sset_extent_none", {copy}).ok());
    EXPECT_EQ(value("H5Sget_simple_extent_type", {copy}), H5S_NULL);

    EXPECT_RAISES(call(1, "H5Screate_simple", {2.0, row({3, 4, 5}), none()}),
                  "KORVEL:h5bridge:H5Screate_simple:rankDoesNotMatchDimsSize",
                  "The given rank does not match the length of the dims argument.");
    // Four elements would agree with the rank of 4, but they form a 2-by-2 array. Counting
    // elements is therefore not enough: the sizes have to be a vector.
    EXPECT_RAISES(call(1, "H5Screate_simple", {4.0, matrix(2, 2, {1, 2, 3, 4}), none()}),
                  "KORVEL:h5bridge:H5Screate_simple:rankDoesNotMatchDimsSize",
                  "The given rank does not match the length of the dims argument.");
    EXPECT_RAISES(call(1, "H5Screate_simple", {2.0, row({3, 4}), row({5})}),
                  "KORVEL:h5bridge:H5Screate_simple:rankDoesNotMatchMaxDimsSize",
                  "The given rank does not match the length of the maxdims argument.");
    EXPECT_RAISES(call(1, "H5Screate", {"H5S_NO_CLASS"}), "KORVEL:h5bridge:hdf5_enum_get_value:badStringInput",
                  "Unable to match \"H5S_NO_CLASS\" to any allowed string inputs.");
    // The lengths agree with the rank here, so the mismatch errors above do not apply and the
    // general failure identifier is expected.
    CallResult refused = call(1, "H5Screate_simple", {1.0, row({5}), row({4})});  // maximum below the size
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error->identifier, "KORVEL:h5bridge:H5Screate_simple:failure");

    // Closing ends an identifier for good, so a second close of the same one has to report an
    // error.
    for (double id : {fixed, growing, scalar, nullSpace, copy}) ASSERT_TRUE(call(0, "H5Sclose", {id}).ok());
    EXPECT_FALSE(call(0, "H5Sclose", {fixed}).ok());
}

TEST_F(H5bridgeTest, SelectionsMatchNumpyIndexing) {
    const double space = value("H5Screate_simple", {2.0, row({6, 8}), none()});
    // Start [1 2], stride [2 1], count [3 3]: numpy's a[1:6:2, 2:5].
    ASSERT_TRUE(call(0, "H5Sselect_hyperslab", {space, "H5S_SELECT_SET", row({1, 2}), row({2, 1}), row({3, 3}), none()})
                    .ok());
    EXPECT_EQ(value("H5Sget_select_type", {space}), H5S_SEL_HYPERSLABS);
    // Rows 1, 3 and 5 crossed with columns 2, 3 and 4 give 9 elements. The printed numbers are the
    // count, the smallest row and column, then the largest row and column; the checks that follow
    // expect the same figures from the module.
    auto oracle = korvel::test::runOracle(
        "import numpy as np\na = np.zeros((6, 8), bool)\na[1:6:2, 2:5] = True\nr, c = np.nonzero(a)\n"
        "print(a.sum(), r.min(), c.min(), r.max(), c.max())\n");
    ASSERT_EQ(oracle.exitCode, 0) << oracle.err;
    EXPECT_EQ(oracle.out, "9 1 2 5 4\n");
    EXPECT_EQ(value("H5Sget_select_npoints", {space}), 9);
    CallResult bounds = call(2, "H5Sget_select_bounds", {space});
    ASSERT_TRUE(bounds.ok());
    // Both corners are zero-based and inclusive. The far one is start + (count - 1) * stride: 1 +
    // 2 * 2 = 5 and 2 + 2 * 1 = 4.
    EXPECT_THAT(values(bounds.output(0)), ElementsAre(1, 2));
    EXPECT_THAT(values(bounds.output(1)), ElementsAre(5, 4));
    EXPECT_THAT(dims(bounds.output(1)), ElementsAre(1, 2));
    EXPECT_EQ(value("H5Sselect_valid", {space}), 1);

    // Blocks: [] stride and a block of 2-by-2 at two places (OR).
    ASSERT_TRUE(call(0, "H5Sselect_hyperslab", {space, "H5S_SELECT_SET", row({0, 0}), none(), row({1, 1}), row({2, 2})})
                    .ok());
    // The H5S_SELECT_SET before this dropped the nine elements, leaving the block from (0, 0) to
    // (1, 1). OR adds the one from (4, 6) to (5, 7); the two do not touch, so they stay two
    // blocks.
    ASSERT_TRUE(call(0, "H5Sselect_hyperslab", {space, "H5S_SELECT_OR", row({4, 6}), none(), row({1, 1}), row({2, 2})})
                    .ok());
    EXPECT_EQ(value("H5Sget_select_hyper_nblocks", {space}), 2);
    // The arguments after the space are the first block and the number of blocks. Each block
    // yields its first corner and then its opposite corner, so two blocks of rank 2 give 2 * 2 * 2
    // = 8 values in one column.
    CallResult blocks = call(1, "H5Sget_select_hyper_blocklist", {space, 0.0, 2.0});
    ASSERT_TRUE(blocks.ok());
    EXPECT_THAT(values(blocks.output(0)), ElementsAre(0, 0, 1, 1, 4, 6, 5, 7));
    EXPECT_THAT(dims(blocks.output(0)), ElementsAre(8, 1));
    EXPECT_RAISES(call(0, "H5Sselect_hyperslab", {space, 0.0, row({0, 0}), row({1}), row({1, 1}), none()}),
                  "KORVEL:h5bridge:H5Sselect_hyperslab:failure",
                  "The rank of the dataspace does not correspond to the length of the stride argument.");
    EXPECT_RAISES(call(0, "H5Sselect_hyperslab", {space, 0.0, row({0}), none(), row({1, 1}), none()}),
                  "KORVEL:h5bridge:H5Sselect_hyperslab:failure",
                  "The rank of the dataspace does not correspond to the length of the start argument.");

    // Points: one per column of a rank-by-N array.
    ASSERT_TRUE(call(0, "H5Sselect_elements", {space, "H5S_SELECT_SET", matrix(2, 3, {0, 1, 2, 3, 5, 7})}).ok());
    // Selecting points with H5S_SELECT_SET replaces the hyperslab blocks, so the type changes and
    // only the three points count.
    EXPECT_EQ(value("H5Sget_select_type", {space}), H5S_SEL_POINTS);
    EXPECT_EQ(value("H5Sget_select_elem_npoints", {space}), 3);
    // The start is zero-based: starting at 1 skips the point (0, 1) and returns (2, 3) and (5, 7),
    // again one per column.
    CallResult points = call(1, "H5Sget_select_elem_pointlist", {space, 1.0, 2.0});
    ASSERT_TRUE(points.ok());
    EXPECT_THAT(dims(points.output(0)), ElementsAre(2, 2));
    EXPECT_THAT(values(points.output(0)), ElementsAre(2, 3, 5, 7));
    // Starting at 1, three entries would reach past the third and last point.
    EXPECT_RAISES(call(1, "H5Sget_select_elem_pointlist", {space, 1.0, 3.0}),
                  "KORVEL:h5bridge:H5Sget_select_elem_pointlist:beyondSelection",
                  "The requested entries lie beyond the 3 of the selection.");
    // The selection now consists of points and has no blocks at all. The huge count must be
    // refused for its range, as a list of that length would need 4e15 coordinates.
    EXPECT_RAISES(call(1, "H5Sget_select_hyper_blocklist", {space, 0.0, 1e15}),
                  "KORVEL:h5bridge:H5Sget_select_hyper_blocklist:beyondSelection",
                  "The requested entries lie beyond the 0 of the selection.");
    EXPECT_RAISES(call(0, "H5Sselect_elements", {space, 0.0, row({1, 2, 3, 4, 5})}),
                  "KORVEL:h5bridge:H5Sselect_elements:incorrectNumberOfElements",
                  "The number of supplied elements (5) is incorrect.  The coordinate parameter should be mxn, where m "
                  "is the rank of the dataspace (2 in this case) and n is the number of points in the selection.");

    // An offset moves the selection; out of the extent it is no longer valid.
    ASSERT_TRUE(call(0, "H5Soffset_simple", {space, row({-1, 0})}).ok());
    // Moving up by one row takes the point (0, 1) to row -1, outside the extent.
    EXPECT_EQ(value("H5Sselect_valid", {space}), 0);
    EXPECT_RAISES(call(0, "H5Soffset_simple", {space, row({1, 2, 3})}), "KORVEL:h5bridge:H5Soffset_simple:failure",
                  "The rank of the dataspace does not correspond to the length of the offset.");

    ASSERT_TRUE(call(0, "H5Sselect_none", {space}).ok());
    EXPECT_EQ(value("H5Sget_select_npoints", {space}), 0);
    ASSERT_TRUE(call(0, "H5Sselect_all", {space}).ok());
    // Selecting everything covers the whole extent, 6 * 8 = 48 elements.
    EXPECT_EQ(value("H5Sget_select_npoints", {space}), 48);
    ASSERT_TRUE(call(0, "H5Sclose", {space}).ok());

    // Rank 0 leaves no coordinates to name a point with, so the rank itself is refused before the
    // number of coordinates matters.
    const double scalar = value("H5Screate", {0.0});
    EXPECT_RAISES(call(0, "H5Sselect_elements", {scalar, 0.0, row({0})}), "KORVEL:h5bridge:H5Sselect_elements:invalidRank",
                  "The dataspace rank is invalid.");
    ASSERT_TRUE(call(0, "H5Sclose", {scalar}).ok());
    EXPECT_EQ(openObjects(), 0);
}

// A dataspace whose extent H5Sset_extent_none took away makes attributes
// and datasets of no elements, which stay so when the file is read again
// after the library restarts: libhdf5 itself stores them as scalar ones,
// which then read back with one element of the none stored, their writes
// and opens going past the stored bytes (a crash, in the C API too).
TEST_F(H5bridgeTest, ExtentsTakenAwayMakeNullAttributesAndDatasets) {
    korvel::test::TempDir dir;
    const std::string path = (dir / "null.h5").string();
    // The work runs in a child process, so a crash there shows up as a failed exit code, and
    // closing the library does not disturb this process. The callback's return value is the exit
    // code: 10 and 11 mark a setup step that failed, otherwise it is the number of problems found.
    const auto child = korvel::test::runInChild([&] {
        const double file = value("H5Fcreate", {path, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
        const double scalar = value("H5Screate", {"H5S_SCALAR"});
        const double simple = value("H5Screate_simple", {1.0, row({3}), none()});
        const double copied = value("H5Screate_simple", {2.0, row({2, 2}), none()});
        for (double space : {scalar, simple}) {
            if (!call(0, "H5Sset_extent_none", {space}).ok()) return 10;
        }
        // (An extent copied from one taken away is taken away alike.)
        if (!call(0, "H5Sextent_copy", {copied, simple}).ok()) return 11;
        // Three routes to a missing extent: removed from a scalar space, removed from a simple
        // one, and copied from a space that had already lost its own.
        const double spaces[] = {scalar, simple, copied};
        for (int i = 0; i < 3; ++i) {
            const std::string n = std::to_string(i);
            // The identifier of each new object is closed at once, so none of them is still held
            // when the file is closed.
            call(0, "H5Aclose", {value("H5Acreate", {file, "a" + n, "H5T_STD_I32LE", spaces[i], "H5P_DEFAULT"})});
            call(0, "H5Dclose", {value("H5Dcreate", {file, "d" + n, "H5T_STD_I32LE", spaces[i], "H5P_DEFAULT"})});
            call(0, "H5Sclose", {spaces[i]});
        }
        call(0, "H5Fclose", {file});
        // Restarting the library discards what it holds in memory, so the spaces checked below
        // have to come from the file. Identifiers from before this point must not be used again.
        call(0, "H5close", {});
        call(0, "H5open", {});
        const double again = value("H5Fopen", {path, "H5F_ACC_RDWR", "H5P_DEFAULT"});
        // Problems are counted instead of ending the run, so every object is tried even after one
        // fails.
        int problems = 0;
        for (int i = 0; i < 3; ++i) {
            const std::string n = std::to_string(i);
            const double attribute = value("H5Aopen", {again, "a" + n, "H5P_DEFAULT"});
            const double dataset = value("H5Dopen", {again, "d" + n});
            for (const double space : {value("H5Aget_space", {attribute}), value("H5Dget_space", {dataset})}) {
                if (value("H5Sget_simple_extent_type", {space}) != H5S_NULL) ++problems;
                call(0, "H5Sclose", {space});
            }
            // The buffer holds one element although the objects hold none. The writes still have
            // to succeed.
            Arg one(krCreateNumericMatrix_730(1, 1, krINT32_CLASS, krREAL));
            if (!call(0, "H5Awrite", {attribute, "H5T_NATIVE_INT32", one}).ok()) ++problems;
            if (!call(0, "H5Dwrite", {dataset, "H5T_NATIVE_INT32", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", one}).ok()) ++problems;
            call(0, "H5Aclose", {attribute});
            call(0, "H5Dclose", {dataset});
        }
        call(0, "H5Fclose", {again});
        return problems;
    });
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    // The h5dump tool reads the file without the module, which shows what was really stored. With
    // -H it prints only the headers, which include the dataspaces.
    const auto dump = korvel::test::runProcess({"/usr/bin/h5dump", "-H", path});
    ASSERT_EQ(dump.exitCode, 0) << dump.err;
    size_t nulls = 0;
    // Each match moves the search on by one character, so every occurrence is counted once. Three
    // attributes and three datasets make 6.
    for (size_t at = dump.out.find("DATASPACE  NULL"); at != std::string::npos; at = dump.out.find("DATASPACE  NULL", at + 1)) ++nulls;
    EXPECT_EQ(nulls, 6u) << dump.out;
    EXPECT_EQ(dump.out.find("SCALAR"), std::string::npos) << dump.out;
}
