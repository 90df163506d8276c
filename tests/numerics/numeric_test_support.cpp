/*
 * Gives the numeric tests their matrices, arrays, comparisons and child processes. Values are
 * built and compared as Matrix objects: toArray turns them into library arrays for call, which
 * loads the library on first use through numfactor, and toMatrix brings results back for near,
 * relativeDifference and the norm helpers. Expected values can come from oracle, which exchanges
 * matrices with a Python script as text. Environment settings must be in place before the library
 * is loaded, so a test that needs different ones reruns the program as a child process. Call
 * logging and forced failures are switched inside the loaded library and end with their guard
 * objects.
 */
#include "numeric_test_support.h"

#include <dlfcn.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "libkr_host.h"
#include "test_support.h"

namespace korvel::test::num {

namespace {
// Runs before any test and before the library (and OpenBLAS) is loaded.
struct EnvironmentDefaults {
    // The last argument 0 of setenv keeps a value that is already set. That is what lets a child
    // started by rerunSelf keep its own OPENBLAS_NUM_THREADS instead of falling back to "1" here.
    EnvironmentDefaults() {
        setenv("OPENBLAS_NUM_THREADS", "1", 0);
        setenv("KORVEL_STAGE", KORVEL_NUMERIC_STAGE, 0);
        setenv("KORVEL_BUILD", KORVEL_NUMERIC_BUILD, 0);
        setenv("KORVEL_SOURCE", KORVEL_NUMERIC_SOURCE, 0);
        setenv("KORVEL_ORACLE_PYTHON", KORVEL_NUMERIC_ORACLE, 0);
    }
} environmentDefaults;
}  // namespace

// ------------------------------------------------------------ the library

korvel::host::BuiltinLibrary& numfactor() {
    // Kept loaded until the process ends: unloading from an exit handler
    // runs into the C library's already released loader-error state.
    static korvel::host::BuiltinLibrary* lib =
        korvel::host::BuiltinLibrary::load(stageBin() / "libovnumfactor.dll", "numfactor").release();
    return *lib;
}

CallResult call(std::size_t entry, int nlhs, const std::vector<const krArray*>& args) {
    return numfactor().call(entry, nlhs, args);
}

// ------------------------------------------------------ test-side matrices

namespace {
// Looks at the values and ignores the complex flag. A NaN imaginary part counts as complex because
// NaN != 0.0 holds; -0.0 does not count.
bool isComplexValue(const Matrix& a) {
    return std::any_of(a.v.begin(), a.v.end(), [](const cplx& c) { return c.imag() != 0.0; });
}
}  // namespace

// The literal is read row by row while the storage is column-major, so {1, 2, 3, 4} as 2-by-2 is
// stored as 1, 3, 2, 4. The size check must come before the loop, which reads m * n values without
// testing for the end of the list.
Matrix real(std::size_t m, std::size_t n, std::initializer_list<double> rowMajor, krClassID cls) {
    Matrix a(m, n);
    a.cls = cls;
    if (rowMajor.size() != m * n) throw std::invalid_argument("real(): wrong number of values");
    auto it = rowMajor.begin();
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) a(i, j) = *it++;
    return asClass(a, cls);
}

// Sets the complex flag whatever the values are, so a literal whose imaginary parts are all zero
// still becomes a complex array in toArray.
Matrix cplxm(std::size_t m, std::size_t n, std::initializer_list<cplx> rowMajor, krClassID cls) {
    Matrix a(m, n);
    a.cls = cls;
    a.complex = true;
    if (rowMajor.size() != m * n) throw std::invalid_argument("cplxm(): wrong number of values");
    auto it = rowMajor.begin();
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) a(i, j) = *it++;
    return asClass(a, cls);
}

Matrix zeros(std::size_t m, std::size_t n, krClassID cls) {
    Matrix a(m, n);
    a.cls = cls;
    return a;
}

