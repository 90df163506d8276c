#pragma once
// The foundations every sparse solver of libovnumfactor builds on: the
// column accumulator, the helpers that resize and replace sparse storage,
// the process-wide settings, the bridge between our size_t indices and the
// long indices of SuiteSparse, symbolic analysis, the orderings and the
// split of an appended-column factor.
//
// Index arrays passed between the sparse routines (orderings, permutations,
// parent vectors) are zero-based krIndex blocks from the array library;
// the caller frees them with krFree.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "SuiteSparse_config.h"
#include "gateway.h"
#include "libkr.h"

namespace korvel::numfactor {

// ------------------------------------------------------------ accumulator
// One sparse column under construction: a dense value vector of n rows plus
// the list of occupied rows, so every operation costs time in the entries it
// touches, not in n. Values of unoccupied rows are stale; read the flag.
class SparseAccumulator {
public:
    SparseAccumulator(std::size_t n, bool complex);
    ~SparseAccumulator();
    SparseAccumulator(const SparseAccumulator&) = delete;
    SparseAccumulator& operator=(const SparseAccumulator&) = delete;

    std::size_t rows() const { return n_; }
    bool isComplex() const { return complex_; }
    std::size_t count() const { return count_; }
    bool occupied(std::size_t row) const { return occupied_[row] != 0; }
    // Direct access for callers that keep the flags themselves (the reach of
    // the triangular solve marks rows before it lists them).
    unsigned char* flags() { return occupied_; }
    const krIndex* list() const { return rowList_; }

    double valueAt(std::size_t row) const;
    double imagValueAt(std::size_t row) const;
    std::size_t set(std::size_t row, double re, double im);
    std::size_t appendZero(std::size_t row);
    void clear();

    void loadColumn(const double* re, const double* im, const krIndex* rows, std::size_t k);
    void loadWindow(const double* re, const double* im, const krIndex* rows, std::size_t k, std::size_t lo,
                    std::size_t hi);
    void scatterAxpy(double alphaRe, double alphaIm, const double* xre, const double* xim, const krIndex* rows,
                     std::size_t k);
    void scatterAdd(const double* xre, const double* xim, const krIndex* rows, std::size_t k);
    void scale(double sre, double sim);
    // Sorts the listed rows and writes the entries that are not exactly zero
    // (NaN is kept) to out*, returning how many were written.
    std::size_t gatherSorted(double* outRe, double* outIm, krIndex* outRows);

private:
    void occupy(std::size_t row);

