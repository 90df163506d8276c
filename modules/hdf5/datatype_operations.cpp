// The operations on datatypes.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "arguments.h"
#include "constants.h"
#include "datatype_classes.h"
#include "errors.h"
#include "filter_reach.h"
#include "h5bridge.h"
#include "name_lists.h"
#include "owned_id.h"
#include "translation.h"

namespace h5bridge {
namespace {

// Handlers that take a datatype unpack it here and then follow one course: count the arguments,
// turn each into the library's type, refuse what the library cannot be given, make the call, and
// pack the answer into plhs. A failing step raises, so the steps behind it do not run. No state is
// kept between calls: what a setter changes lives in the library's datatype behind the identifier.
hid_t datatype(const krArray* a) { return unpack_datatype_hid_t(a, "datatype identifier"); }

// Looks the argument up in the table that `type` names and casts the result to T. The cast checks
// nothing, so table and T must name the same enumeration, as they do in each use below.
template <typename T>
T enumArgument(EnumType type, const krArray* a) {
    return static_cast<T>(libraryEnum(type, a));
}

// Sizes and texts the library answers with 0 or null on failure.
size_t nonZero(size_t answer) {
    // Fits only calls for which 0 can never be a real answer, such as a size or a precision.
    // Exponent bias and member offset may be 0, so their handlers tell failure apart by other
    // means.
    if (answer == 0) raiseHdf5Error();
    return answer;
}
// Hands the pointer through unchanged, so it can wrap a library call inside the expression that
// packs its text; null raises before anything reads it.
char* nonNull(char* text) {
    if (!text) raiseHdf5Error();
    return text;
}

// A double argument read as unsigned 32-bit; other classes are refused with
// the operation's own error.
unsigned doubleU32(const krArray* a, const char* operation) {
    // Used for the exponent bias and the precision. The class is tested before the value is read,
    // so an int32 5 is refused where a double 5 is taken.
    if (!krIsDouble(a)) {
        krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "badInputArgument").c_str(), "Invalid input arguments.");
    }
    return h5krGetScalar<uint32_t>(a);
}

// Whether a sequence's or array's bases, followed through sequences and
// arrays, reach a compound. libhdf5 1.10.8's H5Tset_offset passes the
// offset down to the base and writes it into a compound's member list,
// which is freed from that address when the type is closed (a crash, in
// the C API too).
bool derivesFromCompound(hid_t type) {
    // Comes before the walk because it raises for a type nested deeper than kMostNestingLevels,
    // which also bounds the loop below.
    checkNestingDepth(type);
    // Holds the base reached last. It starts empty and never takes `type` itself, so the caller's
    // identifier is not closed here.
    OwnedType held;
    for (hid_t at = type;;) {
        const H5T_class_t cls = H5Tget_class(at);
        // A compound handed in directly gives false, since no step to a base was taken; the
        // library then judges that call itself. An array of sequences of compounds gives true
        // after two steps.
        if (cls == H5T_COMPOUND) return at != type;
        // Any other class ends the walk. That includes a variable-length string, which
        // H5Tget_class reports as H5T_STRING, and H5T_NO_CLASS, its answer on failure.
        if (cls != H5T_VLEN && cls != H5T_ARRAY) return false;
        // H5Tget_super is evaluated before reset runs, so `at` is still open while its base is
        // asked for, though `held` may own it.
        held.reset(H5Tget_super(at));
        at = held.get();
    }
}

