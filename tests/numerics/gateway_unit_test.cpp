// The shared routines of the handlers, called directly (compiled into this
// test), each inside a host call so that raised errors and warnings are
// caught and collected.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "calldispatch.h"
#include "gateway.h"
#include "lapack.h"
#include "structure_kernels.h"
#include "numeric_test_support.h"

namespace korvel::test::num {
namespace {

namespace nf = korvel::numfactor;
using korvel::host::runCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs fn as a call; its errors and warnings come back in the result.
CallResult inCall(const std::function<void()>& fn) {
    // One result slot is requested but never filled. What fn computes comes back through its
    // captured variables, so the result serves for errors and warnings only.
    return runCall(1, [&](krArray**) { fn(); });
}

// The first call breaks both limits, with 3 results where 1 is allowed and 5 arguments where 1 to
// 2 are, and message 3 for the results must win. No arguments at all gives message 2, not 1.
TEST(GatewayCounts, TooManyResultsIsReportedFirst) {
    EXPECT_EQ(errorId(inCall([] { nf::checkArgCounts(3, 1, 5, 1, 2); })), numbered(3));
    EXPECT_EQ(errorId(inCall([] { nf::checkArgCounts(1, 1, 5, 1, 2); })), numbered(1));
    EXPECT_EQ(errorId(inCall([] { nf::checkArgCounts(1, 1, 0, 1, 2); })), numbered(2));
    EXPECT_TRUE(inCall([] { nf::checkArgCounts(0, 0, 1, 1, 2); }).ok());
}

// An array with no elements passes, as there is nothing to violate the rule. The infinity in the
// fourth case sits in an imaginary part, and the negative one in single precision.
TEST(GatewayFinite, EmptyIsFiniteAndEveryPartCounts) {
    struct Case {
        Matrix a;
        bool finite;
    };
    const Case cases[] = {
        {zeros(0, 3), true},
        {real(1, 2, {1, 2}), true},
        {real(1, 2, {1, kNaN}), false},
        {cplxm(1, 2, {1, {2, kInf}}), false},
        {real(1, 2, {1, -kInf}, krSINGLE_CLASS), false},
        {cplxm(1, 1, {{1, 1}}, krSINGLE_CLASS), true},
    };
    for (const Case& c : cases) {
        Array a = toArray(c.a);
        EXPECT_EQ(nf::allFinite(a.get()), c.finite);
    }
}

TEST(GatewayInterleave, RoundTripWithPaddingAndTruncation) {
    // Values are listed row by row, while the buffer is filled by columns. With leading dimension
    // 3 and two columns it holds 1+i, 4, 0, 2, 5+5i, 0.
    Matrix a = cplxm(2, 3, {{1, 1}, 2, {3, -3}, 4, {5, 5}, 6});
    Array A = toArray(a);
    // ld 3 > rows: zero row below; ncols 2 < cols: third column left out.
    auto* buf = nf::copyToInterleaved<double>(A.get(), 3, 2);
    EXPECT_EQ(buf[0], cplx(1, 1));
    EXPECT_EQ(buf[1], cplx(4, 0));
    EXPECT_EQ(buf[2], cplx(0, 0));
    EXPECT_EQ(buf[3], cplx(2, 0));
    EXPECT_EQ(buf[5], cplx(0, 0));
    Array back(nf::createFromInterleaved<double>(buf, 3, 2, 2));
    EXPECT_TRUE(near(toMatrix(back.get()), cplxm(2, 2, {{1, 1}, 2, 4, {5, 5}}), 0));
    // More rows than ld: zeros below.
    Array tall(nf::createFromInterleaved<double>(buf, 3, 4, 1));
    // Rows past the leading dimension are filled with zeros. Reading on instead would put buf[3],
    // the 2 of the next column, into the last row.
    EXPECT_TRUE(near(toMatrix(tall.get()), cplxm(4, 1, {{1, 1}, 4, 0, 0}), 0));
    // The buffer belongs to the caller; the arrays made from it hold their own copies of the
    // values.
    krFree(buf);
    // A real single array gets zero imaginary parts.
    Array s = toArray(real(1, 2, {1.5, 2.5}, krSINGLE_CLASS));
    // The template argument sets the precision of the buffer and matches the class of the array.
    auto* sb = nf::copyToInterleaved<float>(s.get(), 1, 2);
    EXPECT_EQ(sb[1], std::complex<float>(2.5f, 0));
    krFree(sb);
}

TEST(GatewayTriangles, MakeTriangularOverLeadingColumns) {
    Array a = toArray(cplxm(3, 2, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}));
    nf::makeTriangular(a.get(), true);
    EXPECT_TRUE(near(toMatrix(a.get()), cplxm(3, 2, {{1, 1}, {2, 2}, 0, {4, 4}, 0, 0}), 0));
    // Wider than high, so only the leading 2 by 2 part is treated: the 2 at (0,1) is cleared,
    // while the 3 at (0,2) stays although it lies above the diagonal.
    Array b = toArray(real(2, 3, {1, 2, 3, 4, 5, 6}));
    nf::makeTriangular(b.get(), false);
    EXPECT_TRUE(near(toMatrix(b.get()), real(2, 3, {1, 0, 3, 4, 5, 6}), 0));
}

TEST(GatewayLapackInt, AboveTheRangeRaises74) {
    // This is 2^31, the first value a 32-bit int cannot hold. The next check takes the largest one
    // that fits, which must pass unchanged.
    EXPECT_EQ(errorId(inCall([] { nf::toLapackInt(std::size_t{2147483648u}); })), numbered(74));
    int v = 0;
    EXPECT_TRUE(inCall([&] { v = nf::toLapackInt(std::size_t{2147483647u}); }).ok());
    EXPECT_EQ(v, 2147483647);
}

TEST(GatewayTranspose, ConjugateTransposeInPlace) {
    // Conjugation applies to the diagonal as well: 1+2i stays in place but becomes 1-2i, while 4i
    // moves from (1,0) to (0,1) as -4i.
    Array a = toArray(cplxm(2, 2, {{1, 2}, 3, {0, 4}, 5}));
    nf::transposeSquareInPlace(a.get());
    EXPECT_TRUE(near(toMatrix(a.get()), cplxm(2, 2, {{1, -2}, {0, -4}, 3, 5}), 0));
}

// Sizes around the tile edges of both precisions against a plain loop.
TEST(GatewayTranspose, BlockTransposeMatchesTheDefinition) {
    for (std::size_t n : {0, 1, 31, 32, 33, 65, 64, 129}) {
        std::vector<double> d(n * n), expected(n * n);
        std::vector<float> f(n * n), expectedF(n * n);
        for (std::size_t i = 0; i < n * n; ++i) {
            // Adding a half makes every element distinct and none zero, so a misplaced or
            // unnegated element always shows. The largest, 16640.5, is still exact in float, which
            // allows comparing without a tolerance.
            d[i] = double(i) + 0.5;
            f[i] = float(i) + 0.5f;
        }
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                // The kernel negates while it transposes, so the diagonal changes its sign too.
                expected[i + j * n] = -d[j + i * n];
                expectedF[i + j * n] = -f[j + i * n];
            }
        nf::blockTransposeSquare(d.data(), n);
        nf::blockTransposeSquare(f.data(), n);
        EXPECT_EQ(d, expected) << n;
        EXPECT_EQ(f, expectedF) << n;
    }
}

