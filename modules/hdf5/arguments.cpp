/*
 * Turns the host's arrays into the C values that HDF5 calls take, and the results of those calls
 * back into arrays. The unpacking functions look at an array's class first: doubles give numbers
 * and identifiers, text gives names and constants, and a class that a function does not take ends
 * in a raised error instead of a return value. Identifiers enter through decodeHid and leave
 * through encodeHid, while text that HDF5 could not store whole is refused before it is converted.
 * The last part moves the metadata cache settings between the HDF5 structure and a struct array,
 * both ways by one shared list of field names.
 */
#include "arguments.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "constants.h"
#include "h5bridge.h"
#include "libkr_host.h"
#include "translation.h"

namespace h5bridge {

// Known texts as views of a length fixed when compiled: a 16-bit literal
// handed to a view is otherwise counted character by character at every call.
using std::literals::string_view_literals::operator""sv;

namespace {

// The identifier comes back by value. Callers take c_str() of it inside the call that raises the
// error, which is valid because the temporary lives until that whole expression ends.
std::string readerId(const char* reader, const char* condition) {
    return korvel::errorId(kModuleWord, reader, condition);
}

// The text of a char array (the caller has checked the class). The array
// library's copy ends at a NUL and turns an unpaired surrogate into U+FFFD,
// so either is refused rather than cut at or changed.
std::string charText(const krArray* a) {
    // Plain ASCII (names, constant and class words), which most arguments
    // are, is its own UTF-8 and holds nothing to refuse.
    char room[256];
    // The view may lie in room, which ends with this function, so the characters are copied into a
    // string before returning.
    if (const std::optional<std::string_view> ascii = korvel::asciiCharacters(a, room)) return std::string(*ascii);
    refuseUnstorableText(a);
    // The copy belongs to this function: it is taken over into s and then released with krFree. A
    // null result reads as the empty text.
    char* text = krArrayToString(a);
    std::string s = text ? text : "";
    krFree(text);
    return s;
}

// Being noreturn lets value-returning callers such as unpackHidT and unpack_unsigned end a branch
// with it. A null parameterName is printed as an empty text, since %s must not be given a null
// pointer.
[[noreturn]] void raiseNoMatchingString(const std::string& text, const char* parameterName) {
    krErrMsgIdAndTxt(readerId("unpackHidT", "noMatchingStringComparison").c_str(),
                     "Could not match the input string %s to any known values for the %s input parameter.",
                     text.c_str(), parameterName ? parameterName : "");
}

// A dataspace given as text must be "H5S_ALL" (0).
hid_t unpackSpace(const krArray* a, const char* parameterName, const char* reader, const char* message) {
    // The reader and message arguments serve only the error for a wrong text; numbers are decoded
    // as any other identifier is.
    if (krIsDouble(a)) return decodeHid(krGetScalar(a));
    // What is neither double nor text matches no branch of unpackHidT either, so this call ends in
    // its "must be double precision" error, under the identifier of unpackHidT and not of reader.
    if (!krIsChar(a)) return unpackHidT(a, parameterName);
    if (holdsCharacters(a, u"H5S_ALL"sv)) return 0;
    // Text that cannot be told as it is (a NUL, an unpaired surrogate) is
    // refused as such first.
    if (unpackName(a) != "H5S_ALL") krErrMsgIdAndTxt(readerId(reader, "incorrectCharInput").c_str(), "%s", message);
    return 0;
}

// Every element of a double array converted with h5numeric_cast.
template <typename T>
std::vector<T> unpackVector(const krArray* a, const char* reader, const char* parameterName) {
    // The class is tested before krGetPr is used, because the loop below reads the data as
    // doubles.
    if (!krIsDouble(a)) {
        krErrMsgIdAndTxt(readerId(reader, "inputArrayNotDouble").c_str(), "The input %s parameter must be double precision.",
                         parameterName);
    }
    const size_t n = krGetNumberOfElements(a);
    const double* data = krGetPr(a);
    // An empty array gives an empty vector and no error; a caller that needs a certain length has
    // to check it itself.
    std::vector<T> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = h5numeric_cast<T>(data[i]);
    return out;
}

// The property list classes a name may stand for, read when asked (the
// class macros start the library first).
hid_t propertyListClass(std::string_view name) {
    struct NamedClass {
        std::string_view name;
        hid_t (*get)();
    };
    // The class macros yield run-time values, so the table holds functions and not identifiers.
    // Lambdas without captures convert to plain function pointers, which is what allows the table
    // to be constexpr.
    static constexpr NamedClass kClasses[] = {
        {"H5P_OBJECT_CREATE", [] { return H5P_OBJECT_CREATE; }},
        {"H5P_FILE_CREATE", [] { return H5P_FILE_CREATE; }},
        {"H5P_FILE_ACCESS", [] { return H5P_FILE_ACCESS; }},
        {"H5P_DATASET_CREATE", [] { return H5P_DATASET_CREATE; }},
        {"H5P_DATASET_ACCESS", [] { return H5P_DATASET_ACCESS; }},
        {"H5P_DATASET_XFER", [] { return H5P_DATASET_XFER; }},
        {"H5P_FILE_MOUNT", [] { return H5P_FILE_MOUNT; }},
        {"H5P_GROUP_CREATE", [] { return H5P_GROUP_CREATE; }},
        {"H5P_GROUP_ACCESS", [] { return H5P_GROUP_ACCESS; }},
        {"H5P_DATATYPE_CREATE", [] { return H5P_DATATYPE_CREATE; }},
        {"H5P_DATATYPE_ACCESS", [] { return H5P_DATATYPE_ACCESS; }},
        {"H5P_STRING_CREATE", [] { return H5P_STRING_CREATE; }},
        {"H5P_ATTRIBUTE_CREATE", [] { return H5P_ATTRIBUTE_CREATE; }},
        {"H5P_OBJECT_COPY", [] { return H5P_OBJECT_COPY; }},
        {"H5P_LINK_CREATE", [] { return H5P_LINK_CREATE; }},
        {"H5P_LINK_ACCESS", [] { return H5P_LINK_ACCESS; }},
    };
    for (const NamedClass& c : kClasses) {
        // Only the getter of the matching entry runs.
        if (c.name == name) return c.get();
    }
    // HDF5 identifiers are never negative, so -1 tells unpack_property_list that the name is
    // unknown.
    return -1;
}

}  // namespace

// The characters compared as one block where they stand, the length first:
// asked of every text argument that names a default or a constant, at
// nearly every call. What is not text holds no characters.
// (The array library hands out characters of text only, so asking for
// them tells the class too.)
bool holdsCharacters(const krArray* a, std::u16string_view text) {
    if (!a) return false;
    const krChar* characters = krGetChars(a);
    // The lengths are compared before the memory, so memcmp never reads past the array's end. For
    // "H5S_ALL" the array must hold exactly 7 characters, and then 7 * sizeof(krChar) bytes are
    // compared; a longer text with the same beginning does not match.
    return characters && krGetNumberOfElements(a) == text.size() &&
           std::memcmp(characters, text.data(), text.size() * sizeof(krChar)) == 0;
}

// Returns the text as UTF-8. Besides the class error, charText may raise for a NUL or an unpaired
// surrogate, so a returned name is whole.
std::string unpackName(const krArray* a, const char* parameterName) {
    if (!krIsChar(a)) {
        // The parameter's name is optional here, and only the first message prints it.
        if (parameterName) {
            krErrMsgIdAndTxt(readerId("unpackName", "inputArrayNotChar").c_str(),
                             "The input \"%s\" parameter must be a string.", parameterName);
        }
        krErrMsgIdAndTxt(readerId("unpackName", "inputArrayNotChar").c_str(), "The input parameter must be a string.");
    }
    return charText(a);
}

hid_t unpackHidT(const krArray* a, const char* parameterName) {
    // An identifier is a number; the default list's name is the one text.
    if (krIsDouble(a)) return decodeHid(krGetScalar(a));
    // The default's name is compared in place, without building a string. Other text is converted
    // only to be quoted in the error, and unpackName may raise its own error first if the text
    // holds a NUL or an unpaired surrogate.
    if (krIsChar(a)) {
        if (holdsCharacters(a, u"H5P_DEFAULT"sv)) return H5P_DEFAULT;
        raiseNoMatchingString(unpackName(a, parameterName), parameterName);
    }
    krErrMsgIdAndTxt(readerId("unpackHidT", "inputArrayNotDouble").c_str(),
                     "The input %s parameter must be double precision.", parameterName);
}

// Takes what unpackHidT takes and also the name of a property list class, which gives the
// identifier of the class itself. H5P_DEFAULT is tested apart because it is no class and is
// missing from the table in propertyListClass.
hid_t unpack_property_list(const krArray* a, const char* parameterName) {
    if (krIsDouble(a)) return decodeHid(krGetScalar(a));
    if (krIsChar(a)) {
        if (holdsCharacters(a, u"H5P_DEFAULT"sv)) return H5P_DEFAULT;
        const std::string text = unpackName(a, parameterName);
        const hid_t cls = propertyListClass(text);
        // A negative value means an unknown name, or a class the library could not supply; both go
        // on to the error below.
        if (cls >= 0) return cls;
        krErrMsgIdAndTxt(readerId("unpack_property_list", "noMatchingStringComparison").c_str(),
                         "Could not match the input string %s to any known character representations for the %s input "
                         "parameter.",
                         text.c_str(), parameterName);
    }
    krErrMsgIdAndTxt(readerId("unpack_property_list", "badDatatype").c_str(),
                     "The input \"%s\" parameter cannot have datatype %s.", parameterName, krGetClassName(a));
}

// Text is looked up as a constant by get_constant_value, and its number is then decoded in the
// same way as one given as a double.
hid_t unpack_datatype_hid_t(const krArray* a, const char* parameterName) {
    if (krIsChar(a)) return decodeHid(get_constant_value(a));
    if (krIsDouble(a)) return decodeHid(krGetScalar(a));
    krErrMsgIdAndTxt(readerId("unpack_datatype_hid_t", "inputArrayNotDouble").c_str(),
                     "The %s parameter must be either char or double precision.", parameterName);
}

hid_t unpack_mem_type_id(const krArray* a) {
    // Text has to be handled before unpackHidT, which would accept only "H5P_DEFAULT" and refuse
    // the name of a datatype.
    if (krIsChar(a)) return decodeHid(get_constant_value(a));
    return unpackHidT(a, "memory type identifier");
}

// The function's own name is passed along so that the error for a wrong text carries it; the file
// dataspace reader below does the same.
hid_t unpack_mem_space_id(const krArray* a) {
    return unpackSpace(a, "memory space identifier", "unpack_mem_space_id",
                       "If the memory space ID is character, it must be 'H5S_ALL'.");
}

hid_t unpack_file_space_id(const krArray* a) {
    return unpackSpace(a, "file dataspace identifier", "unpack_file_space_id",
                       "If the file dataspace ID is character, it must be 'H5S_ALL'.");
}

unsigned unpack_unsigned(const krArray* a, const char* parameterName) {
    if (krIsChar(a)) {
        const std::string text = unpackName(a, parameterName);
        // H5check compares the version of the headers compiled in with that of the library in use,
        // and stops the program if they do not agree.
        H5check();
        if (text == "H5F_ACC_RDWR") return H5F_ACC_RDWR;
        if (text == "H5F_ACC_RDONLY") return H5F_ACC_RDONLY;
        // Only the two names above are taken as text; other flags have to come as numbers.
        raiseNoMatchingString(text, parameterName);
    }
    if (!krIsDouble(a)) {
        krErrMsgIdAndTxt(readerId("unpack_unsigned", "inputArrayNotDouble").c_str(),
                         "The input %s parameter must be double precision.", parameterName);
    }
    // Flags given as a number are read as 32 bits unsigned and then mapped to the library's
    // values. The text branch returns the library's own constants and so skips this mapping.
    return fileAccessFlagsToLibrary(h5krGetScalar<uint32_t>(a));
}

// Takes no arguments, so the message cannot tell which parameter was at fault; the same holds for
// raiseInputOutOfRange.
void raiseScalarOutOfRange() {
    krErrMsgIdAndTxt(readerId("h5krGetScalar", "inputOutOfRange").c_str(), "Scalar value is out of range.");
}

void raiseInputOutOfRange() {
    krErrMsgIdAndTxt(readerId("h5numeric_cast", "inputOutOfRange").c_str(), "Input is out of range.");
}

hsize_t unpack_hsize_t_scalar(const krArray* a, const char* parameterName) {
    // Exactly one element is required, so an empty array is refused as well as a vector.
    if (!krIsDouble(a) || krGetNumberOfElements(a) != 1) {
        krErrMsgIdAndTxt(readerId("unpack_hsize_t_scalar", "inputArrayNotDoublePrecisionScalar").c_str(),
                         "The input \"%s\" parameter must be double precision scalar value.", parameterName);
    }
    return h5krGetScalar<uint64_t>(a);
}

std::vector<hsize_t> unpack_hsize_t(const krArray* a, const char* parameterName) {
    return unpackVector<hsize_t>(a, "unpack_hsize_t", parameterName);
}

std::vector<hssize_t> unpack_hssize_t(const krArray* a, const char* parameterName) {
    return unpackVector<hssize_t>(a, "unpack_hssize_t", parameterName);
}

std::vector<hsize_t> unpack_maxdims(const krArray* a) {
    if (!krIsDouble(a)) {
        krErrMsgIdAndTxt(readerId("unpack_maxdims", "inputArrayNotDouble").c_str(),
                         "The input maxdims parameter must be double precision.");
    }
    const size_t n = krGetNumberOfElements(a);
    const double* data = krGetPr(a);
    std::vector<hsize_t> out(n);
    // The -1 that stands for "no limit" is tested before the conversion to the unsigned hsize_t.
    // So [10 -1] gives {10, H5S_UNLIMITED}, while other values, negative ones included, go to
    // h5numeric_cast.
    for (size_t i = 0; i < n; ++i) out[i] = data[i] == -1.0 ? H5S_UNLIMITED : h5numeric_cast<hsize_t>(data[i]);
    return out;
}

// Checks shape and length but not the class. With count 3, both 1-by-3 and 3-by-1 pass; with count
// 4, a 2-by-2 array fails in spite of its 4 elements. For count 0, a 1-by-0 array passes and a
// 0-by-0 one does not, as neither of its dimensions is 1.
void checkVectorLength(const krArray* a, size_t count, const char* identifier, const char* message) {
    const size_t* dims = krGetDimensions_730(a);
    const bool rowOrColumn = krGetNumberOfDimensions_730(a) == 2 && (dims[0] == 1 || dims[1] == 1);
    if (!rowOrColumn || krGetNumberOfElements(a) != count) krErrMsgIdAndTxt(identifier, "%s", message);
}

// The name queries of H5Fget_name and H5Iget_name: the length first, then
// the text; a failed length query gives the empty text.
krArray* nameQuery(ssize_t (*query)(hid_t, char*, size_t), hid_t id) {
    // Asked without a buffer, the query returns the length without the closing zero; zero or a
    // negative result ends here with the empty text.
    const ssize_t length = query(id, nullptr, 0);
    if (length <= 0) return krCreateString("");
    // One byte is added for the zero that the library writes: a name of 10 bytes needs a buffer of
    // 11. Since the buffer starts out as zeros, it ends in a zero whatever the second query writes
    // into it.
    std::string buffer(static_cast<size_t>(length) + 1, '\0');
    query(id, buffer.data(), buffer.size());
    return krCreateString(buffer.c_str());
}

// Identifiers go through encodeHid instead of a plain cast, because the unpacking functions above
// pass each identifier they are given through decodeHid.
krArray* packHidT(hid_t id) { return krCreateDoubleScalar(encodeHid(id)); }
// A double holds integers exactly up to 2^53 (9007199254740992); beyond that the value is rounded,
// so 2^53 + 1 arrives as 2^53. The same goes for packUnsigned.
krArray* packSigned(int64_t value) { return krCreateDoubleScalar(static_cast<double>(value)); }
krArray* packUnsigned(uint64_t value) { return krCreateDoubleScalar(static_cast<double>(value)); }

namespace {

// How many of the characters to keep so that at most count remain and no
// surrogate pair is split.
size_t wholeCharacters(std::u16string_view chars, size_t count) {
    if (chars.size() <= count) return chars.size();
    // Reading chars[count] is within bounds because the text is longer than count here, and count
    // > 0 guards chars[count - 1]. For the units 'a', 0xD83D, 0xDE00 and a count of 2, the cut
    // would fall inside the pair, so 1 is returned.
    const bool splitsPair = count > 0 && chars[count - 1] >= 0xD800 && chars[count - 1] <= 0xDBFF &&
                            chars[count] >= 0xDC00 && chars[count] <= 0xDFFF;
    return splitsPair ? count - 1 : count;
}

}  // namespace

// The view points into the array's own characters, so it must not be used after the array is
// changed or destroyed. A null or non-text array gives an empty view.
std::u16string_view leadingUnits(const krArray* a, size_t count) {
    if (!a || !krIsChar(a)) return {};
    const std::u16string_view chars(krGetChars(a), krGetNumberOfElements(a));
    return chars.substr(0, wholeCharacters(chars, count));
}

std::string utf8Text(std::u16string_view chars) {
    // The first pass has no destination and only counts the bytes; the second one writes them into
    // a string of just that size.
    std::string text(korvel::kr::encodeUtf8(chars, nullptr, SIZE_MAX), '\0');
    korvel::kr::encodeUtf8(chars, text.data(), text.size());
    return text;
}

// The count is in 16-bit units, not in bytes of the result: two letters "é" are 2 units but 4
// bytes of UTF-8.
std::string leadingCharacters(const krArray* a, size_t count) { return utf8Text(leadingUnits(a, count)); }

// Takes a view with its own length, as a C string would end at the very character looked for.
void refuseNul(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        krErrMsgIdAndTxt(korvel::errorId(kModuleWord, "textHoldsNul").c_str(), "%s",
                         "A text given to HDF5 cannot hold the character U+0000 (NUL).");
    }
}

