#pragma once
// Moving samples between libtiff's row-major, pixel-interleaved blocks and
// the environment's column-major n-by-m(-by-samples) arrays.
//
// Seen as rows of elements (a pixel's samples side by side), the block is
// the transpose of the array: element e of row i is array element
// (i, e / samples, e % samples). So the samples need no separate unpicking:
// squares of elements are transposed in registers and each transposed line
// is one contiguous stretch of a column of the array. Elements outside
// whole squares go one at a time.
//
// The block is walked a batch of elements (whole cache lines of each row)
// wide and a stage of rows tall at a time, a column of squares down all the
// stage's rows before the next: the batch's column lines of the array and
// its stretch of the rows both stay in the first-level cache, and each line
// of the array is fetched once. The rows pass through a buffer: rows of a
// wide block lie multiples of 4096 bytes apart and share cache sets, so
// squares moved straight from or to them evict each row's line before the
// next square reaches it. Lines of the next batch are fetched ahead: the
// few lines each row gives a batch are too short a run for the processor
// to foresee, and without them the walk waits on memory.
//
// Two square kernels: 16-byte registers (SSE2, every x86-64 processor) and,
// chosen while running where the processor has it, 32-byte registers
// (AVX2), each 16-byte lane of which holds its own square: half the
// shuffle instructions per byte. (Measured on a processor with AVX-512,
// 64-byte registers gained nothing further: moving bytes between cache
// lines, not shuffling, sets the pace.)
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <numeric>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#define TIFFGATE_TRANSPOSE_SIMD 1
#endif

namespace tiffgate::transpose {

// The stage: rows, and bytes of each row (a batch's stretch of it). The
// stage and the batch's column stretches of the array (as many bytes) fit
// the first-level cache together.
inline constexpr std::size_t kStageRows = 64;
inline constexpr std::size_t kStageRowBytes = 256;

template <bool ToArray, typename T>
using BlockPointer = std::conditional_t<ToArray, const T*, T*>;
template <bool ToArray, typename T>
using ArrayPointer = std::conditional_t<ToArray, T*, const T*>;

// Where block element (i, e) lives in the array.
struct ArrayIndex {
    std::size_t n, plane, samples;
    std::size_t operator()(std::size_t i, std::size_t e) const { return i + e / samples * n + e % samples * plane; }
};

// The square kernels. Each moves the squares of a stretch of elements (a
// multiple of kElements) of block rows [i0, i1) (a multiple of kRows)
// between the rows (row i at lines + (i - i0) * lineStride) and the array,
// where the column stretch of element c begins at array + offsets[c] + i.
// Reading the array, they fetch ahead the lines `ahead` elements further on.
// `copy` moves a stretch of whole cache lines between a row and the stage.

#if defined(TIFFGATE_TRANSPOSE_SIMD)
// The lanes of a and b alternately, from their low or their high halves
// (of each 16-byte lane, for 32-byte registers).
template <typename T, bool High>
__attribute__((always_inline)) inline __m128i interleave(__m128i a, __m128i b) {
    if constexpr (sizeof(T) == 1) return High ? _mm_unpackhi_epi8(a, b) : _mm_unpacklo_epi8(a, b);
    else if constexpr (sizeof(T) == 2) return High ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b);
    else if constexpr (sizeof(T) == 4) return High ? _mm_unpackhi_epi32(a, b) : _mm_unpacklo_epi32(a, b);
    else return High ? _mm_unpackhi_epi64(a, b) : _mm_unpacklo_epi64(a, b);
}

template <typename T, bool High>
__attribute__((target("avx2"), always_inline)) inline __m256i interleave(__m256i a, __m256i b) {
    if constexpr (sizeof(T) == 1) return High ? _mm256_unpackhi_epi8(a, b) : _mm256_unpacklo_epi8(a, b);
    else if constexpr (sizeof(T) == 2) return High ? _mm256_unpackhi_epi16(a, b) : _mm256_unpacklo_epi16(a, b);
    else if constexpr (sizeof(T) == 4) return High ? _mm256_unpackhi_epi32(a, b) : _mm256_unpacklo_epi32(a, b);
    else return High ? _mm256_unpackhi_epi64(a, b) : _mm256_unpacklo_epi64(a, b);
}

