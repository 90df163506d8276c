// The structure-test kernels of the linear-system engine, compiled in: the
// zero scan, the substitution that clears the other triangle as it goes and
// the interleaving copy, against plain loops and the BLAS.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lapack.h"
#include "structure_kernels.h"

namespace korvel::test::num {
namespace {

namespace nf = korvel::numfactor;

// Sizes around the vector widths and the four-column blocks, and larger.
const std::size_t kSizes[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 37, 70};

// Every test runs with the wide build of the kernels (where the processor
// has it) and with the narrow one.
class StructureKernels : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { nf::forceNarrowKernels(GetParam()); }
    void TearDown() override { nf::forceNarrowKernels(false); }
};
INSTANTIATE_TEST_SUITE_P(Builds, StructureKernels, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Narrow" : "Wide"; });

template <class R>
struct Split {
    std::vector<R> re, im;  // im empty for a real matrix
    const R* imag() const { return im.empty() ? nullptr : im.data(); }
};

// A well-conditioned n-by-n triangle in split storage; the other triangle zero.
template <class R>
Split<R> triangle(std::size_t n, bool lower, bool complex, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<R> d(-1, 1);
    Split<R> a{std::vector<R>(n * n), complex ? std::vector<R>(n * n) : std::vector<R>()};
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) {
            if (lower ? i < j : i > j) continue;
            a.re[i + j * n] = d(gen) + (i == j ? R(n) : R(0));
            if (complex) a.im[i + j * n] = d(gen);
        }
    return a;
}

template <class R>
std::vector<R> randomVector(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<R> d(-1, 1);
    std::vector<R> v(n);
    for (auto& x : v) x = d(gen);
    return v;
}

template <class R>
void substitutionAgreesWithTrsv() {
    using C = std::complex<R>;
    const double tol = std::is_same_v<R, float> ? 1e-5 : 1e-13;
    const int inc = 1;
    for (std::size_t n : kSizes) {
        for (const bool lower : {true, false}) {
            for (const bool complexA : {false, true}) {
                for (const bool complexX : {false, true}) {
                    if (complexA && !complexX) continue;  // a complex matrix always gets a complex solution
                    SCOPED_TRACE(std::to_string(n) + (lower ? " lower" : " upper") + (complexA ? " complex A" : "") +
                                 (complexX ? " complex x" : ""));
                    const Split<R> a = triangle<R>(n, lower, complexA, unsigned(n) * 7 + lower);
                    std::vector<R> xr = randomVector<R>(n, 11), xi = complexX ? randomVector<R>(n, 12) : std::vector<R>();
                    // The BLAS answer on interleaved data.
                    std::vector<C> ac(n * n), xc(n);
                    for (std::size_t k = 0; k < n * n; ++k) ac[k] = C(a.re[k], complexA ? a.im[k] : R(0));
                    for (std::size_t k = 0; k < n; ++k) xc[k] = C(xr[k], complexX ? xi[k] : R(0));
                    const int ni = int(n);
                    nf::Lapack<C>::trsv(lower ? "L" : "U", "N", "N", &ni, ac.data(), &ni, xc.data(), &inc);

                    const nf::SplitTriangle<R> t{a.re.data(), a.imag(), n, n, lower};
                    ASSERT_TRUE(nf::substituteTriangle<R>(t, true, xr.data(), complexX ? xi.data() : nullptr));
                    double worst = 0;
                    for (std::size_t k = 0; k < n; ++k) {
                        const C got(xr[k], complexX ? xi[k] : R(0));
                        worst = std::max(worst, double(std::abs(got - xc[k]) / std::max(R(1), std::abs(xc[k]))));
                    }
                    EXPECT_LT(worst, tol);
                }
            }
        }
    }
}

TEST_P(StructureKernels, SubstitutionAgreesWithTrsv) {
    substitutionAgreesWithTrsv<double>();
    substitutionAgreesWithTrsv<float>();
}

// The two builds do the same operations in the same order: the same bits.
TEST(StructureKernelBuilds, WideAndNarrowGiveTheSameBits) {
    for (const bool lower : {true, false}) {
        for (const bool complexA : {false, true}) {
            const std::size_t n = 37;
            const Split<double> a = triangle<double>(n, lower, complexA, 9);
            const nf::SplitTriangle<double> t{a.re.data(), a.imag(), n, n, lower};
            std::vector<double> solved[2][2];
            for (const bool narrow : {false, true}) {
                nf::forceNarrowKernels(narrow);
                std::vector<double> xr = randomVector<double>(n, 1), xi = randomVector<double>(n, 2);
                ASSERT_TRUE(nf::substituteTriangle(t, true, xr.data(), xi.data()));
                solved[narrow][0] = xr;
                solved[narrow][1] = xi;
            }
            nf::forceNarrowKernels(false);
            EXPECT_EQ(0, std::memcmp(solved[0][0].data(), solved[1][0].data(), n * sizeof(double)));
            EXPECT_EQ(0, std::memcmp(solved[0][1].data(), solved[1][1].data(), n * sizeof(double)));
        }
    }
}

// A single non-zero (or NaN) anywhere in the other triangle ends the
// substitution with false, in either part; a negative zero is zero.
TEST_P(StructureKernels, ScanFindsEveryNonZeroOfTheOtherTriangle) {
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t n : {5, 17, 37}) {
        for (const bool lower : {true, false}) {
            Split<double> a = triangle<double>(n, lower, true, 3);
            std::size_t missed = 0, wrong = 0;
            for (std::size_t j = 0; j < n; ++j)
                for (std::size_t i = 0; i < n; ++i) {
                    if (lower ? i >= j : i <= j) continue;
                    for (std::vector<double>* part : {&a.re, &a.im}) {
                        for (double v : {1e-300, kNaN, -0.0}) {
                            (*part)[i + j * n] = v;
                            std::vector<double> xr(n, 1), xi(n, 0);
                            const nf::SplitTriangle<double> t{a.re.data(), a.im.data(), n, n, lower};
                            const bool solved = nf::substituteTriangle(t, true, xr.data(), xi.data());
                            const bool zero = v == 0;
                            missed += (!zero && solved) ? 1 : 0;
                            wrong += (zero && !solved) ? 1 : 0;
                            (*part)[i + j * n] = 0;
                        }
                    }
                }
            EXPECT_EQ(missed, 0u) << n << (lower ? " lower" : " upper");
            EXPECT_EQ(wrong, 0u) << n << (lower ? " lower" : " upper");
        }
    }
}

