// The structure tests sparse backslash asks before it factors, and the
// special solvers that answer them: diagonal, full tridiagonal, banded
// (LAPACK), triangular and morally triangular (a row permutation away from
// triangular), with the sparse triangular solve that touches only the reach
// of each right-hand-side column.
#include <cmath>
#include <complex>
#include <limits>

#include "backslash.h"
#include "gateway.h"
#include "lapack.h"
#include "libbk.h"
#include "mathutil.h"
#include "spmatrix.h"

namespace korvel::numfactor {

namespace {

// Marks the root of a search in sparseReach's predecessor array. As the largest std::size_t it
// cannot be a column index.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Smallest and largest pivot magnitude seen (NaN skipped).
struct PivotRange {
    double min;
    double max;
    void add(double v) {
        if (std::isnan(v)) return;
        min = std::min(min, v);
        max = std::max(max, v);
    }
    // |min / max|, 0 when the largest magnitude is 0.
    double ratio() const { return max == 0 ? 0.0 : std::fabs(min / max); }
};

// An inverted range, so that the first finite pivot added sets both ends. With nothing added, as
// for an empty matrix, ratio() gives |realmax / -realmax| = 1.
PivotRange realMaxRange() { return {bkGetRealMax(), -bkGetRealMax()}; }

void divide(double& re, double& im, double dr, double di) { mu::ComplexScalarRdivide(&re, &im, re, im, dr, di); }

// A full copy of B, whatever its storage.
krArray* fullCopy(const krArray* B) { return krIsSparse(B) ? krMustBeFull(B) : krCreateDeepCopy(B); }

// X made sparse when B was (the full X is destroyed).
krArray* likeB(krArray* X, const krArray* B) {
    if (!krIsSparse(B)) return X;
    OwnedArray full(X);
    return krMustBeSparse(full.get());
}

}  // namespace

// ------------------------------------------------------------------ tests
void sparseBandwidths(const krArray* A, std::size_t& lower, std::size_t& upper) {
    const std::size_t n = krGetN(A);
    const krIndex* jc = krGetJc(A);
    const krIndex* ir = krGetIr(A);
    lower = upper = 0;
    for (std::size_t c = 0; c < n; ++c) {
        if (jc[c] == jc[c + 1]) continue;
        // Row indices ascend within a column, so its first and last entries give its extent. In
        // column 3 with rows 1 to 4, last - c is 1 and c - first is 2. The comparisons below keep
        // the unsigned differences from wrapping.
        const krIndex last = ir[jc[c + 1] - 1], first = ir[jc[c]];
        if (last > c) lower = std::max(lower, last - c);
        if (first < c) upper = std::max(upper, c - first);
    }
    spTrace(KORVEL_SP "bandwidth = %d+1+%d.\n", narrowToInt32(lower), narrowToInt32(upper));
}

// Counts the band positions inside an n-by-n matrix: l + u + 1 diagonals of length n, less the two
// corners that stick out. For n = 5 and l = u = 1 that is 15 - 1 - 1 = 13. Working in double
// avoids integer overflow for large n.
double bandPositionCount(std::size_t n, std::size_t lower, std::size_t upper) {
    const double l = static_cast<double>(lower), u = static_cast<double>(upper);
    return (l + u + 1) * static_cast<double>(n) - l * (l + 1) / 2 - u * (u + 1) / 2;
}

// Equality of stored and positions means that no place in the band is missing. tridiagonalSolve
// relies on this when it finds entries by offset instead of searching for rows.
bool isFullTridiagonal(std::size_t lower, std::size_t upper, std::size_t nb, bool anyComplex, std::size_t stored,
                       double positions) {
    return lower == 1 && upper == 1 && nb == 1 && !anyComplex && static_cast<double>(stored) == positions;
}

// Returns 1 for lower triangular, 2 for upper triangular and 0 for neither. With sorted rows one
// entry per column decides: a first row equal to j rules out entries above the diagonal, a last
// row equal to j those below. An empty column fails because it has no pivot. A diagonal matrix
// meets both tests and gives 1.
int triangularShape(const krArray* A) {
    const std::size_t n = krGetN(A);
    if (krGetM(A) != n) return 0;
    const krIndex* jc = krGetJc(A);
    const krIndex* ir = krGetIr(A);
    auto every = [&](auto test) {
        for (std::size_t j = 0; j < n; ++j)
            if (jc[j] == jc[j + 1] || !test(j)) return false;
        return true;
    };
    if (every([&](std::size_t j) { return ir[jc[j]] == j; })) return 1;
    if (every([&](std::size_t j) { return ir[jc[j + 1] - 1] == j; })) return 2;
    return 0;
}

// Walks each sorted column to its diagonal entry. A missing entry or a nonzero imaginary part
// fails the test, while a stored zero passes.
bool hasNonnegativeRealDiagonal(const krArray* A) {
    const std::size_t n = krGetN(A);
    const krIndex* jc = krGetJc(A);
    const krIndex* ir = krGetIr(A);
    const double* pr = krGetPr(A);
    const double* pi = krGetPi(A);
    for (std::size_t j = 0; j < n; ++j) {
        krIndex k = jc[j];
        while (k < jc[j + 1] && ir[k] < j) ++k;
        if (k == jc[j + 1] || ir[k] != j) return false;
        if (pr[k] < 0) return false;  // NaN passes
        if (pi && pi[k] != 0) return false;
    }
    return true;
}

// Returns perm, where perm[j] is the row that supplies the pivot of column j, or nullptr when
// there is none; the caller frees it. Rows with one remaining entry are peeled off in turn. For
// entries (0,0), (0,1) and (1,0), row 1 has only column 0, so perm[0] = 1; removing column 0
// leaves row 0 with column 1, so perm[1] = 0.
krIndex* findMoralTriangularPermutation(const krArray* A) {
    const std::size_t n = krGetN(A);
    if (krGetM(A) != n) krErrMsg(6);
    const krIndex* jc = krGetJc(A);
    const krIndex* ir = krGetIr(A);
    // -c(r) counts row r's remaining entries, x(r) is the XOR of their
    // columns; a row with one entry left knows its column. c threads the
    // stack of such rows (c(r) >= -1: on the stack or done).
    KrBuffer<std::int64_t> c(n, true);
    KrBuffer<krIndex> x(n, true);
    for (std::size_t j = 0; j < n; ++j)
        for (krIndex k = jc[j]; k < jc[j + 1]; ++k) {
            --c[ir[k]];
            x[ir[k]] ^= j;
        }
    std::int64_t head = -1;
    for (std::size_t r = 0; r < n; ++r) {
        if (c[r] == 0) return nullptr;
        if (c[r] == -1) {
            // From here on c[r] is the link to the next stacked row, with -1 at the bottom. Links
            // are at least -1 and waiting rows hold -2 or less, so one array can serve as counter
            // and list.
            c[r] = head;
            head = static_cast<std::int64_t>(r);
        }
    }
    KrBuffer<krIndex> perm(n);
    for (std::size_t step = 0; step < n; ++step) {
        if (head == -1) return nullptr;
        const krIndex r = static_cast<krIndex>(head);
        head = c[r];
        const krIndex j = x[r];
        perm[j] = r;
        for (krIndex k = jc[j]; k < jc[j + 1]; ++k) {
            const krIndex s = ir[k];
            if (s == r) continue;
            // Row s is down to one entry too, and it is this one in column j. Rows r and s would
            // need the same pivot column, so no permutation exists.
            if (c[s] >= -1) return nullptr;
            // Takes column j out of row s: the count moves toward zero and the XOR cancels j. With
            // columns 2 and 5 left, x[s] is 7, and 7 ^ 2 leaves 5.
            ++c[s];
            x[s] ^= j;
            if (c[s] == -1) {
                c[s] = head;
                head = static_cast<std::int64_t>(s);
            }
        }
    }
    return perm.release();
}

krIndex* inversePermutation(const krIndex* p, std::size_t n) {
    // For p = {2, 0, 1} the result is {1, 2, 0}. p must hold each of 0 to n - 1 once, otherwise q
    // is not fully written.
    KrBuffer<krIndex> q(n);
    for (std::size_t i = 0; i < n; ++i) q[p[i]] = i;
    return q.release();
}

// ---------------------------------------------------------------- solvers
void diagonalSolve(const krArray* A, const krArray* B, krArray** X, double* rcond) {
    const std::size_t n = krGetN(A), nb = krGetN(B);
    const krIndex* jc = krGetJc(A);
    const double* ar = krGetPr(A);
    const double* ai = krGetPi(A);
    const bool complexA = ai != nullptr;
    double r = 0;
    // In a diagonal matrix, n entries mean that no column is empty, so entry k is the pivot of
    // column k and the values can be indexed by row. With fewer entries a pivot is missing and r
    // stays 0.
    if (krGetNumNonZeroEl(A) >= n) {
        PivotRange range{HUGE_VAL, -HUGE_VAL};
        for (std::size_t k = 0; k < n; ++k) range.add(complexA ? muFdlibm_hypot(ar[k], ai[k]) : std::fabs(ar[k]));
        // An infinite maximum gives 0 instead of the NaN of Inf / Inf. The test also catches a
        // range that received no value, whose max is still -HUGE_VAL.
        r = (range.max == 0 || krIsInf(range.max)) ? 0.0 : range.min / range.max;
    }
    *rcond = r;
    // The sparse path visits only the stored entries of B, which is enough while no pivot is zero.
    // With a zero or missing pivot even a zero of B turns into 0 / 0 = NaN, so the full path below
    // handles that case.
    if (krIsSparse(B) && r != 0) {
        const bool complex = complexA || krIsComplex(B);
        OwnedArray out(krCreateSparse_730(n, nb, krGetNzmax(B), complex ? krCOMPLEX : krREAL));
        const krIndex* bjc = krGetJc(B);
        const krIndex* bir = krGetIr(B);
        const double* br = krGetPr(B);
        const double* bi = krGetPi(B);
        krIndex* xjc = krGetJc(out.get());
        krIndex* xir = krGetIr(out.get());
        double* xr = krGetPr(out.get());
        double* xi = krGetPi(out.get());
        std::size_t count = 0;
        for (std::size_t j = 0; j < nb; ++j) {
            for (krIndex k = bjc[j]; k < bjc[j + 1]; ++k) {
                const krIndex row = bir[k];
                double re = br[k], im = bi ? bi[k] : 0.0;
                if (complexA)
                    divide(re, im, ar[row], ai[row]);
                else {
                    re /= ar[row];
                    im /= ar[row];
                }
                // Quotients that are exactly zero are not stored, so count never exceeds the nzmax
                // of B that was allocated.
                if (re == 0 && (!complex || im == 0)) continue;
                xir[count] = row;
                xr[count] = re;
                if (xi) xi[count] = im;
                ++count;
            }
            xjc[j + 1] = count;
        }
        *X = out.release();
        return;
    }
    OwnedArray full(fullCopy(B));
    // Complex pivots give complex quotients even for a real B, so the imaginary part must exist
    // before its pointer is fetched.
    if (complexA && !krGetPi(full.get())) ensureImag(full.get());
    double* xr = krGetPr(full.get());
    double* xi = krGetPi(full.get());
    for (std::size_t c = 0; c < nb; ++c)
        for (std::size_t j = 0; j < n; ++j) {
            double& re = xr[j + c * n];
            double im = xi ? xi[j + c * n] : 0.0;
            // An empty column counts as a zero pivot. The lookup goes through jc because, with
            // columns missing, the value at index j need not belong to column j.
            const bool empty = jc[j] == jc[j + 1];
            const double dr = empty ? 0.0 : ar[jc[j]], di = empty || !complexA ? 0.0 : ai[jc[j]];
            if (complexA || (empty && xi)) {
                divide(re, im, dr, di);
            } else {
                re /= dr;
                im /= dr;
            }
            if (xi) xi[j + c * n] = im;
        }
    *X = likeB(full.release(), B);
}

// Eliminates without row exchanges, for one right-hand side. Returns 0 with X and rcond set, or
// the step whose multiplier was refused, with both unwritten. For A = [4 1; 2 3] and B = [5; 5], m
// is 0.5, u is {4, 2.5}, x[1] = 2.5 / 2.5 = 1, x[0] = (5 - 1) / 4 = 1 and rcond is 2.5 / 4 =
// 0.625.
int tridiagonalSolve(const krArray* A, const krArray* B, krArray** X, double* rcond) {
    const std::size_t n = krGetN(A);
    OwnedArray full(fullCopy(B));
    spTrace(KORVEL_SP "is it ok to solve real tridiagonal A without pivoting?");
    const krIndex* jc = krGetJc(A);
    const double* a = krGetPr(A);
    // Column 0 starts with its diagonal, while each later column starts with the entry above it,
    // which shifts the others by one. The offsets hold only when every band position is stored.
    auto diag = [&](std::size_t j) { return a[j == 0 ? 0 : jc[j] + 1]; };
    auto below = [&](std::size_t j) { return a[j == 0 ? 1 : jc[j] + 2]; };  // a(j+1, j)
    auto above = [&](std::size_t j) { return a[jc[j]]; };                   // a(j-1, j)
    double* x = krGetPr(full.get());
    KrBuffer<double> u(n, true);
    u[0] = diag(0);
    PivotRange range{std::fabs(u[0]), std::fabs(u[0])};
    // The first step whose multiplier failed (|m| > 1 or NaN) ends the
    // elimination; its index is the result.
    std::size_t failedAt = 0;
    bool failed = false;
    for (std::size_t k = 1; k < n && !failed; ++k) {
        const double m = below(k - 1) / u[k - 1];
        u[k] = diag(k) - m * above(k);
        x[k] = x[k] - m * x[k - 1];
        range.add(std::fabs(u[k]));
        // While |m| <= 1, partial pivoting would not exchange these rows either, so leaving it out
        // changes nothing. A zero pivot makes m infinite or NaN and stops the loop as well.
        failed = std::fabs(m) > 1 || std::isnan(m);
        if (failed) failedAt = k;
    }
    if (failed) {
        spTrace(" no,\n     tridiagonal solve failed at pivot %d.\n", narrowToInt32(failedAt));
        return narrowToInt32(failedAt);
    }
    *rcond = range.min / range.max;
    x[n - 1] = x[n - 1] / u[n - 1];
    for (std::size_t k = n - 1; k-- > 0;) x[k] = (x[k] - above(k + 1) * x[k + 1]) / u[k];
    spTrace(" yes.\n");
    *X = likeB(full.release(), B);
    return 0;
}

int bandedSolve(std::size_t lower, std::size_t upper, const krArray* A, const krArray* B, krArray** X,
                double* rcond) {
    spTrace(KORVEL_SP "is LAPACK's banded solver successful?");
    using Z = std::complex<double>;
    const std::size_t n = krGetN(A), nb = krGetN(B);
    const int N = toLapackInt(n), KL = toLapackInt(lower), KU = toLapackInt(upper), NRHS = toLapackInt(nb);
    // gbtrf needs lower extra rows at the top for the fill caused by row exchanges, so A(i, j)
    // goes to row lower + upper + i - j of column j. For lower = 1 and upper = 2, ldab is 5 and
    // the diagonal lies in row 3.
    const std::size_t ldab = 2 * lower + upper + 1;
    const int LDAB = toLapackInt(ldab);
    const bool complexA = krGetPi(A) != nullptr;
    const krIndex* jc = krGetJc(A);
    const krIndex* ir = krGetIr(A);
    const double* ar = krGetPr(A);
    const double* ai = krGetPi(A);
    krCheckMN(n, ldab, complexA ? sizeof(Z) : sizeof(double));
    KrBuffer<int> pivots(n, true);
    int info = 0;
    PivotRange range = realMaxRange();
    OwnedArray out;
    if (complexA) {
        OwnedArray fullB(fullCopy(B));
        KrBuffer<Z> w = KrBuffer<Z>::adopt(copyToInterleaved<double>(fullB.get(), n, nb));
        KrBuffer<Z> ab(n * ldab, true);
        for (std::size_t c = 0; c < n; ++c)
            for (krIndex k = jc[c]; k < jc[c + 1]; ++k) ab[lower + upper + ir[k] - c + c * ldab] = Z(ar[k], ai[k]);
        Lapack<Z>::gbtrf(&N, &N, &KL, &KU, ab.get(), &LDAB, pivots.get(), &info);
        // After gbtrf this row holds the diagonal of U. A positive info reports an exactly zero
        // pivot: rcond becomes 0, the solve still runs, and gbtrs sets info anew.
        for (std::size_t c = 0; c < n && info <= 0; ++c) range.add(std::abs(ab[lower + upper + c * ldab]));
        *rcond = info > 0 ? 0.0 : range.ratio();
        Lapack<Z>::gbtrs("N", &N, &KL, &KU, &NRHS, ab.get(), &LDAB, pivots.get(), w.get(), &N, &info);
        out.reset(createFromInterleaved<double>(w.get(), n, n, nb));
    } else {
        out.reset(fullCopy(B));
        KrBuffer<double> ab(n * ldab, true);
        for (std::size_t c = 0; c < n; ++c)
            for (krIndex k = jc[c]; k < jc[c + 1]; ++k) ab[lower + upper + ir[k] - c + c * ldab] = ar[k];
        Lapack<double>::gbtrf(&N, &N, &KL, &KU, ab.get(), &LDAB, pivots.get(), &info);
        for (std::size_t c = 0; c < n && info <= 0; ++c) range.add(std::fabs(ab[lower + upper + c * ldab]));
        *rcond = info > 0 ? 0.0 : range.ratio();
        Lapack<double>::gbtrs("N", &N, &KL, &KU, &NRHS, ab.get(), &LDAB, pivots.get(), krGetPr(out.get()), &N,
                              &info);
        // A real A acts on the two parts of B separately, so the imaginary part is a second real
        // solve with the same factors.
        if (krGetPi(out.get()))
            Lapack<double>::gbtrs("N", &N, &KL, &KU, &NRHS, ab.get(), &LDAB, pivots.get(), krGetPi(out.get()), &N,
                                  &info);
    }
    if (info != 0) return info;
    *X = likeB(out.release(), B);
    return 0;
}

namespace {

// A full solve with a triangular A whose diagonal is the first (lower) or
// last (upper) stored entry of each column.
krArray* triangularFullSolve(const krArray* A, const krArray* B, double* rcond, bool upper) {
    // Substitutes column by column: once x[j] is divided by its pivot it is final, and its
    // multiples are subtracted from the other rows of column j. The pivot is found by position
    // alone, so A must have the shape triangularShape reports, with no empty column.
    const std::size_t n = krGetN(A);
    if (krGetM(A) != n) krErrMsg(6);
    if (krGetM(B) != n) krErrMsg(10);
    const std::size_t nb = krGetN(B);
    OwnedArray X(krDuplicateArray(B));
    const krIndex* jc = krGetJc(A);
    const krIndex* ir = krGetIr(A);
    const double* ar = krGetPr(A);
    const double* ai = krGetPi(A);
    const bool complexA = ai != nullptr;
    KrBuffer<double> zeros;
    double* xr = krGetPr(X.get());
    double* xi = krGetPi(X.get());
    // A real B under a complex A gets a zero imaginary part to work in. It joins X only after the
    // solve, when release() hands the block over.
    if (complexA && !xi) {
        zeros = KrBuffer<double>(n * nb, true);
        xi = zeros.get();
    }
    auto diagonalAt = [&](std::size_t j) { return upper ? jc[j + 1] - 1 : jc[j]; };
    PivotRange range = realMaxRange();
    for (std::size_t j = 0; j < n; ++j) {
        const krIndex d = diagonalAt(j);
        range.add(complexA ? std::fabs(ar[d]) + std::fabs(ai[d]) : std::fabs(ar[d]));
    }
    for (std::size_t c = 0; c < nb; ++c) {
        double* x = xr + c * n;
        double* y = xi ? xi + c * n : nullptr;
        for (std::size_t step = 0; step < n; ++step) {
            const std::size_t j = upper ? n - 1 - step : step;
            const krIndex d = diagonalAt(j);
            if (complexA) {
                divide(x[j], y[j], ar[d], ai[d]);
            } else {
                x[j] /= ar[d];
                if (y) y[j] /= ar[d];
            }
            for (krIndex k = jc[j]; k < jc[j + 1]; ++k) {
                if (k == d) continue;
                const krIndex r = ir[k];
                if (complexA) {
                    x[r] -= ar[k] * x[j] - ai[k] * y[j];
                    y[r] -= ar[k] * y[j] + ai[k] * x[j];
                } else {
                    x[r] -= ar[k] * x[j];
                    if (y) y[r] -= ar[k] * y[j];
                }
            }
        }
    }
    if (zeros.get()) krSetPi(X.get(), zeros.release());
    *rcond = range.ratio();
    return X.release();
}

// Depth-first search from r in A's graph (edges from a column to its rows),
// marking through the accumulator's flags; every node is listed with value
// 0 when its search finishes, so the list ends in reverse topological order.
void sparseReach(std::size_t r, const krArray* A, SparseAccumulator& w, krIndex* predecessor, krIndex* next) {
    // Iterative, so a long chain does not use up the call stack: predecessor keeps the way back
    // and next the place where a column's scan resumes. For a chain 0, 1, 2 entered at 0, nodes
    // finish as 2, 1, 0, and reading the list from its end gives the solve order 0, 1, 2.
    const std::size_t n = krGetN(A);
    unsigned char* marked = w.flags();
    if (r >= n || marked[r]) return;
    const krIndex* jc = krGetJc(A);
    const krIndex* ir = krGetIr(A);
    marked[r] = 1;
    predecessor[r] = kNone;
    next[r] = jc[r];
    std::size_t current = r;
    for (;;) {
        bool descended = false;
        for (krIndex p = next[current]; p < jc[current + 1]; ++p) {
            const krIndex k = ir[p];
            if (k >= n || marked[k]) continue;
            next[current] = p + 1;
            predecessor[k] = current;
            marked[k] = 1;
            next[k] = jc[k];
            current = k;
            descended = true;
            break;
        }
        if (descended) continue;
        next[current] = jc[current + 1];
        w.appendZero(current);
        current = predecessor[current];
        if (current == kNone) return;
    }
}

}  // namespace

krArray* upperTriangularSolve(const krArray* A, const krArray* B, double* rcond) {
    return triangularFullSolve(A, B, rcond, true);
}

krArray* lowerTriangularSolve(const krArray* A, const krArray* B, double* rcond) {
    return triangularFullSolve(A, B, rcond, false);
}

void triangularSolve(const krArray* A, const krArray* B, krArray** X, double* rcond, bool isUpper) {
    spTrace(" yes.\n" KORVEL_SP "do a triangular solve.\n");
    // sptsolve searches each column for its diagonal and orders the unknowns itself, so only the
    // full solves need isUpper.
    if (krIsSparse(B))
        *X = sptsolve(A, B, rcond);
    else
        *X = isUpper ? upperTriangularSolve(A, B, rcond) : lowerTriangularSolve(A, B, rcond);
}

// For each column of B, solves only for the unknowns that sparseReach lists. A need not be stored
// in triangular order: it is enough that the pivots lie on the diagonal and the graph has no cycle
// through several columns. rcond covers just the pivots that some column of B reaches.
krArray* sptsolve(const krArray* A, const krArray* B, double* rcond) {
    const std::size_t n = krGetN(A), nb = krGetN(B);
    if (krGetM(A) != n) krErrMsg(6);
    if (krGetM(B) != n) krErrMsg(10);
    const bool complex = krIsComplex(A) || krIsComplex(B);
    KrBuffer<double> zerosA, zerosB;
    const double* ai = krGetPi(A);
    const double* bi = krGetPi(B);
    if (complex && !ai) {
        zerosA = KrBuffer<double>(krGetNzmax(A), true);
        ai = zerosA.get();
    }
    if (complex && !bi) {
        zerosB = KrBuffer<double>(krGetNzmax(B), true);
        bi = zerosB.get();
    }
    const krIndex* ajc = krGetJc(A);
    const krIndex* air = krGetIr(A);
    const double* ar = krGetPr(A);
    const krIndex* bjc = krGetJc(B);
    const krIndex* bir = krGetIr(B);
    const double* br = krGetPr(B);

    OwnedArray X(krCreateSparse_730(n, nb, krGetNzmax(B), complex ? krCOMPLEX : krREAL));
    krGetJc(X.get())[0] = 0;
    SparseAccumulator w(n, complex);
    KrBuffer<krIndex> predecessor(n), next(n);
    PivotRange range = realMaxRange();
    for (std::size_t i = 0; i < nb; ++i) {
        w.clear();
        // The reach is complete before any value is added, so every row the updates can touch is
        // already listed and the list does not grow during the loop below.
        for (krIndex k = bjc[i]; k < bjc[i + 1]; ++k) sparseReach(bir[k], A, w, predecessor.get(), next.get());
        w.scatterAdd(br + bjc[i], complex ? bi + bjc[i] : nullptr, bir + bjc[i], bjc[i + 1] - bjc[i]);
        for (std::size_t q = w.count(); q-- > 0;) {
            const krIndex j = w.list()[q];
            // Without a stored diagonal entry both parts stay 0. The division is then by zero, and
            // the range records a zero pivot, which makes rcond 0.
            double dr = 0, di = 0;
            for (krIndex k = ajc[j]; k < ajc[j + 1]; ++k)
                if (air[k] == j) {
                    dr = ar[k];
                    di = complex ? ai[k] : 0.0;
                    break;
                }
            double xr = w.valueAt(j), xi = w.imagValueAt(j);
            if (complex) {
                divide(xr, xi, dr, di);
                range.add(std::fabs(dr) + std::fabs(di));
            } else {
                xr /= dr;
                range.add(std::fabs(dr));
            }
            const krIndex start = ajc[j], count = ajc[j + 1] - ajc[j];
            // The update runs over the whole column, diagonal included, and so disturbs row j. The
            // set() after it puts the solution back, which is why the two calls must keep this
            // order.
            w.scatterAxpy(-xr, -xi, ar + start, complex ? ai + start : nullptr, air + start, count);
            w.set(j, xr, xi);
        }
        krIndex* jc = krGetJc(X.get());
        const std::size_t capacity = krGetNzmax(X.get());
        // w.count() is an upper bound, since gatherSorted drops exact zeros. With capacity 10, 6
        // entries written and 8 listed, 14 exceeds 10 and the capacity grows to 1.5 * 10 + 8 = 23.
        if (jc[i] + w.count() > capacity) {
            spTrace(KORVEL_SP "sprealloc in sptsolve: %d %d %d", narrowToInt32(nb), narrowToInt32(n),
                    narrowToInt32(capacity));
            const double grown = 1.5 * static_cast<double>(capacity) + static_cast<double>(w.count());
            if (!(grown <= static_cast<double>(std::numeric_limits<std::int32_t>::max()))) krErrMsg(74);
            const std::size_t newCapacity = static_cast<std::size_t>(grown);
            spTrace(" %Iu\n", newCapacity);
            reallocSparse(X.get(), newCapacity);
            // Resizing may move the blocks of X, so the pointer taken before it is fetched again.
            jc = krGetJc(X.get());
        }
        const std::size_t written =
            w.gatherSorted(krGetPr(X.get()) + jc[i], complex ? krGetPi(X.get()) + jc[i] : nullptr, krGetIr(X.get()) + jc[i]);
        jc[i + 1] = jc[i] + written;
    }
    *rcond = range.ratio();
    return X.release();
}

void permuteAndSolve(const krArray* A, const krArray* B, const krIndex* perm, krArray** X, double* rcond) {
    spTrace(" yes.\n" KORVEL_SP "permute and solve.\n");
    const std::size_t n = krGetN(A);
    // Row perm[j] of A moves to position j, which puts each pivot on the diagonal where sptsolve
    // looks for it. The rows of B move the same way, so the unknowns keep their order and X needs
    // no permutation back.
    OwnedArray PA(krSparseReference(A, perm, n, nullptr, n));
    Converted sparseB = mustBeSparse(B);
    OwnedArray PB(krSparseReference(sparseB.get(), perm, n, nullptr, krGetN(B)));
    OwnedArray out(sptsolve(PA.get(), PB.get(), rcond));
    *X = krIsSparse(B) ? out.release() : krMustBeFull(out.get());
}

}  // namespace korvel::numfactor
