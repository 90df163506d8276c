// mimofr: the response C*(s*E - A)^-1*B at every point against a per-point
// solve in numpy, with and without E and C, real and complex systems, the
// Hessenberg shortcut, poles and infinite points with their warnings, wide
// B and C in the descriptor case, and the argument errors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "factor_test_support.h"
#include "numeric_test_support.h"

namespace korvel::test::num {
namespace {


// The response as the pC-by-(mB*K) matrix of G's storage.
const char* kPerPoint = R"PY(
n = a.shape[0]
ee = e if e.size else np.eye(n)
cc = c if c.size else np.eye(n)
slices = []
for sk in s.flatten(order='F'):
    slices.append(cc @ la.solve(sk * ee - a, b))
out = np.hstack(slices)
)PY";

// Fields stand in the order of mimofr's arguments, and the tests fill them by position, so the
// order matters. An empty c or e stands for the identity, as in the numpy reference.
struct System {
    Matrix a, b, c, e, s;
};

// The arrays made here are temporaries that live until the call has returned, so the raw pointers
// in the argument list stay valid throughout it.
CallResult respond(const System& sys) {
    return call(kMimofr, 1, {toArray(sys.a).get(), toArray(sys.b).get(), toArray(sys.c).get(),
                             toArray(sys.e).get(), toArray(sys.s).get()});
}

Matrix expected(const System& sys) {
    return oracle(kPerPoint, {{"a", sys.a}, {"b", sys.b}, {"c", sys.c}, {"e", sys.e}, {"s", sys.s}});
}

// Marked complex even when each value has a zero imaginary part. Tests that want real points build
// them with real() instead.
Matrix points(std::initializer_list<cplx> values) {
    Matrix s(1, values.size());
    std::size_t i = 0;
    for (cplx v : values) s.v[i++] = v;
    s.complex = true;
    return s;
}

TEST(Mimofr, ResponseMatchesAPerPointSolve) {
    const Matrix s = points({cplx(0, 0.5), cplx(0, 2), cplx(0.3, -1), cplx(-1.5, 0)});
    struct Case {
        bool complexSystem, hasC, hasE;
    };
    for (Case k : {Case{false, true, false}, Case{false, false, false}, Case{false, true, true},
                   Case{false, false, true}, Case{true, true, false}, Case{true, false, true},
                   Case{true, true, true}}) {
        // Five states and two inputs throughout. An empty C or E is passed as a 0-by-0 matrix, not
        // left out.
        System sys{random(5, 5, 1, k.complexSystem), random(5, 2, 2, k.complexSystem),
                   k.hasC ? random(3, 5, 3, k.complexSystem) : zeros(0, 0),
                   k.hasE ? random(5, 5, 4, k.complexSystem) : zeros(0, 0), s};
        CallResult r = respond(sys);
        ASSERT_TRUE(r.ok()) << errorId(r);
        // Without C the outputs are the five states themselves.
        const std::size_t pC = k.hasC ? 3 : 5;
        ASSERT_EQ(krGetNumberOfDimensions_730(r.output(0)), 3u);
        EXPECT_EQ(krGetDimensions_730(r.output(0))[0], pC);
        EXPECT_EQ(krGetDimensions_730(r.output(0))[1], 2u);
        EXPECT_EQ(krGetDimensions_730(r.output(0))[2], 4u);
        // The 3-by-2-by-4 response is compared as a 3-by-8 matrix: the slices of the four points
        // stand side by side, which is how the reference stacks them.
        EXPECT_TRUE(near(toMatrix(r.output(0)), expected(sys), 1e-9))
            << "complex " << k.complexSystem << " C " << k.hasC << " E " << k.hasE;
    }
}

TEST(Mimofr, WideInputsOrOutputsInTheComplexDescriptorCase) {
    // More than 32 inputs or outputs: the reduction's copy of B or C after
    // its n reflector scalars must still fit its workspace.
    struct Shape {
        std::size_t mB, pC;
    };
    // Each shape takes one side past 32 and keeps the other small, so B's copy and C's copy are
    // tried separately.
    for (Shape sh : {Shape{40, 2}, Shape{1, 45}}) {
        System sys{random(3, 3, 5, true), random(3, sh.mB, 6, true), random(sh.pC, 3, 7, true),
                   random(3, 3, 8, true), points({cplx(0, 1), cplx(2, 0)})};
        CallResult r = respond(sys);
        ASSERT_TRUE(r.ok()) << errorId(r);
        EXPECT_TRUE(near(toMatrix(r.output(0)), expected(sys), 1e-9)) << sh.mB << " inputs, " << sh.pC << " outputs";
    }
}

TEST(Mimofr, RealSystemAtRealPointsIsRealAndHessenbergSkipsTheReduction) {
    // The 0 in the lower left corner is the one entry of a 3-by-3 matrix below the first
    // subdiagonal, so the matrix is already in Hessenberg form.
    const Matrix hess = real(3, 3, {1, 2, 3, 4, 5, 6, 0, 7, 8});
    System sys{hess, random(3, 2, 9), zeros(0, 0), zeros(0, 0), real(1, 2, {0.5, -2})};
    // The log has to exist before the call whose LAPACK use it is asked about.
    LapackLog log;
    CallResult r = respond(sys);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(log.called("dgehrd"));
    EXPECT_FALSE(log.called("zgehrd"));
    // Real data at real points must give an array with no imaginary part, not one filled with
    // zeros.
    EXPECT_EQ(krGetImagData(r.output(0)), nullptr);
    EXPECT_TRUE(near(toMatrix(r.output(0)), expected(sys), 1e-10));
}

TEST(Mimofr, PolesAndInfinitePoints) {
    // With A = diag(1, 4) and B = (1, 1) the response is 1/(s - 1) and 1/(s - 4). The second point
    // hits the first pole exactly.
    System sys{real(2, 2, {1, 0, 0, 4}), real(2, 1, {1, 1}), zeros(0, 0), zeros(0, 0),
               points({cplx(INFINITY, 0), cplx(1, 0), cplx(0, 1), cplx(0, INFINITY)})};
    CallResult r = respond(sys);
    ASSERT_TRUE(r.ok());
    const Matrix g = toMatrix(r.output(0));  // 2-by-4
    EXPECT_EQ(g(0, 0), cplx(0));
    EXPECT_EQ(g(1, 0), cplx(0));
    EXPECT_EQ(g(0, 1), cplx(INFINITY, 0));
    // 1/(1 - 4) would be finite, but a singular solve marks the whole slice of that point as
    // infinite.
    EXPECT_EQ(g(1, 1), cplx(INFINITY, 0));
    // The point after the pole is computed normally: 1/(s - 1), 1/(s - 4).
    EXPECT_NEAR(std::abs(g(0, 2) - 1.0 / (cplx(0, 1) - 1.0)), 0, 1e-14);
    EXPECT_NEAR(std::abs(g(1, 2) - 1.0 / (cplx(0, 1) - 4.0)), 0, 1e-14);
    // A point counts as infinite if its imaginary part is, and the response there is 0.
    EXPECT_EQ(g(0, 3), cplx(0));
    EXPECT_EQ(warningIds(r), std::vector<std::string>{"KORVEL:mimofr:InfiniteFreqResp"});
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].message,
              "Frequency response is infinite at some frequencies due to poles on frequency axis.");

    // The next two doubles above 1. s - 1 is 2^-52 or 2^-51 against about -3 in the other entry,
    // so the matrix is nearly singular but not exactly. Both points are affected, yet one warning
    // is expected.
    sys.s = real(1, 2, {1 + 0x1p-52, 1 + 0x1p-51});
    r = respond(sys);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(warningIds(r), std::vector<std::string>{"KORVEL:mimofr:InaccurateResult"});
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].message, "Frequency point near pole. Results may be inaccurate.");
}

