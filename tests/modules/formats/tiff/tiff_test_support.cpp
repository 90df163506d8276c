/*
 * Builds the arrays, pattern data and module calls that the TIFF tests share. Small builders turn
 * C++ values into host arrays, and readers turn arrays back into C++ values. One formula fills the
 * test images, and a numpy copy of it lets oracle scripts compute the expected pixels on their
 * own. Gate passes commands to the loaded module with the command name as first argument; an id
 * from open goes into the later calls until close.
 */
#include "tiff_test_support.h"

#include <cstring>

#include "libkr.h"

namespace tiffgate_test {

using korvel::host::Module;

Array text(const std::string& s) { return Array(krCreateStringFromNChars_730(s.data(), s.size())); }
Array num(double x) { return Array(krCreateDoubleScalar(x)); }

Array row(const std::vector<double>& values) { return matrix(1, values.size(), values); }

// The copy length comes from the list, so it must hold no more than rows * columns values. With 2
// rows and 2 columns, {1, 2, 3, 4} gives the rows 1 3 and 2 4.
Array matrix(std::size_t rows, std::size_t columns, const std::vector<double>& columnMajor) {
    Array a(krCreateDoubleMatrix_730(rows, columns, krREAL));
    std::copy(columnMajor.begin(), columnMajor.end(), krGetPr(a.get()));
    return a;
}

// The values are copied as raw integers, not through double, so those above 2^53 stay exact.
Array uint64Of(std::vector<uint64_t> values) {
    Array a(krCreateNumericMatrix_730(1, values.size(), krUINT64_CLASS, krREAL));
    std::memcpy(krGetData(a.get()), values.data(), values.size() * sizeof(uint64_t));
    return a;
}

Array bytes(const std::vector<uint8_t>& values) {
    Array a(krCreateNumericMatrix_730(1, values.size(), krUINT8_CLASS, krREAL));
    if (!values.empty()) std::memcpy(krGetData(a.get()), values.data(), values.size());
    return a;
}

// Any change here must be repeated in patternPython. The 16-bit and 32-bit classes use the steeper
// row step, so 16-bit values wrap by row 22 (22 * 3001 = 66022, stored as 486). Signed classes
// shift the unsigned value down: int8 at (1, 2, 0) is 31 + 34 - 128 = -63.
double patternValue(krClassID cls, std::size_t i, std::size_t j, std::size_t k) {
    const uint64_t small = i * 31 + j * 17 + k * 101, big = i * 3001 + j * 17 + k * 101;
    switch (cls) {
        case krLOGICAL_CLASS: return (i + 2 * j) % 3 == 0 ? 1 : 0;
        case krUINT8_CLASS: return static_cast<double>(small % 256);
        case krINT8_CLASS: return static_cast<double>(small % 256) - 128;
        case krUINT16_CLASS: return static_cast<double>(big % 65536);
        case krINT16_CLASS: return static_cast<double>(big % 65536) - 32768;
        // Multiplying by 65537 repeats the number in the upper 16 bits, so both halves carry data:
        // 17 becomes 1114129.
        case krUINT32_CLASS: return static_cast<double>(big * 65537 % 4294967296ull);
        case krINT32_CLASS: return static_cast<double>(big * 65537 % 4294967296ull) - 2147483648.0;
        case krSINGLE_CLASS: return static_cast<double>(small) / 8.0;
        default: return static_cast<double>(small) / 3.0;
    }
}

// The signed branches convert to int64 before subtracting, since the indices are uint64 and 65 -
// 128 would wrap.
std::string patternPython() {
    return R"(
import numpy as np
def pattern(dtype, shape):
    idx = np.indices(shape, dtype=np.uint64)
    i, j = idx[0], idx[1]
    k = idx[2] if len(shape) > 2 else np.zeros_like(i)
    small = i * 31 + j * 17 + k * 101
    big = i * 3001 + j * 17 + k * 101
    dt = np.dtype(dtype)
    if dt == np.bool_: return (i + 2 * j) % 3 == 0
    if dt == np.uint8: return (small % 256).astype(np.uint8)
    if dt == np.int8: return ((small % 256).astype(np.int64) - 128).astype(np.int8)
    if dt == np.uint16: return (big % 65536).astype(np.uint16)
    if dt == np.int16: return ((big % 65536).astype(np.int64) - 32768).astype(np.int16)
    if dt == np.uint32: return (big * 65537 % 4294967296).astype(np.uint32)
    if dt == np.int32: return ((big * 65537 % 4294967296).astype(np.int64) - 2147483648).astype(np.int32)
    if dt == np.float32: return (small.astype(np.float64) / 8.0).astype(np.float32)
    return small.astype(np.float64) / 3.0
)";
}

namespace {

// T must be the storage type of cls, as elements are written through a T pointer. Rows vary
// fastest, then columns, then planes.
template <typename T>
void fillPattern(krArray* a, krClassID cls, std::size_t r0, std::size_t c0, std::size_t k0, std::size_t n,
                 std::size_t m, std::size_t p) {
    T* data = static_cast<T*>(krGetData(a));
    for (std::size_t k = 0; k < p; ++k)
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t i = 0; i < n; ++i)
                data[i + j * n + k * n * m] = static_cast<T>(patternValue(cls, r0 + i, c0 + j, k0 + k));
}

}  // namespace

