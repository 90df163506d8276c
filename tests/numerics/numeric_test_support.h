#pragma once
// Helpers shared by the tests of libovnumfactor: the staged library loaded
// through the host, arrays made from values, a dense test-side matrix type
// for checking defining properties (residuals, products), tolerant
// comparison, the numpy/scipy oracle, and the LAPACK layer's call log and
// failure injection.
#include <gtest/gtest.h>

#include <complex>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "host.h"
#include "libkr.h"
#include "test_support.h"

namespace korvel::test::num {

using cplx = std::complex<double>;
using korvel::host::Array;
using korvel::host::CallResult;

// ------------------------------------------------------------ the library
// libovnumfactor.dll from the staged tree, loaded once per test program.
korvel::host::BuiltinLibrary& numfactor();

// Calls table entry `entry` with nlhs results wanted.
CallResult call(std::size_t entry, int nlhs, const std::vector<const krArray*>& args);

// ------------------------------------------------------ test-side matrices
// A dense column-major matrix of complex doubles with the class and the
// complexity of the array it stands for.
struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<cplx> v;                 // column-major
    krClassID cls = krDOUBLE_CLASS;
    bool complex = false;                // has an imaginary part (also when all zero)

    Matrix() = default;
    Matrix(std::size_t m, std::size_t n) : rows(m), cols(n), v(m * n) {}
    cplx& operator()(std::size_t i, std::size_t j) { return v[i + j * rows]; }
    const cplx& operator()(std::size_t i, std::size_t j) const { return v[i + j * rows]; }
};

// Row-major literals: real({2, 2}, {1, 2, 3, 4}) is [1 2; 3 4].
Matrix real(std::size_t m, std::size_t n, std::initializer_list<double> rowMajor, krClassID cls = krDOUBLE_CLASS);
Matrix cplxm(std::size_t m, std::size_t n, std::initializer_list<cplx> rowMajor, krClassID cls = krDOUBLE_CLASS);
Matrix zeros(std::size_t m, std::size_t n, krClassID cls = krDOUBLE_CLASS);
Matrix eye(std::size_t n);
// Reproducible pseudo-random entries in [-1, 1] (imaginary parts too when complex).
Matrix random(std::size_t m, std::size_t n, unsigned seed, bool complex = false, krClassID cls = krDOUBLE_CLASS);

Matrix operator*(const Matrix& a, const Matrix& b);
Matrix operator-(const Matrix& a, const Matrix& b);
Matrix operator+(const Matrix& a, const Matrix& b);
Matrix ctranspose(const Matrix& a);  // A'
Matrix transpose(const Matrix& a);   // A.'
Matrix asClass(Matrix a, krClassID cls);  // the same values, another class (single rounds them)
Matrix asComplex(Matrix a);               // the same values with an (all-zero) imaginary part
double norm1(const Matrix& a);            // largest column sum of |a(i,j)|
bool hasNaN(const Matrix& a);
// Structured parts: everything above the diagonal zeroed, below it, or below
// the first subdiagonal.
Matrix lowerTriangle(Matrix a);
Matrix upperTriangle(Matrix a);
Matrix upperHessenbergPart(Matrix a);
// |A*X - B| relative to |A||X| + |B| (1-norms): small for a backward-stable solve.
double solveResidual(const Matrix& a, const Matrix& x, const Matrix& b);

// Array <-> Matrix. A single matrix's values are rounded to float.
Array toArray(const Matrix& a);
Matrix toMatrix(const krArray* a);
// Other arrays the tests need.
Array scalar(double value, krClassID cls = krDOUBLE_CLASS);
Array text(const std::string& s);
Array logicalScalar(bool value);
Array emptyStruct();
// A 1-by-1 structure with the given fields (values are taken over).
Array structOf(std::vector<std::pair<std::string, Array>> fields);
// A sparse double matrix of the same values.
Array sparse(const Matrix& a);
// An N-D double array of zeros with these dimensions.
Array ndZeros(std::vector<std::size_t> dims, krClassID cls = krDOUBLE_CLASS);

// ---------------------------------------------------------------- checks
// Largest |a - b| relative to max(1, largest |b|); infinity when the sizes differ.
double relativeDifference(const Matrix& a, const Matrix& b);
// Expects the same size and class and values within tol (relative as above);
// NaN and infinite entries must match exactly.
::testing::AssertionResult near(const Matrix& actual, const Matrix& expected, double tol);
// The default tolerance of a class: about 1e3 times its epsilon.
double tolOf(krClassID cls);

// The identifiers of a call's warnings, in order.
std::vector<std::string> warningIds(const CallResult& r);
// The raised identifier, or "" when the call succeeded.
std::string errorId(const CallResult& r);
// The identifier libkr gives numbered message `number`.
std::string numbered(int number);

// One row of a table of refused calls: table entry `entry` called with nlhs
// results wanted and these arguments must raise identifier `id`.
struct ErrorCase {
    const char* name;
    std::size_t entry;
    int nlhs;
    std::vector<const krArray*> args;
    std::string id;
};
void expectErrorIds(const std::vector<ErrorCase>& cases);

// ---------------------------------------------------------------- oracle
// Runs numpy/scipy: each named matrix is available in the script as a numpy
// array (complex128 when complex, float64 otherwise; float32/complex64 for
// single), `np`, `sla` (scipy.linalg) and `la` (numpy.linalg) are imported,
// and the script assigns its result to `out`. Returns out as a Matrix
// (double class; a scalar becomes 1-by-1, a vector a column).
Matrix oracle(const std::string& script, const std::map<std::string, Matrix>& inputs);

// ------------------------------------------------------ reference LAPACK
// True when Debian's reference LAPACK and BLAS are installed.
bool referenceLapackInstalled();
// True in a child started by rerunWithReferenceLapack.
bool inReferenceLapackChild();
// Runs this test program again with the tests matching `filter`, loading
// the reference LAPACK and BLAS in place of the optimised ones; the child
// also runs a check that the reference library is the one mapped.
korvel::test::ProcessResult rerunWithReferenceLapack(const std::string& filter);
// In the child: expects the reference LAPACK to be mapped and OpenBLAS not.
void expectReferenceLapackMapped();
// The whole body of a test that reruns the tests matching `filter` with the
// reference LAPACK: in the child it checks the mapping, in the parent it
// expects the child to pass (or skips when the reference is not installed).
void expectPassWithReferenceLapack(const std::string& filter);

// ------------------------------------------------------- BLAS threads
// True in a child started by expectPassWithBlasThreads.
bool inBlasThreadsChild();
// The whole body of a test that reruns the tests matching `filter` with the
// BLAS running `threads` threads (it reads the count when it is loaded): in
// the child it does nothing, in the parent it expects the child to pass (or
// skips when the process has fewer cores than that).
void expectPassWithBlasThreads(const std::string& filter, int threads);

// --------------------------------------------------- LAPACK call log seam
// Keeps the LAPACK layer's call log while alive.
class LapackLog {
public:
    LapackLog();
    ~LapackLog();
    LapackLog(const LapackLog&) = delete;
    LapackLog& operator=(const LapackLog&) = delete;
    std::vector<std::string> calls() const;     // routine names since start (or the last clear)
    bool called(const std::string& routine) const;
    void clear();
};

// Arms a failure of a named routine while alive: calls after the first
// `skip` ones report `info`.
class LapackFailure {
public:
    LapackFailure(const std::string& routine, int info, int skip = 0);
    ~LapackFailure();
    LapackFailure(const LapackFailure&) = delete;
    LapackFailure& operator=(const LapackFailure&) = delete;
};

}  // namespace korvel::test::num