// The integer class that holds one value of the datatype's size and sign.
krClassID integerClass(hid_t type) {
    // H5Tenum_valueof and H5Tget_member_value let the library write a value of this size straight
    // into an array of the class returned here, so the class must never be narrower than the
    // datatype. Odd sizes are rounded up for that reason.
    const size_t size = nonZero(H5Tget_size(type));
    const H5T_sign_t sign = checked(H5Tget_sign(type));
    // Without this bound a 16-byte type would get an 8-byte class, and the library would write
    // past the end of the array.
    if (size > 8) krErrMsgIdAndTxt("KORVEL:h5bridge:integerClass:tooLarge", "The datatype is too large for an integer.");
    static constexpr krClassID kUnsigned[] = {krUINT8_CLASS, krUINT16_CLASS, krUINT32_CLASS, krUINT64_CLASS};
    static constexpr krClassID kSigned[] = {krINT8_CLASS, krINT16_CLASS, krINT32_CLASS, krINT64_CLASS};
    // Index into both tables, which must stay in the same order of width. A signed type of 3 bytes
    // gives 2 and so int32; an unsigned one of 2 bytes gives 1 and so uint16.
    const int width = size <= 1 ? 0 : size <= 2 ? 1 : size <= 4 ? 2 : 3;
    return sign == H5T_SGN_NONE ? kUnsigned[width] : kSigned[width];
}

}  // namespace

