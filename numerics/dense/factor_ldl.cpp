// ldl: the symmetric (Hermitian) indefinite factorization A = L*D*L' with
// rook pivoting, and the gateway of the sparse LDL'.
#include <algorithm>
#include <complex>
#include <utility>
#include <vector>

#include "factor_util.h"
#include "handlers.h"
#include "lapack.h"
#include "mathcore.h"
#include "sparse_services.h"

namespace korvel::numfactor {
namespace {
using namespace factor;

// The interchange row (0-based) that a pivot entry names.
inline std::size_t pivotRow(int p) { return static_cast<std::size_t>(p > 0 ? p - 1 : -p - 1); }

// Exchanges rows r1 and r2 in columns c0 to c1-1 only. The callers rely on this range to leave
// alone the columns that an interchange must not reach.
template <class R>
void swapRows(R* X, std::size_t n, std::size_t r1, std::size_t r2, std::size_t c0, std::size_t c1) {
    if (r1 == r2) return;
    for (std::size_t c = c0; c < c1; ++c) std::swap(X[r1 + c * n], X[r2 + c * n]);
}

// F receives LAPACK's packed result, with L below the diagonal blocks and D in them. L is copied
// out first, because F is then stripped down to D in place. With up to two outputs the
// interchanges go into L itself; with three they go into the permutation, and L stays triangular.
// The upper form is obtained by transposing before and after.
template <class R>
void ldlDense(int nlhs, krArray** plhs, const krArray* A, bool permAsMatrix, bool upper) {
    if (krGetM(A) != krGetN(A)) krErrMsg(6);
    const std::size_t order = krGetN(A);
    const int n = toLapackInt(order);
    const int ld = n > 1 ? n : 1;
    const krClassID cls = classOf<R>;
    const bool cplx = isComplex(A);
    if (cplx) {
        const R* Ai = imagPart<R>(A);
        for (std::size_t i = 0; i < order; ++i) {
            if (!(Ai[i + i * order] == R(0))) {
                krErrMsgIdAndTxt("KORVEL:ldl:nonRealDiag", "Matrix must have real diagonal.");
            }
        }
    }
    // The factorization always reads the lower triangle; the upper form
    // factors the (conjugate) transpose.
    OwnedArray transposed;
    const krArray* source = A;
    if (upper) {
        // Transposing brings the upper triangle of A into the lower one, where the factorization
        // reads it.
        transposed.reset(mathcoreTranspose(A, cplx ? TranspFcnConjugate : TranspFcnPlain));
        source = transposed.get();
    }
    KrBuffer<int> ipiv(order, true);
    int info = 0;
    OwnedArray F;
    auto factorize = [&]<class E>(E* data) {
        using Lp = Lapack<E>;
        // The first call, with length -1, only reports the best workspace size in query; the
        // second does the factorization. A positive info means that a diagonal block of D is
        // exactly zero. The factors are complete even then, so info is not consulted below.
        E query{};
        const int ask = -1;
        Lp::rookTrf("L", &n, data, &ld, ipiv.get(), &query, &ask, &info);
        const int lwork = std::max(1, workspaceLength(query));
        KrBuffer<E> work(static_cast<std::size_t>(lwork), true);
        Lp::rookTrf("L", &n, data, &ld, ipiv.get(), work.get(), &lwork, &info);
    };
    if (!cplx) {
        F.reset(krDuplicateArray(source));
        factorize(realPart<R>(F.get()));
    } else {
        Interleaved<R> copy = interleavedCopy<R>(source, ld, order);
        factorize(copy.get());
        F.reset(createFromInterleaved<R>(copy.get(), ld, order, order));
    }
    // Frees the transpose early. In the upper form source points into it and must not be used from
    // here on.
    transposed.reset();

    R* Fr = realPart<R>(F.get());
    R* Fi = imagPart<R>(F.get());
    // Where each pivot block starts: a 2-by-2 block has two non-positive
    // entries. A lone non-positive entry in the last column counts as 1-by-1.
    std::vector<char> twoByTwo(order, 0);
    // The walk has to step over whole blocks, as the sign alone does not tell the first column of
    // a pair from the second. For ipiv = {1, -2, -4, 4} the marks are {0, 1, 0, 0}: one 2-by-2
    // block in columns 1 and 2 (0-based).
    for (std::size_t j = 0; j < order;) {
        if (ipiv[j] <= 0 && j + 1 < order) {
            twoByTwo[j] = 1;
            j += 2;
        } else {
            j += 1;
        }
    }

    OwnedArray L(krCreateNumericMatrix_730(order, order, cls, complexityOf(cplx)));
    R* Lr = realPart<R>(L.get());
    R* Li = imagPart<R>(L.get());
    for (std::size_t j = 0; j < order;) {
        const std::size_t width = twoByTwo[j] ? 2 : 1;
        for (std::size_t c = j; c < j + width; ++c) {
            Lr[c + c * order] = 1;
            // Both columns of a 2-by-2 block start below the block. Its subdiagonal entry belongs
            // to D, so it stays zero in L.
            for (std::size_t i = j + width; i < order; ++i) {
                Lr[i + c * order] = Fr[i + c * order];
                if (cplx) Li[i + c * order] = Fi[i + c * order];
            }
        }
        j += width;
    }

    if (nlhs <= 2) {
        // Apply the interchanges backwards: L becomes row-permuted with
        // A = L*D*L'.
        for (std::size_t k = order; k-- > 0;) {
            // k runs downwards and therefore meets a 2-by-2 block at its second column; the extra
            // decrement below then skips the first.
            const bool second = k > 0 && twoByTwo[k - 1];
            if (!second) {
                swapRows(Lr, order, k, pivotRow(ipiv[k]), k, order);
                if (cplx) swapRows(Li, order, k, pivotRow(ipiv[k]), k, order);
            } else {
                // Rook pivoting gives each row of the block its own interchange. Going backwards,
                // the second is undone before the first. With ipiv = {1, -2, -4, 4}, k = 2 swaps
                // rows 2 and 3 in columns 1 to 3, then row 1 with itself. Earlier columns are left
                // out, since their multipliers are already stored in the order that these swaps
                // produce.
                swapRows(Lr, order, k, pivotRow(ipiv[k]), k - 1, order);
                swapRows(Lr, order, k - 1, pivotRow(ipiv[k - 1]), k - 1, order);
                if (cplx) {
                    swapRows(Li, order, k, pivotRow(ipiv[k]), k - 1, order);
                    swapRows(Li, order, k - 1, pivotRow(ipiv[k - 1]), k - 1, order);
                }
                --k;
            }
        }
    }

    if (nlhs >= 2) {
        // D: the block diagonal of F, each 2-by-2 block made Hermitian.
        for (std::size_t j = 0; j < order;) {
            const std::size_t width = twoByTwo[j] ? 2 : 1;
            for (std::size_t c = j; c < j + width; ++c) {
                for (std::size_t i = 0; i < order; ++i) {
                    // Besides the multipliers, this clears what is left of the source matrix above
                    // the diagonal, which the lower factorization never touched.
                    if (i >= j && i < j + width) continue;
                    Fr[i + c * order] = 0;
                    if (cplx) Fi[i + c * order] = 0;
                }
            }
            if (width == 2) {
                Fr[j + (j + 1) * order] = Fr[(j + 1) + j * order];
                if (cplx) Fi[j + (j + 1) * order] = -Fi[(j + 1) + j * order];
            }
            j += width;
        }
    } else {
        F.reset();
    }

    OwnedArray P;
    if (nlhs >= 3) {
        std::vector<std::size_t> perm(order);
        for (std::size_t i = 0; i < order; ++i) perm[i] = i;
        // Replays the interchanges forwards, so that row i of the factored matrix is row perm[i]
        // of the source. For ipiv = {1, -2, -4, 4}, perm ends as {0, 1, 3, 2} and the vector form
        // returns 1 2 4 3.
        for (std::size_t i = 0; i < order; ++i) std::swap(perm[i], perm[pivotRow(ipiv[i])]);
        if (permAsMatrix) {
            P.reset(krCreateNumericMatrix_730(order, order, cls, krREAL));
            R* Pr = realPart<R>(P.get());
            // Row perm[i], column i: this P satisfies P'*A*P = L*D*L', matching A(p,p) = L*D*L'
            // for the vector.
            for (std::size_t i = 0; i < order; ++i) Pr[perm[i] + i * order] = 1;
        } else {
            P.reset(krCreateDoubleMatrix_730(1, order, krREAL));
            double* pr = krGetPr(P.get());
            for (std::size_t i = 0; i < order; ++i) pr[i] = static_cast<double>(perm[i] + 1);
        }
        // L stays unit lower triangular: the interchanges of later blocks
        // reach its earlier columns.
        if (order > 0) {
            // The first block has no earlier columns, so the walk starts after it. It may stop
            // before the last row, because a 1-by-1 block there has no later row to swap with.
            std::size_t k = twoByTwo[0] ? 2 : 1;
            while (k + 1 < order) {
                if (!twoByTwo[k]) {
                    swapRows(Lr, order, k, pivotRow(ipiv[k]), 0, k);
                    if (cplx) swapRows(Li, order, k, pivotRow(ipiv[k]), 0, k);
                    k += 1;
                } else {
                    swapRows(Lr, order, k, pivotRow(ipiv[k]), 0, k);
                    swapRows(Lr, order, k + 1, pivotRow(ipiv[k + 1]), 0, k);
                    if (cplx) {
                        swapRows(Li, order, k, pivotRow(ipiv[k]), 0, k);
                        swapRows(Li, order, k + 1, pivotRow(ipiv[k + 1]), 0, k);
                    }
                    k += 2;
                }
            }
        }
    }

    if (upper) {
        // This has to come last, since the row swaps above work on the lower form.
        krInPlaceBlockTranspose(L.get(), Lr, order, order);
        if (cplx) blockTransposeSquare<R>(Li, order);
    }
    plhs[0] = L.release();
    if (nlhs >= 2) plhs[1] = F.release();
    if (nlhs >= 3) plhs[2] = P.release();
    dropZeroImag(nlhs, plhs);
}

}  // namespace

void kfLdl(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 3, nrhs, 1, 3);
    const krArray* A = prhs[0];
    if (!factor::isFullFloat(A)) {
        krErrMsgIdAndTxt("KORVEL:ldl:inputType", "First argument must be single or double.");
    }
    FactorFlags flags{false, true};
    parseFactorFlags(nrhs - 1, 1, prhs, "KORVEL:ldl:inputType", flags);
    factor::byPrecision(krGetClassID(A),
                        [&]<class R>() { ldlDense<R>(nlhs, plhs, A, flags.matrix, flags.upper); });
}

