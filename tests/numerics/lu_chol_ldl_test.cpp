// lu, chol and ldl of full matrices: the defining properties (P*A = L*U,
// R'*R = A, P'*A*P = L*D*L') in every output form, real and complex, single
// and double, square, rectangular, empty; the packed one-output forms
// against scipy; the failure forms; the sparse gateways' argument checks.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "factor_test_support.h"
#include "numeric_test_support.h"

namespace korvel::test::num {
namespace {


// Compares exactly, with no tolerance: each diagonal entry must be 1 and each entry above it 0.
// What lies below the diagonal is not looked at. The row guards let a matrix with more columns
// than rows pass through without reading past its last row, and a matrix without columns counts as
// unit lower.
bool isUnitLower(const Matrix& m) {
    for (std::size_t j = 0; j < m.cols; ++j) {
        if (j < m.rows && m(j, j) != cplx(1)) return false;
        for (std::size_t i = 0; i < j && i < m.rows; ++i)
            if (m(i, j) != cplx(0)) return false;
    }
    return true;
}

// Rows (or columns) of a picked by a 1-based index vector.
Matrix pickRows(const Matrix& a, const Matrix& p) {
    // Entry i of p names the row of a that becomes row i of the result, so p = [3 1 2] puts a's
    // third row first. That makes the result equal to P*a for the permutation matrix P with P(i,
    // p(i)) = 1. p must hold at least a.rows entries, each from 1 to a.rows. To pick columns,
    // callers transpose before and after.
    Matrix r(a.rows, a.cols);
    r.cls = a.cls;
    for (std::size_t i = 0; i < a.rows; ++i)
        for (std::size_t j = 0; j < a.cols; ++j) r(i, j) = a(static_cast<std::size_t>(p.v[i].real()) - 1, j);
    return r;
}

// A symmetric positive definite (Hermitian when complex) matrix.
// ----------------------------------------------------------------------- lu
TEST(Lu, EveryOutputFormKeepsItsDefiningProperty) {
    struct Shape {
        std::size_t m, n;
    };
    for (krClassID cls : {krDOUBLE_CLASS, krSINGLE_CLASS}) {
        const double tol = tolOf(cls);
        // Square, tall, wide and scalar shapes, then the three ways of being empty: no rows and no
        // columns, no rows, no columns.
        for (Shape s : {Shape{4, 4}, Shape{5, 3}, Shape{3, 5}, Shape{1, 1}, Shape{0, 0}, Shape{0, 3}, Shape{3, 0}}) {
            for (bool cx : {false, true}) {
                const Matrix a = random(s.m, s.n, 7 + s.m * 3 + s.n, cx, cls);
                Array arr = toArray(a);
                // Inner dimension of the economy-size factors: a 5-by-3 input gives a 5-by-3 L and
                // a 3-by-3 U, a 3-by-5 input a 3-by-3 L and a 3-by-5 U. With an empty input k is
                // 0, and the size checks below still hold.
                const std::size_t k = std::min(s.m, s.n);
                const std::string where = std::to_string(s.m) + "x" + std::to_string(s.n) + (cx ? " complex" : "");

                CallResult r3 = call(kLu, 3, {arr.get()});
                ASSERT_TRUE(r3.ok()) << errorId(r3) << where;
                auto f = outputs(r3);
                EXPECT_EQ(f[0].rows, s.m);
                EXPECT_EQ(f[0].cols, k);
                EXPECT_EQ(f[1].rows, k);
                EXPECT_EQ(f[1].cols, s.n);
                EXPECT_TRUE(isUnitLower(f[0])) << where;
                EXPECT_TRUE(isUpper(f[1])) << where;
                // As a matrix the permutation takes the class of the input, unlike the vector form
                // further down, which is double for single input too.
                EXPECT_EQ(f[2].cls, cls);
                EXPECT_TRUE(near(f[2] * a, withClass(f[0] * f[1], cls), tol)) << where;

                // With two outputs the row exchanges are folded into L, so L*U must give A itself
                // without a P. That L is in general no longer triangular, which is why the
                // triangle check here is for U alone.
                CallResult r2 = call(kLu, 2, {arr.get()});
                ASSERT_TRUE(r2.ok()) << errorId(r2);
                auto g = outputs(r2);
                EXPECT_TRUE(isUpper(g[1]));
                EXPECT_TRUE(near(g[0] * g[1], withClass(a, cls), tol)) << where;
                // Tolerance 0: leaving out P must not change U at all.
                EXPECT_TRUE(near(g[1], f[1], 0)) << where;

                // The permutation now comes back as a 1-by-m row of 1-based indices. Picking A's
                // rows by it takes the place of the product P*A.
                Array vec = text("vector");
                CallResult rv = call(kLu, 3, {arr.get(), vec.get()});
                ASSERT_TRUE(rv.ok()) << errorId(rv);
                auto h = outputs(rv);
                EXPECT_EQ(h[2].cls, krDOUBLE_CLASS);
                EXPECT_EQ(h[2].rows, 1u);
                EXPECT_EQ(h[2].cols, s.m);
                EXPECT_TRUE(near(pickRows(a, h[2]), withClass(h[0] * h[1], cls), tol)) << where;
            }
        }
    }
}

TEST(Lu, OneOutputIsThePackedLapackFactorAndSingularNeedsNoWarning) {
    const Matrix a = random(5, 4, 3, true);
    CallResult r = call(kLu, 1, {toArray(a).get()});
    ASSERT_TRUE(r.ok());
    // lu_factor returns the packed matrix and the pivots, and [0] takes the former: U on and above
    // the diagonal, L's multipliers below it, the unit diagonal not stored.
    EXPECT_TRUE(near(toMatrix(r.output(0)), oracle("out = sla.lu_factor(a)[0]", {{"a", a}}), 1e-12));

    // The second row is twice the first. The pivot is 2, both multipliers are 0.5, and the
    // remainders are (0, 0) and (-1, -2). After the next exchange the last pivot is exactly 0,
    // with no rounding on the way, so the test can compare U(3, 3) with 0 without a tolerance.
    const Matrix singular = real(3, 3, {1, 2, 3, 2, 4, 6, 1, 1, 1});
    r = call(kLu, 2, {toArray(singular).get()});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.warnings.empty());
    const Matrix u = toMatrix(r.output(1));
    EXPECT_EQ(u(2, 2), cplx(0));
}

// Same class, size and complexity, and the same bits in both parts.
bool sameBits(const krArray* a, const krArray* b) {
    if (krGetClassID(a) != krGetClassID(b) || krGetM(a) != krGetM(b) || krGetN(a) != krGetN(b)) return false;
    // One array with an imaginary part and one without are different, even if that part holds
    // nothing but zeros.
    if ((krGetImagData(a) == nullptr) != (krGetImagData(b) == nullptr)) return false;
    const std::size_t bytes = krGetNumberOfElements(a) * krGetElementSize(a);
    // Empty arrays of equal shape are equal. Returning here keeps their data pointers, which may
    // be null, away from memcmp.
    if (bytes == 0) return true;
    // Comparing bytes is stricter than ==: 0.0 and -0.0 differ here, while two NaNs with the same
    // bits match. Real and imaginary parts are separate blocks, so each gets its own comparison.
    return std::memcmp(krGetData(a), krGetData(b), bytes) == 0 &&
           (!krGetImagData(a) || std::memcmp(krGetImagData(a), krGetImagData(b), bytes) == 0);
}

// L and U are LAPACK's packed factor taken apart, bit for bit, in every
// output form: L(i, j) below the diagonal and U on and above it are the
// packed entries, [L, U] has L's rows where the permutation vector sends
// them, and P is that vector as a matrix. Sizes beyond a few blocks of
// LAPACK's own, odd ones, and both rectangular shapes (the tall U is moved
// to its shorter leading dimension); a repeated call gives the same bits.
TEST(Lu, FactorsAreThePackedFactorTakenApartBitForBit) {
    struct Shape {
        std::size_t m, n;
    };
    for (krClassID cls : {krDOUBLE_CLASS, krSINGLE_CLASS}) {
        for (Shape s : {Shape{37, 37}, Shape{130, 130}, Shape{61, 23}, Shape{23, 61}}) {
            for (bool cx : {false, true}) {
                const std::string where = std::to_string(s.m) + "x" + std::to_string(s.n) + (cx ? " complex" : "") +
                                          (cls == krSINGLE_CLASS ? " single" : "");
                const Matrix a = random(s.m, s.n, 11 + s.m + 5 * s.n, cx, cls);
                Array arr = toArray(a);
                Array vec = text("vector");
                const std::size_t k = std::min(s.m, s.n);

                // The four output forms are asked for on the same input array. The packed form and
                // the permutation vector then serve to build what the other forms must return.
                CallResult ry = call(kLu, 1, {arr.get()});
                CallResult r3 = call(kLu, 3, {arr.get()});
                CallResult r2 = call(kLu, 2, {arr.get()});
                CallResult rv = call(kLu, 3, {arr.get(), vec.get()});
                // Outputs are read from here on, so a failed call has to end the test first.
                ASSERT_TRUE(ry.ok() && r3.ok() && r2.ok() && rv.ok()) << where;
                const Matrix y = toMatrix(ry.output(0)), p = toMatrix(rv.output(2));

                // Expected factors, with k = min(m, n): L is m-by-k, U is k-by-n, lPermuted is L
                // with its rows moved back to A's order, and pm is the m-by-m permutation.
                Matrix l(s.m, k), u(k, s.n), lPermuted(s.m, k), pm(s.m, s.m);
                for (Matrix* m : {&l, &u, &lPermuted, &pm}) m->cls = cls;
                // pm is left out because the permutation stays real for complex input as well.
                l.complex = u.complex = lPermuted.complex = cx;
                // The packed factor has no room for L's diagonal, since U's diagonal is stored
                // there, so the ones are written in by hand.
                for (std::size_t j = 0; j < k; ++j) {
                    l(j, j) = 1;
                    for (std::size_t i = j + 1; i < s.m; ++i) l(i, j) = y(i, j);
                }
                // U is an upper trapezoid. For 23-by-61 the bound i < k lets columns beyond the
                // 23rd take all 23 rows; for 61-by-23 it has no effect, because j stays below 23
                // anyway.
                for (std::size_t j = 0; j < s.n; ++j)
                    for (std::size_t i = 0; i <= j && i < k; ++i) u(i, j) = y(i, j);
                // p(i) is the row of A that elimination moved to row i. So P has its 1 at (i,
                // p(i)), and P'*L puts row i of L back at row p(i). With p = [3 1 2], the first
                // row of L becomes the third row of the permuted L.
                for (std::size_t i = 0; i < s.m; ++i) {
                    const auto to = static_cast<std::size_t>(p.v[i].real()) - 1;
                    pm(i, to) = 1;
                    for (std::size_t j = 0; j < k; ++j) lPermuted(to, j) = l(i, j);
                }

                EXPECT_TRUE(near(toMatrix(r3.output(0)), l, 0)) << where;
                EXPECT_TRUE(near(toMatrix(r3.output(1)), u, 0)) << where;
                EXPECT_TRUE(near(toMatrix(r3.output(2)), pm, 0)) << where;
                EXPECT_TRUE(near(toMatrix(r2.output(0)), lPermuted, 0)) << where;
                EXPECT_TRUE(near(toMatrix(r2.output(1)), u, 0)) << where;
                // The checks above compare outputs with one another and would pass if every form
                // were wrong in the same way. This one ties them to A, with a tolerance because
                // the product rounds.
                EXPECT_TRUE(near(pm * a, withClass(l * u, cls), tolOf(cls))) << where;
                // The 'vector' flag may change the third output but not a bit of L or U.
                EXPECT_TRUE(sameBits(rv.output(0), r3.output(0)) && sameBits(rv.output(1), r3.output(1))) << where;

                CallResult again = call(kLu, 3, {arr.get()});
                ASSERT_TRUE(again.ok()) << where;
                for (std::size_t i = 0; i < 3; ++i)
                    EXPECT_TRUE(sameBits(again.output(i), r3.output(i))) << where << ", output " << i;
            }
        }
    }
}

// A builtin called in a loop takes its blocks from what the array library
// and malloc kept of the call before, instead of faulting through fresh
// pages on every call. Order 256 stays in malloc's heap, order 768 uses the
// array library's own large blocks; each output form and the complex path
// (with its interleaved copy) are repeated after a few calls that let the
// heap grow to the call's size. Faults are counted for this thread alone.
TEST(Lu, RepeatedCallsReuseTheirMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator holds freed blocks back before it reuses them";
#endif
    struct Form {
        std::size_t m, n;
        bool complex;
        int nlhs;
        bool vector;
    };
    // A real part of order 256 takes 256*256*8 bytes = 512 KiB, one of order 768 takes 4.5 MiB.
    // The complex forms need that twice, once for each part.
    const Form forms[] = {{256, 256, false, 3, false}, {256, 256, false, 3, true}, {256, 256, false, 2, false},
                          {256, 256, false, 1, false}, {256, 256, true, 3, false}, {384, 192, false, 3, false},
                          {192, 384, true, 2, false},  {768, 768, false, 3, false}, {768, 768, true, 3, true}};
    // Minor faults are those served without disk input, as when a fresh page is touched for the
    // first time. RUSAGE_THREAD is specific to Linux and keeps the work of other threads out of
    // the count.
    auto threadMinorFaults = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt;
    };
    // Eight measured calls allow 8/2 = 4 faults. Missing one 512 KiB block per call would cost 128
    // faults of 4 KiB pages each time, 1024 in total, and even a single huge page per call would
    // cost 8. Both are well above the limit.
    constexpr int warmUp = 3, calls = 8;
    Array vec = text("vector");
    for (const Form& f : forms) {
        const std::string where = std::to_string(f.m) + "x" + std::to_string(f.n) + (f.complex ? " complex" : "") +
                                  ", " + std::to_string(f.nlhs) + " outputs" + (f.vector ? ", 'vector'" : "");
        // Input and flag are built before the counter is read, so their own allocations are not
        // charged to lu.
        Array arr = toArray(random(f.m, f.n, 5, f.complex));
        std::vector<const krArray*> args = {arr.get()};
        if (f.vector) args.push_back(vec.get());
        // The result is a temporary that dies at the end of each statement. Holding on to it would
        // keep its outputs' blocks from being reused by the next call.
        for (int i = 0; i < warmUp; ++i) ASSERT_TRUE(call(kLu, f.nlhs, args).ok()) << where;
        const long before = threadMinorFaults();
        for (int i = 0; i < calls; ++i) ASSERT_TRUE(call(kLu, f.nlhs, args).ok()) << where;
        // One block missed per call would cost at least a huge page of the
        // large ones, or each 4 KiB page of a heap block: a few stray faults
        // of the system are let pass, not one per call.
        EXPECT_LE(threadMinorFaults() - before, calls / 2) << where;
    }
}