// The families that differ only in the call and the table: one datatype in
// and one number out; one datatype and one enumeration in.
#define H5BRIDGE_DATATYPE_QUERY(operation, call)                             \
    H5BRIDGE_HANDLER_OF(op_##operation) {                                    \
        checkArgumentCount(#operation, nrhs, {1});                           \
        plhs[0] = packInteger(checked(call(datatype(prhs[0]))));             \
    }
// Each call in this family reports failure with a negative number, which is why `checked` alone is
// enough. Calls that fail with 0 or null need handlers of their own further down.
H5BRIDGE_DATATYPE_QUERY(H5Tget_class, H5Tget_class)
H5BRIDGE_DATATYPE_QUERY(H5Tget_cset, H5Tget_cset)
H5BRIDGE_DATATYPE_QUERY(H5Tget_inpad, H5Tget_inpad)
H5BRIDGE_DATATYPE_QUERY(H5Tget_norm, H5Tget_norm)
H5BRIDGE_DATATYPE_QUERY(H5Tget_offset, H5Tget_offset)
H5BRIDGE_DATATYPE_QUERY(H5Tget_sign, H5Tget_sign)
H5BRIDGE_DATATYPE_QUERY(H5Tget_strpad, H5Tget_strpad)
H5BRIDGE_DATATYPE_QUERY(H5Tget_nmembers, H5Tget_nmembers)
H5BRIDGE_DATATYPE_QUERY(H5Tget_array_ndims, H5Tget_array_ndims)
H5BRIDGE_DATATYPE_QUERY(H5Tcommitted, H5Tcommitted)
H5BRIDGE_DATATYPE_QUERY(H5Tis_variable_str, H5Tis_variable_str)
#undef H5BRIDGE_DATATYPE_QUERY

#define H5BRIDGE_DATATYPE_SETTER(operation, call, table, type)                             \
    H5BRIDGE_HANDLER_OF(op_##operation) {                                                  \
        checkArgumentCount(#operation, nrhs, {2});                                         \
        const hid_t id = datatype(prhs[0]);                                                \
        checked(call(id, enumArgument<type>(EnumType::table, prhs[1])));                   \
    }
H5BRIDGE_DATATYPE_SETTER(H5Tset_cset, H5Tset_cset, H5T_cset_t, H5T_cset_t)
H5BRIDGE_DATATYPE_SETTER(H5Tset_inpad, H5Tset_inpad, H5T_pad_t, H5T_pad_t)
H5BRIDGE_DATATYPE_SETTER(H5Tset_norm, H5Tset_norm, H5T_norm_t, H5T_norm_t)
H5BRIDGE_DATATYPE_SETTER(H5Tset_order, H5Tset_order, H5T_order_t, H5T_order_t)
H5BRIDGE_DATATYPE_SETTER(H5Tset_sign, H5Tset_sign, H5T_sign_t, H5T_sign_t)
H5BRIDGE_DATATYPE_SETTER(H5Tset_strpad, H5Tset_strpad, H5T_str_t, H5T_str_t)
#undef H5BRIDGE_DATATYPE_SETTER

// The families whose result is a new identifier of one datatype argument.
#define H5BRIDGE_DATATYPE_MAKER(operation, call)                                 \
    H5BRIDGE_HANDLER_OF(op_##operation) {                                        \
        checkArgumentCount(#operation, nrhs, {1});                               \
        plhs[0] = packHidT(checked(call(datatype(prhs[0]))));                    \
    }
H5BRIDGE_DATATYPE_MAKER(H5Tenum_create, H5Tenum_create)
H5BRIDGE_DATATYPE_MAKER(H5Tget_super, H5Tget_super)
H5BRIDGE_DATATYPE_MAKER(H5Tvlen_create, H5Tvlen_create)
#undef H5BRIDGE_DATATYPE_MAKER

H5BRIDGE_HANDLER(H5Tget_order) {
    // Kept out of the query family because the library's number is translated on its way out,
    // through the same table by which H5Tset_order reads its argument.
    checkArgumentCount("H5Tget_order", nrhs, {1});
    plhs[0] = packSigned(enumFromLibrary(EnumType::H5T_order_t, checked(H5Tget_order(datatype(prhs[0])))));
}

H5BRIDGE_HANDLER(H5Tarray_create) {
    checkArgumentCount("H5Tarray_create", nrhs, {2, 3, 4});
    const hid_t base = unpack_datatype_hid_t(prhs[0], "base datatype identifier");
    // With two arguments the rank is the number of dimensions given, so the two cannot disagree
    // and the check further down is not needed.
    if (nrhs == 2) {
        const std::vector<hsize_t> dims = unpack_hsize_t(prhs[1], "dims");
        plhs[0] = packHidT(checked(H5Tarray_create2(base, static_cast<unsigned>(dims.size()), dims.data())));
        return;
    }
    const int32_t rank = h5krGetScalar<int32_t>(prhs[1]);
    const std::vector<hsize_t> dims = unpack_hsize_t(prhs[2], "dims");
    // The library reads rank dimensions: never more than were given.
    if (rank < 0 || static_cast<size_t>(rank) > dims.size()) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Tarray_create:rankDoesNotMatchDimsSize",
                         "The given rank does not match the length of the dims argument.");
    }
    // Only the first `rank` dimensions are used: rank 2 with three dimensions makes a
    // two-dimensional type, while rank 3 with two dimensions was refused above. The older call
    // also takes a permutation, given as null.
    plhs[0] = packHidT(checked(H5Tarray_create1(base, rank, dims.data(), nullptr)));
}

H5BRIDGE_HANDLER(H5Tclose) {
    checkArgumentCount("H5Tclose", nrhs, {1});
    // The library refuses to close its predefined datatypes and those locked by H5Tlock, and that
    // refusal is raised here.
    checked(H5Tclose(unpackHidT(prhs[0], "datatype identifier")));
}

H5BRIDGE_HANDLER(H5Tcommit) {
    checkArgumentCount("H5Tcommit", nrhs, {3, 5});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const std::string name = unpackName(prhs[1], "datatype name");
    const hid_t type = unpackHidT(prhs[2], "location identifier");
    // Stands ahead of both forms, so that nothing has been committed yet if it raises.
    checkLinkWriteFilters(location, name, H5P_DEFAULT, "H5Tcommit");
    if (nrhs == 3) {
        // The older form has no place for the list a name beyond ASCII needs.
        const NameCreationList lcpl(name, H5P_DEFAULT, H5P_LINK_CREATE);
        // Both calls turn the caller's datatype itself into the committed one and give back no new
        // identifier. H5Tcommit2 with default lists does the work of H5Tcommit1, and differs here
        // only by the link creation list.
        checked(lcpl.recordsUtf8() ? H5Tcommit2(location, name.c_str(), type, lcpl.get(), H5P_DEFAULT, H5P_DEFAULT)
                                   : H5Tcommit1(location, name.c_str(), type));
        return;
    }
    // The link creation list comes fourth and the datatype creation list
    // fifth; the access list has no place and stays the default.
    const NameCreationList lcpl(name, unpack_property_list(prhs[3], "link creation property list identifier"),
                                H5P_LINK_CREATE);
    const hid_t tcpl = unpack_property_list(prhs[4], "datatype creation property list identifier");
    checked(H5Tcommit2(location, name.c_str(), type, lcpl.get(), tcpl, H5P_DEFAULT));
}

H5BRIDGE_HANDLER(H5Tcopy) {
    checkArgumentCount("H5Tcopy", nrhs, {1});
    // Text is taken as the name of a constant and looked up, so a predefined type can be copied by
    // name. Otherwise an identifier is expected; the library accepts a dataset here too and copies
    // that dataset's datatype.
    const hid_t source = krIsChar(prhs[0]) ? decodeHid(get_constant_value(prhs[0]))
                                           : unpackHidT(prhs[0], "location identifier");
    // The copy can be modified whatever the source was, which is how a predefined type becomes a
    // starting point for the setters. The new identifier is the caller's to close.
    plhs[0] = packHidT(checked(H5Tcopy(source)));
}

H5BRIDGE_HANDLER(H5Tcreate) {
    checkArgumentCount("H5Tcreate", nrhs, {2});
    const auto cls = enumArgument<H5T_class_t>(EnumType::H5T_class_t, prhs[0]);
    // The class was read in a statement of its own above, so a bad class is reported before a bad
    // size. A size of 0 is refused by the library.
    plhs[0] = packHidT(checked(H5Tcreate(cls, h5krGetScalar<uint32_t>(prhs[1]))));
}

H5BRIDGE_HANDLER(H5Tdetect_class) {
    checkArgumentCount("H5Tdetect_class", nrhs, {2});
    const hid_t type = datatype(prhs[0]);
    // The library looks through compound members, arrays and sequences as well as at the type
    // itself. Its answer is 1 or 0, and a negative one raises.
    plhs[0] = packSigned(checked(H5Tdetect_class(type, enumArgument<H5T_class_t>(EnumType::H5T_class_t, prhs[1]))));
}

H5BRIDGE_HANDLER(H5Tenum_insert) {
    checkArgumentCount("H5Tenum_insert", nrhs, {3});
    const hid_t type = datatype(prhs[0]);
    const std::string name = unpackName(prhs[1], "member name");
    // Held in 64 bits first, with values beyond that range clamped to its ends, and narrowed below
    // once the enumeration's width is known.
    const int64_t value = saturatingCast<int64_t>(krGetScalar(prhs[2]));
    // The value in the enumeration's own width and this machine's byte
    // order; the buffer is as large as the library will read.
    const size_t size = nonZero(H5Tget_size(type));
    // At least 8 bytes, because the last branch below copies a whole int64 even for a type of 5
    // bytes; a type of 16 bytes gets 16, with the rest left at zero.
    std::vector<unsigned char> buffer(std::max<size_t>(size, 8), 0);
    const auto copy = [&](auto narrowed) { std::memcpy(buffer.data(), &narrowed, sizeof narrowed); };
    if (size == 1) {
        // The signed cast serves unsigned enumerations too, since only the bits count: 200 becomes
        // -56, whose byte 0xC8 reads as 200 again in an unsigned type.
        copy(static_cast<int8_t>(value));
    } else if (size == 2) {
        copy(static_cast<int16_t>(value));
    } else if (size <= 4) {
        // Also takes a size of 3: four bytes are copied and the library reads the first three,
        // which are the low ones on a little-endian machine.
        copy(static_cast<int32_t>(value));
    } else {
        copy(value);
    }
    checked(H5Tenum_insert(type, name.c_str(), buffer.data()));
}

H5BRIDGE_HANDLER(H5Tenum_nameof) {
    checkArgumentCount("H5Tenum_nameof", nrhs, {2});
    const hid_t type = datatype(prhs[0]);
    // The value is read as one value of the enumeration: the array must
    // hold that many bytes of numbers.
    const size_t size = nonZero(H5Tget_size(type));
    const krArray* value = prhs[1];
    // Counts bytes and not elements: for a 4-byte enumeration four uint8 elements are enough and
    // one int16 is not. An empty array has 0 bytes and is refused as well, as the size is at least
    // 1. A sparse array is refused because its data does not hold every element in turn.
    if (!(krIsNumeric(value) || krIsLogical(value)) || krIsSparse(value) ||
        krGetNumberOfElements(value) * krGetElementSize(value) < size) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Tenum_nameof:badValue",
                         "The value must be a numeric array holding at least one value of the enumeration.");
    }
    // Room for 1023 characters of UTF-8; HDF5 refuses a name that does not fit.
    std::vector<char> name(utf8Room(1023), '\0');
    // The library reads the value's bytes as they lie in the array, without converting them from
    // the array's class.
    checked(H5Tenum_nameof(type, krGetData(value), name.data(), name.size()));
    plhs[0] = krCreateString(name.data());
}

