// Memory selections of a type the module converts element by element (a
// compound), where the module walks the selection itself instead of
// handing the array to the library: the offset applied as the library
// applies it, and a selection outside its extent refused before anything
// is walked. (Number types go through the library's own scatter; the
// differential test holds them to the C API.) And combined hyperslab
// selections the library describes wrongly, refused wherever the library
// would walk them.
#include <gmock/gmock.h>
#include <hdf5.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "h5bridge_fixture.h"
#include "libkr_host.h"

using namespace h5test;
using korvel::test::TempDir;
using testing::ElementsAre;

namespace {

struct Pair {
    int32_t a;
    double b;
};

class H5bridgeSelectionTest : public H5bridgeTest {
protected:
    // Six pairs {10 + i, 0.5 + i} in a dataset "pairs", made by the C API.
    void SetUp() override {
        registerStructureFunctions();
        const hid_t file = H5Fcreate(path().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(Pair));
        H5Tinsert(type, "a", HOFFSET(Pair, a), H5T_NATIVE_INT32);
        H5Tinsert(type, "b", HOFFSET(Pair, b), H5T_NATIVE_DOUBLE);
        const hsize_t six = 6;
        const hid_t space = H5Screate_simple(1, &six, nullptr);
        const hid_t dataset = H5Dcreate2(file, "pairs", type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        Pair pairs[6];
        for (int i = 0; i < 6; ++i) pairs[i] = {10 + i, 0.5 + i};
        ASSERT_GE(H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, pairs), 0);
        H5Dclose(dataset);
        H5Sclose(space);
        H5Tclose(type);
        ASSERT_GE(H5Fclose(file), 0);
        file_ = value("H5Fopen", {path(), "H5F_ACC_RDWR", "H5P_DEFAULT"});
        dataset_ = value("H5Dopen", {file_, "pairs"});
        memoryType_ = value("H5KVget_mem_datatype", {dataset_});
    }
    void TearDown() override {
        call(0, "H5Tclose", {memoryType_});
        call(0, "H5Dclose", {dataset_});
        call(0, "H5Fclose", {file_});
        H5bridgeTest::TearDown();
    }
    std::string path() const { return (dir_ / "pairs.h5").string(); }

    // A memory dataspace of n elements with the points selected and moved
    // by offset; a file dataspace of the dataset's first `count` elements.
    double memorySpace(double n, std::initializer_list<double> points, double offset) {
        const double space = value("H5Screate_simple", {1.0, row({n}), none()});
        krArray* coordinates = krCreateDoubleMatrix_730(1, points.size(), krREAL);
        std::copy(points.begin(), points.end(), krGetPr(coordinates));
        EXPECT_TRUE(call(0, "H5Sselect_elements", {space, "H5S_SELECT_SET", Arg(coordinates)}).ok());
        EXPECT_TRUE(call(0, "H5Soffset_simple", {space, row({offset})}).ok());
        return space;
    }
    double fileSpace(double count) {
        const double space = value("H5Dget_space", {dataset_});
        EXPECT_TRUE(call(0, "H5Sselect_hyperslab", {space, "H5S_SELECT_SET", row({0}), none(), row({count}), none()}).ok());
        return space;
    }
    CallResult read(Arg memory, Arg file) {
        return call(1, "H5Dread", {dataset_, memoryType_, memory, file, "H5P_DEFAULT"});
    }
    // The pairs of a structure whose fields hold n values each.
    static Arg pairs(std::vector<int32_t> a, std::vector<double> b) {
        const char* names[] = {"a", "b"};
        krArray* s = krCreateStructMatrix_730(1, 1, 2, names);
        krArray* as = krCreateNumericMatrix_730(1, a.size(), krINT32_CLASS, krREAL);
        std::copy(a.begin(), a.end(), static_cast<int32_t*>(krGetData(as)));
        krArray* bs = krCreateDoubleMatrix_730(1, b.size(), krREAL);
        std::copy(b.begin(), b.end(), krGetPr(bs));
        krSetFieldByNumber_730(s, 0, 0, as);
        krSetFieldByNumber_730(s, 0, 1, bs);
        return Arg(s);
    }
    CallResult write(Arg memory, Arg file, Arg values) {
        return call(0, "H5Dwrite", {dataset_, "H5KV_DEFAULT", memory, file, "H5P_DEFAULT", values});
    }