// --------------------------------------------------------------------- chol
TEST(Chol, UpperAndLowerFactorsReproduceTheMatrix) {
    for (krClassID cls : {krDOUBLE_CLASS, krSINGLE_CLASS}) {
        for (bool cx : {false, true}) {
            for (std::size_t n : {std::size_t{5}, std::size_t{1}}) {
                const Matrix a = spd(n, 9 + n, cx, cls);
                // With two outputs a failure is reported through the second one, which is 0 on
                // success, instead of through an error.
                CallResult r = call(kChol, 2, {toArray(a).get()});
                ASSERT_TRUE(r.ok()) << errorId(r);
                const Matrix R = toMatrix(r.output(0));
                EXPECT_EQ(R.cls, cls);
                EXPECT_TRUE(isUpper(R));
                EXPECT_EQ(krGetScalar(r.output(1)), 0.0);
                EXPECT_TRUE(near(withClass(ctranspose(R) * R, cls), a, tolOf(cls)));

                Array lower = text("lower");
                r = call(kChol, 1, {toArray(a).get(), lower.get()});
                ASSERT_TRUE(r.ok()) << errorId(r);
                const Matrix L = toMatrix(r.output(0));
                // L is lower triangular exactly when its transpose is upper triangular, so the
                // same helper serves both forms.
                EXPECT_TRUE(isUpper(transpose(L)));
                EXPECT_TRUE(near(withClass(L * ctranspose(L), cls), a, tolOf(cls)));
            }
        }
    }
    // The reference routine returns the lower factor, hence the 'lower' flag. With a positive
    // diagonal the Cholesky factor is unique, so the two can be compared entry by entry.
    const Matrix a = spd(4, 2, true);
    EXPECT_TRUE(near(toMatrix(call(kChol, 1, {toArray(a).get(), text("lower").get()}).output(0)),
                     oracle("out = la.cholesky(a)", {{"a", a}}), 1e-12));
}

