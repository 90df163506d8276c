// The matrix product builtins: mtimes for full, integer and logical operands,
// the product with transposed operands, and the dense product kernels.
//
// A product of two complex matrices runs as one complex BLAS product on
// interleaved copies of the operands; every other product with a complex
// operand stays in split storage as up to four real BLAS products.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gateway.h"
#include "handlers.h"
#include "lapack.h"
#include "mtimes.h"
#include "structure_kernels.h"
#include "sparse_services.h"

namespace korvel::numfactor {
namespace {

template <class R>
R* realOf(const krArray* a) {
    return static_cast<R*>(krGetData(a));
}
template <class R>
R* imagOf(const krArray* a) {
    return static_cast<R*>(krGetImagData(a));
}

bool isComplex(const krArray* a) { return krGetImagData(a) != nullptr; }

bool isFloatClass(krClassID c) { return c == krDOUBLE_CLASS || c == krSINGLE_CLASS; }

bool isTwoD(const krArray* a) { return krGetNumberOfDimensions_730(a) == 2; }

bool isOneElement(const krArray* a) { return krGetNumberOfElements(a) == 1; }

// Runs f.template operator()<R>() for the real type of a class.
template <class F>
decltype(auto) byPrecision(krClassID cls, F&& f) {
    if (cls == krSINGLE_CLASS) return f.template operator()<float>();
    return f.template operator()<double>();
}

// The transposition flags of a code (1 to 8).
struct TransposeFlags {
    bool transA, conjA, transB, conjB;
};
constexpr TransposeFlags kTransposeCodes[9] = {
    {false, false, false, false},  // unused
    {false, false, true, false},   // A*B.'
    {false, false, true, true},    // A*B'
    {true, false, false, false},   // A.'*B
    {true, false, true, false},    // A.'*B.'
    {true, false, true, true},     // A.'*B'
    {true, true, false, false},    // A'*B
    {true, true, true, false},     // A'*B.'
    {true, true, true, true},      // A'*B'
};

// C = op(A)·op(B) for two complex matrices through one complex gemm on
// interleaved copies. The BLAS spreads one complex product over its threads
// far better than the four real products of split storage (at order 256 on
// three threads those take half as long again as the complex one), and on
// one thread it is a little faster too. The copies cost a pass over each
// operand and the result, which only pays where each copied element takes
// part in enough multiply-adds: from order 100 or so for square matrices; at
// order 64 the real products are faster. False, with nothing done, for a
// product below that or where the copies cannot be had: the real products
// need no memory of their own.
template <class R>
bool multiplyInterleaved(const char* tA, const char* tB, int m, int n, int k, const krArray* A, const krArray* B,
                         R* Cr, R* Ci) {
    using C = std::complex<R>;
    constexpr double kMultiplyAddsPerCopiedElement = 32;
    const double mm = m, nn = n, kk = k;
    if (mm * nn * kk < kMultiplyAddsPerCopiedElement * (mm * kk + kk * nn + mm * nn)) return false;
    const std::size_t countA = krGetNumberOfElements(A), countB = krGetNumberOfElements(B),
                      countC = static_cast<std::size_t>(m) * static_cast<std::size_t>(n);
    auto take = [](std::size_t count) {
        return KrBuffer<C>::adopt(static_cast<C*>(krMallocEx(std::max<std::size_t>(count, 1) * sizeof(C))));
    };
    KrBuffer<C> a = take(countA), b = take(countB), c = take(countC);
    if (!a.get() || !b.get() || !c.get()) return false;
    interleaveSplit(realPart<R>(A), imagPart<R>(A), countA, a.get());
    interleaveSplit(realPart<R>(B), imagPart<R>(B), countB, b.get());
    const int lda = toLapackInt(std::max<std::size_t>(krGetM(A), 1));
    const int ldb = toLapackInt(std::max<std::size_t>(krGetM(B), 1));
    const C one(1), zero(0);
    Lapack<C>::gemm(tA, tB, &m, &n, &k, &one, a.get(), &lda, b.get(), &ldb, &zero, c.get(), &m);
    splitInterleaved(c.get(), countC, Cr, Ci);
    return true;
}

// ---------------------------------------------------------------------------
template <class R>
void multiplyTransposedKernel(const krArray* A, const krArray* B, krArray* C, bool transA, bool conjA,
                              bool transB, bool conjB) {
    using L = Lapack<R>;
    const std::size_t rowsA = krGetM(A), colsA = krGetN(A), rowsB = krGetM(B), colsB = krGetN(B);
    const std::size_t Ms = transA ? colsA : rowsA, Ks = transA ? rowsA : colsA, Ns = transB ? rowsB : colsB;
    if (Ms == 0 || Ns == 0 || Ks == 0) return;
    const int m = toLapackInt(Ms), n = toLapackInt(Ns), k = toLapackInt(Ks), one = 1;
    const int lda = toLapackInt(rowsA), ldb = toLapackInt(rowsB);
    const int ra = lda, ca = toLapackInt(colsA);
    const R sA = (transA && conjA) ? R(-1) : R(1);
    const R sB = (transB && conjB) ? R(-1) : R(1);
    const char* tA = transA ? "T" : "N";
    const char* tB = transB ? "T" : "N";
    const R *Ar = realPart<R>(A), *Ai = imagPart<R>(A), *Br = realPart<R>(B), *Bi = imagPart<R>(B);
    R* Cr = realPart<R>(C);
    R* Ci = imagPart<R>(C);
    const bool cplx = Ci != nullptr;
    const R zero = 0, unit = 1;

    if (m == 1 && n == 1) {
        const bool conjugated = (transA && conjA) || (transB && conjB);
        if (A == B && (!cplx || conjugated)) {
            // x'*x and x*x' are real: the imaginary part stays as created.
            *Cr = L::dot(&k, Ar, &one, Br, &one);
            if (cplx && Ai) *Cr = *Cr + L::dot(&k, Ai, &one, Bi, &one);
            return;
        }
        *Cr = L::dot(&k, Ar, &one, Br, &one);
        if (!cplx) return;
        if (Ai && Bi) *Cr = *Cr + (-sA * sB) * L::dot(&k, Ai, &one, Bi, &one);
        *Ci = Bi ? sB * L::dot(&k, Ar, &one, Bi, &one) : R(0);
        if (Ai) *Ci = *Ci + sA * L::dot(&k, Ai, &one, Br, &one);
        return;
    }

    if (m == 1 || n == 1) {
        // A row result is op(B).' times the vector A holds; a column result
        // op(A) times the vector B holds. Both are one gemv per real product.
        const bool row = m == 1;
        const R* Mr = row ? Br : Ar;
        const R* Mi = row ? Bi : Ai;
        const R* vr = row ? Ar : Br;
        const R* vi = row ? Ai : Bi;
        const int mr = row ? ldb : ra, mc = row ? toLapackInt(colsB) : ca, ldm = mr;
        const char* letter = row ? (transB ? "N" : "T") : tA;
        // Signs: the matrix side carries sM, the vector side sV.
        const R sM = row ? sB : sA, sV = row ? sA : sB;
        auto gemv = [&](R alpha, const R* Mx, const R* v, R beta, R* z) {
            L::gemv(letter, &mr, &mc, &alpha, Mx, &ldm, v, &one, &beta, z, &one);
        };
        gemv(unit, Mr, vr, zero, Cr);
        if (!cplx) return;
        if (Mi && vi) gemv(-sA * sB, Mi, vi, unit, Cr);
        R beta = 0;
        if (vi) {
            gemv(sV, Mr, vi, beta, Ci);
            beta = 1;
        }
        if (Mi) gemv(sM, Mi, vr, beta, Ci);
        if (!vi && !Mi) std::fill_n(Ci, Ms * Ns, R(0));
        return;
    }

    // General case. Gram products are recognised by identical storage.
    const bool notVector = rowsA != 1 && colsA != 1;
    const bool sameReal = Ar == Br;
    const bool sameImag = Ai == Bi;
    const bool gram = notVector && sameReal && (!cplx || sameImag);
    const bool symmetricGram = gram && transA != transB;  // A'*A, A*A' and their unconjugated forms
    if (!symmetricGram && Ai && Bi &&
        multiplyInterleaved<R>(transA ? (conjA ? "C" : "T") : "N", transB ? (conjB ? "C" : "T") : "N", m, n, k, A, B,
                               Cr, Ci))
        return;
    bool realDone = false;
    if (symmetricGram) {
        const char* letter = transA ? "T" : "N";
        const bool conj = transA ? conjA : conjB;
        L::syrk("L", letter, &n, &k, &unit, Ar, &lda, &zero, Cr, &m);
        if (cplx && Ai) {
            const R alpha = conj ? R(1) : R(-1);
            L::syrk("L", letter, &n, &k, &alpha, Ai, &lda, &unit, Cr, &m);
        }
        mirrorLowerToUpper(Ms, Cr);
        realDone = true;
    }
    if (!realDone) {
        L::gemm(tA, tB, &m, &n, &k, &unit, Ar, &lda, Br, &ldb, &zero, Cr, &m);
        if (cplx && Ai && Bi) {
            const R alpha = -sA * sB;
            L::gemm(tA, tB, &m, &n, &k, &alpha, Ai, &lda, Bi, &ldb, &unit, Cr, &m);
        }
    }
    if (!cplx) return;

    if (notVector && sameReal && sameImag && Ai && transA != transB) {
        if (!transA && conjB) {  // A*A'
            const R alpha = -1;
            L::gemm(tA, tB, &m, &n, &k, &alpha, Ar, &lda, Ai, &lda, &zero, Ci, &m);
            subtractTransposeInPlace(Ms, Ci);
            return;
        }
        if (transA && conjA) {  // A'*A
            L::gemm(tA, tB, &m, &n, &k, &unit, Ar, &lda, Ai, &lda, &zero, Ci, &m);
            subtractTransposeInPlace(Ms, Ci);
            return;
        }
        // A*A.' and A.'*A: symmetric imaginary part.
        L::syr2k("L", transA ? "T" : "N", &n, &k, &unit, Ai, &lda, Ar, &lda, &zero, Ci, &m);
        mirrorLowerToUpper(Ms, Ci);
        return;
    }
    R beta = 0;
    if (Bi) {
        L::gemm(tA, tB, &m, &n, &k, &sB, Ar, &lda, Bi, &ldb, &beta, Ci, &m);
        beta = 1;
    }
    if (Ai) L::gemm(tA, tB, &m, &n, &k, &sA, Ai, &lda, Br, &ldb, &beta, Ci, &m);
    if (!Ai && !Bi) std::fill_n(Ci, Ms * Ns, R(0));
}

// Gives C an imaginary part (zeros) when it lacks one.
template <class R>
void ensureComplexResult(krArray* C) {
    if (krGetImagData(C)) return;
    const std::size_t count = krGetNumberOfElements(C);
    krSetImagData(C, krCalloc(count == 0 ? 1 : count, sizeof(R)));
}

}  // namespace

// ---------------------------------------------------------------------------
// A*B into C: dot for a scalar, gemv for a row or a column, gemm otherwise.
template <class R>
void multiplyDenseInto(const krArray* A, const krArray* B, krArray* C) {
    using L = Lapack<R>;
    const std::size_t Ms = krGetM(C), Ks = krGetN(A), Ns = krGetN(C);
    R* Cr = realPart<R>(C);
    R* Ci = imagPart<R>(C);
    if (Ms == 0 || Ns == 0 || Ks == 0) {
        std::fill_n(Cr, Ms * Ns, R(0));
        if (Ci) std::fill_n(Ci, Ms * Ns, R(0));
        return;
    }
    const int m = toLapackInt(Ms), n = toLapackInt(Ns), k = toLapackInt(Ks), one = 1;
    auto product = [&](R alpha, const R* X, const R* Y, R beta, R* Z) {
        if (m == 1 && n == 1) {
            R d = L::dot(&k, X, &one, Y, &one);
            *Z = beta == R(0) ? alpha * d : *Z + alpha * d;
        } else if (m == 1) {
            L::gemv("T", &k, &n, &alpha, Y, &k, X, &one, &beta, Z, &one);
        } else if (n == 1) {
            L::gemv("N", &m, &k, &alpha, X, &m, Y, &one, &beta, Z, &one);
        } else {
            L::gemm("N", "N", &m, &n, &k, &alpha, X, &m, Y, &k, &beta, Z, &m);
        }
    };
    const R *Ar = realPart<R>(A), *Ai = imagPart<R>(A), *Br = realPart<R>(B), *Bi = imagPart<R>(B);
    if (m > 1 && n > 1 && Ai && Bi && Ci && multiplyInterleaved<R>("N", "N", m, n, k, A, B, Cr, Ci)) return;
    product(R(1), Ar, Br, R(0), Cr);
    if (!Ai && !Bi) {
        if (Ci) std::fill_n(Ci, Ms * Ns, R(0));
        return;
    }
    if (Ai && Bi) product(R(-1), Ai, Bi, R(1), Cr);
    R beta = 0;
    if (Bi) {
        product(R(1), Ar, Bi, beta, Ci);
        beta = 1;
    }
    if (Ai) product(R(1), Ai, Br, beta, Ci);
}

template void multiplyDenseInto<float>(const krArray*, const krArray*, krArray*);
template void multiplyDenseInto<double>(const krArray*, const krArray*, krArray*);

// Each pair (i, j), i <= j, is independent of the others, so the pairs are
// visited in square tiles: the transposed accesses then stay within a few
// columns instead of striding across the whole matrix.
template <class R>
void subtractTransposeInPlace(std::size_t n, R* X) {
    constexpr std::size_t tile = 32;
    for (std::size_t jb = 0; jb < n; jb += tile) {
        const std::size_t jend = std::min(n, jb + tile);
        for (std::size_t ib = 0; ib <= jb; ib += tile) {
            for (std::size_t j = jb; j < jend; ++j) {
                const std::size_t iend = std::min(j + 1, ib + tile);
                for (std::size_t i = ib; i < iend; ++i) {
                    X[i + j * n] = X[i + j * n] - X[j + i * n];
                    X[j + i * n] = -X[i + j * n];
                }
            }
        }
    }
}
template void subtractTransposeInPlace<float>(std::size_t, float*);
template void subtractTransposeInPlace<double>(std::size_t, double*);

// The exported product checks what it is given: a caller outside the library
// can pass anything, and a wrong size or class would be read past its end.
void multiplyDenseIntoChecked(const krArray* A, const krArray* B, krArray* C) {
    if (!A || !B || !C) krErrMsg(2);
    const krClassID cls = krGetClassID(A);
    if (!isFloatClass(cls) || krGetClassID(B) != cls || krGetClassID(C) != cls || krIsSparse(A) ||
        krIsSparse(B) || krIsSparse(C)) {
        krErrMsgIdAndTxt("KORVEL:mtimes:MixedClassNotSupport", "Input Class is not supported.");
    }
    if (!isTwoD(A) || !isTwoD(B) || !isTwoD(C)) krErrMsg(10);
    if (krGetN(A) != krGetM(B)) krErrMsg(12);
    if (krGetM(C) != krGetM(A) || krGetN(C) != krGetN(B)) krErrMsg(10);
    byPrecision(cls, [&]<class R>() {
        if (isComplex(A) || isComplex(B)) ensureComplexResult<R>(C);
        multiplyDenseInto<R>(A, B, C);
    });
}

void multiplyTransposedInto(const krArray* A, const krArray* B, krArray* C, bool transA, bool conjA, bool transB,
                            bool conjB) {
    const krClassID cls = krGetClassID(C);
    if (!isFloatClass(cls)) return;
    byPrecision(cls, [&]<class R>() { multiplyTransposedKernel<R>(A, B, C, transA, conjA, transB, conjB); });
}

krArray* denseProduct(const krArray* A, const krArray* B) {
    if (krGetN(A) != krGetM(B)) krErrMsg(12);
    const krClassID cls = krGetClassID(A);
    if (krIsEmpty(A) || krIsEmpty(B)) return krCreateNumericMatrix_730(krGetM(A), krGetN(B), cls, krREAL);
    OwnedArray C(krCreateNumericMatrix_730(krGetM(A), krGetN(B), cls,
                                           (isComplex(A) || isComplex(B)) ? krCOMPLEX : krREAL));
    byPrecision(cls, [&]<class R>() { multiplyDenseInto<R>(A, B, C.get()); });
    return C.release();
}

namespace {
krClassID targetClass(const krArray* A, const krArray* B) {
    return (krGetClassID(A) == krSINGLE_CLASS || krGetClassID(B) == krSINGLE_CLASS) ? krSINGLE_CLASS
                                                                                     : krDOUBLE_CLASS;
}
}  // namespace

krArray* productDispatch(const krArray* A, const krArray* B) {
    const krClassID cls = targetClass(A, B);
    Converted a = mustBe(A, cls);
    Converted b = mustBe(B, cls);
    const bool sa = krIsSparse(a.get()), sb = krIsSparse(b.get());
    OwnedArray result;
    if (sa && sb) {
        result.reset(sparseTimesSparse(a.get(), b.get(), false, false, false, false, false, false));
    } else if (sa) {
        result.reset(sparseTimesDense(a.get(), b.get(), false, false, false, false, false, false));
    } else if (sb) {
        result.reset(sparseTimesDense(b.get(), a.get(), true, false, true, false, true, false));
    } else {
        result.reset(denseProduct(a.get(), b.get()));
    }
    krFreeImagIfZero(result.get());
    return result.release();
}

bool transposedInnerDimsAgree(const krArray* A, const krArray* B, int code) {
    const std::size_t innerA = (code == 1 || code == 2) ? krGetN(A) : krGetM(A);
    const std::size_t innerB = (code == 3 || code == 6) ? krGetM(B) : krGetN(B);
    return innerA == innerB;
}

bool canFuseTransposedProduct(const krArray* A, const krArray* B, int code) {
    if (isOneElement(A) || isOneElement(B) || krIsEmpty(A) || krIsEmpty(B)) return false;
    auto qualifies = [](krClassID c) {
        return c == krLOGICAL_CLASS || c == krCHAR_CLASS || c == krDOUBLE_CLASS || c == krSINGLE_CLASS;
    };
    const krClassID ca = krGetClassID(A), cb = krGetClassID(B);
    if (!qualifies(ca) || !qualifies(cb)) return false;
    if ((krIsSparse(A) || krIsSparse(B)) && (ca == krSINGLE_CLASS || cb == krSINGLE_CLASS)) return false;
    if (ca == krLOGICAL_CLASS && cb == krLOGICAL_CLASS) return false;
    if (!isTwoD(A) || !isTwoD(B)) return false;
    return transposedInnerDimsAgree(A, B, code);
}

krArray* transposedDenseProduct(const krArray* A, const krArray* B, bool transA, bool conjA, bool transB,
                                bool conjB) {
    const std::size_t rows = transA ? krGetN(A) : krGetM(A);
    const std::size_t cols = transB ? krGetM(B) : krGetN(B);
    OwnedArray C(krCreateNumericMatrix_730(rows, cols, krGetClassID(A),
                                           (isComplex(A) || isComplex(B)) ? krCOMPLEX : krREAL));
    multiplyTransposedInto(A, B, C.get(), transA, conjA, transB, conjB);
    return C.release();
}

krArray* transposedProduct(const krArray* A, const krArray* B, int code) {
    const TransposeFlags f = kTransposeCodes[code];
    const bool sa = krIsSparse(A), sb = krIsSparse(B);
    const krClassID cls = targetClass(A, B);
    Converted a = mustBe(A, cls);
    Converted b = mustBe(B, cls);
    OwnedArray result;
    if (sa && sb) {
        result.reset(sparseTimesSparse(a.get(), b.get(), f.transA, f.conjA, f.transB, f.conjB, false, false));
    } else if (sa) {
        result.reset(sparseTimesDense(a.get(), b.get(), f.transA, f.conjA, f.transB, f.conjB, false, false));
    } else if (sb) {
        result.reset(sparseTimesDense(b.get(), a.get(), !f.transB, f.conjB, !f.transA, f.conjA, true, false));
    } else {
        result.reset(transposedDenseProduct(a.get(), b.get(), f.transA, f.conjA, f.transB, f.conjB));
    }
    krFreeImagIfZero(result.get());
    return result.release();
}

// ---------------------------------------------------------------- handlers
void kfMtimes(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 1, nrhs, 2, 2);
    const krArray* A = prhs[0];
    const krArray* B = prhs[1];
    if (isOneElement(A) || isOneElement(B)) {
        callByName("times", 1, plhs, 2, prhs);
        return;
    }
    if (isTwoD(A) && isTwoD(B)) {
        if ((krIsSparse(A) || krIsSparse(B)) &&
            (krGetClassID(A) == krSINGLE_CLASS || krGetClassID(B) == krSINGLE_CLASS)) {
            krErrMsgIdAndTxt("KORVEL:mtimes:sparseSingleNotSupported",
                             "MTIMES is not supported for one sparse input and one single input.");
        }
        plhs[0] = productDispatch(A, B);
        return;
    }
    krErrMsgIdAndTxt("KORVEL:mtimes:inputsMustBe2D", "Inputs must be 2-D, or at least one input must be scalar.");
}