TEST(Mimofr, EmptyDimensions) {
    // No inputs: pC-by-0-by-K.
    CallResult r = respond({random(3, 3, 1), zeros(0, 0), random(2, 3, 2), zeros(0, 0), real(1, 4, {1, 2, 3, 4})});
    ASSERT_TRUE(r.ok()) << errorId(r);
    EXPECT_EQ(krGetNumberOfElements(r.output(0)), 0u);
    EXPECT_EQ(krGetDimensions_730(r.output(0))[0], 2u);
    // No states: a pC-by-mB-by-K zero array.
    r = respond({zeros(0, 0), zeros(0, 2), zeros(3, 0), zeros(0, 0), real(1, 2, {1, 2})});
    ASSERT_TRUE(r.ok()) << errorId(r);
    const Matrix g = toMatrix(r.output(0));
    EXPECT_EQ(g.rows, 3u);
    // Two inputs at two points give 2*2 = 4 columns once the slices stand side by side.
    EXPECT_EQ(g.cols, 4u);
    for (auto& v : g.v) EXPECT_EQ(v, cplx(0));
}

TEST(Mimofr, IntegerArgumentsAreConvertedAndErrors) {
    // At s = 5 the matrix s*I - A is [4 -2; 0 2], so the response is (0.75, 1). The fraction shows
    // that the int8 input must be computed with in double.
    System sys{real(2, 2, {1, 2, 0, 3}, krINT8_CLASS), real(2, 1, {1, 2}, krINT8_CLASS), zeros(0, 0), zeros(0, 0),
               real(1, 1, {5})};
    CallResult r = respond(sys);
    ASSERT_TRUE(r.ok()) << errorId(r);
    // The reference gets the same values as doubles, so numpy does not work in int8.
    sys.a.cls = sys.b.cls = krDOUBLE_CLASS;
    EXPECT_TRUE(near(toMatrix(r.output(0)), expected(sys), 1e-12));

    Array a = toArray(random(3, 3, 1)), b = toArray(random(3, 1, 2)), c = toArray(random(2, 3, 3));
    Array e = toArray(zeros(0, 0)), s = toArray(real(1, 1, {1}));
    Array rect = toArray(random(3, 2, 1)), b2 = toArray(random(2, 1, 2)), c2 = toArray(random(2, 2, 3));
    Array e2 = toArray(eye(2)), eRect = toArray(zeros(3, 2));
    using Case = Refusal;
    // Five arguments are required, with empties passed explicitly, so four and six are both
    // refused. A or E that is not square gives error 6; a B, C or E that does not fit A's order 3
    // gives error 10. e2 is square on purpose, to reach the second check.
    const std::vector<Case> cases = {
        {2, {a.get(), b.get(), c.get(), e.get(), s.get()}, numbered(3)},
        {1, {a.get(), b.get(), c.get(), e.get(), s.get(), s.get()}, numbered(1)},
        {1, {a.get(), b.get(), c.get(), e.get()}, numbered(2)},
        {1, {rect.get(), b.get(), c.get(), e.get(), s.get()}, numbered(6)},
        {1, {a.get(), b2.get(), c.get(), e.get(), s.get()}, numbered(10)},
        {1, {a.get(), b.get(), c2.get(), e.get(), s.get()}, numbered(10)},
        {1, {a.get(), b.get(), c.get(), eRect.get(), s.get()}, numbered(6)},
        {1, {a.get(), b.get(), c.get(), e2.get(), s.get()}, numbered(10)},
    };
    expectErrors(kMimofr, cases);
}

}  // namespace
}  // namespace korvel::test::num