// An array that is null or not text passes without an error, so the class has to be checked
// elsewhere. Text holding both a NUL and an unpaired surrogate is reported for the NUL.
void refuseUnstorableText(const krArray* a) {
    if (!a || !krIsChar(a)) return;
    const std::u16string_view chars(krGetChars(a), krGetNumberOfElements(a));
    // The length 1 is given explicitly, because a view made from the literal alone would be empty
    // and refuseNul would find nothing in it.
    if (chars.find(u'\0') != std::u16string_view::npos) refuseNul(std::string_view("\0", 1));
    if (!korvel::kr::isStorableText(chars)) {
        krErrMsgIdAndTxt(korvel::errorId(kModuleWord, "textHoldsUnpairedSurrogate").c_str(), "%s",
                         "A text given to HDF5 cannot hold an unpaired surrogate, which has no UTF-8.");
    }
}

krArray* packLeadingCharacters(const std::vector<char>& buffer, size_t count) {
    // The buffer's size bounds the search for the zero, so an unterminated buffer is not overrun.
    // In a buffer of 16, a text of 15 bytes fills the room (15 + 1 >= 16) and has its end trimmed
    // to whole characters; one of 14 is taken as it is.
    std::string_view bytes(buffer.data(), strnlen(buffer.data(), buffer.size()));
    // Only a text that fills the room can have been cut.
    if (bytes.size() + 1 >= buffer.size()) bytes = bytes.substr(0, korvel::kr::wholeUtf8Length(bytes));
    // Decoded in two passes, as in utf8Text: the first gives the number of units, the second fills
    // them in.
    std::u16string chars(korvel::kr::decodeUtf8(bytes, nullptr), u'\0');
    korvel::kr::decodeUtf8(bytes, chars.data());
    // The count limits 16-bit units and can only be applied after decoding; a surrogate pair at
    // the limit is dropped whole.
    chars.resize(wholeCharacters(chars, count));
    const size_t dims[2] = {1, chars.size()};
    krArray* out = krCreateCharArray_730(2, dims);
    std::copy(chars.begin(), chars.end(), krGetChars(out));
    return out;
}