Matrix eye(std::size_t n) {
    Matrix a(n, n);
    for (std::size_t i = 0; i < n; ++i) a(i, i) = 1.0;
    return a;
}

// Fills in storage order from a generator seeded on each call, so equal arguments give equal
// matrices. A complex matrix draws two numbers per element, so its real parts differ from those of
// a real matrix with the same seed from the second element on.
Matrix random(std::size_t m, std::size_t n, unsigned seed, bool complex, krClassID cls) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    Matrix a(m, n);
    a.complex = complex;
    for (auto& x : a.v) {
        // Drawn in its own statement because the order in which two draws inside one argument list
        // run is unspecified; this fixes the real part as the first draw.
        const double re = d(gen);
        x = complex ? cplx(re, d(gen)) : cplx(re, 0.0);
    }
    return asClass(a, cls);
}

// Accumulates in double and takes the class label from the left operand; nothing is rounded to
// float here, even for a single operand. With an inner dimension of 0 the result keeps the zeros
// it was constructed with.
Matrix operator*(const Matrix& a, const Matrix& b) {
    if (a.cols != b.rows) throw std::invalid_argument("operator*: inner dimensions differ");
    Matrix c(a.rows, b.cols);
    c.complex = a.complex || b.complex;
    c.cls = a.cls;
    for (std::size_t j = 0; j < b.cols; ++j)
        for (std::size_t k = 0; k < a.cols; ++k) {
            const cplx bkj = b(k, j);
            for (std::size_t i = 0; i < a.rows; ++i) c(i, j) += a(i, k) * bkj;
        }
    return c;
}

// The copy gives the result the class of a, while the complex flag is set if either operand has
// it. The flag stays set even when the imaginary parts cancel.
Matrix operator-(const Matrix& a, const Matrix& b) {
    if (a.rows != b.rows || a.cols != b.cols) throw std::invalid_argument("operator-: sizes differ");
    Matrix c = a;
    for (std::size_t i = 0; i < c.v.size(); ++i) c.v[i] -= b.v[i];
    c.complex = a.complex || b.complex;
    return c;
}

Matrix operator+(const Matrix& a, const Matrix& b) {
    if (a.rows != b.rows || a.cols != b.cols) throw std::invalid_argument("operator+: sizes differ");
    Matrix c = a;
    for (std::size_t i = 0; i < c.v.size(); ++i) c.v[i] += b.v[i];
    c.complex = a.complex || b.complex;
    return c;
}

Matrix transpose(const Matrix& a) {
    Matrix t(a.cols, a.rows);
    t.cls = a.cls;
    t.complex = a.complex;
    for (std::size_t i = 0; i < a.rows; ++i)
        for (std::size_t j = 0; j < a.cols; ++j) t(j, i) = a(i, j);
    return t;
}

// Conjugating a real entry makes its imaginary part -0.0, which isComplexValue still treats as
// zero, so a real matrix stays real through toArray.
Matrix ctranspose(const Matrix& a) {
    Matrix t = transpose(a);
    for (auto& x : t.v) x = std::conj(x);
    return t;
}

// For single, both parts are rounded to float and stored back as doubles, so comparisons see the
// values a float array can hold. Other classes change the label alone: 1.5 labelled as an integer
// class stays 1.5 here, and conversion happens in toArray.
Matrix asClass(Matrix a, krClassID cls) {
    a.cls = cls;
    if (cls == krSINGLE_CLASS)
        for (auto& x : a.v) x = cplx(static_cast<float>(x.real()), static_cast<float>(x.imag()));
    return a;
}

Matrix asComplex(Matrix a) {
    a.complex = true;
    return a;
}

// A matrix without columns has norm 0. A NaN column sum compares false inside std::max and leaves
// best as it was, so NaN entries have to be looked for with hasNaN.
double norm1(const Matrix& a) {
    double best = 0;
    for (std::size_t j = 0; j < a.cols; ++j) {
        double s = 0;
        for (std::size_t i = 0; i < a.rows; ++i) s += std::abs(a(i, j));
        best = std::max(best, s);
    }
    return best;
}

