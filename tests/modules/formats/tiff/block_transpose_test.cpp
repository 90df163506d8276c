// The kernel between interleaved blocks and column-major arrays, against the
// plain definition: block element (i, j * samples + k) is array element
// (i, j, k). Sizes take in whole squares of registers, their ragged edges,
// blocks wider than the columns used and arrays taller than the rows used.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "block_transpose.h"

namespace {

struct Case {
    std::size_t rows, columns, samples;
    std::size_t blockWidth = 0;  // pixels per block row; 0: a few more than the columns used
};

// The later ones span several batches of elements and stages of rows (with
// ragged ends of both), one has batches that split pixels, and the last two
// have block rows a multiple of 512 bytes long, which share cache sets.
const Case kCases[] = {{1, 1, 1},    {16, 16, 1},   {17, 9, 3},    {40, 37, 3},         {33, 20, 4},
                       {16, 48, 2},  {9, 31, 5},    {64, 70, 3},   {35, 45, 3},         {150, 90, 3},
                       {66, 300, 3}, {80, 120, 5},  {130, 70, 1},  {150, 125, 4, 128},  {70, 500, 3, 512}};

template <typename T>
T valueAt(std::size_t i, std::size_t j, std::size_t k) {
    return static_cast<T>(1 + i * 131 + j * 7 + k * 1000003);
}

template <typename T, typename Squares>
void checkBothWays(const Case& c, const char* kernel) {
    const std::size_t width = c.blockWidth ? c.blockWidth : c.columns + 3, stride = width * c.samples;
    const std::size_t n = c.rows + 2, m = c.columns + 1;                 // array larger than the part used
    const T sentinel = static_cast<T>(0x5A);
    std::vector<T> block(c.rows * stride, sentinel), array(n * m * c.samples, sentinel);
    const auto at = [&](std::size_t i, std::size_t j, std::size_t k) { return i + j * n + k * n * m; };
    for (std::size_t i = 0; i < c.rows; ++i)
        for (std::size_t j = 0; j < c.columns; ++j)
            for (std::size_t k = 0; k < c.samples; ++k) block[i * stride + j * c.samples + k] = valueAt<T>(i, j, k);

    tiffgate::transpose::moveSamplesWith<true, T, 0, Squares>(block.data(), stride, array.data(), n, m, c.samples,
                                                              c.rows, c.columns * c.samples);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t k = 0; k < c.samples; ++k) {
                const bool used = i < c.rows && j < c.columns;
                wrong += array[at(i, j, k)] != (used ? valueAt<T>(i, j, k) : sentinel);
            }
    EXPECT_EQ(wrong, 0u) << kernel << " to array, " << sizeof(T) << "-byte samples, case " << c.rows << "x" << c.columns << "x"
                         << c.samples;

    std::vector<T> back(block.size(), sentinel);
    tiffgate::transpose::moveSamplesWith<false, T, 0, Squares>(back.data(), stride, array.data(), n, m, c.samples,
                                                               c.rows, c.columns * c.samples);
    EXPECT_EQ(back, block) << kernel << " to block, " << sizeof(T) << "-byte samples, case " << c.rows << "x" << c.columns
                           << "x" << c.samples;
}

template <template <typename> class Squares>
void checkEverySampleSize(const char* kernel) {
    for (const Case& c : kCases) {
        checkBothWays<uint8_t, Squares<uint8_t>>(c, kernel);
        checkBothWays<uint16_t, Squares<uint16_t>>(c, kernel);
        checkBothWays<uint32_t, Squares<uint32_t>>(c, kernel);
        checkBothWays<uint64_t, Squares<uint64_t>>(c, kernel);
    }
}

template <typename T>
using NoSquares = void;

// Every kernel this processor runs, and the element-by-element road alone.
TEST(TiffBlockTranspose, MatchesTheDefinitionForEverySampleSize) {
    checkEverySampleSize<NoSquares>("scalar");
    checkEverySampleSize<tiffgate::transpose::Sse2Squares>("sse2");
    if (tiffgate::transpose::haveAvx2()) checkEverySampleSize<tiffgate::transpose::Avx2Squares>("avx2");
}

// The compiled-in sample counts take the same path as the general one.
TEST(TiffBlockTranspose, FixedSampleCountsAgreeWithTheGeneralPath) {
    const std::size_t rows = 35, columns = 21, samples = 3, stride = columns * samples;
    std::vector<uint8_t> block(rows * stride);
    for (std::size_t p = 0; p < block.size(); ++p) block[p] = static_cast<uint8_t>(p * 37 + p / 251);
    std::vector<uint8_t> general(block.size()), fixed(block.size());
    tiffgate::transpose::moveSamples<true, uint8_t, 0>(block.data(), stride, general.data(), rows, columns, samples,
                                                       rows, stride);
    tiffgate::transpose::moveSamples<true, uint8_t, 3>(block.data(), stride, fixed.data(), rows, columns, samples,
                                                       rows, stride);
    EXPECT_EQ(fixed, general);
}

}  // namespace