// Within each 16-byte lane, lane c of v[r] becomes lane r of v[c]: log2(L)
// rounds of interleaving each register of the first half with its partner in
// the second. (Two bodies, as a function cannot take the 32-byte
// instructions without being compiled for them, and the 16-byte one must
// run everywhere.)
#define TIFFGATE_TRANSPOSE_LANES(V)                                            \
    constexpr std::size_t L = 16 / sizeof(T);                                  \
    _Pragma("GCC unroll 8") for (std::size_t round = 1; round < L; round *= 2) {                       \
        V w[L];                                                                \
        _Pragma("GCC unroll 16") for (std::size_t p = 0; p < L / 2; ++p) {     \
            w[2 * p] = interleave<T, false>(v[p], v[p + L / 2]);               \
            w[2 * p + 1] = interleave<T, true>(v[p], v[p + L / 2]);            \
        }                                                                      \
        _Pragma("GCC unroll 16") for (std::size_t p = 0; p < L; ++p) v[p] = w[p]; \
    }

template <typename T>
__attribute__((always_inline)) inline void transposeLanes(__m128i* v) {
    TIFFGATE_TRANSPOSE_LANES(__m128i)
}

template <typename T>
__attribute__((target("avx2"), always_inline)) inline void transposeLanes(__m256i* v) {
    TIFFGATE_TRANSPOSE_LANES(__m256i)
}
#undef TIFFGATE_TRANSPOSE_LANES

// The array's lines `ahead` elements beyond the column stretches of row i
// (once per cache line of a stretch).
template <typename T, std::size_t Count>
__attribute__((always_inline)) inline void fetchAhead(const T* column, const std::size_t* offsets, std::size_t i,
                                                      std::size_t ahead) {
    if (ahead == 0 || i * sizeof(T) % 64 != 0) return;
#pragma GCC unroll 32
    for (std::size_t c = 0; c < Count; ++c) __builtin_prefetch(column + ahead + offsets[c]);
}

template <typename T>
struct Sse2Squares {
    static constexpr std::size_t kRows = 16 / sizeof(T), kElements = kRows;
    static void copy(T* to, const T* from, std::size_t elements) {
        std::size_t e = 0;
        for (; e + 4 * kElements <= elements; e += 4 * kElements) {
            __m128i v[4];
#pragma GCC unroll 4
            for (std::size_t k = 0; k < 4; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + e) + k);
#pragma GCC unroll 4
            for (std::size_t k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + e) + k, v[k]);
        }
        for (; e < elements; e += kElements)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + e), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + e)));
    }
    template <bool ToArray>
    static void move(BlockPointer<ToArray, T> lines, std::size_t lineStride, std::size_t elements,
                     ArrayPointer<ToArray, T> array, const std::size_t* offsets, std::size_t i0, std::size_t i1,
                     std::size_t ahead) {
        constexpr std::size_t L = kRows;
        for (std::size_t e = 0; e < elements; e += L)
            for (std::size_t i = i0; i < i1; i += L) {
                auto* const rows = lines + (i - i0) * lineStride + e;
                auto* const column = array + i;
                const std::size_t* const offset = offsets + e;
                __m128i v[L];
                if constexpr (ToArray) {
#pragma GCC unroll 16
                    for (std::size_t r = 0; r < L; ++r)
                        v[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + r * lineStride));
                    transposeLanes<T>(v);
#pragma GCC unroll 16
                    for (std::size_t c = 0; c < L; ++c)
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(column + offset[c]), v[c]);
                } else {
                    fetchAhead<T, L>(column, offset, i, ahead);
#pragma GCC unroll 16
                    for (std::size_t c = 0; c < L; ++c)
                        v[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + offset[c]));
                    transposeLanes<T>(v);
#pragma GCC unroll 16
                    for (std::size_t r = 0; r < L; ++r)
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(rows + r * lineStride), v[r]);
                }
            }
    }
};

