// The module's inner pieces on their own: the identifier encoding over every
// kind of identifier the library makes, the saturating conversion, the
// argument readers, the enumeration tables, the translations for the
// library in use and the callback framework.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "arguments.h"
#include "callbacks.h"
#include "constants.h"
#include "host.h"
#include "identifiers.h"
#include "test_support.h"
#include "translation.h"

using namespace h5bridge;
using korvel::host::CallResult;
using korvel::host::Host;

namespace {

// Runs a piece the way a module call runs: a raised error comes back.
CallResult run(const std::function<void()>& body) {
    // The body's own result is dropped, so what a test sees of the call is whether it raised, the
    // raised error and the warnings given on the way.
    return korvel::host::runCall(1, [&](krArray**) { body(); });
}

// The ASSERT_FALSE returns from the enclosing function when nothing was raised, so the lines after
// it never read an absent error. That also means the macro fits only in functions that return
// void. The do/while makes it one statement, and the body runs once, inside a lambda that captures
// by reference.
#define EXPECT_RAISES(body, id, msg)                      \
    do {                                                  \
        CallResult r_ = run([&] { body; });               \
        ASSERT_FALSE(r_.ok()) << #body;                   \
        EXPECT_EQ(r_.error->identifier, id) << #body;     \
        EXPECT_EQ(r_.error->message, msg) << #body;       \
    } while (0)

// These makers hand back an owner. Written as text("x").get() within a call, the temporary lives
// to the end of the full expression, so the pointer stays valid while the callee runs and is
// released after it.
OwnedArray text(const char* s) { return OwnedArray(krCreateString(s)); }
OwnedArray num(double x) { return OwnedArray(krCreateDoubleScalar(x)); }
// One row, one column per value, in double precision: row({10, -1}) is 1-by-2.
OwnedArray row(std::initializer_list<double> values) {
    OwnedArray a(krCreateDoubleMatrix_730(1, values.size(), krREAL));
    std::copy(values.begin(), values.end(), krGetPr(a.get()));
    return a;
}
// The value is stored only for krINT8_CLASS; for another class x is ignored and the element stays
// as the creation left it.
OwnedArray ofClass(krClassID cls, double x) {
    OwnedArray a(krCreateNumericMatrix_730(1, 1, cls, krREAL));
    if (cls == krINT8_CLASS) static_cast<int8_t*>(krGetData(a.get()))[0] = static_cast<int8_t>(x);
    return a;
}

}  // namespace

// ------------------------------------------------------- identifier encoding

