// Argument readers, result writers, the datatype table and the report of a
// failed library step.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "cdfgate.h"
#include "char_text.h"

namespace cdfgate {

namespace {

// Converts between host arrays and the values the CDF library works with, and raises errors for
// both sides. The unpack functions check class, size and range before returning plain values, and
// the packUp functions build result arrays. One datatype table serves the lookups by type value.
// The helpers for numbered items at the end combine these readers with a library call and pass its
// status to check. The code relies on krErrMsgIdAndTxt not returning: several functions end with
// it or use a pointer right after the test that leads to it.
#define CDFGATE_DATATYPES(X)                                  \
    X(CDF_INT1, "cdf_int1", "CDF_INT1", krINT8_CLASS, 1)       \
    X(CDF_INT2, "cdf_int2", "CDF_INT2", krINT16_CLASS, 2)      \
    X(CDF_INT4, "cdf_int4", "CDF_INT4", krINT32_CLASS, 4)      \
    X(CDF_UINT1, "cdf_uint1", "CDF_UINT1", krUINT8_CLASS, 1)   \
    X(CDF_UINT2, "cdf_uint2", "CDF_UINT2", krUINT16_CLASS, 2)  \
    X(CDF_UINT4, "cdf_uint4", "CDF_UINT4", krUINT32_CLASS, 4)  \
    X(CDF_REAL4, "cdf_real4", "CDF_REAL4", krSINGLE_CLASS, 4)  \
    X(CDF_REAL8, "cdf_real8", "CDF_REAL8", krDOUBLE_CLASS, 8)  \
    X(CDF_EPOCH, "cdf_epoch", "CDF_EPOCH", krDOUBLE_CLASS, 8)  \
    X(CDF_EPOCH16, "cdf_epoch16", "CDF_EPOCH16", krDOUBLE_CLASS, 16) \
    X(CDF_BYTE, "cdf_byte", "CDF_BYTE", krINT8_CLASS, 1)       \
    X(CDF_FLOAT, "cdf_float", "CDF_FLOAT", krSINGLE_CLASS, 4)  \
    X(CDF_DOUBLE, "cdf_double", "CDF_DOUBLE", krDOUBLE_CLASS, 8) \
    X(CDF_CHAR, "cdf_char", "CDF_CHAR", krCHAR_CLASS, 1)       \
    X(CDF_UCHAR, "cdf_uchar", "CDF_UCHAR", krCHAR_CLASS, 1)

// Turns each table line into one initializer: library value, lower case name, library name, array
// class and bytes per element.
#define CDFGATE_DATATYPE_ROW(value, lower, upper, cls, bytes) {value, lower, upper, cls, bytes},
const Datatype kDatatypes[] = {CDFGATE_DATATYPES(CDFGATE_DATATYPE_ROW)};
#undef CDFGATE_DATATYPE_ROW

// A double argument as a library number: accepted strictly inside
// (-2147483649, 2147483648), then cut toward zero.
bool toLong(double v, long& out) {
    // The bounds lie one beyond the 32-bit range because the fraction is cut afterwards:
    // -2147483648.5 passes and becomes -2147483648. NaN fails both comparisons, so it passes too.
    if (v <= -2147483649.0 || v >= 2147483648.0) return false;
    // Converting NaN to an integer is undefined, so it becomes 0 explicitly.
    out = std::isnan(v) ? 0 : long(std::trunc(v));
    return true;
}

}  // namespace

// The position is not the value: the last row sits at index 4 but holds 5, so search by value.
const NamedValue kCompressionNames[5] = {{0, "NO_COMPRESSION"}, {1, "RLE_COMPRESSION"}, {2, "HUFF_COMPRESSION"},
                                         {3, "AHUFF_COMPRESSION"}, {5, "GZIP_COMPRESSION"}};

std::string statusText(CDFstatus status) {
    // Zero-filled with one byte extra, so the result is a terminated, possibly empty text even if
    // the library writes nothing.
    char text[CDF_STATUSTEXT_LEN + 1] = {};
    CDFlib(SELECT_, CDF_STATUS_, status, GET_, STATUS_TEXT_, text, NULL_);
    return text;
}

void reportCdfStatus(CDFstatus status, const char* command, const char* reason) {
    const std::string text = statusText(status);
    // Memory the process does not have is the module's own error, whatever
    // the command; the library's text names the limit.
    const std::string id = status == OUT_OF_MEMORY ? "KORVEL:cdflib:outOfMemory" : errorId(command, reason);
    // The library's text goes in as an argument, not as the format, so a percent sign in it is
    // harmless.
    krErrMsgIdAndTxt(id.c_str(), "CDF library failure, \"%s\".", text.c_str());
}

// The class and the count are checked before the data is read, so an empty array is refused with
// length 0. Fractions are accepted and cut: 3.7 gives 3.
long unpackLongScalar(const krArray* a) {
    if (!krIsDouble(a)) {
        krErrMsgIdAndTxt(errorId("unpackLongScalar", "argumentNotDoubleScalar").c_str(),
                         "Scalar argument must be double precision instead of %s.", krGetClassName(a));
    }
    if (krGetNumberOfElements(a) != 1) {
        krErrMsgIdAndTxt(errorId("unpackLongScalar", "wrongNumberOfElements").c_str(),
                         "Expecting a scalar argument, but got an argument with length %u instead.",
                         unsigned(krGetNumberOfElements(a)));
    }
    const double v = krGetPr(a)[0];
    long out = 0;
    if (!toLong(v, out)) {
        krErrMsgIdAndTxt(errorId("unpackLongScalar", "outOfRange").c_str(), "Scalar input argument %g is out of range.", v);
    }
    return out;
}

// Takes the elements in storage order whatever the array's shape. An empty array gives an empty
// vector, and the first element out of range raises the error.
std::vector<long> unpackVector(const krArray* a) {
    if (!krIsDouble(a)) {
        krErrMsgIdAndTxt(errorId("unpackVector", "argumentNotDouble").c_str(),
                         "Vector argument must be double precision instead of %s.", krGetClassName(a));
    }
    const std::size_t n = krGetNumberOfElements(a);
    const double* p = krGetPr(a);
    std::vector<long> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!toLong(p[i], out[i])) {
            krErrMsgIdAndTxt(errorId("unpackVector", "outOfRange").c_str(), "Vector element %g is out of range.", p[i]);
        }
    }
    return out;
}

