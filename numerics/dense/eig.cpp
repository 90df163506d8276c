// eig: eigenvalues and eigenvectors of full matrices (standard and
// generalized problems), and eigenvalues of sparse real symmetric matrices
// through a band reduction of our own.
#include <cmath>
#include <complex>
#include <cstring>

#include "eig_support.h"
#include "gateway.h"
#include "handlers.h"
#include "lapack.h"
#include "libkr.h"
#include "mathutil.h"

namespace korvel::numfactor {

using namespace spectral;

// LAPACK gives a positive info when the iteration fails to converge. That is only a warning here,
// and the callers go on to return what was computed.
void warnEigNoConvergence(int info) {
    if (info > 0) krWarningMsgIdAndTxt("KORVEL:eig:NoConvergence", "EIG did not converge at index = %d.", info);
}

namespace {

// The real routines store a conjugate pair's eigenvectors as two real
// columns x, y; both members get their complex vector x +- iy.
template <class R>
void unpackPairVectors(krArray* V, const R* wi, size_t n) {
    R* vr = realPart<R>(V);
    // The calloc leaves zeros in the columns of real eigenvalues, which the loop doesn't touch. V
    // takes the buffer as its imaginary part, so it isn't freed here.
    R* vi = static_cast<R*>(krCalloc(n * n == 0 ? 1 : n * n, sizeof(R)));
    krSetImagData(V, vi);
    for (size_t j = 0; j < n; ++j) {
        R* rj = vr + j * n;
        R* ij = vi + j * n;
        // LAPACK puts the member with the positive imaginary part first. With wi = {0, 2, -2},
        // column 0 stays real, column 1 takes y from column 2, and column 2 then becomes x - iy.
        // The index tests keep the neighbouring column inside the matrix.
        if (wi[j] > 0 && j + 1 < n) {
            copyBytes(ij, vr + (j + 1) * n, n * sizeof(R));
        } else if (wi[j] < 0 && j > 0) {
            // Column j still holds y here, so it must be negated into the imaginary part before
            // the next line overwrites it with x.
            for (size_t i = 0; i < n; ++i) ij[i] = -rj[i];
            copyBytes(rj, vr + (j - 1) * n, n * sizeof(R));
        }
    }
}

// Real eigenvalues: drops E's imaginary part; complex ones: pairs V's columns.
template <class R>
bool pairUp(krArray* E, krArray* V, const R* wi, size_t n) {
    bool complex = false;
    for (size_t j = 0; j < n && !complex; ++j) complex = wi[j] != 0;
    if (!complex) {
        krSetImagData(E, nullptr);
        return false;
    }
    if (V) unpackPairVectors<R>(V, wi, n);
    return true;
}

// Holds one problem's inputs and output slots; each method solves one kind of problem and fills
// plhs through store. A and B are left unchanged because the LAPACK routines overwrite copies.
// That lets a failed Cholesky attempt be followed by the QZ method on the same run.
template <class R>
struct EigRun {
    using L = Lapack<R>;
    using C = std::complex<R>;
    using LC = Lapack<C>;

    int nlhs;
    krArray** plhs;
    const krArray* A;
    const krArray* B;
    size_t n;
    int N;
    // LAPACK rejects a leading dimension below 1, so this is max(1, n) and differs from N only for
    // an empty matrix. Workspace sizes are computed from it for the same reason.
    int ld;
    bool vectors;
    char jobz;

    krArray* makeE(bool complex) const {
        // With vectors wanted, E is made n-by-n from the start. Most solvers then write the
        // eigenvalues to its first column, and diagonalize moves them to their places.
        return vectors ? newMatrix<R>(n, n, complex) : newMatrix<R>(n, 1, complex);
    }

    // The output order depends on the call: one output is the eigenvalues alone, while two are the
    // vectors first and the eigenvalue matrix second.
    void store(krArray* V, krArray* E) const {
        if (vectors) {
            plhs[0] = V;
            plhs[1] = E;
        } else {
            plhs[0] = E;
        }
    }

    void diagonalize(krArray* E) const {
        if (!vectors) return;
        columnToDiagonal(realPart<R>(E), n);
        if (R* ei = imagPart<R>(E)) columnToDiagonal(ei, n);
    }