Array patternBlock(krClassID cls, std::size_t r0, std::size_t c0, std::size_t k0, std::size_t n, std::size_t m,
                   std::size_t p) {
    // With p = 0 the array is made with two dimensions, yet one plane must still be filled.
    const size_t dims[3] = {n, m, p ? p : 1};
    Array a(cls == krLOGICAL_CLASS ? krCreateLogicalArray_730(p ? 3 : 2, dims)
                                   : krCreateNumericArray_730(p ? 3 : 2, dims, cls, krREAL));
    const std::size_t planes = p ? p : 1;
    switch (cls) {
        case krLOGICAL_CLASS: fillPattern<bool>(a.get(), cls, r0, c0, k0, n, m, planes); break;
        case krUINT8_CLASS: fillPattern<uint8_t>(a.get(), cls, r0, c0, k0, n, m, planes); break;
        case krINT8_CLASS: fillPattern<int8_t>(a.get(), cls, r0, c0, k0, n, m, planes); break;
        case krUINT16_CLASS: fillPattern<uint16_t>(a.get(), cls, r0, c0, k0, n, m, planes); break;
        case krINT16_CLASS: fillPattern<int16_t>(a.get(), cls, r0, c0, k0, n, m, planes); break;
        case krUINT32_CLASS: fillPattern<uint32_t>(a.get(), cls, r0, c0, k0, n, m, planes); break;
        case krINT32_CLASS: fillPattern<int32_t>(a.get(), cls, r0, c0, k0, n, m, planes); break;
        case krSINGLE_CLASS: fillPattern<float>(a.get(), cls, r0, c0, k0, n, m, planes); break;
        default: fillPattern<double>(a.get(), cls, r0, c0, k0, n, m, planes); break;
    }
    return a;
}

Array patternImage(krClassID cls, std::size_t n, std::size_t m, std::size_t p) {
    return patternBlock(cls, 0, 0, 0, n, m, p);
}

// Column-major lookup: in a 4 x 3 x 2 array, (1, 2, 1) is at 1 + 2 * 4 + 1 * 12 = 21. Indices are
// not checked.
double elementAt(const krArray* a, std::size_t i, std::size_t j, std::size_t k) {
    const size_t* d = krGetDimensions_730(a);
    const std::size_t index = i + j * d[0] + k * d[0] * d[1];
    return static_cast<double>(korvel::kr::elementValue(krGetClassID(a), krGetData(a), index));
}

std::vector<double> valuesOf(const krArray* a) {
    std::vector<double> out(krGetNumberOfElements(a));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<double>(korvel::kr::elementValue(krGetClassID(a), krGetData(a), i));
    }
    return out;
}

std::string textOf(const krArray* a) {
    char* t = krArrayToString(a);
    std::string s = t ? std::string(t) : "<not char>";
    krFree(t);
    return s;
}

Gate::Gate() : module_(Module::load(korvel::test::stageBin() / "tiffgate.dll")) {}

// Needs the module still owned here; after release() the pointer is null.
CallResult Gate::call(int nlhs, std::initializer_list<const krArray*> args) { return module_->call(nlhs, args); }

CallResult Gate::call(const char* command, std::initializer_list<const krArray*> args, int nlhs) {
    // The argument list holds bare pointers, so this array has to outlive the call.
    Array name = text(command);
    std::vector<const krArray*> all{name.get()};
    all.insert(all.end(), args.begin(), args.end());
    return module_->call(nlhs, all);
}

Array Gate::open(const std::filesystem::path& path, const char* mode) {
    Array p = text(path.string()), m = text(mode);
    CallResult r = call("open", {p.get(), m.get()});
    // ASSERT_OK cannot be used in a function that returns a value, so a failure is recorded and an
    // empty Array returned.
    EXPECT_OK(r);
    if (!r.ok()) return Array();
    return std::move(r.outputs[0]);
}

void Gate::close(const krArray* id) {
    CallResult r = call("close", {id}, 0);
    EXPECT_OK(r);
}

void Gate::set(const krArray* id, double tag, double value) {
    Array v = num(value);
    set(id, tag, v.get());
}

void Gate::set(const krArray* id, double tag, const krArray* value) {
    Array t = num(tag);
    CallResult r = call("setField", {id, t.get(), value}, 0);
    // The message operands are evaluated only on failure, so r.error is not read after a
    // successful call.
    EXPECT_TRUE(r.ok()) << "tag " << tag << ": " << r.error->identifier << ": " << r.error->message;
}

CallResult Gate::get(const krArray* id, double tag) {
    Array t = num(tag);
    return call("getField", {id, t.get()});
}

std::string errorOf(const CallResult& r) { return r.ok() ? "" : r.error->identifier; }

// The exit code is dropped, so callers judge a failure by the text.
std::string runTool(const std::vector<std::string>& argv) {
    const korvel::test::ProcessResult p = korvel::test::runProcess(argv);
    return p.out + p.err;
}

std::string oracle(const std::string& script) {
    // The pattern code goes first, so a script can use np and pattern() without importing or
    // defining them.
    const korvel::test::ProcessResult p = korvel::test::runOracle(patternPython() + script);
    EXPECT_EQ(p.exitCode, 0) << p.err;
    return p.out;
}

}  // namespace tiffgate_test