H5BRIDGE_HANDLER(H5Tenum_valueof) {
    checkArgumentCount("H5Tenum_valueof", nrhs, {2});
    const hid_t type = datatype(prhs[0]);
    const std::string name = unpackName(prhs[1], "member name");
    // The library writes straight into this array. integerClass has already refused types wider
    // than 8 bytes and rounded the others up, so the value fits.
    krArray* out = krCreateNumericMatrix_730(1, 1, integerClass(type), krREAL);
    plhs[0] = out;
    checked(H5Tenum_valueof(type, name.c_str(), krGetData(out)));
}

H5BRIDGE_HANDLER(H5Tequal) {
    checkArgumentCount("H5Tequal", nrhs, {2});
    // Read in its own statement because C++ does not fix the order in which a call's arguments are
    // evaluated; this way a bad first argument is reported before a bad second one. Other handlers
    // here unpack the type first with the same effect.
    const hid_t first = datatype(prhs[0]);
    plhs[0] = packSigned(checked(H5Tequal(first, datatype(prhs[1]))));
}

H5BRIDGE_HANDLER(H5Tget_array_dims) {
    checkArgumentCount("H5Tget_array_dims", nrhs, {1});
    const hid_t type = unpack_datatype_hid_t(prhs[0], "array datatype identifier");
    const int rank = H5Tget_array_ndims(type);
    // A type that is not an array is the usual cause of a negative rank, so it gets an error that
    // says so in place of the library's own.
    if (rank < 0) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Tget_array_dims:datatypeHasNoRank",
                         "The supplied datatype has no rank information.  It may not be an array datatype.");
    }
    std::vector<hsize_t> dims(static_cast<size_t>(rank));
    const int answered = checked(H5Tget_array_dims2(type, dims.data()));
    // Cut to the number of dimensions the library says it filled in. The minimum means that the
    // vector can shrink here but never grow.
    dims.resize(std::min(dims.size(), static_cast<size_t>(answered)));
    plhs[0] = pack_hsize_t_row(dims);
}

