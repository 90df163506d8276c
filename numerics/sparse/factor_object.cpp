// The exported factor objects: LU through LAPACK for full matrices and
// through UMFPACK for sparse ones.
#include "factor_object.h"

#include <algorithm>
#include <complex>
#include <new>

#include "gateway.h"
#include "lapack.h"
#include "sparse_core.h"
#include "umfpack_family.h"

namespace korvel::numfactor {
namespace {

// Factors a square matrix and reuses the factors for repeated solves, with one class for full
// storage and one for sparse. create picks the class; factor does its work once, either at
// construction or on the first solve, and solve then writes into an array the caller made. Both
// classes keep a pointer to the caller's matrix, and the sparse one reads it again in every solve.
// The assertion ties UMFPACK's record lengths to the fixed Control and Info arrays in the class,
// which UMFPACK fills.
static_assert(UMFPACK_CONTROL == 20 && UMFPACK_INFO == 90, "UMFPACK's record lengths");

// Shared by matrices and right-hand sides, so a B with no columns raises the same error as an
// empty A.
[[noreturn]] void emptyUnsupported() {
    krErrMsgIdAndTxt("KORVEL:FactorObject:emptyUnsupported", "Factor Objects do not yet support empty matrices.");
}

}  // namespace
}  // namespace korvel::numfactor

using namespace korvel::numfactor;

FactorObject::FactorObject() = default;
FactorObject::~FactorObject() = default;

// The caller owns the object returned. Squareness is tested before emptiness, so a 0-by-3 matrix
// gets message 6. The nothrow form returns null only when the object's own storage fails; errors
// inside a constructor are still raised. verbosity matters only to the sparse class.
FactorObject* FactorObject::create(const krArray* A, bool factorNow, double verbosity) {
    if (krGetM(A) != krGetN(A)) krErrMsg(6);
    if (krIsEmpty(A)) emptyUnsupported();
    if (krIsSparse(A)) return new (std::nothrow) SparseLUFactor(A, factorNow, verbosity, 0.1, 0.01);
    return new (std::nothrow) DenseLUFactor(A, factorNow);
}

// ------------------------------------------------------------ DenseLUFactor

DenseLUFactor::DenseLUFactor(const krArray* A_, bool factorNow)
    : A(A_), LU(nullptr), n(0), pivots(nullptr), isComplex(krIsComplex(A_)), factored(false) {
    // Repeated from create because the exported constructor can be called directly. A must also be
    // square: n comes from the column count, and n*n entries are read.
    if (krIsEmpty(A)) emptyUnsupported();
    n = toLapackInt(krGetN(A));
    const std::size_t count = std::size_t(n) * std::size_t(n);
    const double* re = krGetPr(A);
    const double* im = krGetPi(A);
    if (isComplex) {
        krCheckMN(count, 2, sizeof(double));
        // getrf overwrites its input, so it works on a copy and A stays unchanged. The complex
        // copy also interleaves the separate real and imaginary arrays, the layout LAPACK expects.
        auto* z = static_cast<std::complex<double>*>(krMalloc(count * sizeof(std::complex<double>)));
        for (std::size_t i = 0; i < count; ++i) z[i] = {re[i], im[i]};
        LU = z;
    } else {
        krCheckMN(count, 1, sizeof(double));
        auto* d = static_cast<double*>(krMalloc(count * sizeof(double)));
        std::copy(re, re + count, d);
        LU = d;
    }
    if (factorNow) factor();
}

DenseLUFactor::~DenseLUFactor() {
    krFree(pivots);
    krFree(LU);
}

// Replaces the copy in LU by its triangular factors and records the row exchanges in pivots, which
// getrs needs later. The early return matters: a second run would factor the factors.
void DenseLUFactor::factor() {
    if (factored) return;
    pivots = static_cast<int*>(krCalloc(std::size_t(n), sizeof(int)));
    int info = 0;
    // A singular matrix is factored all the same; its solves give what
    // LAPACK gives.
    if (isComplex) {
        Lapack<std::complex<double>>::getrf(&n, &n, static_cast<std::complex<double>*>(LU), &n, pivots, &info);
    } else {
        Lapack<double>::getrf(&n, &n, static_cast<double*>(LU), &n, pivots, &info);
    }
    factored = true;
}

