/*
 * Flattens an array into one run of bytes and builds a new array from such a run. serializeArray
 * recurses through cells and structures with a Writer that only appends, and deserializeArray
 * walks the same sequence with a Reader that moves a cursor towards the end of the message.
 * Neither side stores offsets, so write and read must agree on every field's order and width and
 * have to be changed together. While reading, claimed sizes are held against the bytes left before
 * an array is created, and each unfinished array sits in an Owned, so a raise at any depth frees
 * it.
 */
#include "serialize.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "libkr_host.h"

namespace korvel::mpilayer {

namespace {

constexpr std::uint8_t kComplex = 1, kSparse = 2;
// What the layer takes, on both sides: an array the sender holds past these
// is refused before anything is sent, as a message claiming more is on
// arrival, so a valid array is never taken for a malformed message.
constexpr std::uint32_t kMostDimensions = 64;
// The outermost array is depth 0, so depth 64 is still accepted and 65 refused. The limit also
// bounds the recursion of write and read, and with it their stack use.
constexpr int kDeepestNesting = 64;
constexpr std::uint32_t kMostFields = 65535;

[[noreturn]] void unsupported(const char* text) { korvel::kr::raise("mpi:layer:unsupportedArray", text); }

class Writer {
public:
    std::vector<unsigned char> bytes;
    template <class T>
    void number(T value) {
        unsigned char raw[sizeof(T)];
        // Copies the value's own bytes in the machine's order, without padding or alignment
        // between fields.
        std::memcpy(raw, &value, sizeof(T));
        bytes.insert(bytes.end(), raw, raw + sizeof(T));
    }
    void raw(const void* data, std::size_t length) {
        const auto* p = static_cast<const unsigned char*>(data);
        // With a length of 0 the pointer is not used at all, whatever an empty array gives for its
        // data.
        if (length) bytes.insert(bytes.end(), p, p + length);
    }
};

class Reader {
public:
    Reader(const unsigned char* bytes, std::size_t length) : at_(bytes), end_(bytes + length) {}
    template <class T>
    T number() {
        T value;
        // Fields follow each other unpadded, so a number may start at any address; memcpy reads it
        // without needing alignment.
        std::memcpy(&value, take(sizeof(T)), sizeof(T));
        return value;
    }
    const unsigned char* take(std::size_t length) {
        // Compares with the bytes left instead of forming at_ + length, which for a huge length
        // would point outside the message before it could be compared.
        if (length > static_cast<std::size_t>(end_ - at_)) bad();
        const unsigned char* p = at_;
        at_ += length;
        return p;
    }
    bool done() const { return at_ == end_; }
    // Refuses a claim of more bytes than the message still holds, before
    // anything is made for it: a peer's dimensions cannot make this
    // process allocate more than the message it sent.
    void expect(std::size_t length) const {
        if (length > static_cast<std::size_t>(end_ - at_)) bad();
    }
    // For bytes that do not follow the form; beyond is for a well-formed claim past one of the
    // limits above.
    [[noreturn]] static void bad() { korvel::kr::raise("mpi:layer:badMessage", "A message is not an array."); }
    [[noreturn]] static void beyond(const char* limit) {
        korvel::kr::raise("mpi:layer:badMessage", (std::string("A message holds an array with ") + limit +
                                                   ", more than this layer sends.").c_str());
    }

private:
    const unsigned char* at_;
    const unsigned char* end_;
};

std::size_t checkedProduct(std::size_t a, std::size_t b) {
    // Divides so that the test itself cannot overflow. With a 64-bit size_t, a = 2^33 and b = 2^31
    // would wrap to 0, but SIZE_MAX / b is 2^33 - 1, so a is refused.
    if (b != 0 && a > SIZE_MAX / b) Reader::bad();
    return a * b;
}

std::size_t checkedSum(std::size_t a, std::size_t b) {
    if (a > SIZE_MAX - b) Reader::bad();
    return a + b;
}


void write(Writer& w, const krArray* a, int depth) {
    if (depth > kDeepestNesting) unsupported("Arrays nested more than 64 deep in cells and structures cannot be sent.");
    // An unset cell element or field is legal and costs exactly this one byte.
    if (!a) {
        w.number<std::uint8_t>(0);
        return;
    }
    const krClassID cls = krGetClassID(a);
    const bool sparse = krIsSparse(a);
    const bool complex = krIsComplex(a);
    // The header of a 2-D array takes 23 bytes: three single bytes, 4 for ndims and 16 for the
    // dimensions. A real 2-by-3 double adds 48 bytes of data, 71 in all.
    w.number<std::uint8_t>(1);
    w.number<std::uint8_t>(static_cast<std::uint8_t>(cls));
    w.number<std::uint8_t>(static_cast<std::uint8_t>((complex ? kComplex : 0) | (sparse ? kSparse : 0)));
    const std::size_t ndims = krGetNumberOfDimensions_730(a);
    if (ndims > kMostDimensions) unsupported("Arrays of more than 64 dimensions cannot be sent.");
    const std::size_t* dims = krGetDimensions_730(a);
    w.number<std::uint32_t>(static_cast<std::uint32_t>(ndims));
    for (std::size_t i = 0; i < ndims; ++i) w.number<std::uint64_t>(dims[i]);
    const std::size_t count = krGetNumberOfElements(a);
    if (cls == krCELL_CLASS) {
        for (std::size_t i = 0; i < count; ++i) write(w, krGetCell_730(a, i), depth + 1);
    } else if (cls == krSTRUCT_CLASS) {
        const int fields = krGetNumberOfFields(a);
        // The cast turns a negative count into a huge one, so this one comparison refuses it as
        // well.
        if (std::uint32_t(fields) > kMostFields) unsupported("Structures of more than 65535 fields cannot be sent.");
        w.number<std::uint32_t>(static_cast<std::uint32_t>(fields));
        for (int f = 0; f < fields; ++f) {
            const std::string name = krGetFieldNameByNumber(a, f);
            w.number<std::uint32_t>(static_cast<std::uint32_t>(name.size()));
            w.raw(name.data(), name.size());
        }
        // All fields of one element are written before the next element; read fills them in the
        // same nesting.
        for (std::size_t i = 0; i < count; ++i) {
            for (int f = 0; f < fields; ++f) write(w, krGetFieldByNumber_730(a, i, f), depth + 1);
        }
    } else if (sparse) {
        const std::size_t n = dims[1];
        const std::size_t* jc = krGetJc_730(a);
        // The last column offset is the number of stored values, so spare capacity in the array is
        // not sent. A 3-by-2 matrix with values at (1,0), (0,1) and (2,1) has jc = {0, 1, 3}, ir =
        // {1, 0, 2} and nnz = 3.
        const std::size_t nnz = jc[n];
        const std::size_t size = krGetElementSize(a);
        w.number<std::uint64_t>(nnz);
        for (std::size_t j = 0; j <= n; ++j) w.number<std::uint64_t>(jc[j]);
        for (std::size_t k = 0; k < nnz; ++k) w.number<std::uint64_t>(krGetIr_730(a)[k]);
        w.raw(krGetData(a), nnz * size);
        if (complex) w.raw(krGetImagData(a), nnz * size);
    } else {
        const std::size_t bytes = count * krGetElementSize(a);
        w.raw(krGetData(a), bytes);
        if (complex) w.raw(krGetImagData(a), bytes);
    }
}

// Holds an array while it is being filled: leaving the scope by a raise destroys it, while release
// hands it on and disarms the destructor.
struct Owned {
    krArray* a;
    ~Owned() {
        if (a) krDestroyArray(a);
    }
    krArray* release() {
        krArray* r = a;
        a = nullptr;
        return r;
    }
};

krArray* read(Reader& r, int depth) {
    if (depth > kDeepestNesting) Reader::beyond("cells and structures nested more than 64 deep");
    if (r.number<std::uint8_t>() == 0) return nullptr;
    const auto cls = static_cast<krClassID>(r.number<std::uint8_t>());
    const auto flags = r.number<std::uint8_t>();
    const auto ndims = r.number<std::uint32_t>();
    if (ndims < 2) Reader::bad();
    if (ndims > kMostDimensions) Reader::beyond("more than 64 dimensions");
    std::vector<std::size_t> dims(ndims);
    std::size_t count = 1;
    for (auto& d : dims) {
        d = static_cast<std::size_t>(r.number<std::uint64_t>());
        // Multiplied with a check, because a wrapped count would look small, pass the size tests
        // below and no longer match the dimensions.
        count = checkedProduct(count, d);
    }
    const krComplexity complexity = (flags & kComplex) ? krCOMPLEX : krREAL;
    if (cls == krCELL_CLASS) {
        r.expect(count);  // every element takes at least its presence byte
        Owned cell{krCreateCellArray_730(ndims, dims.data())};
        // The child is read completely before it is stored, so if its read raises, the cell simply
        // keeps that element unset while Owned destroys it.
        for (std::size_t i = 0; i < count; ++i) krSetCell_730(cell.a, i, read(r, depth + 1));
        return cell.release();
    }
    if (cls == krSTRUCT_CLASS) {
        const auto fields = r.number<std::uint32_t>();
        if (fields > kMostFields) Reader::beyond("more than 65535 fields");
        // Sized once up front: the pointers collected below point into these strings, and growing
        // the vector could move them.
        std::vector<std::string> names(fields);
        std::vector<const char*> pointers;
        for (auto& name : names) {
            const auto length = r.number<std::uint32_t>();
            const unsigned char* text = r.take(length);
            name.assign(reinterpret_cast<const char*>(text), length);
            pointers.push_back(name.c_str());
        }
        // Each field value takes at least its presence byte, so 1000 elements of 5 fields need
        // 5000 more bytes before the structure is created.
        r.expect(checkedProduct(count, fields));
        Owned s{krCreateStructArray_730(ndims, dims.data(), static_cast<int>(fields), pointers.data())};
        for (std::size_t i = 0; i < count; ++i) {
            for (std::uint32_t f = 0; f < fields; ++f) {
                krSetFieldByNumber_730(s.a, i, static_cast<int>(f), read(r, depth + 1));
            }
        }
        return s.release();
    }
    if (flags & kSparse) {
        if (ndims != 2 || (cls != krDOUBLE_CLASS && cls != krLOGICAL_CLASS)) Reader::bad();
        const auto nnz = static_cast<std::size_t>(r.number<std::uint64_t>());
        const std::size_t m = dims[0], n = dims[1];
        const std::size_t valueBytes = checkedProduct(nnz, korvel::kr::dataElementBytes(cls) * ((flags & kComplex) ? 2 : 1));
        // Adds up the n + 1 column offsets, the row indices and the values. For the real double
        // example of 3 by 2 with 3 values that is 24 + 24 + 24 = 72 bytes.
        r.expect(checkedSum(checkedSum(checkedProduct(checkedSum(n, 1), 8), checkedProduct(nnz, 8)), valueBytes));
        Owned s{cls == krLOGICAL_CLASS ? krCreateSparseLogicalMatrix_730(m, n, nnz)
                                       : krCreateSparse_730(m, n, nnz, complexity)};
        std::size_t* jc = krGetJc_730(s.a);
        for (std::size_t j = 0; j <= n; ++j) {
            jc[j] = static_cast<std::size_t>(r.number<std::uint64_t>());
            // Offsets must not fall or pass nnz, and the test after the loop pins both ends, so
            // each column's range lies within the nnz stored entries.
            if (jc[j] > nnz || (j > 0 && jc[j] < jc[j - 1])) Reader::bad();
        }
        if (jc[0] != 0 || jc[n] != nnz) Reader::bad();
        for (std::size_t k = 0; k < nnz; ++k) {
            krGetIr_730(s.a)[k] = static_cast<std::size_t>(r.number<std::uint64_t>());
            // Row indices count from 0, so m itself is already outside the matrix.
            if (krGetIr_730(s.a)[k] >= m) Reader::bad();
        }
        const std::size_t bytes = checkedProduct(nnz, krGetElementSize(s.a));
        if (bytes) std::memcpy(krGetData(s.a), r.take(bytes), bytes);
        if (complexity == krCOMPLEX && bytes) std::memcpy(krGetImagData(s.a), r.take(bytes), bytes);
        return s.release();
    }
    const std::size_t size = korvel::kr::dataElementBytes(cls);
    // A size of 0 marks a class whose data cannot be carried as plain bytes.
    if (size == 0) Reader::bad();
    const bool imaginaryPart = (flags & kComplex) && cls != krCHAR_CLASS && cls != krLOGICAL_CLASS;
    // A complex 2-by-3 double must still have 6 x 8 x 2 = 96 bytes in the message.
    r.expect(checkedProduct(checkedProduct(count, size), imaginaryPart ? 2 : 1));
    // Only logical, char and the numeric classes have a size here.
    Owned a{cls == krCHAR_CLASS      ? krCreateCharArray_730(ndims, dims.data())
            : cls == krLOGICAL_CLASS ? krCreateLogicalArray_730(ndims, dims.data())
                                     : krCreateNumericArray_730(ndims, dims.data(), cls, complexity)};
    const std::size_t bytes = checkedProduct(count, size);
    if (bytes) std::memcpy(krGetData(a.a), r.take(bytes), bytes);
    if (krIsComplex(a.a) && bytes) std::memcpy(krGetImagData(a.a), r.take(bytes), bytes);
    return a.release();
}

}  // namespace

std::vector<unsigned char> serializeArray(const krArray* array) {
    Writer w;
    write(w, array, 0);
    // A member of a local is not moved implicitly on return, so without std::move the whole
    // message would be copied.
    return std::move(w.bytes);
}

krArray* deserializeArray(const unsigned char* bytes, std::size_t length) {
    Reader r(bytes, length);
    krArray* a = read(r, 0);
    // Bytes left over mean the message was not exactly one array. read has already released its
    // result, so it is destroyed by hand before the raise; it is null when the first byte was 0.
    if (!r.done()) {
        if (a) krDestroyArray(a);
        Reader::bad();
    }
    return a;
}

}  // namespace korvel::mpilayer