bool hasNaN(const Matrix& a) {
    return std::any_of(a.v.begin(), a.v.end(),
                       [](const cplx& c) { return std::isnan(c.real()) || std::isnan(c.imag()); });
}

// Row i is cleared while i < j, which keeps the diagonal. The bound min(j, rows) matters for wide
// matrices: in a 2-by-4 matrix, column 3 has rows 0 and 1 alone, and an index past them would land
// in another column or beyond the storage.
Matrix lowerTriangle(Matrix a) {
    for (std::size_t j = 0; j < a.cols; ++j)
        for (std::size_t i = 0; i < std::min(j, a.rows); ++i) a(i, j) = 0;
    return a;
}

Matrix upperTriangle(Matrix a) {
    for (std::size_t j = 0; j < a.cols; ++j)
        for (std::size_t i = j + 1; i < a.rows; ++i) a(i, j) = 0;
    return a;
}

// Starting at j + 2 keeps the diagonal and the first subdiagonal; column 0 loses rows 2 and below.
Matrix upperHessenbergPart(Matrix a) {
    for (std::size_t j = 0; j < a.cols; ++j)
        for (std::size_t i = j + 2; i < a.rows; ++i) a(i, j) = 0;
    return a;
}

// Dividing by the norms makes the result independent of scale: multiplying x and b by the same
// factor leaves it unchanged, so one tolerance serves large and small systems.
double solveResidual(const Matrix& a, const Matrix& x, const Matrix& b) {
    return norm1(a * x - b) / (norm1(a) * norm1(x) + norm1(b));
}

// ------------------------------------------------------- array conversion

Array toArray(const Matrix& a) {
    // Either sign of complexity is enough: the flag preserves an all-zero imaginary part, and the
    // value test keeps a nonzero imaginary part when the flag was not set.
    const bool cx = a.complex || isComplexValue(a);
    krArray* r = krCreateNumericMatrix_730(a.rows, a.cols, a.cls, cx ? krCOMPLEX : krREAL);
    const std::size_t count = a.rows * a.cols;
    if (a.cls == krSINGLE_CLASS) {
        // Single data is stored as float, so the buffers need their own element type. The
        // imaginary pointer is tested in the loop because a real array has no such part to fill.
        auto* re = static_cast<float*>(krGetData(r));
        auto* im = static_cast<float*>(krGetImagData(r));
        for (std::size_t i = 0; i < count; ++i) {
            re[i] = static_cast<float>(a.v[i].real());
            if (im) im[i] = static_cast<float>(a.v[i].imag());
        }
    } else if (a.cls == krDOUBLE_CLASS) {
        double* re = krGetPr(r);
        double* im = krGetPi(r);
        for (std::size_t i = 0; i < count; ++i) {
            re[i] = a.v[i].real();
            if (im) im[i] = a.v[i].imag();
        }
    } else {
        // Other classes: made as double, then converted by the array library.
        krDestroyArray(r);
        // The copy is relabelled as double, so the recursive call takes the double branch and the
        // recursion is one level deep. The array made above is destroyed first because the
        // converted copy replaces it.
        Matrix d = a;
        d.cls = krDOUBLE_CLASS;
        Array dbl = toArray(d);
        return Array(krCreateConvertedCopy(dbl.get(), a.cls));
    }
    return Array(r);
}

namespace {
// Accepts logical and character arrays besides numeric ones and refuses the rest, such as cells
// and structures. The check runs once per element read, so an array without elements does not
// reach it.
double elementValue(const krArray* a, const void* d, std::size_t i) {
    const krClassID c = krGetClassID(a);
    if (!(krIsNumeric(a) || c == krLOGICAL_CLASS || c == krCHAR_CLASS))
        throw std::invalid_argument("toMatrix: not a numeric array");
    return static_cast<double>(korvel::kr::elementValue(c, d, i));
}
}  // namespace