TEST_P(StructureKernels, ZeroScanOfEveryLengthAndPosition) {
    for (std::size_t len = 0; len <= 40; ++len) {
        std::vector<float> re(len, 0.0f), im(len, -0.0f);
        EXPECT_TRUE(nf::allZero(re.data(), im.data(), len)) << len;
        for (std::size_t k = 0; k < len; ++k) {
            re[k] = 1;
            EXPECT_FALSE(nf::allZero<float>(re.data(), nullptr, len)) << len << " at " << k;
            re[k] = 0;
            im[k] = std::numeric_limits<float>::quiet_NaN();
            EXPECT_FALSE(nf::allZero(re.data(), im.data(), len)) << len << " at " << k;
            EXPECT_TRUE(nf::allZero<float>(re.data(), nullptr, len)) << len << " at " << k;
            im[k] = 0;
        }
    }
}

// The copy takes exactly the used triangle of the leading block of a
// possibly rectangular matrix and leaves the rest of the buffer alone.
TEST_P(StructureKernels, InterleavingCopiesTheUsedTriangleOnly) {
    const std::size_t m = 21, k = 13;  // leading 13-by-13 block of a 21-row matrix
    std::vector<double> re = randomVector<double>(m * k, 5), im = randomVector<double>(m * k, 6);
    for (const bool lower : {true, false}) {
        const std::complex<double> untouched(7, 7);
        std::vector<std::complex<double>> out(k * k, untouched);
        nf::interleaveTriangle<double>({re.data(), im.data(), m, k, lower}, out.data(), k);
        std::size_t wrong = 0;
        for (std::size_t j = 0; j < k; ++j)
            for (std::size_t i = 0; i < k; ++i) {
                const bool used = lower ? i >= j : i <= j;
                const std::complex<double> expected = used ? std::complex<double>(re[i + j * m], im[i + j * m]) : untouched;
                wrong += out[i + j * k] != expected ? 1 : 0;
            }
        EXPECT_EQ(wrong, 0u) << (lower ? "lower" : "upper");
    }
}

// The lower triangle copied onto the upper one, bit for bit as a plain loop
// gives it (the sign of a negated NaN and of zeros included); the diagonal
// and the lower triangle stay as they were.
template <class R>
void checkMirrorCopies() {
    for (const std::size_t n : kSizes) {
        std::vector<R> x = randomVector<R>(n * n, 9 + n);
        if (n > 2) {
            x[2] = std::numeric_limits<R>::quiet_NaN();  // (2, 0)
            x[1] = -R(0);                                // (1, 0)
        }
        for (const nf::Mirror mirror : {nf::Mirror::Equal, nf::Mirror::Negated}) {
            std::vector<R> expected = x, got = x;
            for (std::size_t j = 0; j < n; ++j)
                for (std::size_t i = j + 1; i < n; ++i)
                    expected[j + i * n] = mirror == nf::Mirror::Negated ? -x[i + j * n] : x[i + j * n];
            nf::copyLowerToUpper(n, got.data(), mirror);
            EXPECT_EQ(std::memcmp(got.data(), expected.data(), n * n * sizeof(R)), 0)
                << n << (mirror == nf::Mirror::Negated ? " negated" : "");
        }
    }
}

TEST_P(StructureKernels, MirrorCopyMatchesAPlainLoopBitForBit) {
    checkMirrorCopies<double>();
    checkMirrorCopies<float>();
}

// Split parts into pairs and back, at every length around the vector
// widths, touching nothing past the end.
template <class R>
void checkPairCopies() {
    for (std::size_t len = 0; len <= 40; ++len) {
        const std::vector<R> re = randomVector<R>(len, 7 + len), im = randomVector<R>(len, 8 + len);
        const std::complex<R> guard(-9, -9);
        std::vector<std::complex<R>> pairs(len + 1, guard);
        nf::interleaveSplit(re.data(), im.data(), len, pairs.data());
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < len; ++i) wrong += pairs[i] != std::complex<R>(re[i], im[i]) ? 1 : 0;
        EXPECT_EQ(wrong, 0u) << len;
        EXPECT_EQ(pairs[len], guard) << len;
        std::vector<R> backRe(len + 1, R(-9)), backIm(len + 1, R(-9));
        nf::splitInterleaved(pairs.data(), len, backRe.data(), backIm.data());
        EXPECT_TRUE(std::equal(re.begin(), re.end(), backRe.begin())) << len;
        EXPECT_TRUE(std::equal(im.begin(), im.end(), backIm.begin())) << len;
        EXPECT_EQ(backRe[len], R(-9)) << len;
        EXPECT_EQ(backIm[len], R(-9)) << len;
    }
}

TEST_P(StructureKernels, PairCopiesRoundTripAtEveryLength) {
    checkPairCopies<double>();
    checkPairCopies<float>();
}

}  // namespace
}  // namespace korvel::test::num