void kfLdlSparse(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 6, nrhs, 1, 4);
    const krArray* A = prhs[0];
    if (krGetM(A) != krGetN(A)) krErrMsg(6);
    if (nlhs < 3) {
        krErrMsgIdAndTxt("KORVEL:ldl:tooFewOutputs", "Sparse LDL requires at least three output arguments.");
    }
    // The sparse service reads compressed double storage and nothing else.
    if (!krIsSparse(A) || krGetClassID(A) != krDOUBLE_CLASS) {
        krErrMsgIdAndTxt("KORVEL:ldl:inputType", "First argument must be double.");
    }
    // An empty matrix is answered before the complex, tolerance and option checks, so those cannot
    // raise for it.
    if (krGetN(A) == 0) {
        for (int i = 0; i < nlhs; ++i) {
            plhs[i] = i < 4 ? krCreateSparse_730(0, 0, 1, krREAL) : krCreateDoubleScalar(0);
        }
        return;
    }
    if (factor::isComplex(A)) {
        krErrMsgIdAndTxt("KORVEL:ldl:complexSparseLDLnotAvailable", "Complex sparse LDL is not yet available.");
    }
    double tol = 0.01;
    int first = 1;
    auto badTolerance = [] {
        krErrMsgIdAndTxt("KORVEL:ldl:invalidPivotTol", "The pivot tolerance must be a real double between 0 and 0.5.");
    };
    if (nrhs >= 2) {
        const krArray* t = prhs[1];
        // A double in second place is the tolerance and moves the options to index 2; anything
        // else there is taken as the first option. With four arguments the second must be the
        // tolerance, as only two options can follow.
        if (krGetClassID(t) == krDOUBLE_CLASS) {
            if (factor::isComplex(t) || !factor::isOneElement(t)) badTolerance();
            tol = krGetScalar(t);
            // Written as a negated range test so that NaN is rejected too.
            if (!(tol >= 0 && tol <= 0.5)) badTolerance();
            first = 2;
        } else if (nrhs == 4) {
            badTolerance();
        }
    }
    FactorFlags flags{false, true};
    parseFactorFlags(nrhs - first, first, prhs, "KORVEL:ldl:inputType", flags);
    // The two flags go in the opposite order to ldlDense, here upper before matrix.
    ldlMA57(A, nlhs, plhs, flags.upper, flags.matrix, tol);
}

}  // namespace korvel::numfactor