// Without a flag chol reads the upper triangle. The strictly lower part is overwritten with values
// from 2e6 to 4e6, which would spoil the factor if one of them were read. Tolerance 0 asks for the
// same result as from the clean matrix.
TEST(Chol, ReadsOnlyTheChosenTriangle) {
    Matrix a = spd(4, 5, false);
    Matrix garbage = a;
    for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t i = j + 1; i < 4; ++i) garbage(i, j) = 1e6 * (i + 1);
    EXPECT_TRUE(near(toMatrix(call(kChol, 1, {toArray(garbage).get()}).output(0)),
                     toMatrix(call(kChol, 1, {toArray(a).get()}).output(0)), 0));
}

TEST(Chol, FailureIndexAndLeadingFactor) {
    // Positive definite leading 2-by-2 block, then a failing pivot.
    const Matrix a = real(4, 4, {4, 2, 0, 0, 2, 5, 1, 0, 0, 1, -9, 0, 0, 0, 0, 1});
    // The first pivots give R(1,1) = 2, R(1,2) = 1, R(2,2) = sqrt(5 - 1) = 2 and R(2,3) = 0.5. The
    // third would need the root of -9 - 0.25 = -9.25, so p = 3 and the factor returned has order p
    // - 1 = 2.
    CallResult r = call(kChol, 2, {toArray(a).get()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(krGetScalar(r.output(1)), 3.0);
    const Matrix R = toMatrix(r.output(0));
    // The size has to be right before the product below is compared with a 2-by-2 block.
    ASSERT_EQ(R.rows, 2u);
    Matrix lead(2, 2);
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < 2; ++j) lead(i, j) = a(i, j);
    EXPECT_TRUE(near(ctranspose(R) * R, lead, 1e-12));
    // With one output there is no p to carry the failure, so the same matrix raises an error.
    EXPECT_EQ(errorId(call(kChol, 1, {toArray(a).get()})), numbered(11));

    // p = 1 gives a 0-by-0 factor; an empty matrix gives p = 0.
    r = call(kChol, 2, {toArray(real(2, 2, {-1, 0, 0, 1})).get()});
    EXPECT_EQ(krGetScalar(r.output(1)), 1.0);
    EXPECT_EQ(krGetNumberOfElements(r.output(0)), 0u);
    // The factor is 0-by-0 here as in the case before, so p alone tells an empty matrix from a
    // failure at the first pivot.
    r = call(kChol, 2, {toArray(zeros(0, 0)).get()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(krGetScalar(r.output(1)), 0.0);
    EXPECT_EQ(krGetM(r.output(0)), 0u);
}

TEST(Chol, ComplexDiagonalWithImaginaryPart) {
    // LAPACK reads only the real diagonal and succeeds; the element at 2
    // still counts as a failure.
    Matrix a = spd(3, 4, true);
    // The real part is kept, so the matrix LAPACK sees is still positive definite and the failure
    // comes from the imaginary part alone. Index (1, 1) is the second diagonal element, hence p =
    // 2 and a factor of order 1.
    a(1, 1) = cplx(a(1, 1).real(), 0.5);
    CallResult r = call(kChol, 2, {toArray(a).get()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(krGetScalar(r.output(1)), 2.0);
    EXPECT_EQ(krGetM(r.output(0)), 1u);
    // The one-output form names this cause with an identifier of its own, not with the numbered
    // error of an ordinary failed pivot.
    r = call(kChol, 1, {toArray(a).get()});
    EXPECT_EQ(errorId(r), "KORVEL:chol:matrixMustBePosDefWithRealDiag");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "Matrix must be positive definite with real diagonal.");
}

// ---------------------------------------------------------------------- ldl
// Indefinite symmetric matrices, one of which needs 2-by-2 pivots.
std::vector<Matrix> indefinite(bool cx, krClassID cls) {
    Matrix a = random(6, 6, 21, cx);
    // Adding the conjugate transpose makes a Hermitian, or symmetric when real. The loop after it
    // then sets the diagonal's imaginary parts to exactly 0, as ldl refuses a diagonal that is not
    // real.
    a = a + ctranspose(a);
    for (std::size_t i = 0; i < 6; ++i) a(i, i) = cplx(a(i, i).real(), 0);
    // The first diagonal entry is 0 while its neighbour b(0, 1) is 1, so elimination cannot start
    // with a 1-by-1 pivot there and has to exchange or take a 2-by-2 block.
    Matrix b = zeros(4, 4);
    b(0, 1) = b(1, 0) = 1;
    b(2, 3) = cx ? cplx(2, 1) : cplx(2);
    b(3, 2) = std::conj(b(2, 3));
    b(2, 2) = 0.5;
    b(1, 3) = b(3, 1) = 3;
    b.complex = cx;
    a.complex = cx;
    // The last matrix is a single negative number, the smallest input that ldl must factor and
    // chol could not.
    return {asClass(a, cls), asClass(b, cls), asClass(real(1, 1, {-2}), cls)};
}

// Entries next to the diagonal are allowed, since a 2-by-2 pivot block uses them; anything further
// out must be exactly 0.
bool blockDiagonal(const Matrix& d) {
    for (std::size_t j = 0; j < d.cols; ++j)
        for (std::size_t i = 0; i < d.rows; ++i)
            if ((i > j + 1 || j > i + 1) && d(i, j) != cplx(0)) return false;
    return true;
}

TEST(Ldl, EveryOutputFormKeepsItsDefiningProperty) {
    for (krClassID cls : {krDOUBLE_CLASS, krSINGLE_CLASS}) {
        // Wider than for lu, as three factors are multiplied here and each product adds rounding.
        const double tol = 10 * tolOf(cls);
        for (bool cx : {false, true}) {
            for (const Matrix& a : indefinite(cx, cls)) {
                Array arr = toArray(a);
                CallResult r = call(kLdl, 3, {arr.get()});
                ASSERT_TRUE(r.ok()) << errorId(r);
                auto f = outputs(r);
                EXPECT_TRUE(isUnitLower(f[0]));
                EXPECT_TRUE(blockDiagonal(f[1]));
                EXPECT_TRUE(near(withClass(ctranspose(f[2]) * a * f[2], cls),
                                 withClass(f[0] * f[1] * ctranspose(f[0]), cls), tol));

                // With two outputs the permutation is folded into L, so L*D*L' gives A itself and
                // L need not be triangular.
                r = call(kLdl, 2, {arr.get()});
                ASSERT_TRUE(r.ok());
                f = outputs(r);
                EXPECT_TRUE(near(withClass(f[0] * f[1] * ctranspose(f[0]), cls), a, tol));

                Array upper = text("upper"), vec = text("vector");
                r = call(kLdl, 3, {arr.get(), upper.get(), vec.get()});
                ASSERT_TRUE(r.ok()) << errorId(r);
                f = outputs(r);
                EXPECT_TRUE(isUpper(f[0]));
                EXPECT_EQ(f[2].cls, krDOUBLE_CLASS);
                // The inner call picks rows of A transposed, that is columns of A, and the outer
                // one picks rows. Together they form A(p, p), which U'*D*U must reproduce.
                // Permuting one side alone would lose the symmetry.
                Matrix permuted = pickRows(transpose(pickRows(transpose(a), f[2])), f[2]);
                EXPECT_TRUE(near(withClass(ctranspose(f[0]) * f[1] * f[0], cls), permuted, tol));
            }
        }
    }
}

TEST(Ldl, EmptyMatrixGivesEmptyFactors) {
    CallResult r = call(kLdl, 3, {toArray(zeros(0, 0, krSINGLE_CLASS)).get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(krGetNumberOfElements(r.output(i)), 0u);
    // The factors keep the input's class even when they hold no elements.
    EXPECT_EQ(krGetClassID(r.output(0)), krSINGLE_CLASS);
}

TEST(Ldl, UpperFormReadsTheUpperTriangle) {
    Matrix a = indefinite(false, krDOUBLE_CLASS)[0];
    // The 99s below the diagonal make the matrix unsymmetric. U'*D*U can match the original a only
    // if they are not read, and the two-output form needs no permutation for the comparison.
    Matrix junk = a;
    for (std::size_t j = 0; j < a.cols; ++j)
        for (std::size_t i = j + 1; i < a.rows; ++i) junk(i, j) = 99;
    CallResult r = call(kLdl, 2, {toArray(junk).get(), text("upper").get()});
    ASSERT_TRUE(r.ok());
    const Matrix u = toMatrix(r.output(0)), d = toMatrix(r.output(1));
    EXPECT_TRUE(near(ctranspose(u) * d * u, a, 1e-10));
}

// ------------------------------------------------------------------- errors
TEST(Factorizations, ErrorsAndTheirTexts) {
    // Square and double, so cases that use it are refused because of their argument count or flag,
    // not because of the matrix.
    Array m = toArray(random(3, 3, 1));
    Array rect = toArray(random(2, 3, 1));
    Array i8 = toArray(real(2, 2, {1, 0, 0, 1}, krINT8_CLASS));
    Array sp = sparse(eye(3));
    Array num = scalar(1);
    Array bad = text("sideways");
    Array vec = text("vector"), low = text("lower");
    // The first diagonal element gets an imaginary part; ldl has to refuse this before factoring.
    Matrix nonReal = spd(2, 3, true);
    nonReal(0, 0) = cplx(1, 1);
    Array nr = toArray(nonReal);
    using Case = EntryRefusal;
    const std::string shapeText = "Shape flag must be 'upper' or 'lower'.";
    // Count errors come one past the limit: chol takes two outputs and two inputs, lu three and
    // two, ldl three and three. Texts are matched exactly, and lu's two flag messages differ by a
    // blank: a number as the flag gives "or'vector'", an unknown word "or 'vector'". For ldl a
    // single flag may be any of the four words, but of two flags the first must be the shape, so
    // 'vector' followed by 'lower' gets the shape text.
    const std::vector<Case> cases = {
        {kChol, 3, {m.get()}, numbered(3), ""},
        {kChol, 1, {m.get(), low.get(), low.get()}, numbered(1), ""},
        {kChol, 1, {}, numbered(2), ""},
        {kChol, 1, {rect.get()}, numbered(6), ""},
        {kChol, 1, {m.get(), num.get()}, "KORVEL:chol:inputType", shapeText},
        {kChol, 1, {m.get(), bad.get()}, "KORVEL:chol:inputType", shapeText},
        {kChol, 1, {i8.get()}, "KORVEL:chol:inputType", "First argument must be single or double."},
        {kLu, 4, {m.get()}, numbered(3), ""},
        {kLu, 1, {m.get(), vec.get(), vec.get()}, numbered(1), ""},
        {kLu, 1, {i8.get()}, "KORVEL:lu:inputType", "First argument must be single or double."},
        {kLu, 1, {sp.get()}, "KORVEL:lu:inputType", "First argument must be single or double."},
        {kLu, 3, {m.get(), num.get()}, "KORVEL:lu:inputType", "Permutation flag must be 'matrix' or'vector'."},
        {kLu, 3, {m.get(), bad.get()}, "KORVEL:lu:inputType", "Permutation flag must be 'matrix' or 'vector'."},
        {kLdl, 4, {m.get()}, numbered(3), ""},
        {kLdl, 1, {m.get(), low.get(), vec.get(), vec.get()}, numbered(1), ""},
        {kLdl, 1, {rect.get()}, numbered(6), ""},
        {kLdl, 1, {i8.get()}, "KORVEL:ldl:inputType", "First argument must be single or double."},
        {kLdl, 1, {nr.get()}, "KORVEL:ldl:nonRealDiag", "Matrix must have real diagonal."},
        {kLdl, 1, {m.get(), bad.get()}, "KORVEL:ldl:inputType",
         "Flag argument must be one of 'upper' or 'lower' or 'matrix' or 'vector'."},
        {kLdl, 1, {m.get(), vec.get(), low.get()}, "KORVEL:ldl:inputType", shapeText},
    };
    expectErrors(cases);
}

TEST(SparseGateways, ArgumentsAreCheckedBeforeTheSparseServices) {
    Array s = sparse(eye(3));
    Array full = toArray(eye(3));
    Array rect = sparse(random(2, 3, 1));
    Array complexS(krCreateSparse_730(2, 2, 1, krCOMPLEX));
    Array logicalS(krCreateSparseLogicalMatrix_730(2, 2, 1));
    // The real part 0.5 lies within both permitted ranges, so the imaginary part is what gets this
    // threshold refused.
    Array cth = toArray(cplxm(1, 1, {cplx(0.5, 1)}));
    Array three = toArray(real(1, 3, {0.1, 0.1, 0.1}));
    Array word = text("sideways");
    // half is 0.6, just over ldl's limit of 0.5. NaN needs its own case because it compares false
    // with both bounds, so a test for "below 0 or above 0.5" would let it through.
    Array half = scalar(0.6), nan = scalar(NAN), ok = scalar(0.1), low = text("lower"), vec = text("vector");
    using Case = EntryRefusal;
    const std::string tolText = "The pivot tolerance must be a real double between 0 and 0.5.";
    // ldl has a lower limit on outputs as well: two are refused, and so are seven. With four
    // inputs its second argument must be the tolerance, which is why 'lower' in that place gets
    // the tolerance text and not the flag text.
    const std::vector<Case> cases = {
        {kLuSparse, 6, {s.get()}, numbered(3), ""},
        {kLuSparse, 1, {s.get(), ok.get(), vec.get(), vec.get()}, numbered(1), ""},
        {kLuSparse, 1, {full.get()}, "KORVEL:lu:notSparse", "Use lu(sparse(X),thresh)."},
        {kLuSparse, 1, {logicalS.get()}, "KORVEL:lu:inputType", "First argument must be double."},
        {kLuSparse, 2, {s.get(), cth.get()}, "KORVEL:lu:pivotThreshold",
         "The pivot thresholds for LU must be between 0 and 1."},
        {kLuSparse, 2, {s.get(), three.get()}, "KORVEL:lu:pivotSize", "The threshold argument must have one or two elements"},
        // A char second argument is the permutation flag.
        {kLuSparse, 2, {s.get(), word.get()}, "KORVEL:lu:inputType", "Permutation flag must be 'matrix' or 'vector'."},
        {kLdlSparse, 7, {s.get()}, numbered(3), ""},
        {kLdlSparse, 3, {rect.get()}, numbered(6), ""},
        {kLdlSparse, 2, {s.get()}, "KORVEL:ldl:tooFewOutputs", "Sparse LDL requires at least three output arguments."},
        {kLdlSparse, 3, {complexS.get()}, "KORVEL:ldl:complexSparseLDLnotAvailable",
         "Complex sparse LDL is not yet available."},
        {kLdlSparse, 3, {s.get(), half.get()}, "KORVEL:ldl:invalidPivotTol", tolText},
        {kLdlSparse, 3, {s.get(), nan.get()}, "KORVEL:ldl:invalidPivotTol", tolText},
        {kLdlSparse, 3, {s.get(), cth.get()}, "KORVEL:ldl:invalidPivotTol", tolText},
        {kLdlSparse, 3, {s.get(), low.get(), vec.get(), vec.get()}, "KORVEL:ldl:invalidPivotTol", tolText},
        {kLdlSparse, 3, {s.get(), ok.get(), word.get()}, "KORVEL:ldl:inputType",
         "Flag argument must be one of 'upper' or 'lower' or 'matrix' or 'vector'."},
    };
    expectErrors(cases);
}

TEST(SparseGateways, EmptySparseLdlGivesEmptyFactorsAndZeros) {
    Array e(krCreateSparse_730(0, 0, 1, krREAL));
    // Six outputs is the most this entry accepts. The first four are 0-by-0 and must still be
    // sparse; the last two are plain scalars equal to 0.
    CallResult r = call(kLdlSparse, 6, {e.get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    ASSERT_EQ(r.outputs.size(), 6u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(krIsSparse(r.output(i)));
        EXPECT_EQ(krGetM(r.output(i)), 0u);
        EXPECT_EQ(krGetN(r.output(i)), 0u);
    }
    EXPECT_EQ(krGetScalar(r.output(4)), 0.0);
    EXPECT_EQ(krGetScalar(r.output(5)), 0.0);
}

}  // namespace
}  // namespace korvel::test::num
