// Triangular and Hessenberg solvers: structure detection, substitution and
// neighbour-pivoting elimination, with their cheap condition estimates.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "gateway.h"
#include "lapack.h"
#include "libbk.h"
#include "linsys.h"
#include "mathutil.h"
#include "structure_kernels.h"

namespace korvel::numfactor {

namespace {

template <class R>
R magnitude(R re, R im) {
    return std::fabs(re) + std::fabs(im);
}
template <class R>
R magnitude(const std::complex<R>& z) {
    return std::fabs(z.real()) + std::fabs(z.imag());
}
template <class R>
R magnitude(R x) {
    return std::fabs(x);
}

// Zero test on both parts (a NaN is not zero).
template <class R>
bool isZeroAt(const R* re, const R* im, std::size_t k) {
    return re[k] == R(0) && (im == nullptr || im[k] == R(0));
}

// The permuted lower triangular test of a square A that is neither lower
// nor upper triangular.
template <class R>
int peelPermutedLower(const krArray* A, std::size_t* rowOrder, std::size_t* colOrder) {
    const std::size_t n = krGetN(A);
    const R* ar = realPart<R>(A);
    const R* ai = imagPart<R>(A);
    auto zero = [&](std::size_t i, std::size_t j) { return isZeroAt(ar, ai, i + j * n); };
    // A peeled matrix is lower triangular in its peeling order, so the column
    // peeled last holds a single non-zero. Without such a column the peeling
    // must fail; finding that out stops at the second non-zero of each
    // column instead of counting every element of a full matrix.
    bool singleInSomeColumn = false;
    for (std::size_t j = 0; j < n && !singleInSomeColumn; ++j) {
        std::size_t found = 0;
        for (std::size_t i = 0; i < n && found < 2; ++i) found += zero(i, j) ? 0 : 1;
        singleInSomeColumn = found == 1;
    }
    if (!singleInSomeColumn) return kGeneral;

    // Peel rows that have a single remaining non-zero.
    KrBuffer<std::size_t> count(n, true), xorCols(n, true), stack(n);
    KrBuffer<unsigned char> waiting(n, true);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i)
            if (!zero(i, j)) {
                ++count[i];
                xorCols[i] ^= j;
            }
    std::size_t top = 0;
    for (std::size_t r = 0; r < n; ++r)
        if (count[r] == 0) return kGeneral;
    for (std::size_t r = 0; r < n; ++r)
        if (count[r] == 1) {
            stack[top++] = r;
            waiting[r] = 1;
        }
    for (std::size_t i = 0; i < n; ++i) {
        if (top == 0) return kGeneral;
        const std::size_t r = stack[--top];
        waiting[r] = 0;
        const std::size_t c = xorCols[r];
        rowOrder[i] = r;
        colOrder[i] = c;
        for (std::size_t j = 0; j < n; ++j) {
            if (j == r || zero(j, c)) continue;
            if (waiting[j]) return kGeneral;  // two rows would own column c
            --count[j];
            xorCols[j] ^= c;
            if (count[j] == 1) {
                stack[top++] = j;
                waiting[j] = 1;
            }
        }
    }
    return kPermutedLower;
}

template <class R>
int detectTriangularOf(const krArray* A, std::size_t* rowOrder, std::size_t* colOrder) {
    const std::size_t n = krGetN(A);
    if (n < 2) return kLower;
    for (const bool lower : {true, false})
        if (otherTriangleZero<R>({realPart<R>(A), imagPart<R>(A), n, n, lower})) return lower ? kLower : kUpper;
    return peelPermutedLower<R>(A, rowOrder, colOrder);
}

}  // namespace

int detectTriangular(const krArray* A, std::size_t* rowOrder, std::size_t* colOrder) {
    if (krGetM(A) != krGetN(A)) krErrMsg(6);
    return krGetClassID(A) == krSINGLE_CLASS ? detectTriangularOf<float>(A, rowOrder, colOrder)
                                             : detectTriangularOf<double>(A, rowOrder, colOrder);
}

