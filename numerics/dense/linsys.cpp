// The dense linear-system engine: the decision between the solvers, the
// symmetric test, Cholesky, rook-pivoting LDL, LU and least squares with a
// rank decision.
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "gateway.h"
#include "lapack.h"
#include "linsys.h"
#include "mathcore.h"
#include "structure_kernels.h"

namespace korvel::numfactor {

namespace {

// Used only where A is complex: LAPACK then needs A and B in one std::complex buffer of leading
// dimension ld, while the krArray keeps real and imaginary parts in separate arrays.
template <class R>
KrBuffer<std::complex<R>> interleaved(const krArray* A, std::size_t ld, std::size_t ncols) {
    return KrBuffer<std::complex<R>>::adopt(copyToInterleaved<R>(A, ld, ncols));
}

// Calls solve(part) on X's real part and, when present, its imaginary part.
template <class R, class F>
void onEachPart(krArray* X, F&& solve) {
    // solve works in place, so X must already hold a copy of the right-hand sides in element type
    // R. With a real A, the real and imaginary parts of B are independent systems that share one
    // factorization.
    solve(static_cast<R*>(krGetData(X)));
    if (void* i = krGetImagData(X)) solve(static_cast<R*>(i));
}

// The order decides which error shows when both conditions fail: here the row mismatch (10) wins,
// while solveLU tests squareness (6) first.
void checkRowsThenSquare(const krArray* A, const krArray* B) {
    if (krGetM(A) != krGetM(B)) krErrMsg(10);
    if (krGetM(A) != krGetN(A)) krErrMsg(6);
}

}  // namespace

// --------------------------------------------------------------- Cholesky

template <class R>
int solveCholesky(const krArray* A, const krArray* B, krArray** X, R* rcond) {
    // Factors a copy of A as U'U and solves from it. Only the upper triangle is passed to LAPACK,
    // so the caller must already have shown that A is Hermitian. A return of 1 means the
    // factorization broke down; A and *X are then untouched, and another solver can start afresh.
    checkRowsThenSquare(A, B);
    // LAPACK rejects a leading dimension below 1, so an empty system still passes ld = 1.
    const std::size_t n = krGetN(A), nrhs = krGetN(B), ld = std::max<std::size_t>(n, 1);
    const int ni = toLapackInt(n), nrhsi = toLapackInt(nrhs), ldi = toLapackInt(ld);
    int info = 0;
    if (krIsComplex(A)) {
        using L = Lapack<std::complex<R>>;
        auto a = interleaved<R>(A, ld, n);
        auto b = interleaved<R>(B, ld, nrhs);
        // pocon needs 2n complex entries; lanhe borrows the same memory as its n real ones.
        KrBuffer<std::complex<R>> work(2 * n);
        // The norm has to be taken before potrf, which overwrites a with the factor; pocon later
        // combines the two into rcond.
        const R anorm = L::lanhe("1", "U", &ni, a.get(), &ldi, reinterpret_cast<R*>(work.get()));
        L::potrf("U", &ni, a.get(), &ldi, &info);
        if (info != 0) return 1;
        L::potrs("U", &ni, &nrhsi, a.get(), &ldi, b.get(), &ldi, &info);
        KrBuffer<R> rwork(n);
        L::pocon("U", &ni, a.get(), &ldi, &anorm, rcond, work.get(), rwork.get(), &info);
        *X = createFromInterleaved<R>(b.get(), ld, n, nrhs);
    } else {
        using L = Lapack<R>;
        KrBuffer<R> a = realCopy<R>(A);
        KrBuffer<R> work(3 * n);
        const R anorm = L::lanhe("1", "U", &ni, a.get(), &ldi, work.get());
        L::potrf("U", &ni, a.get(), &ldi, &info);
        // Leaves before B is copied, so a matrix that is not positive definite costs only the
        // attempted factorization.
        if (info != 0) return 1;
        OwnedArray x(krCreateDeepCopy(B));
        onEachPart<R>(x.get(), [&](R* part) { L::potrs("U", &ni, &nrhsi, a.get(), &ldi, part, &ldi, &info); });
        KrBuffer<int> iwork(n);
        L::pocon("U", &ni, a.get(), &ldi, &anorm, rcond, work.get(), iwork.get(), &info);
        *X = x.release();
    }
    krFreeImagIfZero(*X);
    return 0;
}
template int solveCholesky<float>(const krArray*, const krArray*, krArray**, float*);
template int solveCholesky<double>(const krArray*, const krArray*, krArray**, double*);

// ------------------------------------------------------ rook-pivoting LDL

namespace {

template <class E, class R>
void rookLDL(E* a, int n, int ld, const krArray* B, int nrhs, krArray** X, R* rcond, bool complexB,
             E* b /* interleaved B for a complex A, else null */) {
    using L = Lapack<E>;
    // Factors a in place, estimates rcond and solves. A complex A solves in the interleaved b,
    // whereas a real A solves in a deep copy of B, one part at a time.
    KrBuffer<int> ipiv(static_cast<std::size_t>(n));
    int info = 0;
    E query(0);
    const int minusOne = -1;
    // A length of -1 makes this a workspace query: the best length comes back in query and a is
    // not factored.
    L::rookTrf("L", &n, a, &ld, ipiv.get(), &query, &minusOne, &info);
    // The floor of 2n is there for rookCon, which shares this buffer and needs 2n entries whatever
    // length the factorization asks for.
    const int lwork = std::max(2 * n, workspaceLength(query));
    KrBuffer<E> work(static_cast<std::size_t>(lwork));
    const R anorm = L::lanhe("1", "L", &n, a, &ld, reinterpret_cast<R*>(work.get()));
    L::rookTrf("L", &n, a, &ld, ipiv.get(), work.get(), &lwork, &info);
    // A positive info reports an exactly zero block in D. The condition estimate is skipped and
    // rcond becomes 0, but the solve below still runs, so *X is set and the caller can warn from
    // rcond.
    if (info <= 0) {
        if constexpr (L::isComplex) {
            L::rookCon("L", &n, a, &ld, ipiv.get(), &anorm, rcond, work.get(), &info);
        } else {
            KrBuffer<int> iwork(static_cast<std::size_t>(n));
            L::rookCon("L", &n, a, &ld, ipiv.get(), &anorm, rcond, work.get(), iwork.get(), &info);
        }
    } else {
        *rcond = R(0);
    }
    if constexpr (L::isComplex) {
        (void)B;
        (void)complexB;
        L::rookTrs("L", &n, &nrhs, a, &ld, ipiv.get(), b, &ld, &info);
        *X = createFromInterleaved<R>(b, static_cast<std::size_t>(ld), static_cast<std::size_t>(n),
                                      static_cast<std::size_t>(nrhs));
    } else {
        (void)b;
        (void)complexB;
        OwnedArray x(krCreateDeepCopy(B));
        onEachPart<R>(x.get(), [&](R* part) { L::rookTrs("L", &n, &nrhs, a, &ld, ipiv.get(), part, &ld, &info); });
        *X = x.release();
    }
}

}  // namespace

template <class R>
int solveRookLDL(const krArray* A, const krArray* B, krArray** X, R* rcond) {
    // Unlike solveCholesky, this has no failure return: a singular matrix shows up as rcond = 0.
    checkRowsThenSquare(A, B);
    const std::size_t n = krGetN(A), nrhs = krGetN(B), ld = std::max<std::size_t>(n, 1);
    const int ni = toLapackInt(n), nrhsi = toLapackInt(nrhs), ldi = toLapackInt(ld);
    if (krIsComplex(A)) {
        auto a = interleaved<R>(A, ld, n);
        auto b = interleaved<R>(B, ld, nrhs);
        rookLDL<std::complex<R>, R>(a.get(), ni, ldi, B, nrhsi, X, rcond, krIsComplex(B), b.get());
    } else {
        KrBuffer<R> a = realCopy<R>(A);
        rookLDL<R, R>(a.get(), ni, ldi, B, nrhsi, X, rcond, krIsComplex(B), nullptr);
    }
    krFreeImagIfZero(*X);
    return 0;
}
template int solveRookLDL<float>(const krArray*, const krArray*, krArray**, float*);
template int solveRookLDL<double>(const krArray*, const krArray*, krArray**, double*);

// ------------------------------------------------------- symmetric test

template <class R>
int solveSymmetric(const krArray* A, const krArray* B, krArray** X, R* rcond) {
    // Returns 0 when solved, -1 when the symmetric solvers do not apply, and 1 when Cholesky
    // failed with several right-hand sides; leftDivideKernel treats both nonzero values as "try
    // the next solver". A must be square already, because the mirror tests read n by n entries
    // before any solver checks the shape.
    const std::size_t n = krGetN(A);
    const R* ar = realPart<R>(A);
    const R* ai = imagPart<R>(A);
    bool symmetric = allMirrorPairs(n, ar, Mirror::Equal);
    if (symmetric && ai) {
        // A Hermitian matrix has a real diagonal and conjugate mirror entries. For example, rows
        // (2, 1+3i) and (1-3i, 5) pass: the real parts match, the imaginary parts 3 and -3 are
        // negatives, and the diagonal is real.
        for (std::size_t k = 0; k < n && symmetric; ++k) symmetric = ai[k + k * n] == R(0);
        symmetric = symmetric && allMirrorPairs(n, ai, Mirror::Negated);
    }
    if (!symmetric) return -1;
    bool positiveDiagonal = true;
    // A positive diagonal is necessary for positive definiteness but not sufficient, so it only
    // decides whether Cholesky is worth trying. A NaN fails the comparison.
    for (std::size_t k = 0; k < n && positiveDiagonal; ++k) positiveDiagonal = ar[k + k * n] > R(0);
    const bool severalRhs = krGetN(B) >= 2;
    if (positiveDiagonal) {
        // Rows (1, 2) and (2, 1) pass the diagonal test, yet Cholesky meets 1 - 4 = -3 at the
        // second pivot. With one right-hand side control then falls through to LDL; with two or
        // more it returns 1 and the later solvers take over.
        if (solveCholesky<R>(A, B, X, rcond) == 0) return 0;
        if (severalRhs) return 1;
    } else if (severalRhs) {
        return -1;
    }
    return solveRookLDL<R>(A, B, X, rcond);
}
template int solveSymmetric<float>(const krArray*, const krArray*, krArray**, float*);
template int solveSymmetric<double>(const krArray*, const krArray*, krArray**, double*);

// ---------------------------------------------------------------------- LU

template <class R>
void solveLU(const krArray* A, const krArray* B, krArray** X, R* rcond, bool transposed) {
    // Solves AX = B, or A'X = B from the same factors of A when transposed is set, so the
    // transpose is never formed.
    if (krGetM(A) != krGetN(A)) krErrMsg(6);
    if (krGetM(A) != krGetM(B)) krErrMsg(10);
    const std::size_t n = krGetN(A), nrhs = krGetN(B), ld = std::max<std::size_t>(n, 1);
    const int ni = toLapackInt(n), nrhsi = toLapackInt(nrhs), ldi = toLapackInt(ld);
    // The 1-norm of A' is the infinity norm of A, so switching the norm makes rcond describe the
    // system actually solved. For rows (1, 2) and (0, 3), the infinity norm is 3, which equals the
    // largest column sum of A', while the 1-norm of A is 5.
    const char* norm = transposed ? "I" : "1";
    // "C" is the conjugate transpose; for real element types it is the plain transpose.
    const char* trans = transposed ? "C" : "N";
    KrBuffer<int> ipiv(n);
    int info = 0;
    if (krIsComplex(A)) {
        using L = Lapack<std::complex<R>>;
        auto a = interleaved<R>(A, ld, n);
        auto b = interleaved<R>(B, ld, nrhs);
        KrBuffer<std::complex<R>> work(3 * n);
        KrBuffer<R> rwork(2 * n);
        const R anorm = L::lange(norm, &ni, &ni, a.get(), &ldi, reinterpret_cast<R*>(work.get()));
        L::getrf(&ni, &ni, a.get(), &ldi, ipiv.get(), &info);
        // A positive info means U has an exactly zero pivot. gecon is skipped and rcond set to 0,
        // yet getrs still runs, so the caller receives a result together with the singularity
        // warning.
        if (info <= 0) {
            L::gecon(norm, &ni, a.get(), &ldi, &anorm, rcond, work.get(), rwork.get(), &info);
        } else {
            *rcond = R(0);
        }
        L::getrs(trans, &ni, &nrhsi, a.get(), &ldi, ipiv.get(), b.get(), &ldi, &info);
        *X = createFromInterleaved<R>(b.get(), ld, n, nrhs);
    } else {
        using L = Lapack<R>;
        KrBuffer<R> a = realCopy<R>(A);
        KrBuffer<R> work(4 * n);
        KrBuffer<int> iwork(n);
        const R anorm = L::lange(norm, &ni, &ni, a.get(), &ldi, work.get());
        L::getrf(&ni, &ni, a.get(), &ldi, ipiv.get(), &info);
        if (info <= 0) {
            L::gecon(norm, &ni, a.get(), &ldi, &anorm, rcond, work.get(), iwork.get(), &info);
        } else {
            *rcond = R(0);
        }
        // The factors in a and ipiv are only read from here on, which lets both parts of a complex
        // B reuse them.
        OwnedArray x(krCreateDeepCopy(B));
        onEachPart<R>(x.get(),
                      [&](R* part) { L::getrs(trans, &ni, &nrhsi, a.get(), &ldi, ipiv.get(), part, &ldi, &info); });
        *X = x.release();
    }
    krFreeImagIfZero(*X);
}
template void solveLU<float>(const krArray*, const krArray*, krArray**, float*, bool);
template void solveLU<double>(const krArray*, const krArray*, krArray**, double*, bool);

// ----------------------------------------------------------- least squares

namespace {

template <class R>
constexpr int workspaceCap(bool complex) {
    // Each cap times its element size stays just under 2^32 bytes: 1073741823 * 4 = 4294967292 for
    // real float, and 268435455 * 16 = 4294967280 for complex double.
    if constexpr (std::is_same_v<R, float>) {
        return complex ? 536870911 : 1073741823;
    } else {
        return complex ? 268435455 : 536870911;
    }
}

// The least-squares workspace: the optimal length when memory allows, else
// the minimal one (whose failure raises the out-of-memory error).
template <class E>
class Workspace {
public:
    Workspace(int length, int minimal) : length_(length) {
        if (length > minimal) {
            p_ = static_cast<E*>(krMallocEx(static_cast<std::size_t>(length) * sizeof(E)));
            if (p_ != nullptr) return;
            // length_ must shrink along with the allocation, since LAPACK is told length() and
            // would otherwise write past the smaller block.
            length_ = minimal;
        }
        p_ = static_cast<E*>(krMallocExCheck(static_cast<std::size_t>(length_) * sizeof(E)));
    }
    ~Workspace() { krFreeEx(p_); }
    // The object owns p_, so a copy would free the same block twice.
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    E* get() const { return p_; }
    int length() const { return length_; }

private:
    E* p_ = nullptr;
    int length_;
};

template <class R>
R magnitudeOf(const R& x) {
    return std::fabs(x);
}
template <class R>
R magnitudeOf(const std::complex<R>& z) {
    // Sums the absolute parts instead of taking the modulus, which avoids a square root: 3+4i
    // gives 7, not 5. The rank test uses this measure on both sides of its comparison.
    return std::fabs(z.real()) + std::fabs(z.imag());
}

// E is the element type of A's work copy; parts are the right-hand sides to
// solve (one interleaved buffer for a complex A; the real and, when present,
// imaginary parts of B for a real A).
template <class E, class R>
void leastSquaresKernel(E* a, std::size_t m, std::size_t n, std::size_t nrhs, E* parts[2], LeastSquaresInfo* info,
                        int jpvtOut[], std::size_t* rankOut) {
    using L = Lapack<E>;
    // Factors A with column pivoting as QR, applies Q' to each right-hand side, picks the rank
    // from R's diagonal and back-substitutes with the leading rank by rank triangle. On return the
    // first rank rows of each part hold the solution in pivoted order; the caller undoes the
    // permutation through jpvtOut.
    const std::size_t k = std::min(m, n);
    const int mi = toLapackInt(m), ni = toLapackInt(n), nrhsi = toLapackInt(nrhs), ki = toLapackInt(k);
    const int lda = toLapackInt(std::max<std::size_t>(m, 1));
    KrBuffer<E> tau(k);
    KrBuffer<R> rwork(L::isComplex ? 2 * n : 1);
    // The unitary routine accepts "C" and the real orthogonal one "T", so the letter has to follow
    // the element type.
    const char* qtrans = L::isComplex ? "C" : "T";
    // One buffer serves both geqp3 and unmqr, so the minimum covers the larger need. For a real A
    // with n = 4 and nrhs = 20 it is max(21, 13) = 21.
    const int minimal = L::isComplex ? std::max(nrhsi + 1, ni + 1) : std::max(nrhsi + 1, 3 * ni + 1);
    int lwork = minimal;
    int status = 0;
    if (m != 0 && n != 0) {
        E q1(0), q2(0);
        const int minusOne = -1;
        if constexpr (L::isComplex) {
            L::geqp3(&mi, &ni, a, &lda, jpvtOut, tau.get(), &q1, &minusOne, rwork.get(), &status);
        } else {
            L::geqp3(&mi, &ni, a, &lda, jpvtOut, tau.get(), &q1, &minusOne, &status);
        }
        // Querying with parts[0] is enough, because a second part has the same dimensions.
        L::unmqr("L", qtrans, &mi, &nrhsi, &ki, a, &lda, tau.get(), parts[0], &lda, &q2, &minusOne, &status);
        lwork = std::max({minimal, workspaceLength(q1), workspaceLength(q2)});
        lwork = std::min(lwork, workspaceCap<R>(L::isComplex));
    }
    Workspace<E> work(lwork, minimal);
    // Take the length from work, not lwork: the allocation may have fallen back to the minimum.
    const int lw = work.length();
    if constexpr (L::isComplex) {
        L::geqp3(&mi, &ni, a, &lda, jpvtOut, tau.get(), work.get(), &lw, rwork.get(), &status);
    } else {
        L::geqp3(&mi, &ni, a, &lda, jpvtOut, tau.get(), work.get(), &lw, &status);
    }
    for (int p = 0; p < 2; ++p)
        if (parts[p]) L::unmqr("L", qtrans, &mi, &nrhsi, &ki, a, &lda, tau.get(), parts[p], &lda, work.get(), &lw, &status);

    // Rank decision on the diagonal of R.
    const std::size_t ld = static_cast<std::size_t>(lda);
    // Column pivoting puts the dominant diagonal entry first, so r11 sets the scale of the
    // tolerance. An empty A has no such entry and uses 0.
    const R r11 = k == 0 ? R(0) : magnitudeOf(a[0]);
    const R tol = r11 * static_cast<R>(std::max(m, n)) * epsOf<R>();
    // Counts leading diagonal entries above tol and stops at the first that is not. With m = 3, n
    // = 2, r11 = 10 and an epsilon of 2.2e-16, tol is about 6.6e-15, so a second entry of 1e-15
    // gives rank 1. An all-zero A gives rank 0, as 0 > 0 is false.
    std::size_t rank = 0;
    while (rank < k && magnitudeOf(a[rank + rank * ld]) > tol) ++rank;
    // info is written only on a deficit; otherwise it keeps the full-rank values set by
    // solveLeastSquaresOf.
    if (rank < k) {
        info->rank = static_cast<double>(rank);
        info->tol = static_cast<double>(tol);
    }
    // Restricting the triangular solve to rank rows keeps the negligible pivots out of the
    // divisions.
    const int ranki = toLapackInt(rank);
    const E one(1);
    const int inc = 1;
    for (int p = 0; p < 2; ++p) {
        if (!parts[p]) continue;
        if (nrhs == 1)
            L::trsv("U", "N", "N", &ranki, a, &lda, parts[p], &inc);
        else
            L::trsm("L", "U", "N", "N", &ranki, &nrhsi, &one, a, &lda, parts[p], &lda);
    }
    *rankOut = rank;
}

template <class R>
void solveLeastSquaresOf(const krArray* A, const krArray* B, krArray** X, LeastSquaresInfo* info) {
    const std::size_t m = krGetM(A), n = krGetN(A), mb = krGetM(B), nrhs = krGetN(B);
    if (mb != m) krErrMsg(10);
    const std::size_t k = std::min(m, n);
    *info = LeastSquaresInfo{static_cast<double>(k), static_cast<double>(k), 0.0};
    const std::size_t lda = std::max<std::size_t>(m, 1);
    // geqp3 also reads jpvt on entry, where 0 marks a column free to be pivoted, so the array must
    // not start with arbitrary contents.
    KrBuffer<int> jpvt(n, true);
    std::size_t rank = 0;
    const bool complexResult = krIsComplex(A) || krIsComplex(B);
    // X has n rows while B has m, so the solution cannot be left in B's copy and gets an array of
    // its own. It is complex if either operand is.
    OwnedArray x(krCreateNumericMatrix_730(n, nrhs, classOf<R>, complexResult ? krCOMPLEX : krREAL));
    R* xr = static_cast<R*>(krGetData(x.get()));
    R* xi = static_cast<R*>(krGetImagData(x.get()));
    if (krIsComplex(A)) {
        auto a = interleaved<R>(A, lda, n);
        auto b = interleaved<R>(B, lda, nrhs);
        std::complex<R>* parts[2] = {b.get(), nullptr};
        leastSquaresKernel<std::complex<R>, R>(a.get(), m, n, nrhs, parts, info, jpvt.get(), &rank);
        if (m != 0)
            for (std::size_t c = 0; c < nrhs; ++c)
                for (std::size_t i = 0; i < std::min(rank, n); ++i) {
                    // jpvt is 1-based and names the original column behind pivoted position i.
                    // With jpvt = {3, 1, 2} and rank 2, solution rows 0 and 1 go to rows 2 and 0
                    // of X; row 1 is not written and keeps its value from creation.
                    const std::size_t row = static_cast<std::size_t>(jpvt[i] - 1);
                    xr[row + c * n] = b[i + c * lda].real();
                    xi[row + c * n] = b[i + c * lda].imag();
                }
    } else {
        KrBuffer<R> a = realCopy<R>(A);
        KrBuffer<R> br = realCopy<R>(B);
        // A real B needs no imaginary copy; the single element is a placeholder and parts[1] stays
        // null, so the kernel skips it.
        KrBuffer<R> bi(krIsComplex(B) ? m * nrhs : 1);
        if (krIsComplex(B)) std::copy(imagPart<R>(B), imagPart<R>(B) + m * nrhs, bi.get());
        R* parts[2] = {br.get(), krIsComplex(B) ? bi.get() : nullptr};
        leastSquaresKernel<R, R>(a.get(), m, n, nrhs, parts, info, jpvt.get(), &rank);
        if (m != 0)
            for (std::size_t c = 0; c < nrhs; ++c)
                for (std::size_t i = 0; i < std::min(rank, n); ++i) {
                    const std::size_t row = static_cast<std::size_t>(jpvt[i] - 1);
                    xr[row + c * n] = br[i + c * lda];
                    // xi exists only if the result is complex, which in this branch means B is
                    // complex and bi holds solved values.
                    if (xi) xi[row + c * n] = bi[i + c * lda];
                }
    }
    krFreeImagIfZero(x.get());
    *X = x.release();
}

}  // namespace

void solveLeastSquares(const krArray* A, const krArray* B, krArray** X, LeastSquaresInfo* info) {
    // A's class alone selects the precision, and B's data is then read as that same type, so both
    // must share a class.
    if (krGetClassID(A) == krSINGLE_CLASS)
        solveLeastSquaresOf<float>(A, B, X, info);
    else
        solveLeastSquaresOf<double>(A, B, X, info);
}

// ------------------------------------------------------------------ entry

namespace {

template <class R>
krArray* leftDivideKernel(const krArray* A, const krArray* B, bool transposed) {
    // m and n are the dimensions of the operator applied to X: a 3 by 5 A with transposed set
    // counts as 5 by 3 and needs a B with 5 rows.
    const std::size_t m = transposed ? krGetN(A) : krGetM(A);
    const std::size_t n = transposed ? krGetM(A) : krGetN(A);
    krArray* X = nullptr;
    if (m == n && n == krGetM(B)) {
        R rcond = 0;
        // The solvers run from the most specialised to the general one; a nonzero return passes
        // the system on, and solveLU ends the chain. solveSymmetric takes no transposed flag
        // because a matrix that passes its test equals its own conjugate transpose.
        if (solveTriangular<R>(A, B, &X, &rcond, transposed, kGeneral) != 0 &&
            solveSymmetric<R>(A, B, &X, &rcond) != 0 &&
            solveHessenberg<R>(A, B, &X, &rcond, transposed, false) != 0) {
            solveLU<R>(A, B, &X, &rcond, transposed);
        }
        // Ownership is taken before the warning call, so X is freed if that call leaves by an
        // exception.
        OwnedArray owned(X);
        warnIfSingular<R>(rcond);
        return owned.release();
    }
    // Reached by non-square systems, and by square ones whose B has the wrong row count; the
    // latter fail this test too and end in error 10.
    if (m == krGetM(B)) {
        OwnedArray conjugated;
        // The least-squares path has no transposed mode, so the conjugate transpose is formed
        // explicitly and must stay alive until solveLeastSquares returns.
        if (transposed) conjugated.reset(mathcoreTranspose(A, TranspFcnConjugate));
        LeastSquaresInfo info;
        solveLeastSquares(transposed ? conjugated.get() : A, B, &X, &info);
        OwnedArray owned(X);
        warnRankDeficient(info);
        return owned.release();
    }
    krErrMsg(10);
}

}  // namespace

krArray* kfMatrixLeftDivide(const krArray* A, const krArray* B, bool transposed) {
    // Any class other than single takes the double path, with no further check here.
    if (krGetClassID(A) == krSINGLE_CLASS) return leftDivideKernel<float>(A, B, transposed);
    return leftDivideKernel<double>(A, B, transposed);
}

}  // namespace korvel::numfactor