void DenseLUFactor::solve(krArray* X, const krArray* B) {
    // n is at least 1, so once the row count matches, the only empty B left is one without
    // columns.
    if (krGetM(B) != std::size_t(n)) krErrMsg(10);
    if (!factored) factor();
    if (krIsEmpty(B)) emptyUnsupported();
    const int k = toLapackInt(krGetN(B));
    const std::size_t count = std::size_t(n) * std::size_t(k);
    int info = 0;
    const double* bre = krGetPr(B);
    const double* bim = krGetPi(B);
    if (isComplex) {
        // getrs overwrites the right-hand side with the solution, so the interleaved copy of B
        // serves as both. It is then split into the two arrays of X.
        KrBuffer<std::complex<double>> work(count);
        for (std::size_t i = 0; i < count; ++i) work[i] = {bre[i], bim ? bim[i] : 0.0};
        Lapack<std::complex<double>>::getrs("N", &n, &k, static_cast<const std::complex<double>*>(LU), &n, pivots,
                                            work.get(), &n, &info);
        double* xre = krGetPr(X);
        double* xim = ensureImag(X);
        for (std::size_t i = 0; i < count; ++i) {
            xre[i] = work[i].real();
            xim[i] = work[i].imag();
        }
        return;
    }
    double* xre = krGetPr(X);
    // X receives a copy of B and is solved in place, so B is not modified.
    std::copy(bre, bre + count, xre);
    Lapack<double>::getrs("N", &n, &k, static_cast<const double*>(LU), &n, pivots, xre, &n, &info);
    // With a real matrix the real and imaginary parts are independent systems, so the same factors
    // solve each in turn.
    if (bim) {
        double* xim = ensureImag(X);
        std::copy(bim, bim + count, xim);
        Lapack<double>::getrs("N", &n, &k, static_cast<const double*>(LU), &n, pivots, xim, &n, &info);
    }
}

// ----------------------------------------------------------- SparseLUFactor

SparseLUFactor::SparseLUFactor(const krArray* A_, bool factorNow, double verbosity, double pivTol, double symPivTol)
    : Info(), Control(), A(A_), Symbolic(nullptr), Numeric(nullptr), intWorkspace(nullptr), realWorkspace(nullptr),
      status(0), isComplex(krIsComplex(A_)), factored(false) {
    if (krIsEmpty(A)) emptyUnsupported();
    // The defaults fill all of Control, so they must come before the setters, or the given
    // tolerances would be lost.
    UmfpackFamily{isComplex}.defaults(Control);
    setVerbosity(verbosity);
    setPivTol(pivTol);
    setSymPivTol(symPivTol);
    if (factorNow) factor();
}

SparseLUFactor::~SparseLUFactor() {
    // The factor handles must be freed by the same real or complex family that made them;
    // isComplex is fixed at construction, so the choice agrees.
    const UmfpackFamily family{isComplex};
    if (Symbolic) family.freeSymbolic(&Symbolic);
    if (Numeric) family.freeNumeric(&Numeric);
    krFree(intWorkspace);
    krFree(realWorkspace);
}

// Tolerances act when the matrix is factored. Changing them after that does not trigger a new
// factorization.
void SparseLUFactor::setPivTol(double value) { Control[UMFPACK_PIVOT_TOLERANCE] = value; }
void SparseLUFactor::setSymPivTol(double value) { Control[UMFPACK_SYM_PIVOT_TOLERANCE] = value; }
void SparseLUFactor::setVerbosity(double value) { Control[UMFPACK_PRL] = value; }
// Level 1 reports failed statuses; level 2 adds the control settings and the statistics.
bool SparseLUFactor::isVerbose() const { return Control[UMFPACK_PRL] >= 1; }
bool SparseLUFactor::isVeryVerbose() const { return Control[UMFPACK_PRL] >= 2; }

void SparseLUFactor::reportStatus(int s) const {
    if (isVerbose()) UmfpackFamily{isComplex}.reportStatus(Control, s);
}
void SparseLUFactor::reportControl() const {
    if (isVeryVerbose()) UmfpackFamily{isComplex}.reportControl(Control);
}
void SparseLUFactor::reportInfo() const {
    if (isVeryVerbose()) UmfpackFamily{isComplex}.reportInfo(Control, Info);
}

// Runs the symbolic analysis, then the numeric factorization that depends on it. A failure is kept
// in status rather than raised here, and solve turns it into an error.
void SparseLUFactor::factor() {
    if (factored) return;
    reportControl();
    const krIndex* ap = krGetJc(A);
    const krIndex* ai = krGetIr(A);
    symbolicFactor(narrowToInt32(krGetM(A)), narrowToInt32(krGetN(A)), ap, ai, krGetPr(A), krGetPi(A));
    numericFactor(ap, ai, krGetPr(A), krGetPi(A));
    reportInfo();
    // Set even after a failure, so a failed factorization is not tried again on later calls.
    factored = true;
}