// Squares of L rows by 2L elements: each 16-byte lane holds its own
// square, so a column stretch is half of a register.
template <typename T>
struct Avx2Squares {
    static constexpr std::size_t kRows = 16 / sizeof(T), kElements = 2 * kRows;
    __attribute__((target("avx2"))) static void copy(T* to, const T* from, std::size_t elements) {
        std::size_t e = 0;
        for (; e + 2 * kElements <= elements; e += 2 * kElements) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + e));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + e) + 1);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + e), a);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + e) + 1, b);
        }
        if (e < elements)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + e), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + e)));
    }
    template <bool ToArray>
    __attribute__((target("avx2"))) static void move(BlockPointer<ToArray, T> lines, std::size_t lineStride,
                                                     std::size_t elements, ArrayPointer<ToArray, T> array,
                                                     const std::size_t* offsets, std::size_t i0, std::size_t i1,
                                                     std::size_t ahead) {
        constexpr std::size_t L = kRows;
        for (std::size_t e = 0; e < elements; e += kElements)
            for (std::size_t i = i0; i < i1; i += L) {
                auto* const rows = lines + (i - i0) * lineStride + e;
                auto* const column = array + i;
                const std::size_t* const offset = offsets + e;
                __m256i v[L];
                if constexpr (ToArray) {
#pragma GCC unroll 16
                    for (std::size_t r = 0; r < L; ++r)
                        v[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + r * lineStride));
                    transposeLanes<T>(v);
#pragma GCC unroll 16
                    for (std::size_t c = 0; c < L; ++c) {
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(column + offset[c]), _mm256_castsi256_si128(v[c]));
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(column + offset[c + L]),
                                         _mm256_extracti128_si256(v[c], 1));
                    }
                } else {
                    fetchAhead<T, 2 * L>(column, offset, i, ahead);
#pragma GCC unroll 16
                    for (std::size_t c = 0; c < L; ++c) {
                        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + offset[c]));
                        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + offset[c + L]));
                        v[c] = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
                    }
                    transposeLanes<T>(v);
#pragma GCC unroll 16
                    for (std::size_t r = 0; r < L; ++r)
                        _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows + r * lineStride), v[r]);
                }
            }
    }
};

inline bool haveAvx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}
#endif