H5BRIDGE_HANDLER(H5Tget_create_plist) {
    checkArgumentCount("H5Tget_create_plist", nrhs, {1});
    // The library makes a new property list for each call, which is the caller's to close.
    plhs[0] = packHidT(checked(H5Tget_create_plist(unpackHidT(prhs[0], "datatype identifier"))));
}

H5BRIDGE_HANDLER(H5Tget_ebias) {
    checkArgumentCount("H5Tget_ebias", nrhs, {1});
    const hid_t type = datatype(prhs[0]);
    // 0 is a bias a caller may set as well as the failure answer: only a
    // floating-point type has a bias, and the library gives it whatever it
    // is.
    const H5T_class_t typeClass = H5Tget_class(type);
    // Asked after the class and directly before the test, since each library call clears the error
    // stack: the other way round, the class query would wipe out the reason for a failed bias. An
    // integer type gives 0 and raises; a floating-point type with a bias of 0 returns 0.
    const size_t bias = H5Tget_ebias(type);
    if (bias == 0 && typeClass != H5T_FLOAT) raiseHdf5Error();
    plhs[0] = packUnsigned(bias);
}

H5BRIDGE_HANDLER(H5Tget_fields) {
    checkArgumentCount("H5Tget_fields", nrhs, {1});
    size_t fields[5] = {};
    // The order is sign position, exponent position, exponent size, mantissa position, mantissa
    // size. An IEEE 32-bit float gives 31, 23, 8, 0, 23. H5Tset_fields takes its five numbers in
    // this order, so the results can be passed back unchanged.
    checked(H5Tget_fields(datatype(prhs[0]), &fields[0], &fields[1], &fields[2], &fields[3], &fields[4]));
    Results results(nlhs, plhs);
    for (int i = 0; i < 5; ++i) results.set(i, packUnsigned(fields[i]));
}