TEST(GatewayWarnings, SingularWarningsByValue) {
    struct Case {
        double rcond;
        bool single;
        std::vector<std::string> ids;
    };
    // The same 1e-10 is harmless in double but counts as nearly singular in single, as it lies
    // below the single precision epsilon of about 1.2e-7. Zero of either sign has an identifier of
    // its own, and so has NaN, which no ordinary comparison would catch. Infinity is silent, while
    // a negative value counts as nearly singular.
    const Case cases[] = {
        {0.0, false, {"KORVEL:singularMatrix"}},
        {-0.0, false, {"KORVEL:singularMatrix"}},
        {1e-17, false, {"KORVEL:nearlySingularMatrix"}},
        {1e-10, false, {}},
        {1e-10, true, {"KORVEL:nearlySingularMatrix"}},
        {kNaN, false, {"KORVEL:illConditionedMatrix"}},
        {kNaN, true, {"KORVEL:illConditionedMatrix"}},
        {kInf, false, {}},
        {-1.0, false, {"KORVEL:nearlySingularMatrix"}},
    };
    for (const Case& c : cases) {
        CallResult r = inCall([&] {
            if (c.single)
                nf::warnIfSingular<float>(static_cast<float>(c.rcond));
            else
                nf::warnIfSingular<double>(c.rcond);
        });
        EXPECT_EQ(warningIds(r), c.ids) << c.rcond << " single " << c.single;
    }
}