// Block rows [0, rows) of `elements` elements each, `stride` elements
// apart; ToArray chooses the direction, Squares the square kernel (void:
// none). S is the number of samples when it is known while compiling (the
// divisions then become cheap), 0 otherwise.
template <bool ToArray, typename T, std::size_t S, typename Squares>
void moveSamplesWith(BlockPointer<ToArray, T> block, std::size_t stride, ArrayPointer<ToArray, T> array,
                     std::size_t n, std::size_t m, std::size_t samplesNow, std::size_t rows, std::size_t elements) {
    const ArrayIndex at{n, n * m, S ? S : samplesNow};
    const auto one = [&](std::size_t i, std::size_t e) {
        if constexpr (ToArray) array[at(i, e)] = block[i * stride + e];
        else block[i * stride + e] = array[at(i, e)];
    };
    std::size_t squareRows = 0, squareElements = 0;
    if constexpr (!std::is_void_v<Squares>) {
        constexpr std::size_t L = Squares::kRows, W = Squares::kElements;
        constexpr std::size_t pitch = kStageRowBytes / sizeof(T), lineElements = 64 / sizeof(T);
        static_assert(kStageRows % L == 0 && lineElements % W == 0);
        squareRows = rows / L * L;
        squareElements = elements / W * W;
        // Whole lines of each row; a whole number of pixels where that fits
        // the stage, so that one batch's column offsets serve every batch.
        const std::size_t pixelLines = std::lcm(lineElements, at.samples);
        const std::size_t unit = pixelLines <= pitch ? pixelLines : lineElements;
        const std::size_t batch = pitch / unit * unit;
        const bool sameOffsets = batch % at.samples == 0;
        std::size_t offset[pitch];
        alignas(64) T stage[kStageRows * pitch];
        // Column by column and plane by plane: a division per element
        // costs about as much as moving the element's square line.
        const auto findOffsets = [&](std::size_t e0, std::size_t e1) {
            std::size_t column = e0 / at.samples, sample = e0 % at.samples;
            for (std::size_t e = e0; e < e1; ++e) {
                offset[e - e0] = column * n + sample * at.plane;
                if (++sample == at.samples) sample = 0, ++column;
            }
        };
        if (sameOffsets) findOffsets(0, std::min(batch, squareElements));
        const std::size_t stageRows = std::min(squareRows, kStageRows);
        // Writing a block whose rows do not share cache sets, squares go
        // straight to it, a band of rows across the batch at a time.
        // (Reading one straight is slower: the array's lines then come in
        // pieces, one per band.)
        const bool straight = 4096 / std::gcd(stride * sizeof(T), std::size_t{4096}) >= L;
        for (std::size_t e0 = 0; e0 < squareElements; e0 += batch) {
            const std::size_t e1 = std::min(squareElements, e0 + batch), width = e1 - e0;
            if (!sameOffsets) findOffsets(e0, e1);
            const auto part = array + (sameOffsets ? e0 / at.samples * n : 0);
            const bool more = e1 < squareElements;
            if constexpr (!ToArray) {
                if (straight) {
                    for (std::size_t i = 0; i < squareRows; i += L) {
                        const std::size_t ahead = i + L < squareRows ? L
                                                  : sameOffsets && more ? batch / at.samples * n - i
                                                                        : 0;
                        Squares::template move<false>(block + i * stride + e0, stride, width, part, offset, i, i + L,
                                                      ahead);
                    }
                    continue;
                }
            }
            for (std::size_t i0 = 0; i0 < squareRows; i0 += stageRows) {
                const std::size_t i1 = std::min(squareRows, i0 + stageRows);
                // The array lines read next: the stage's rows below, or
                // the next batch's first.
                const std::size_t arrayAhead = i1 < squareRows              ? i1 - i0
                                               : sameOffsets && more ? batch / at.samples * n - i0
                                                                     : 0;
                // Row i's stretch of this batch, and its next batch's lines.
                const std::size_t nextEnd = more ? std::min(elements, e1 + batch) : e1;
                const auto rowPart = [&](std::size_t i) {
                    const auto row = block + i * stride;
                    for (std::size_t e = e1; e < nextEnd; e += lineElements) __builtin_prefetch(row + e);
                    return row + e0;
                };
                if constexpr (ToArray) {
                    for (std::size_t i = i0; i < i1; ++i) Squares::copy(stage + (i - i0) * pitch, rowPart(i), width);
                    Squares::template move<true>(stage, pitch, width, part, offset, i0, i1, 0);
                } else {
                    Squares::template move<false>(stage, pitch, width, part, offset, i0, i1, arrayAhead);
                    for (std::size_t i = i0; i < i1; ++i) Squares::copy(rowPart(i), stage + (i - i0) * pitch, width);
                }
            }
        }
    }
    for (std::size_t i = 0; i < squareRows; ++i)
        for (std::size_t e = squareElements; e < elements; ++e) one(i, e);
    for (std::size_t i = squareRows; i < rows; ++i)
        for (std::size_t e = 0; e < elements; ++e) one(i, e);
}

template <bool ToArray, typename T, std::size_t S>
void moveSamples(BlockPointer<ToArray, T> block, std::size_t stride, ArrayPointer<ToArray, T> array, std::size_t n,
                 std::size_t m, std::size_t samplesNow, std::size_t rows, std::size_t elements) {
#if defined(TIFFGATE_TRANSPOSE_SIMD)
    if (haveAvx2()) {
        moveSamplesWith<ToArray, T, S, Avx2Squares<T>>(block, stride, array, n, m, samplesNow, rows, elements);
        return;
    }
    moveSamplesWith<ToArray, T, S, Sse2Squares<T>>(block, stride, array, n, m, samplesNow, rows, elements);
#else
    moveSamplesWith<ToArray, T, S, void>(block, stride, array, n, m, samplesNow, rows, elements);
#endif
}

}  // namespace tiffgate::transpose