// Logical true and the double -1 both mean VARY. A double 1 is refused, although a logical true is
// accepted.
std::vector<long> unpackVariance(const krArray* a) {
    const std::size_t n = krGetNumberOfElements(a);
    std::vector<long> out(n);
    if (krIsLogical(a)) {
        const krLogical* p = krGetLogicals(a);
        for (std::size_t i = 0; i < n; ++i) out[i] = p[i] ? VARY : NOVARY;
        return out;
    }
    if (krIsDouble(a)) {
        const double* p = krGetPr(a);
        for (std::size_t i = 0; i < n; ++i) {
            // NaN differs from both values and is refused here as well.
            if (p[i] != -1.0 && p[i] != 0.0) {
                krErrMsgIdAndTxt(errorId("unpackVariance", "illegalVariance").c_str(), "%f is an illegal variance value.",
                                 p[i]);
            }
            out[i] = p[i] == -1.0 ? VARY : NOVARY;
        }
        return out;
    }
    krErrMsgIdAndTxt(errorId("unpackVariance", "wrongDatatype").c_str(),
                     "A variance argument must be either logical or numeric.");
}

std::string unpackText(const krArray* a) {
    if (!krIsChar(a)) {
        krErrMsgIdAndTxt(errorId("unpackText", "argumentNotChar").c_str(),
                         "A name argument must be a character array instead of %s.", krGetClassName(a));
    }
    // The library takes names as C text: one would end at U+0000 and name
    // another file, variable or attribute.
    if (cdfchars::holdsNul(a)) {
        krErrMsgIdAndTxt(errorId("unpackText", "nulCharacter").c_str(), "A name argument cannot hold the character U+0000.");
    }
    // Nor be changed on the way: U+FFFD in place of a lone surrogate would
    // make or find another name.
    if (!cdfchars::hasWholeUtf8(cdfchars::charsOf(a))) {
        krErrMsgIdAndTxt(errorId("unpackText", "unpairedSurrogate").c_str(),
                         "A name argument cannot hold an unpaired surrogate, which has no UTF-8.");
    }
    // The converted text is a separate allocation, copied into the string and then released with
    // krFree.
    char* t = krArrayToString(a);
    std::string s(t);
    krFree(t);
    return s;
}