Matrix toMatrix(const krArray* a) {
    if (a == nullptr) throw std::invalid_argument("toMatrix: null array");
    Matrix r(krGetM(a), krGetN(a));
    r.cls = krGetClassID(a);
    r.complex = krIsComplex(a);
    if (krIsSparse(a)) {
        // In compressed column form the entries of column j are k = jc[j] up to, but not
        // including, jc[j + 1], and ir[k] is the row of entry k. Positions without a stored entry
        // keep the zero from the Matrix constructor.
        const std::size_t* ir = krGetIr(a);
        const std::size_t* jc = krGetJc(a);
        for (std::size_t j = 0; j < r.cols; ++j)
            for (std::size_t k = jc[j]; k < jc[j + 1]; ++k)
                r(ir[k], j) = cplx(elementValue(a, krGetData(a), k), elementValue(a, krGetImagData(a), k));
        return r;
    }
    // Both sides are column-major, so one linear index addresses the same element in the array and
    // in the Matrix.
    for (std::size_t i = 0; i < r.v.size(); ++i)
        r.v[i] = cplx(elementValue(a, krGetData(a), i), elementValue(a, krGetImagData(a), i));
    return r;
}

Array scalar(double value, krClassID cls) {
    Matrix m(1, 1);
    m.v[0] = value;
    m.cls = cls;
    return toArray(m);
}

Array text(const std::string& s) { return Array(krCreateString(s.c_str())); }

Array logicalScalar(bool value) { return Array(krCreateLogicalScalar(value)); }

Array emptyStruct() { return Array(krCreateStructMatrix_730(1, 1, 0, nullptr)); }

Array structOf(std::vector<std::pair<std::string, Array>> fields) {
    // Holds pointers into the strings of fields, so fields must stay unchanged until the structure
    // has been created.
    std::vector<const char*> names;
    for (auto& f : fields) names.push_back(f.first.c_str());
    krArray* s = krCreateStructMatrix_730(1, 1, static_cast<int>(names.size()), names.data());
    // release() gives the value up to the structure; keeping it in the Array as well would leave
    // two owners for one array.
    for (auto& f : fields) krSetField_730(s, 0, f.first.c_str(), f.second.release());
    return Array(s);
}

// Counts the nonzero entries first to size the storage, then fills it column by column. For [1 2;
// 0 3] this gives pr = 1, 2, 3, ir = 0, 0, 1 and jc = 0, 1, 3. A NaN differs from zero, so it is
// stored as an entry.
Array sparse(const Matrix& a) {
    std::size_t nnz = 0;
    for (const auto& x : a.v) nnz += (x != cplx(0)) ? 1 : 0;
    const bool cx = a.complex || isComplexValue(a);
    // Asks for at least one slot, so an all-zero matrix still gets a nonzero capacity.
    krArray* s = krCreateSparse_730(a.rows, a.cols, std::max<std::size_t>(nnz, 1), cx ? krCOMPLEX : krREAL);
    double* pr = krGetPr(s);
    double* pi = krGetPi(s);
    std::size_t* ir = krGetIr(s);
    std::size_t* jc = krGetJc(s);
    std::size_t k = 0;
    for (std::size_t j = 0; j < a.cols; ++j) {
        jc[j] = k;
        for (std::size_t i = 0; i < a.rows; ++i) {
            if (a(i, j) == cplx(0)) continue;
            pr[k] = a(i, j).real();
            if (pi) pi[k] = a(i, j).imag();
            ir[k++] = i;
        }
    }
    // jc has one more element than there are columns; the last one closes the final column and
    // equals the number of stored entries.
    jc[a.cols] = k;
    return Array(s);
}