template <class R>
R triangularRcond(const krArray* A, const std::size_t* rowOrder, const std::size_t* colOrder) {
    const std::size_t m = krGetM(A), k = std::min(m, krGetN(A));
    const R* ar = realPart<R>(A);
    const R* ai = imagPart<R>(A);
    R smallest = std::numeric_limits<R>::infinity(), largest = 0;
    bool sawNaN = false;
    for (std::size_t i = 0; i < k; ++i) {
        const std::size_t at = rowOrder ? rowOrder[i] + colOrder[i] * m : i + i * m;
        const R mag = magnitude(ar[at], ai ? ai[at] : R(0));
        if (mag == R(0) || std::isinf(mag)) return R(0);
        if (std::isnan(mag)) {
            sawNaN = true;
            continue;
        }
        smallest = std::min(smallest, mag);
        largest = std::max(largest, mag);
    }
    if (sawNaN) return static_cast<R>(bkGetNaN());
    if (k == 0) return std::numeric_limits<R>::infinity();
    return smallest / largest;
}
template float triangularRcond<float>(const krArray*, const std::size_t*, const std::size_t*);
template double triangularRcond<double>(const krArray*, const std::size_t*, const std::size_t*);

namespace {

// Substitution in peeling order for a permuted lower triangular matrix.
template <class R>
krArray* solvePermutedLower(const krArray* A, const krArray* B, const std::size_t* rowOrder,
                            const std::size_t* colOrder) {
    using C = std::complex<R>;
    const std::size_t n = krGetN(A), nrhs = krGetN(B);
    const R* ar = realPart<R>(A);
    const R* ai = imagPart<R>(A);
    krArray* X = krCreateDeepCopy(B);
    if (ai && krGetImagData(X) == nullptr) {
        krSetImagData(X, krCalloc(std::max<std::size_t>(n * nrhs, 1), sizeof(R)));
    }
    R* xr = static_cast<R*>(krGetData(X));
    R* xi = static_cast<R*>(krGetImagData(X));
    std::vector<C> r(n);
    for (std::size_t col = 0; col < nrhs; ++col) {
        R* xcr = xr + col * n;
        R* xci = xi ? xi + col * n : nullptr;
        for (std::size_t i = 0; i < n; ++i) r[i] = C(xcr[i], xci ? xci[i] : R(0));
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t q = rowOrder[i], p = colOrder[i];
            const std::size_t at = q + p * n;
            C x;
            if (ai) {
                x = complexQuotient(r[q], C(ar[at], ai[at]));
            } else {
                x = C(r[q].real() / ar[at], r[q].imag() / ar[at]);
            }
            xcr[p] = x.real();
            if (xci) xci[p] = x.imag();
            for (std::size_t j = i + 1; j < n; ++j) {
                const std::size_t rj = rowOrder[j];
                const C a(ar[rj + p * n], ai ? ai[rj + p * n] : R(0));
                if (ai || xci) {
                    r[rj] -= a * x;
                } else {
                    r[rj] = C(r[rj].real() - a.real() * x.real(), 0);
                }
            }
        }
    }
    return X;
}

// X (G by nrhs, complex when asked) with the first k rows of each column of
// B and zeros below; a complex X of a real B gets a zero imaginary part.
template <class R>
krArray* leadingRowsOf(const krArray* B, std::size_t G, std::size_t k, bool complex) {
    const std::size_t nrhs = krGetN(B), mb = krGetM(B);
    krArray* X = krCreateNumericMatrix_730(G, nrhs, classOf<R>, complex ? krCOMPLEX : krREAL);
    for (int part = 0; part < 2; ++part) {
        const R* src = part ? imagPart<R>(B) : realPart<R>(B);
        R* dst = part ? imagPart<R>(X) : realPart<R>(X);
        if (src == nullptr || dst == nullptr) continue;
        for (std::size_t c = 0; c < nrhs; ++c) std::copy(src + c * mb, src + c * mb + k, dst + c * G);
    }
    return X;
}

