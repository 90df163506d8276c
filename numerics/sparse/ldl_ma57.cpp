// Sparse ldl: L*D*L' = P'*S*A*S*P of a real symmetric sparse matrix through
// the sparse symmetric indefinite solver, with its controls and reports.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "factor_output.h"
#include "gateway.h"
#include "libbk.h"
#include "ma57_support.h"
#include "sparse_core.h"
#include "sparse_services.h"

namespace korvel::numfactor {

// ------------------------------------------------------------------ support

void setMa57Controls(int* icntl, bool scaling) {
    // Indices are written as the solver's 1-based entry number minus 1. Entry 6 set to 0 selects
    // the AMD ordering that reportMa57Controls prints, and entry 15 switches the scaling.
    icntl[5 - 1] = 0;
    icntl[6 - 1] = 0;
    icntl[8 - 1] = 1;
    icntl[10 - 1] = 1;
    icntl[15 - 1] = scaling ? 1 : 0;
}

namespace {

// One line of a report: its text, and the INFO ('I') or RINFO ('R') entry
// it prints, or none (0).
struct ReportLine {
    const char* text;
    char record;
    // Counted from 1 as in the solver's records; printReport subtracts 1.
    int entry;
};

void printReport(const ReportLine* lines, std::size_t count, const int* info, const double* rinfo) {
    for (std::size_t i = 0; i < count; ++i) {
        const ReportLine& l = lines[i];
        if (l.record == 'I') {
            // The text itself is the format here, so an 'I' line must hold one integer conversion
            // and an 'R' line one floating-point conversion.
            bkPrintf(l.text, info[l.entry - 1]);
        } else if (l.record == 'R') {
            bkPrintf(l.text, rinfo[l.entry - 1]);
        } else {
            // Lines without a value go through %s, so their text is never read as a format.
            bkPrintf("%s", l.text);
        }
    }
}

// Printed in this order. Entries 9, 10 and 7 are also what ldlMA57 sizes its first factor arrays
// from.
constexpr ReportLine kAnalysisReport[] = {
    {"    Forecast number of Real entries in factors:     %d\n", 'I', 5},
    {"    Forecast number of Integer entries in factors:  %d\n", 'I', 6},
    {"    Forecast maximum frontal size:                  %d\n", 'I', 7},
    {"    Number of nodes in Assembly tree:               %d\n", 'I', 8},
    {"    Forecast length of FACT array (real)\n", 0, 0},
    {"    without numerical pivot:                        %d\n", 'I', 9},
    {"    Forecast length of ifact array (integer)\n", 0, 0},
    {"    without numerical pivot                         %d\n", 'I', 10},
    {"    Length of fact required for a successful\n", 0, 0},
    {"    completion of the numerical phase allowing\n", 0, 0},
    {"    data compression (without numerical pivoting)   %d\n", 'I', 11},
    {"    Length of ifact required for a successful \n", 0, 0},
    {"    completion of the numerical phase allowing\n", 0, 0},
    {"    data compression (without numerical pivoting)   %d\n", 'I', 12},
    {"    Number of data compresses                       %d\n", 'I', 13},
    {"    Forecast number of floating point additions \n", 0, 0},
    {"    for the assembly processes                      %e\n", 'R', 1},
    {"    Forecast number of floating point operations\n", 0, 0},
    {"    to perform the elimination operations\n", 0, 0},
    {"    counting multiply-add pair as two operations    %e\n", 'R', 2},
    {"    *** Return code from MA57AD:  %d\n", 'I', 1},
};

// Entries 17 and 18 are the lengths ldlMA57 grows its arrays to when the solver reports them, and
// 24 and 25 are returned as its fifth and sixth results.
constexpr ReportLine kFactorizationReport[] = {
    {"    Number of entries in factors:                   %d\n", 'I', 14},
    {"    Storage for real data in factors:               %d\n", 'I', 15},
    {"    Storage for integer data in factors:            %d\n", 'I', 16},
    {"    Minimum length of fact required for a successful\n", 0, 0},
    {"    completion of the numerical phase:              %d\n", 'I', 17},
    {"    Minimum length of ifact required for a successful\n", 0, 0},
    {"    completion of the numerical phase:              %d\n", 'I', 18},
    {"    Minimum length of fact required for a successful\n", 0, 0},
    {"    completion of the numerical phase without \n", 0, 0},
    {"    data compression:                               %d\n", 'I', 19},
    {"    Minimum length of ifact required for a successful\n", 0, 0},
    {"    completion of the numerical phase without\n", 0, 0},
    {"    data compression:                               %d\n", 'I', 20},
    {"    Order of the largest frontal matrix:            %d\n", 'I', 21},
    {"    Number of 2x2 numerical pivots:                 %d\n", 'I', 22},
    {"    Total number of fully-summed variables passed to\n", 0, 0},
    {"    the father node because of numerical pivot:     %d\n", 'I', 23},
    {"    Number of negative eigenvalues:                 %d\n", 'I', 24},
    {"    Rank of factorization of the matrix:            %d\n", 'I', 25},
    {"    Pivot step where static pivot commences and\n", 0, 0},
    {"    is set to zero if no modification performed:    %d\n", 'I', 27},
    {"    Number of data compresses on real\n", 0, 0},
    {"    data structures:                                %d\n", 'I', 28},
    {"    Number of data compresses on integer\n", 0, 0},
    {"    data structures:                                %d\n", 'I', 29},
    {"    Number of block pivots in factors               %d\n", 'I', 31},
    {"    Number of zeros in triangle of factors:         %d\n", 'I', 32},
    {"    Number of zeros in rectangle of factors:        %d\n", 'I', 33},
    {"    Number of zero columns in rectangle of factors: %d\n", 'I', 34},
    {"    Number of static pivots chosen:                 %d\n", 'I', 35},
    {"    Number of floating point additions\n", 0, 0},
    {"    for the assembly processes:                     %e\n", 'R', 3},
    {"    Number of floating point operations\n", 0, 0},
    {"    to perform the elimination operations\n", 0, 0},
    {"    counting multiply-add pair as two operations:   %e\n", 'R', 4},
    {"    Minimum value of the scaling factor (MC64):     %e\n", 'R', 16},
    {"    Maximum value of the scaling factor (MC64):     %e\n", 'R', 17},
    {"    Maximum modulus of matrix entry:                %e\n", 'R', 18},
    {"    *** Return code from MA57BD:  %d\n", 'I', 1},
};

// Kept as a 64-bit value so that lengths computed in 64 bits are compared before they are
// narrowed.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

}  // namespace

void reportMa57Controls(const int* icntl, const double* cntl) {
    bkPrintf("MA57 Control Parameters\n");
    bkPrintf("    Ordering used:");
    switch (icntl[6 - 1]) {
        case 0: bkPrintf("    AMD ordering using MC47.\n"); break;
        case 1: bkPrintf("    USER DEFINED.\n"); break;
        default: bkPrintf("    Unknown.\n"); break;
    }
    bkPrintf("    Block Size for Level 3 BLAS:                    %d\n", icntl[11 - 1]);
    bkPrintf("    Merge assembly tree nodes if number of eliminations\n");
    bkPrintf("    is less than:                                   %d\n", icntl[12 - 1]);
    bkPrintf(icntl[15 - 1] == 1 ? "    Matrix is scaled using symmetrized version of HSL code MC64.\n"
                                : "    Matrix is NOT scaled.\n");
    bkPrintf("    Maximum iterative refinement steps:             %d\n", icntl[9 - 1]);
    bkPrintf("    Pivot Threshold:                                %e\n", cntl[1 - 1]);
    bkPrintf("    Zero Pivot Tolerance:                           %e\n", cntl[2 - 1]);
}

void reportMa57Analysis(const int* info, const double* rinfo) {
    printReport(kAnalysisReport, std::size(kAnalysisReport), info, rinfo);
}

void reportMa57Factorization(const int* info, const double* rinfo) {
    printReport(kFactorizationReport, std::size(kFactorizationReport), info, rinfo);
}

int ma57Length(std::int64_t length) {
    // Callers must do their arithmetic in 64 bits; a product that had already wrapped in 32 bits
    // could look valid here.
    if (length < 0 || length > kInt32Max) krErrMsg(19);
    return static_cast<int>(length);
}

Ma57Sizes ma57Sizes(std::size_t n, std::size_t nz) {
    // Checked before the conversion to signed 64 bits, so the formulas below start from values
    // that fit.
    if (n > std::size_t(kInt32Max) || nz > std::size_t(kInt32Max)) krErrMsg(19);
    const std::int64_t n64 = static_cast<std::int64_t>(n), nz64 = static_cast<std::int64_t>(nz);
    Ma57Sizes s;
    s.n = static_cast<int>(n);
    s.nz = static_cast<int>(nz);
    // For n = 10 and nz = 30 this gives 112 + 30 + 30 = 172, and liwork is 50. The derived lengths
    // can exceed the limit when n itself does not: 5 * n does so from n = 429496730.
    s.lkeep = ma57Length(7 * (n64 + 6) + std::max(n64, nz64) + nz64);
    s.liwork = ma57Length(5 * n64);
    return s;
}

// ------------------------------------------------------------------- ldlMA57

namespace {

// Keeps the entries of a sparse factor written by the solver (1-based rows
// in `rows`, values already in place) that are not exactly zero, 0-based,
// and shrinks its capacity to what is left (at least 1).
void compactFactor(krArray* F, const int* rows, const int* starts, std::size_t n) {
    double* pr = krGetPr(F);
    krIndex* ir = krGetIr(F);
    krIndex* jc = krGetJc(F);
    std::size_t out = 0;
    for (std::size_t j = 0; j < n; ++j) {
        // The starts are 1-based and there are n + 1 of them, so the last column also has an end
        // to read.
        const std::size_t begin = static_cast<std::size_t>(starts[j] - 1), end = static_cast<std::size_t>(starts[j + 1] - 1);
        jc[j] = out;
        for (std::size_t q = begin; q < end; ++q) {
            if (pr[q] == 0.0) continue;
            // out never passes q, so moving values down within the same array overwrites only
            // entries already read.
            pr[out] = pr[q];
            ir[out] = static_cast<krIndex>(rows[q] - 1);
            ++out;
        }
    }
    jc[n] = out;
    // The capacity stays at least 1 even when every entry was zero.
    if (krGetNzmax(F) > out) reallocSparse(F, std::max<std::size_t>(out, 1));
}

void extractMa57Factors(krArray** plhs, const Ma57Sizes& sizes, double* fact, int lfact, int* ifact, int lifact,
                        Ma57Records& r, bool scaled, bool upper, bool permAsMatrix) {
    const std::size_t n = static_cast<std::size_t>(sizes.n);
    const int np1 = ma57Length(std::int64_t(n) + 1);
    // D consists of blocks of order 1 and 2, hence has at most 2 * n entries; 4 * n leaves room
    // beyond that.
    const int ld = ma57Length(4 * std::int64_t(n));
    // Takes the length of fact as the capacity for L, since the entry count is not known before
    // the extraction; compactFactor gives the excess back.
    OwnedArray L(krCreateSparse_730(n, n, static_cast<std::size_t>(lfact), krREAL));
    OwnedArray D(krCreateSparse_730(n, n, static_cast<std::size_t>(ld), krREAL));
    KrBuffer<int> lrow(lfact), iwl(lfact), drow(ld), iwd(ld), lcol(n + 1), dcol(n + 1), iwn(n + 1), perm1(n),
        perm2(n), iw1(n), iw2(n);
    OwnedArray S;
    KrBuffer<double> scratchScale;
    double* scale = nullptr;
    if (scaled) {
        // The identity supplies the pattern of a diagonal matrix, and the solver then writes the
        // scale factors straight over its ones. Its values lie in column order, so entry i becomes
        // the factor of row i.
        S.reset(permutationMatrix(n, [](std::size_t i) { return i; }));
        scale = krGetPr(S.get());
    } else {
        // The extraction call takes a scale array in either case; without scaling it is scratch
        // and is thrown away.
        scratchScale = KrBuffer<double>(n);
        scale = scratchScale.get();
    }
    if (spumoni > 0) bkPrintf("Extract Factors from MA57.\n");
    int lnz = 0, dnz = 0;
    ma57lf(&sizes.n, fact, &lfact, ifact, &lifact, iwl.get(), lrow.get(), krGetPr(L.get()), &lnz, drow.get(),
           iwd.get(), krGetPr(D.get()), &dnz, perm1.get(), perm2.get(), scale, r.info, r.icntl, iw1.get(),
           lcol.get(), dcol.get(), iwn.get(), iw2.get(), &np1, &ld);
    if (r.INFO(1) < 0) {
        krErrMsgIdAndTxt("KORVEL:ldl:ma57factorization:internal", "MA57 Factorization Phase Internal Error.");
    }
    compactFactor(L.get(), lrow.get(), lcol.get(), n);
    // With the upper triangle the caller receives the transposed factor. L then still owns the
    // original, which is freed on return.
    plhs[0] = upper ? krTranspose(L.get()) : L.release();
    compactFactor(D.get(), drow.get(), dcol.get(), n);
    plhs[1] = D.release();
    if (permAsMatrix) {
        // perm2 counts from 1. The matrix builder wants 0-based indices, while the vector form
        // passes the numbers on unchanged.
        plhs[2] = permutationMatrix(n, [&](std::size_t i) { return perm2[i] - 1; });
    } else {
        plhs[2] = rowVectorOf(n, [&](std::size_t i) { return perm2[i]; });
    }
    if (scaled) plhs[3] = S.release();
}

// A factor array grown as the solver asked: to `needed` when it told the
// length, else to twice the old one (capped at the largest 32-bit length;
// refused with message 19 when already there).
int grownLength(int old, bool toldLength, int needed) {
    // Asking for at least old + 1 makes each retry larger even if the reported length is not. At
    // the 32-bit limit that sum is refused by ma57Length.
    if (toldLength) return ma57Length(std::max<std::int64_t>(needed, old + std::int64_t(1)));
    if (old >= kInt32Max) krErrMsg(19);
    // Doubling in 64 bits avoids overflow: 1000 becomes 2000, and 1500000000 becomes 2147483647.
    return static_cast<int>(std::min<std::int64_t>(2 * std::int64_t(old), kInt32Max));
}

}  // namespace

void ldlMA57(const krArray* A, int nlhs, krArray** plhs, bool upper, bool permAsMatrix, double pivotTolerance) {
    const std::size_t n = krGetN(A);
    const krIndex* jc = krGetJc(A);
    const krIndex* ir = krGetIr(A);
    const Ma57Sizes sizes = ma57Sizes(n, jc[n]);
    // Triplets of the named triangle; the other positions stay 0, which the
    // solver skips as out of range.
    KrBuffer<int> irn(jc[n], true), jcn(jc[n], true);
    if (upper) {
        for (std::size_t j = 0; j < n; ++j) {
            // Stops at the first row below the diagonal, which relies on ascending rows. Each
            // index pair keeps the position of its value, so A's values can go to the solver
            // uncopied: in a full 2-by-2 matrix, positions 0, 2 and 3 are filled and 1 stays 0.
            for (krIndex p = jc[j]; p < jc[j + 1] && ir[p] <= j; ++p) {
                irn[p] = static_cast<int>(ir[p] + 1);
                jcn[p] = static_cast<int>(j + 1);
            }
        }
    } else {
        for (std::size_t j = n; j-- > 0;) {
            // Walks each column from its end up to the diagonal. p is compared before it is
            // decremented, so the body sees the entry just below the old p, and the row is not
            // read once the column's start is reached.
            for (krIndex p = jc[j + 1]; p-- > jc[j] && ir[p] >= j;) {
                irn[p] = static_cast<int>(ir[p] + 1);
                jcn[p] = static_cast<int>(j + 1);
            }
        }
    }
    // Scaling is used only when the caller takes the fourth result, because the factors then
    // belong to the scaled matrix and cannot be interpreted without S.
    const bool scaled = nlhs >= 4;
    Ma57Records r;
    // Fills in the solver's defaults, so it must run before the settings that follow or it would
    // undo them.
    ma57id(r.cntl, r.icntl);
    setMa57Controls(r.icntl, scaled);
    r.CNTL(1) = pivotTolerance;
    if (spumoni > 1) reportMa57Controls(r.icntl, r.cntl);

    KrBuffer<int> keep(static_cast<std::size_t>(sizes.lkeep), true), iwork(static_cast<std::size_t>(sizes.liwork), true);
    if (spumoni > 0) bkPrintf("MA57 Symbolic Analysis Phase.\n");
    ma57ad(&sizes.n, &sizes.nz, irn.get(), jcn.get(), &sizes.lkeep, keep.get(), iwork.get(), r.icntl, r.info,
           r.rinfo);
    // Printed before the error test, so a failed analysis still shows its numbers.
    if (spumoni > 1) reportMa57Analysis(r.info, r.rinfo);
    // Only negative codes are failures. Positive ones are warnings, which the zeroed index pairs
    // can raise.
    if (r.INFO(1) < 0) krErrMsgIdAndTxt("KORVEL:ldl:ma57symbolic:internal", "MA57 Symbolic Phase Internal Error.");

    // The forecast assumes no numerical pivoting, so the largest frontal size is added as slack: a
    // forecast of 5000 with a front of 40 gives 5040.
    int lfact = ma57Length(std::int64_t(r.INFO(9)) + r.INFO(7));
    int lifact = ma57Length(std::int64_t(r.INFO(10)) + r.INFO(7));
    KrBuffer<double> fact(static_cast<std::size_t>(lfact));
    KrBuffer<int> ifact(static_cast<std::size_t>(lifact), true);
    if (spumoni > 0) bkPrintf("MA57 Numeric Factorization Phase.\n");
    auto factorizationFailed = [] {
        krErrMsgIdAndTxt("KORVEL:ldl:ma57factorization:internal", "MA57 Factorization Phase Internal Error.");
    };
    int passes = 0;
    for (bool again = true; again;) {
        again = false;
        ++passes;
        // Uses keep from the analysis, so the same arrays must stay alive through every pass.
        ma57bd(&sizes.n, &sizes.nz, krGetPr(A), fact.get(), &lfact, ifact.get(), &lifact, &sizes.lkeep, keep.get(),
               iwork.get(), r.icntl, r.cntl, r.info, r.rinfo);
        if (r.INFO(1) == -3 || r.INFO(1) == 10) {
            // Code -3 comes with the needed length in INFO(17); code 10 gives none, so the array
            // is doubled instead.
            int grown = grownLength(lfact, r.INFO(1) == -3, r.INFO(17));
            KrBuffer<double> bigger(static_cast<std::size_t>(grown), true);
            const int ic = 0;
            // With ic = 0 the real array is moved to the larger one, and the integer array is
            // passed as both old and new because it does not change. The old buffer may be
            // replaced only after this copy.
            ma57ed(&sizes.n, &ic, keep.get(), fact.get(), &lfact, bigger.get(), &grown, ifact.get(), &lifact,
                   ifact.get(), &lifact, r.info);
            fact = std::move(bigger);
            lfact = grown;
            again = true;
        }
        if (r.INFO(1) == -4 || r.INFO(1) == 11) {
            // The same procedure for the integer array, with the length in INFO(18) for code -4
            // and doubling for code 11.
            int grown = grownLength(lifact, r.INFO(1) == -4, r.INFO(18));
            KrBuffer<int> bigger(static_cast<std::size_t>(grown), true);
            const int ic = 1;
            ma57ed(&sizes.n, &ic, keep.get(), fact.get(), &lfact, fact.get(), &lfact, ifact.get(), &lifact,
                   bigger.get(), &grown, r.info);
            ifact = std::move(bigger);
            lifact = grown;
            again = true;
        }
        // A copy resets INFO(1); what is still negative is a failure.
        if (r.INFO(1) < 0) factorizationFailed();
        // Bounds the retries: if the tenth pass still asks for more room, the factorization counts
        // as failed.
        if (again && passes == 10) factorizationFailed();
    }
    if (spumoni > 1) {
        reportMa57Factorization(r.info, r.rinfo);
        bkPrintf("  Number of passes to properly factor the matrix:  %d\n", passes);
    }
    // The analysis data and the triplets are no longer needed. Freeing them now lowers the peak,
    // since the extraction allocates several arrays as long as fact.
    iwork = KrBuffer<int>();
    keep = KrBuffer<int>();
    irn = KrBuffer<int>();
    jcn = KrBuffer<int>();
    extractMa57Factors(plhs, sizes, fact.get(), lfact, ifact.get(), lifact, r, scaled, upper, permAsMatrix);
    // INFO(24) is the number of negative eigenvalues, and INFO(25) below is the rank.
    if (nlhs >= 5) plhs[4] = krCreateDoubleScalar(r.INFO(24));
    if (nlhs >= 6) plhs[5] = krCreateDoubleScalar(r.INFO(25));
}

}  // namespace korvel::numfactor