Array ndZeros(std::vector<std::size_t> dims, krClassID cls) {
    return Array(krCreateNumericArray_730(dims.size(), dims.data(), cls, krREAL));
}

// ---------------------------------------------------------------- checks

double relativeDifference(const Matrix& a, const Matrix& b) {
    // The infinity makes a size mismatch fail a finite tolerance instead of indexing past the
    // smaller matrix.
    if (a.rows != b.rows || a.cols != b.cols) return std::numeric_limits<double>::infinity();
    // Starting the scale at 1 makes the measure absolute for small expected values. With a largest
    // |b| of 100, a difference of 1e-9 counts as 1e-11; with a largest |b| of 0.01 it stays 1e-9.
    double scale = 1.0, diff = 0.0;
    for (std::size_t i = 0; i < a.v.size(); ++i) {
        scale = std::max(scale, std::abs(b.v[i]));
        diff = std::max(diff, std::abs(a.v[i] - b.v[i]));
    }
    return diff / scale;
}

double tolOf(krClassID cls) { return cls == krSINGLE_CLASS ? 1e-4 : 1e-10; }

::testing::AssertionResult near(const Matrix& actual, const Matrix& expected, double tol) {
    if (actual.rows != expected.rows || actual.cols != expected.cols)
        return ::testing::AssertionFailure() << "size " << actual.rows << "x" << actual.cols << ", expected "
                                             << expected.rows << "x" << expected.cols;
    if (actual.cls != expected.cls)
        return ::testing::AssertionFailure() << "class " << actual.cls << ", expected " << expected.cls;
    // Works on copies because matching non-finite parts are zeroed below. Left in place, Inf - Inf
    // would give NaN, and an infinite scale would hide differences in the finite entries.
    Matrix a = actual, e = expected;
    for (std::size_t i = 0; i < a.v.size(); ++i) {
        for (int part = 0; part < 2; ++part) {
            const double x = part ? a.v[i].imag() : a.v[i].real();
            const double y = part ? e.v[i].imag() : e.v[i].real();
            if (std::isfinite(y) && std::isfinite(x)) continue;
            // NaN matches NaN, and an infinity matches one of the same sign through x == y. A
            // finite value against a non-finite one fails whatever tol is.
            const bool same = (std::isnan(x) && std::isnan(y)) || x == y;
            if (!same)
                return ::testing::AssertionFailure() << "element " << i << ": " << x << " where " << y << " expected";
            // Clears the matched part alone, so an entry with an infinite real part still has its
            // finite imaginary part compared with the tolerance.
            if (part) {
                a.v[i].imag(0);
                e.v[i].imag(0);
            } else {
                a.v[i].real(0);
                e.v[i].real(0);
            }
        }
    }
    const double d = relativeDifference(a, e);
    if (d <= tol) return ::testing::AssertionSuccess();
    std::ostringstream s;
    s << "relative difference " << d << " above " << tol;
    return ::testing::AssertionFailure() << s.str();
}

std::vector<std::string> warningIds(const CallResult& r) {
    std::vector<std::string> ids;
    for (const auto& w : r.warnings) ids.push_back(w.identifier);
    return ids;
}

std::string errorId(const CallResult& r) { return r.error ? r.error->identifier : std::string(); }

std::string numbered(int number) { return krErrorIdentifier(number); }

void expectErrorIds(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        // Names the row in a failure message; EXPECT_EQ does not stop the loop, so the remaining
        // rows still run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorId(call(c.entry, c.nlhs, c.args)), c.id);
    }
}

// ---------------------------------------------------------------- oracle