    double* re_ = nullptr;
    double* im_ = nullptr;
    unsigned char* occupied_ = nullptr;
    krIndex* rowList_ = nullptr;
    std::size_t count_ = 0;
    std::size_t n_ = 0;
    bool complex_ = false;
};

// ------------------------------------------------------- storage helpers
void reallocSparse(krArray* A, std::size_t newNzmax);
void shrinkSparse(krArray* A);
// Installs new blocks into A (see the rule for pi in the source).
void setSparseStorage(krArray* A, double* pr, double* pi, krIndex* ir, krIndex* jc, std::size_t m, std::size_t n,
                      std::size_t nzmax);
krArray* sparseIdentityN(std::size_t n);
// S becomes [S B] in place; a full B is read through a sparse copy.
void appendSparseColumns(krArray* S, const krArray* B);

// The sparse form of A: A itself when sparse, else a sparse copy destroyed
// with the holder.
inline Converted mustBeSparse(const krArray* A) { return Converted(A, krMustBeSparse(A)); }

// -------------------------------------------------------- index bridge
// SuiteSparse's long-integer routines take SuiteSparse_long; our sparse
// indices are size_t of the same width, so a column-start or row-index block
// is handed over as it is (a signed and an unsigned type of one width may
// alias each other).
static_assert(sizeof(SuiteSparse_long) == sizeof(krIndex), "SuiteSparse long indices are krIndex-sized");
inline SuiteSparse_long* toSuiteSparse(const krIndex* p) {
    return reinterpret_cast<SuiteSparse_long*>(const_cast<krIndex*>(p));
}
inline krIndex* fromSuiteSparse(SuiteSparse_long* p) { return reinterpret_cast<krIndex*>(p); }

// A count where a 32-bit value is required: above INT32_MAX raises the
// array library's numbered message 74.
std::int32_t narrowToInt32(std::size_t value);

// A new 1-by-k double row of values[i] + offset (of i + offset when values
// is null); Int may be signed (SuiteSparse marks "none" with -1).
template <class Int>
krArray* indexRowVector(const Int* values, std::size_t k, double offset) {
    krArray* v = krCreateUninitNumericMatrix(1, k, krDOUBLE_CLASS, krREAL);
    double* pr = krGetPr(v);
    for (std::size_t i = 0; i < k; ++i)
        pr[i] = (values ? static_cast<double>(values[i]) : static_cast<double>(i)) + offset;
    return v;
}

// ---------------------------------------------------------------- settings
// Verbosity of every sparse solver (sparsfun "spumoni").
extern int spumoni;

struct SparseSolverSettingsRecord {
    int reorderOwnPaths = 1;           // column or symmetric minimum degree before the own LU, Cholesky, QR
    int reorderLibraries = 1;          // let CHOLMOD, UMFPACK and SuiteSparseQR reorder
    double umfpackPivotTolerance = 0.1;
    double bandDensity = 0.5;          // "bandden" of the banded solver
    int useUmfpack = 1;
    double umfpackSymmetricPivotTolerance = 0.001;
    double ma57PivotTolerance = 0.01;
    int useCholmod = 1;
    int useMa57 = 1;
    int useSuiteSparseQR = 1;
};
extern SparseSolverSettingsRecord SparseSolverSettings;

struct MinimumDegreeSettingsRecord {
    double thresholdMultiplier = 1.1;
    int thresholdAddend = 1;
    int exactDegrees = 0;
    int amalgamationSwitch = 1;
    int amalgamationPeriod = 3;
    int rowReductionSwitch = 1;
    int rowReductionPeriod = 3;
    double denseRowFraction = 0.5;
};
extern MinimumDegreeSettingsRecord MinimumDegreeSettings;

// Current settings as a new krMalloc block (10 / krCalloc 6 doubles); then,
// with newValues, each value in range replaces its setting.
double* exchangeSparseSolverSettings(const double* newValues);
double* exchangeMinimumDegreeSettings(const double* newValues);

// --------------------------------------------------------- symbolic analysis
struct SymbolicOutputs {
    krIndex* counts = nullptr;   // n column counts of the factor (diagonal included)
    std::size_t height = 0;      // the elimination tree's height
    krIndex* parent = nullptr;   // n entries, n for a root
    krIndex* post = nullptr;     // n column indices
    krArray* pattern = nullptr;  // n-by-n sparse pattern of the factor, all ones
};

// Predicted entries of the Cholesky factor of the symmetric matrix whose
// structure is A's strictly lower triangle (symmetric), or of A'A. nOut
// chooses which outputs are made (1 counts ... 5 pattern).
std::size_t symbolicAnalysis(const krArray* A, bool symmetric, int nOut, SymbolicOutputs& out);
krIndex* symmetricEtree(const krArray* A);
krIndex* columnEtree(const krArray* A);
krIndex* etreePostorder(std::size_t n, const krIndex* parent);

// --------------------------------------------------------------- orderings
krIndex* colmmd(const krArray* A);
krIndex* symmmd(const krArray* A);
// The engine: m cliques over n columns; column c's rows lie in
// rows[start[c], end[c]) with room for one more. Rewrites rows and end.
krIndex* mmd(std::size_t m, std::size_t n, krIndex* rows, const krIndex* start, krIndex* end);
void printMinimumDegreeSettings();
krIndex* spmlrcm(const krArray* A);
void dmpermOutputs(const krArray* A, int nlhs, krArray** plhs);

// ------------------------------------------------------- factor column split
// R (r-by-k) from F's chosen leading columns (null: 0 .. k-1) and C
// (r-by-(n-t)) from its trailing columns, each cut to the top r rows.
void splitQRFactorColumns(const krArray* F, std::size_t r, std::size_t k, const krIndex* chosen, std::size_t t,
                          krArray** first, krArray** second);

}  // namespace korvel::numfactor

// ------------------------------------------------- allocation bootstrap
// Constructing one points the sparse libraries' allocation, print and
// scalar-math hooks (the function fields of SuiteSparse_config) at the array
// library, bkPrintf and the scalar math library. One instance of each lives
// in the library's static storage, constructed by its initialiser when the
// library loads. CXSparse allocates with the C library and has no hooks, so
// BootstrapCSparse installs nothing.
class KORVEL_EXPORT BootstrapUMFPACK {
public:
    BootstrapUMFPACK() noexcept;
    ~BootstrapUMFPACK() {}
};
class KORVEL_EXPORT BootstrapCSparse {
public:
    BootstrapCSparse() noexcept;
    ~BootstrapCSparse() {}
};
KORVEL_EXPORT extern BootstrapUMFPACK& bootstrapUMFPACK;
KORVEL_EXPORT extern BootstrapCSparse& bootstrapCSparse;
// Construct the instance if that has not happened; always true.
KORVEL_EXPORT bool init_bootstrapUMFPACK(int);
KORVEL_EXPORT bool init_bootstrapCSparse(int);

namespace korvel::numfactor {
// UMFPACK's hypot hook: the scalar math library's hypot.
double hypotHook(double a, double b);
}  // namespace korvel::numfactor