TEST(H5bridgeIdentifiers, EveryKindOfIdentifierRoundTripsThroughADouble) {
    korvel::test::TempDir dir;
    // Turns off the library's automatic printing of its error stack; calls still report failure
    // through their return values.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const hid_t file = H5Fcreate((dir / "ids.h5").c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t group = H5Gcreate2(file, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    // A copied type gets an identifier made at run time, next to the predefined H5T_NATIVE_DOUBLE
    // in the list below, so both sorts of datatype identifier are tried.
    const hid_t type = H5Tcopy(H5T_NATIVE_INT);
    const hsize_t dims[1] = {4};
    const hid_t space = H5Screate_simple(1, dims, nullptr);
    const hid_t dataset = H5Dcreate2(file, "d", type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t attribute = H5Acreate2(dataset, "a", type, space, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t list = H5Pcreate(H5P_DATASET_XFER);
    const hid_t errorClass = H5Eregister_class("cls", "lib", "1.0");
    const hid_t errorMessage = H5Ecreate_msg(errorClass, H5E_MAJOR, "major");
    const hid_t errorStack = H5Ecreate_stack();
    // A type registered by the user is numbered after the library's built-in ones, so it tries the
    // encoding with a larger type number. No free function is given, so the library leaves the
    // static object alone when the type goes.
    const H5I_type_t userType = H5Iregister_type(8, 0, nullptr);
    static int userObject = 0;
    const hid_t user = H5Iregister(userType, &userObject);

    // The first ones are made by the test; H5FD_SEC2, H5P_FILE_ACCESS, H5T_NATIVE_DOUBLE and
    // H5E_ERR_CLS are macros for identifiers the library registers for itself.
    const std::vector<hid_t> ids = {file,       group,        type,       space,    dataset,       attribute,
                                    H5FD_SEC2,  H5P_FILE_ACCESS, list,    H5T_NATIVE_DOUBLE, errorClass,
                                    errorMessage, errorStack, user,       H5E_ERR_CLS};
    for (hid_t id : ids) {
        SCOPED_TRACE(id);
        // A failed creation gives a negative identifier, which would round-trip as itself and pass
        // all the checks below, proving nothing.
        ASSERT_GT(id, 0);
        // A 64-bit identifier keeps its type number in the bits from 56 up, where doubles lie at
        // least 16 apart, so neighbouring serials would merge if it were merely cast. The encoding
        // moves the type down to bit 44: type 1 with serial 5 becomes 2^44 + 5, which a double
        // holds exactly.
        const double d = encodeHid(id);
        EXPECT_EQ(d, std::trunc(d));
        EXPECT_LT(d, 9007199254740992.0);  // exact in a double
        EXPECT_EQ(decodeHid(d), id);
        // Equal numbers are not enough on their own; the library must also still know the decoded
        // identifier as the same kind of object.
        EXPECT_EQ(H5Iget_type(decodeHid(d)), H5Iget_type(id));
    }
    // Zero and small negative values mean default or invalid to the library, so they pass through
    // without any moving of bits.
    for (double special : {0.0, -1.0, -5.0}) EXPECT_EQ(decodeHid(special), hid_t(special));
    EXPECT_EQ(encodeHid(0), 0.0);
    EXPECT_EQ(encodeHid(-1), -1.0);
    // Encoded values stay below 2^51, where doubles are still at most a quarter apart, so the
    // added 0.75 really is there to be cut off.
    EXPECT_EQ(decodeHid(encodeHid(file) + 0.75), file);  // truncated toward zero
    EXPECT_EQ(decodeHid(31), 31);                         // the library's own small values pass
    // NaN and numbers too large to be an encoded identifier give -1, which the library refuses as
    // invalid. The bound is 2^51: 44 bits of serial and 7 bits of type. Far below zero the result
    // saturates instead.
    EXPECT_EQ(decodeHid(std::nan("")), -1);
    EXPECT_EQ(decodeHid(std::ldexp(1.0, 51)), -1);
    EXPECT_EQ(decodeHid(1e300), -1);
    EXPECT_EQ(decodeHid(-1e300), std::numeric_limits<hid_t>::min());

    // Things go before what they belong to: the object before its type, and the message before its
    // class, since unregistering a class closes its messages too. The file is closed last, before
    // the temporary folder is removed.
    H5Idec_ref(user);
    H5Idestroy_type(userType);
    H5Eclose_stack(errorStack);
    H5Eclose_msg(errorMessage);
    H5Eunregister_class(errorClass);
    for (hid_t id : {list}) H5Pclose(id);
    H5Aclose(attribute);
    H5Dclose(dataset);
    H5Sclose(space);
    H5Tclose(type);
    H5Gclose(group);
    H5Fclose(file);
}

// The conversion truncates toward zero and clamps to the ends of the target type, where a plain
// C++ cast of an out-of-range double would be undefined. NaN becomes 0 here, not the -1 that
// decodeHid gives.
TEST(H5bridgeIdentifiers, SaturatingConversion) {
    EXPECT_EQ(saturatingCast<int32_t>(std::nan("")), 0);
    EXPECT_EQ(saturatingCast<int32_t>(3.9), 3);
    EXPECT_EQ(saturatingCast<int32_t>(-3.9), -3);
    EXPECT_EQ(saturatingCast<int32_t>(2147483647.5), 2147483647);
    EXPECT_EQ(saturatingCast<int32_t>(2147483648.0), 2147483647);
    EXPECT_EQ(saturatingCast<int32_t>(-1e10), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(saturatingCast<uint32_t>(-0.5), 0u);
    EXPECT_EQ(saturatingCast<uint32_t>(HUGE_VAL), 4294967295u);
    // This is 2^64. The largest uint64_t has no double of its own and rounds up to this value, so
    // a range test has to treat the limit itself as already too large.
    EXPECT_EQ(saturatingCast<uint64_t>(18446744073709551616.0), std::numeric_limits<uint64_t>::max());
    // 2^63 is in range for the unsigned type and converts exactly, but it is the first value too
    // large for int64_t, which clamps it two lines of checks later by one.
    EXPECT_EQ(saturatingCast<uint64_t>(9223372036854775808.0), uint64_t{1} << 63);
    EXPECT_EQ(saturatingCast<int64_t>(9223372036854775808.0), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(saturatingCast<int64_t>(-HUGE_VAL), std::numeric_limits<int64_t>::min());
}

// ------------------------------------------------------------------- readers

TEST(H5bridgeReaders, ScalarRangesOfEachTarget) {
    // The range is judged after truncation: for uint32_t, -0.9 becomes 0 and passes while -1 is
    // refused, and for int32_t -2147483648.9 passes while -2147483649 is refused. Unlike
    // saturatingCast, values outside raise an error.
    const char* scalarId = "KORVEL:h5bridge:h5krGetScalar:inputOutOfRange";
    const char* scalarMsg = "Scalar value is out of range.";
    EXPECT_EQ(h5krGetScalar<uint32_t>(num(4294967295.0).get()), 4294967295u);
    EXPECT_EQ(h5krGetScalar<uint32_t>(num(-0.9).get()), 0u);
    EXPECT_RAISES(h5krGetScalar<uint32_t>(num(4294967296.0).get()), scalarId, scalarMsg);
    EXPECT_RAISES(h5krGetScalar<uint32_t>(num(-1).get()), scalarId, scalarMsg);
    EXPECT_EQ(h5krGetScalar<int32_t>(num(-2147483648.9).get()), -2147483648);
    EXPECT_RAISES(h5krGetScalar<int32_t>(num(-2147483649.0).get()), scalarId, scalarMsg);
    EXPECT_RAISES(h5krGetScalar<int32_t>(num(2147483648.0).get()), scalarId, scalarMsg);
    // This is 2^64 - 2048, the largest double below 2^64; the next double up is 2^64 itself and is
    // refused.
    EXPECT_EQ(h5krGetScalar<uint64_t>(num(18446744073709549568.0).get()), 18446744073709549568u);
    EXPECT_RAISES(h5krGetScalar<uint64_t>(num(18446744073709551616.0).get()), scalarId, scalarMsg);
    EXPECT_EQ(h5krGetScalar<int32_t>(num(std::nan("")).get()), 0);  // passes, and becomes 0
    // The limits are not symmetric: -2^63 is an int64_t and passes, while +2^63 is one too many.
    EXPECT_EQ(h5numeric_cast<int64_t>(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
    EXPECT_RAISES(h5numeric_cast<int64_t>(9223372036854775808.0), "KORVEL:h5bridge:h5numeric_cast:inputOutOfRange",
                  "Input is out of range.");
}

TEST(H5bridgeReaders, Vectors) {
    // Only -1 stands for an unlimited dimension; -2 fails in the numeric conversion, so its error
    // carries the identifier of h5numeric_cast and not of unpack_maxdims.
    EXPECT_EQ(unpack_maxdims(row({10, -1}).get()), (std::vector<hsize_t>{10, H5S_UNLIMITED}));
    EXPECT_RAISES(unpack_maxdims(row({-2}).get()), "KORVEL:h5bridge:h5numeric_cast:inputOutOfRange",
                  "Input is out of range.");
    EXPECT_RAISES(unpack_maxdims(text("10").get()), "KORVEL:h5bridge:unpack_maxdims:inputArrayNotDouble",
                  "The input maxdims parameter must be double precision.");
    // Offsets are signed, so negative values come through unchanged here.
    EXPECT_EQ(unpack_hssize_t(row({-3, 4}).get(), "offset"), (std::vector<hssize_t>{-3, 4}));
    // An empty array is a valid argument and gives an empty vector, not an error.
    EXPECT_TRUE(unpack_hsize_t(OwnedArray(krCreateDoubleMatrix_730(0, 0, krREAL)).get(), "dims").empty());
    // The value 1 would fit; the array is refused for its class alone.
    EXPECT_RAISES(unpack_hsize_t(ofClass(krINT8_CLASS, 1).get(), "dims"),
                  "KORVEL:h5bridge:unpack_hsize_t:inputArrayNotDouble", "The input dims parameter must be double precision.");
    EXPECT_EQ(unpack_hsize_t_scalar(num(7).get(), "size"), 7u);
    // The message puts quotes around the parameter name, so a name that brings its own quotes
    // shows them doubled.
    EXPECT_RAISES(unpack_hsize_t_scalar(row({1, 2}).get(), "\"initial offset within index\""),
                  "KORVEL:h5bridge:unpack_hsize_t_scalar:inputArrayNotDoublePrecisionScalar",
                  "The input \"\"initial offset within index\"\" parameter must be double precision scalar value.");

    // Length alone does not decide: 0-by-0 and 1-by-0 both hold no elements, but only the second
    // has a dimension of 1 and counts as a vector. In the same way the 3-by-3 array below is
    // refused for length 9 although it holds nine elements.
    OwnedArray empty00(krCreateDoubleMatrix_730(0, 0, krREAL)), empty10(krCreateDoubleMatrix_730(1, 0, krREAL));
    EXPECT_RAISES(checkVectorLength(empty00.get(), 0, "test:len", "bad length"), "test:len", "bad length");
    EXPECT_EQ(run([&] { checkVectorLength(empty10.get(), 0, "test:len", "bad"); }).ok(), true);
    OwnedArray column(krCreateDoubleMatrix_730(3, 1, krREAL)), square(krCreateDoubleMatrix_730(3, 3, krREAL));
    EXPECT_TRUE(run([&] { checkVectorLength(column.get(), 3, "test:len", "bad"); }).ok());
    EXPECT_FALSE(run([&] { checkVectorLength(column.get(), 2, "test:len", "bad"); }).ok());
    EXPECT_FALSE(run([&] { checkVectorLength(square.get(), 9, "test:len", "bad"); }).ok());

    // Doubles lie 2048 apart from 2^63 on, so this value is exact as a double. A conversion by way
    // of a signed 64-bit integer would turn it negative.
    const std::vector<hsize_t> big = {(uint64_t{1} << 63) + 2048, 0};
    OwnedArray packed(pack_hsize_t(big));
    EXPECT_EQ(krGetM(packed.get()), 2u);
    EXPECT_EQ(krGetPr(packed.get())[0], 9223372036854777856.0);
    // No dimensions pack into a 0-by-1 array, keeping the column shape that two values give as
    // 2-by-1.
    OwnedArray none(pack_hsize_t({}));
    EXPECT_EQ(krGetM(none.get()), 0u);
    EXPECT_EQ(krGetN(none.get()), 1u);
}

TEST(H5bridgeReaders, IdentifiersAndTheirWords) {
    EXPECT_EQ(unpackHidT(text("H5P_DEFAULT").get(), "p"), 0);
    // Words match exactly: case counts, and so does the trailing blank in the next check, which is
    // why its message has two spaces after the word.
    EXPECT_RAISES(unpackHidT(text("h5p_default").get(), "property list"),
                  "KORVEL:h5bridge:unpackHidT:noMatchingStringComparison",
                  "Could not match the input string h5p_default to any known values for the property list input parameter.");
    EXPECT_RAISES(unpackHidT(text("H5P_DEFAULT ").get(), "p"), "KORVEL:h5bridge:unpackHidT:noMatchingStringComparison",
                  "Could not match the input string H5P_DEFAULT  to any known values for the p input parameter.");
    EXPECT_EQ(unpackHidT(num(3.7).get(), "p"), 3);
    EXPECT_EQ(unpackHidT(num(-2.5).get(), "p"), -2);
    // A logical is refused here, although the enumeration reader accepts one.
    EXPECT_RAISES(unpackHidT(OwnedArray(krCreateLogicalScalar(true)).get(), "dataset identifier"),
                  "KORVEL:h5bridge:unpackHidT:inputArrayNotDouble",
                  "The input dataset identifier parameter must be double precision.");

    EXPECT_EQ(unpack_mem_space_id(text("H5S_ALL").get()), 0);
    EXPECT_EQ(unpack_mem_space_id(num(5.5).get()), 5);
    EXPECT_RAISES(unpack_mem_space_id(text("H5S_SCALAR").get()), "KORVEL:h5bridge:unpack_mem_space_id:incorrectCharInput",
                  "If the memory space ID is character, it must be 'H5S_ALL'.");
    EXPECT_RAISES(unpack_file_space_id(text("all").get()), "KORVEL:h5bridge:unpack_file_space_id:incorrectCharInput",
                  "If the file dataspace ID is character, it must be 'H5S_ALL'.");
    // An argument that is not text goes on to unpackHidT, so the error carries that reader's
    // identifier with this parameter's wording.
    EXPECT_RAISES(unpack_file_space_id(ofClass(krINT8_CLASS, 1).get()), "KORVEL:h5bridge:unpackHidT:inputArrayNotDouble",
                  "The input file dataspace identifier parameter must be double precision.");

    // The words accepted are property list classes and H5P_DEFAULT; the library's name for a
    // ready-made default list is not among them.
    EXPECT_EQ(unpack_property_list(text("H5P_FILE_ACCESS").get(), "p"), H5P_FILE_ACCESS);
    EXPECT_EQ(unpack_property_list(text("H5P_LINK_ACCESS").get(), "p"), H5P_LINK_ACCESS);
    EXPECT_EQ(unpack_property_list(text("H5P_DEFAULT").get(), "p"), 0);
    EXPECT_RAISES(unpack_property_list(text("H5P_FILE_ACCESS_DEFAULT").get(), "access list"),
                  "KORVEL:h5bridge:unpack_property_list:noMatchingStringComparison",
                  "Could not match the input string H5P_FILE_ACCESS_DEFAULT to any known character representations for "
                  "the access list input parameter.");

    EXPECT_EQ(unpack_datatype_hid_t(text("H5T_NATIVE_INT").get(), "type"), H5T_NATIVE_INT);
    EXPECT_EQ(unpack_mem_type_id(text("H5T_STD_U16BE").get()), H5T_STD_U16BE);
    // A predefined type given as a number arrives in the encoded form and has to be decoded before
    // it matches the library's identifier.
    EXPECT_EQ(unpack_mem_type_id(num(encodeHid(H5T_NATIVE_FLOAT)).get()), H5T_NATIVE_FLOAT);
    EXPECT_RAISES(unpack_datatype_hid_t(OwnedArray(krCreateCellMatrix_730(1, 1)).get(), "datatype identifier"),
                  "KORVEL:h5bridge:unpack_datatype_hid_t:inputArrayNotDouble",
                  "The datatype identifier parameter must be either char or double precision.");

    EXPECT_EQ(unpack_unsigned(text("H5F_ACC_RDWR").get(), "flags"), H5F_ACC_RDWR);
    EXPECT_EQ(unpack_unsigned(num(0).get(), "flags"), H5F_ACC_RDONLY);
    EXPECT_RAISES(unpack_unsigned(ofClass(krINT8_CLASS, 1).get(), "flags"),
                  "KORVEL:h5bridge:unpack_unsigned:inputArrayNotDouble", "The input flags parameter must be double precision.");
    EXPECT_RAISES(unpackName(num(1).get()), "KORVEL:h5bridge:unpackName:inputArrayNotChar",
                  "The input parameter must be a string.");
}

TEST(H5bridgeReaders, LegalNamesComeFromTheEnvironment) {
    // Stands for the environment's function with a simple rule: put an x in front and turn blanks
    // into underscores, so "1 field" becomes "x1_field". The C string is copied before it is
    // freed.
    Host::instance().registerFunction("genvarname", [](int, krArray* plhs[], int, krArray* prhs[]) {
        char* t = krArrayToString(prhs[0]);
        std::string s = std::string("x") + t;
        krFree(t);
        for (char& c : s) c = (c == ' ') ? '_' : c;
        plhs[0] = krCreateString(s.c_str());
    });
    std::string name;
    ASSERT_TRUE(run([&] { name = makeLegalName("1 field"); }).ok());
    EXPECT_EQ(name, "x1_field");
    // Takes the place of the first function and returns without setting its output, which
    // makeLegalName must report as an error and not read as a name.
    Host::instance().registerFunction("genvarname", [](int, krArray*[], int, krArray*[]) {});
    EXPECT_RAISES(makeLegalName("y"), "KORVEL:h5fbridge:makeLegalName",
                  "There was an error calling GENVARNAME to create a legal name.");
    // The host is one object shared by the whole process, so functions left registered would be
    // found by later tests.
    Host::instance().clearFunctions();
}

// --------------------------------------------------------- enumeration tables

TEST(H5bridgeEnums, EveryNameOfEveryTable) {
    struct Table {
        EnumType type;
        std::vector<std::pair<const char*, int32_t>> rows;
    };
// Each entry of enums.def expands to one Table and a trailing comma. The variadic part carries the
// {name, value} pairs whole, commas included.
#define H5BRIDGE_ENUM(type, ...) Table{EnumType::type, {__VA_ARGS__}},
    const std::vector<Table> tables = {
#include "enums.def"
    };
#undef H5BRIDGE_ENUM
    // Stops the test if entries were added or lost, since the loops below would pass over a
    // missing table without a word.
    ASSERT_EQ(tables.size(), 25u);
    // The binary search below relies on these names being sorted.
    const std::vector<std::string_view> constants = constantNames();
    int shared = 0;
    for (const Table& t : tables) {
        // The number of rows is also the first number refused: with 11 rows, as H5T_class_t has,
        // 10 is accepted and 11 raises the message built below.
        const int32_t n = static_cast<int32_t>(t.rows.size());
        for (const auto& [name, value] : t.rows) {
            SCOPED_TRACE(name);
            EXPECT_EQ(hdf5_enum_get_value(t.type, text(name).get()), value);
            EXPECT_EQ(hdf5_enum_get_value(t.type, num(value).get()), value);
            // A constant of the same name has the same number.
            if (std::binary_search(constants.begin(), constants.end(), std::string_view(name))) {
                EXPECT_EQ(get_constant_value(name), value);
                ++shared;
            }
        }
        const std::string tooLarge = "Invalid input value (" + std::to_string(n) +
                                     ") specified. Valid values are whole numbers less than " + std::to_string(n) + ".";
        EXPECT_RAISES(hdf5_enum_get_value(t.type, num(n).get()), "KORVEL:h5bridge:hdf5_enum_get_value:badNumericInput",
                      tooLarge);
    }
    // Makes sure the comparison with the constants took place; if no names matched, it would be
    // skipped and pass unseen.
    EXPECT_GT(shared, 80);
}

TEST(H5bridgeEnums, ArgumentKinds) {
    const EnumType cls = EnumType::H5T_class_t;
    EXPECT_EQ(hdf5_enum_get_value(cls, text("H5T_ENUM").get()), 8);
    EXPECT_EQ(hdf5_enum_get_value(cls, num(10).get()), 10);
    // Numbers are truncated before they are looked up, and logical and integer classes are taken
    // as numbers too.
    EXPECT_EQ(hdf5_enum_get_value(cls, num(2.7).get()), 2);
    EXPECT_EQ(hdf5_enum_get_value(cls, OwnedArray(krCreateLogicalScalar(true)).get()), 1);
    EXPECT_EQ(hdf5_enum_get_value(cls, ofClass(krINT8_CLASS, 3).get()), 3);
    EXPECT_RAISES(hdf5_enum_get_value(cls, num(-1).get()), "KORVEL:h5bridge:hdf5_enum_get_value:badNumericInput",
                  "Invalid input value (-1) specified. Valid values are whole numbers less than 11.");
    // These are refused for shape or class before any value is looked at: two elements, a cell, an
    // empty array and a complex scalar.
    std::vector<OwnedArray> badInputs;
    badInputs.push_back(row({1, 2}));
    badInputs.push_back(OwnedArray(krCreateCellMatrix_730(1, 1)));
    badInputs.push_back(OwnedArray(krCreateDoubleMatrix_730(0, 0, krREAL)));
    badInputs.push_back(OwnedArray(krCreateDoubleMatrix_730(1, 1, krCOMPLEX)));
    for (const OwnedArray& bad : badInputs) {
        EXPECT_RAISES(hdf5_enum_get_value(cls, bad.get()), "KORVEL:h5bridge:hdf5_enum_get_value:badInput",
                      "Invalid input type provided. Only string and numeric scalars are allowed.");
    }
    // The library does define this name, as -1, but the table leaves it out, so neither the name
    // nor the number is accepted.
    EXPECT_RAISES(hdf5_enum_get_value(cls, text("H5T_NO_CLASS").get()), "KORVEL:h5bridge:hdf5_enum_get_value:badStringInput",
                  "Unable to match \"H5T_NO_CLASS\" to any allowed string inputs.");
    // The library gives both filter names the value 0; only the first is a word the table knows.
    EXPECT_EQ(hdf5_enum_get_value(EnumType::H5Z_filter_t, text("H5Z_FILTER_ALL").get()), 0);
    EXPECT_RAISES(hdf5_enum_get_value(EnumType::H5Z_filter_t, text("H5Z_FILTER_NONE").get()),
                  "KORVEL:h5bridge:hdf5_enum_get_value:badStringInput",
                  "Unable to match \"H5Z_FILTER_NONE\" to any allowed string inputs.");
    EXPECT_EQ(hdf5_enum_get_value(EnumType::H5S_class_t, text("H5S_NULL").get()), H5S_NULL);
}

TEST(H5bridgeEnums, ValuesTheLibraryInUseNumbersDifferently) {
    // The module's 3 must not reach the library as it is: there 3 means H5T_ORDER_MIXED. The
    // translation has to work both ways, while values such as 1 for big-endian are the same on
    // both sides.
    EXPECT_EQ(enumToLibrary(EnumType::H5T_order_t, 3), H5T_ORDER_NONE);
    EXPECT_EQ(enumFromLibrary(EnumType::H5T_order_t, H5T_ORDER_NONE), 3);
    EXPECT_EQ(enumToLibrary(EnumType::H5T_order_t, 1), H5T_ORDER_BE);
    EXPECT_EQ(enumToLibrary(EnumType::H5F_libver_t, 1), H5F_LIBVER_LATEST);
    EXPECT_EQ(enumToLibrary(EnumType::H5F_libver_t, 0), H5F_LIBVER_EARLIEST);
    // Does both steps at once: reads the argument through the table, then gives the library's
    // number for it.
    EXPECT_EQ(libraryEnum(EnumType::H5T_order_t, text("H5T_ORDER_NONE").get()), H5T_ORDER_NONE);
    // Flags are translated bit by bit and joined again: 2 is truncate, 4 is exclusive, and 8
    // becomes whatever the library in use defines as H5F_ACC_DEBUG.
    EXPECT_EQ(fileAccessFlagsToLibrary(2 | 8), unsigned(H5F_ACC_TRUNC | H5F_ACC_DEBUG));
    EXPECT_EQ(fileAccessFlagsToLibrary(4), unsigned(H5F_ACC_EXCL));
    const auto constant = [](const char* name) { return static_cast<unsigned>(get_constant_value(name)); };
    // One flag of the module may stand for several of the library's: counting I/O covers reads,
    // writes and seeks, and timing it, below, covers open and close as well.
    EXPECT_EQ(logFlagsToLibrary(constant("H5FD_LOG_NUM_IO")), H5FD_LOG_NUM_READ | H5FD_LOG_NUM_WRITE | H5FD_LOG_NUM_SEEK);
    EXPECT_EQ(logFlagsToLibrary(constant("H5FD_LOG_LOC_IO")), H5FD_LOG_LOC_IO);
    EXPECT_EQ(logFlagsToLibrary(constant("H5FD_LOG_FILE_IO")), H5FD_LOG_FILE_IO);
    EXPECT_EQ(logFlagsToLibrary(constant("H5FD_LOG_ALLOC") | constant("H5FD_LOG_FLAVOR")),
              H5FD_LOG_ALLOC | H5FD_LOG_FLAVOR);
    EXPECT_EQ(logFlagsToLibrary(constant("H5FD_LOG_TIME_IO")),
              H5FD_LOG_TIME_OPEN | H5FD_LOG_TIME_READ | H5FD_LOG_TIME_WRITE | H5FD_LOG_TIME_SEEK | H5FD_LOG_TIME_CLOSE);
    // The marker for variable length has to become the library's own H5T_VARIABLE; ordinary sizes
    // pass unchanged.
    EXPECT_EQ(sizeToLibrary(static_cast<uint64_t>(get_constant_value("H5T_VARIABLE"))), H5T_VARIABLE);
    EXPECT_EQ(sizeToLibrary(16), 16u);
}

// ------------------------------------------------------- callback framework

TEST(H5bridgeCallbacks, NewStyleCarriesOpdataAndTurnsFailuresIntoWarnings) {
    // Calls the function named by the first argument with the remaining ones. The name is copied
    // and its C string freed before the call, since a function that raises would leave this one
    // early.
    Host::instance().registerFunction("feval", [](int nlhs, krArray* plhs[], int nrhs, krArray* prhs[]) {
        char* t = krArrayToString(prhs[0]);
        const std::string name = t;
        krFree(t);
        Host::instance().callByName(name, nlhs, plhs, nrhs - 1, prhs + 1);
    });
    // count(member, opdata): adds the member to the opdata; stops at 3.
    Host::instance().registerFunction("count", [](int, krArray* plhs[], int, krArray* prhs[]) {
        const double total = krGetScalar(prhs[1]) + krGetScalar(prhs[0]);
        plhs[0] = krCreateDoubleScalar(total >= 3 ? 1 : 0);
        plhs[1] = krCreateDoubleScalar(total);
    });
    Host::instance().registerFunction("fail", [](int, krArray*[], int, krArray*[]) {
        korvel::kr::raise("test:fail", "member refused");
    });

    // Counted before any array of this test exists, so the equal count at the end shows that
    // members, results and opdata were all released, also after the failed call.
    const std::size_t arrays = korvel::kr::liveArrayCount();
    CallResult r = run([&] {
        OwnedArray function(krCreateString("count")), start(krCreateDoubleScalar(0));
        NewStyleCallback callback(function.get(), start.get(), "test:warn", "callback failed: %s");
        std::vector<herr_t> statuses;
        // The opdata starts at 0 and each call gets what the one before returned: totals 1, 2 and
        // 3, so the third call answers 1 and asks the library to stop.
        for (double member : {1.0, 1.0, 1.0}) {
            // The callback is given a function that builds the members, not the members
            // themselves, and owns none of them beforehand.
            statuses.push_back(callback.call([&] {
                MemberArrays m;
                m.emplace_back(krCreateDoubleScalar(member));
                return m;
            }));
        }
        EXPECT_EQ(statuses, (std::vector<herr_t>{0, 0, 1}));
        EXPECT_EQ(callback.successfulCalls(), 3);
        // The result passes to the caller, who must free it; here the owner does.
        OwnedArray opdata(callback.takeOpdata());
        EXPECT_EQ(krGetScalar(opdata.get()), 3);

        OwnedArray failing(krCreateString("fail"));
        NewStyleCallback refused(failing.get(), start.get(), "test:warn", "callback failed: %s");
        // The raised error ends inside the call: the library would see -1 and stop, the call is
        // not counted as successful, and the message goes into a warning, which is why the whole
        // run still succeeds.
        EXPECT_EQ(refused.call([] { return MemberArrays{}; }), -1);
        EXPECT_EQ(refused.successfulCalls(), 0);
        OwnedArray unchanged(refused.takeOpdata());
        EXPECT_EQ(krGetScalar(unchanged.get()), 0);
        // Even with no successful call the opdata is an array of its own. Were it the caller's
        // start array, two owners would free it.
        EXPECT_NE(unchanged.get(), start.get());
    });
    ASSERT_TRUE(r.ok()) << r.error->message;
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].identifier, "test:warn");
    // The raised message takes the place of %s in the format given to the constructor.
    EXPECT_EQ(r.warnings[0].message, "callback failed: member refused");
    EXPECT_EQ(korvel::kr::liveArrayCount(), arrays);
    Host::instance().clearFunctions();
}

TEST(H5bridgeCallbacks, OldStyleKeepsTheErrorUntilTheLibraryReturned) {
    Host::instance().registerFunction("feval", [](int, krArray*[], int, krArray*[]) {
        korvel::kr::raise("test:inner", "inner failure");
    });
    OwnedArray function(krCreateString("anything"));
    OldStyleCallback callback(function.get(), "test:style", "style failure");
    // Called as the library would: no exception may leave the call.
    const herr_t status = callback.call([] { return MemberArrays{}; });
    EXPECT_EQ(status, -1);
    // The pending error is the one the function raised, with its own identifier and message, and
    // not the style error given to the constructor.
    EXPECT_RAISES(callback.raisePending(), "test:inner", "inner failure");
    // Raising it clears it, so a second look after the same library call finds nothing.
    EXPECT_TRUE(run([&] { callback.raisePending(); }).ok());  // raised once
    Host::instance().clearFunctions();
}