// Takes over a text that the HDF5 library allocated: it is freed here with the library's own
// function, so the caller must not use or free it afterwards. The array has to be made first,
// while the text still exists.
krArray* packLibraryText(char* text) {
    krArray* out = krCreateString(textOrEmpty(text));
    H5free_memory(text);
    return out;
}

// Gives a column of n rows, and a 0-by-1 array for no values.
krArray* pack_hsize_t(const std::vector<hsize_t>& values) {
    krArray* out = krCreateDoubleMatrix_730(values.size(), 1, krREAL);
    double* data = krGetPr(out);
    for (size_t i = 0; i < values.size(); ++i) data[i] = static_cast<double>(values[i]);
    return out;
}

void reshape(krArray* a, std::initializer_list<size_t> dims, const char* identifier, const char* message) {
    // A nonzero result means that the dimensions were not set, and it becomes the caller's error.
    if (krSetDimensions_730(a, std::data(dims), dims.size()) != 0) krErrMsgIdAndTxt(identifier, "%s", message);
}

krArray* pack_hsize_t_row(const std::vector<hsize_t>& values) {
    krArray* out = pack_hsize_t(values);
    // A column and a row keep their elements in the same order, so changing the dimensions is
    // enough: {4, 5} goes from 2-by-1 to 1-by-2 without moving data.
    const size_t dims[2] = {1, values.size()};
    krSetDimensions_730(out, dims, 2);
    return out;
}

