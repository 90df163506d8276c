// qz: generalized Schur decomposition Q*A*Z = AA, Q*B*Z = BB, with the
// generalized eigenvectors on request.
#include <complex>
#include <cstring>

#include "eig_support.h"
#include "gateway.h"
#include "handlers.h"
#include "lapack.h"
#include "libkr.h"

namespace korvel::numfactor {

using namespace spectral;

namespace {

// No eigenvalue is ever selected: the decomposition is not sorted.
template <class R>
lapack_logical selectNoneReal(const R*, const R*, const R*) {
    // gges is called with sort 'N' and does not consult the selector, but its signature still
    // requires a function of this type.
    return 0;
}

template <class C>
lapack_logical selectNoneComplex(const C*, const C*) {
    return 0;
}

// Computes the decomposition with gges and, from five outputs on, the eigenvectors with tgevc.
// Both inputs must already have class R, which kfQz ensures. Outputs are in the order AA, BB, Q,
// Z, right vectors, left vectors, workspace stretch.
template <class R>
void qzKernel(int nlhs, krArray** plhs, int nrhs, krArray* const* args) {
    using L = Lapack<R>;
    using C = std::complex<R>;
    using LC = Lapack<C>;
    const krArray* A = args[0];
    const krArray* B = args[1];
    if (!allFinite(A) || !allFinite(B))
        fail("KORVEL:qz:matrixWithNaNInf", "Input to QZ must not contain NaN or Inf.");
    const bool complexInput = hasImag(A) || hasImag(B);
    // Complex is the default, so real matrices also take the complex path unless 'real' is given.
    bool complexMode = true;
    if (nrhs > 2) {
        if (!krIsChar(args[2])) fail("KORVEL:qz:unknownOption", "Third argument must be 'real' or 'complex'.");
        const OptionText opt(args[2]);
        if (opt.is("real"))
            complexMode = false;
        else if (!opt.is("complex"))
            fail("KORVEL:qz:unknownOption", "Third argument must be 'real' or 'complex'.");
        // complexMode stays false here; the test on complexInput further down still sends the data
        // to the complex path.
        if (!complexMode && complexInput)
            warn("KORVEL:qz:ignoreRealOption", "Ignoring 'real' option with complex matrices.");
    }
    if (!isSquare(A)) krErrMsg(6);
    const size_t n = krGetN(A);
    if (krGetM(B) != n || krGetN(B) != n) krErrMsg(10);
    const int N = toLapackInt(n);
    const int lda = N > 1 ? N : 1;
    // Five or more outputs imply both jobs are 'V', so the Q and Z that the eigenvector step
    // starts from are present whenever it runs.
    char jobvsl = nlhs >= 3 ? 'V' : 'N';
    char jobvsr = nlhs >= 4 ? 'V' : 'N';
    const bool wantQ = jobvsl == 'V', wantZ = jobvsr == 'V';
    Buf<lapack_logical> bwork(n);
    int sdim = 0, info = 0;
    const int query = -1;
    // The seventh result is a stretch of the workspace after the call; the
    // workspace starts zero-filled so that stretch never holds stale memory.
    const size_t r7Offset = 2 * n;
    // Reads elements 2n to 3n-1 of ws, so the buffer must hold at least 3n reals. For n = 4 these
    // are elements 8 to 11.
    auto returnWorkspaceTail = [&](const R* ws) {
        krArray* R7 = newMatrix<R>(n, 1, false);
        copyBytes(realPart<R>(R7), ws + r7Offset, n * sizeof(R));
        plhs[6] = R7;
    };
    auto checkConvergence = [&] {
        // Zero means success, and a negative info is not reported here.
        if (info <= 0) return;
        // Without eigenvectors a partial decomposition is still returned with a warning. From five
        // outputs on it is an error, since the vectors would be derived from forms that did not
        // converge.
        if (nlhs < 5)
            krWarningMsgIdAndTxt("KORVEL:qz:qzNoConvergence", "QZ did not converge at index = %d.", info);
        else
            krErrMsgIdAndTxt("KORVEL:qz:noConvergence", "QZ did not converge at index = %d.", info);
    };
    // Five outputs need right vectors only, six or seven need both sides. Below five the value
    // goes unused.
    char side = nlhs == 5 ? 'R' : 'B';
    int m = 0, vinfo = 0;

    if (complexInput || complexMode) {
        // LAPACK overwrites its matrices, so it works on interleaved copies and the inputs stay
        // intact.
        Buf<C> aa = Buf<C>::adopt(copyToInterleaved<R>(A, n, n));
        Buf<C> bb = Buf<C>::adopt(copyToInterleaved<R>(B, n, n));
        Buf<C> q(wantQ ? n * n : 0), z(wantZ ? n * n : 0);
        Buf<C> alpha(n), beta(n);
        Buf<R> rwork(16 * n);
        C optimum{};
        // This first call passes lwork -1 and only fetches the optimal workspace size.
        LC::gges(&jobvsl, &jobvsr, "N", &selectNoneComplex<C>, &N, aa.get(), &lda, bb.get(), &lda, &sdim,
                 alpha.get(), beta.get(), q.get(), &lda, z.get(), &lda, &optimum, &query, rwork.get(), bwork.get(),
                 &info);
        const int lwork = n == 0 ? 1 : std::max(workspaceLength(optimum), 1);
        Buf<C> work(lwork);
        info = 0;
        LC::gges(&jobvsl, &jobvsr, "N", &selectNoneComplex<C>, &N, aa.get(), &lda, bb.get(), &lda, &sdim,
                 alpha.get(), beta.get(), q.get(), &lda, z.get(), &lda, work.get(), &lwork, rwork.get(),
                 bwork.get(), &info);
        checkConvergence();
        if (nlhs == 7) returnWorkspaceTail(rwork.get());
        Buf<C> vr(nlhs >= 5 ? n * n : 0), vl(nlhs >= 6 ? n * n : 0);
        if (nlhs >= 5) {
            // tgevc with "B" multiplies the eigenvectors by the matrix it finds in vr or vl, in
            // place. Starting from copies of Z and Q gives eigenvectors of the original pair and
            // keeps Z and Q for their own outputs.
            copyBytes(vr.get(), z.get(), n * n * sizeof(C));
            if (side == 'B') copyBytes(vl.get(), q.get(), n * n * sizeof(C));
            Buf<C> work2(2 * n);
            Buf<R> rwork2(2 * n);
            // The null select array is allowed because "B" asks for all vectors and so does not
            // read it.
            LC::tgevc(&side, "B", static_cast<const lapack_logical*>(nullptr), &N, aa.get(), &lda, bb.get(), &lda,
                      vl.get(), &lda, vr.get(), &lda, &N, &m, work2.get(), rwork2.get(), &vinfo);
        }
        const C* bufs[6] = {aa.get(), bb.get(), q.get(), z.get(), vr.get(), vl.get()};
        // At least one output is written, even for nlhs 0. The cap of 6 leaves out the seventh,
        // which returnWorkspaceTail has already stored.
        const int count = std::min(std::max(nlhs, 1), 6);
        for (int k = 0; k < count; ++k) plhs[k] = createFromInterleaved<R>(bufs[k], n, n, n);
        // gges factors A as Q*AA*Z', while the result promised is Q*A*Z = AA, so the left factor
        // is transposed. The left eigenvectors were built from the untransposed q.
        if (nlhs >= 3) transposeSquareInPlace(plhs[2]);
    } else {
        krArray* AA = krCreateDeepCopy(A);
        krArray* BB = krCreateDeepCopy(B);
        plhs[0] = AA;
        // With fewer than two outputs BB has no slot in plhs. gges still needs it, so it is
        // destroyed at the end of this branch.
        if (nlhs >= 2) plhs[1] = BB;
        krArray* Q = wantQ ? newMatrix<R>(n, n, false) : nullptr;
        krArray* Z = wantZ ? newMatrix<R>(n, n, false) : nullptr;
        if (Q) plhs[2] = Q;
        if (Z) plhs[3] = Z;
        Buf<R> alphar(n), alphai(n), beta(n);
        // Stands in for matrices that were not requested, giving LAPACK a valid address that it
        // does not use under job 'N'.
        R dummy = 0;
        R* q = Q ? realPart<R>(Q) : &dummy;
        R* z = Z ? realPart<R>(Z) : &dummy;
        R optimum = 0;
        L::gges(&jobvsl, &jobvsr, "N", &selectNoneReal<R>, &N, realPart<R>(AA), &lda, realPart<R>(BB), &lda, &sdim,
                alphar.get(), alphai.get(), beta.get(), q, &lda, z, &lda, &optimum, &query, bwork.get(), &info);
        const int lwork = n == 0 ? 25 : std::max(workspaceLength(optimum), 1);
        // The buffer may be longer than the lwork passed on: it must reach 3n elements for
        // returnWorkspaceTail.
        Buf<R> work(std::max<size_t>(lwork, 3 * n));
        info = 0;
        L::gges(&jobvsl, &jobvsr, "N", &selectNoneReal<R>, &N, realPart<R>(AA), &lda, realPart<R>(BB), &lda, &sdim,
                alphar.get(), alphai.get(), beta.get(), q, &lda, z, &lda, work.get(), &lwork, bwork.get(), &info);
        checkConvergence();
        if (nlhs == 7) returnWorkspaceTail(work.get());
        if (nlhs >= 5) {
            // Duplicates are needed because tgevc overwrites its vectors in place. W must be taken
            // before Q is transposed below.
            krArray* V = krDuplicateArray(Z);
            krArray* W = side == 'B' ? krDuplicateArray(Q) : nullptr;
            plhs[4] = V;
            if (W) plhs[5] = W;
            Buf<R> work2(6 * n);
            L::tgevc(&side, "B", static_cast<const lapack_logical*>(nullptr), &N, realPart<R>(AA), &lda, realPart<R>(BB),
                     &lda, W ? realPart<R>(W) : &dummy, &lda, realPart<R>(V), &lda, &N, &m, work2.get(), &vinfo);
        }
        if (Q) transposeSquareInPlace(Q);
        if (nlhs < 2) krDestroyArray(BB);
    }
    for (int k = std::max(nlhs, 1) - 1; k >= 0; --k) krFreeImagIfZero(plhs[k]);
}

}  // namespace

// Validates the arguments, brings both matrices to one precision and frees whatever was converted
// for that.
void kfQz(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    if (nlhs > 7) krErrMsg(3);
    if (nrhs > 3) krErrMsg(1);
    if (nrhs < 2) krErrMsg(2);
    // Sparsity is tested before the class, since a sparse double matrix would pass the class test.
    if (krIsSparse(prhs[0]) || krIsSparse(prhs[1]))
        fail("KORVEL:qz:noQZsparse",
             "Use qz(full(S1),full(S2)), qz(full(S1),full(S2),'real') or qz(full(S1),full(S2),'complex').");
    auto floating = [](const krArray* a) { return krIsDouble(a) || krIsSingle(a); };
    if (!floating(prhs[0]) || !floating(prhs[1]))
        fail("KORVEL:qz:inputType", "First and second arguments must be single or double.");
    krArray* args[3] = {prhs[0], prhs[1], nrhs > 2 ? prhs[2] : nullptr};
    // One single operand makes the whole computation single. For a double A and a single B, A is
    // converted.
    if (krIsSingle(prhs[0]) || krIsSingle(prhs[1])) {
        args[0] = krMustBe(prhs[0], krSINGLE_CLASS);
        args[1] = krMustBe(prhs[1], krSINGLE_CLASS);
        qzKernel<float>(nlhs, plhs, nrhs, args);
    } else {
        qzKernel<double>(nlhs, plhs, nrhs, args);
    }
    // krMustBe may return its argument unchanged, and that array belongs to the caller, so only
    // replaced entries are destroyed.
    for (int k = 0; k < 2; ++k)
        if (args[k] != prhs[k]) krDestroyArray(args[k]);
}

}  // namespace korvel::numfactor