void kfMtimesInteger(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 1, nrhs, 2, 2);
    if (isOneElement(prhs[0]) || isOneElement(prhs[1])) {
        callByName("times", 1, plhs, 2, prhs);
        return;
    }
    krErrMsgIdAndTxt("KORVEL:mtimes:integerNotSupported",
                     "MTIMES is not fully supported for integer classes. At least one input must be scalar.");
}

void kfMtimesLogical(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 1, nrhs, 2, 2);
    if (!isOneElement(prhs[0]) || !isOneElement(prhs[1])) {
        krErrMsgIdAndTxt("KORVEL:mtimes:logicalInputsMustBeScalar", "Both logical inputs must be scalar.");
    }
    callByName("times", 1, plhs, 2, prhs);
}

void kfMtimesTransposed(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 1, nrhs, 3, 3);
    // A code outside 1 to 8 would select no product at all; it is refused
    // rather than taken as a plain product.
    const double code = std::trunc(krGetScalar(prhs[2]));
    if (!(code >= 1 && code <= 8)) {
        krErrMsgIdAndTxt("KORVEL:mtimes:badTransposeCode", "The transpose code must be an integer from 1 to 8.");
    }
    const int c = static_cast<int>(code);
    krArray* A = prhs[0];
    krArray* B = prhs[1];
    if (canFuseTransposedProduct(A, B, c)) {
        plhs[0] = transposedProduct(A, B, c);
        return;
    }
    const TransposeFlags f = kTransposeCodes[c];
    OwnedArray ta, tb;
    if (f.transA) {
        krArray* out[1] = {nullptr};
        callByName(f.conjA ? "ctranspose" : "transpose", 1, out, 1, &A);
        ta.reset(out[0]);
        A = ta.get();
    }
    if (f.transB) {
        krArray* out[1] = {nullptr};
        callByName(f.conjB ? "ctranspose" : "transpose", 1, out, 1, &B);
        tb.reset(out[0]);
        B = tb.get();
    }
    krArray* operands[2] = {A, B};
    callByName("mtimes", 1, plhs, 2, operands);
}

}  // namespace korvel::numfactor

KORVEL_API void kfMatrixMult(const krArray* A, const krArray* B, krArray* C) {
    korvel::numfactor::multiplyDenseIntoChecked(A, B, C);
}