// Returns null for an unknown value, so that each caller can raise an error under its own name.
const Datatype* findDatatype(long value) {
    for (const Datatype& d : kDatatypes) {
        if (d.value == value) return &d;
    }
    return nullptr;
}

// These two types hold text: their entries are decoded to characters, and their input buffers get
// a byte for the terminator.
bool isCharType(long t) { return t == CDF_CHAR || t == CDF_UCHAR; }

// The class alone does not give the element size: CDF_EPOCH16 maps to double but takes 16 bytes,
// two doubles per value.
krClassID mapCdfDatatypeToKorvel(long t) {
    const Datatype* d = findDatatype(t);
    if (!d) {
        krErrMsgIdAndTxt(errorId("mapCdfDatatypeToKorvel", "unknownDatatype").c_str(),
                         "%d is not a recognized enumerated CDF datatype value.", int(t));
    }
    return d->cls;
}

krArray* packUpDatatype(long t) {
    const Datatype* d = findDatatype(t);
    if (!d) krErrMsgIdAndTxt(errorId("packUpDatatype", "unhandledDatatype").c_str(), "Unhandled datatype %d.", int(t));
    return krCreateString(d->lowerName);
}

const char* cdfDatatypeName(long t) {
    const Datatype* d = findDatatype(t);
    if (!d) {
        krErrMsgIdAndTxt(errorId("cdfDatatypeName", "unknownDatatype").c_str(), "%d is not a recognized datatype.",
                         int(t));
    }
    return d->name;
}

krArray* packUpScope(long scope) {
    if (scope == GLOBAL_SCOPE) return krCreateString("GLOBAL_SCOPE");
    if (scope == VARIABLE_SCOPE) return krCreateString("VARIABLE_SCOPE");
    krErrMsgIdAndTxt(errorId("packUpScope", "unhandledScope").c_str(), "The scope value %d is not recognized.",
                     int(scope));
}