void SparseLUFactor::symbolicFactor(int m, int n, const krIndex* Ap, const krIndex* Ai, const double* Ax,
                                    const double* Az) {
    if (status != 0) return;
    status = static_cast<int>(UmfpackFamily{isComplex}.symbolic(m, n, toSuiteSparse(Ap), toSuiteSparse(Ai), Ax, Az,
                                                               &Symbolic, Control, Info));
    if (status != 0) reportStatus(status);
}

void SparseLUFactor::numericFactor(const krIndex* Ap, const krIndex* Ai, const double* Ax, const double* Az) {
    // After a failed analysis there is no usable Symbolic, so this step is skipped and the first
    // status is kept.
    if (status != 0) return;
    status = static_cast<int>(UmfpackFamily{isComplex}.numeric(toSuiteSparse(Ap), toSuiteSparse(Ai), Ax, Az, Symbolic,
                                                              &Numeric, Control, Info));
    // A singular matrix still yields a Numeric object, so the warning is cleared and solves may go
    // ahead.
    if (status == UMFPACK_WARNING_singular_matrix) status = 0;
    if (status != 0) reportStatus(status);
}

// Allocated on the first solve and kept for later ones, because the size depends only on A. Solves
// on one object share these blocks and so must not overlap.
void SparseLUFactor::allocateWkspForSolve() {
    const std::size_t m = krGetM(A);
    if (!intWorkspace) {
        krCheckMN(m, 1, sizeof(SuiteSparse_long));
        intWorkspace = krMalloc(m * sizeof(SuiteSparse_long));
    }
    if (!realWorkspace) {
        // The multiples cover UMFPACK's solve with iterative refinement. For m = 100 that is 500
        // doubles, or 1000 for a complex matrix.
        const std::size_t per = isComplex ? 10 : 5;
        krCheckMN(m, per, sizeof(double));
        realWorkspace = static_cast<double*>(krMalloc(m * per * sizeof(double)));
    }
}

void SparseLUFactor::solve(krArray* X, const krArray* B) {
    if (!factored) factor();
    // Must come before Numeric is used, since a failed factorization may have left none.
    if (status != 0) krErrMsgIdAndTxt("KORVEL:sparseLUfactor:factorFailed", "UMFPACK factorization FAILED.");
    if (krIsEmpty(B)) emptyUnsupported();
    if (krGetN(A) != krGetM(B)) krErrMsg(10);
    allocateWkspForSolve();
    const UmfpackFamily family{isComplex};
    const std::size_t n = krGetM(B), k = krGetN(B);
    const SuiteSparse_long* ap = toSuiteSparse(krGetJc(A));
    const SuiteSparse_long* ai = toSuiteSparse(krGetIr(A));
    auto* wi = static_cast<SuiteSparse_long*>(intWorkspace);
    // Solves one column at a time. bimStep is separate from n so that a single zero vector can be
    // reused: with n = 3, column 1 reads bim at offset 3 for a complex B, but at offset 0 when the
    // step is 0.
    auto solveColumns = [&](double* xre, double* xim, const double* bre, const double* bim, std::size_t bimStep) {
        for (std::size_t j = 0; j < k; ++j) {
            const SuiteSparse_long s =
                family.wsolve(UMFPACK_A, ap, ai, krGetPr(A), krGetPi(A), xre + j * n, xim ? xim + j * n : nullptr,
                              bre + j * n, bim ? bim + j * bimStep : nullptr, Numeric, Control, Info, wi,
                              realWorkspace);
            // Only negative codes are errors in UMFPACK; positive ones are warnings, such as
            // singularity, and the solution is kept.
            if (s < 0) krErrMsgIdAndTxt("KORVEL:sparseLUfactor:solveFailed", "UMFPACK solve FAILED.");
        }
    };
    if (isComplex) {
        // A real B has imaginary parts 0: one zero vector serves every column.
        KrBuffer<double> zeros(krGetPi(B) ? 1 : n, true);
        double* xim = ensureImag(X);
        if (krGetPi(B)) {
            solveColumns(krGetPr(X), xim, krGetPr(B), krGetPi(B), n);
        } else {
            solveColumns(krGetPr(X), xim, krGetPr(B), zeros.get(), 0);
        }
        return;
    }
    // For a real matrix, the imaginary part of B is a second set of real right-hand sides, solved
    // with the same Numeric. X gains imaginary storage only in that case.
    solveColumns(krGetPr(X), nullptr, krGetPr(B), nullptr, n);
    if (krGetPi(B)) solveColumns(ensureImag(X), nullptr, krGetPi(B), nullptr, n);
}
