#pragma once
// Moving samples between libtiff's row-major, pixel-interleaved blocks and
// the environment's column-major n-by-m(-by-samples) arrays.
//
// Seen as rows of elements (a pixel's samples side by side), the block is
// the transpose of the array: element e of row i is array element
// (i, e / samples, e % samples). So the samples need no separate unpicking:
// squares of L x L elements (L = 16 bytes / sample size) are transposed in
// registers and each transposed line is one contiguous stretch of a column
// of the array. Elements outside whole squares go one at a time.
//
// Squares are taken a batch of elements wide at a time: their part of the
// array stays in cache while the rows are walked, and each row of the block
// is read in one stretch. (Walking a few rows at a time across the whole
// width instead strides the block by multiples of 4096 bytes for wide
// images, and those rows fight over the same cache sets.)
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tiffgate::transpose {

// Elements of a block row per batch: the batch's columns of the array take
// about 16 KiB.
inline constexpr std::size_t kMaxBatch = 768;

template <typename T>
std::size_t elementBatch(std::size_t n, std::size_t lanes) {
    const std::size_t columnBytes = std::max<std::size_t>(1, n * sizeof(T));
    const std::size_t batch = std::clamp<std::size_t>(16384 / columnBytes, 4, kMaxBatch);
    return std::max(lanes, batch / lanes * lanes);
}

// Where block element (i, e) lives in the array.
struct ArrayIndex {
    std::size_t n, plane, samples;
    std::size_t operator()(std::size_t i, std::size_t e) const { return i + e / samples * n + e % samples * plane; }
};

#if defined(__SSE2__)
template <typename T>
constexpr std::size_t kLanes = 16 / sizeof(T);

// The lanes of a and b alternately, from their low or their high halves.
template <typename T, bool High>
__m128i interleave(__m128i a, __m128i b) {
    if constexpr (sizeof(T) == 1) return High ? _mm_unpackhi_epi8(a, b) : _mm_unpacklo_epi8(a, b);
    else if constexpr (sizeof(T) == 2) return High ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b);
    else if constexpr (sizeof(T) == 4) return High ? _mm_unpackhi_epi32(a, b) : _mm_unpacklo_epi32(a, b);
    else return High ? _mm_unpackhi_epi64(a, b) : _mm_unpacklo_epi64(a, b);
}

// Lane c of v[r] becomes lane r of v[c]: log2(L) rounds of interleaving
// each vector of the first half with its partner in the second.
template <typename T>
inline void transposeSquare(__m128i* v) {
    constexpr std::size_t L = kLanes<T>;
    for (std::size_t round = 1; round < L; round *= 2) {
        __m128i w[L];
#pragma GCC unroll 16
        for (std::size_t p = 0; p < L / 2; ++p) {
            w[2 * p] = interleave<T, false>(v[p], v[p + L / 2]);
            w[2 * p + 1] = interleave<T, true>(v[p], v[p + L / 2]);
        }
#pragma GCC unroll 16
        for (std::size_t p = 0; p < L; ++p) v[p] = w[p];
    }
}
#endif

// Block rows [0, rows) of `elements` elements each, `stride` elements
// apart; ToArray chooses the direction. S is the number of samples when it
// is known while compiling (the divisions then become cheap), 0 otherwise.
template <bool ToArray, typename T, std::size_t S>
void moveSamples(std::conditional_t<ToArray, const T*, T*> block, std::size_t stride,
                 std::conditional_t<ToArray, T*, const T*> array, std::size_t n, std::size_t m, std::size_t samplesNow,
                 std::size_t rows, std::size_t elements) {
    const ArrayIndex at{n, n * m, S ? S : samplesNow};
    const auto one = [&](std::size_t i, std::size_t e) {
        if constexpr (ToArray) array[at(i, e)] = block[i * stride + e];
        else block[i * stride + e] = array[at(i, e)];
    };
#if defined(__SSE2__)
    constexpr std::size_t L = kLanes<T>;
#else
    constexpr std::size_t L = 1;
#endif
    const std::size_t squareRows = rows / L * L, squareElements = elements / L * L;
    const std::size_t batch = elementBatch<T>(n, L);
    // Where each element of the batch starts in the array, worked out once
    // for all the batch's squares.
    std::size_t columnStart[kMaxBatch];
#if defined(__SSE2__)
    // Rows of a wide block lie multiples of 4096 bytes apart and share cache
    // sets: a square's rows pass through this stage, which takes or gives a
    // whole batch of each row at a time.
    alignas(16) T stage[L * kMaxBatch];
#endif
    for (std::size_t e0 = 0; e0 < squareElements; e0 += batch) {
        const std::size_t e1 = std::min(squareElements, e0 + batch);
        for (std::size_t e = e0; e < e1; ++e) columnStart[e - e0] = at(0, e);
        for (std::size_t i = 0; i < squareRows; i += L) {
#if defined(__SSE2__)
            if constexpr (ToArray)
                for (std::size_t r = 0; r < L; ++r)
                    std::memcpy(stage + r * kMaxBatch, block + (i + r) * stride + e0, (e1 - e0) * sizeof(T));
#endif
            for (std::size_t e = e0; e < e1; e += L) {
                const std::size_t* start = columnStart + (e - e0);
#if defined(__SSE2__)
                __m128i v[L];
                if constexpr (ToArray) {
#pragma GCC unroll 16
                    for (std::size_t r = 0; r < L; ++r)
                        v[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stage + r * kMaxBatch + (e - e0)));
                    transposeSquare<T>(v);
#pragma GCC unroll 16
                    for (std::size_t c = 0; c < L; ++c)
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(array + start[c] + i), v[c]);
                } else {
#pragma GCC unroll 16
                    for (std::size_t c = 0; c < L; ++c)
                        v[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(array + start[c] + i));
                    transposeSquare<T>(v);
#pragma GCC unroll 16
                    for (std::size_t r = 0; r < L; ++r)
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(stage + r * kMaxBatch + (e - e0)), v[r]);
                }
#else
                (void)start;
                one(i, e);
#endif
            }
#if defined(__SSE2__)
            if constexpr (!ToArray)
                for (std::size_t r = 0; r < L; ++r)
                    std::memcpy(block + (i + r) * stride + e0, stage + r * kMaxBatch, (e1 - e0) * sizeof(T));
#endif
        }
    }
    for (std::size_t i = 0; i < squareRows; ++i)
        for (std::size_t e = squareElements; e < elements; ++e) one(i, e);
    for (std::size_t i = squareRows; i < rows; ++i)
        for (std::size_t e = 0; e < elements; ++e) one(i, e);
}

}  // namespace tiffgate::transpose