    // A write and a read through the memory dataspace, of the file's first
    // `count` elements, refused as outside its extent before anything is
    // walked or written.
    void expectRefused(double memory, double count) {
        const size_t n = size_t(value("H5Sget_simple_extent_npoints", {memory}));
        EXPECT_RAISES(write(memory, fileSpace(count), pairs(std::vector<int32_t>(n, 1), std::vector<double>(n, 1))),
                      "KORVEL:h5bridge:H5Dwrite:selectionOutsideExtent",
                      "The dataspace's selection and offset are not within its extent.");
        EXPECT_EQ(read(memory, fileSpace(count)).error->identifier, "KORVEL:h5bridge:H5Dread:selectionOutsideExtent");
    }
    void expectNothingWritten() {
        CallResult all = read("H5S_ALL", "H5S_ALL");
        ASSERT_TRUE(all.ok());
        EXPECT_THAT(data<int32_t>(krGetField_730(all.output(0), 0, "a")), ElementsAre(10, 11, 12, 13, 14, 15));
    }

    TempDir dir_;
    double file_ = -1, dataset_ = -1, memoryType_ = -1;
};

TEST_F(H5bridgeSelectionTest, TheOffsetMovesTheWalkedElementsAsTheLibraryMovesThem) {
    // Points {0, 1} of four moved by 2 stand for memory elements 2 and 3.
    CallResult r = read(memorySpace(4, {0, 1}, 2), fileSpace(2));
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_THAT(data<int32_t>(krGetField_730(r.output(0), 0, "a")), ElementsAre(0, 0, 10, 11));
    EXPECT_THAT(data<double>(krGetField_730(r.output(0), 0, "b")), ElementsAre(0, 0, 0.5, 1.5));

    // Moved back by one: points {3, 2} stand for elements 2 and 1, in that
    // order of the file's elements.
    r = read(memorySpace(4, {3, 2}, -1), fileSpace(2));
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_THAT(data<int32_t>(krGetField_730(r.output(0), 0, "a")), ElementsAre(0, 11, 10, 0));

    ASSERT_TRUE(write(memorySpace(4, {0, 1}, 2), fileSpace(2), pairs({1, 2, 3, 4}, {-1, -2, -3, -4})).ok());
    r = read("H5S_ALL", "H5S_ALL");
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_THAT(data<int32_t>(krGetField_730(r.output(0), 0, "a")), ElementsAre(3, 4, 12, 13, 14, 15));
    EXPECT_THAT(data<double>(krGetField_730(r.output(0), 0, "b")), ElementsAre(-3, -4, 2.5, 3.5, 4.5, 5.5));
}

TEST_F(H5bridgeSelectionTest, ASelectionOutsideItsExtentIsRefusedBeforeAnythingIsWalked) {
    // Each leaves the two points selected beyond the memory extent; a
    // write would walk them over the end of its buffer.
    const struct {
        const char* label;
        std::function<double()> space;
    } cases[] = {
        {"an offset past the end", [&] { return memorySpace(4, {0, 1}, 3); }},
        {"an offset below the start", [&] { return memorySpace(4, {0, 1}, -1); }},
        {"an extent shrunk under the points",
         [&] {
             const double space = memorySpace(6, {4, 5}, 0);
             EXPECT_TRUE(call(0, "H5Sset_extent_simple", {space, 1.0, row({3}), none()}).ok());
             return space;
         }},
        {"a point just past the end", [&] { return memorySpace(4, {3, 4}, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        expectRefused(c.space(), 2);
    }
    expectNothingWritten();
}

TEST_F(H5bridgeSelectionTest, AnOffsetIsLeftOutOfTheLeadingDimensionsWhereTheLibraryLeavesItOut) {
    // A point of a 2-by-6 dataspace, the offset set after any extent.
    using Values = std::initializer_list<double>;
    const auto pointMoved = [&](Values dims, Values point, Values extent, Values offset) {
        const double space = value("H5Screate_simple", {2.0, row(dims), none()});
        krArray* coordinates = krCreateDoubleMatrix_730(2, 1, krREAL);
        std::copy(point.begin(), point.end(), krGetPr(coordinates));
        EXPECT_TRUE(call(0, "H5Sselect_elements", {space, "H5S_SELECT_SET", Arg(coordinates)}).ok());
        if (extent.size() != 0) {
            EXPECT_TRUE(call(0, "H5Sset_extent_simple", {space, 2.0, row(extent), none()}).ok());
        }
        EXPECT_TRUE(call(0, "H5Soffset_simple", {space, row(offset)}).ok());
        return space;
    };
    // Into one element of the file, the point (1, 3) moved by (-1, 1) is
    // placed at (1, 4): the library moves it in the last dimension alone.
    CallResult r = read(pointMoved({2, 6}, {1, 3}, {}, {-1, 1}), fileSpace(1));
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_THAT(data<int32_t>(krGetField_730(r.output(0), 0, "a")), ElementsAre(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0));

    // The point (3, 2) left outside an extent shrunk to 2 by 6 is brought
    // back within it by the offset (-2, 0), which the library checks, and
    // placed at (3, 2), which it does not: twenty elements into a buffer
    // of twelve.
    expectRefused(pointMoved({4, 6}, {3, 2}, {2, 6}, {-2, 0}), 1);
    expectNothingWritten();
}

// Variable-length data read through a memory selection the library moves
// in its last dimensions alone lies where the library put it, and only
// there: the reclaim of what the read allocated must walk those elements.
// A reclaim walking the selection moved by the whole offset meets empty
// elements (or none of the buffer's) and leaves the read ones allocated,
// which the blocks still held after the call show.
TEST_F(H5bridgeSelectionTest, VariableLengthDataReadMovedInItsLastDimensionsAloneIsAllGivenBack) {
    // Six sequences of doubles, element i holding i + 1 numbers from 10 i.
    const std::string sequences = (dir_ / "sequences.h5").string();
    {
        const hid_t file = H5Fcreate(sequences.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hid_t type = H5Tvlen_create(H5T_NATIVE_DOUBLE);
        const hsize_t six = 6;
        const hid_t space = H5Screate_simple(1, &six, nullptr);
        const hid_t dataset = H5Dcreate2(file, "s", type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        double numbers[6][6];
        hvl_t elements[6];
        for (int i = 0; i < 6; ++i) {
            for (int j = 0; j <= i; ++j) numbers[i][j] = 10 * i + j;
            elements[i] = {size_t(i + 1), numbers[i]};
        }
        ASSERT_GE(H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, elements), 0);
        H5Dclose(dataset);
        H5Sclose(space);
        H5Tclose(type);
        ASSERT_GE(H5Fclose(file), 0);
    }
    const double file = value("H5Fopen", {sequences, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    const double dataset = value("H5Dopen", {file, "s"});
    const double type = value("H5Dget_type", {dataset});

    using Values = std::initializer_list<double>;
    const struct {
        const char* label;
        Values dims, start, count, offset;
        double fileCount;
        // Where the library places the file's first elements (in the
        // library's order), not where the whole offset points.
        std::vector<size_t> placed;
    } cases[] = {
        {"a point of 2 by 6 moved by (-1, 1) into one element", {2, 6}, {1, 3}, {1, 1}, {-1, 1}, 1, {10}},
        {"a row of 2 by 2 by 4 moved by (-1, -1, 1) into three elements",
         {2, 2, 4},
         {1, 1, 0},
         {1, 1, 3},
         {-1, -1, 1},
         3,
         {13, 14, 15}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const double rank = double(c.dims.size());
        const double memory = value("H5Screate_simple", {rank, row(c.dims), none()});
        ASSERT_TRUE(call(0, "H5Sselect_hyperslab", {memory, "H5S_SELECT_SET", row(c.start), none(), row(c.count), none()}).ok());
        ASSERT_TRUE(call(0, "H5Soffset_simple", {memory, row(c.offset)}).ok());
        const double fileSpace = value("H5Dget_space", {dataset});
        ASSERT_TRUE(
            call(0, "H5Sselect_hyperslab", {fileSpace, "H5S_SELECT_SET", row({0}), none(), row({c.fileCount}), none()}).ok());

        const size_t blocks = korvel::kr::liveBlockCount();
        {
            CallResult r = call(1, "H5Dread", {dataset, type, memory, fileSpace, "H5P_DEFAULT"});
            ASSERT_TRUE(r.ok()) << r.error->message;
            const krArray* cells = r.output(0);
            ASSERT_EQ(krGetNumberOfElements(cells), size_t(value("H5Sget_simple_extent_npoints", {memory})));
            // The module's arrays are column-major over the library's
            // order reversed: a cell's index is the library's row-major one.
            for (size_t i = 0; i < krGetNumberOfElements(cells); ++i) {
                const auto at = std::find(c.placed.begin(), c.placed.end(), i);
                const krArray* cell = krGetCell_730(cells, i);
                if (at == c.placed.end()) {
                    EXPECT_TRUE(!cell || krIsEmpty(cell)) << "element " << i;
                    continue;
                }
                const size_t k = size_t(at - c.placed.begin());
                ASSERT_TRUE(cell) << "element " << i;
                std::vector<double> expected;
                for (size_t j = 0; j <= k; ++j) expected.push_back(double(10 * k + j));
                EXPECT_EQ(data<double>(cell), expected) << "element " << i;
            }
        }
        EXPECT_EQ(korvel::kr::liveBlockCount(), blocks) << "blocks the read allocated and never gave back";
        call(0, "H5Sclose", {fileSpace});
        call(0, "H5Sclose", {memory});
    }
    call(0, "H5Tclose", {type});
    call(0, "H5Dclose", {dataset});
    call(0, "H5Fclose", {file});
}

// A memory selection of points in fewer dimensions than a file selection
// of the same shape libhdf5 takes as one of the file's rank, copying each
// point's coordinates for that rank out of a list holding fewer: past its
// end (AddressSanitizer sees the read). Such a read or write is refused
// before the library is given it; blocks in fewer dimensions are read as
// the library projects them, soundly.
TEST_F(H5bridgeSelectionTest, PointsInFewerDimensionsThanTheFileSelectionAreRefused) {
    const std::string grid = (dir_ / "grid.h5").string();
    {
        const hid_t file = H5Fcreate(grid.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        for (const auto& [name, rows, columns] : {std::tuple{"grid", 2, 3}, std::tuple{"one", 1, 1}}) {
            const hsize_t dims[] = {hsize_t(rows), hsize_t(columns)};
            const hid_t space = H5Screate_simple(2, dims, nullptr);
            const hid_t dataset = H5Dcreate2(file, name, H5T_NATIVE_INT32, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
            const int32_t values[] = {10, 11, 12, 13, 14, 15};
            ASSERT_GE(H5Dwrite(dataset, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), 0);
            H5Dclose(dataset);
            H5Sclose(space);
        }
        ASSERT_GE(H5Fclose(file), 0);
    }
    const double file = value("H5Fopen", {grid, "H5F_ACC_RDWR", "H5P_DEFAULT"});
    const double gridSet = value("H5Dopen", {file, "grid"}), oneSet = value("H5Dopen", {file, "one"});
    // Element (1, 2) of the grid, and the one of "one" through its own dataspace.
    const double element = value("H5Dget_space", {gridSet});
    krArray* at = krCreateDoubleMatrix_730(2, 1, krREAL);
    krGetPr(at)[0] = 1;
    krGetPr(at)[1] = 2;
    ASSERT_TRUE(call(0, "H5Sselect_elements", {element, "H5S_SELECT_SET", Arg(at)}).ok());
    const struct {
        const char* label;
        double dataset;
        Arg file;
    } cases[] = {{"a point of the grid", gridSet, element}, {"the dataset's own dataspace", oneSet, "H5S_ALL"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const double memory = memorySpace(4, {1}, 0);
        EXPECT_RAISES(call(1, "H5Dread", {c.dataset, "H5T_NATIVE_INT32", memory, c.file, "H5P_DEFAULT"}),
                      "KORVEL:h5bridge:H5Dread:pointsInFewerDimensions",
                      "The memory dataspace's points lie in fewer dimensions than the file dataspace's selection of the "
                      "same shape, and the library reads their coordinates past its list of them.");
        krArray* values = krCreateNumericMatrix_730(1, 4, krINT32_CLASS, krREAL);
        EXPECT_EQ(call(0, "H5Dwrite", {c.dataset, "H5T_NATIVE_INT32", memory, c.file, "H5P_DEFAULT", Arg(values)})
                      .error->identifier,
                  "KORVEL:h5bridge:H5Dwrite:pointsInFewerDimensions");
    }
    // The same element through a block of one: read where it lies.
    const double block = value("H5Screate_simple", {1.0, row({4}), none()});
    ASSERT_TRUE(call(0, "H5Sselect_hyperslab", {block, "H5S_SELECT_SET", row({1}), none(), row({1}), none()}).ok());
    CallResult r = call(1, "H5Dread", {gridSet, "H5T_NATIVE_INT32", block, element, "H5P_DEFAULT"});
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_THAT(data<int32_t>(r.output(0)), ElementsAre(0, 15, 0, 0));
    // Nothing was written.
    r = call(1, "H5Dread", {gridSet, "H5T_NATIVE_INT32", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_THAT(data<int32_t>(r.output(0)), ElementsAre(10, 11, 12, 13, 14, 15));
    for (const double id : {gridSet, oneSet}) call(0, "H5Dclose", {id});
    call(0, "H5Fclose", {file});
}


// libhdf5 looks a chunked dataset's chunks up by coordinates of the
// dataset's rank read out of the file selection: through a file dataspace
// of fewer dimensions it takes bytes it never set for the rest (under
// valgrind: uninitialised values in its chunk look-up; the elements
// written then depend on them), through one of more it may never return.
// Such a transfer is refused; a contiguous dataset, which the library
// reads through the dataspace's own order, and a chunked one through a
// dataspace of its rank, are transferred.
TEST_F(H5bridgeSelectionTest, ChunkedDatasetsThroughAFileDataspaceOfAnotherRankAreRefused) {
    const std::string path = (dir_ / "chunks.h5").string();
    {
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hsize_t dims[] = {4, 5}, chunk[] = {2, 2};
        const hid_t space = H5Screate_simple(2, dims, nullptr);
        const hid_t chunked = H5Pcreate(H5P_DATASET_CREATE);
        ASSERT_GE(H5Pset_chunk(chunked, 2, chunk), 0);
        double values[20];
        for (int i = 0; i < 20; ++i) values[i] = 100 + i;
        for (const auto& [name, dcpl] : {std::pair{"chunked", chunked}, std::pair{"contiguous", hid_t(H5P_DEFAULT)}}) {
            const hid_t dataset = H5Dcreate2(file, name, H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
            ASSERT_GE(H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), 0);
            H5Dclose(dataset);
        }
        H5Pclose(chunked);
        H5Sclose(space);
        ASSERT_GE(H5Fclose(file), 0);
    }
    const double file = value("H5Fopen", {path, "H5F_ACC_RDWR", "H5P_DEFAULT"});
    const double chunkedSet = value("H5Dopen", {file, "chunked"}), contiguousSet = value("H5Dopen", {file, "contiguous"});
    const double four = value("H5Screate_simple", {1.0, row({4}), none()});
    const double deep = value("H5Screate_simple", {3.0, row({1, 4, 5}), none()});
    const double memory = value("H5Screate_simple", {1.0, row({4}), none()});
    ASSERT_TRUE(call(0, "H5Sselect_hyperslab", {deep, "H5S_SELECT_SET", row({0, 0, 0}), none(), row({1, 1, 4}), none()}).ok());
    for (const double fileSpace : {four, deep}) {
        SCOPED_TRACE(fileSpace == four ? "rank 1" : "rank 3");
        EXPECT_RAISES(call(1, "H5Dread", {chunkedSet, "H5T_NATIVE_DOUBLE", memory, fileSpace, "H5P_DEFAULT"}),
                      "KORVEL:h5bridge:H5Dread:fileSpaceOfAnotherRank",
                      "The file dataspace's rank is not the chunked dataset's.");
        krArray* values = krCreateDoubleMatrix_730(1, 4, krREAL);
        for (size_t i = 0; i < 4; ++i) krGetPr(values)[i] = double(50 + i);
        EXPECT_EQ(call(0, "H5Dwrite", {chunkedSet, "H5T_NATIVE_DOUBLE", memory, fileSpace, "H5P_DEFAULT", Arg(values)})
                      .error->identifier,
                  "KORVEL:h5bridge:H5Dwrite:fileSpaceOfAnotherRank");
    }
    // Nothing was written.
    CallResult r = call(1, "H5Dread", {chunkedSet, "H5T_NATIVE_DOUBLE", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
    ASSERT_TRUE(r.ok()) << r.error->message;
    std::vector<double> stored(20);
    for (int i = 0; i < 20; ++i) stored[size_t(i)] = 100 + i;
    EXPECT_EQ(data<double>(r.output(0)), stored);
    // The contiguous dataset through the same dataspace: its first four
    // elements, as the library reads them.
    r = call(1, "H5Dread", {contiguousSet, "H5T_NATIVE_DOUBLE", memory, four, "H5P_DEFAULT"});
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_THAT(data<double>(r.output(0)), ElementsAre(100, 101, 102, 103));
    // The chunked one through a dataspace of its rank: a row of it.
    const double rowSpace = value("H5Dget_space", {chunkedSet});
    ASSERT_TRUE(call(0, "H5Sselect_hyperslab", {rowSpace, "H5S_SELECT_SET", row({1, 0}), none(), row({1, 4}), none()}).ok());
    r = call(1, "H5Dread", {chunkedSet, "H5T_NATIVE_DOUBLE", memory, rowSpace, "H5P_DEFAULT"});
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_THAT(data<double>(r.output(0)), ElementsAre(105, 106, 107, 108));
    for (const double space : {four, deep, memory, rowSpace}) call(0, "H5Sclose", {space});
    for (const double id : {chunkedSet, contiguousSet}) call(0, "H5Dclose", {id});
    call(0, "H5Fclose", {file});
}

}  // namespace

// libhdf5 1.10.8, combining hyperslabs (an OR, an XOR), may keep the
// regular description of the selection it had while the blocks it holds
// change: it then calls the selection regular, counts the blocks' elements
// and walks by the description. A fill through it writes past the array
// (it dies in the library), a read may spoil the library's own heap, and a
// region reference stores the description. Every operation that hands the
// library a caller's selection to walk refuses it; sound combinations, the
// near ones included, pass and select what they name.
class H5bridgeCombinedSelectionTest : public H5bridgeTest {
protected:
    struct Hyperslab {
        const char* op;
        std::vector<double> start, stride, count, block;
    };
    static Arg rowOf(const std::vector<double>& values) {
        krArray* a = krCreateDoubleMatrix_730(1, values.size(), krREAL);
        std::copy(values.begin(), values.end(), krGetPr(a));
        return Arg(a);
    }
    // A dataspace of the extent with the hyperslabs selected in turn.
    double combined(const std::vector<double>& dims, const std::vector<Hyperslab>& slabs) {
        const double space = value("H5Screate_simple", {double(dims.size()), rowOf(dims), none()});
        for (const Hyperslab& h : slabs) {
            EXPECT_TRUE(call(0, "H5Sselect_hyperslab",
                             {space, h.op, rowOf(h.start), rowOf(h.stride), rowOf(h.count), rowOf(h.block)})
                            .ok());
        }
        return space;
    }
    // The call, run in a child (the library's fault would end it), raises
    // the operation's refusal.
    void expectRefused(const char* operation, const std::function<CallResult()>& body) {
        SCOPED_TRACE(operation);
        const auto child = raisesInChild(std::string("KORVEL:h5bridge:") + operation + ":selectionDescribedWrongly", body);
        EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    }
    TempDir dir_;
};

TEST_F(H5bridgeCombinedSelectionTest, ASelectionTheLibraryDescribesWronglyIsRefusedWhereverItIsWalked) {
    // Ten numbers 0, 10, ..., 90, made by the C API, and one sequence of
    // numbers for the measure of variable-length data.
    const std::string path = (dir_ / "ten.h5").string();
    {
        const hsize_t ten = 10;
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hid_t space = H5Screate_simple(1, &ten, nullptr);
        const hid_t dataset = H5Dcreate2(file, "d", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        double values[10];
        for (int i = 0; i < 10; ++i) values[i] = 10.0 * i;
        ASSERT_GE(H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), 0);
        const hid_t sequence = H5Tvlen_create(H5T_NATIVE_DOUBLE);
        const hid_t sequences = H5Dcreate2(file, "v", sequence, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        std::vector<hvl_t> rows(10, hvl_t{1, values});
        ASSERT_GE(H5Dwrite(sequences, sequence, H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data()), 0);
        for (const hid_t id : {dataset, sequences}) H5Dclose(id);
        H5Tclose(sequence);
        H5Sclose(space);
        ASSERT_GE(H5Fclose(file), 0);
    }
    const double file = value("H5Fopen", {path, "H5F_ACC_RDWR", "H5P_DEFAULT"});
    const double dataset = value("H5Dopen", {file, "d"}), sequences = value("H5Dopen", {file, "v"});
    const double sequenceType = value("H5Dget_type", {sequences});

    // Of ten elements; `selected` empty where the library describes the
    // combination wrongly.
    const struct {
        const char* label;
        std::vector<Hyperslab> slabs;
        std::vector<int> selected;
    } cases[] = {
        {"{2,3} or {2,5,8}", {{"H5S_SELECT_SET", {2}, {2}, {1}, {2}}, {"H5S_SELECT_OR", {2}, {3}, {3}, {1}}}, {}},
        {"{2,5,8} or {2,3}", {{"H5S_SELECT_SET", {2}, {3}, {3}, {1}}, {"H5S_SELECT_OR", {2}, {2}, {1}, {2}}}, {}},
        {"{1,2,3,4} or {0,3,6,9}", {{"H5S_SELECT_SET", {1}, {2}, {2}, {2}}, {"H5S_SELECT_OR", {0}, {3}, {4}, {1}}}, {}},
        {"{4,5,8,9} or {2,3}", {{"H5S_SELECT_SET", {4}, {4}, {2}, {2}}, {"H5S_SELECT_OR", {2}, {3}, {1}, {2}}}, {}},
        {"{2,4} xor {0,1}", {{"H5S_SELECT_SET", {2}, {2}, {2}, {1}}, {"H5S_SELECT_XOR", {0}, {4}, {1}, {2}}}, {}},
        // Sound: merged into one regular selection, or left irregular.
        {"{2,3} or {4,5}", {{"H5S_SELECT_SET", {2}, {2}, {1}, {2}}, {"H5S_SELECT_OR", {4}, {1}, {1}, {2}}}, {2, 3, 4, 5}},
        {"{2,3} or {2,3}", {{"H5S_SELECT_SET", {2}, {2}, {1}, {2}}, {"H5S_SELECT_OR", {2}, {2}, {1}, {2}}}, {2, 3}},
        {"{2,3} or {3,6}", {{"H5S_SELECT_SET", {2}, {2}, {1}, {2}}, {"H5S_SELECT_OR", {3}, {3}, {2}, {1}}}, {2, 3, 6}},
        {"{0,3,6} or {1,4,7}",
         {{"H5S_SELECT_SET", {0}, {3}, {3}, {1}}, {"H5S_SELECT_OR", {1}, {3}, {3}, {1}}},
         {0, 1, 3, 4, 6, 7}},
        {"{2,3} xor {2,5,8}", {{"H5S_SELECT_SET", {2}, {2}, {1}, {2}}, {"H5S_SELECT_XOR", {2}, {3}, {3}, {1}}}, {3, 5, 8}},
        {"{2,3} and {2,5,8}", {{"H5S_SELECT_SET", {2}, {2}, {1}, {2}}, {"H5S_SELECT_AND", {2}, {3}, {3}, {1}}}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const double space = combined({10}, c.slabs);
        const auto fill = [&] {
            return call(1, "H5Dfill", {7.0, constant("H5T_NATIVE_DOUBLE"), Arg(krCreateDoubleMatrix_730(1, 10, krREAL)),
                                       constant("H5T_NATIVE_DOUBLE"), space});
        };
        const auto readThrough = [&](Arg memory, Arg fileSpace) {
            return call(1, "H5Dread", {dataset, "H5T_NATIVE_DOUBLE", memory, fileSpace, "H5P_DEFAULT"});
        };
        if (c.selected.empty()) {
            // Four elements on the other side, as many as every one of
            // these selects.
            const double four = combined({4}, {});
            expectRefused("H5Dfill", fill);
            expectRefused("H5Dread", [&] { return readThrough("H5S_ALL", space); });
            expectRefused("H5Dread", [&] { return readThrough(space, four); });
            expectRefused("H5Dread", [&] { return readThrough(four, space); });
            expectRefused("H5Dwrite", [&] {
                return call(0, "H5Dwrite", {dataset, "H5T_NATIVE_DOUBLE", four, space, "H5P_DEFAULT",
                                            Arg(krCreateDoubleMatrix_730(1, 4, krREAL))});
            });
            expectRefused("H5Dwrite", [&] {
                return call(0, "H5Dwrite", {dataset, "H5T_NATIVE_DOUBLE", space, four, "H5P_DEFAULT",
                                            Arg(krCreateDoubleMatrix_730(1, 10, krREAL))});
            });
            expectRefused("H5Dvlen_get_buf_size", [&] { return call(1, "H5Dvlen_get_buf_size", {sequences, sequenceType, space}); });
            expectRefused("H5Rcreate", [&] { return call(1, "H5Rcreate", {file, "d", "H5R_DATASET_REGION", space}); });
            ASSERT_TRUE(call(0, "H5Sclose", {four}).ok());
        } else {
            std::vector<double> filled(10, 0), read(10, 0);
            for (const int i : c.selected) filled[size_t(i)] = 7, read[size_t(i)] = 10.0 * i;
            CallResult r = fill();
            ASSERT_TRUE(r.ok()) << r.error->message;
            EXPECT_EQ(data<double>(r.output(0)), filled);
            r = readThrough("H5S_ALL", space);
            ASSERT_TRUE(r.ok()) << r.error->message;
            EXPECT_EQ(data<double>(r.output(0)), read);
            EXPECT_EQ(value("H5Dvlen_get_buf_size", {sequences, sequenceType, space}),
                      double(c.selected.size() * sizeof(double)));
            // The reference names what was selected.
            r = call(1, "H5Rcreate", {file, "d", "H5R_DATASET_REGION", space});
            ASSERT_TRUE(r.ok()) << r.error->message;
            const double region = value("H5Rget_region", {dataset, "H5R_DATASET_REGION", krDuplicateArray(r.output(0))});
            EXPECT_EQ(value("H5Sget_select_npoints", {region}), double(c.selected.size()));
            ASSERT_TRUE(call(0, "H5Sclose", {region}).ok());
        }
        ASSERT_TRUE(call(0, "H5Sclose", {space}).ok());
    }
    // Two dimensions: rows 2 and 3 of columns {1,3} or of columns {0,1}.
    const double grid = combined({4, 4}, {{"H5S_SELECT_SET", {2, 1}, {3, 2}, {1, 2}, {2, 1}},
                                          {"H5S_SELECT_OR", {2, 0}, {4, 3}, {1, 1}, {2, 2}}});
    expectRefused("H5Dfill", [&] {
        return call(1, "H5Dfill", {7.0, constant("H5T_NATIVE_DOUBLE"), Arg(krCreateDoubleMatrix_730(4, 4, krREAL)),
                                   constant("H5T_NATIVE_DOUBLE"), grid});
    });
    // Selected anew, it is sound again.
    ASSERT_TRUE(call(0, "H5Sselect_hyperslab", {grid, "H5S_SELECT_SET", row({2, 0}), none(), row({2, 2}), none()}).ok());
    const CallResult r = call(1, "H5Dfill", {7.0, constant("H5T_NATIVE_DOUBLE"), Arg(krCreateDoubleMatrix_730(4, 4, krREAL)),
                                             constant("H5T_NATIVE_DOUBLE"), grid});
    ASSERT_TRUE(r.ok()) << r.error->message;
    const std::vector<double> filled = data<double>(r.output(0));
    EXPECT_EQ(std::count(filled.begin(), filled.end(), 7.0), 4);
    // Nothing was written.
    const CallResult all = call(1, "H5Dread", {dataset, "H5T_NATIVE_DOUBLE", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
    ASSERT_TRUE(all.ok()) << all.error->message;
    EXPECT_THAT(data<double>(all.output(0)), ElementsAre(0, 10, 20, 30, 40, 50, 60, 70, 80, 90));
    ASSERT_TRUE(call(0, "H5Sclose", {grid}).ok());
    ASSERT_TRUE(call(0, "H5Tclose", {sequenceType}).ok());
    for (const double id : {dataset, sequences}) ASSERT_TRUE(call(0, "H5Dclose", {id}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
}