TEST(GatewayWarnings, RankDeficientTexts) {
    // The second number is the rank and warns when it is below the first; the third is the
    // tolerance that the text prints.
    CallResult r = inCall([] { nf::warnRankDeficient({2, 1, 1.5e-15}); });
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].message, "Rank deficient, rank = 1,  tol =    1.5000e-15.");
    // A rank of 0.9 is printed as 0, so the fraction is cut off and not rounded. A NaN tolerance
    // prints as NaN without the padding of a number.
    r = inCall([] { nf::warnRankDeficient({3, 0.9, kNaN}); });
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].message, "Rank deficient, rank = 0,  tol = NaN.");
    EXPECT_THAT(warningIds(inCall([] { nf::warnRankDeficient({2, 2, 0}); })), IsEmpty());
    // A comparison with NaN is false, so no deficiency is found and nothing is reported.
    EXPECT_THAT(warningIds(inCall([] { nf::warnRankDeficient({kNaN, 1, 0}); })), IsEmpty());
}

TEST(GatewayFlags, PermutationShapeAndFactorFlags) {
    // The result is 1 for the first word, 0 for the second and -1 for neither. Case is ignored,
    // but the whole word is needed, so "up" does not match. A null text is taken for the second
    // word when that is empty.
    EXPECT_EQ(nf::matchFlagPair("LOWER", "upper", "lower"), 0);
    EXPECT_EQ(nf::matchFlagPair("Upper", "upper", "lower"), 1);
    EXPECT_EQ(nf::matchFlagPair(nullptr, "upper", ""), 0);
    EXPECT_EQ(nf::matchFlagPair("up", "upper", "lower"), -1);

    Array vec = text("Vector"), mat = text("matrix"), num = scalar(1), bad = text("column");
    // Starts with the value that "vector" must change, so a call that leaves it alone would be
    // noticed; the "matrix" call then has to turn it back.
    bool out = true;
    EXPECT_TRUE(inCall([&] { out = nf::parsePermFlag(vec.get(), "KORVEL:lu:inputType"); }).ok());
    EXPECT_FALSE(out);
    EXPECT_TRUE(inCall([&] { out = nf::parsePermFlag(mat.get(), "KORVEL:lu:inputType"); }).ok());
    EXPECT_TRUE(out);
    CallResult r = inCall([&] { nf::parsePermFlag(num.get(), "KORVEL:lu:inputType"); });
    EXPECT_EQ(errorId(r), "KORVEL:lu:inputType");
    // A flag that is not text and a text with the wrong word raise two separate messages, and both
    // are compared to the letter.
    EXPECT_EQ(r.error->message, "Permutation flag must be 'matrix' or'vector'.");
    r = inCall([&] { nf::parsePermFlag(bad.get(), "KORVEL:lu:inputType"); });
    EXPECT_EQ(r.error->message, "Permutation flag must be 'matrix' or 'vector'.");
    r = inCall([&] { nf::parseShapeFlag(num.get(), "KORVEL:chol:inputType"); });
    EXPECT_EQ(r.error->message, "Shape flag must be 'upper' or 'lower'.");

    Array lower = text("lower"), vector = text("vector"), upper = text("upper");
    krArray* one[] = {lower.get()};
    // Only the flag that a word names may change: after "lower" the matrix setting must still be
    // true.
    nf::FactorFlags flags{true, true};
    EXPECT_TRUE(inCall([&] { nf::parseFactorFlags(1, 0, one, "KORVEL:chol:inputType", flags); }).ok());
    EXPECT_FALSE(flags.upper);
    EXPECT_TRUE(flags.matrix);
    // Two flags are read from index 1 on, so the null at index 0 must not be touched. The start
    // values are the opposite of what the two words ask for.
    krArray* two[] = {nullptr, upper.get(), vector.get()};
    flags = {false, true};
    EXPECT_TRUE(inCall([&] { nf::parseFactorFlags(2, 1, two, "KORVEL:chol:inputType", flags); }).ok());
    EXPECT_TRUE(flags.upper);
    EXPECT_FALSE(flags.matrix);
    krArray* wrong[] = {bad.get()};
    r = inCall([&] { nf::parseFactorFlags(1, 0, wrong, "KORVEL:chol:inputType", flags); });
    EXPECT_EQ(r.error->message, "Flag argument must be one of 'upper' or 'lower' or 'matrix' or 'vector'.");
}