void pack_hsize_t_pair(const std::vector<hsize_t>& first, const std::vector<hsize_t>& second, krArray** firstPlace,
                       krArray** secondPlace) {
    *firstPlace = pack_hsize_t(first);
    *secondPlace = pack_hsize_t(second);
}

krArray* pack_hid_t_vector(const std::vector<hid_t>& ids) {
    krArray* out = krCreateDoubleMatrix_730(ids.size(), 1, krREAL);
    double* data = krGetPr(out);
    // Each identifier is encoded as in packHidT; the plain cast of pack_hsize_t would not do here.
    for (size_t i = 0; i < ids.size(); ++i) data[i] = encodeHid(ids[i]);
    return out;
}

// ------------------------------------------------- metadata cache settings

namespace {

// The 29 fields in their structure order; the reading order differs (below).
std::array<const char*, 29> kMdcFields = {
    "version",           "rpt_fcn_enabled",       "open_trace_file",    "close_trace_file",
    "trace_file_name",   "evictions_enabled",     "set_initial_size",   "initial_size",
    "min_clean_fraction", "max_size",             "min_size",           "epoch_length",
    "incr_mode",         "lower_hr_threshold",    "increment",          "apply_max_increment",
    "max_increment",     "flash_incr_mode",       "flash_multiple",     "flash_threshold",
    "decr_mode",         "upper_hr_threshold",    "decrement",          "apply_max_decrement",
    "max_decrement",     "epochs_before_eviction", "apply_empty_reserve", "empty_reserve",
    "dirty_bytes_threshold"};

// The trace file name keeps 1023 bytes and the zero: 1023 characters of
// ASCII, fewer of other scripts; a longer name is refused, never cut (the
// library would write a file of another name).
constexpr size_t kTraceNameRoom = 1024;
// unpackMdcConfig lets the array library write up to this many bytes into the structure's member,
// so a larger room would overwrite what lies behind it.
static_assert(kTraceNameRoom <= sizeof(H5AC_cache_config_t::trace_file_name));

}  // namespace

