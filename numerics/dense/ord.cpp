// ordeig, ordschur, ordqz: eigenvalues of a Schur form in diagonal order,
// and reordering of (generalized) Schur decompositions so that chosen
// eigenvalues lead.
#include <cmath>
#include <complex>
#include <cstring>

#include "eig_support.h"
#include "gateway.h"
#include "handlers.h"
#include "lapack.h"
#include "libbk.h"
#include "libkr.h"
#include "mathcore.h"
#include "mathutil.h"

namespace korvel::numfactor {

using namespace spectral;

namespace {

// Looks at the first subdiagonal only, so it proves a matrix triangular just when
// isUpperHessenberg has already ruled out anything lower. Writing the bound as k + 1 < n keeps n =
// 0 from wrapping around.
template <class R>
bool subdiagonalZero(const R* d, size_t n) {
    for (size_t k = 0; k + 1 < n; ++k)
        if (d[k + 1 + k * n] != 0) return false;
    return true;
}

// The shape a Schur form must have: S upper triangular; T quasi-upper
// triangular (blocks of order 1 or 2) when the data is real, triangular
// when any of it is complex.
template <class R>
bool checkSchurShape(const krArray* T, const krArray* S, bool complex) {
    const size_t n = krGetM(T);
    // S is null for the standard problem. When present it must be triangular in both its real and
    // imaginary parts, even if T may have 2-by-2 blocks.
    if (S) {
        if (!isUpperHessenberg(S) || !subdiagonalZero(realPart<R>(S), n)) return false;
        if (imagPart<R>(S) && !subdiagonalZero(imagPart<R>(S), n)) return false;
    }
    if (!isUpperHessenberg(T)) return false;
    const R* tr = realPart<R>(T);
    if (complex) {
        if (!subdiagonalZero(tr, n)) return false;
        return !imagPart<R>(T) || subdiagonalZero(imagPart<R>(T), n);
    }
    // Two neighbouring nonzero subdiagonal entries would mean a block of order 3 or more. With n =
    // 4, nonzeros at (2,1) and (4,3) pass, while (2,1) and (3,2) do not.
    for (size_t k = 0; k + 2 < n; ++k)
        if (tr[k + 1 + k * n] != 0 && tr[k + 2 + (k + 1) * n] != 0) return false;
    return true;
}

// Eigenvalues from the diagonal of complex triangular T (and S).
template <class R>
void schurEigenvaluesComplex(size_t n, const std::complex<R>* t, const std::complex<R>* s, R* er, R* ei) {
    for (size_t k = 0; k < n; ++k) {
        const std::complex<R> tk = t[k + k * n];
        // Without S the eigenvalues are the diagonal of T itself; with S they are the quotients of
        // the two diagonals, formed in double and then rounded to R.
        if (!s) {
            er[k] = tk.real();
            ei[k] = tk.imag();
            continue;
        }
        const std::complex<R> sk = s[k + k * n];
        double qr = 0, qi = 0;
        mu::ComplexScalarRdivide(&qr, &qi, tk.real(), tk.imag(), sk.real(), sk.imag());
        er[k] = static_cast<R>(qr);
        ei[k] = static_cast<R>(qi);
    }
}

// Eigenvalues from the 1-by-1 and 2-by-2 diagonal blocks of real T (and S).
template <class R>
void schurEigenvaluesReal(size_t n, const R* t, const R* s, bool symmetric, R* er, R* ei) {
    using L = Lapack<R>;
    // The workspace of 16 is the 8*n that ggev asks for at n = 2, the largest need among the three
    // drivers called here.
    const int two = 2, one = 1, lwork = 16;
    size_t k = 0;
    while (k < n) {
        // A nonzero subdiagonal entry marks the start of a 2-by-2 block. The bound is tested first
        // so that the last column does not read past the matrix.
        if (k + 1 < n && t[k + 1 + k * n] != 0) {
            // The block is copied out in column-major order because the LAPACK drivers overwrite
            // their input, and t must stay unchanged.
            R a[4] = {t[k + k * n], t[k + 1 + k * n], t[k + (k + 1) * n], t[k + 1 + (k + 1) * n]};
            R work[16] = {};
            R dummy = 0;
            int info = 0;
            if (!s) {
                // For a symmetric block the symmetric solver guarantees real eigenvalues, where
                // the general one could return a tiny imaginary part through rounding.
                if (symmetric) {
                    L::heev("N", "U", &two, a, &two, er + k, work, &lwork, &info);
                    ei[k] = ei[k + 1] = 0;
                } else {
                    L::geev("N", "N", &two, a, &two, er + k, ei + k, &dummy, &one, &dummy, &one, work, &lwork,
                            &info);
                }
            } else {
                R b[4] = {s[k + k * n], s[k + 1 + k * n], s[k + (k + 1) * n], s[k + 1 + (k + 1) * n]};
                R ar[2] = {}, ai[2] = {}, beta[2] = {};
                // ggev returns each eigenvalue as a numerator (ar, ai) and a denominator beta, so
                // the quotients are formed afterwards.
                L::ggev("N", "N", &two, a, &two, b, &two, ar, ai, beta, &dummy, &one, &dummy, &one, work, &lwork,
                        &info);
                if (ai[0] == 0) {
                    er[k] = ar[0] / beta[0];
                    er[k + 1] = ar[1] / beta[1];
                    ei[k] = ei[k + 1] = 0;
                } else {
                    // The two members have separate denominators, so their quotients may differ by
                    // rounding. Averaging makes the pair exactly conjugate: ar = {2, 4}, ai = {3,
                    // -6}, beta = {1, 2} gives 2 + 3i and 2 - 3i.
                    er[k] = er[k + 1] = (ar[0] / beta[0] + ar[1] / beta[1]) / 2;
                    ei[k] = (std::fabs(ai[0] / beta[0]) + std::fabs(ai[1] / beta[1])) / 2;
                    ei[k + 1] = -ei[k];
                }
            }
            k += 2;
        } else {
            // In the generalized case a zero on the diagonal of S gives an infinite eigenvalue, or
            // NaN when T is zero there too.
            er[k] = s ? t[k + k * n] / s[k + k * n] : t[k + k * n];
            ei[k] = 0;
            k += 1;
        }
    }
}

// The data of a Schur form as the eigenvalue routines read it: interleaved
// copies when complex, the arrays' own real data otherwise.
template <class R>
struct SchurData {
    using C = std::complex<R>;
    // Tells which pair of members to read: tc and sc when true, tr and sr when false.
    bool complex;
    Buf<C> tc, sc;
    // Borrowed pointers into the arrays given to the constructor, which must therefore outlive
    // this object; sr is null without S.
    const R* tr;
    const R* sr;
    SchurData(const krArray* T, const krArray* S, bool cplx)
        : complex(cplx),
          tc(cplx ? Buf<C>::adopt(copyToInterleaved<R>(T, krGetM(T), krGetM(T))) : Buf<C>(0)),
          sc(cplx && S ? Buf<C>::adopt(copyToInterleaved<R>(S, krGetM(T), krGetM(T))) : Buf<C>(0)),
          tr(realPart<R>(T)),
          sr(S ? realPart<R>(S) : nullptr) {}
};

template <class R>
void schurEigenvalues(size_t n, const R* tr, const R* sr, const std::complex<R>* tc, const std::complex<R>* sc,
                      bool complex, bool symmetric, R* er, R* ei) {
    // The symmetric flag matters to the real branch only; the complex one reads the diagonal
    // whatever its value.
    if (complex)
        schurEigenvaluesComplex<R>(n, tc, sc, er, ei);
    else
        schurEigenvaluesReal<R>(n, tr, sr, symmetric, er, ei);
}

// Labels 1 for the eigenvalues in the keyword's region, 0 for the others.
template <class R>
void makeClusters(size_t n, const R* tr, const R* sr, const std::complex<R>* tc, const std::complex<R>* sc,
                  bool complex, int* labels, char* keyword) {
    Buf<R> er(n), ei(n);
    // The labels are decided from the eigenvalues as they stand before any reordering, so label k
    // belongs to diagonal position k of the input.
    schurEigenvalues<R>(n, tr, sr, tc, sc, complex, false, er.get(), ei.get());
    // Lower-cases the caller's buffer in place, so the keyword must be writable and its case does
    // not matter.
    bkLowerCase(keyword);
    auto distance = [&](size_t k) {
        const R h = static_cast<R>(muFdlibm_hypot(static_cast<double>(er[k]), static_cast<double>(ei[k])));
        // Signed distance from the unit circle: 3 + 4i gives 5 - 1 = 4 and lies outside. A value
        // of exactly 0 counts as outside, so "udi" and "udo" do not overlap.
        return h - R(1);
    };
    int region;
    if (std::strcmp(keyword, "lhp") == 0)
        region = 0;
    else if (std::strcmp(keyword, "rhp") == 0)
        region = 1;
    else if (std::strcmp(keyword, "udi") == 0)
        region = 2;
    else if (std::strcmp(keyword, "udo") == 0)
        region = 3;
    else
        fail("KORVEL:makeClusters:unknownKeyword", "Unknown keyword for selected region.");
    // The half-plane regions leave out infinite eigenvalues, which a singular S can produce,
    // whereas "udo" takes them in. The imaginary axis belongs to "rhp". A NaN eigenvalue fails
    // each test and gets label 0.
    for (size_t k = 0; k < n; ++k) {
        const R x = er[k];
        bool in = false;
        switch (region) {
            case 0:
                in = x < 0 && std::isfinite(x);
                break;
            case 1:
                in = x >= 0 && std::isfinite(x);
                break;
            case 2:
                in = distance(k) < 0;
                break;
            default:
                in = distance(k) >= 0;
                break;
        }
        labels[k] = in ? 1 : 0;
    }
}

}  // namespace

// One pass of the cluster loop: selects the eigenvalues whose label is above
// the lowest, keeps their labels (in order) at the front and returns their
// number. Passes repeat on the kept labels, so clusters end up ordered by
// descending label.
int nextCluster(int count, int* labels, lapack_logical* select) {
    // Labels {1, 3, 2, 3} show the passes. The first has low = 1, selects the last three and keeps
    // {3, 2, 3}; the second has low = 2, selects the first and third and keeps {3, 3}; the third
    // finds only equal labels, selects nothing and returns 0, which ends the caller's loop.
    if (count <= 0) return 0;
    int low = labels[0];
    for (int k = 1; k < count; ++k) low = std::min(low, labels[k]);
    int kept = 0;
    for (int k = 0; k < count; ++k) {
        select[k] = labels[k] > low;
        // Compacting in place works because kept never runs ahead of k. The kept labels match the
        // diagonal again once the reordering has moved the selected eigenvalues to the front in
        // their old order.
        if (select[k]) labels[kept++] = labels[k];
    }
    return kept;
}

namespace {

// Cluster labels from a numeric selector: whole numbers in the 32-bit range.
bool labelsFromNumbers(const krArray* sel, size_t n, int* labels) {
    // Reads n doubles without checking class or length, so the callers convert the selector and
    // compare its element count with n first.
    const double* x = krGetPr(sel);
    for (size_t k = 0; k < n; ++k) {
        const double v = x[k];
        // The negated comparison also rejects NaN, and the range is tested before the cast because
        // converting an out-of-range double to int is undefined. So 3 is accepted, while 2.5 and
        // 1e10 are refused.
        if (!(v >= -2147483648.0 && v <= 2147483647.0) || v != std::trunc(v)) return false;
        labels[k] = static_cast<int>(v);
    }
    return true;
}

// Repeats reordering passes until every cluster is in place or one fails;
// answers the last info.
template <class Reorder>
int runPasses(size_t n, int* labels, Reorder reorder) {
    // The callback gets flags for all n positions, although nextCluster looks only at the first
    // active ones.
    Buf<lapack_logical> select(n);
    int active = static_cast<int>(n);
    int info = 0;
    // Each pass drops at least the lowest label, so n passes are enough: n distinct labels need n
    // - 1 reorderings and one last pass that selects nothing.
    for (size_t pass = 0; pass < n; ++pass) {
        // nextCluster writes only the first active flags, so those left from a longer earlier pass
        // must be cleared or eigenvalues already in place would be selected again.
        std::fill(select.get(), select.get() + n, 0);
        active = nextCluster(active, labels, select.get());
        if (active == 0) break;
        info = reorder(select.get());
        // A positive info means a swap was refused. Later passes assume the order this one should
        // have produced, so the loop stops and leaves the matrices as far as they got.
        if (info > 0) break;
    }
    return info;
}

bool isFloating(const krArray* a) {
    return krIsDouble(a) || krIsSingle(a);
}

bool isEmpty2(const krArray* a) {
    return krGetM(a) == 0 || krGetN(a) == 0;
}

// Starting matrix for collecting transformations when the caller supplied none. The released
// storage belongs to the caller, which wraps it in a Buf again.
template <class R>
std::complex<R>* identityInterleaved(size_t n) {
    Buf<std::complex<R>> b(n * n);
    for (size_t i = 0; i < n; ++i) b.get()[i + i * n] = R(1);
    return b.release();
}

// ------------------------------------------------------------------ ordeig

template <class R>
void ordeigKernel(krArray** plhs, const krArray* T, const krArray* S) {
    if (!allFinite(T) || (S && !allFinite(S)))
        fail("KORVEL:ordeig:matrixWithNaNInf", "Input to ORDEIG must not contain NaN or Inf.");
    if (!isSquare(T)) krErrMsg(6);
    const size_t n = krGetN(T);
    if (S && (krGetM(S) != n || krGetN(S) != n)) krErrMsg(10);
    // One complex operand is enough to send both through the interleaved path, and the shape test
    // then demands triangular matrices without 2-by-2 blocks.
    const bool complex = hasImag(T) || (S && hasImag(S));
    const bool symmetric = isHermitian(T) && (!S || isHermitian(S));
    if (!checkSchurShape<R>(T, S, complex)) {
        fail("KORVEL:ordeig:invalidInputs",
             complex ? "Input matrices must be upper triangular."
             : S     ? "First input must be quasi-upper triangular and second input must be upper triangular."
                     : "Input matrix must be quasi-upper triangular.");
    }
    // The result is created complex so that both parts can be written directly; the imaginary part
    // is dropped at the end if it is all zero.
    krArray* E = newMatrix<R>(n, 1, true);
    plhs[0] = E;
    SchurData<R> d(T, S, complex);
    // The explicit null for a missing S matters: the complex routine tells the standard problem
    // from the generalized one by that pointer alone.
    schurEigenvalues<R>(n, d.tr, d.sr, d.tc.get(), S ? d.sc.get() : nullptr, complex, symmetric, realPart<R>(E), imagPart<R>(E));
    krFreeImagIfZero(E);
}

// ---------------------------------------------------------------- ordschur

template <class R>
void ordschurKernel(int nlhs, krArray** plhs, const krArray* U, const krArray* T, const krArray* sel) {
    using L = Lapack<R>;
    using C = std::complex<R>;
    using LC = Lapack<C>;
    // An empty U stands for the identity, so the first output is then the reordering
    // transformation alone, and the order n has to come from T.
    const bool emptyU = isEmpty2(U);
    const krArray* G = emptyU ? T : U;
    if (!isSquare(G)) krErrMsg(6);
    const size_t n = krGetN(G);
    if (krGetM(T) != n || krGetN(T) != n) krErrMsg(10);
    if (!allFinite(U) || !allFinite(T))
        fail("KORVEL:ordschur:matrixEntriesMustBeFinite", "All matrix entries must be finite.");
    const bool complex = hasImag(U) || hasImag(T);
    // Complex data is worked on in the interleaved buffers ub and tb, real data in the duplicates
    // Ur and Tr. Both are copies because LAPACK updates them in place and the arguments must not
    // change.
    Buf<C> ub(0), tb(0);
    OwnedArray Ur, Tr;
    if (complex) {
        ub = Buf<C>::adopt(emptyU ? identityInterleaved<R>(n) : copyToInterleaved<R>(U, n, n));
        tb = Buf<C>::adopt(copyToInterleaved<R>(T, n, n));
    } else {
        Ur.reset(emptyU ? mathcoreEyeClass(n, n, classOf<R>) : krDuplicateArray(U));
        Tr.reset(krDuplicateArray(T));
    }
    Buf<int> labels(n);
    if (krIsChar(sel)) {
        // A writable local copy is needed because makeClusters changes the case of the text in
        // place.
        char text[15] = {};
        krGetString_730(sel, text, sizeof text);
        makeClusters<R>(n, realPart<R>(T), nullptr, tb.get(), nullptr, complex, labels.get(), text);
    } else {
        // The length must be checked before the labels are read, since labelsFromNumbers trusts n.
        if (krGetNumberOfElements(sel) != n)
            fail("KORVEL:ordschur:vectorLengthMustMatchNumOfEigValues",
                 "Length of SELECT or CLUSTER vector must match number of eigenvalues.");
        if (!labelsFromNumbers(sel, n, labels.get()))
            fail("KORVEL:ordschur:clusterMustContainOnlyIntegers", "CLUSTER must be a vector of integers.");
    }
    const int N = toLapackInt(n);
    // The max keeps the workspace at least 1 long for an empty matrix. Job "N" asks for no
    // condition estimates, so s and sep are not computed and a single integer of workspace is
    // enough.
    const int lwork = 10 * std::max(N, 1), liwork = 1;
    Buf<R> wr(n), wi(n), work(lwork);
    Buf<C> w(n), cwork(lwork);
    int iwork = 0, m = 0;
    R s = 0, sep = 0;
    // Each pass continues on the matrices the previous one left, with "V" multiplying the new
    // rotations into U, so U and T stay a matching pair however many passes run.
    const int info = runPasses(n, labels.get(), [&](const lapack_logical* select) {
        int inf = 0;
        if (complex)
            LC::trsen("N", "V", select, &N, tb.get(), &N, ub.get(), &N, w.get(), &m, &s, &sep, cwork.get(), &lwork,
                      &inf);
        else
            L::trsen("N", "V", select, &N, realPart<R>(Tr.get()), &N, realPart<R>(Ur.get()), &N, wr.get(), wi.get(), &m, &s,
                     &sep, work.get(), &lwork, &iwork, &liwork, &inf);
        return inf;
    });
    if (complex) {
        plhs[0] = createFromInterleaved<R>(ub.get(), n, n, n);
        if (nlhs >= 2) plhs[1] = createFromInterleaved<R>(tb.get(), n, n, n);
    } else {
        plhs[0] = Ur.release();
        if (nlhs >= 2) plhs[1] = Tr.release();
    }
    // With three outputs the caller gets the success flag and no warning is raised; with fewer,
    // the warning is the only sign of a failed swap.
    if (nlhs == 3)
        plhs[2] = krCreateLogicalScalar(info == 0);
    else if (info > 0)
        warn("KORVEL:ordschur:reorderingfailed", "Reordering failed because some eigenvalues are too close to swap.");
    // The limit of 2 keeps the logical flag in the third output out of this step.
    dropZeroImag(std::min(nlhs, 2), plhs);
}

// ------------------------------------------------------------------- ordqz

template <class R>
void ordqzKernel(int nlhs, krArray** plhs, krArray* const* args) {
    using L = Lapack<R>;
    using C = std::complex<R>;
    using LC = Lapack<C>;
    const krArray* AA = args[0];
    const krArray* BB = args[1];
    const krArray* Q = args[2];
    const krArray* Z = args[3];
    const krArray* sel = args[4];
    if (!isSquare(AA)) krErrMsg(6);
    const size_t n = krGetN(AA);
    // BB must match the order of AA. Q and Z must match too unless they are empty, in which case
    // the identity takes their place.
    auto isNbyN = [n](const krArray* a) { return krGetM(a) == n && krGetN(a) == n; };
    if (!isNbyN(BB)) krErrMsg(10);
    const bool emptyQ = isEmpty2(Q), emptyZ = isEmpty2(Z);
    if (!emptyQ && !isNbyN(Q)) krErrMsg(10);
    if (!emptyZ && !isNbyN(Z)) krErrMsg(10);
    for (int k = 0; k < 4; ++k)
        if (!allFinite(args[k]))
            fail("KORVEL:ordqz:matrixEntriesMustBeFinite", "All matrix entries must be finite.");
    // Complex data in one of the four matrices makes the whole computation complex, as tgsen takes
    // them all in one type.
    bool complex = false;
    for (int k = 0; k < 4; ++k) complex = complex || hasImag(args[k]);

    // Only one of these two sets is filled, made for real data and bufs for complex, both in the
    // order AA, BB, Q, Z that the output loop relies on.
    OwnedArray made[4];  // AA, BB, Q (LAPACK's convention), Z; real data
    Buf<C> bufs[4] = {Buf<C>(0), Buf<C>(0), Buf<C>(0), Buf<C>(0)};
    if (complex) {
        bufs[0] = Buf<C>::adopt(copyToInterleaved<R>(AA, n, n));
        bufs[1] = Buf<C>::adopt(copyToInterleaved<R>(BB, n, n));
        if (emptyQ) {
            bufs[2] = Buf<C>::adopt(identityInterleaved<R>(n));
        } else {
            OwnedArray qt(krDuplicateArray(Q));
            // The caller's Q is the transposed form of the factor tgsen updates, so it is turned
            // on the way in and turned back in the third output. The identity needs no such step.
            transposeSquareInPlace(qt.get());
            bufs[2] = Buf<C>::adopt(copyToInterleaved<R>(qt.get(), n, n));
        }
        bufs[3] = Buf<C>::adopt(emptyZ ? identityInterleaved<R>(n) : copyToInterleaved<R>(Z, n, n));
    } else {
        made[0].reset(krDuplicateArray(AA));
        made[1].reset(krDuplicateArray(BB));
        if (emptyQ) {
            made[2].reset(mathcoreEyeClass(n, n, classOf<R>));
        } else {
            made[2].reset(krDuplicateArray(Q));
            transposeSquareInPlace(made[2].get());
        }
        made[3].reset(emptyZ ? mathcoreEyeClass(n, n, classOf<R>) : krDuplicateArray(Z));
    }
    Buf<int> labels(n);
    if (krIsChar(sel)) {
        char text[15] = {};
        krGetString_730(sel, text, sizeof text);
        makeClusters<R>(n, realPart<R>(AA), realPart<R>(BB), bufs[0].get(), bufs[1].get(), complex, labels.get(), text);
    } else {
        if (krGetNumberOfElements(sel) != n)
            fail("KORVEL:ordqz:vectorLengthMustMatch",
                 "Length of SELECT or CLUSTER vector must match number of eigenvalues.");
        // Only a warning, because labelsFromNumbers reads the real part and the labels remain
        // usable.
        if (hasImag(sel)) warn("KORVEL:ordqz:ignoreCLUSTERComplexPart", "Complex part of CLUSTER is ignored.");
        if (!labelsFromNumbers(sel, n, labels.get()))
            fail("KORVEL:ordqz:CLUSTERMustBeIntegerVector", "CLUSTER must be a vector of integers");
    }
    const int N = toLapackInt(n);
    // With ijob = 0 tgsen estimates no condition numbers, so one integer of workspace suffices and
    // the real routine asks for 4*N + 16 elements; this is twice that and stays positive for N =
    // 0.
    const int lwork = 8 * N + 32, liwork = 1, ijob = 0;
    const lapack_logical wantq = 1, wantz = 1;
    Buf<R> ar(n), ai(n), bt(n), work(lwork);
    Buf<C> alpha(n), beta(n), cwork(lwork);
    int iwork = 0, m = 0;
    R pl = 0, pr = 0, dif[2] = {};
    // The pencil and both transformations are updated together in each pass, so a run that stops
    // early still leaves four matrices that belong together.
    const int info = runPasses(n, labels.get(), [&](const lapack_logical* select) {
        int inf = 0;
        if (complex)
            LC::tgsen(&ijob, &wantq, &wantz, select, &N, bufs[0].get(), &N, bufs[1].get(),
                      &N, alpha.get(), beta.get(), bufs[2].get(), &N, bufs[3].get(), &N, &m, &pl, &pr, dif,
                      cwork.get(), &lwork, &iwork, &liwork, &inf);
        else
            L::tgsen(&ijob, &wantq, &wantz, select, &N, realPart<R>(made[0].get()), &N, realPart<R>(made[1].get()),
                     &N, ar.get(), ai.get(), bt.get(), realPart<R>(made[2].get()), &N, realPart<R>(made[3].get()), &N, &m, &pl,
                     &pr, dif, work.get(), &lwork, &iwork, &liwork, &inf);
        return inf;
    });
    // At least one output is produced even when nlhs is 0, and at most four come from the
    // matrices; nlhs = 5 gives 4 here, with the fifth being the success flag.
    const int count = std::min(std::max(nlhs, 1), 4);
    for (int k = 0; k < count; ++k)
        plhs[k] = complex ? createFromInterleaved<R>(bufs[k].get(), n, n, n) : made[k].release();
    if (count >= 3) transposeSquareInPlace(plhs[2]);
    if (nlhs == 5)
        plhs[4] = krCreateLogicalScalar(info == 0);
    else if (info > 0)
        warn("KORVEL:ordqz:reorderingFailed", "Reordering failed because some eigenvalues are too close to swap.");
    dropZeroImag(count, plhs);
}

}  // namespace

void kfOrdeig(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    if (nlhs > 1) krErrMsg(3);
    if (nrhs > 2) krErrMsg(1);
    if (nrhs < 1) krErrMsg(2);
    for (int k = 0; k < nrhs; ++k)
        if (krIsSparse(prhs[k])) fail("KORVEL:ordeig:noSparse", "Use ordeig(full(T)) or ordeig(full(AA),full(BB)).");
    if (nrhs == 1) {
        if (!isFloating(prhs[0])) fail("KORVEL:ordeig:inputType", "First argument must be single or double.");
        if (krIsSingle(prhs[0]))
            ordeigKernel<float>(plhs, prhs[0], nullptr);
        else
            ordeigKernel<double>(plhs, prhs[0], nullptr);
        return;
    }
    if (!isFloating(prhs[0]) || !isFloating(prhs[1]))
        fail("KORVEL:ordeig:inputType", "First and second arguments must be single or double.");
    // One single operand makes the computation single, so the other is converted as well. The
    // Converted objects must live until the kernel returns, since it works on the arrays they hand
    // out.
    if (krIsSingle(prhs[0]) || krIsSingle(prhs[1])) {
        Converted t = mustBe(prhs[0], krSINGLE_CLASS);
        Converted s = mustBe(prhs[1], krSINGLE_CLASS);
        ordeigKernel<float>(plhs, t.get(), s.get());
    } else {
        ordeigKernel<double>(plhs, prhs[0], prhs[1]);
    }
}

void kfOrdschur(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    if (nlhs > 3) krErrMsg(3);
    if (nrhs > 3) krErrMsg(1);
    if (nrhs < 3) krErrMsg(2);
    for (int k = 0; k < 3; ++k)
        if (krIsSparse(prhs[k]))
            fail("KORVEL:ordschur:noSparse", "Use ordschur(full(U),full(T),full(SELECT)).");
    if (!isFloating(prhs[0]) || !isFloating(prhs[1]))
        fail("KORVEL:ordschur:inputType", "First and second arguments must be single or double.");
    const bool single = krIsSingle(prhs[0]) || krIsSingle(prhs[1]);
    // Without a single operand both matrices are double already, so asking for their own class
    // changes nothing.
    Converted u = mustBe(prhs[0], single ? krSINGLE_CLASS : krGetClassID(prhs[0]));
    Converted t = mustBe(prhs[1], single ? krSINGLE_CLASS : krGetClassID(prhs[1]));
    const krArray* sel = prhs[2];
    if (!krIsChar(sel) && !krIsNumeric(sel) && !krIsLogical(sel))
        fail("KORVEL:ordschur:clusterMustContainOnlyIntegers", "CLUSTER must be a vector of integers.");
    // Numeric and logical selectors become double, the class labelsFromNumbers reads. Logical true
    // turns into label 1 and false into 0, so the selected eigenvalues lead.
    Converted s = mustBe(sel, krIsChar(sel) ? krCHAR_CLASS : krDOUBLE_CLASS);
    if (single)
        ordschurKernel<float>(nlhs, plhs, u.get(), t.get(), s.get());
    else
        ordschurKernel<double>(nlhs, plhs, u.get(), t.get(), s.get());
}

void kfOrdqz(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    if (nlhs > 5) krErrMsg(3);
    if (nrhs > 5) krErrMsg(1);
    if (nrhs < 5) krErrMsg(2);
    for (int k = 0; k < 5; ++k)
        if (krIsSparse(prhs[k]))
            fail("KORVEL:ordqz:noSparse", "Use ordqz(full(AA),full(BB),full(Q),full(Z),full(SELECT)).");
    bool single = false;
    for (int k = 0; k < 4; ++k) {
        if (!isFloating(prhs[k]))
            fail("KORVEL:ordqz:inputType", "First four arguments must be single or double.");
        // Only the four matrices decide the precision; the class of the selector has no say.
        single = single || krIsSingle(prhs[k]);
    }
    const krArray* sel = prhs[4];
    if (!krIsChar(sel) && !krIsNumeric(sel) && !krIsLogical(sel))
        fail("KORVEL:ordqz:CLUSTERMustBeIntegerVector", "CLUSTER must be a vector of integers");
    Converted c0 = mustBe(prhs[0], single ? krSINGLE_CLASS : krDOUBLE_CLASS);
    Converted c1 = mustBe(prhs[1], single ? krSINGLE_CLASS : krDOUBLE_CLASS);
    Converted c2 = mustBe(prhs[2], single ? krSINGLE_CLASS : krDOUBLE_CLASS);
    Converted c3 = mustBe(prhs[3], single ? krSINGLE_CLASS : krDOUBLE_CLASS);
    Converted c4 = mustBe(sel, krIsChar(sel) ? krCHAR_CLASS : krDOUBLE_CLASS);
    // The kernel addresses its arguments by position, and its finiteness and complexity loops
    // cover the first four, so the selector has to stay last.
    krArray* args[5] = {c0.get(), c1.get(), c2.get(), c3.get(), c4.get()};
    if (single)
        ordqzKernel<float>(nlhs, plhs, args);
    else
        ordqzKernel<double>(nlhs, plhs, args);
}

}  // namespace korvel::numfactor