TEST(GatewaySparse, SparseEyeLayout) {
    Array e(nf::sparseEye(3, 5));
    const std::size_t* jc = krGetJc(e.get());
    // There is one more column pointer than columns. The count grows by one per column until the
    // three rows are used up and then stays at 3 for the empty columns.
    EXPECT_THAT(std::vector<std::size_t>(jc, jc + 6), ElementsAre(0, 1, 2, 3, 3, 3));
    EXPECT_TRUE(near(toMatrix(e.get()), real(3, 5, {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0}), 0));
    Array z(nf::sparseEye(0, 4));
    const std::size_t* zjc = krGetJc(z.get());
    EXPECT_THAT(std::vector<std::size_t>(zjc, zjc + 5), ElementsAre(0, 0, 0, 0, 0));
    Array tall(nf::sparseEye(4, 2));
    EXPECT_TRUE(near(toMatrix(tall.get()), real(4, 2, {1, 0, 0, 1, 0, 0, 0, 0}), 0));
}

TEST(GatewaySparse, HermitianTestAndBandwidth) {
    struct Case {
        const char* name;
        Matrix a;
        bool hermitian;
        std::size_t bandwidth;
    };
    // The width is the largest distance from the diagonal, so the pair of fives at (0,2) and (2,0)
    // gives 2. In "missing mirror" the 4 at (1,0) has no stored partner at all. For complex
    // entries the partner must be the conjugate, so equal imaginary parts fail.
    const Case cases[] = {
        {"diagonal", real(3, 3, {1, 0, 0, 0, 2, 0, 0, 0, 3}), true, 0},
        {"symmetric band 2", real(3, 3, {1, 0, 5, 0, 2, 0, 5, 0, 3}), true, 2},
        {"missing mirror", real(3, 3, {1, 0, 0, 4, 2, 0, 0, 0, 3}), false, 0},
        {"values differ", real(2, 2, {1, 2, 3, 1}), false, 0},
        {"hermitian", cplxm(2, 2, {1, {2, 1}, {2, -1}, 1}), true, 1},
        {"complex symmetric", cplxm(2, 2, {1, {2, 1}, {2, 1}, 1}), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Array s = sparse(c.a);
        // A start value that no case has as its bandwidth. The result is compared only for
        // Hermitian input, as the width means nothing otherwise.
        std::size_t band = 99;
        EXPECT_EQ(nf::isSparseHermitian(s.get(), band), c.hermitian);
        if (c.hermitian) {
            EXPECT_EQ(band, c.bandwidth);
        }
    }
}

TEST(GatewaySparse, EnsureImagAttachesZeros) {
    Array s = sparse(real(2, 2, {1, 0, 0, 2}));
    double* im = nullptr;
    EXPECT_TRUE(inCall([&] { im = nf::ensureImag(s.get()); }).ok());
    ASSERT_NE(im, nullptr);
    // The returned pointer is the storage of the array itself, so writing through it changes the
    // array. It has one zero for each stored element, here two, not one for each of the four
    // positions.
    EXPECT_EQ(im, krGetPi(s.get()));
    EXPECT_EQ(im[0], 0.0);
    EXPECT_EQ(im[1], 0.0);
    Array f = toArray(cplxm(1, 1, {{1, 2}}));
    // An imaginary part that exists already is handed out as it is and not cleared.
    double* fi = nf::ensureImag(f.get());
    EXPECT_EQ(fi[0], 2.0);
}

TEST(GatewayStructure, HessenbergAndHermitianTests) {
    struct Case {
        const char* name;
        Matrix a;
        bool hessenberg;
        bool hermitian;
    };
    // A 2 by 2 matrix has nothing below its first subdiagonal, so it is always Hessenberg; from
    // order 3 on the corner (2,0) decides, imaginary part included. NaN is unequal even to itself,
    // so neither a mirrored pair of NaNs nor one on the diagonal counts as Hermitian.
    const Case cases[] = {
        {"2x2 full", real(2, 2, {1, 2, 3, 4}), true, false},
        {"1x1", real(1, 1, {7}), true, true},
        {"3x3 with corner", real(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}), false, false},
        {"3x3 hessenberg", real(3, 3, {1, 2, 3, 4, 5, 6, 0, 8, 9}), true, false},
        {"imaginary corner", cplxm(3, 3, {1, 2, 3, 4, 5, 6, {0, 1}, 8, 9}), false, false},
        {"symmetric", real(2, 2, {1, 2, 2, 1}), true, true},
        {"hermitian", cplxm(2, 2, {1, {2, 1}, {2, -1}, 1}), true, true},
        {"imaginary diagonal", cplxm(2, 2, {{1, 1}, 2, 2, 1}), true, false},
        {"NaN", real(2, 2, {1, kNaN, kNaN, 1}), true, false},
        {"NaN on the diagonal", real(2, 2, {kNaN, 2, 2, 1}), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Array a = toArray(c.a);
        EXPECT_EQ(nf::isUpperHessenberg(a.get()), c.hessenberg);
        EXPECT_EQ(nf::isHermitian(a.get()), c.hermitian);
    }
}

TEST(GatewayByName, LookupKeepsTheIndexOfRealBindingsOnly) {
    // The value -5 is one that no lookup yields, so it shows whether the index was written.
    int index = -5;
    Kfunction_handle* b = nullptr;
    EXPECT_TRUE(inCall([&] { b = nf::lookupBinding(0, "times", 0, nullptr, &index); }).ok());
    EXPECT_FALSE(nf::isErrorBinding(b));
    EXPECT_GT(index, 0);
    // A cached index is used as it is and not stored again.
    int again = -5;
    EXPECT_EQ(nf::lookupBinding(index, "ignored", 0, nullptr, &again), b);
    EXPECT_EQ(again, -5);
    int none = -5;
    EXPECT_TRUE(inCall([&] { b = nf::lookupBinding(0, "", 0, nullptr, &none); }).ok());
    EXPECT_TRUE(nf::isErrorBinding(b));
    // A failed lookup must not store its index, or the error binding would be taken for a cached
    // one from then on.
    EXPECT_EQ(none, -5);
    // callByName dispatches and reports whether a language function ran.
    Array two = scalar(2), six = scalar(6);
    krArray* args[] = {two.get(), six.get()};
    bool languageFn = false;
    CallResult r = runCall(1, [&](krArray** plhs) { nf::callByName(0, "times", 1, plhs, 2, args, &languageFn); });
    EXPECT_TRUE(near(toMatrix(r.output(0)), real(1, 1, {12}), 0));
    EXPECT_TRUE(languageFn);
}

TEST(GatewayMirror, LowerToUpper) {
    // Stored by columns, so the lower triangle is 1, 2, 3, then 4, 5, then 6, and the zeros are
    // the places to be filled.
    double x[9] = {1, 2, 3, 0, 4, 5, 0, 0, 6};
    nf::mirrorLowerToUpper(3, x);
    EXPECT_THAT(std::vector<double>(x, x + 9), ElementsAre(1, 2, 3, 2, 4, 5, 3, 5, 6));
    // The 7 lies below the diagonal and is the source; the 9 above it is overwritten with -7.
    double y[4] = {0, 7, 9, 0};
    nf::mirrorLowerToUpperNegated(2, y);
    EXPECT_THAT(std::vector<double>(y, y + 4), ElementsAre(0, 7, -7, 0));
}

// Orders around and across the tile size: every strictly upper element is
// its mirror (negated), the diagonal and the lower triangle are untouched.
TEST(GatewayMirror, EveryOrderAgreesWithTheDefinition) {
    for (std::size_t n : {0, 1, 2, 31, 32, 33, 64, 70}) {
        for (bool negated : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (negated ? " negated" : ""));
            std::vector<float> before(n * n);
            // The values run from -48.5 to 47.5 in whole steps and never hit zero, so a missing
            // negation always shows, and all of them are exact in float.
            for (std::size_t k = 0; k < before.size(); ++k) before[k] = float(k % 97) - 48.5f;
            std::vector<float> x = before;
            if (negated)
                nf::mirrorLowerToUpperNegated(n, x.data());
            else
                nf::mirrorLowerToUpper(n, x.data());
            // Mismatches are counted and checked once, so a broken kernel gives one message per
            // order instead of thousands.
            std::size_t wrong = 0;
            for (std::size_t j = 0; j < n; ++j)
                for (std::size_t i = 0; i < n; ++i) {
                    const float lower = before[std::max(i, j) + std::min(i, j) * n];
                    const float expected = i < j ? (negated ? -lower : lower) : before[i + j * n];
                    wrong += x[i + j * n] != expected ? 1 : 0;
                }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// The pair test finds a single broken pair wherever it lies, in the blocks
// on the diagonal, across them and in the rows after the last whole block,
// and passes every symmetric (skew) matrix; in both builds of the kernel.
void expectEveryBrokenPairFound(nf::Mirror mirror) {
    for (std::size_t n : {1, 2, 33, 70}) {
        SCOPED_TRACE(n);
        std::vector<double> x(n * n);
        for (std::size_t k = 0; k < x.size(); ++k) x[k] = double(k % 89) - 44;
        if (mirror == nf::Mirror::Equal)
            nf::mirrorLowerToUpper(n, x.data());
        else
            nf::mirrorLowerToUpperNegated(n, x.data());
        // The diagonal is not zero, so passing for the negated kind also shows that the diagonal
        // is left out of the test.
        EXPECT_TRUE(nf::allMirrorPairs(n, x.data(), mirror));
        std::size_t missed = 0;
        for (std::size_t k = 0; k < x.size(); ++k) {
            if (k % n == k / n) continue;  // the diagonal has no mirror
            const double kept = x[k];
            // All values are whole numbers, so adding a half can never hit the partner or its
            // negative. The NaN below tests the other way to differ, where a check for "less" or
            // "greater" would see nothing.
            x[k] = kept + 0.5;
            missed += nf::allMirrorPairs(n, x.data(), mirror) ? 1 : 0;
            x[k] = kNaN;
            missed += nf::allMirrorPairs(n, x.data(), mirror) ? 1 : 0;
            // Put back before the next position, so that exactly one pair is broken at a time.
            x[k] = kept;
        }
        EXPECT_EQ(missed, 0u);
    }
}

TEST(GatewayMirror, PairTestFindsEveryBrokenPair) {
    for (const bool narrow : {false, true}) {
        SCOPED_TRACE(narrow ? "narrow" : "wide");
        nf::forceNarrowKernels(narrow);
        expectEveryBrokenPairFound(nf::Mirror::Equal);
        expectEveryBrokenPairFound(nf::Mirror::Negated);
    }
    // The choice is global to the program, so it is reset here; otherwise the tests that follow
    // would run with the narrow kernels.
    nf::forceNarrowKernels(false);
}

}  // namespace
}  // namespace korvel::test::num

// The seams of the layer compiled into this program.
extern "C" void korvelTestLapackLog(int on);
extern "C" const char* korvelTestLapackCalls(void);
// Lets skip calls of the named routine through and then makes it report info; a null name disarms
// it.
extern "C" void korvelTestLapackFail(const char* name, int info, int skip);

namespace korvel::test::num {
namespace {

// The layer appends gfortran's hidden lengths, logs and injects failures.
TEST(GatewayLapackLayer, CallsLogsAndFails) {
    double a[4] = {4, 2, 2, 3};
    // Starts at -1, so the 0 expected after the first call must have been written by the routine.
    int n = 2, info = -1;
    korvelTestLapackLog(1);
    nf::Lapack<double>::potrf("U", &n, a, &n, &info);
    EXPECT_EQ(info, 0);
    EXPECT_DOUBLE_EQ(a[0], 2.0);
    korvelTestLapackFail("dpotrf", 5, 1);
    // A fresh matrix, because the first factorization has overwritten a with its factor.
    double b[4] = {4, 2, 2, 3};
    nf::Lapack<double>::potrf("U", &n, b, &n, &info);
    EXPECT_EQ(info, 0);  // skipped once
    nf::Lapack<double>::potrf("U", &n, b, &n, &info);
    EXPECT_EQ(info, 5);
    korvelTestLapackFail(nullptr, 0, 0);
    const double norm = nf::Lapack<double>::lange("1", &n, &n, a, &n, nullptr);
    EXPECT_GT(norm, 0.0);
    // The call with the injected failure is logged like the others, which makes three dpotrf
    // lines. The entry for lange shows that a routine returning a value goes through the same
    // layer.
    EXPECT_STREQ(korvelTestLapackCalls(), "dpotrf\ndpotrf\ndpotrf\ndlange\n");
    korvelTestLapackLog(0);
}

}  // namespace
}  // namespace korvel::test::num