krArray* packMdcConfig(const H5AC_cache_config_t& c) {
    krArray* s = krCreateStructMatrix_730(1, 1, static_cast<int>(kMdcFields.size()), kMdcFields.data());
    auto flag = [](hbool_t b) { return krCreateLogicalScalar(b != 0); };
    auto number = [](double x) { return krCreateDoubleScalar(x); };
    // Values are matched to names by position alone, so this list must keep the order of
    // kMdcFields. A field that is added or moved has to change in both places.
    krArray* values[] = {number(c.version),
                         flag(c.rpt_fcn_enabled),
                         flag(c.open_trace_file),
                         flag(c.close_trace_file),
                         krCreateString(c.trace_file_name),
                         flag(c.evictions_enabled),
                         flag(c.set_initial_size),
                         number(static_cast<double>(c.initial_size)),
                         number(c.min_clean_fraction),
                         number(static_cast<double>(c.max_size)),
                         number(static_cast<double>(c.min_size)),
                         number(static_cast<double>(c.epoch_length)),
                         number(c.incr_mode),
                         number(c.lower_hr_threshold),
                         number(c.increment),
                         flag(c.apply_max_increment),
                         number(static_cast<double>(c.max_increment)),
                         number(c.flash_incr_mode),
                         number(c.flash_multiple),
                         number(c.flash_threshold),
                         number(c.decr_mode),
                         number(c.upper_hr_threshold),
                         number(c.decrement),
                         flag(c.apply_max_decrement),
                         number(static_cast<double>(c.max_decrement)),
                         number(c.epochs_before_eviction),
                         flag(c.apply_empty_reserve),
                         number(c.empty_reserve),
                         number(static_cast<double>(c.dirty_bytes_threshold))};
    // This catches a differing number of entries, but not two entries that have changed places.
    static_assert(std::size(values) == kMdcFields.size());
    for (size_t i = 0; i < kMdcFields.size(); ++i) krSetFieldByNumber_730(s, 0, static_cast<int>(i), values[i]);
    return s;
}