H5BRIDGE_HANDLER(H5Tget_member_class) {
    checkArgumentCount("H5Tget_member_class", nrhs, {2});
    const hid_t type = datatype(prhs[0]);
    // The member number goes to the library as given, counted from 0.
    plhs[0] = packSigned(checked(H5Tget_member_class(type, h5krGetScalar<uint32_t>(prhs[1]))));
}

H5BRIDGE_HANDLER(H5Tget_member_index) {
    checkArgumentCount("H5Tget_member_index", nrhs, {2});
    const hid_t type = datatype(prhs[0]);
    // An unknown name is a failure to the library, so it raises and does not return -1. The
    // temporary string behind c_str() lives until the whole expression ends, and so outlasts the
    // call.
    plhs[0] = packSigned(checked(H5Tget_member_index(type, unpackName(prhs[1], "member name").c_str())));
}

H5BRIDGE_HANDLER(H5Tget_member_name) {
    checkArgumentCount("H5Tget_member_name", nrhs, {2});
    const hid_t type = datatype(prhs[0]);
    plhs[0] = packLibraryText(nonNull(H5Tget_member_name(type, h5krGetScalar<uint32_t>(prhs[1]))));
}

H5BRIDGE_HANDLER(H5Tget_member_offset) {
    checkArgumentCount("H5Tget_member_offset", nrhs, {2});
    const hid_t type = datatype(prhs[0]);
    const unsigned index = h5krGetScalar<uint32_t>(prhs[1]);
    // 0 is the valid offset of a first member as well as the failure
    // answer: the member count tells them apart.
    const int members = checked(H5Tget_nmembers(type));
    // Asked after the member count so that the error stack still holds this call's failure when
    // the next line raises. With two members, index 0 gives offset 0 and returns it, while index 2
    // also gives 0 but is not below 2 and raises.
    const size_t offset = H5Tget_member_offset(type, index);
    if (index >= static_cast<unsigned>(members)) raiseHdf5Error();
    plhs[0] = packUnsigned(offset);
}

H5BRIDGE_HANDLER(H5Tget_member_type) {
    checkArgumentCount("H5Tget_member_type", nrhs, {2});
    const hid_t type = datatype(prhs[0]);
    // Gives out a new identifier for the member's type, which the caller closes apart from the
    // compound's.
    plhs[0] = packHidT(checked(H5Tget_member_type(type, h5krGetScalar<uint32_t>(prhs[1]))));
}

H5BRIDGE_HANDLER(H5Tget_member_value) {
    checkArgumentCount("H5Tget_member_value", nrhs, {2});
    const hid_t type = datatype(prhs[0]);
    const unsigned index = h5krGetScalar<uint32_t>(prhs[1]);
    // The class follows from the enumeration's size and sign, as in H5Tenum_valueof, so both
    // return a member's value in the same class.
    krArray* out = krCreateNumericMatrix_730(1, 1, integerClass(type), krREAL);
    plhs[0] = out;
    checked(H5Tget_member_value(type, index, krGetData(out)));
}