Matrix oracle(const std::string& script, const std::map<std::string, Matrix>& inputs) {
    // Each matrix is sent as a line with name, rows, columns, complex flag and single flag, then
    // one "re im" line per element in column-major order, which the script reshapes with
    // order='F'. A real double [1 2; 3 4] named A becomes "A 2 2 0 0" followed by 1, 3, 2, 4, each
    // with imaginary part 0. Seventeen significant digits let a double survive the trip through
    // text. The names become Python globals, so they must be valid identifiers.
    std::ostringstream in;
    in << std::setprecision(17);
    for (const auto& [name, m] : inputs) {
        in << name << ' ' << m.rows << ' ' << m.cols << ' ' << (m.complex || isComplexValue(m) ? 1 : 0) << ' '
           << (m.cls == krSINGLE_CLASS ? 1 : 0) << '\n';
        for (const auto& x : m.v) in << x.real() << ' ' << x.imag() << '\n';
    }
    const std::string program = R"PY(
import sys
import numpy as np
import numpy.linalg as la
import scipy.linalg as sla
_v = {}
_tok = sys.stdin.read().split('\n')
_i = 0
while _i < len(_tok) and _tok[_i].strip():
    _name, _m, _n, _c, _s = _tok[_i].split(); _i += 1
    _m, _n, _c, _s = int(_m), int(_n), int(_c), int(_s)
    _vals = []
    for _k in range(_m * _n):
        _re, _im = _tok[_i].split(); _i += 1
        _vals.append(complex(float(_re), float(_im)) if _c else float(_re))
    _dt = (np.complex64 if _s else np.complex128) if _c else (np.float32 if _s else np.float64)
    _v[_name] = np.array(_vals, dtype=_dt).reshape((_m, _n), order='F')
globals().update(_v)
)PY" + script + R"PY(
out = np.atleast_1d(np.asarray(out))
if out.ndim == 1:
    out = out.reshape((-1, 1))
_c = 1 if np.iscomplexobj(out) else 0
print(out.shape[0], out.shape[1], _c)
for _x in out.flatten(order='F'):
    _x = complex(_x)
    print(repr(_x.real), repr(_x.imag))
)PY";
    const ProcessResult r = runOracle(program, in.str());
    if (r.exitCode != 0) throw std::runtime_error("oracle failed: " + r.err);
    std::istringstream out(r.out);
    std::size_t m = 0, n = 0;
    int cx = 0;
    out >> m >> n >> cx;
    Matrix res(m, n);
    res.complex = cx != 0;
    // Read as strings and converted with std::stod, because Python prints non-finite values as nan
    // and inf, which stod accepts and stream extraction into a double does not.
    for (auto& x : res.v) {
        std::string re, im;
        out >> re >> im;
        x = cplx(std::stod(re), std::stod(im));
    }
    return res;
}

// ------------------------------------------------------ reference LAPACK

namespace {
const char* const kReferenceLapackDir = "/usr/lib/x86_64-linux-gnu/lapack";
const char* const kReferenceBlasDir = "/usr/lib/x86_64-linux-gnu/blas";
}  // namespace

bool referenceLapackInstalled() {
    return std::filesystem::exists(std::string(kReferenceLapackDir) + "/liblapack.so.3") &&
           std::filesystem::exists(std::string(kReferenceBlasDir) + "/libblas.so.3");
}

bool inReferenceLapackChild() { return getenv("KORVEL_REFERENCE_LAPACK_CHILD") != nullptr; }

namespace {
// This test program again, running the tests matching `filter` with the
// environment changed.
ProcessResult rerunSelf(const std::string& filter, const std::vector<std::string>& envChanges) {
    // The link gives the path of the running executable, so the rerun does not depend on argv[0]
    // or the current directory.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    return runProcess({self, "--gtest_filter=" + filter}, envChanges);
}
}  // namespace

ProcessResult rerunWithReferenceLapack(const std::string& filter) {
    // The dynamic loader reads LD_LIBRARY_PATH when a process starts, so changing it in this
    // process would not switch libraries. The second variable is the mark that
    // inReferenceLapackChild looks for.
    return rerunSelf(filter, {std::string("LD_LIBRARY_PATH=") + kReferenceLapackDir + ":" + kReferenceBlasDir,
                              "KORVEL_REFERENCE_LAPACK_CHILD=1"});
}