    // Standard, real, not symmetric.
    void realGeneral(bool noBalance) {
        krArray* E = makeE(true);
        krArray* V = vectors ? newMatrix<R>(n, n, false) : nullptr;
        Buf<R> a(n * n);
        copyBytes(a.get(), realPart<R>(A), n * n * sizeof(R));
        const int lwork = 34 * ld;
        Buf<R> work(lwork);
        R* wr = realPart<R>(E);
        R* wi = imagPart<R>(E);
        R dummy = 0;
        // Without vectors LAPACK doesn't reference this argument, but it still needs a valid
        // pointer and a leading dimension of at least 1.
        R* v = V ? realPart<R>(V) : &dummy;
        const int ldv = V ? ld : 1;
        const int one = 1;
        int info = 0;
        if (!noBalance) {
            L::geev("N", &jobz, &N, a.get(), &ld, wr, wi, &dummy, &one, v, &ldv, work.get(), &lwork, &info);
        } else {
            // Balancing is part of geev, so leaving it out means running the steps by hand:
            // Hessenberg reduction, QR iteration, then eigenvectors. An active range of 1 to N
            // tells the routines that nothing was balanced.
            const int ilo = 1;
            Buf<R> tau(n);
            L::gehrd(&N, &ilo, &N, a.get(), &ld, tau.get(), work.get(), &lwork, &info);
            if (V) {
                // gehrd leaves its reflectors below the subdiagonal of a. They are copied to v
                // before orghr expands them into Q there, since hseqr needs both the Hessenberg
                // matrix and Q.
                copyBytes(v, a.get(), n * n * sizeof(R));
                L::orghr(&N, &ilo, &N, v, &ld, tau.get(), work.get(), &lwork, &info);
            }
            L::hseqr("S", &jobz, &N, &ilo, &N, a.get(), &ld, wr, wi, v, &ldv, work.get(), &lwork, &info);
            if (V) {
                int m = 0, trevcInfo = 0;
                // Mode "B" multiplies the vectors of the Schur form by the matrix already in v,
                // giving eigenvectors of A itself. trevc scales each so that its largest entry has
                // magnitude 1, whereas geev returns vectors of unit 2-norm.
                L::trevc("R", "B", static_cast<lapack_logical*>(nullptr), &N, a.get(), &ld, &dummy, &one, v, &ld,
                         &N, &m, work.get(), &trevcInfo);
            }
        }
        warnEigNoConvergence(info);
        // The order matters: pairUp reads wi, which points into E, before diagonalize moves the
        // values off the first column.
        pairUp<R>(E, V, wi, n);
        diagonalize(E);
        store(V, E);
    }

    // The real symmetric routines overwrite their matrix with the vectors:
    // with vectors wanted they work in V, a copy of A, else in a scratch copy.
    R* symmetricWork(krArray*& V, Buf<R>& scratch) {
        // V is set only when vectors are wanted, and the caller may then pass an empty scratch
        // buffer. Without vectors the scratch must hold n * n elements.
        if (!vectors) {
            copyBytes(scratch.get(), realPart<R>(A), n * n * sizeof(R));
            return scratch.get();
        }
        V = krDuplicateArray(A);
        return realPart<R>(V);
    }

    // Standard, real symmetric.
    void realSymmetric() {
        krArray* E = makeE(false);
        krArray* V = nullptr;
        Buf<R> copy(vectors ? 0 : n * n);
        R* a = symmetricWork(V, copy);
        const int lwork = 66 * ld;
        Buf<R> work(lwork);
        int info = 0;
        // Only the upper triangle is read, so the matrix must already be known to be symmetric.
        // The eigenvalues come back in ascending order, and a is overwritten with the vectors when
        // jobz is 'V'.
        L::heev(&jobz, "U", &N, a, &ld, realPart<R>(E), work.get(), &lwork, &info);
        warnEigNoConvergence(info);
        diagonalize(E);
        store(V, E);
    }

    // Standard, complex Hermitian.
    void complexHermitian() {
        krArray* E = makeE(false);
        // The arrays keep real and imaginary parts apart while LAPACK wants them interleaved. The
        // buffer adopts the interleaved copy and frees it.
        Buf<C> a = Buf<C>::adopt(copyToInterleaved<R>(A, n, n));
        const int lwork = 34 * ld;
        Buf<C> work(lwork);
        Buf<R> rwork(3 * n);
        int info = 0;
        // A Hermitian matrix has real eigenvalues, which is why E is made without an imaginary
        // part and can receive them directly.
        LC::heev(&jobz, "U", &N, a.get(), &ld, realPart<R>(E), work.get(), &lwork, rwork.get(), &info);
        warnEigNoConvergence(info);
        krArray* V = nullptr;
        if (vectors) {
            diagonalize(E);
            V = createFromInterleaved<R>(a.get(), n, n, n);
        }
        store(V, E);
    }