// Direct complex substitution on the leading k-by-k triangle (few right-hand sides).
template <class R>
krArray* solveComplexTriangleDirect(const krArray* A, const krArray* B, std::size_t G, bool lower,
                                    bool transposed) {
    using C = std::complex<R>;
    const std::size_t m = krGetM(A), k = std::min(m, krGetN(A)), nrhs = krGetN(B);
    const R* ar = realPart<R>(A);
    const R* ai = imagPart<R>(A);
    krArray* X = leadingRowsOf<R>(B, G, k, true);
    R* xr = realPart<R>(X);
    R* xi = imagPart<R>(X);
    if (!transposed) {
        const SplitTriangle<R> triangle{ar, ai, m, k, lower};
        for (std::size_t col = 0; col < nrhs; ++col) substituteTriangle(triangle, false, xr + col * G, xi + col * G);
        return X;
    }
    // With the conjugate transpose the updates run along rows of A.
    auto a = [&](std::size_t i, std::size_t j) { return C(ar[i + j * m], ai[i + j * m]); };
    std::vector<C> r(k);
    for (std::size_t col = 0; col < nrhs; ++col) {
        for (std::size_t i = 0; i < k; ++i) r[i] = C(xr[i + col * G], xi[i + col * G]);
        const bool forward = !lower;
        for (std::size_t s = 0; s < k; ++s) {
            const std::size_t i = forward ? s : k - 1 - s;
            const C x = complexQuotient(r[i], std::conj(a(i, i)));
            r[i] = x;
            if (forward) {
                for (std::size_t j = i + 1; j < k; ++j) r[j] -= std::conj(a(i, j)) * x;
            } else {
                for (std::size_t j = 0; j < i; ++j) r[j] -= std::conj(a(i, j)) * x;
            }
        }
        for (std::size_t i = 0; i < k; ++i) {
            xr[i + col * G] = r[i].real();
            xi[i + col * G] = r[i].imag();
        }
    }
    return X;
}

// The used triangle of A's leading k-by-k block, interleaved with leading
// dimension max(1, k), for trsm; it never reads the other triangle, so that
// is not copied.
template <class R>
KrBuffer<std::complex<R>> interleavedTriangle(const krArray* A, bool lower) {
    const std::size_t m = krGetM(A), k = std::min(m, krGetN(A)), ld = std::max<std::size_t>(k, 1);
    krCheckMN(ld, k, sizeof(std::complex<R>));
    KrBuffer<std::complex<R>> out(ld * k);
    interleaveTriangle<R>({realPart<R>(A), imagPart<R>(A), m, k, lower}, out.get(), ld);
    return out;
}

// A' X = B by trsm on the interleaved triangle a (the untransposed solve
// works on the split parts instead).
template <class R>
krArray* solveComplexTransposedBlas(const std::complex<R>* a, std::size_t k, const krArray* B, std::size_t G,
                                    bool lower) {
    using L = Lapack<std::complex<R>>;
    const std::size_t nrhs = krGetN(B), ld = std::max<std::size_t>(k, 1);
    const int ki = toLapackInt(k), nrhsi = toLapackInt(nrhs), ldi = toLapackInt(ld);
    KrBuffer<std::complex<R>> b = KrBuffer<std::complex<R>>::adopt(copyToInterleaved<R>(B, ld, nrhs));
    const std::complex<R> one(1);
    L::trsm("L", lower ? "L" : "U", "C", "N", &ki, &nrhsi, &one, a, &ldi, b.get(), &ldi);
    return createFromInterleaved<R>(b.get(), ld, G, nrhs);
}