krArray* packUpAttributeEntry(const std::vector<uint8_t>& bytes, long t) {
    const Datatype* d = findDatatype(t);
    if (!d) {
        krErrMsgIdAndTxt(errorId("packUpAttributeEntry", "unknownDatatype").c_str(),
                         "%d is not a recognized enumerated CDF datatype value.", int(t));
    }
    if (isCharType(t)) {
        // Every byte of the entry is text, U+0000 included: its element
        // count says where it ends.
        const std::u16string chars =
            cdfchars::decodeText({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
        // Sized by the decoded characters, whose number can differ from the number of bytes.
        const std::size_t dims[2] = {1, chars.size()};
        krArray* a = krCreateCharArray_730(2, dims);
        std::copy(chars.begin(), chars.end(), krGetChars(a));
        return a;
    }
    // Each value is a pair of doubles and becomes one column: 32 bytes give a 2 by 2 matrix. The
    // general path below would give one double per value and copy twice the array's size.
    if (t == CDF_EPOCH16) {
        krArray* a = krCreateNumericMatrix_730(2, bytes.size() / 16, krDOUBLE_CLASS, krREAL);
        if (!bytes.empty()) std::memcpy(krGetData(a), bytes.data(), bytes.size() / 16 * 16);
        return a;
    }
    // Rounds down to whole elements: 10 bytes of CDF_INT4 give 2 elements, and only 8 bytes are
    // copied. An empty entry gives a 1 by 0 array and skips the copy.
    const std::size_t n = bytes.size() / d->elementBytes;
    krArray* a = krCreateNumericMatrix_730(1, n, d->cls, krREAL);
    if (n) std::memcpy(krGetData(a), bytes.data(), n * d->elementBytes);
    return a;
}

krArray* packUpVariance(const std::vector<long>& varies) {
    // No dimensions give a 0 by 0 result, not 1 by 0.
    if (varies.empty()) return krCreateLogicalMatrix_730(0, 0);
    krArray* a = krCreateLogicalMatrix_730(1, varies.size());
    krLogical* p = krGetLogicals(a);
    for (std::size_t i = 0; i < varies.size(); ++i) {
        if (varies[i] != VARY && varies[i] != NOVARY) {
            // Released first, because control does not come back from the error call.
            krDestroyArray(a);
            krErrMsgIdAndTxt(errorId("packUpVariance", "failure").c_str(), "Unhandled variance value, \"%d\".",
                             int(varies[i]));
        }
        p[i] = varies[i] == VARY;
    }
    return a;
}

void setInputBufferSize(std::vector<uint8_t>& buffer, long t, long numElems) {
    const Datatype* d = findDatatype(t);
    if (!d) {
        krErrMsgIdAndTxt(errorId("setInputBufferSize", "unknownDatatype").c_str(), "%d is not a recognized datatype.",
                         int(t));
    }
    // Drops earlier contents and fills with zeros. Three CDF_REAL8 values take 24 bytes; ten
    // characters take 11, the last staying zero as terminator. numElems must not be negative,
    // since it is cast to an unsigned size.
    buffer.assign(isCharType(t) ? std::size_t(numElems) + 1 : std::size_t(numElems) * d->elementBytes, 0);
}

// Expects the file id, the item number and the new name, in that order. All three are unpacked
// before the library call, so a bad argument raises its error with the file unchanged.
void renameNumbered(const krArray* prhs[], const CommandRow* row, long kind, long nameItem) {
    CDFid id = unpackCDFId(prhs[0]);
    const long num = unpackLongScalar(prhs[1]);
    const std::string name = unpackText(prhs[2]);
    // CDFlib takes a variadic list closed by NULL_, where no argument is converted to the expected
    // type, so numbers must be passed as long.
    check(CDFlib(SELECT_, CDF_, id, kind, num, PUT_, nameItem, name.c_str(), NULL_), row);
}

void deleteNumbered(const krArray* prhs[], const CommandRow* row, long kind) {
    CDFid id = unpackCDFId(prhs[0]);
    const long num = unpackLongScalar(prhs[1]);
    // The same kind appears twice: first with the number to make that item current, then to delete
    // the current one.
    check(CDFlib(SELECT_, CDF_, id, kind, num, DELETE_, kind, NULL_), row);
}

krArray* nameOfNumbered(const krArray* prhs[], const CommandRow* row, long kind, long nameItem) {
    CDFid id = unpackCDFId(prhs[0]);
    const long num = unpackLongScalar(prhs[1]);
    // Zero-filled, with room for the longest name and its terminator.
    char name[CDF_VAR_NAME_LEN256 + 1] = {};
    check(CDFlib(SELECT_, CDF_, id, kind, num, GET_, nameItem, name, NULL_), row);
    return krCreateString(name);
}

krArray* numberOfNamed(const krArray* prhs[], const CommandRow* row, long (*lookup)(CDFid, const char*)) {
    CDFid id = unpackCDFId(prhs[0]);
    const std::string name = unpackText(prhs[1]);
    const long num = lookup(id, name.c_str());
    // The lookup returns either the number or an error status in the same long, so it is checked
    // before being handed out as a number.
    check(num, row);
    return krCreateDoubleScalar(double(num));
}

long majorityOf(CDFid id, const CommandRow* row) {
    long majority = 0;
    // Passes a reason of its own to check, unlike the helpers above.
    check(CDFlib(SELECT_, CDF_, id, GET_, CDF_MAJORITY_, &majority, NULL_), row, "majorityInquiryFailure");
    return majority;
}

}  // namespace cdfgate
