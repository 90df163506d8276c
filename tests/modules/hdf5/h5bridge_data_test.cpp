// Data through the module: files h5py wrote with every datatype class read
// back with the module's own memory types; files the module wrote read by
// h5py and compared with h5diff; selections, attributes and their
// iteration; and no identifier left open, error paths included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "h5bridge_fixture.h"

using namespace h5test;
using korvel::host::Host;
using korvel::test::TempDir;
using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

// Widens the elements, in storage order, to double so that one comparison with iota() serves every
// numeric class the tests read. That loses nothing for the small whole numbers used here; a 64-bit
// integer beyond 2^53 would be rounded, so it needs a comparison in its own class.
std::vector<double> asDoubles(const krArray* a) {
    std::vector<double> out;
    for (size_t i = 0; i < krGetNumberOfElements(a); ++i) {
        out.push_back(static_cast<double>(korvel::kr::elementValue(krGetClassID(a), krGetData(a), i)));
    }
    return out;
}
// The numbers 0 to n-1, the counterpart of numpy's arange. Read in storage order, an array made by
// arange and reshaped must equal this whatever its shape, which is why the tests check the
// dimensions separately.
std::vector<double> iota(size_t n) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = double(i);
    return v;
}

// Shared ground of the data tests. Identifiers travel as doubles: value() hands one back from the
// module, and the test passes it to later calls and closes it itself. A test that ends by
// comparing openObjects() with 0 must therefore close everything it opened, including what it
// opened on the way to an expected error.
class H5bridgeDataTest : public H5bridgeTest {
protected:
    // Takes the place of any SetUp the base class has rather than adding to it, so set-up put
    // there later has to be called from here as well.
    void SetUp() override { registerStructureFunctions(); }
    // A dataset read whole with the memory type the module chooses.
    CallResult readAll(double file, const std::string& name) {
        // The order matters: the memory type is derived from the open dataset, the read needs
        // both, and both are closed before the result goes back so that callers have only the file
        // left to close. A failed read is returned like any other, so callers check ok() before
        // they touch an output.
        const double dataset = value("H5Dopen", {file, name});
        const double memoryType = value("H5KVget_mem_datatype", {dataset});
        CallResult r = call(1, "H5Dread", {dataset, memoryType, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
        // EXPECT and not ASSERT, because a googletest ASSERT returns without a value and so does
        // not compile in a function that returns a CallResult. The closes are checked even when
        // the read failed.
        EXPECT_TRUE(call(0, "H5Tclose", {memoryType}).ok());
        EXPECT_TRUE(call(0, "H5Dclose", {dataset}).ok());
        return r;
    }
    // googletest builds a new fixture object for each test, so each test works with a TempDir of
    // its own.
    TempDir dir;
};

// Run with python3 -c, so sys.argv[1] is the path of the file to make. The numeric datasets are
// named after their numpy type with '>' spelt 'be': '>i4' becomes num_bei4, the suffix the test
// looks up. Their values stop at 11 so that they fit the one-byte types too. Names, shapes and
// values here are repeated in the test's expectations and have to change together with them.
const char* kEveryClass = R"(
import h5py, numpy as np, sys
with h5py.File(sys.argv[1], 'w') as f:
    for t in ['i1', 'u1', 'i2', 'u2', 'i4', 'u4', 'i8', 'u8', 'f4', 'f8', '>i4', '>f8']:
        f['num_' + t.replace('>', 'be')] = np.arange(12).reshape(3, 4).astype(t)
    f['fixed'] = np.array([b'alpha', b'be'], dtype='S5')
    f['varstr'] = np.array(['one', 'three'], dtype=h5py.string_dtype())
    f['compound'] = np.array([(1, 0.5), (2, 1.5), (3, 2.5)], dtype=[('a', '<i4'), ('b', '<f8')])
    f['packed_text'] = np.array([(1, 'x'), (2, 'yy')], dtype=[('n', '<i4'), ('s', h5py.string_dtype())])
    f['enum'] = np.array([0, 1, 1, 0], dtype=h5py.enum_dtype({'RED': 0, 'GREEN': 1}, basetype='i1'))
    f['array'] = np.arange(12.0).reshape(2, 2, 3).view(np.dtype(('<f8', (3,))))[..., 0] if False else np.zeros((2, 2), dtype=('<f8', (3,)))
    f['array'][...] = np.arange(12.0).reshape(2, 2, 3)
    v = f.create_dataset('vlen', (2,), dtype=h5py.vlen_dtype('i4'))
    v[0] = [1, 2, 3]
    v[1] = [4]
    f.create_group('target')
    f['ref'] = f['target'].ref
    f['scalar'] = 2.5
    c = f.create_dataset('chunked', (4, 5), maxshape=(None, 5), chunks=(2, 5), compression='gzip', dtype='i2')
    c[...] = np.arange(20).reshape(4, 5)
    f['num_i4'].attrs['units'] = np.bytes_('metres')
    f['num_i4'].attrs['scale'] = np.array([1.5, 2.5])
)";

}  // namespace