// The threads the BLAS runs a call on: OpenBLAS tells (the library that
// holds the BLAS routines is asked, since ours may be loaded privately); any
// other BLAS is taken to run calls on the calling thread.
int blasThreads() {
    using Count = int (*)();
    static const Count count = [] {
        Count found = nullptr;
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&dgemm_), &info) != 0 && info.dli_fname != nullptr) {
            if (void* blas = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD)) {
                found = reinterpret_cast<Count>(dlsym(blas, "openblas_get_num_threads"));
                dlclose(blas);
            }
        }
        return found;
    }();
    return count ? count() : 1;
}

// Order of the diagonal blocks of the split complex solve.
constexpr std::size_t kSplitSolveBlock = 64;

// The largest calls OpenBLAS runs on the calling thread whatever its thread
// count: a trsm with fewer elements of right-hand sides than this, and a
// product of at most this many multiply-adds.
constexpr std::size_t kBlasThreadedTrsm = 512;
constexpr std::size_t kBlasOneThreadGemm = std::size_t{1} << 18;

// Order of the diagonal blocks for k rows and nrhs right-hand sides. A
// threaded BLAS hands even a 64 by 16 diagonal solve to its threads, where it
// takes twice as long as on one, and the products leave the rows of the next
// block in other threads' caches. So with several threads and 8 to 16
// right-hand sides, a solve whose products would all stay on the calling
// thread anyway takes blocks small enough that its diagonal solves do too:
// it runs as fast as on one thread instead of half as fast. Larger solves
// keep the blocks, whose products gain a little from the threads.
std::size_t splitSolveBlock(std::size_t k, std::size_t nrhs) {
    const std::size_t small = (kBlasThreadedTrsm - 1) / std::max<std::size_t>(nrhs, 1);
    if (small >= kSplitSolveBlock || nrhs > 16 || blasThreads() < 2) return kSplitSolveBlock;
    const bool productsStay = k <= small || (k - small) * 2 * nrhs * small <= kBlasOneThreadGemm;
    return productsStay ? small : kSplitSolveBlock;
}