H5BRIDGE_HANDLER(H5Tget_native_type) {
    checkArgumentCount("H5Tget_native_type", nrhs, {2});
    const hid_t type = datatype(prhs[0]);
    const auto direction = enumArgument<H5T_direction_t>(EnumType::H5T_direction_t, prhs[1]);
    plhs[0] = packHidT(checked(H5Tget_native_type(type, direction)));
}

H5BRIDGE_HANDLER(H5Tget_pad) {
    checkArgumentCount("H5Tget_pad", nrhs, {1});
    H5T_pad_t least = H5T_PAD_ERROR, most = H5T_PAD_ERROR;
    checked(H5Tget_pad(datatype(prhs[0]), &least, &most));
    Results results(nlhs, plhs);
    // Least significant padding first and most significant second, the order in which H5Tset_pad
    // takes them.
    results.set(0, packSigned(least));
    results.set(1, packSigned(most));
}

H5BRIDGE_HANDLER(H5Tget_precision) {
    checkArgumentCount("H5Tget_precision", nrhs, {1});
    // No valid datatype has a precision of 0, so 0 can be read as failure here, unlike in
    // H5Tget_ebias.
    plhs[0] = packUnsigned(nonZero(H5Tget_precision(datatype(prhs[0]))));
}

H5BRIDGE_HANDLER(H5Tget_size) {
    checkArgumentCount("H5Tget_size", nrhs, {1});
    // For a variable-length string this is the size of a pointer, 8 on a 64-bit machine, and not
    // the length of any text.
    plhs[0] = packUnsigned(nonZero(H5Tget_size(datatype(prhs[0]))));
}

H5BRIDGE_HANDLER(H5Tget_tag) {
    checkArgumentCount("H5Tget_tag", nrhs, {1});
    // Only opaque datatypes carry a tag; for others the library answers null, which raises.
    plhs[0] = packLibraryText(nonNull(H5Tget_tag(datatype(prhs[0]))));
}

H5BRIDGE_HANDLER(H5Tinsert) {
    checkArgumentCount("H5Tinsert", nrhs, {4});
    const hid_t type = datatype(prhs[0]);
    const std::string name = unpackName(prhs[1], "member name");
    const unsigned offset = h5krGetScalar<uint32_t>(prhs[2]);
    const hid_t member = datatype(prhs[3]);
    // Has to come before the insertion, since the compound could not be closed without harm
    // afterwards. The walk covers nested types, so an array of such enumerations is refused as
    // well.
    if (holdsTypeOfNoMembers(member, H5T_ENUM)) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Tinsert:emptyEnumeration",
                         "The member is or holds an enumeration of no members, which a compound cannot hold.");
    }
    // The library stores a copy of the member's type, so the caller still owns `member` and closes
    // it. The offset is in bytes, and the library refuses a member that overlaps another or does
    // not fit in the compound.
    checked(H5Tinsert(type, name.c_str(), offset, member));
}

H5BRIDGE_HANDLER(H5Tlock) {
    checkArgumentCount("H5Tlock", nrhs, {1});
    // Cannot be undone: from here on the library refuses to modify the type, and H5Tclose refuses
    // to close it.
    checked(H5Tlock(datatype(prhs[0])));
}

H5BRIDGE_HANDLER(H5Topen) {
    checkArgumentCount("H5Topen", nrhs, {2, 3});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const std::string name = unpackName(prhs[1], "dataset name");
    // The older call has no place for an access property list and uses the default one.
    if (nrhs == 2) {
        plhs[0] = packHidT(checked(H5Topen1(location, name.c_str())));
        return;
    }
    const hid_t tapl = unpackHidT(prhs[2], "datatype access property list");
    plhs[0] = packHidT(checked(H5Topen2(location, name.c_str(), tapl)));
}

