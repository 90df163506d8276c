/*
 * Turns C++ strings and vectors into the host's arrays and back, and calls a loaded module with
 * them, so that tests can be written in plain values. typed and valuesOf pick the element type
 * from the array's class and pass the numbers through double, in storage order. A Module also
 * serves the environment's permute through the shared host while its module runs. Gate's run puts
 * the command's name in front of the arguments; get and ok go through run and record a failed call
 * as a test failure.
 */
#include "cdf_test_support.h"

#include <cstring>
#include <numeric>

#include "libkr.h"

namespace cdf_test {

namespace {

// T must have the element size of the array's class, and the array must have at least v.size()
// elements.
template <typename T>
void fill(krArray* a, const std::vector<double>& v) {
    T* p = static_cast<T*>(krGetData(a));
    for (std::size_t i = 0; i < v.size(); ++i) p[i] = static_cast<T>(v[i]);
}

template <typename T>
void read(const krArray* a, std::vector<double>& out) {
    const T* p = static_cast<const T*>(krGetData(a));
    // The count comes from out, which valuesOf has already sized to the array's elements.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>(p[i]);
}

// The environment's permute for the numeric and char arrays the modules pass.
void permuteFunction(int, krArray* plhs[], int, krArray* prhs[]) {
    const krArray* a = prhs[0];
    const std::vector<std::size_t> in = dimsOf(a);
    const double* order = krGetPr(prhs[1]);
    const std::size_t n = krGetNumberOfElements(prhs[1]);
    std::vector<std::size_t> full(in);
    // Ones are added so that the order may name dimensions past the array's own: 3 by 4 with the
    // order 3 1 2 is taken as 3 by 4 by 1 and gives 1 by 3 by 4.
    full.resize(std::max(n, in.size()), 1);
    std::vector<std::size_t> outDims(n);
    for (std::size_t k = 0; k < n; ++k) outDims[k] = full[std::size_t(order[k]) - 1];
    krArray* out = krIsChar(a) ? krCreateCharArray_730(n, outDims.data())
                               : krCreateNumericArray_730(n, outDims.data(), krGetClassID(a), krREAL);
    const std::size_t es = krGetElementSize(a), total = krGetNumberOfElements(a);
    std::vector<std::size_t> stride(full.size(), 1);
    // Distance in elements between neighbours along an input dimension: 3 by 4 by 2 gives 1, 3,
    // 12.
    for (std::size_t k = 1; k < full.size(); ++k) stride[k] = stride[k - 1] * full[k - 1];
    std::vector<std::size_t> sub(n, 0);
    const auto* src = static_cast<const uint8_t*>(krGetData(a));
    auto* dst = static_cast<uint8_t*>(krGetData(out));
    for (std::size_t i = 0; i < total; ++i) {
        std::size_t from = 0;
        // The output is filled front to back, and the place each element comes from is worked out.
        // For a 2 by 3 input and the order 2 1, the second output element has sub 1 0 and comes
        // from 1 * stride[1] = 2.
        for (std::size_t k = 0; k < n; ++k) from += sub[k] * stride[std::size_t(order[k]) - 1];
        std::memcpy(dst + i * es, src + from * es, es);
        // Counts sub up with the first dimension fastest: a position that reaches its size goes
        // back to 0 and carries into the next one, otherwise the loop ends.
        for (std::size_t k = 0; k < n && ++sub[k] == outDims[k]; ++k) sub[k] = 0;
    }
    plhs[0] = out;
}

}  // namespace

Array text(const std::string& s) { return Array(krCreateStringFromNChars_730(s.data(), s.size())); }
Array num(double x) { return Array(krCreateDoubleScalar(x)); }
// An empty vector gives a 1 by 0 array, which the tests pass as the sizes or indices of a variable
// without dimensions.
Array row(const std::vector<double>& values) { return typed(krDOUBLE_CLASS, {1, values.size()}, values); }

Array typed(krClassID cls, std::vector<std::size_t> dims, const std::vector<double>& values) {
    krArray* a = cls == krCHAR_CLASS ? krCreateCharArray_730(dims.size(), dims.data())
                                     : krCreateNumericArray_730(dims.size(), dims.data(), cls, krREAL);
    switch (cls) {
        case krINT8_CLASS: fill<int8_t>(a, values); break;
        case krUINT8_CLASS: fill<uint8_t>(a, values); break;
        case krINT16_CLASS: fill<int16_t>(a, values); break;
        case krUINT16_CLASS: fill<uint16_t>(a, values); break;
        case krINT32_CLASS: fill<int32_t>(a, values); break;
        case krUINT32_CLASS: fill<uint32_t>(a, values); break;
        case krUINT64_CLASS: fill<uint64_t>(a, values); break;
        case krSINGLE_CLASS: fill<float>(a, values); break;
        case krCHAR_CLASS: fill<char16_t>(a, values); break;
        default: fill<double>(a, values); break;
    }
    return Array(a);
}

Array logicals(const std::vector<bool>& values) {
    krArray* a = krCreateLogicalMatrix_730(1, values.size());
    for (std::size_t i = 0; i < values.size(); ++i) krGetLogicals(a)[i] = values[i];
    return Array(a);
}

std::vector<double> valuesOf(const krArray* a) {
    std::vector<double> out(krGetNumberOfElements(a));
    switch (krGetClassID(a)) {
        case krINT8_CLASS: read<int8_t>(a, out); break;
        case krUINT8_CLASS: read<uint8_t>(a, out); break;
        case krINT16_CLASS: read<int16_t>(a, out); break;
        case krUINT16_CLASS: read<uint16_t>(a, out); break;
        case krINT32_CLASS: read<int32_t>(a, out); break;
        case krUINT32_CLASS: read<uint32_t>(a, out); break;
        case krSINGLE_CLASS: read<float>(a, out); break;
        case krCHAR_CLASS: read<char16_t>(a, out); break;
        case krLOGICAL_CLASS: read<bool>(a, out); break;
        default: read<double>(a, out); break;
    }
    return out;
}

std::vector<std::size_t> dimsOf(const krArray* a) {
    const std::size_t* d = krGetDimensions_730(a);
    return std::vector<std::size_t>(d, d + krGetNumberOfDimensions_730(a));
}

std::string textOf(const krArray* a) {
    char* t = krArrayToString(a);
    // A null result becomes a marker, so the test's comparison fails with something to read
    // instead of building a string from null.
    std::string s = t ? std::string(t) : "<not char>";
    krFree(t);
    return s;
}

// Gives the stored code units unconverted, so a test can check a character such as 0xE9 itself.
std::vector<char16_t> charsOf(const krArray* a) {
    const krChar* c = krGetChars(a);
    return std::vector<char16_t>(c, c + krGetNumberOfElements(a));
}

std::string errorOf(const CallResult& r) { return r.ok() ? "" : r.error->identifier; }
std::string messageOf(const CallResult& r) { return r.ok() ? "" : r.error->message; }

// The module is loaded before permute is registered, so a load that throws leaves nothing
// registered.
Module::Module(const char* file) : module_(korvel::host::Module::load(korvel::test::stageBin() / file)) {
    korvel::host::Host::instance().registerFunction("permute", permuteFunction);
}

// Runs before module_ is destroyed, so permute goes first; it also goes when release has handed
// the module to someone else.
Module::~Module() { korvel::host::Host::instance().unregisterFunction("permute"); }

CallResult Module::call(const std::vector<const krArray*>& args, int nlhs) { return module_->call(nlhs, args); }

CallResult Gate::run(const char* command, std::initializer_list<const krArray*> args, int nlhs) {
    Array name = text(command);
    // The collected list holds bare pointers, so name has to live until call returns.
    std::vector<const krArray*> all = {name.get()};
    all.insert(all.end(), args.begin(), args.end());
    return call(all, nlhs);
}

Array Gate::get(const char* command, std::initializer_list<const krArray*> args) {
    CallResult r = run(command, args);
    EXPECT_OK(r);
    // The test goes on after a failed expectation, so the caller still gets an array to look at,
    // an empty one.
    if (!r.ok() || r.outputs.empty()) return Array(krCreateDoubleMatrix_730(0, 0, krREAL));
    return std::move(r.outputs[0]);
}

void Gate::ok(const char* command, std::initializer_list<const krArray*> args) {
    CallResult r = run(command, args);
    EXPECT_OK(r) << " in " << command;
}

std::string jcdfList(const std::filesystem::path& file) {
    // UTF-8 whatever the locale: JCDF decodes text with the default charset.
    const auto p = korvel::test::runProcess({"/usr/bin/java", "-ea", "-Dfile.encoding=UTF-8", "-Dsun.stdout.encoding=UTF-8",
                                             "-cp", "/usr/share/java/jcdf.jar",
                                             "uk.ac.bristol.star.cdf.util.CdfList", "-data", file.string()});
    // A failed run is recorded, and what was printed is still returned for the caller's own
    // comparison.
    EXPECT_EQ(p.exitCode, 0) << p.err;
    return p.out;
}

}  // namespace cdf_test