void expectReferenceLapackMapped() {
    // Loads the library first, so that the LAPACK it depends on is mapped before the map is read.
    numfactor();
    const std::string maps = readFile("/proc/self/maps");
    EXPECT_NE(maps.find(std::string(kReferenceLapackDir) + "/liblapack.so.3"), std::string::npos);
    EXPECT_EQ(maps.find("openblas"), std::string::npos);
}

void expectPassWithReferenceLapack(const std::string& filter) {
    // Must come first: the filter may match the calling test too, and without this return the
    // child would start a child of its own.
    if (inReferenceLapackChild()) {
        expectReferenceLapackMapped();
        return;
    }
    // GTEST_SKIP returns from this function and not from the test that called it, which is why the
    // call should be the whole test body.
    if (!referenceLapackInstalled()) GTEST_SKIP() << "reference LAPACK not installed";
    ProcessResult r = rerunWithReferenceLapack(filter);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// ------------------------------------------------------- BLAS threads

bool inBlasThreadsChild() { return getenv("KORVEL_BLAS_THREADS_CHILD") != nullptr; }

void expectPassWithBlasThreads(const std::string& filter, int threads) {
    if (inBlasThreadsChild()) return;
    // The affinity mask counts the cores this process may run on, which can be fewer than the
    // machine has, for example in a container limited to certain cores.
    cpu_set_t usable;
    // The BLAS runs no more threads than the process has cores.
    if (sched_getaffinity(0, sizeof usable, &usable) != 0 || CPU_COUNT(&usable) < threads)
        GTEST_SKIP() << "fewer than " << threads << " cores";
    ProcessResult r =
        rerunSelf(filter, {"OPENBLAS_NUM_THREADS=" + std::to_string(threads), "KORVEL_BLAS_THREADS_CHILD=1"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// --------------------------------------------------- LAPACK call log seam

namespace {
template <class F>
F seam(const char* name) {
    // The template argument must match the real signature of the exported function, since the cast
    // from void* checks nothing. A missing symbol throws with its name instead of being called as
    // null.
    numfactor();
    void* f = numfactor().symbol(name);
    if (f == nullptr) throw std::runtime_error(std::string("libovnumfactor lacks the seam ") + name);
    return reinterpret_cast<F>(f);
}
}  // namespace

// The same call with 1 both starts the log and, in clear, restarts it. The switch takes no handle,
// so overlapping LapackLog objects would share one log, and the first to be destroyed turns it
// off.
LapackLog::LapackLog() { seam<void (*)(int)>("korvelTestLapackLog")(1); }
LapackLog::~LapackLog() { seam<void (*)(int)>("korvelTestLapackLog")(0); }
void LapackLog::clear() { seam<void (*)(int)>("korvelTestLapackLog")(1); }

std::vector<std::string> LapackLog::calls() const {
    // The log arrives as text with one routine name per line; empty lines are dropped, so an empty
    // log gives an empty vector.
    std::istringstream s(seam<const char* (*)()>("korvelTestLapackCalls")());
    std::vector<std::string> out;
    for (std::string line; std::getline(s, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

bool LapackLog::called(const std::string& routine) const {
    const auto c = calls();
    return std::find(c.begin(), c.end(), routine) != c.end();
}

// With skip 0 the first call of the routine already reports info; with skip 2 the third one does.
LapackFailure::LapackFailure(const std::string& routine, int info, int skip) {
    seam<void (*)(const char*, int, int)>("korvelTestLapackFail")(routine.c_str(), info, skip);
}
// A null name with zeros disarms the failure, so the object's scope must cover just the calls that
// are meant to fail.
LapackFailure::~LapackFailure() { seam<void (*)(const char*, int, int)>("korvelTestLapackFail")(nullptr, 0, 0); }

}  // namespace korvel::test::num
