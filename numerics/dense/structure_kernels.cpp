// Vectorised structure tests and the substitution fused with the triangular
// test. The bodies are written once over a vector width and built twice.
#include "structure_kernels.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#define KORVEL_INLINE inline __attribute__((always_inline))
#define KORVEL_INLINE_LAMBDA __attribute__((always_inline))

namespace korvel::numfactor {

namespace {

// The vector types of one width; masks are the integer vectors that
// comparisons give (all bits set where true).
template <class R, std::size_t Bytes>
struct Lanes {
    typedef R V __attribute__((vector_size(Bytes)));
    using Int = std::conditional_t<sizeof(R) == 8, std::int64_t, std::int32_t>;
    typedef Int M __attribute__((vector_size(Bytes)));
    static constexpr std::size_t width = Bytes / sizeof(R);
};

template <class V, class R>
KORVEL_INLINE void loadInto(V& v, const R* p) {
    std::memcpy(&v, p, sizeof v);
}
template <class V, class R>
KORVEL_INLINE void storeFrom(R* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}
// The mask as 64-bit words, ORed: a few instructions where a lane at a time
// took one per lane. Callers look at the lanes once per column, and a column
// of a small matrix is only a few vectors long.
template <class M>
KORVEL_INLINE bool anyLane(const M& m) {
    std::uint64_t words[sizeof m / 8];
    std::memcpy(words, &m, sizeof m);
    std::uint64_t any = 0;
#pragma GCC unroll 4
    for (const std::uint64_t w : words) any |= w;
    return any != 0;
}

// ------------------------------------------------------------- zero scan

// Marks the lanes of the vector at p that are not zero.
template <class R, std::size_t Bytes>
KORVEL_INLINE void markNonZero(typename Lanes<R, Bytes>::M& bad, const R* p) {
    typename Lanes<R, Bytes>::V v;
    loadInto(v, p);
    bad |= v != typename Lanes<R, Bytes>::V{};
}

template <class R, std::size_t Bytes>
KORVEL_INLINE bool allZeroBody(const R* re, const R* im, std::size_t len) {
    using L = Lanes<R, Bytes>;
    constexpr std::size_t w = L::width;
    if (len < w) {
        for (std::size_t k = 0; k < len; ++k)
            if (re[k] != R(0) || (im && im[k] != R(0))) return false;
        return true;
    }
    // Whole vectors, the last one overlapping the one before where len is
    // not a multiple of the width (reading an element twice does no harm to
    // a zero test). The lanes are looked at once per call: callers scan a
    // column at a time, and a column is as far as a test reads past its first
    // non-zero.
    typename L::M bad{};
    for (const R* part : {re, im}) {
        if (part == nullptr) continue;
        std::size_t k = 0;
        for (; k + 4 * w <= len; k += 4 * w) {
            markNonZero<R, Bytes>(bad, part + k);
            markNonZero<R, Bytes>(bad, part + k + w);
            markNonZero<R, Bytes>(bad, part + k + 2 * w);
            markNonZero<R, Bytes>(bad, part + k + 3 * w);
        }
        for (; k + w <= len; k += w) markNonZero<R, Bytes>(bad, part + k);
        if (k < len) markNonZero<R, Bytes>(bad, part + len - w);
    }
    return !anyLane(bad);
}

// Column c's part of the strictly other triangle of the square k-by-k block
// (above the diagonal for a lower triangle, below it for an upper one) is
// all zero: what a triangular matrix needs of each of its columns.
template <class R, std::size_t Bytes>
KORVEL_INLINE bool otherPartZero(const SplitTriangle<R>& a, std::size_t c) {
    const std::size_t from = a.lower ? 0 : c + 1, len = a.lower ? c : a.k - c - 1;
    const std::size_t at = from + c * a.lda;
    return allZeroBody<R, Bytes>(a.re + at, a.im ? a.im + at : nullptr, len);
}

template <class R, std::size_t Bytes>
KORVEL_INLINE bool otherTriangleZeroBody(const SplitTriangle<R>& a) {
    for (std::size_t c = 0; c < a.k; ++c)
        if (!otherPartZero<R, Bytes>(a, c)) return false;
    return true;
}

// ---------------------------------------------------------- mirror pairs

template <class R>
KORVEL_INLINE bool mirrorPairHolds(std::size_t n, const R* X, std::size_t i, std::size_t j, bool negated) {
    const R above = X[j + i * n];
    return X[i + j * n] == (negated ? -above : above);
}

// The walks over the strictly lower triangle that the mirror test and the
// mirror copy share. visit and pair return false to end the walk early.

// Tile by tile, so that the strided side stays in cache; along each row of
// a tile, so that the mirror side is a column.
template <class Visit>
KORVEL_INLINE bool walkLowerTiles(std::size_t n, Visit&& visit) {
    constexpr std::size_t tile = 32;
    for (std::size_t jb = 0; jb < n; jb += tile) {
        const std::size_t jEnd = std::min(jb + tile, n);
        for (std::size_t ib = jb; ib < n; ib += tile) {
            const std::size_t iEnd = std::min(ib + tile, n);
            for (std::size_t i = std::max(ib, jb + 1); i < iEnd; ++i)
                for (std::size_t j = jb; j < std::min(jEnd, i); ++j)
                    if (!visit(i, j)) return false;
        }
    }
    return true;
}

// Four columns at a time, in pairs of four where there are eight, so that
// the mirror side uses whole cache lines (rows j..j+7 of a column): block(i,
// j) takes the 4-by-4 block at rows i and columns j, and columnsDone() is
// asked after each group of columns. The small triangles on the diagonal
// and the rows beyond the last whole block go one pair at a time.
template <class Block, class ColumnsDone, class Pair>
KORVEL_INLINE bool walkLowerBlocks(std::size_t n, Block&& block, ColumnsDone&& columnsDone, Pair&& pair) {
    const std::size_t whole = n / 4 * 4;
    for (std::size_t j = 0; j < whole;) {
        const std::size_t width = j + 8 <= whole ? 8 : 4;
        if (width == 8) block(j + 4, j);
        for (std::size_t i = j + width; i < whole; i += 4) {
            block(i, j);
            if (width == 8) block(i, j + 4);
        }
        if (!columnsDone()) return false;
        for (std::size_t b = j; b < j + width; b += 4)
            for (std::size_t q = b; q < b + 4; ++q)
                for (std::size_t i = q + 1; i < b + 4; ++i)
                    if (!pair(i, q)) return false;
        j += width;
    }
    for (std::size_t i = whole; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (!pair(i, j)) return false;
    return true;
}

// The 4-by-4 block whose columns start at c, c + n, c + 2n and c + 3n, as
// its rows, transposed in registers.
template <class R>
KORVEL_INLINE void loadTransposed(const R* c, std::size_t n, typename Lanes<R, 4 * sizeof(R)>::V (&rows)[4]) {
    using V = typename Lanes<R, 4 * sizeof(R)>::V;
    V c0, c1, c2, c3;
    loadInto(c0, c);
    loadInto(c1, c + n);
    loadInto(c2, c + 2 * n);
    loadInto(c3, c + 3 * n);
    const V t0 = __builtin_shufflevector(c0, c1, 0, 4, 2, 6);
    const V t1 = __builtin_shufflevector(c0, c1, 1, 5, 3, 7);
    const V t2 = __builtin_shufflevector(c2, c3, 0, 4, 2, 6);
    const V t3 = __builtin_shufflevector(c2, c3, 1, 5, 3, 7);
    rows[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    rows[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    rows[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    rows[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

template <class R>
KORVEL_INLINE bool mirrorScalarBody(std::size_t n, const R* X, bool negated) {
    return walkLowerTiles(n, [&](std::size_t i, std::size_t j) KORVEL_INLINE_LAMBDA {
        return mirrorPairHolds(n, X, i, j, negated);
    });
}

// The 4-by-4 block of rows i..i+3 and columns j..j+3 (below the diagonal)
// against its mirror; mismatching lanes are marked.
template <class R>
KORVEL_INLINE void markMirrorBlock(typename Lanes<R, 4 * sizeof(R)>::M& bad, std::size_t n, const R* X,
                                   std::size_t i, std::size_t j, const typename Lanes<R, 4 * sizeof(R)>::V& sign) {
    using V = typename Lanes<R, 4 * sizeof(R)>::V;
    V mirror[4];  // column j+q of the transposed mirror block: X(j+q, i..i+3)
    loadTransposed(X + j + i * n, n, mirror);
    for (std::size_t q = 0; q < 4; ++q) {
        V below;
        loadInto(below, X + i + (j + q) * n);
        bad |= below != mirror[q] * sign;
    }
}

template <class R>
KORVEL_INLINE bool mirrorVectorBody(std::size_t n, const R* X, bool negated) {
    using L = Lanes<R, 4 * sizeof(R)>;
    using V = typename L::V;
    const V sign = negated ? V{} - R(1) : V{} + R(1);
    typename L::M bad{};
    return walkLowerBlocks(
        n, [&](std::size_t i, std::size_t j) KORVEL_INLINE_LAMBDA { markMirrorBlock<R>(bad, n, X, i, j, sign); },
        [&]() KORVEL_INLINE_LAMBDA { return !anyLane(bad); },
        [&](std::size_t i, std::size_t j) KORVEL_INLINE_LAMBDA { return mirrorPairHolds(n, X, i, j, negated); });
}

// ------------------------------------------------------- mirror copies

template <class R>
KORVEL_INLINE bool copyMirrorScalar(std::size_t n, R* X, std::size_t i, std::size_t j, bool negated) {
    X[j + i * n] = negated ? -X[i + j * n] : X[i + j * n];
    return true;
}

template <class R>
KORVEL_INLINE void copyMirrorScalarBody(std::size_t n, R* X, bool negated) {
    walkLowerTiles(n, [&](std::size_t i, std::size_t j) KORVEL_INLINE_LAMBDA {
        return copyMirrorScalar(n, X, i, j, negated);
    });
}

// The 4-by-4 block of rows i..i+3 and columns j..j+3 (below the diagonal)
// onto rows j..j+3 of columns i..i+3. Negation flips the sign bit, as the
// scalar minus does, NaNs included.
template <class R>
KORVEL_INLINE void copyMirrorBlock(std::size_t n, R* X, std::size_t i, std::size_t j, bool negated) {
    typename Lanes<R, 4 * sizeof(R)>::V rows[4];
    loadTransposed(X + i + j * n, n, rows);
    for (std::size_t q = 0; q < 4; ++q) storeFrom(X + j + (i + q) * n, negated ? -rows[q] : rows[q]);
}

// Whole groups of eight columns write every row of the upper side in whole
// cache lines.
template <class R>
KORVEL_INLINE void copyMirrorVectorBody(std::size_t n, R* X, bool negated) {
    walkLowerBlocks(
        n, [&](std::size_t i, std::size_t j) KORVEL_INLINE_LAMBDA { copyMirrorBlock<R>(n, X, i, j, negated); },
        []() KORVEL_INLINE_LAMBDA { return true; },
        [&](std::size_t i, std::size_t j) KORVEL_INLINE_LAMBDA { return copyMirrorScalar(n, X, i, j, negated); });
}

// ---------------------------------------------------------- substitution

// x(r) -= a(r, c) * x(c) for r in [lo, hi), for each of the Count columns
// cols in turn; every element sees the columns in the same order as one
// column at a time would give it.
template <class R, std::size_t Bytes, bool complexA, bool complexX, std::size_t Count>
KORVEL_INLINE void subtractColumns(const SplitTriangle<R>& a, const std::size_t* cols, R* xr, R* xi, std::size_t lo,
                                   std::size_t hi) {
    using L = Lanes<R, Bytes>;
    using V = typename L::V;
    constexpr std::size_t w = L::width;
    R cr[Count], ci[Count];
    const R* colRe[Count];
    const R* colIm[Count];
    for (std::size_t q = 0; q < Count; ++q) {
        cr[q] = xr[cols[q]];
        ci[q] = complexX ? xi[cols[q]] : R(0);
        colRe[q] = a.re + cols[q] * a.lda;
        colIm[q] = complexA ? a.im + cols[q] * a.lda : nullptr;
    }
    V vr[Count], vi[Count];
    for (std::size_t q = 0; q < Count; ++q) {
        vr[q] = V{} + cr[q];
        vi[q] = V{} + ci[q];
    }
    std::size_t r = lo;
    for (; r + w <= hi; r += w) {
        V yr, yi{}, ar, ai;
        loadInto(yr, xr + r);
        if constexpr (complexX) loadInto(yi, xi + r);
#pragma GCC unroll 4
        for (std::size_t q = 0; q < Count; ++q) {
            loadInto(ar, colRe[q] + r);
            if constexpr (complexA) {
                loadInto(ai, colIm[q] + r);
                yr = yr - (ar * vr[q] - ai * vi[q]);
                yi = yi - (ar * vi[q] + ai * vr[q]);
            } else {
                yr = yr - ar * vr[q];
                if constexpr (complexX) yi = yi - ar * vi[q];
            }
        }
        storeFrom(xr + r, yr);
        if constexpr (complexX) storeFrom(xi + r, yi);
    }
    for (; r < hi; ++r) {
        R yr = xr[r], yi = complexX ? xi[r] : R(0);
#pragma GCC unroll 4
        for (std::size_t q = 0; q < Count; ++q) {
            const R ar = colRe[q][r];
            if constexpr (complexA) {
                const R ai = colIm[q][r];
                yr = yr - (ar * cr[q] - ai * ci[q]);
                yi = yi - (ar * ci[q] + ai * cr[q]);
            } else {
                yr = yr - ar * cr[q];
                if constexpr (complexX) yi = yi - ar * ci[q];
            }
        }
        xr[r] = yr;
        if constexpr (complexX) xi[r] = yi;
    }
}

template <class R, bool complexA, bool complexX>
KORVEL_INLINE void divideByDiagonal(const SplitTriangle<R>& a, std::size_t c, R* xr, R* xi) {
    const std::size_t at = c + c * a.lda;
    if constexpr (complexA) {
        const std::complex<R> q = complexQuotient(std::complex<R>(xr[c], xi[c]), std::complex<R>(a.re[at], a.im[at]));
        xr[c] = q.real();
        xi[c] = q.imag();
    } else {
        xr[c] = xr[c] / a.re[at];
        if constexpr (complexX) xi[c] = xi[c] / a.re[at];
    }
}

// x(r) -= a(r, c) * x(c) for one element.
template <class R, bool complexA, bool complexX>
KORVEL_INLINE void subtractScalar(const SplitTriangle<R>& a, std::size_t c, std::size_t r, R* xr, R* xi) {
    const std::size_t at = r + c * a.lda;
    const R ar = a.re[at], cr = xr[c];
    if constexpr (complexA) {
        const R ai = a.im[at], ci = xi[c];
        xr[r] = xr[r] - (ar * cr - ai * ci);
        xi[r] = xi[r] - (ar * ci + ai * cr);
    } else {
        xr[r] = xr[r] - ar * cr;
        if constexpr (complexX) xi[r] = xi[r] - ar * xi[c];
    }
}

// Applies a block of up to four solved columns to the rows [lo, hi).
template <class R, std::size_t Bytes, bool complexA, bool complexX>
KORVEL_INLINE void subtractBlock(const SplitTriangle<R>& a, const std::size_t* cols, std::size_t count, R* xr, R* xi,
                                 std::size_t lo, std::size_t hi) {
    if (lo >= hi) return;
    if (count == 4) {
        subtractColumns<R, Bytes, complexA, complexX, 4>(a, cols, xr, xi, lo, hi);
    } else {
        for (std::size_t q = 0; q < count; ++q) subtractColumns<R, Bytes, complexA, complexX, 1>(a, cols + q, xr, xi, lo, hi);
    }
}

// Four columns at a time: the other triangle's part of them is cleared
// first, then the small triangle on the diagonal is solved one column at a
// time (a chain of divisions) and the remaining rows are updated by the four
// columns together. The update of the rows beyond the next block is put off
// by one block, so that it runs while the next diagonal chain waits on its
// divisions; each element still sees the columns in the order of the solve.
template <class R, std::size_t Bytes, bool complexA, bool complexX>
KORVEL_INLINE bool substituteBody(const SplitTriangle<R>& a, bool scanOther, R* xr, R* xi) {
    constexpr std::size_t block = 4;
    const std::size_t k = a.k;
    std::size_t cols[block], pending[block];
    std::size_t pendingCount = 0;
    for (std::size_t done = 0; done < k;) {
        const std::size_t count = std::min(block, k - done);
        // Columns of this block in the order of the solve.
        for (std::size_t q = 0; q < count; ++q) cols[q] = a.lower ? done + q : k - 1 - done - q;
        for (std::size_t q = 0; q < count && scanOther; ++q)
            if (!otherPartZero<R, Bytes>(a, cols[q])) return false;
        // This block's rows have seen every earlier block; solve them.
        for (std::size_t q = 0; q < count; ++q) {
            divideByDiagonal<R, complexA, complexX>(a, cols[q], xr, xi);
            for (std::size_t p = q + 1; p < count; ++p) subtractScalar<R, complexA, complexX>(a, cols[q], cols[p], xr, xi);
        }
        done += count;
        // Rows of the next block and the rows beyond it, as [lo, hi) ranges.
        const std::size_t next = std::min(block, k - done);
        const std::size_t nextLo = a.lower ? done : k - done - next, nextHi = nextLo + next;
        const std::size_t restLo = a.lower ? nextHi : 0, restHi = a.lower ? k : nextLo;
        subtractBlock<R, Bytes, complexA, complexX>(a, pending, pendingCount, xr, xi, restLo, restHi);
        subtractBlock<R, Bytes, complexA, complexX>(a, pending, pendingCount, xr, xi, nextLo, nextHi);
        subtractBlock<R, Bytes, complexA, complexX>(a, cols, count, xr, xi, nextLo, nextHi);
        std::copy(cols, cols + count, pending);
        pendingCount = count;
    }
    return true;
}

// ----------------------------------------------------------- interleave

// The lanes of r and m as (r, m) pairs, the first half of them in lo and
// the second in hi; and back.
template <class V>
KORVEL_INLINE void zipPairs(const V& r, const V& m, V& lo, V& hi) {
    constexpr std::size_t w = sizeof(V) / sizeof(r[0]);
    if constexpr (w == 2) {
        lo = __builtin_shufflevector(r, m, 0, 2);
        hi = __builtin_shufflevector(r, m, 1, 3);
    } else if constexpr (w == 4) {
        lo = __builtin_shufflevector(r, m, 0, 4, 1, 5);
        hi = __builtin_shufflevector(r, m, 2, 6, 3, 7);
    } else {
        lo = __builtin_shufflevector(r, m, 0, 8, 1, 9, 2, 10, 3, 11);
        hi = __builtin_shufflevector(r, m, 4, 12, 5, 13, 6, 14, 7, 15);
    }
}
template <class V>
KORVEL_INLINE void unzipPairs(const V& lo, const V& hi, V& r, V& m) {
    constexpr std::size_t w = sizeof(V) / sizeof(lo[0]);
    if constexpr (w == 2) {
        r = __builtin_shufflevector(lo, hi, 0, 2);
        m = __builtin_shufflevector(lo, hi, 1, 3);
    } else if constexpr (w == 4) {
        r = __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
        m = __builtin_shufflevector(lo, hi, 1, 3, 5, 7);
    } else {
        r = __builtin_shufflevector(lo, hi, 0, 2, 4, 6, 8, 10, 12, 14);
        m = __builtin_shufflevector(lo, hi, 1, 3, 5, 7, 9, 11, 13, 15);
    }
}

// Between len (re, im) elements of split storage and len pairs, whole
// vectors at a time: toPairs interleaves, otherwise the pairs are split.
template <class R, std::size_t Bytes, bool toPairs>
KORVEL_INLINE void pairRun(std::conditional_t<toPairs, const R*, R*> re, std::conditional_t<toPairs, const R*, R*> im,
                           std::size_t len, std::conditional_t<toPairs, R*, const R*> pairs) {
    using V = typename Lanes<R, Bytes>::V;
    constexpr std::size_t w = Lanes<R, Bytes>::width;
    std::size_t i = 0;
    for (; i + w <= len; i += w) {
        V r, m, lo, hi;
        if constexpr (toPairs) {
            loadInto(r, re + i);
            loadInto(m, im + i);
            zipPairs(r, m, lo, hi);
            storeFrom(pairs + 2 * i, lo);
            storeFrom(pairs + 2 * i + w, hi);
        } else {
            loadInto(lo, pairs + 2 * i);
            loadInto(hi, pairs + 2 * i + w);
            unzipPairs(lo, hi, r, m);
            storeFrom(re + i, r);
            storeFrom(im + i, m);
        }
    }
    for (; i < len; ++i) {
        if constexpr (toPairs) {
            pairs[2 * i] = re[i];
            pairs[2 * i + 1] = im[i];
        } else {
            re[i] = pairs[2 * i];
            im[i] = pairs[2 * i + 1];
        }
    }
}

template <class R, std::size_t Bytes>
KORVEL_INLINE void interleaveRun(const R* re, const R* im, std::size_t len, R* out) {
    pairRun<R, Bytes, true>(re, im, len, out);
}
template <class R, std::size_t Bytes>
KORVEL_INLINE void splitRun(const R* in, std::size_t len, R* re, R* im) {
    pairRun<R, Bytes, false>(re, im, len, in);
}

template <class R, std::size_t Bytes>
KORVEL_INLINE void interleaveTriangleBody(const SplitTriangle<R>& a, std::complex<R>* out, std::size_t ld) {
    const std::size_t k = a.k;
    for (std::size_t j = 0; j < k; ++j) {
        const std::size_t column = j * a.lda;
        const std::size_t from = a.lower ? j : 0, len = a.lower ? k - j : j + 1;
        interleaveRun<R, Bytes>(a.re + column + from, a.im + column + from, len,
                                reinterpret_cast<R*>(out + j * ld + from));
    }
}

template <class R, std::size_t Bytes>
KORVEL_INLINE bool substituteAny(const SplitTriangle<R>& a, bool scanOther, R* xr, R* xi) {
    if (a.im) return substituteBody<R, Bytes, true, true>(a, scanOther, xr, xi);
    if (xi) return substituteBody<R, Bytes, false, true>(a, scanOther, xr, xi);
    return substituteBody<R, Bytes, false, false>(a, scanOther, xr, xi);
}

// -------------------------------------------------------------- dispatch

std::atomic<bool> narrowForced{false};

bool wideVectors() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 && !narrowForced.load(std::memory_order_relaxed);
}

template <class R>
__attribute__((target("avx2"))) bool allZeroWide(const R* re, const R* im, std::size_t len) {
    return allZeroBody<R, 32>(re, im, len);
}
template <class R>
bool allZeroNarrow(const R* re, const R* im, std::size_t len) {
    return allZeroBody<R, 16>(re, im, len);
}

template <class R>
__attribute__((target("avx2"))) bool otherTriangleZeroWide(const SplitTriangle<R>& a) {
    return otherTriangleZeroBody<R, 32>(a);
}
template <class R>
bool otherTriangleZeroNarrow(const SplitTriangle<R>& a) {
    return otherTriangleZeroBody<R, 16>(a);
}

template <class R>
__attribute__((target("avx2"))) bool mirrorWide(std::size_t n, const R* X, bool negated) {
    return mirrorVectorBody<R>(n, X, negated);
}
template <class R>
bool mirrorNarrow(std::size_t n, const R* X, bool negated) {
    return mirrorScalarBody<R>(n, X, negated);
}

template <class R>
__attribute__((target("avx2"))) void copyMirrorWide(std::size_t n, R* X, bool negated) {
    copyMirrorVectorBody<R>(n, X, negated);
}

template <class R>
__attribute__((target("avx2"))) bool substituteWide(const SplitTriangle<R>& a, bool scanOther, R* xr, R* xi) {
    return substituteAny<R, 32>(a, scanOther, xr, xi);
}
template <class R>
bool substituteNarrow(const SplitTriangle<R>& a, bool scanOther, R* xr, R* xi) {
    return substituteAny<R, 16>(a, scanOther, xr, xi);
}

template <class R>
__attribute__((target("avx2"))) void interleaveWide(const SplitTriangle<R>& a, std::complex<R>* out, std::size_t ld) {
    interleaveTriangleBody<R, 32>(a, out, ld);
}
template <class R>
void interleaveNarrow(const SplitTriangle<R>& a, std::complex<R>* out, std::size_t ld) {
    interleaveTriangleBody<R, 16>(a, out, ld);
}

template <class R>
__attribute__((target("avx2"))) void interleaveRunWide(const R* re, const R* im, std::size_t len, R* out) {
    interleaveRun<R, 32>(re, im, len, out);
}
template <class R>
__attribute__((target("avx2"))) void splitRunWide(const R* in, std::size_t len, R* re, R* im) {
    splitRun<R, 32>(in, len, re, im);
}

}  // namespace

template <class R>
void interleaveSplit(const R* re, const R* im, std::size_t len, std::complex<R>* out) {
    if (wideVectors())
        interleaveRunWide(re, im, len, reinterpret_cast<R*>(out));
    else
        interleaveRun<R, 16>(re, im, len, reinterpret_cast<R*>(out));
}
template void interleaveSplit<float>(const float*, const float*, std::size_t, std::complex<float>*);
template void interleaveSplit<double>(const double*, const double*, std::size_t, std::complex<double>*);

template <class R>
void splitInterleaved(const std::complex<R>* in, std::size_t len, R* re, R* im) {
    if (wideVectors())
        splitRunWide(reinterpret_cast<const R*>(in), len, re, im);
    else
        splitRun<R, 16>(reinterpret_cast<const R*>(in), len, re, im);
}
template void splitInterleaved<float>(const std::complex<float>*, std::size_t, float*, float*);
template void splitInterleaved<double>(const std::complex<double>*, std::size_t, double*, double*);

void forceNarrowKernels(bool narrow) {
    narrowForced.store(narrow, std::memory_order_relaxed);
}

template <class R>
bool allZero(const R* re, const R* im, std::size_t len) {
    return wideVectors() ? allZeroWide(re, im, len) : allZeroNarrow(re, im, len);
}
template bool allZero<float>(const float*, const float*, std::size_t);
template bool allZero<double>(const double*, const double*, std::size_t);

template <class R>
bool otherTriangleZero(const SplitTriangle<R>& a) {
    return wideVectors() ? otherTriangleZeroWide(a) : otherTriangleZeroNarrow(a);
}
template bool otherTriangleZero<float>(const SplitTriangle<float>&);
template bool otherTriangleZero<double>(const SplitTriangle<double>&);

template <class R>
bool allMirrorPairs(std::size_t n, const R* X, Mirror mirror) {
    const bool negated = mirror == Mirror::Negated;
    return wideVectors() ? mirrorWide(n, X, negated) : mirrorNarrow(n, X, negated);
}
template bool allMirrorPairs<float>(std::size_t, const float*, Mirror);
template bool allMirrorPairs<double>(std::size_t, const double*, Mirror);

template <class R>
void copyLowerToUpper(std::size_t n, R* X, Mirror mirror) {
    const bool negated = mirror == Mirror::Negated;
    if (wideVectors())
        copyMirrorWide(n, X, negated);
    else
        copyMirrorScalarBody(n, X, negated);
}
template void copyLowerToUpper<float>(std::size_t, float*, Mirror);
template void copyLowerToUpper<double>(std::size_t, double*, Mirror);

template <class R>
bool substituteTriangle(const SplitTriangle<R>& a, bool scanOther, R* xr, R* xi) {
    return wideVectors() ? substituteWide(a, scanOther, xr, xi) : substituteNarrow(a, scanOther, xr, xi);
}
template bool substituteTriangle<float>(const SplitTriangle<float>&, bool, float*, float*);
template bool substituteTriangle<double>(const SplitTriangle<double>&, bool, double*, double*);

template <class R>
void interleaveTriangle(const SplitTriangle<R>& a, std::complex<R>* out, std::size_t ld) {
    if (wideVectors())
        interleaveWide(a, out, ld);
    else
        interleaveNarrow(a, out, ld);
}
template void interleaveTriangle<float>(const SplitTriangle<float>&, std::complex<float>*, std::size_t);
template void interleaveTriangle<double>(const SplitTriangle<double>&, std::complex<double>*, std::size_t);

}  // namespace korvel::numfactor