    // Standard, complex, not Hermitian.
    void complexGeneral(bool noBalance) {
        Buf<C> a = Buf<C>::adopt(copyToInterleaved<R>(A, n, n));
        Buf<C> w(n);
        Buf<C> vbuf(vectors ? n * n : 0);
        const int lwork = 34 * ld;
        Buf<C> work(lwork);
        Buf<R> rwork(2 * n);
        C dummy{};
        const int one = 1;
        const int ldv = vectors ? ld : 1;
        int info = 0;
        if (!noBalance) {
            LC::geev("N", &jobz, &N, a.get(), &ld, w.get(), &dummy, &one, vbuf.get(), &ldv, work.get(), &lwork,
                     rwork.get(), &info);
        } else {
            const int ilo = 1;
            Buf<C> tau(n);
            LC::gehrd(&N, &ilo, &N, a.get(), &ld, tau.get(), work.get(), &lwork, &info);
            if (vectors) {
                copyBytes(vbuf.get(), a.get(), n * n * sizeof(C));
                LC::unghr(&N, &ilo, &N, vbuf.get(), &ld, tau.get(), work.get(), &lwork, &info);
            }
            LC::hseqr("S", &jobz, &N, &ilo, &N, a.get(), &ld, w.get(), vbuf.get(), &ldv, work.get(), &lwork,
                      &info);
            if (vectors) {
                int m = 0, trevcInfo = 0;
                LC::trevc("R", "B", static_cast<const lapack_logical*>(nullptr), &N, a.get(), &ld, &dummy, &one,
                          vbuf.get(), &ld, &N, &m, work.get(), rwork.get(), &trevcInfo);
            }
        }
        warnEigNoConvergence(info);
        if (vectors) {
            krArray* V = createFromInterleaved<R>(vbuf.get(), n, n, n);
            krArray* D = newMatrix<R>(n, n, true);
            R* dr = realPart<R>(D);
            R* di = imagPart<R>(D);
            for (size_t j = 0; j < n; ++j) {
                // A step of n + 1 walks down the diagonal of a column-major matrix; for n = 3 it
                // visits elements 0, 4 and 8. The values come from an interleaved buffer, so
                // they're placed here and not by diagonalize.
                dr[j * (n + 1)] = w.get()[j].real();
                di[j * (n + 1)] = w.get()[j].imag();
            }
            store(V, D);
        } else {
            store(nullptr, createFromInterleaved<R>(w.get(), n, n, 1));
        }
    }

    // Generalized, both symmetric, Cholesky-based. False when B is not
    // positive definite (nothing is left behind then).
    bool realSymmetricPair() {
        Buf<R> b(n * n);
        copyBytes(b.get(), realPart<R>(B), n * n * sizeof(R));
        krArray* E = makeE(false);
        krArray* V = nullptr;
        Buf<R> copy(vectors ? 0 : n * n);
        R* a = symmetricWork(V, copy);
        const int lwork = 34 * ld;
        Buf<R> work(lwork);
        const int itype = 1;
        int info = 0;
        L::hegv(&itype, &jobz, "U", &N, a, &ld, b.get(), &ld, realPart<R>(E), work.get(), &lwork, &info);
        // hegv reports a B that isn't positive definite as N plus the order of the failing leading
        // minor. With N = 4, an info of 6 means the minor of order 2 failed, while 1 to 4 is a
        // convergence failure, which only warns. Both outputs are destroyed since the caller goes
        // on to realPair.
        if (info > N) {
            krDestroyArray(E);
            if (V) krDestroyArray(V);
            return false;
        }
        warnEigNoConvergence(info);
        diagonalize(E);
        store(V, E);
        return true;
    }