// One h5py file is opened once and each kind of dataset is read through readAll(), which leaves no
// identifiers behind. The attribute part then holds a dataset, two attributes and a type open
// across the iterations, and the last lines close them before counting what is left.
TEST_F(H5bridgeDataTest, EveryDatatypeClassReadsAsH5pyWroteIt) {
    const std::string path = (dir / "classes.h5").string();
    auto py = korvel::test::runProcess({"/usr/bin/python3", "-c", kEveryClass, path});
    // Nothing below can work without the file, so a failing script stops the test here and shows
    // Python's own error text.
    ASSERT_EQ(py.exitCode, 0) << py.err;
    const double file = value("H5Fopen", {path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});

    // Numbers: dimensions reversed, so storage order is h5py's C order.
    const std::vector<std::pair<std::string, krClassID>> numbers = {
        {"i1", krINT8_CLASS},   {"u1", krUINT8_CLASS},   {"i2", krINT16_CLASS},   {"u2", krUINT16_CLASS},
        {"i4", krINT32_CLASS},  {"u4", krUINT32_CLASS},  {"i8", krINT64_CLASS},   {"u8", krUINT64_CLASS},
        {"f4", krSINGLE_CLASS}, {"f8", krDOUBLE_CLASS},  {"bei4", krINT32_CLASS}, {"bef8", krDOUBLE_CLASS}};
    // The big-endian types expect the same classes and values as the native ones, so a read that
    // forgot to swap bytes would show: the int32 1 would come back as 16777216.
    for (const auto& [suffix, cls] : numbers) {
        SCOPED_TRACE(suffix);
        CallResult r = readAll(file, "num_" + suffix);
        ASSERT_TRUE(r.ok()) << r.error->message;
        EXPECT_EQ(krGetClassID(r.output(0)), cls);
        // h5py's shape (3, 4) has its last dimension varying fastest, while the module's arrays
        // have the first one fastest. Reversing the dimensions to 4 by 3 therefore keeps the
        // elements in the order they are stored.
        EXPECT_THAT(dims(r.output(0)), ElementsAre(4, 3));
        EXPECT_EQ(asDoubles(r.output(0)), iota(12));
    }

    CallResult fixed = readAll(file, "fixed");
    ASSERT_TRUE(fixed.ok());
    // Two strings of type S5 become a character array with one column per string: five rows for
    // the bytes, two columns for the elements.
    EXPECT_THAT(dims(fixed.output(0)), ElementsAre(5, 2));
    // Both strings are built with an explicit length because the text holds NULs. 'alpha' fills
    // the first column, 'be' and three NULs the second, ten characters in all; without the length
    // the expected text would end after its seventh.
    EXPECT_EQ(std::u16string(krGetChars(fixed.output(0)), 10), std::u16string(u"alphabe\0\0\0", 10));

    CallResult varstr = readAll(file, "varstr");
    ASSERT_TRUE(varstr.ok());
    // Strings of varying length cannot share the columns of one character array, so they come back
    // as a cell array with one text per element. Index 1 below counts from zero and is the second
    // string.
    EXPECT_THAT(dims(varstr.output(0)), ElementsAre(2, 1));
    EXPECT_EQ(str(krGetCell_730(varstr.output(0), 1)), "three");

    CallResult compound = readAll(file, "compound");
    ASSERT_TRUE(compound.ok()) << compound.error->message;
    // The three records come back as a single structure whose fields each hold a column of three
    // values, not as three structures. That is why the structure index is 0 for both fields.
    EXPECT_THAT(data<int32_t>(krGetField_730(compound.output(0), 0, "a")), ElementsAre(1, 2, 3));
    EXPECT_THAT(data<double>(krGetField_730(compound.output(0), 0, "b")), ElementsAre(0.5, 1.5, 2.5));

    // A packed compound puts the text's pointer off its alignment.
    CallResult packedText = readAll(file, "packed_text");
    // The integer 'n' takes four bytes, so in a packed record 's' begins at offset 4, where an
    // eight-byte pointer would normally sit at a multiple of eight. The values on both sides of
    // that boundary are checked.
    ASSERT_TRUE(packedText.ok()) << packedText.error->message;
    EXPECT_THAT(data<int32_t>(krGetField_730(packedText.output(0), 0, "n")), ElementsAre(1, 2));
    const krArray* texts = krGetField_730(packedText.output(0), 0, "s");
    // Stops the test if the field is absent or not a cell, since the next two lines take cells out
    // of it.
    ASSERT_TRUE(texts && krIsCell(texts));
    EXPECT_EQ(str(krGetCell_730(texts, 0)), "x");
    EXPECT_EQ(str(krGetCell_730(texts, 1)), "yy");

    CallResult enumeration = readAll(file, "enum");
    ASSERT_TRUE(enumeration.ok());
    // An enumeration is read as the integers of its base type, here int8, and not as member names:
    // RED is 0 and GREEN is 1.
    EXPECT_TRUE(krIsInt8(enumeration.output(0)));
    EXPECT_THAT(data<int8_t>(enumeration.output(0)), ElementsAre(0, 1, 1, 0));

    CallResult array = readAll(file, "array");
    ASSERT_TRUE(array.ok());
    // h5py's shape is 2 by 2 by 3, so the reversed dimensions put the group of three first.
    // Storage order stays 0 to 11.
    EXPECT_THAT(dims(array.output(0)), ElementsAre(3, 2, 2));
    EXPECT_EQ(data<double>(array.output(0)), iota(12));

    CallResult vlen = readAll(file, "vlen");
    ASSERT_TRUE(vlen.ok()) << vlen.error->message;
    // Each sequence keeps its own length, three elements and one, and the class of the base type,
    // so the cells are compared one by one.
    EXPECT_THAT(data<int32_t>(krGetCell_730(vlen.output(0), 0)), ElementsAre(1, 2, 3));
    EXPECT_THAT(data<int32_t>(krGetCell_730(vlen.output(0), 1)), ElementsAre(4));

    CallResult reference = readAll(file, "ref");
    ASSERT_TRUE(reference.ok());
    // An object reference is handed over as its eight raw bytes, one column per reference.
    EXPECT_THAT(dims(reference.output(0)), ElementsAre(8, 1));
    Arg ref(krDuplicateArray(reference.output(0)));
    // Closes the circle: the bytes just read go back to the module, which must resolve them to the
    // group the script pointed at. They are passed transposed, as a row of eight; the region
    // reference in a later test goes back as the column it was read as, so both shapes are
    // covered.
    EXPECT_EQ(str(call(1, "H5Rget_name", {file, "H5R_OBJECT", Arg(krTranspose(reference.output(0)))}).output(0)),
              "/target");

    CallResult scalar = readAll(file, "scalar");
    EXPECT_EQ(krGetScalar(scalar.output(0)), 2.5);
    // A dataset without dimensions comes out as a 1-by-1 array, not as an empty one.
    EXPECT_THAT(dims(scalar.output(0)), ElementsAre(1, 1));

    CallResult chunked = readAll(file, "chunked");
    ASSERT_TRUE(chunked.ok());
    EXPECT_THAT(dims(chunked.output(0)), ElementsAre(5, 4));
    // The dataset is compressed with gzip in chunks of 2 by 5, so the values 0 to 19 are right
    // only if both chunks are decompressed and put in their places.
    EXPECT_EQ(asDoubles(chunked.output(0)), iota(20));

    // Attributes, read by name and visited in both styles.
    const double dataset = value("H5Dopen", {file, "num_i4", "H5P_DEFAULT"});
    // Counts the two attributes the script set, 'units' and 'scale'. This dataset was opened with
    // three arguments, where readAll() uses the form with two.
    EXPECT_EQ(value("H5Aget_num_attrs", {dataset}), 2);
    const double units = value("H5Aopen_name", {dataset, "units"});
    // The type of the attribute is taken from the attribute itself and used for the read below. It
    // is an identifier of its own and is closed at the end of the test.
    const double unitsType = value("H5Aget_type", {units});
    EXPECT_EQ(str(call(1, "H5Aget_name", {units}).output(0)), "units");
    CallResult unitsText = call(1, "H5Aread", {units, unitsType});
    ASSERT_TRUE(unitsText.ok());
    EXPECT_EQ(str(unitsText.output(0)), "metres");
    const double scale = value("H5Aopen", {dataset, "scale", "H5P_DEFAULT"});
    EXPECT_THAT(data<double>(call(1, "H5Aread", {scale, "H5T_NATIVE_DOUBLE"}).output(0)), ElementsAre(1.5, 2.5));
    CallResult info = call(1, "H5Aget_info", {scale});
    // The size is in bytes: two doubles of eight bytes make 16.
    EXPECT_EQ(krGetScalar(krGetField_730(info.output(0), 0, "data_size")), 16);

    // The callback registered next holds this vector by reference, so the vector must live for as
    // long as 'oldVisit' can be called.
    std::vector<std::string> seen;
    Host::instance().registerFunction("oldVisit", [&](int, krArray* plhs[], int, krArray* prhs[]) {
        seen.push_back(str(prhs[1]));
        // Zero tells the iteration to go on. Any other status would end it after the first
        // attribute and leave one name in the list.
        plhs[0] = krCreateDoubleScalar(0);
    });
    // The older form takes the dataset, a start index and the callback's name, and has no outputs.
    // The order seen below tells the two forms apart: by name, 'scale' would come before 'units'.
    ASSERT_TRUE(call(0, "H5Aiterate", {dataset, 0.0, "oldVisit"}).ok());
    EXPECT_THAT(seen, ElementsAre("units", "scale"));  // creation order
    Host::instance().registerFunction("newVisit", [&](int, krArray* plhs[], int nrhs, krArray* prhs[]) {
        // In the newer form the callback gets four inputs, of which this one uses the information
        // structure (index 2) and the caller's running data (index 3). Its second output is what
        // the next call receives as running data, which makes it an accumulator.
        EXPECT_EQ(nrhs, 4);
        plhs[0] = krCreateDoubleScalar(0);
        plhs[1] = krCreateDoubleScalar(krGetScalar(prhs[3]) + krGetScalar(krGetField_730(prhs[2], 0, "data_size")));
    });
    // The final 0.0 is the running data the first call gets. By name 'scale' is visited first and
    // adds its 16 bytes, then 'units' adds 6.
    CallResult visited = call(3, "H5Aiterate", {dataset, "H5_INDEX_NAME", "H5_ITER_INC", 0.0, "newVisit", 0.0});
    ASSERT_TRUE(visited.ok()) << visited.error->message;
    EXPECT_EQ(krGetScalar(visited.output(0)), 0);
    // The index comes back as the place the iteration reached: started at 0, it has passed two
    // attributes.
    EXPECT_EQ(krGetScalar(visited.output(1)), 2);
    // 16 bytes of 'scale' and the six of the text 'metres'. The sum shows that the data was
    // carried from one call to the next and then out to the caller.
    EXPECT_EQ(krGetScalar(visited.output(2)), 16 + 6);
    // A callback that raises, so that no status comes back from it. Its error must not pass
    // through the library's iteration as it is: the caller gets the failure of H5Aiterate and the
    // callback's text arrives as a warning.
    Host::instance().registerFunction("badVisit", [](int, krArray*[], int, krArray*[]) {
        korvel::kr::raise("test:visit", "visit refused");
    });
    // The index type and the order are given as numbers here, where the call above names the
    // constants.
    CallResult refused = call(3, "H5Aiterate", {dataset, 0.0, 1.0, 0.0, "badVisit", 0.0});
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error->identifier, testing::EndsWith(":failure"));
    // The dataset has two attributes but there is one warning: the first failing call ends the
    // iteration.
    ASSERT_EQ(refused.warnings.size(), 1u);
    EXPECT_EQ(refused.warnings[0].message, "H5Aiterator kvs-file callback function failed, 'visit refused'");

    // Everything that belongs to the file is closed before the file itself, and each close is
    // checked, so a double close or a wrong identifier shows at its own line and not only in the
    // count at the end.
    for (double id : {unitsType}) ASSERT_TRUE(call(0, "H5Tclose", {id}).ok());
    for (double id : {units, scale}) ASSERT_TRUE(call(0, "H5Aclose", {id}).ok());
    ASSERT_TRUE(call(0, "H5Dclose", {dataset}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    // Also covers the refused iteration above: an identifier opened for the callback and dropped
    // on the error path would be counted here.
    EXPECT_EQ(openObjects(), 0);
}

// The 6-by-8 dataset holds its own element numbers, row * 8 + column, so a value read tells where
// it came from. One file dataspace is used throughout, and each new selection set on it replaces
// the one before.
TEST_F(H5bridgeDataTest, SelectionsReadWhatNumpyIndexes) {
    const std::string path = (dir / "sel.h5").string();
    auto py = korvel::test::runProcess(
        {"/usr/bin/python3", "-c",
         "import h5py, numpy as np, sys\nwith h5py.File(sys.argv[1], 'w') as f:\n    f['m'] = np.arange(48.0).reshape(6, 8)\n",
         path});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    const double file = value("H5Fopen", {path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    const double dataset = value("H5Dopen", {file, "m"});
    const double fileSpace = value("H5Dget_space", {dataset});

    // numpy: m[1:6:2, 2:5] read into a 3-by-3 memory space.
    ASSERT_TRUE(call(0, "H5Sselect_hyperslab", {fileSpace, "H5S_SELECT_SET", row({1, 2}), row({2, 1}), row({3, 3}), none()})
                    .ok());
    // The memory dataspace has nine elements because the file selection has nine; the two counts
    // must agree for a read. The selection's start, stride and count are given with rows first, as
    // the library takes them, and not reversed as the result's dimensions are.
    const double memory = value("H5Screate_simple", {2.0, row({3, 3}), none()});
    CallResult slab = call(1, "H5Dread", {dataset, "H5T_NATIVE_DOUBLE", memory, fileSpace, "H5P_DEFAULT"});
    ASSERT_TRUE(slab.ok()) << slab.error->message;
    // Start (1, 2), stride (2, 1) and count (3, 3) pick rows 1, 3 and 5 and columns 2 to 4. Row 1
    // begins at 1 * 8 + 2 = 10, row 3 at 26 and row 5 at 42.
    EXPECT_THAT(data<double>(slab.output(0)), ElementsAre(10, 11, 12, 26, 27, 28, 42, 43, 44));

    // Four points of the file into four points of a 6-by-8 memory space:
    // the rest of the result stays zero.
    const double points = value("H5Scopy", {fileSpace});
    // One point per column, each a row and a column counted from zero. With the first dimension
    // varying fastest, the flat list below is simply the points one after another.
    krArray* coords = krCreateDoubleMatrix_730(2, 4, krREAL);
    // The points (0, 0), (1, 7), (5, 0) and (5, 7), whose element numbers are 0, 15, 40 and 47.
    const double c[] = {0, 0, 1, 7, 5, 0, 5, 7};
    std::copy(std::begin(c), std::end(c), krGetPr(coords));
    ASSERT_TRUE(call(0, "H5Sselect_elements", {points, "H5S_SELECT_SET", Arg(coords)}).ok());
    // The same dataspace selects in the file and in memory, so each element must land at the index
    // equal to its value and the result has all 48 elements, not four.
    CallResult scattered = call(1, "H5Dread", {dataset, "H5T_NATIVE_DOUBLE", points, points, "H5P_DEFAULT"});
    ASSERT_TRUE(scattered.ok());
    std::vector<double> expected(48, 0);
    for (double i : {0.0, 15.0, 40.0, 47.0}) expected[size_t(i)] = i;
    EXPECT_EQ(data<double>(scattered.output(0)), expected);

    // A memory space of two hyperslab blocks, read from a file hyperslab of
    // as many elements: each block element is copied once.
    const double twoBlocks = value("H5Screate_simple", {2.0, row({6, 8}), none()});
    // With a count of 1 by 1 and a block of 2 by 2 this selects rows 0 and 1 of columns 0 and 1:
    // elements 0, 1, 8 and 9 of the memory array.
    ASSERT_TRUE(call(0, "H5Sselect_hyperslab", {twoBlocks, 0.0, row({0, 0}), none(), row({1, 1}), row({2, 2})}).ok());
    // OR adds to the selection; setting it anew would drop the first block and leave four elements
    // against the eight of the file. The block at (4, 6) covers elements 38, 39, 46 and 47.
    ASSERT_TRUE(call(0, "H5Sselect_hyperslab", {twoBlocks, "H5S_SELECT_OR", row({4, 6}), none(), row({1, 1}), row({2, 2})}).ok());
    // The first row of the dataset, eight elements with the values 0 to 7, to match the two blocks
    // of four.
    ASSERT_TRUE(call(0, "H5Sselect_hyperslab", {fileSpace, 0.0, row({0, 0}), none(), row({1, 8}), none()}).ok());
    CallResult blocks = call(1, "H5Dread", {dataset, "H5T_NATIVE_DOUBLE", twoBlocks, fileSpace, "H5P_DEFAULT"});
    ASSERT_TRUE(blocks.ok());
    std::vector<double> blockExpected(48, 0);
    // Where the eight values must land, in the order the library walks the memory selection: row
    // by row, so the first block is complete before the second begins. The value k belongs at the
    // k-th of these places.
    const size_t at[] = {0, 1, 8, 9, 38, 39, 46, 47};
    for (size_t k = 0; k < 8; ++k) blockExpected[at[k]] = double(k);
    EXPECT_EQ(data<double>(blocks.output(0)), blockExpected);

    // An empty memory selection reads nothing, as the C API reads it: the
    // memory dataspace's zeros.
    ASSERT_TRUE(call(0, "H5Sselect_none", {memory}).ok());
    // The file side is cleared as well, since the library compares the two counts and would refuse
    // nothing against the eight elements still selected.
    ASSERT_TRUE(call(0, "H5Sselect_none", {fileSpace}).ok());
    CallResult nothing = call(1, "H5Dread", {dataset, "H5T_NATIVE_DOUBLE", memory, fileSpace, "H5P_DEFAULT"});
    ASSERT_TRUE(nothing.ok());
    // The result takes its size from the memory dataspace's extent, 3 by 3, and not from the
    // number of elements selected.
    EXPECT_EQ(data<double>(nothing.output(0)), std::vector<double>(9, 0));
    // As text, the memory space can only be the one name; another dataspace constant is refused by
    // the module. The next check gives a number that is no dataspace and gets a different error.
    EXPECT_RAISES(call(1, "H5Dread", {dataset, "H5T_NATIVE_DOUBLE", "H5S_SCALAR", "H5S_ALL", "H5P_DEFAULT"}),
                  "KORVEL:h5bridge:unpack_mem_space_id:incorrectCharInput",
                  "If the memory space ID is character, it must be 'H5S_ALL'.");
    EXPECT_RAISES(call(1, "H5Dread", {dataset, "H5T_NATIVE_DOUBLE", 1.0, fileSpace, "H5P_DEFAULT"}),
                  "KORVEL:H5bridgeDataset:invalidMemorySpaceIdentifier", "Invalid memory space identifier.");

    // The selections were changed many times, but they belong to four dataspaces, and these are
    // all there is to close besides the dataset and the file.
    for (double id : {fileSpace, memory, points, twoBlocks}) ASSERT_TRUE(call(0, "H5Sclose", {id}).ok());
    ASSERT_TRUE(call(0, "H5Dclose", {dataset}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);
}

// Files are written through the module and then judged by others: h5py reads the values, and
// h5diff compares one dataset with a copy h5py made. The refusals sit between the writes and the
// first close, so whatever one of them left open or altered would show in the count or in Python's
// values.
TEST_F(H5bridgeDataTest, WrittenFilesReadBackInH5pyAndMatchH5pysOwn) {
    const std::string path = (dir / "written.h5").string();
    const double file = value("H5Fcreate", {path, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
    // Dimensions go to the library rows first, 3 by 4, and the arrays written below are therefore
    // 4 by 3.
    const double space = value("H5Screate_simple", {2.0, row({3, 4}), none()});

    // A 4-by-3 int32 array is h5py's 3-by-4 arange.
    const double ints = value("H5Dcreate", {file, "ints", "H5T_STD_I32LE", space, "H5P_DEFAULT"});
    krArray* values = krCreateNumericMatrix_730(4, 3, krINT32_CLASS, krREAL);
    for (int i = 0; i < 12; ++i) static_cast<int32_t*>(krGetData(values))[i] = i;
    // Kept under a name because the same values are offered three times: for the write that works,
    // for the one with a misspelt constant and for the one the library refuses.
    Arg intValues(values);
    ASSERT_TRUE(call(0, "H5Dwrite", {ints, "H5KV_DEFAULT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", intValues}).ok());
    // Doubles into a 16-bit file type may clamp: a warning, and the write.
    const double shorts = value("H5Dcreate", {file, "shorts", "H5T_STD_I16BE", space, "H5P_DEFAULT", "H5P_DEFAULT", "H5P_DEFAULT"});
    krArray* doubles = krCreateDoubleMatrix_730(4, 3, krREAL);
    for (int i = 0; i < 12; ++i) krGetPr(doubles)[i] = i;
    CallResult clamped = call(0, "H5Dwrite", {shorts, "H5KV_DEFAULT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", Arg(doubles)});
    ASSERT_TRUE(clamped.ok());
    // The warning depends on the pair of types, not on the values: 0 to 11 all fit into 16 bits
    // and it comes nevertheless. The message names the native type used in memory although the
    // file's type is big-endian.
    ASSERT_EQ(clamped.warnings.size(), 1u);
    EXPECT_EQ(clamped.warnings[0].identifier, "KORVEL:H5bridgeDataset:datatypeOutOfRange");
    EXPECT_EQ(clamped.warnings[0].message, "Conversion from 'double' to datatype 'H5T_NATIVE_INT16' may clamp some values.");

    // Variable-length strings and a compound, from a cell and a structure.
    const double two = value("H5Screate_simple", {1.0, row({2}), none()});
    // A copy, because the library's predefined types cannot be changed and the size is set on the
    // next line.
    const double stringType = value("H5Tcopy", {"H5T_C_S1"});
    ASSERT_TRUE(call(0, "H5Tset_size", {stringType, "H5T_VARIABLE"}).ok());
    const double words = value("H5Dcreate", {file, "words", stringType, two, "H5P_DEFAULT"});
    krArray* cell = krCreateCellMatrix_730(2, 1);
    krSetCell_730(cell, 0, krCreateString("first"));
    // Longer than the 511 characters the module keeps of a variable-length string. The Python
    // check further down expects exactly 511 of the 600.
    krSetCell_730(cell, 1, krCreateString(std::string(600, 'x').c_str()));
    ASSERT_TRUE(call(0, "H5Dwrite", {words, "H5KV_DEFAULT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", Arg(cell)}).ok());
    // Twelve bytes: a four-byte integer at offset 0 and an eight-byte double directly after it at
    // offset 4, with no padding.
    const double pairType = value("H5Tcreate", {"H5T_COMPOUND", 12.0});
    ASSERT_TRUE(call(0, "H5Tinsert", {pairType, "n", 0.0, "H5T_STD_I32LE"}).ok());
    ASSERT_TRUE(call(0, "H5Tinsert", {pairType, "x", 4.0, "H5T_IEEE_F64LE"}).ok());
    const double pairs = value("H5Dcreate", {file, "pairs", pairType, two, "H5P_DEFAULT"});
    const char* fields[] = {"n", "x"};
    // One structure whose fields are columns, the same form in which a compound is read. Both
    // fields have two elements, one for each element of the dataspace.
    krArray* s = krCreateStructMatrix_730(1, 1, 2, fields);
    krArray* n = krCreateNumericMatrix_730(2, 1, krINT32_CLASS, krREAL);
    static_cast<int32_t*>(krGetData(n))[0] = 7;
    static_cast<int32_t*>(krGetData(n))[1] = 8;
    krArray* x = krCreateDoubleMatrix_730(2, 1, krREAL);
    krGetPr(x)[0] = 0.25;
    krGetPr(x)[1] = 0.75;
    krSetField_730(s, 0, "n", n);
    krSetField_730(s, 0, "x", x);
    Arg pairValues(s);
    ASSERT_TRUE(call(0, "H5Dwrite", {pairs, "H5KV_DEFAULT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", pairValues}).ok());
    // Read back while the file is still open and through the memory type the module chooses, so
    // this checks that writing and reading agree with each other; h5py checks the stored form
    // later.
    CallResult pairsBack = readAll(file, "pairs");
    ASSERT_TRUE(pairsBack.ok());
    EXPECT_THAT(data<double>(krGetField_730(pairsBack.output(0), 0, "x")), ElementsAre(0.25, 0.75));

    // An attribute written through the module.
    const double scalar = value("H5Screate", {"H5S_SCALAR"});
    const double attribute = value("H5Acreate", {ints, "gain", "H5T_IEEE_F32LE", scalar, "H5P_DEFAULT"});
    // 1.25 is exact in single precision, so storing the double as a 32-bit float changes nothing
    // and Python can compare it for equality.
    ASSERT_TRUE(call(0, "H5Awrite", {attribute, "H5KV_DEFAULT", 1.25}).ok());

    // Refusals before anything is written, and nothing left open by them.
    krArray* bytes = krCreateNumericMatrix_730(4, 3, krINT8_CLASS, krREAL);
    // With a named memory type the array must be of that very class; int8 is not widened, though
    // its values would fit. Only H5KV_DEFAULT leaves the choice of memory type to the module.
    EXPECT_RAISES(call(0, "H5Dwrite", {ints, "H5T_NATIVE_INT32", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", Arg(bytes)}),
                  "KORVEL:H5bridgeDataset:write:incorrectInputDatatype",
                  "Incorrect memory datatype (H5T_NATIVE_INT32) given in conjunction with the array datatype (int8).");
    // The class is refused even with the default memory type, because a logical array has no
    // conversion to the dataset's integer type.
    EXPECT_RAISES(call(0, "H5Dwrite", {ints, "H5KV_DEFAULT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT",
                                       Arg(krCreateLogicalMatrix_730(4, 3))}),
                  "KORVEL:H5bridgeDataset:badBufferType",
                  "Conversion from 'logical' to datatype 'H5T_NATIVE_INT32' not supported.");
    // H5S_ALL stands for the dataset's own 3 by 4 elements, so twelve are needed and the array has
    // six. Passing it on would let the library read past the end of the array.
    EXPECT_RAISES(call(0, "H5Dwrite", {ints, "H5T_NATIVE_INT32", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT",
                                       Arg(krCreateNumericMatrix_730(2, 3, krINT32_CLASS, krREAL))}),
                  "KORVEL:H5bridgeDataset:write:memorySpaceMismatch",
                  "The number of elements in the memory space (12) does not correspond to the number of elements "
                  "provided in the KORVEL array (6).");
    // Constant names are matched with their case, and the error says which name was not found.
    EXPECT_RAISES(call(0, "H5Dwrite", {ints, "h5kv_default", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", intValues}),
                  "KORVEL:h5bridge:get_constant_value", "Value (h5kv_default) not found in library.");
    // A write the library refuses (a selection of 4 elements for the 12 the
    // memory holds) is told in the library's words.
    const double fourOfThem = value("H5Dget_space", {ints});
    // One row of four elements, chosen as the file's side of the next write.
    ASSERT_TRUE(
        call(0, "H5Sselect_hyperslab", {fourOfThem, "H5S_SELECT_SET", row({0, 0}), none(), row({1, 4}), none()}).ok());
    // The memory dataspace has 12 elements and the array has 12 as well, so the module's own
    // checks find nothing to object to and the mismatch with the four selected is left to the
    // library.
    EXPECT_RAISES(call(0, "H5Dwrite", {ints, "H5KV_DEFAULT", space, fourOfThem, "H5P_DEFAULT", intValues}),
                  "KORVEL:h5bridge:H5Dwrite:failure",
                  "The HDF5 library encountered an error:  \"can't write data\"");
    ASSERT_TRUE(call(0, "H5Sclose", {fourOfThem}).ok());

    ASSERT_TRUE(call(0, "H5Aclose", {attribute}).ok());
    // Closed before Python opens the file, so that everything written has left the library's
    // buffers and the other process sees it whole.
    for (double id : {ints, shorts, words, pairs}) ASSERT_TRUE(call(0, "H5Dclose", {id}).ok());
    for (double id : {stringType, pairType}) ASSERT_TRUE(call(0, "H5Tclose", {id}).ok());
    for (double id : {space, two, scalar}) ASSERT_TRUE(call(0, "H5Sclose", {id}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);

    // So is an attribute write the library refuses (the file opened only to
    // read).
    const double readOnly = value("H5Fopen", {path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    const double intsAgain = value("H5Dopen", {readOnly, "ints"});
    const double gain = value("H5Aopen_name", {intsAgain, "gain"});
    // The type and the value are as acceptable as in the first write of this attribute, so the
    // error can come only from the file being open to read. Python's check that 'gain' is still
    // 1.25 follows.
    const CallResult unwritten = call(0, "H5Awrite", {gain, "H5KV_DEFAULT", 2.5});
    ASSERT_FALSE(unwritten.ok());
    EXPECT_EQ(unwritten.error->identifier, "KORVEL:h5bridge:H5Awrite:failure") << unwritten.error->message;
    ASSERT_TRUE(call(0, "H5Aclose", {gain}).ok());
    ASSERT_TRUE(call(0, "H5Dclose", {intsAgain}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {readOnly}).ok());

    // The script reads the module's file and then writes this second one with the same integers
    // and the same attribute. The asserts come first, so the twin exists only if the values were
    // right.
    const std::string twin = (dir / "twin.h5").string();
    auto py = korvel::test::runProcess(
        {"/usr/bin/python3", "-c",
         "import h5py, numpy as np, sys\n"
         "f = h5py.File(sys.argv[1], 'r')\n"
         "assert (f['ints'][...] == np.arange(12).reshape(3, 4)).all()\n"
         "assert f['shorts'].dtype == np.dtype('>i2') and (f['shorts'][...] == np.arange(12).reshape(3, 4)).all()\n"
         "w = f['words'].asstr()[...]\n"
         "assert w[0] == 'first' and w[1] == 'x' * 511, (w[0], len(w[1]))\n"
         "assert list(f['pairs']['n']) == [7, 8] and list(f['pairs']['x']) == [0.25, 0.75]\n"
         "assert f['ints'].attrs['gain'] == np.float32(1.25)\n"
         "with h5py.File(sys.argv[2], 'w') as g:\n"
         "    g.create_dataset('ints', data=np.arange(12).reshape(3, 4).astype('<i4'))\n"
         "    g['ints'].attrs['gain'] = np.float32(1.25)\n"
         "print('ok')\n",
         path, twin});
    EXPECT_EQ(py.exitCode, 0) << py.err;
    EXPECT_EQ(py.out, "ok\n");
    // h5diff exits with 0 when it finds no difference. Only 'ints' is compared, since the twin
    // holds nothing else; the other datasets are checked by the script's asserts.
    auto diff = korvel::test::runProcess({"/usr/bin/h5diff", "-v", path, twin, "/ints", "/ints"});
    EXPECT_EQ(diff.exitCode, 0) << diff.out << diff.err;
}

// Follows one growing dataset through the queries about it, then turns to H5Dfill, which needs no
// dataset. The dataset is never written, and the first queries rely on that.
TEST_F(H5bridgeDataTest, DatasetQueriesAndExtents) {
    const std::string path = (dir / "grow.h5").string();
    const double file = value("H5Fcreate", {path, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
    // Four elements now and -1, unlimited, as the maximum; without that maximum the extent could
    // not grow past four below.
    const double space = value("H5Screate_simple", {1.0, row({4}), row({-1})});
    // A chunked layout through the library directly (property lists land later).
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    // A dataset with an unlimited dimension has to be chunked, and the chunk must have as many
    // dimensions as the dataspace, here one.
    const hsize_t chunkDims[1] = {4};
    H5Pset_chunk(dcpl, 1, chunkDims);
    // Turns the library's identifier into the form the module takes. The list itself still belongs
    // to this test and is closed through the library at the end.
    const double dcplId = encodedIdentifier(dcpl);
    const double dataset = value("H5Dcreate", {file, "grow", "H5T_NATIVE_DOUBLE", space, dcplId});
    // Chunks get their storage when they are first written, so nothing is allocated yet: no bytes,
    // and the status says the same.
    EXPECT_EQ(value("H5Dget_storage_size", {dataset}), 0);
    EXPECT_EQ(value("H5Dget_space_status", {dataset}), H5D_SPACE_STATUS_NOT_ALLOCATED);
    // There is no single address to report for this dataset, and the module turns that answer into
    // an error rather than returning a number.
    CallResult offset = call(1, "H5Dget_offset", {dataset});
    ASSERT_FALSE(offset.ok());
    EXPECT_THAT(offset.error->identifier, testing::EndsWith(":failure"));
    ASSERT_TRUE(call(0, "H5Dset_extent", {dataset, row({10})}).ok());
    // Grows the dataset from 10 to 12. The count queried below must show this last extent.
    ASSERT_TRUE(call(0, "H5Dextend", {dataset, row({12})}).ok());
    // The -1 is refused while the numbers are converted to the library's unsigned sizes. Converted
    // blindly it would become an enormous extent.
    EXPECT_RAISES(call(0, "H5Dextend", {dataset, row({10, -1})}), "KORVEL:h5bridge:h5numeric_cast:inputOutOfRange",
                  "Input is out of range.");
    // An empty size list gives no dimension at all and has to fail rather than be taken as some
    // default.
    EXPECT_FALSE(call(0, "H5Dset_extent", {dataset, none()}).ok());
    // A dataspace describes the dataset as it was when asked for, so the current extent has to be
    // fetched anew; 'space' still says four elements.
    const double grown = value("H5Dget_space", {dataset});
    EXPECT_EQ(value("H5Sget_simple_extent_npoints", {grown}), 12);
    const double plist = value("H5Dget_create_plist", {dataset});
    EXPECT_EQ(value("H5Iget_type", {plist}), H5I_GENPROP_LST);
    const double type = value("H5Dget_type", {dataset});
    EXPECT_EQ(value("H5Tequal", {type, "H5T_NATIVE_DOUBLE"}), 1);
    // Six arguments match neither form: the tests use H5Dcreate with five and with seven. The
    // count is checked before the values, of which 1.0 to 4.0 are no proper identifiers.
    EXPECT_RAISES(call(1, "H5Dcreate", {file, "x", 1.0, 2.0, 3.0, 4.0}), "KORVEL:h5bridge:H5Dcreate:badInputArgumentCount",
                  "Wrong number of input arguments.");
    CallResult missing = call(1, "H5Dopen", {file, "missing"});
    ASSERT_FALSE(missing.ok());
    // With two arguments the call goes to the library's older open function, and the identifier
    // names that one rather than the H5Dopen that was called.
    EXPECT_EQ(missing.error->identifier, "KORVEL:h5bridge:H5Dopen1:failure");

    // H5Dfill: the buffer must have the dataspace's shape, reversed.
    const double fillSpace = value("H5Screate_simple", {2.0, row({3, 4}), none()});
    // The buffer is the reverse of the 3-by-4 dataspace. The filled array comes back as an output,
    // and that is what the test examines.
    CallResult filled = call(1, "H5Dfill", {7.0, constant("H5T_NATIVE_DOUBLE"), Arg(krCreateDoubleMatrix_730(4, 3, krREAL)),
                                            constant("H5T_NATIVE_DOUBLE"), fillSpace});
    ASSERT_TRUE(filled.ok()) << filled.error->message;
    EXPECT_EQ(data<double>(filled.output(0)), std::vector<double>(12, 7.0));
    // This array has the right number of elements but its shape is not reversed, so the refusal
    // concerns the shape. The message shows the same numbers twice because it prints the
    // dataspace's order beside the array's: 4 is needed in the first dimension and the array has
    // 3.
    EXPECT_RAISES(call(1, "H5Dfill", {7.0, constant("H5T_NATIVE_DOUBLE"), Arg(krCreateDoubleMatrix_730(3, 4, krREAL)),
                                      constant("H5T_NATIVE_DOUBLE"), fillSpace}),
                  "KORVEL:h5bridge:verifyDataspace:inconsistentExtent",
                  "The dataspace extents [ 3 4 ] exceed that of the korvel array size [ 3 4 ] in at least one dimension.");
    // Right shape, too few bytes: twelve int8 elements give 12 bytes where twelve doubles need 96.
    // Without this check the library would write past the array.
    EXPECT_RAISES(call(1, "H5Dfill", {7.0, constant("H5T_NATIVE_DOUBLE"), Arg(krCreateNumericMatrix_730(4, 3, krINT8_CLASS, krREAL)),
                                      constant("H5T_NATIVE_DOUBLE"), fillSpace}),
                  "KORVEL:h5bridge:H5Dfill:bufferTooSmall",
                  "The buffer does not hold the dataspace's elements of the buffer type.");
    const double line = value("H5Screate_simple", {1.0, row({5}), none()});
    // With one dimension the number of elements is compared instead of the shape, so a row would
    // do as well as a column. Six elements against a length of five are refused, although the
    // buffer would be large enough.
    EXPECT_RAISES(call(1, "H5Dfill", {7.0, constant("H5T_NATIVE_DOUBLE"), Arg(krCreateDoubleMatrix_730(1, 6, krREAL)),
                                      constant("H5T_NATIVE_DOUBLE"), line}),
                  "KORVEL:h5bridge:verifyDataspace:wrongNumberOfElementsForOneDimensionalDataspace",
                  "The number of elements in the korvel array (6) exceeds the length specified (5) by the dataspace.");

    // Made by the library directly, so closed by it directly. It has to go before the count below,
    // which expects nothing open.
    H5Pclose(dcpl);
    // Dropping the only reference closes the property list, just as a close function would.
    ASSERT_TRUE(call(0, "H5Idec_ref", {plist}).ok());
    ASSERT_TRUE(call(0, "H5Tclose", {type}).ok());
    for (double id : {space, grown, fillSpace, line}) ASSERT_TRUE(call(0, "H5Sclose", {id}).ok());
    ASSERT_TRUE(call(0, "H5Dclose", {dataset}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);
}

// H5Dfill's fill value is bytes of the caller's: a fill or buffer type
// holding variable-length data (sequences, variable-length strings, a
// compound or array of them) would make the library follow pointers the
// caller wrote, or leave pointers to memory nobody frees in the numbers
// returned. Such fills are refused where a value is given; without one the
// buffer is filled with zeros (empty sequences and strings), as the library
// does.
TEST_F(H5bridgeDataTest, FillsOfVariableLengthElementsFromTheCallersBytesAreRefused) {
    // Six elements. Every case below uses this dataspace with a pair of fill and buffer types.
    const double space = value("H5Screate_simple", {2.0, row({2, 3}), none()});
    const double sequence = value("H5Tvlen_create", {"H5T_NATIVE_DOUBLE"});
    const double text = value("H5Tcopy", {"H5T_C_S1"});
    ASSERT_TRUE(call(0, "H5Tset_size", {text, "H5T_VARIABLE"}).ok());
    // A string type of a fixed 16 bytes, to be paired with the variable-length one in both
    // directions: one such type on either side is enough for the refusal.
    const double fixedText = value("H5Tcopy", {"H5T_C_S1"});
    ASSERT_TRUE(call(0, "H5Tset_size", {fixedText, 16.0}).ok());
    // Eight bytes for the double and, from offset 8, sixteen for the sequence's length and
    // pointer: 24 bytes, the largest element among the cases.
    const double record = value("H5Tcreate", {"H5T_COMPOUND", 24.0});
    ASSERT_TRUE(call(0, "H5Tinsert", {record, "x", 0.0, "H5T_NATIVE_DOUBLE"}).ok());
    ASSERT_TRUE(call(0, "H5Tinsert", {record, "s", 8.0, sequence}).ok());
    // A row of n equal bytes, the raw form in which a caller would give a fill value of a type
    // that has no array class.
    const auto bytes = [](size_t n, uint8_t b) {
        krArray* a = krCreateNumericMatrix_730(1, n, krUINT8_CLASS, krREAL);
        std::fill_n(static_cast<uint8_t*>(krGetData(a)), n, b);
        return Arg(a);
    };
    // A buffer of the dataspace's shape with room for 24 bytes an element.
    const auto buffer = [] {
        // The dataspace is 2 by 3, so its reversed shape is 3 by 2; the first dimension is widened
        // by 24 bytes an element, giving 72 by 2 or 144 bytes. That is enough for the largest type
        // and more than enough for the others.
        const size_t shape[] = {3 * 24, 2};
        return Arg(krCreateNumericArray_730(2, shape, krUINT8_CLASS, krREAL));
    };
    const struct {
        const char* label;
        double fillType, bufferType;
    } cases[] = {
        {"a sequence", sequence, sequence},
        {"a variable-length string", text, text},
        {"a compound holding a sequence", record, record},
        {"a fixed string into a variable-length one", fixedText, text},
        {"a variable-length string into a fixed one", text, fixedText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Bytes that, taken as pointers, lead nowhere.
        const auto child = raisesInChild("KORVEL:h5bridge:H5Dfill:variableLengthFillValue", [&] {
            // The value has 24 bytes so that it is long enough for each of the types, and the
            // refusal cannot be about its length.
            return call(1, "H5Dfill", {bytes(24, 0x41), c.fillType, buffer(), c.bufferType, space});
        });
        // The call runs in a child process, so if it were let through and followed those pointers,
        // only the child would end and the exit code would tell.
        EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
        // Without a value: zeros, an empty element each.
        const CallResult zeros = call(1, "H5Dfill", {none(), c.fillType, buffer(), c.bufferType, space});
        ASSERT_TRUE(zeros.ok()) << zeros.error->message;
        const std::vector<uint8_t> filled = data<uint8_t>(zeros.output(0));
        // Looks at every byte of the buffer and not just at the elements, so a pointer or a length
        // left anywhere in it is found.
        EXPECT_TRUE(std::all_of(filled.begin(), filled.end(), [](uint8_t b) { return b == 0; }));
    }
    for (double id : {sequence, text, fixedText, record}) ASSERT_TRUE(call(0, "H5Tclose", {id}).ok());
    ASSERT_TRUE(call(0, "H5Sclose", {space}).ok());
}

// libhdf5 1.10.8's H5Dvlen_get_buf_size of a scalar dataset writes the
// element's coordinates past the list it makes for them (through the C
// API too, with the dataset's own dataspace): refused while its element is
// selected. The same data as a dataset of one element is measured: three
// doubles, 24 bytes.
TEST_F(H5bridgeDataTest, VariableLengthSizesOfAScalarDatasetAreRefused) {
    const std::string path = (dir / "scalar.h5").string();
    {
        // The file is made with the C API because the test concerns what the module does with such
        // a dataset, however it came about. The block keeps the raw identifiers apart from the
        // module's doubles used later.
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hid_t type = H5Tvlen_create(H5T_NATIVE_DOUBLE);
        const hsize_t one = 1;
        // The two dataspaces hold one element each; they differ in rank, which is 0 for the scalar
        // and 1 for the other. That difference is what the test turns on.
        const hid_t scalar = H5Screate(H5S_SCALAR), single = H5Screate_simple(1, &one, nullptr);
        double numbers[] = {1, 2, 3};
        const hvl_t element = {3, numbers};
        // Both datasets get the same type and the same single sequence of three doubles, so a
        // different answer can only come from the dataspace.
        for (const auto& [name, space] : {std::pair{"scalar", scalar}, std::pair{"single", single}}) {
            const hid_t dataset = H5Dcreate2(file, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
            ASSERT_GE(H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, &element), 0);
            H5Dclose(dataset);
        }
        for (hid_t space : {scalar, single}) H5Sclose(space);
        H5Tclose(type);
        ASSERT_GE(H5Fclose(file), 0);
    }
    // Opens the file anew on each call, so that it works in a child process as well as in the test
    // itself. A dataspace fetched from a dataset has everything selected; with 'selected' false
    // the selection is cleared first.
    const auto measured = [&](const char* name, bool selected) {
        const double file = value("H5Fopen", {path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
        const double dataset = value("H5Dopen", {file, name});
        const double space = value("H5Dget_space", {dataset});
        if (!selected) {
            EXPECT_TRUE(call(0, "H5Sselect_none", {space}).ok());
        }
        return call(1, "H5Dvlen_get_buf_size", {dataset, value("H5Dget_type", {dataset}), space});
    };
    // Run in a child because the library's own answer to this call would damage memory, which
    // might end the process or spoil later tests.
    const auto child = raisesInChild("KORVEL:h5bridge:H5Dvlen_get_buf_size:scalarDataset",
                                     [&] { return measured("scalar", true); });
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    const CallResult single = measured("single", true), none = measured("scalar", false);
    ASSERT_TRUE(single.ok()) << single.error->message;
    // Three doubles of eight bytes: the size of the sequence's data, without the length and
    // pointer that describe it.
    EXPECT_EQ(krGetScalar(single.output(0)), 24.0);
    ASSERT_TRUE(none.ok()) << none.error->message;
    // Shows that the refusal is tied to the selection and not to the dataset's rank alone: with no
    // element selected there are no coordinates to write, and the size is 0.
    EXPECT_EQ(krGetScalar(none.output(0)), 0.0);
}

// libhdf5 1.10.8's n-bit filter ends the process as it encodes a chunk of
// variable-length elements (a sequence, a variable-length string): as the
// chunk leaves the cache after a write, at the latest as the file closes.
// The module refuses to make such a dataset (either form of H5Dcreate) and
// to write one another program made, before the library is given it; a
// compound holding such a member the filter passes over whole, and the
// module makes and writes it.
// A chunked dataset of six sequences of `base` through the n-bit filter,
// made by the C API in the file.
hid_t nbitSequences(hid_t file, const char* name, hid_t base) {
    const hsize_t six = 6, two = 2;
    const hid_t space = H5Screate_simple(1, &six, nullptr), dcpl = H5Pcreate(H5P_DATASET_CREATE);
    // Filters apply to chunked datasets, so the chunk size has to be set for the n-bit filter to
    // have any effect. Six elements in chunks of two make three chunks.
    H5Pset_chunk(dcpl, 1, &two);
    H5Pset_nbit(dcpl);
    const hid_t type = H5Tvlen_create(base);
    const hid_t dataset = H5Dcreate2(file, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    // The dataset keeps what it needs of the type, the list and the dataspace, so they can be
    // closed here. The caller owns the dataset returned and has to close it.
    H5Tclose(type);
    H5Pclose(dcpl);
    H5Sclose(space);
    return dataset;
}

// First shows in a child what the library does by itself, then that the module refuses the same,
// both when the dataset is made and when an existing one is written.
TEST_F(H5bridgeDataTest, VariableLengthDataThroughTheNbitFilterIsRefused) {
    // The library's own fault, through the C API, in a child.
    const std::string crashed = (dir / "crashed.h5").string();
    const auto cWrite = korvel::test::runInChild([&] {
        const hid_t file = H5Fcreate(crashed.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hid_t dataset = nbitSequences(file, "v", H5T_NATIVE_DOUBLE), type = H5Dget_type(dataset);
        double numbers[] = {1, 2, 3};
        hvl_t elements[6];
        // All six sequences point to the same three doubles. The library only reads them, so
        // sharing them is harmless.
        for (hvl_t& e : elements) e = {3, numbers};
        const herr_t written = H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, elements);
        H5Tclose(type);
        H5Dclose(dataset);
        const herr_t closed = H5Fclose(file);
        // Reached only if the library survives both the write and the close; the text then appears
        // in the failure message below.
        std::printf("written %d, closed %d\n", int(written), int(closed));
        return 0;
    });
    // Guards the reason for the refusals. With a library that wrote this dataset and closed the
    // file normally, this line would fail and the module's refusal would need to be looked at
    // again.
    EXPECT_NE(cWrite.exitCode, 0) << "the C API wrote and closed it: " << cWrite.out;

    const std::string path = (dir / "nbit.h5").string();
    {
        // Made by the C API and never written, as another program may leave it.
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        // Making the dataset is harmless by itself: no chunk is encoded until something is
        // written, so the file closes normally in this process.
        H5Dclose(nbitSequences(file, "unwritten", H5T_NATIVE_INT32));
        ASSERT_GE(H5Fclose(file), 0);
    }
    // Opened for writing, since otherwise the calls below could fail for that reason and not for
    // the filter.
    const double file = value("H5Fopen", {path, "H5F_ACC_RDWR", "H5P_DEFAULT"});
    const double space = value("H5Screate_simple", {1.0, row({6}), none()});
    const double dcpl = value("H5Pcreate", {"H5P_DATASET_CREATE"});
    ASSERT_TRUE(call(0, "H5Pset_chunk", {dcpl, row({2})}).ok());
    ASSERT_TRUE(call(0, "H5Pset_nbit", {dcpl}).ok());
    const double sequence = value("H5Tvlen_create", {"H5T_NATIVE_INT32"});
    const double text = value("H5Tcopy", {"H5T_C_S1"});
    ASSERT_TRUE(call(0, "H5Tset_size", {text, "H5T_VARIABLE"}).ok());
    const char* const refusal = "The n-bit filter cannot encode variable-length data: the library ends the process as it "
                                "writes such a chunk.";
    // Two types and two forms of H5Dcreate make four refusals. All four have the same identifier
    // and message, and all four try the same name, which is looked up afterwards.
    for (const double type : {sequence, text}) {
        EXPECT_RAISES(call(1, "H5Dcreate", {file, "made", type, space, dcpl}), "KORVEL:h5bridge:H5Dcreate:nbitVariableLength",
                      refusal);
        EXPECT_RAISES(call(1, "H5Dcreate", {file, "made", type, space, "H5P_DEFAULT", dcpl, "H5P_DEFAULT"}),
                      "KORVEL:h5bridge:H5Dcreate:nbitVariableLength", refusal);
    }
    // The refusal has to come before the library links the dataset into the file; a name left
    // behind would be an unusable dataset in the user's file.
    EXPECT_FALSE(value("H5Lexists", {file, "made", "H5P_DEFAULT"})) << "a refused dataset was made";

    // (In a child: were the write let through, the process would end.)
    const auto write = raisesInChild("KORVEL:h5bridge:H5Dwrite:nbitVariableLength", [&] {
        const double dataset = value("H5Dopen", {file, "unwritten"});
        // Six proper int32 sequences of two elements, which the module would accept for a dataset
        // without the filter. The refusal can therefore come only from the filter.
        krArray* cells = krCreateCellMatrix_730(6, 1);
        for (size_t i = 0; i < 6; ++i) {
            krArray* numbers = krCreateNumericMatrix_730(1, 2, krINT32_CLASS, krREAL);
            static_cast<int32_t*>(krGetData(numbers))[0] = int32_t(i);
            krSetCell_730(cells, i, numbers);
        }
        CallResult r = call(0, "H5Dwrite", {dataset, sequence, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", Arg(cells)});
        // The file closes whole after the refusal.
        call(0, "H5Dclose", {dataset});
        // The close belongs to the check: a chunk still in the cache would be encoded only now, so
        // a write that had slipped through might end the process here rather than at the call.
        call(0, "H5Fclose", {file});
        return r;
    });
    EXPECT_EQ(write.exitCode, 0) << write.out << write.err;

    // A compound holding a sequence is passed over whole by the filter.
    const double record = value("H5Tcreate", {"H5T_COMPOUND", 24.0});
    // The sequence takes the first sixteen bytes and the double follows at offset 16, which fills
    // the 24 bytes of the record.
    ASSERT_TRUE(call(0, "H5Tinsert", {record, "values", 0.0, sequence}).ok());
    ASSERT_TRUE(call(0, "H5Tinsert", {record, "x", 16.0, "H5T_NATIVE_DOUBLE"}).ok());
    // The same property list and dataspace that were refused above for a bare sequence are
    // accepted for the compound.
    const double records = value("H5Dcreate", {file, "records", record, space, "H5P_DEFAULT", dcpl, "H5P_DEFAULT"});
    EXPECT_TRUE(call(0, "H5Dclose", {records}).ok());
    for (const double id : {record, sequence, text}) call(0, "H5Tclose", {id});
    call(0, "H5Pclose", {dcpl});
    call(0, "H5Sclose", {space});
    EXPECT_TRUE(call(0, "H5Fclose", {file}).ok());
}

// Two scales are put on the second dimension of a dataset, visited and partly taken off again, and
// h5py then reports what is left. The expected Python output depends on that whole sequence.
TEST_F(H5bridgeDataTest, DimensionScalesAreSeenByH5py) {
    const std::string path = (dir / "scales.h5").string();
    const double file = value("H5Fcreate", {path, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
    const double grid = value("H5Screate_simple", {2.0, row({2, 3}), none()});
    // Three elements, the length of the grid's second dimension, which is the one the scales are
    // attached to.
    const double axis = value("H5Screate_simple", {1.0, row({3}), none()});
    // This local name hides the data<T>() helper for the rest of the test, so values are compared
    // here with krGetScalar and str instead.
    const double data = value("H5Dcreate", {file, "data", "H5T_NATIVE_DOUBLE", grid, "H5P_DEFAULT"});
    const double x = value("H5Dcreate", {file, "x", "H5T_NATIVE_DOUBLE", axis, "H5P_DEFAULT"});
    const double y = value("H5Dcreate", {file, "y", "H5T_NATIVE_DOUBLE", axis, "H5P_DEFAULT"});
    // A plain dataset first: the answer has to change from 0 to 1 through H5DSset_scale alone.
    EXPECT_EQ(value("H5DSis_scale", {x}), 0);
    ASSERT_TRUE(call(0, "H5DSset_scale", {x, "metres"}).ok());
    ASSERT_TRUE(call(0, "H5DSset_scale", {y, none()}).ok());  // a scale without a name
    EXPECT_EQ(value("H5DSis_scale", {x}), 1);
    EXPECT_EQ(str(call(1, "H5DSget_scale_name", {x}).output(0)), "metres");
    // Dimensions are counted from zero in the library's order, so 1.0 is the dimension of length
    // 3. x is attached before y, which makes y the second scale in the visit below.
    ASSERT_TRUE(call(0, "H5DSattach_scale", {data, x, 1.0}).ok());
    ASSERT_TRUE(call(0, "H5DSattach_scale", {data, y, 1.0}).ok());
    ASSERT_TRUE(call(0, "H5DSset_label", {data, 0.0, "rows"}).ok());
    EXPECT_EQ(str(call(1, "H5DSget_label", {data, 0.0}).output(0)), "rows");
    EXPECT_EQ(value("H5DSget_num_scales", {data, 1.0}), 2);

    // Visit the scales of dimension 1 from the second on, counting in opdata.
    Host::instance().registerFunction("countScale", [](int, krArray* plhs[], int nrhs, krArray* prhs[]) {
        EXPECT_EQ(nrhs, 4);
        // The second input is the dimension being visited, the same for every scale of the visit;
        // the fourth is the running data.
        EXPECT_EQ(krGetScalar(prhs[1]), 1);
        plhs[0] = krCreateDoubleScalar(0);
        plhs[1] = krCreateDoubleScalar(krGetScalar(prhs[3]) + 1);
    });
    // The arguments are the dataset, dimension 1, start index 1, the callback and the initial data
    // 10. Of the two scales only y is left to visit, so the data grows to 11.
    CallResult visited = call(3, "H5DSiterate_scales", {data, 1.0, 1.0, "countScale", 10.0});
    ASSERT_TRUE(visited.ok()) << visited.error->message;
    EXPECT_EQ(krGetScalar(visited.output(0)), 0);
    EXPECT_EQ(krGetScalar(visited.output(1)), 2);   // start 1, one call
    EXPECT_EQ(krGetScalar(visited.output(2)), 11);
    // An empty start index is accepted, and asking for one output gives one: the index and the
    // data are not returned unless they are asked for.
    CallResult statusOnly = call(1, "H5DSiterate_scales", {data, 1.0, none(), "countScale", 0.0});
    ASSERT_TRUE(statusOnly.ok());
    EXPECT_EQ(statusOnly.outputs.size(), 1u);

    ASSERT_TRUE(call(0, "H5DSdetach_scale", {data, y, 1.0}).ok());
    // The first detach worked, so y is no longer attached and the same call has nothing to remove.
    // The library's refusal comes through as an error.
    EXPECT_RAISES(call(0, "H5DSdetach_scale", {data, y, 1.0}), "KORVEL:h5bridge:H5DSdetach_scale:failure",
                  "The HDF5 library encountered an error.");
    // A number is no name. An empty array, in contrast, was accepted above as a scale without one.
    EXPECT_RAISES(call(0, "H5DSset_scale", {x, 5.0}), "KORVEL:h5bridge:unpackName:inputArrayNotChar",
                  "The input \"dimension name\" parameter must be a string.");
    // A group gives no datatype to choose a memory type for.
    EXPECT_RAISES(call(1, "H5KVget_mem_datatype", {file}), "KORVEL:H5bridgeDataset:getClass:unhandledDatatype",
                  "Unhandled datatype (H5T_NO_CLASS) encountered: it is not possible to read this data.");

    for (double id : {data, x, y}) ASSERT_TRUE(call(0, "H5Dclose", {id}).ok());
    for (double id : {grid, axis}) ASSERT_TRUE(call(0, "H5Sclose", {id}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);

    auto py = korvel::test::runProcess({"/usr/bin/python3", "-c",
                                        "import h5py, sys\nf = h5py.File(sys.argv[1], 'r')\nd = f['data'].dims\n"
                                        "print(d[0].label, len(d[1]), d[1][0].name, d[1].keys())\n",
                                        path});
    EXPECT_EQ(py.exitCode, 0) << py.err;
    // The label set on dimension 0, then a single scale on dimension 1: x with its name. y is
    // missing because it was detached.
    EXPECT_EQ(py.out, "rows 1 /x ['metres']\n");
}

// Covers writes whose array form differs from the dataset's shape: an extra first dimension for
// array and opaque elements, and a cell for each sequence. The refusals in between are for
// datasets already written, whose values Python checks afterwards, so a refused write that changed
// anything would be noticed.
TEST_F(H5bridgeDataTest, EnumerationArrayVariableLengthAndOpaqueWritesReadInH5py) {
    const std::string path = (dir / "kinds.h5").string();
    const double file = value("H5Fcreate", {path, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
    const double two = value("H5Screate_simple", {1.0, row({2}), none()});
    // Builds an m-by-n array of one of four classes from a list of doubles, filled in storage
    // order. Exactly one branch runs for a given class and advances the index; another class needs
    // a branch of its own before it can be used here.
    auto typed = [](krClassID cls, std::initializer_list<double> values, size_t m, size_t n) {
        krArray* a = krCreateNumericMatrix_730(m, n, cls, krREAL);
        size_t i = 0;
        for (double v : values) {
            if (cls == krINT8_CLASS) static_cast<int8_t*>(krGetData(a))[i++] = static_cast<int8_t>(v);
            if (cls == krUINT8_CLASS) static_cast<uint8_t*>(krGetData(a))[i++] = static_cast<uint8_t>(v);
            if (cls == krINT32_CLASS) static_cast<int32_t*>(krGetData(a))[i++] = static_cast<int32_t>(v);
            if (cls == krDOUBLE_CLASS) krGetPr(a)[i++] = v;
        }
        return a;
    };
    // The memory type is left to the module, so these writes test how it chooses one from the
    // dataset's type and the array's class.
    auto write = [&](double dataset, krArray* values) {
        return call(0, "H5Dwrite", {dataset, "H5KV_DEFAULT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", Arg(values)});
    };

    const double colours = value("H5Tenum_create", {"H5T_NATIVE_INT8"});
    ASSERT_TRUE(call(0, "H5Tenum_insert", {colours, "RED", 0.0}).ok());
    ASSERT_TRUE(call(0, "H5Tenum_insert", {colours, "GREEN", 1.0}).ok());
    const double enums = value("H5Dcreate", {file, "enum", colours, two, "H5P_DEFAULT"});
    // Members are written by value: 1 is GREEN and 0 is RED, which Python reads back as the list
    // [1, 0].
    ASSERT_TRUE(write(enums, typed(krINT8_CLASS, {1, 0}, 2, 1)).ok());
    // The same values as uint8 are refused. An enumeration takes only the class of its base type,
    // even where each value would fit.
    EXPECT_RAISES(write(enums, typed(krUINT8_CLASS, {1, 0}, 2, 1)), "KORVEL:H5bridgeDataset:badBufferType",
                  "Input array type 'uint8' not the same as H5T_ENUM dataset type 'Unknown type'.");

    const double triple = value("H5Tarray_create", {"H5T_NATIVE_DOUBLE", row({3})});
    const double arrays = value("H5Dcreate", {file, "array", triple, two, "H5P_DEFAULT"});
    // The element's three numbers run down the first dimension and the dataset's two elements
    // along the second, so a 3-by-2 array holds (1, 2, 3) and (4, 5, 6).
    ASSERT_TRUE(write(arrays, typed(krDOUBLE_CLASS, {1, 2, 3, 4, 5, 6}, 3, 2)).ok());

    const double ragged = value("H5Tvlen_create", {"H5T_NATIVE_INT32"});
    const double vlens = value("H5Dcreate", {file, "vlen", ragged, two, "H5P_DEFAULT"});
    krArray* cells = krCreateCellMatrix_730(2, 1);
    krSetCell_730(cells, 0, typed(krINT32_CLASS, {1, 2, 3}, 3, 1));
    krSetCell_730(cells, 1, typed(krINT32_CLASS, {4}, 1, 1));
    ASSERT_TRUE(write(vlens, cells).ok());
    // A cell of another class is refused, not read as int32.
    krArray* mixed = krCreateCellMatrix_730(2, 1);
    // With the default memory type the cells have to agree among themselves: the first is int32
    // and the second int8.
    krSetCell_730(mixed, 0, typed(krINT32_CLASS, {1}, 1, 1));
    krSetCell_730(mixed, 1, typed(krINT8_CLASS, {2}, 1, 1));
    EXPECT_RAISES(write(vlens, mixed), "KORVEL:H5bridgeDataset:badBufferType",
                  "Elements in the input cell array buffer not of the same type.");
    krArray* wrong = krCreateCellMatrix_730(2, 1);
    krSetCell_730(wrong, 0, typed(krINT32_CLASS, {1}, 1, 1));
    // Four int8 elements take as many bytes as one int32, so a check by size alone would let them
    // pass as a single number. Given an explicit memory type, the module compares the class and
    // names the cell, counted from zero.
    krSetCell_730(wrong, 1, typed(krINT8_CLASS, {2, 3, 4, 5}, 4, 1));
    EXPECT_RAISES(call(0, "H5Dwrite", {vlens, ragged, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", Arg(wrong)}),
                  "KORVEL:HDF5Vlen:badCell", "Cell 1 of class int8 cannot be written as H5T_NATIVE_INT32.");

    const double blob = value("H5Tcreate", {"H5T_OPAQUE", 4.0});
    ASSERT_TRUE(call(0, "H5Tset_tag", {blob, "four bytes"}).ok());
    const double opaque = value("H5Dcreate", {file, "opaque", blob, two, "H5P_DEFAULT"});
    // An opaque element is a column of raw bytes: four rows for its size and two columns for the
    // two elements.
    ASSERT_TRUE(write(opaque, typed(krUINT8_CLASS, {1, 2, 3, 4, 5, 6, 7, 8}, 4, 2)).ok());
    CallResult opaqueBack = readAll(file, "opaque");
    ASSERT_TRUE(opaqueBack.ok());
    EXPECT_THAT(dims(opaqueBack.output(0)), ElementsAre(4, 2));
    EXPECT_THAT(data<uint8_t>(opaqueBack.output(0)), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));

    for (double id : {enums, arrays, vlens, opaque}) ASSERT_TRUE(call(0, "H5Dclose", {id}).ok());
    for (double id : {colours, triple, ragged, blob}) ASSERT_TRUE(call(0, "H5Tclose", {id}).ok());
    ASSERT_TRUE(call(0, "H5Sclose", {two}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);

    // The script does two jobs: it prints what it reads from the module's file, and it makes
    // region.h5, given as its second argument, for the last part of the test.
    auto py = korvel::test::runProcess(
        {"/usr/bin/python3", "-c",
         "import h5py, sys\nf = h5py.File(sys.argv[1], 'r')\n"
         "print(list(f['enum'][...]), sorted(h5py.check_enum_dtype(f['enum'].dtype).items()))\n"
         "print(f['array'][...].tolist())\n"
         "print([list(v) for v in f['vlen'][...]])\n"
         "print(f['opaque'].dtype, f['opaque'].id.get_type().get_tag())\n"
         "r = h5py.File(sys.argv[2], 'w'); d = r.create_dataset('m', data=[[1.0, 2.0], [3.0, 4.0]])\n"
         "r['region'] = d.regionref[0:1, 1:2]\nr.close()\n",
         path, (dir / "region.h5").string()});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    EXPECT_EQ(py.out,
              "[1, 0] [('GREEN', 1), ('RED', 0)]\n"
              "[[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]\n"
              "[[1, 2, 3], [4]]\n"
              "|V4 b'four bytes'\n");

    // A region reference h5py made: 12 bytes that name one element.
    const double regionFile = value("H5Fopen", {(dir / "region.h5").string(), "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    // Reads the reference itself, not the data it points to.
    CallResult reference = readAll(regionFile, "region");
    ASSERT_TRUE(reference.ok());
    EXPECT_THAT(dims(reference.output(0)), ElementsAre(12, 1));
    const double region = value("H5Rget_region", {regionFile, "H5R_DATASET_REGION", Arg(krDuplicateArray(reference.output(0)))});
    // The script's slice [0:1, 1:2] covers one row and one column, hence one selected element. The
    // dataspace returned is an identifier of its own and is closed next.
    EXPECT_EQ(value("H5Sget_select_npoints", {region}), 1);
    ASSERT_TRUE(call(0, "H5Sclose", {region}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {regionFile}).ok());
    EXPECT_EQ(openObjects(), 0);
}

// A read's result is made without clearing it first only when the library
// fills every element; a dataset that is never filled and was never written
// reads as zeros, not as whatever a block freed earlier held. The first read
// is large enough to go to the array library's reused blocks.
TEST_F(H5bridgeDataTest, UnwrittenDatasetsReadAsZerosOrTheirFillValue) {
    const std::string path = (dir / "unwritten.h5").string();
    // Shifts work from left to right: 6 * 2^20 bytes divided by eight bytes a double gives 786432
    // elements.
    constexpr hsize_t n = hsize_t{6} << 20 >> 3;  // 6 MiB of doubles
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t space = H5Screate_simple(1, &n, nullptr);
    // The marker: once an array full of sevens has been read and released, a later result made
    // from that memory without being cleared or filled would show sevens.
    const std::vector<double> sevens(n, 7.0);
    const hid_t written = H5Dcreate2(file, "written", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(written, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, sevens.data());
    struct Case {
        const char* name;
        H5D_fill_time_t when;
        // NaN can mark 'not set' because it is not used as a real fill value here. It has to be
        // tested with isnan, since NaN does not compare equal even to itself.
        double fill;  // NaN: no fill value set
        double expected;
    };
    // The first case sets a fill value but forbids writing it, so zeros are expected and not 2.5.
    // The second allows it and expects 2.5. The third sets none and gets the library's default of
    // zero.
    const Case cases[] = {{"never", H5D_FILL_TIME_NEVER, 2.5, 0.0},
                          {"ifset", H5D_FILL_TIME_IFSET, 2.5, 2.5},
                          {"default", H5D_FILL_TIME_IFSET, std::nan(""), 0.0}};
    for (const Case& c : cases) {
        const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        const hsize_t chunk = 65536;
        // The 786432 elements make twelve chunks. A chunked dataset that is not written has none
        // of them stored, so a read finds nothing to copy.
        H5Pset_chunk(dcpl, 1, &chunk);
        H5Pset_fill_time(dcpl, c.when);
        if (!std::isnan(c.fill)) H5Pset_fill_value(dcpl, H5T_NATIVE_DOUBLE, &c.fill);
        // Created and closed at once, without a write, which is the state under test.
        H5Dclose(H5Dcreate2(file, c.name, H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
        H5Pclose(dcpl);
    }
    H5Dclose(written);
    H5Sclose(space);
    H5Fclose(file);

    const double id = value("H5Fopen", {path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    // Hides the fixture's readAll() in this test. It reads as native double from the file opened
    // above and returns the values; a failed read gives an empty vector, which the size check
    // below then reports.
    auto readAll = [&](const char* name) {
        const double dataset = value("H5Dopen", {id, name});
        CallResult r = call(1, "H5Dread", {dataset, "H5T_NATIVE_DOUBLE", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
        EXPECT_TRUE(call(0, "H5Dclose", {dataset}).ok());
        EXPECT_TRUE(r.ok()) << name << ": " << (r.error ? r.error->message : "");
        return r.ok() ? data<double>(r.output(0)) : std::vector<double>{};
    };
    for (const Case& c : cases) {
        // Repeated before each case so that a block full of sevens has just been released when the
        // unwritten dataset is read.
        EXPECT_EQ(readAll("written"), sevens);
        const std::vector<double> got = readAll(c.name);
        ASSERT_EQ(got.size(), n) << c.name;
        // Counts the elements equal to the expected value, so a failure prints one number instead
        // of hundreds of thousands of elements.
        EXPECT_EQ(std::count(got.begin(), got.end(), c.expected), static_cast<std::ptrdiff_t>(n)) << c.name;
    }
    ASSERT_TRUE(call(0, "H5Fclose", {id}).ok());
    EXPECT_EQ(openObjects(), 0);
}

// A dataset that claims 201 863 462 962 by 50 doubles (80 TB; the file has
// nothing written) read whole, straight into the result array: the array
// library refuses that size, and the refusal is the module's own
// out-of-memory error, as for the module's own buffers. In a child, capped
// where the build allows: nothing may be touched on the way.
TEST_F(H5bridgeDataTest, HugeInPlaceReadEndsInTheModulesOutOfMemory) {
    const std::string path = (dir / "claims.h5").string();
    // 201863462962 * 50 doubles of eight bytes are about 80.7 TB. The product still fits in 64
    // bits, so this concerns a size that cannot be had and not one that wraps around.
    const hsize_t claimed[2] = {201863462962, 50};
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t space = H5Screate_simple(2, claimed, nullptr);
    H5Dclose(H5Dcreate2(file, "huge", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    H5Sclose(space);
    // Closing works because no data was written and the library had no storage to reserve for the
    // dataset.
    ASSERT_GE(H5Fclose(file), 0);
    const auto r = korvel::test::runInChild(
        [&] {
            // 256 MiB is far below the claimed size, so a read that tried to touch such a result
            // would fail soon. Exit code 3 means the limit could not be set; 1 means the read
            // succeeded and 2 that a close failed afterwards.
            if (korvel::test::kAddressSpaceCanBeCapped && !korvel::test::limitAddressSpace(size_t(256) << 20)) return 3;
            const double id = value("H5Fopen", {path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
            const double dataset = value("H5Dopen", {id, "huge"});
            const CallResult read = call(1, "H5Dread", {dataset, "H5T_NATIVE_DOUBLE", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
            if (read.ok()) return 1;
            std::printf("%s: %s\n", read.error->identifier.c_str(), read.error->message.c_str());
            // The error must leave the module usable: the dataset and the file still have to close
            // normally for the child to report 0.
            return call(0, "H5Dclose", {dataset}).ok() && call(0, "H5Fclose", {id}).ok() ? 0 : 2;
        });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The complete output, so that both identifier and message are compared and anything else
    // printed by the child counts as a failure.
    EXPECT_EQ(r.out, "KORVEL:h5bridge:outOfMemory: Out of memory.\n");
}

// A damaged file's fill time outside the library's enumeration still reads
// as a dataset that is filled, not as one left unwritten.
TEST_F(H5bridgeDataTest, FillTimeOutsideTheEnumerationReadsAsFilled) {
    const std::string path = (dir / "filltime.h5").string();
    {
        // An ordinary file with fill value 2.5 is made first and then one byte of it is changed.
        // The dataset is not written, so what a read returns depends on the fill information
        // alone.
        const hsize_t n = 4;
        const double fill = 2.5;
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hid_t space = H5Screate_simple(1, &n, nullptr);
        const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_fill_time(dcpl, H5D_FILL_TIME_IFSET);
        H5Pset_fill_value(dcpl, H5T_NATIVE_DOUBLE, &fill);
        H5Dclose(H5Dcreate2(file, "filled", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
        H5Pclose(dcpl);
        H5Sclose(space);
        H5Fclose(file);
    }
    // The fill value message (type 5, version 2): version, allocation time,
    // fill time, defined. Its fill time becomes 19.
    std::string bytes = korvel::test::readFile(path);
    // The length is given because the second byte is NUL and would end the text otherwise.
    const std::string header("\x05\x00", 2);
    size_t at = std::string::npos;
    // Two bytes this common may turn up elsewhere in the file, so a match counts only if the
    // version and the fill time stand where the message has them. The search resumes one byte
    // further on, so overlapping matches are not missed.
    for (size_t p = bytes.find(header); p != std::string::npos; p = bytes.find(header, p + 1)) {
        // The version is eight bytes past the start of the match, behind the message's header, the
        // allocation time follows and the fill time is at p + 10. The bound keeps that last index
        // inside the file's bytes.
        if (p + 11 <= bytes.size() && bytes[p + 8] == 2 && bytes[p + 10] == H5D_FILL_TIME_IFSET) {
            at = p + 10;
            break;
        }
    }
    // Without a match there would be nothing to change, and the next line would write far outside
    // the string.
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 19;
    korvel::test::writeFile(path, bytes);

    const double file = value("H5Fopen", {path, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    const double dataset = value("H5Dopen", {file, "filled"});
    CallResult r = call(1, "H5Dread", {dataset, "H5T_NATIVE_DOUBLE", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
    ASSERT_TRUE(r.ok()) << r.error->message;
    // Reading as filled means the fill value, 2.5 in all four elements. Taken as never filled, the
    // dataset would read as zeros.
    EXPECT_THAT(data<double>(r.output(0)), ElementsAre(2.5, 2.5, 2.5, 2.5));
    EXPECT_TRUE(call(0, "H5Dclose", {dataset}).ok());
    EXPECT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);
}

// A variable-length string keeps its first 511 characters as UTF-8, not its
// first 511 bytes, in datasets and attributes alike; a surrogate pair that
// the cut would split is left out whole.
TEST_F(H5bridgeDataTest, VariableLengthTextsKeep511Characters) {
    const std::string path = (dir / "texts.h5").string();
    const double file = value("H5Fcreate", {path, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
    const double three = value("H5Screate_simple", {1.0, row({3}), none()});
    const double utf8 = value("H5Tcopy", {"H5T_C_S1"});
    ASSERT_TRUE(call(0, "H5Tset_size", {utf8, "H5T_VARIABLE"}).ok());
    ASSERT_TRUE(call(0, "H5Tset_cset", {utf8, "H5T_CSET_UTF8"}).ok());
    // One character outside ASCII of three UTF-8 bytes, and one of four bytes that takes two
    // UTF-16 units. The first separates characters from bytes, since 511 of them are 1533 bytes;
    // the second tests the cut inside a pair.
    const std::string sun = "\xE6\x97\xA5", smile = "\xF0\x9F\x98\x80";
    std::string suns;
    for (int i = 0; i < 600; ++i) suns += sun;
    // Builds a new cell on each call, because the same three texts are written twice, to the
    // dataset and to the attribute.
    auto texts = [&] {
        krArray* cell = krCreateCellMatrix_730(3, 1);
        krSetCell_730(cell, 0, krCreateString(suns.c_str()));
        // The pair is characters 511 and 512, then 510 and 511.
        krSetCell_730(cell, 1, krCreateString((std::string(510, 'a') + smile + "bbb").c_str()));
        // 509 letters and the pair make exactly 511, so the pair is kept whole and the three
        // letters after it are dropped. In the element before, the limit falls between the two
        // halves and 510 letters remain.
        krSetCell_730(cell, 2, krCreateString((std::string(509, 'a') + smile + "bbb").c_str()));
        return Arg(cell);
    };
    const double dataset = value("H5Dcreate", {file, "texts", utf8, three, "H5P_DEFAULT"});
    ASSERT_TRUE(call(0, "H5Dwrite", {dataset, utf8, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", texts()}).ok());
    const double attribute = value("H5Acreate", {dataset, "notes", utf8, three, "H5P_DEFAULT"});
    // An attribute is written whole, so the call has no dataspaces or transfer list. The texts
    // must be cut here exactly as in the dataset.
    ASSERT_TRUE(call(0, "H5Awrite", {attribute, utf8, texts()}).ok());
    ASSERT_TRUE(call(0, "H5Aclose", {attribute}).ok());
    ASSERT_TRUE(call(0, "H5Dclose", {dataset}).ok());
    ASSERT_TRUE(call(0, "H5Tclose", {utf8}).ok());
    ASSERT_TRUE(call(0, "H5Sclose", {three}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);

    // The path reaches the script through standard input. Both places are compared with the same
    // list; the attribute's texts may arrive as bytes and are decoded first.
    auto py = korvel::test::runOracle(R"(
import h5py, sys
f = h5py.File(sys.stdin.read(), 'r')
want = ['\u65e5' * 511, 'a' * 510, 'a' * 509 + '\U0001f600']
for got in (list(f['texts'].asstr()[...]), [t.decode() if isinstance(t, bytes) else t for t in f['texts'].attrs['notes']]):
    assert got == want, [(len(g), g[-3:]) for g in got]
print('ok')
)", path);
    EXPECT_EQ(py.out, "ok\n") << py.err;
}

// A fixed-length string holds one byte per character, so characters up to
// U+00FF go in as their byte and one beyond it is refused before anything
// is written, rather than stored as its low byte.
TEST_F(H5bridgeDataTest, FixedLengthStringsRefuseCharactersBeyondOneByte) {
    const std::string path = (dir / "fixed.h5").string();
    const double file = value("H5Fcreate", {path, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
    const double scalar = value("H5Screate", {"H5S_SCALAR"});
    const double five = value("H5Tcopy", {"H5T_C_S1"});
    // Five bytes, the length of both texts written below, so neither is refused or cut for its
    // length.
    ASSERT_TRUE(call(0, "H5Tset_size", {five, 5.0}).ok());
    const double dataset = value("H5Dcreate", {file, "fixed", five, scalar, "H5P_DEFAULT"});
    // Builds a column of characters directly from UTF-16 units. The temporary vector with the
    // dimensions lives until the end of the statement, long enough for the call that reads it.
    auto chars = [](std::u16string text) {
        krArray* a = krCreateCharArray_730(2, std::vector<size_t>{text.size(), 1}.data());
        std::copy(text.begin(), text.end(), krGetChars(a));
        return Arg(a);
    };
    // Five characters become five bytes, two of them above 0x7F. Encoded as UTF-8 the text would
    // need seven and would not fit.
    ASSERT_TRUE(call(0, "H5Dwrite", {dataset, five, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", chars(u"Gr\u00F6\u00DFe")}).ok());
    // Cut to its low byte, U+65E5 would be stored as 0xE5, a different letter, without any sign of
    // the loss.
    EXPECT_RAISES(call(0, "H5Dwrite", {dataset, five, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", chars(u"ab\u65E5cd")}),
                  "KORVEL:HDF5String:characterOutOfRange",
                  "A fixed-length string holds one byte per character; U+65E5 does not fit.");
    ASSERT_TRUE(call(0, "H5Dclose", {dataset}).ok());
    ASSERT_TRUE(call(0, "H5Tclose", {five}).ok());
    ASSERT_TRUE(call(0, "H5Sclose", {scalar}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);

    auto py = korvel::test::runOracle("import h5py, sys\nprint(h5py.File(sys.stdin.read(), 'r')['fixed'][()])\n", path);
    // The first text is still there byte for byte, which shows that the refused write did not
    // touch the dataset.
    EXPECT_EQ(py.out, "b'Gr\\xf6\\xdfe'\n") << py.err;
}

// A space-padded string's text is padded with spaces, whichever its
// character set: the column's trailing NULs are padding, not characters a
// one-byte string stores (the bytes stored, as the C API reads them).
TEST_F(H5bridgeDataTest, SpacePaddedStringsArePaddedWithSpacesInEitherCharacterSet) {
    const std::string path = (dir / "padded.h5").string();
    const double file = value("H5Fcreate", {path, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
    const double two = value("H5Screate_simple", {1.0, row({2}), none()});
    // Makes a 5-by-2 array with one string per column. The texts are shorter than five characters,
    // and the places after them are left as the array was created.
    auto column = [](std::u16string first, std::u16string second) {
        krArray* a = krCreateCharArray_730(2, std::vector<size_t>{5, 2}.data());
        std::copy(first.begin(), first.end(), krGetChars(a));
        std::copy(second.begin(), second.end(), krGetChars(a) + 5);
        return Arg(a);
    };
    // The dataset is named after the character set, which lets the checking loop below find it by
    // the same name.
    for (const char* cset : {"H5T_CSET_ASCII", "H5T_CSET_UTF8"}) {
        const double padded = value("H5Tcopy", {"H5T_C_S1"});
        ASSERT_TRUE(call(0, "H5Tset_size", {padded, 5.0}).ok());
        ASSERT_TRUE(call(0, "H5Tset_strpad", {padded, "H5T_STR_SPACEPAD"}).ok());
        ASSERT_TRUE(call(0, "H5Tset_cset", {padded, cset}).ok());
        const double dataset = value("H5Dcreate", {file, cset, padded, two, "H5P_DEFAULT"});
        ASSERT_TRUE(call(0, "H5Dwrite", {dataset, padded, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", column(u"ab", u"Gr\u00F6")}).ok());
        ASSERT_TRUE(call(0, "H5Dclose", {dataset}).ok());
        ASSERT_TRUE(call(0, "H5Tclose", {padded}).ok());
    }
    ASSERT_TRUE(call(0, "H5Sclose", {two}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);

    const hid_t stored = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    // The two characters sets store the same texts differently. As one byte per character the
    // second takes three bytes and two spaces; in UTF-8 its last letter takes two bytes, which
    // leaves room for one space.
    for (const auto& [name, bytes] : {std::pair<const char*, std::string>{"H5T_CSET_ASCII", std::string("ab   Gr\xf6  ")},
                                      {"H5T_CSET_UTF8", std::string("ab   Gr\xc3\xb6 ")}}) {
        // Reading with the dataset's own type avoids any conversion, so the bytes compared are
        // those in the file.
        const hid_t dataset = H5Dopen2(stored, name, H5P_DEFAULT), type = H5Dget_type(dataset);
        // Two elements of five bytes with no terminator after them, which is why the string below
        // is built from the size of the array.
        char read[10] = {};
        EXPECT_GE(H5Dread(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, read), 0);
        EXPECT_EQ(std::string(read, sizeof read), bytes) << name;
        H5Tclose(type);
        H5Dclose(dataset);
    }
    H5Fclose(stored);
}

// A sequence of compounds is a cell of structures, each holding the
// sequence's elements in its fields as a read gives them: every element is
// written, and a structure of empty fields is an empty sequence.
TEST_F(H5bridgeDataTest, SequencesOfCompoundsWriteEveryElementOfTheirFields) {
    const std::string path = (dir / "records.h5").string();
    const double file = value("H5Fcreate", {path, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
    const double three = value("H5Screate_simple", {1.0, row({3}), none()});
    // Sixteen bytes: the double, the four-byte integer at offset 8 and four unused bytes, the
    // layout a C compiler usually gives such a pair.
    const double pair = value("H5Tcreate", {"H5T_COMPOUND", 16.0});
    ASSERT_TRUE(call(0, "H5Tinsert", {pair, "x", 0.0, "H5T_NATIVE_DOUBLE"}).ok());
    ASSERT_TRUE(call(0, "H5Tinsert", {pair, "n", 8.0, "H5T_NATIVE_INT32"}).ok());
    const double records = value("H5Tvlen_create", {pair});
    const double dataset = value("H5Dcreate", {file, "records", records, three, "H5P_DEFAULT"});
    // One structure for one sequence: both fields are rows with an element per record, so the two
    // lists must have the same length. Empty lists give fields with no elements, the form of an
    // empty sequence.
    auto structure = [](std::vector<double> x, std::vector<int32_t> n) {
        const char* names[] = {"x", "n"};
        krArray* s = krCreateStructMatrix_730(1, 1, 2, names);
        krArray* xs = krCreateDoubleMatrix_730(1, x.size(), krREAL);
        krArray* ns = krCreateNumericMatrix_730(1, n.size(), krINT32_CLASS, krREAL);
        std::copy(x.begin(), x.end(), krGetPr(xs));
        std::copy(n.begin(), n.end(), static_cast<int32_t*>(krGetData(ns)));
        krSetFieldByNumber_730(s, 0, 0, xs);
        krSetFieldByNumber_730(s, 0, 1, ns);
        return s;
    };
    krArray* cells = krCreateCellMatrix_730(1, 3);
    krSetCell_730(cells, 0, structure({1.5, 2.5}, {-1, -2}));
    // The empty sequence stands between two others, so a mistake in stepping over it would shift
    // or spoil the third.
    krSetCell_730(cells, 1, structure({}, {}));
    krSetCell_730(cells, 2, structure({3.5}, {-3}));
    ASSERT_TRUE(call(0, "H5Dwrite", {dataset, records, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", Arg(cells)}).ok());
    // Read back, each cell is such a structure again.
    CallResult back = call(1, "H5Dread", {dataset, records, "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
    ASSERT_TRUE(back.ok());
    std::vector<size_t> lengths;
    // Field 0 is 'x', the first member inserted; its number of elements is the length of the
    // sequence that was read.
    for (size_t i = 0; i < 3; ++i) lengths.push_back(krGetNumberOfElements(krGetFieldByNumber_730(krGetCell_730(back.output(0), i), 0, 0)));
    EXPECT_THAT(lengths, ElementsAre(2, 0, 1));
    ASSERT_TRUE(call(0, "H5Dclose", {dataset}).ok());
    for (double id : {records, pair}) ASSERT_TRUE(call(0, "H5Tclose", {id}).ok());
    ASSERT_TRUE(call(0, "H5Sclose", {three}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);

    // What the C API reads of it.
    struct Pair {
        double x;
        int32_t n;
    };
    const hid_t stored = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    // Size and offsets come from the compiler's own layout of Pair, so the cast of the library's
    // memory to Pair below is right whatever padding it uses.
    const hid_t member = H5Tcreate(H5T_COMPOUND, sizeof(Pair));
    H5Tinsert(member, "x", HOFFSET(Pair, x), H5T_NATIVE_DOUBLE);
    H5Tinsert(member, "n", HOFFSET(Pair, n), H5T_NATIVE_INT32);
    const hid_t sequence = H5Tvlen_create(member), storedSet = H5Dopen2(stored, "records", H5P_DEFAULT);
    // Zeroed so that each entry has no length and no pointer until the read fills it in; the
    // library allocates the memory for the elements.
    hvl_t read[3] = {};
    ASSERT_GE(H5Dread(storedSet, sequence, H5S_ALL, H5S_ALL, H5P_DEFAULT, read), 0);
    std::vector<std::string> got;
    for (const hvl_t& r : read) {
        std::string text;
        for (size_t j = 0; j < r.len; ++j) {
            // The length counts records, not bytes or fields. An empty sequence has a length of 0,
            // so its pointer is not followed.
            const Pair& p = static_cast<const Pair*>(r.p)[j];
            text += "(" + std::to_string(p.x) + "," + std::to_string(p.n) + ")";
        }
        got.push_back(text);
    }
    // std::to_string writes a double with six decimals, hence 1.500000. The empty text in the
    // middle is the empty sequence.
    EXPECT_THAT(got, ElementsAre("(1.500000,-1)(2.500000,-2)", "", "(3.500000,-3)"));
    const hid_t space = H5Dget_space(storedSet);
    // Gives back the memory the library allocated for the sequences. It needs the type and a
    // dataspace of three elements to find the pointers, so it has to run before those are closed
    // and after the records were turned into text.
    H5Dvlen_reclaim(sequence, space, H5P_DEFAULT, read);
    H5Sclose(space);
    H5Dclose(storedSet);
    H5Tclose(sequence);
    H5Tclose(member);
    H5Fclose(stored);
}