// A complex triangle without transposition solved on its split storage, a
// block of columns at a time: each diagonal block by trsm on small
// interleaved copies of it and of its rows of X, then the columns below it
// (above it, for an upper triangle) take the block's solution off the rest
// of X through two real products, W −= Ar·[Xr Xi] + Ai·[−Xi Xr], where W
// holds the real and the imaginary parts of X side by side. The whole
// triangle is never copied: with many right-hand sides that copy cost half
// as much as the solve.
template <class R>
krArray* solveComplexTriangleSplit(const krArray* A, const krArray* B, std::size_t G, bool lower) {
    using C = std::complex<R>;
    const std::size_t m = krGetM(A), k = std::min(m, krGetN(A)), nrhs = krGetN(B);
    OwnedArray X(leadingRowsOf<R>(B, G, k, true));
    R* xr = realPart<R>(X.get());
    R* xi = imagPart<R>(X.get());
    const R* ar = realPart<R>(A);
    const R* ai = imagPart<R>(A);
    const std::size_t nb = std::min(splitSolveBlock(k, nrhs), std::max<std::size_t>(k, 1));
    const std::size_t ldw = std::max<std::size_t>(k, 1);
    krCheckMN(ldw, 2 * nrhs, sizeof(R));
    KrBuffer<R> w(ldw * 2 * nrhs), turned(nb * 2 * nrhs);
    for (std::size_t c = 0; c < nrhs; ++c) {
        std::copy(xr + c * G, xr + c * G + k, w.get() + c * ldw);
        std::copy(xi + c * G, xi + c * G + k, w.get() + (nrhs + c) * ldw);
    }
    R* wr = w.get();
    R* wi = w.get() + nrhs * ldw;
    KrBuffer<C> block(nb * nb), rows(nb * nrhs);
    const int wide = toLapackInt(2 * nrhs), nrhsi = toLapackInt(nrhs), lda = toLapackInt(std::max<std::size_t>(m, 1)),
              ldwi = toLapackInt(ldw);
    const C one(1);
    auto solveDiagonal = [&](std::size_t kb, std::size_t size) {
        const int sizei = toLapackInt(size);
        interleaveTriangle<R>({ar + kb + kb * m, ai + kb + kb * m, m, size, lower}, block.get(), size);
        for (std::size_t c = 0; c < nrhs; ++c)
            for (std::size_t i = 0; i < size; ++i) rows[i + c * size] = C(wr[kb + i + c * ldw], wi[kb + i + c * ldw]);
        Lapack<C>::trsm("L", lower ? "L" : "U", "N", "N", &sizei, &nrhsi, &one, block.get(), &sizei, rows.get(),
                        &sizei);
        for (std::size_t c = 0; c < nrhs; ++c) {
            for (std::size_t i = 0; i < size; ++i) {
                wr[kb + i + c * ldw] = rows[i + c * size].real();
                wi[kb + i + c * ldw] = rows[i + c * size].imag();
            }
        }
    };
    // W(r0 : r0 + count, :) −= A(r0 : r0 + count, kb : kb + size) · X(kb : kb + size, :)
    auto takeOff = [&](std::size_t r0, std::size_t count, std::size_t kb, std::size_t size) {
        const int counti = toLapackInt(count), sizei = toLapackInt(size);
        for (std::size_t c = 0; c < nrhs; ++c) {
            for (std::size_t i = 0; i < size; ++i) {
                turned[i + c * size] = -wi[kb + i + c * ldw];
                turned[i + (nrhs + c) * size] = wr[kb + i + c * ldw];
            }
        }
        const R plus(1), minus(-1);
        Lapack<R>::gemm("N", "N", &counti, &wide, &sizei, &minus, ar + r0 + kb * m, &lda, wr + kb, &ldwi, &plus,
                        wr + r0, &ldwi);
        Lapack<R>::gemm("N", "N", &counti, &wide, &sizei, &minus, ai + r0 + kb * m, &lda, turned.get(), &sizei, &plus,
                        wr + r0, &ldwi);
    };
    if (lower) {
        for (std::size_t kb = 0; kb < k; kb += nb) {
            const std::size_t size = std::min(nb, k - kb);
            solveDiagonal(kb, size);
            if (kb + size < k) takeOff(kb + size, k - kb - size, kb, size);
        }
    } else {
        for (std::size_t end = k; end > 0;) {
            const std::size_t kb = end - std::min(nb, end);
            solveDiagonal(kb, end - kb);
            if (kb > 0) takeOff(0, kb, kb, end - kb);
            end = kb;
        }
    }
    for (std::size_t c = 0; c < nrhs; ++c) {
        std::copy(wr + c * ldw, wr + c * ldw + k, xr + c * G);
        std::copy(wi + c * ldw, wi + c * ldw + k, xi + c * G);
    }
    return X.release();
}

template <class R>
krArray* solveRealTriangleBlas(const krArray* A, const krArray* B, std::size_t G, bool lower, bool transposed) {
    using L = Lapack<R>;
    const std::size_t m = krGetM(A), k = std::min(m, krGetN(A)), nrhs = krGetN(B);
    const char* uplo = lower ? "L" : "U";
    const char* trans = transposed ? "C" : "N";
    const int ki = toLapackInt(k), nrhsi = toLapackInt(nrhs);
    krArray* X = leadingRowsOf<R>(B, G, k, krIsComplex(B));
    const int lda = toLapackInt(std::max<std::size_t>(m, 1));
    const int ldx = toLapackInt(std::max<std::size_t>(G, 1));
    const R one(1);
    const int inc = 1;
    for (R* dst : {realPart<R>(X), imagPart<R>(X)}) {
        if (dst == nullptr) continue;
        if (nrhs == 1)
            L::trsv(uplo, trans, "N", &ki, realPart<R>(A), &lda, dst, &inc);
        else
            L::trsm("L", uplo, trans, "N", &ki, &nrhsi, &one, realPart<R>(A), &lda, dst, &ldx);
    }
    return X;
}