    // Generalized, real, by the QZ method.
    void realPair() {
        Buf<R> a(n * n), b(n * n);
        copyBytes(a.get(), realPart<R>(A), n * n * sizeof(R));
        copyBytes(b.get(), realPart<R>(B), n * n * sizeof(R));
        krArray* E = makeE(true);
        krArray* V = vectors ? newMatrix<R>(n, n, false) : nullptr;
        Buf<R> beta(n);
        const int lwork = 39 * ld;
        Buf<R> work(lwork);
        R dummy = 0;
        const int one = 1;
        const int ldv = V ? ld : 1;
        int info = 0;
        L::ggev("N", &jobz, &N, a.get(), &ld, b.get(), &ld, realPart<R>(E), imagPart<R>(E), beta.get(), &dummy, &one,
                V ? realPart<R>(V) : &dummy, &ldv, work.get(), &lwork, &info);
        if (info > 0) krWarningMsgIdAndTxt("KORVEL:eig:NoConvergence", "EIG did not converge at index = %d.", info);
        // The signs of the undivided imaginary parts mark the pairs, so the vectors are unpacked
        // before the loop below divides by beta. The imaginary pointer is fetched again afterwards
        // because pairUp may have dropped it.
        pairUp<R>(E, V, imagPart<R>(E), n);
        R* ar = realPart<R>(E);
        R* ai = imagPart<R>(E);
        const R* bt = beta.get();
        for (size_t j = 0; j < n; ++j) {
            const R aij = ai ? ai[j] : R(0);
            if (aij == 0) {
                // QZ returns each eigenvalue as a ratio. A zero beta with a nonzero numerator
                // gives an infinity, the usual answer when B is singular.
                ar[j] = ar[j] / bt[j];
            } else if (aij < 0 && j > 0) {
                // Each member of a pair has its own beta, so rounding could leave the two
                // quotients slightly different; averaging makes them exact conjugates. With ar =
                // {2, 4}, ai = {1, -2} and beta = {1, 2} the pair becomes 2 + i and 2 - i. The
                // first member is skipped when met and filled in here.
                const R rp = (ar[j - 1] / bt[j - 1] + ar[j] / bt[j]) * R(0.5);
                const R ip = (ai[j - 1] / bt[j - 1] - ai[j] / bt[j]) * R(0.5);
                ar[j - 1] = ar[j] = rp;
                ai[j - 1] = ip;
                ai[j] = -ip;
            }
        }
        diagonalize(E);
        store(V, E);
    }

    // Generalized, complex, both Hermitian, Cholesky-based.
    bool complexHermitianPair() {
        Buf<C> a = Buf<C>::adopt(copyToInterleaved<R>(A, n, n));
        Buf<C> b = Buf<C>::adopt(copyToInterleaved<R>(B, n, n));
        krArray* E = makeE(false);
        const int lwork = 33 * ld;
        Buf<C> work(lwork);
        Buf<R> rwork(3 * n);
        const int itype = 1;
        int info = 0;
        LC::hegv(&itype, &jobz, "U", &N, a.get(), &ld, b.get(), &ld, realPart<R>(E), work.get(), &lwork, rwork.get(),
                 &info);
        // As in realSymmetricPair, this means B has no Cholesky factor. V hasn't been created yet,
        // so E is the only array to destroy.
        if (info > N) {
            krDestroyArray(E);
            return false;
        }
        warnEigNoConvergence(info);
        krArray* V = nullptr;
        if (vectors) {
            diagonalize(E);
            V = createFromInterleaved<R>(a.get(), n, n, n);
        }
        store(V, E);
        return true;
    }