// Every field must be present before anything is written to c. The version must be there too but
// is not read: c.version keeps what the caller put in it.
void unpackMdcConfig(const krArray* s, H5AC_cache_config_t& c) {
    for (const char* name : kMdcFields) {
        // The struct test comes first, so the other two are asked of structs only. What is no
        // struct, or a struct array without elements, is reported as lacking the first name,
        // "version".
        if (!krIsStruct(s) || krGetFieldNumber(s, name) < 0 || krGetNumberOfElements(s) == 0) {
            krErrMsgIdAndTxt(readerId("unpackMdcConfig", "missingField").c_str(),
                             "The \"%s\" field was missing from the metadata cache struct.", name);
        }
    }
    // Only the first element of a struct array is read. A null result stands for a field that was
    // never set.
    auto field = [s](const char* name) { return krGetNumberOfElements(s) ? krGetField_730(s, 0, name) : nullptr; };
    // A field present in the structure but never set reads as empty.
    auto flag = [&](const char* name) -> hbool_t {
        // Unset and empty both read as false; otherwise any nonzero first element is true.
        const krArray* f = field(name);
        return f && !krIsEmpty(f) && krGetScalar(f) != 0;
    };
    // A field never set reads as 0, here and in the two integer readers below.
    auto number = [&](const char* name) { return field(name) ? krGetScalar(field(name)) : 0.0; };
    // The sizes are read as 32 bits unsigned, so 4294967295 is the largest that fits, even where
    // the structure's member is wider.
    auto u32 = [&](const char* name) { return field(name) ? h5krGetScalar<uint32_t>(field(name)) : 0u; };
    auto i32 = [&](const char* name) { return field(name) ? h5krGetScalar<int32_t>(field(name)) : 0; };
    // The enumerations are read as a double, then converted to int32_t with h5numeric_cast, and
    // only then cast to their type. Whether the number names a mode is not checked here.
    auto mode = [&](const char* name) { return h5numeric_cast<int32_t>(number(name)); };

    // The conversions may raise an error, so the order of these lines decides which of several bad
    // values is reported, and c may then be partly filled.
    c.rpt_fcn_enabled = flag("rpt_fcn_enabled");
    c.open_trace_file = flag("open_trace_file");
    c.close_trace_file = flag("close_trace_file");
    // Cleared first, so that a field never set leaves an empty name and not what c held before.
    c.trace_file_name[0] = '\0';
    if (const krArray* name = field("trace_file_name")) {
        // This must come before the copy, which would end at a NUL and so name another file.
        refuseUnstorableText(name);
        // The copy can also fail because the field is not text; the krIsChar test keeps that case
        // from being reported as a name that is too long.
        if (krGetString_730(name, c.trace_file_name, kTraceNameRoom) != 0 && krIsChar(name)) {
            krErrMsgIdAndTxt(readerId("unpackMdcConfig", "traceFileNameTooLong").c_str(),
                             "The trace_file_name field is longer than the %zu bytes of UTF-8 a trace file name holds.",
                             kTraceNameRoom - 1);
        }
    }
    c.evictions_enabled = flag("evictions_enabled");
    c.set_initial_size = flag("set_initial_size");
    c.initial_size = u32("initial_size");
    c.min_clean_fraction = number("min_clean_fraction");
    c.max_size = u32("max_size");
    c.min_size = u32("min_size");
    c.epoch_length = i32("epoch_length");
    c.incr_mode = static_cast<H5C_cache_incr_mode>(mode("incr_mode"));
    c.lower_hr_threshold = number("lower_hr_threshold");
    c.increment = number("increment");
    c.apply_max_increment = flag("apply_max_increment");
    c.flash_incr_mode = static_cast<H5C_cache_flash_incr_mode>(mode("flash_incr_mode"));
    c.flash_multiple = number("flash_multiple");
    c.flash_threshold = number("flash_threshold");
    c.max_increment = u32("max_increment");
    c.decr_mode = static_cast<H5C_cache_decr_mode>(mode("decr_mode"));
    c.upper_hr_threshold = number("upper_hr_threshold");
    c.decrement = number("decrement");
    c.apply_max_decrement = flag("apply_max_decrement");
    c.max_decrement = u32("max_decrement");
    c.epochs_before_eviction = i32("epochs_before_eviction");
    c.apply_empty_reserve = flag("apply_empty_reserve");
    c.empty_reserve = number("empty_reserve");
    c.dirty_bytes_threshold = static_cast<size_t>(i32("dirty_bytes_threshold"));
}

// Lets the host's own genvarname turn the text into a valid variable name, so the naming rules are
// not repeated here.
std::string makeLegalName(const std::string& text) {
    krArray* in[1] = {krCreateString(text.c_str())};
    krArray* out[1] = {nullptr};
    const int status = kepCallKorvel(1, out, 1, in, "genvarname");
    // The input is destroyed before the status is looked at, because the error below does not
    // return and would leave it behind.
    krDestroyArray(in[0]);
    if (status != 0 || !out[0]) {
        krErrMsgIdAndTxt("KORVEL:h5fbridge:makeLegalName", "There was an error calling GENVARNAME to create a legal name.");
    }
    // The name is copied into a string before the array that holds it is destroyed.
    std::string name = unpackName(out[0]);
    krDestroyArray(out[0]);
    return name;
}

}  // namespace h5bridge