// Whether detection and substitution go in one pass: for the right-hand
// sides that are substituted one at a time rather than by a BLAS call.
bool substitutesWhileDetecting(const krArray* A, const krArray* B, bool transposed) {
    const std::size_t nrhs = krGetN(B);
    return !transposed && nrhs >= 1 && (krIsComplex(A) ? nrhs < 5 : nrhs == 1);
}

// Detection with the solve carried along: the lower solve clears the upper
// triangle as it goes, then the upper solve the lower one, so a triangular
// matrix is read once. Only a matrix that is neither goes on to the permuted
// test. result is set for kLower and kUpper.
template <class R>
int detectAndSubstitute(const krArray* A, const krArray* B, krArray** result, KrBuffer<std::size_t>& orders) {
    const std::size_t n = krGetN(A), nrhs = krGetN(B);
    OwnedArray X(leadingRowsOf<R>(B, n, n, krIsComplex(A) || krIsComplex(B)));
    R* xr = realPart<R>(X.get());
    R* xi = imagPart<R>(X.get());
    const R* br = realPart<R>(B);
    const R* bi = imagPart<R>(B);
    for (const bool lower : {true, false}) {
        const SplitTriangle<R> triangle{realPart<R>(A), imagPart<R>(A), n, n, lower};
        if (!lower) {  // the failed lower attempt left the first column half solved
            std::copy(br, br + n, xr);
            if (bi)
                std::copy(bi, bi + n, xi);
            else if (xi)
                std::fill(xi, xi + n, R(0));
        }
        if (!substituteTriangle(triangle, true, xr, xi)) continue;
        for (std::size_t col = 1; col < nrhs; ++col)
            substituteTriangle(triangle, false, xr + col * n, xi ? xi + col * n : nullptr);
        *result = X.release();
        return lower ? kLower : kUpper;
    }
    orders = KrBuffer<std::size_t>(2 * n);
    return peelPermutedLower<R>(A, orders.get(), orders.get() + n);
}

}  // namespace

template <class R>
int solveTriangular(const krArray* A, const krArray* B, krArray** X, R* rcond, bool transposed, int code) {
    const std::size_t m = krGetM(A), n = krGetN(A), k = std::min(m, n);
    if (krGetM(B) != (transposed ? n : m)) krErrMsg(10);
    // Row and column orders, made only where the permuted test runs.
    KrBuffer<std::size_t> orders;
    krArray* result = nullptr;
    if (code != kLower && code != kUpper) {
        if (m != n) krErrMsg(6);
        if (substitutesWhileDetecting(A, B, transposed)) {
            code = detectAndSubstitute<R>(A, B, &result, orders);
        } else {
            orders = KrBuffer<std::size_t>(2 * k);
            code = detectTriangularOf<R>(A, orders.get(), orders.get() + k);
        }
    }
    const std::size_t* rowOrder = orders.get();
    const std::size_t* colOrder = rowOrder ? rowOrder + k : nullptr;
    if (code == kGeneral || (code == kPermutedLower && transposed)) return 1;
    const std::size_t G = transposed ? m : n;
    if (result == nullptr) {  // not solved while detecting
        if (code == kPermutedLower)
            result = solvePermutedLower<R>(A, B, rowOrder, colOrder);
        else if (krIsComplex(A) && krGetN(B) < 5)
            result = solveComplexTriangleDirect<R>(A, B, G, code == kLower, transposed);
        else if (krIsComplex(A) && !transposed)
            result = solveComplexTriangleSplit<R>(A, B, G, code == kLower);
        else if (krIsComplex(A))
            result = solveComplexTransposedBlas<R>(interleavedTriangle<R>(A, code == kLower).get(), k, B, G,
                                                   code == kLower);
        else
            result = solveRealTriangleBlas<R>(A, B, G, code == kLower, transposed);
    }
    OwnedArray owned(result);
    *rcond = code == kPermutedLower ? triangularRcond<R>(A, rowOrder, colOrder)
                                    : triangularRcond<R>(A, nullptr, nullptr);
    krFreeImagIfZero(result);
    *X = owned.release();
    return 0;
}
template int solveTriangular<float>(const krArray*, const krArray*, krArray**, float*, bool, int);
template int solveTriangular<double>(const krArray*, const krArray*, krArray**, double*, bool, int);