H5BRIDGE_HANDLER(H5Tpack) {
    checkArgumentCount("H5Tpack", nrhs, {1});
    const hid_t type = datatype(prhs[0]);
    // Checked at every depth and not just at the top, because H5Tpack goes on into the types
    // nested inside.
    if (holdsTypeOfNoMembers(type, H5T_COMPOUND)) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Tpack:emptyCompound",
                         "The datatype is or holds a compound of no members, which cannot be packed.");
    }
    // Packs the caller's type in place, so member offsets read earlier may no longer hold.
    checked(H5Tpack(type));
}

H5BRIDGE_HANDLER(H5Tset_ebias) {
    checkArgumentCount("H5Tset_ebias", nrhs, {2});
    const hid_t type = datatype(prhs[0]);
    checked(H5Tset_ebias(type, doubleU32(prhs[1], "H5Tset_ebias")));
}

H5BRIDGE_HANDLER(H5Tset_fields) {
    checkArgumentCount("H5Tset_fields", nrhs, {6});
    const hid_t type = datatype(prhs[0]);
    unsigned f[5];
    // Argument 0 is the type, hence i + 1. All five are read before the library is called, so a
    // bad one leaves the type unchanged.
    for (int i = 0; i < 5; ++i) f[i] = h5krGetScalar<uint32_t>(prhs[i + 1]);
    checked(H5Tset_fields(type, f[0], f[1], f[2], f[3], f[4]));
}

H5BRIDGE_HANDLER(H5Tset_offset) {
    checkArgumentCount("H5Tset_offset", nrhs, {2});
    const hid_t type = datatype(prhs[0]);
    const int32_t offset = h5krGetScalar<int32_t>(prhs[1]);
    // Read as signed so that a negative offset can be seen and refused; cast to size_t, -1 would
    // become 18446744073709551615 on a 64-bit machine.
    if (offset < 0) raiseScalarOutOfRange();
    if (derivesFromCompound(type)) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Tset_offset:compoundBase",
                         "The datatype is a sequence or array of compounds, which has no bit offset.");
    }
    checked(H5Tset_offset(type, static_cast<size_t>(offset)));
}

H5BRIDGE_HANDLER(H5Tset_pad) {
    checkArgumentCount("H5Tset_pad", nrhs, {3});
    const hid_t type = datatype(prhs[0]);
    const auto least = enumArgument<H5T_pad_t>(EnumType::H5T_pad_t, prhs[1]);
    const auto most = enumArgument<H5T_pad_t>(EnumType::H5T_pad_t, prhs[2]);
    // Both settings are looked up before the call, so an unknown second one does not leave the
    // first applied alone.
    checked(H5Tset_pad(type, least, most));
}

H5BRIDGE_HANDLER(H5Tset_precision) {
    checkArgumentCount("H5Tset_precision", nrhs, {2});
    const hid_t type = datatype(prhs[0]);
    checked(H5Tset_precision(type, doubleU32(prhs[1], "H5Tset_precision")));
}

H5BRIDGE_HANDLER(H5Tset_size) {
    checkArgumentCount("H5Tset_size", nrhs, {2});
    const hid_t type = unpackHidT(prhs[0], "datatype identifier");
    size_t size = 0;
    if (krIsChar(prhs[1])) {
        const std::string text = unpackName(prhs[1]);
        // The comparison is exact, and this is the only text accepted; a number written as text is
        // refused.
        if (text != "H5T_VARIABLE") {
            krErrMsgIdAndTxt("KORVEL:h5bridge:H5Tset_size:unrecognizedString",
                             "\"%s\" is not a recognized string input to H5T.set_size.", text.c_str());
        }
        // H5T_VARIABLE is the largest size_t, not a length: it makes a string type variable in
        // length.
        size = H5T_VARIABLE;
    } else {
        size = sizeToLibrary(h5krGetScalar<uint32_t>(prhs[1]));
    }
    checked(H5Tset_size(type, size));
}

H5BRIDGE_HANDLER(H5Tset_tag) {
    checkArgumentCount("H5Tset_tag", nrhs, {2});
    const hid_t type = datatype(prhs[0]);
    checked(H5Tset_tag(type, unpackName(prhs[1], "tag").c_str()));
}

}  // namespace h5bridge