    // Generalized, complex, by the QZ method.
    void complexPair() {
        Buf<C> a = Buf<C>::adopt(copyToInterleaved<R>(A, n, n));
        Buf<C> b = Buf<C>::adopt(copyToInterleaved<R>(B, n, n));
        Buf<C> alpha(n), beta(n);
        Buf<C> vbuf(vectors ? n * n : 0);
        const int lwork = 33 * ld;
        Buf<C> work(lwork);
        Buf<R> rwork(8 * n);
        C dummy{};
        const int one = 1;
        const int ldv = vectors ? ld : 1;
        int info = 0;
        LC::ggev("N", &jobz, &N, a.get(), &ld, b.get(), &ld, alpha.get(), beta.get(), &dummy, &one, vbuf.get(),
                 &ldv, work.get(), &lwork, rwork.get(), &info);
        if (info > 0) krWarningMsgIdAndTxt("KORVEL:eig:NoConvergence", "EIG did not converge at index = %d.", info);
        krArray* V = vectors ? createFromInterleaved<R>(vbuf.get(), n, n, n) : nullptr;
        krArray* E = makeE(true);
        R* er = realPart<R>(E);
        R* ei = imagPart<R>(E);
        // Writes straight to the final place: every element of a column, or down the diagonal when
        // vectors are wanted. diagonalize therefore isn't called.
        const size_t step = vectors ? n + 1 : 1;
        for (size_t j = 0; j < n; ++j) {
            const C al = alpha.get()[j], be = beta.get()[j];
            double qr = 0, qi = 0;
            // The quotient is computed in double even for single input and rounded once when
            // stored.
            mu::ComplexScalarRdivide(&qr, &qi, al.real(), al.imag(), be.real(), be.imag());
            er[j * step] = static_cast<R>(qr);
            ei[j * step] = static_cast<R>(qi);
        }
        store(V, E);
    }
};

template <class R>
void eigKernel(int nlhs, krArray** plhs, int nrhs, krArray* const* args) {
    const krArray* A = args[0];
    // Runs before any LAPACK call. A character second argument is an option and not a matrix, so
    // it's left out of the test.
    if (!allFinite(A) || (nrhs > 1 && !krIsChar(args[1]) && !allFinite(args[1])))
        fail("KORVEL:eig:matrixWithNaNInf", "Input to EIG must not contain NaN or Inf.");
    if (!isSquare(A)) krErrMsg(6);
    const size_t n = krGetN(A);
    bool noBalance = false;
    bool qz = false;
    const krArray* B = nullptr;
    // kfEig accepts a character second argument only when there are two arguments, so B and an
    // option in this position can't occur together.
    if (nrhs > 1 && krIsChar(args[1])) {
        const OptionText opt(args[1]);
        if (opt.is("nobalance")) {
            noBalance = true;
        } else if (opt.is("balance")) {
        } else if (opt.is("trace") || opt.is("both")) {
            fail("KORVEL:eig:traceNoMore", "Sorry, trace is no longer available.");
        } else {
            fail("KORVEL:eig:unknownSecondArgument", "Second argument must be 'balance' or 'nobalance'.");
        }
    } else if (nrhs > 1) {
        B = args[1];
        if (krGetM(B) != n || krGetN(B) != n) krErrMsg(10);
        if (nrhs == 3) {
            if (!krIsChar(args[2])) fail("KORVEL:eig:unknownThirdArgument", "Third argument must be 'qz' or 'chol'.");
            const OptionText opt(args[2]);
            if (opt.is("qz"))
                qz = true;
            else if (!opt.is("chol"))
                fail("KORVEL:eig:unknownThirdArgument", "Third argument must be 'qz' or 'chol'.");
        }
    }
    const bool complex = hasImag(A) || (B && hasImag(B));
    // Both matrices must pass for the Cholesky-based solvers. For real data the same test amounts
    // to symmetry.
    const bool hermitian = isHermitian(A) && (!B || isHermitian(B));

    EigRun<R> run{nlhs, plhs, A, B, n, 0, 0, nlhs >= 2, nlhs >= 2 ? 'V' : 'N'};
    // The struct is filled with zeros for N and ld first, and both must be set before a solver
    // runs. The conversion to LAPACK's integer type happens once, here.
    run.N = toLapackInt(n);
    run.ld = run.N > 1 ? run.N : 1;

    if (!B) {
        if (complex) {
            if (hermitian)
                run.complexHermitian();
            else
                run.complexGeneral(noBalance);
        } else {
            if (hermitian)
                run.realSymmetric();
            else
                run.realGeneral(noBalance);
        }
    } else if (complex) {
        // The && chain tries the Cholesky method only for a Hermitian pair without 'qz', and a
        // false return leads to the QZ solver. The 'chol' option is thus a preference: a B that
        // isn't positive definite still gets an answer.
        if (!(hermitian && !qz && run.complexHermitianPair())) run.complexPair();
    } else {
        if (!(hermitian && !qz && run.realSymmetricPair())) run.realPair();
    }
    // Calls with zero outputs still produce plhs[0], hence the max with 1.
    for (int k = std::max(nlhs, 1) - 1; k >= 0; --k) krFreeImagIfZero(plhs[k]);
}

bool isFloatingClass(const krArray* a) {
    return krIsDouble(a) || krIsSingle(a);
}

}  // namespace

void kfEig(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    if (nlhs > 2) krErrMsg(3);
    if (nrhs > 3) krErrMsg(1);
    if (nrhs < 1) krErrMsg(2);
    // A sparse operand here would be read as full storage; sparse input has
    // its own entry and gives only eigenvalues of one symmetric matrix.
    for (int k = 0; k < nrhs && k < 2; ++k)
        if (krIsSparse(prhs[k])) fail("KORVEL:eig:useEigsForSparse", "Use eigs for sparse eigenvalues and vectors.");
    krArray* args[3] = {prhs[0], nullptr, nullptr};
    if (nrhs == 1 || (nrhs == 2 && krIsChar(prhs[1]))) {
        if (!isFloatingClass(prhs[0])) fail("KORVEL:eig:inputType", "First argument must be single or double.");
        if (nrhs == 2) args[1] = prhs[1];
    } else {
        if (!isFloatingClass(prhs[0]) || !isFloatingClass(prhs[1]))
            fail("KORVEL:eig:inputType", "First and second arguments must be single or double.");
        // One single operand makes the whole problem single, as the kernel reads both matrices
        // with one element type. For example a double A with a single B is solved in single.
        if (krIsSingle(prhs[0]) || krIsSingle(prhs[1])) {
            args[0] = krMustBe(prhs[0], krSINGLE_CLASS);
            args[1] = krMustBe(prhs[1], krSINGLE_CLASS);
        } else {
            args[1] = prhs[1];
        }
        if (nrhs == 3) args[2] = prhs[2];
    }
    if (krIsSingle(args[0]))
        eigKernel<float>(nlhs, plhs, nrhs, args);
    else
        eigKernel<double>(nlhs, plhs, nrhs, args);
    // Frees only the copies made by the class conversion, recognised by a pointer that differs
    // from the caller's. The null test comes first, so prhs[1] isn't read when there is only one
    // argument.
    for (int k = 0; k < 2; ++k)
        if (args[k] && args[k] != prhs[k]) krDestroyArray(args[k]);
}

// ---------------------------------------------------------------- sparse

// Reduces a symmetric band held as n-by-(b+1) (column k the k-th
// superdiagonal, indexed by its row) to tridiagonal form in place, with
// plane rotations that chase each bulge down the band.
void bandToTridiagonal(size_t n, size_t b, double* w) {
    if (n <= 2) return;
    // Valid only for i <= j <= i + b. The lower triangle and anything outside the band have no
    // storage, which is why the bulge is kept in g.
    auto M = [&](size_t i, size_t j) -> double& { return w[i + n * (j - i)]; };
    for (size_t k = 0; k + 3 <= n; ++k) {
        const size_t maxr = std::min(b, n - k);
        // Clears row k from its outermost band entry inward, leaving only the entry next to the
        // diagonal. With b at 0 or 1 the loop has nothing to do, as the matrix is already
        // tridiagonal.
        for (size_t r = maxr; r >= 2; --r) {
            const size_t j0 = k + r;
            if (j0 >= n) continue;
            double g = 0;
            // The first rotation clears M(k, j0), and each later one clears the bulge the previous
            // one pushed b columns further on. With n = 8, b = 3, k = 0 and r = 3, it rotates
            // columns 2 and 3, then 5 and 6.
            for (size_t j = j0; j < n; j += b) {
                const bool first = j == j0;
                const double x = first ? M(k, j - 1) : M(j - 1 - b, j - 1);
                const double y = first ? M(k, j) : g;
                const size_t rowLo = first ? k : j - b;
                double cs, sn;
                if (y == 0) {
                    cs = 1;
                    sn = 0;
                } else if (std::fabs(x) > std::fabs(y)) {
                    const double t = y / (-x);
                    cs = 1 / std::sqrt(1 + t * t);
                    sn = t * cs;
                } else {
                    const double t = (-x) / y;
                    sn = 1 / std::sqrt(1 + t * t);
                    cs = t * sn;
                }
                // The 2-by-2 diagonal block is rotated from both sides, so the old values are
                // saved before any is overwritten. Its trace p + q is preserved.
                const double e = M(j - 1, j), p = M(j - 1, j - 1), q = M(j, j);
                M(j - 1, j) = (cs * cs - sn * sn) * e + sn * cs * (p - q);
                M(j - 1, j - 1) = cs * cs * p - 2 * sn * cs * e + sn * sn * q;
                M(j, j) = cs * cs * q + sn * sn * p + 2 * sn * cs * e;
                for (size_t i = rowLo; i + 2 <= j; ++i) {
                    const double u = M(i, j - 1), v = M(i, j);
                    M(i, j - 1) = cs * u - sn * v;
                    M(i, j) = sn * u + cs * v;
                }
                // The partner of the bulge lies one row above the range of the loop before, so
                // it's updated here. The bulge itself becomes zero and needs no write.
                if (!first) M(j - 1 - b, j - 1) = cs * x - sn * g;
                const size_t qmax = std::min(b - 1, n - j);
                for (size_t c = 1; c <= qmax; ++c) {
                    const double u = M(j - 1, j + c), v = M(j, j + c);
                    M(j - 1, j + c) = cs * u - sn * v;
                    M(j, j + c) = sn * u + cs * v;
                }
                if (j + b <= n) {
                    // Rotating rows j-1 and j spreads M(j, j + b) into row j-1, one place outside
                    // the band. That value is kept in g for the next pass, and it must be taken
                    // before the entry is scaled by cs.
                    g = -sn * M(j, j + b);
                    M(j, j + b) = cs * M(j, j + b);
                }
            }
        }
    }
    // The superdiagonal has n - 1 entries but its column has n slots, so the unused last slot is
    // cleared.
    if (b != 0) w[2 * n - 1] = 0;
}

// b must be at least the distance of the furthest stored entry from the diagonal, or the writes
// into w would run past its end.
krArray* eigSparseValues(const krArray* A, size_t b) {
    const size_t n = krGetN(A);
    Buf<double> w(n * (b + 1));
    const size_t* jc = krGetJc(A);
    const size_t* ir = krGetIr(A);
    const double* pr = krGetPr(A);
    for (size_t j = 0; j < n; ++j) {
        // Copies the upper triangle alone, which is enough for a symmetric matrix. Stopping at the
        // first row below the diagonal relies on ascending row indices within a column. For n = 5,
        // the entry in row 1, column 3 goes to w[1 + 5*2], which is w[11].
        for (size_t p = jc[j]; p < jc[j + 1] && ir[p] <= j; ++p) {
            const size_t i = ir[p];
            w.get()[i + n * (j - i)] = pr[p];
        }
    }
    bandToTridiagonal(n, b, w.get());
    // With b = 0 the matrix is diagonal: its entries are the eigenvalues, returned in stored
    // order, and w has no second column to pass on. Otherwise sterf replaces the diagonal with the
    // eigenvalues in ascending order.
    if (b != 0) {
        const int N = toLapackInt(n);
        int info = 0;
        Lapack<double>::sterf(&N, w.get(), w.get() + n, &info);
        // Unlike the full solvers, a convergence failure raises here instead of warning.
        if (info != 0) krErrMsg(8);
    }
    krArray* E = krCreateNumericMatrix_730(n, 1, krDOUBLE_CLASS, krREAL);
    copyBytes(krGetPr(E), w.get(), n * sizeof(double));
    return E;
}

void kfEigSparse(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    if (nlhs > 2) krErrMsg(3);
    if (nrhs > 2) krErrMsg(1);
    if (nrhs < 1) krErrMsg(2);
    const krArray* A = prhs[0];
    // Full storage belongs to the full-matrix entry.
    if (!krIsSparse(A)) return kfEig(nlhs, plhs, nrhs, prhs);
    if (!krIsDouble(A)) fail("KORVEL:eig:inputType", "First argument must be double.");
    if (!isSquare(A)) krErrMsg(6);
    size_t b = 0;
    // isSparseHermitian also supplies the bandwidth in b, so it's tested last and must have
    // succeeded before eigSparseValues uses b. Complex input is turned away first, which leaves
    // only real symmetric matrices.
    if (nrhs == 2 || nlhs == 2 || hasImag(A) || !isSparseHermitian(A, b))
        fail("KORVEL:eig:useEigsForSparse", "Use eigs for sparse eigenvalues and vectors.");
    plhs[0] = eigSparseValues(A, b);
    krFreeImagIfZero(plhs[0]);
}

}  // namespace korvel::numfactor