// ------------------------------------------------------------- Hessenberg

namespace {

template <class E>
E negDivide(const E& num, const E& den) {
    if constexpr (std::is_floating_point_v<E>) {
        return -num / den;
    } else {
        return -complexQuotient(num, den);
    }
}

template <class E>
E conjOf(const E& x) {
    if constexpr (std::is_floating_point_v<E>) {
        return x;
    } else {
        return std::conj(x);
    }
}

template <class E, class R>
R hessenbergCore(std::size_t n, std::size_t nrhs, E* A, E* B, R* Bimag, bool transposed) {
    // An empty system has nothing to pivot on; like the empty triangle it is
    // perfectly conditioned, not singular (the pivot rule alone would give 0).
    if (n == 0) return std::numeric_limits<R>::infinity();
    using L = Lapack<E>;
    using LR = Lapack<R>;
    const std::size_t ld = std::max<std::size_t>(n, 1);
    const int ldi = toLapackInt(ld);
    R pmin = std::numeric_limits<R>::infinity(), pmax = -std::numeric_limits<R>::infinity();
    bool sawNaN = false;
    auto track = [&](R mag) {
        if (std::isnan(mag)) sawNaN = true;
        pmin = std::min(pmin, mag);
        pmax = std::max(pmax, mag);
    };
    auto a = [&](std::size_t i, std::size_t j) -> E& { return A[i + j * ld]; };
    KrBuffer<E> mult(transposed ? n : 1, true);
    KrBuffer<unsigned char> swapped(transposed ? n : 1, true);
    const int nrhsi = toLapackInt(nrhs);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const int len = toLapackInt(n - k);
        if (magnitude(a(k, k)) < magnitude(a(k + 1, k))) {
            L::swap(&len, &a(k, k), &ldi, &a(k + 1, k), &ldi);
            if (transposed) {
                swapped[k] = 1;
            } else {
                L::swap(&nrhsi, B + k, &ldi, B + k + 1, &ldi);
                if (Bimag) LR::swap(&nrhsi, Bimag + k, &ldi, Bimag + k + 1, &ldi);
            }
        }
        track(magnitude(a(k, k)));
        if (a(k + 1, k) != E(0)) {
            const E l = negDivide(a(k + 1, k), a(k, k));
            L::axpy(&len, &l, &a(k, k), &ldi, &a(k + 1, k), &ldi);
            if (transposed) {
                mult[k] = conjOf(-l);
            } else {
                L::axpy(&nrhsi, &l, B + k, &ldi, B + k + 1, &ldi);
                if constexpr (std::is_floating_point_v<E>) {
                    if (Bimag) LR::axpy(&nrhsi, &l, Bimag + k, &ldi, Bimag + k + 1, &ldi);
                }
            }
        }
    }
    if (n > 0) track(magnitude(a(n - 1, n - 1)));

