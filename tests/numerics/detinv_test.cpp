// Determinant, inverse and condition estimate through the table.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "numeric_test_support.h"

namespace korvel::test::num {
namespace {

using ::testing::IsEmpty;

// Table positions by input class. Determinant and inverse have separate entries for single and
// double, while the tests send both classes to the one kRcond entry.
constexpr std::size_t kDetSingle = 12, kDetDouble = 13, kDetSparse = 14;
constexpr std::size_t kInvSingle = 27, kInvDouble = 28, kInvSparse = 29;
constexpr std::size_t kRcond = 65, kRcondSparse = 67;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only single selects the first entry; a matrix of any other class goes to the double one.
std::size_t entryFor(std::size_t singleEntry, std::size_t doubleEntry, const Matrix& a) {
    return a.cls == krSINGLE_CLASS ? singleEntry : doubleEntry;
}

// Covers the plain case of one input and one output. Tests of wrong argument counts use call or
// expectErrorIds instead.
CallResult run(std::size_t entry, const Matrix& a) {
    Array A = toArray(a);
    return call(entry, 1, {A.get()});
}

// A failed call is reported with its error text and gives an empty Matrix, so comparisons that
// follow work on a 0x0 value.
Matrix value(const CallResult& r) {
    EXPECT_TRUE(r.ok()) << (r.error ? r.error->identifier + ": " + r.error->message : "");
    return r.ok() ? toMatrix(r.output(0)) : Matrix();
}

TEST(Det, HandWorkedValues) {
    struct Case {
        const char* name;
        Matrix a;
        Matrix det;
    };
    // The complex case is (1+i)(4-i) - 2*3 = 5+3i - 6 = -1+3i. The permutation matrix needs one
    // row swap, hence -1. In the infinite case (Inf+i)*i is -1+Inf*i; the usual complex product
    // would add Inf*0 to the real part and turn it into NaN.
    const Case cases[] = {
        {"2x2", real(2, 2, {1, 2, 3, 4}), real(1, 1, {-2})},
        {"pivoting", real(3, 3, {0, 1, 0, 1, 0, 0, 0, 0, 1}), real(1, 1, {-1})},
        {"complex", cplxm(2, 2, {{1, 1}, 2, 3, {4, -1}}), cplxm(1, 1, {{-1, 3}})},
        {"complex with real determinant", cplxm(2, 2, {{0, 1}, 0, 0, {0, 1}}), real(1, 1, {-1})},
        {"singular", real(2, 2, {1, 2, 2, 4}), real(1, 1, {0})},
        {"empty", zeros(0, 0), real(1, 1, {1})},
        {"single", real(2, 2, {1, 2, 3, 4}, krSINGLE_CLASS), real(1, 1, {-2}, krSINGLE_CLASS)},
        // Zero rules: no Inf*0 term makes a NaN.
        {"infinite next to zero", cplxm(2, 2, {{kInf, 1}, 0, 0, {0, 1}}), cplxm(1, 1, {{-1, kInf}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallResult r = run(entryFor(kDetSingle, kDetDouble, c.a), c.a);
        Matrix d = value(r);
        // One tolerance serves all cases and is wide enough for the single precision one.
        EXPECT_TRUE(near(d, c.det, 1e-6));
        // The result must be stored as complex only if its imaginary part is nonzero: diag(i, i)
        // has determinant -1 and has to come back real although its input is complex.
        EXPECT_EQ(d.complex, c.det.complex || c.det(0, 0).imag() != 0);
        EXPECT_THAT(warningIds(r), IsEmpty());
    }
}

TEST(Det, AgreesWithNumpy) {
    for (bool complex : {false, true}) {
        for (krClassID cls : {krDOUBLE_CLASS, krSINGLE_CLASS}) {
            Matrix a = random(6, 6, 81, complex, cls);
            // The reference is computed in complex double for every input, so its class, its
            // complex flag and, for real input, its imaginary part are adjusted before comparing.
            // The flag is cleared on both sides, which leaves the values to decide.
            Matrix expected = oracle("out = la.det(A.astype(np.complex128))", {{"A", a}});
            expected.cls = cls;
            expected.complex = false;
            if (!complex)
                for (auto& v : expected.v) v = v.real();
            Matrix d = value(run(entryFor(kDetSingle, kDetDouble, a), a));
            d.complex = false;
            EXPECT_TRUE(near(d, expected, cls == krSINGLE_CLASS ? 1e-4 : 1e-12)) << complex << cls;
        }
    }
}

TEST(Inv, ProductWithTheMatrixIsTheIdentity) {
    for (bool complex : {false, true}) {
        for (krClassID cls : {krDOUBLE_CLASS, krSINGLE_CLASS}) {
            SCOPED_TRACE(std::to_string(complex) + " " + std::to_string(cls));
            Matrix a = random(5, 5, 82, complex, cls);
            // The tight bound on the product and the empty warning list below need a
            // well-conditioned matrix; the shift strengthens the diagonal.
            for (std::size_t i = 0; i < 5; ++i) a(i, i) += 3.0;
            // Created before the call, so that the LAPACK routines used by the inverse are
            // recorded.
            LapackLog log;
            CallResult r = run(entryFor(kInvSingle, kInvDouble, a), a);
            Matrix x = value(r);
            EXPECT_EQ(x.cls, cls);
            Matrix i5 = asClass(eye(5), cls);
            EXPECT_LT(relativeDifference(a * x, i5), cls == krSINGLE_CLASS ? 1e-5 : 1e-13);
            EXPECT_THAT(warningIds(r), IsEmpty());
            // The expected name is built from the LAPACK type prefix: real single gives "sgetri",
            // complex double "zgetri". A general matrix like this one has to be inverted from its
            // LU factors.
            EXPECT_TRUE(log.called(std::string(cls == krSINGLE_CLASS ? (complex ? "c" : "s") : (complex ? "z" : "d")) +
                                   "getri"));
        }
    }
}

TEST(Inv, SymmetricAndHermitianInversesAreExactlySo) {
    // Symmetric but indefinite, as the -3 on the diagonal shows, so a Cholesky factorization could
    // not handle it.
    Matrix s = real(3, 3, {4, 1, -2, 1, -3, 0.5, -2, 0.5, 1});
    LapackLog log;
    Matrix x = value(run(kInvDouble, s));
    EXPECT_TRUE(log.called("rookdsytri"));
    EXPECT_FALSE(log.called("dgetri"));
    // Compared without tolerance: mirrored elements must be the same number, not merely close.
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(x(i, j), x(j, i));
    EXPECT_LT(relativeDifference(s * x, eye(3)), 1e-14);

    Matrix h = cplxm(3, 3, {4, {1, 2}, {0, -1}, {1, -2}, -3, 0.5, {0, 1}, 0.5, 1});
    // Without the clear, routines logged for the real matrix would still be there when the complex
    // call is checked.
    log.clear();
    Matrix y = value(run(kInvDouble, h));
    EXPECT_TRUE(log.called("rookzhetri"));
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(y(i, j), std::conj(y(j, i)));
    EXPECT_LT(relativeDifference(h * y, eye(3)), 1e-14);

    // Symmetric up to rounding is not symmetric: LU.
    Matrix almost = s;
    // Changes one of two mirrored elements. Doubles near 1 are about 2.2e-16 apart, so adding
    // 1e-15 is not lost to rounding and the matrix really is unsymmetric.
    almost(0, 1) += 1e-15;
    log.clear();
    value(run(kInvDouble, almost));
    EXPECT_TRUE(log.called("dgetri"));
}

TEST(Inv, SingularAndBadlyConditionedMatrices) {
    struct Case {
        const char* name;
        Matrix a;
        double fill;  // expected value of every element, 0 when the inverse is finite
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        // Multipliers of 1/2 leave exact zero pivots whether or not the BLAS
        // fuses its multiply-adds.
        {"singular", real(2, 2, {1, 3, 2, 6}), kInf, {"KORVEL:singularMatrix"}},
        {"singular symmetric", real(2, 2, {1, 2, 2, 4}), kInf, {"KORVEL:singularMatrix"}},
        {"singular complex", cplxm(2, 2, {{1, 1}, {3, 3}, {2, 2}, {6, 6}}), kInf, {"KORVEL:singularMatrix"}},
        {"singular with NaN", real(2, 2, {kNaN, 0, 0, 0}), kNaN, {"KORVEL:singularMatrix"}},
        {"nearly singular", real(2, 2, {1, 2, 1, 2 + 1e-15}), 0, {"KORVEL:nearlySingularMatrix"}},
        {"single singular", real(2, 2, {1, 3, 2, 6}, krSINGLE_CLASS), kInf, {"KORVEL:singularMatrix"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A singular matrix is no error: the call succeeds, returns a filled matrix and reports
        // the problem as a warning, so value and warnings are both checked.
        CallResult r = run(entryFor(kInvSingle, kInvDouble, c.a), c.a);
        Matrix x = value(r);
        EXPECT_EQ(warningIds(r), c.ids);
        EXPECT_EQ(x.cls, c.a.cls);
        // For a fill of Inf or NaN each element must hold that value, and the result must be
        // stored as real even for the complex input. A fill of 0 skips this, leaving the warning
        // and the class as the checks.
        if (c.fill != 0) {
            EXPECT_FALSE(x.complex);
            for (const auto& v : x.v) {
                // NaN compares unequal to itself, so it needs isnan instead of EXPECT_EQ.
                if (std::isnan(c.fill))
                    EXPECT_TRUE(std::isnan(v.real()));
                else
                    EXPECT_EQ(v.real(), c.fill);
            }
        }
    }
    // 2 + 1e-15 is stored as 2 + 8.9e-16, which is also the determinant. The 1-norms of the matrix
    // and its inverse multiply to 12 / 8.9e-16, so the reciprocal condition is about 7.4e-17,
    // below double precision but not zero.
    CallResult r = run(kInvDouble, real(2, 2, {1, 2, 1, 2 + 1e-15}));
    // An ASSERT, because the next line reads the first warning and must not run without one.
    ASSERT_EQ(r.warnings.size(), 1u);
    // MatchesRegex has to match the whole message, hence the leading ".*". The number is printed
    // with one digit, six decimals and a negative exponent, as in 7.401487e-17.
    EXPECT_THAT(r.warnings[0].message, ::testing::MatchesRegex(".*RCOND = [0-9]\\.[0-9]{6}e-[0-9]+\\."));
}

TEST(Rcond, EstimatesAndSpecialValues) {
    struct Case {
        const char* name;
        Matrix a;
        double rcond;
    };
    // The value is 1 / (norm(A) * norm(inv(A))) in the 1-norm. For diag(1, 1e-3) that is 1 / (1 *
    // 1000) = 1e-3, for diag(4, 1) 1 / (4 * 1) = 0.25, and for diag(2i, 1) 1 / (2 * 1) = 0.5. A
    // singular matrix gives 0 and an empty one Inf.
    const Case cases[] = {
        {"identity", eye(3), 1},
        {"diagonal", real(2, 2, {1, 0, 0, 1e-3}), 1e-3},
        {"singular", real(2, 2, {1, 2, 2, 4}), 0},
        {"NaN", real(2, 2, {kNaN, 1, 1, 1}), kNaN},
        {"empty", zeros(0, 0), kInf},
        {"single diagonal", real(2, 2, {4, 0, 0, 1}, krSINGLE_CLASS), 0.25},
        {"complex diagonal", cplxm(2, 2, {{0, 2}, 0, 0, 1}), 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallResult r = run(kRcond, c.a);
        Matrix v = value(r);
        EXPECT_TRUE(near(v, asClass(real(1, 1, {c.rcond}), c.a.cls), 1e-12));
        // Here the returned number itself tells of singularity, so unlike the inverse no warning
        // may appear, not even for the singular and NaN cases.
        EXPECT_THAT(warningIds(r), IsEmpty());
    }
    // A general matrix: within the factor LAPACK's estimator promises of the true value.
    Matrix a = random(6, 6, 83);
    const double truth =
        oracle("out = 1.0 / (la.norm(A, 1) * la.norm(la.inv(A), 1))", {{"A", a}})(0, 0).real();
    const double est = value(run(kRcond, a))(0, 0).real();
    // The estimator approaches the norm of the inverse from below, so its reciprocal can fall
    // under the true value only by rounding, which the factor 0.999 allows for. On the other side
    // the estimate may be too large by up to 10 times.
    EXPECT_GE(est, truth * 0.999);
    EXPECT_LE(est, truth * 10);
}

// Every precision, real and complex (the complex empty is Hermitian, so inv
// takes the rook-pivoting path there).
TEST(DetInvEmpty, EmptyMatrices) {
    for (krClassID cls : {krDOUBLE_CLASS, krSINGLE_CLASS}) {
        for (bool complex : {false, true}) {
            SCOPED_TRACE(std::to_string(cls) + (complex ? " complex" : " real"));
            Matrix empty = zeros(0, 0, cls);
            // The flag is set by hand, since a matrix without elements has no imaginary part that
            // could show it is complex.
            empty.complex = complex;
            CallResult r = run(entryFor(kDetSingle, kDetDouble, empty), empty);
            // The determinant of an empty matrix is the empty product, 1. Its inverse is again 0x0
            // and its reciprocal condition Inf, each in the class of the input and compared with
            // tolerance 0.
            EXPECT_TRUE(near(value(r), asClass(real(1, 1, {1}), cls), 0));
            r = run(entryFor(kInvSingle, kInvDouble, empty), empty);
            EXPECT_TRUE(near(value(r), zeros(0, 0, cls), 0));
            EXPECT_THAT(warningIds(r), IsEmpty());
            EXPECT_TRUE(near(value(run(kRcond, empty)), asClass(real(1, 1, {kInf}), cls), 0));
        }
    }
}

TEST(DetInvEmpty, PassWithTheReferenceLapack) {
    // The pattern names the suite above, so renaming that suite means changing this string as
    // well.
    expectPassWithReferenceLapack("DetInvEmpty.*");
}

TEST(DetInvRcond, Errors) {
    Array m23 = toArray(real(2, 3, {1, 2, 3, 4, 5, 6}));
    Array m22 = toArray(eye(2));
    // An identity matrix, so its int8 class is the only thing a call can object to.
    Array i22 = toArray(real(2, 2, {1, 0, 0, 1}, krINT8_CLASS));
    Array sp = sparse(eye(2));
    Array cell(krCreateCellMatrix_730(1, 1));
    // Each row gives a label, the table entry, the number of outputs, the inputs and the expected
    // identifier. "rcond counts first" breaks two rules at once, two outputs and a 2x3 input, and
    // expects the error for the output count, which fixes the order of the checks. The sparse
    // rcond row with five outputs and no input shows that this refusal comes before any counting.
    expectErrorIds({
        {"det two outputs", kDetDouble, 2, {m22.get()}, numbered(3)},
        {"det two inputs", kDetSingle, 1, {m22.get(), m22.get()}, numbered(1)},
        {"inv no input", kInvDouble, 1, {}, numbered(2)},
        {"det not square", kDetDouble, 1, {m23.get()}, numbered(6)},
        {"inv not square", kInvDouble, 1, {m23.get()}, numbered(6)},
        {"rcond not square", kRcond, 1, {m23.get()}, numbered(6)},
        {"rcond counts first", kRcond, 2, {m23.get()}, numbered(3)},
        {"sparse rcond", kRcondSparse, 1, {sp.get()}, "KORVEL:rcond:noRcondSparse"},
        {"sparse rcond without arguments", kRcondSparse + 1, 5, {}, "KORVEL:rcond:noRcondSparse"},
        // An argument the entry's class does not describe is refused, not misread.
        {"integer at det", kDetDouble, 1, {i22.get()}, "KORVEL:det:inputType"},
        {"sparse at det", kDetSingle, 1, {sp.get()}, "KORVEL:det:inputType"},
        {"cell at inv", kInvDouble, 1, {cell.get()}, "KORVEL:inv:inputType"},
        {"sparse at rcond", kRcond, 1, {sp.get()}, "KORVEL:rcond:inputType"},
        {"full at sparse inv", kInvSparse, 1, {m22.get()}, "KORVEL:inv:inputType"},
        {"full at sparse det", kDetSparse, 1, {m22.get()}, "KORVEL:det:inputType"},
    });
    // Called without inputs or outputs; the message is the same refusal and names the alternatives
    // to use.
    CallResult r = call(kRcondSparse, 0, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message, "Use rcond(full(S)) or condest(S).");
}

}  // namespace
}  // namespace korvel::test::num