    const int ni = toLapackInt(n);
    const char* trans = transposed ? "C" : "N";
    const E one(1);
    const R rone(1);
    const int inc = 1;
    if (nrhs == 1) {
        L::trsv("U", trans, "N", &ni, A, &ldi, B, &inc);
        if (Bimag) LR::trsv("U", trans, "N", &ni, reinterpret_cast<const R*>(A), &ldi, Bimag, &inc);
    } else {
        L::trsm("L", "U", trans, "N", &ni, &nrhsi, &one, A, &ldi, B, &ldi);
        if (Bimag) LR::trsm("L", "U", trans, "N", &ni, &nrhsi, &rone, reinterpret_cast<const R*>(A), &ldi, Bimag, &ldi);
    }
    if (transposed) {
        auto unwind = [&](auto* Y) {
            for (std::size_t c = 0; c < nrhs; ++c) {
                auto* y = Y + c * ld;
                for (std::size_t k = n - 1; k-- > 0;) {
                    if constexpr (std::is_same_v<std::remove_pointer_t<decltype(Y)>, E>) {
                        y[k] -= mult[k] * y[k + 1];
                    } else {
                        if constexpr (std::is_floating_point_v<E>) y[k] -= mult[k] * y[k + 1];
                    }
                    if (swapped[k]) std::swap(y[k], y[k + 1]);
                }
            }
        };
        if (n > 0) {
            unwind(B);
            if (Bimag) unwind(Bimag);
        }
    }
    if (sawNaN) return static_cast<R>(bkGetNaN());
    if (pmax != R(0) && !std::isinf(pmax)) return pmin / pmax;
    return R(0);
}

}  // namespace

template <class R>
R hessenbergSolveCore(std::size_t n, std::size_t nrhs, bool complexA, bool imagB, R* A, R* B, R* Bimag,
                      bool transposed) {
    if (complexA) {
        return hessenbergCore<std::complex<R>, R>(n, nrhs, reinterpret_cast<std::complex<R>*>(A),
                                                  reinterpret_cast<std::complex<R>*>(B), nullptr, transposed);
    }
    return hessenbergCore<R, R>(n, nrhs, A, B, imagB ? Bimag : nullptr, transposed);
}
template float hessenbergSolveCore<float>(std::size_t, std::size_t, bool, bool, float*, float*, float*, bool);
template double hessenbergSolveCore<double>(std::size_t, std::size_t, bool, bool, double*, double*, double*, bool);

template <class R>
int solveHessenberg(const krArray* A, const krArray* B, krArray** X, R* rcond, bool transposed,
                    bool knownHessenberg) {
    const std::size_t n = krGetM(A), nrhs = krGetN(B);
    if (krGetM(B) != n) krErrMsg(10);
    if (krGetN(A) != n) krErrMsg(6);
    if (!knownHessenberg && !isUpperHessenberg(A)) return 1;
    const std::size_t ld = std::max<std::size_t>(n, 1);
    if (krIsComplex(A)) {
        KrBuffer<std::complex<R>> a = KrBuffer<std::complex<R>>::adopt(copyToInterleaved<R>(A, ld, n));
        KrBuffer<std::complex<R>> b = KrBuffer<std::complex<R>>::adopt(copyToInterleaved<R>(B, ld, nrhs));
        *rcond = hessenbergSolveCore<R>(n, nrhs, true, false, reinterpret_cast<R*>(a.get()),
                                        reinterpret_cast<R*>(b.get()), nullptr, transposed);
        *X = createFromInterleaved<R>(b.get(), ld, n, nrhs);
    } else {
        KrBuffer<R> a(n * n);
        std::copy(realPart<R>(A), realPart<R>(A) + n * n, a.get());
        OwnedArray x(krCreateDeepCopy(B));
        *rcond = hessenbergSolveCore<R>(n, nrhs, false, krIsComplex(B), a.get(), static_cast<R*>(krGetData(x.get())),
                                        static_cast<R*>(krGetImagData(x.get())), transposed);
        *X = x.release();
    }
    krFreeImagIfZero(*X);
    return 0;
}
template int solveHessenberg<float>(const krArray*, const krArray*, krArray**, float*, bool, bool);
template int solveHessenberg<double>(const krArray*, const krArray*, krArray**, double*, bool, bool);

}  // namespace korvel::numfactor
