// chol of sparse matrices through both paths (CHOLMOD and the library's own
// left-looking Cholesky): numpy's unique factor, R'*R = S'*A*S with the
// fill-reducing permutation, the failure forms, the triangle read, and the
// traces.
#include <gtest/gtest.h>

#include "sparse_factor_support.h"

namespace korvel::test::num {
namespace {

// The number is the value given to the kUseCholmod setting, and the name labels failures in the
// loops that run both paths.
const SettingPath kPaths[] = {{"CHOLMOD", 1}, {"own", 0}};

TEST(SparseChol, UniqueFactorOfBothPathsMatchesNumpy) {
    const Matrix Ar = sphermitian(25, 0.15, 101, false, 6.0), Ac = sphermitian(18, 0.2, 102, true, 6.0);
    // Both reference factors come back in one column, flattened column by column: the 25-by-25 one
    // fills positions 0 to 624 and the 18-by-18 one starts at 625. The conjugate transpose turns
    // the lower factor into R.
    const Matrix ref = oracle("out = np.hstack([la.cholesky(Ar).conj().T.flatten(order='F'),"
                              "la.cholesky(Ac).conj().T.flatten(order='F')])",
                              {{"Ar", Ar}, {"Ac", Ac}});
    for (const SettingPath& path : kPaths) {
        SCOPED_TRACE(path.name);
        SolverSetting setting(kUseCholmod, path.value);
        // Starts again at 0 for each path because both read the same reference column.
        std::size_t offset = 0;
        for (const Matrix* A : {&Ar, &Ac}) {
            const std::size_t n = A->rows;
            Matrix R(n, n);
            for (std::size_t i = 0; i < n * n; ++i) R.v[i] = ref(offset + i, 0);
            offset += n * n;
            Array a = sparse(*A), lower = text("lower");
            CallResult up = call(kCholSparse, 1, {a.get()});
            ASSERT_TRUE(up.ok()) << errorId(up);
            EXPECT_TRUE(krIsSparse(up.output(0)));
            const Matrix r = toMatrix(up.output(0));
            EXPECT_TRUE(isUpper(r));
            // A Cholesky factor with a positive diagonal is unique, so the entries can be compared
            // directly, without allowing for sign changes.
            EXPECT_LT(relativeDifference(r, R), 1e-12);
            EXPECT_LT(relativeDifference(ctranspose(r) * r, *A), 1e-13);
            CallResult lo = call(kCholSparse, 2, {a.get(), lower.get()});
            ASSERT_TRUE(lo.ok()) << errorId(lo);
            // With a second output requested, 0 there means the factorization ran to the end.
            EXPECT_EQ(toMatrix(lo.output(1))(0, 0), cplx(0));
            EXPECT_LT(relativeDifference(toMatrix(lo.output(0)), ctranspose(R)), 1e-12);
        }
    }
}

TEST(SparseChol, FillReducingPermutationInBothForms) {
    // An arrow matrix: dense first row and column, so the natural order
    // fills in completely and a fill-reducing order does not.
    const std::size_t n = 30;
    Matrix A = eye(n);
    // A diagonal of 30 exceeds the 29 ones in the first row, which makes the matrix positive
    // definite.
    for (std::size_t i = 0; i < n; ++i) A(i, i) = double(n);
    for (std::size_t i = 1; i < n; ++i) A(i, 0) = A(0, i) = 1;
    Array a = sparse(A), vec = text("vector"), lower = text("lower");
    CallResult r = call(kCholSparse, 3, {a.get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    auto f = outputs(r);
    EXPECT_TRUE(isPermutationMatrix(f[2]));
    EXPECT_EQ(f[1](0, 0), cplx(0));
    EXPECT_LT(relativeDifference(ctranspose(f[0]) * f[0], transpose(f[2]) * A * f[2]), 1e-13);
    // With the dense row eliminated last, the factor has 30 diagonal entries and 29 others, 59 in
    // all and below the limit of 90. In the natural order it would fill to 30 * 31 / 2 = 465.
    EXPECT_LT(krGetNumNonZeroEl(r.output(0)), 3 * n);
    CallResult v = call(kCholSparse, 3, {a.get(), lower.get(), vec.get()});
    ASSERT_TRUE(v.ok()) << errorId(v);
    auto g = outputs(v);
    EXPECT_EQ(g[2].rows, 1u);
    // The permutation comes back as a row of indices here, so it is turned into a matrix to check
    // the same identity. With "lower" the factor stands on the left of its conjugate transpose.
    const Matrix S = transpose(rowPermutation(g[2]));
    EXPECT_LT(relativeDifference(g[0] * ctranspose(g[0]), transpose(S) * A * S), 1e-13);

    // The calls above rely on CHOLMOD being the setting in force, so the switch to the other path
    // comes only now.
    SolverSetting own(kUseCholmod, 0);
    CallResult refused = call(kCholSparse, 3, {a.get()});
    EXPECT_EQ(errorId(refused), "KORVEL:chol:noPermForOldChol");
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->message, "Automatic permutation is only available with CHOLMOD.");
}

TEST(SparseChol, NotPositiveDefiniteTriangleAndRealResult) {
    Matrix A = sphermitian(10, 0.3, 111, false, 5.0);
    // Index 6 is column 7 counted from 1. Elimination only subtracts squares from this entry, so
    // its pivot is negative, while the leading 6-by-6 block is untouched and still factors.
    A(6, 6) = -50;  // the factorization stops at column 7
    Matrix changed = A;
    for (std::size_t j = 0; j < 10; ++j)
        for (std::size_t i = j + 1; i < 10; ++i) changed(i, j) = 99;  // never read for "upper"
    for (const SettingPath& path : kPaths) {
        SCOPED_TRACE(path.name);
        SolverSetting setting(kUseCholmod, path.value);
        Array a = sparse(A), c = sparse(changed), lower = text("lower");
        // The same failure has two forms: with one output it is an error, and with two the call
        // succeeds and the second output gives the failing column.
        EXPECT_EQ(errorId(call(kCholSparse, 1, {a.get()})), numbered(11));
        CallResult two = call(kCholSparse, 2, {c.get()});
        ASSERT_TRUE(two.ok()) << errorId(two);
        auto f = outputs(two);
        EXPECT_EQ(f[1](0, 0), cplx(7));
        ASSERT_EQ(f[0].rows, 6u);
        ASSERT_EQ(f[0].cols, 10u);
        // The partial factor is 6-by-10, so only its square leading part is multiplied out and
        // compared with the leading block of A.
        Matrix lead(6, 6), r6(6, 6);
        for (std::size_t j = 0; j < 6; ++j)
            for (std::size_t i = 0; i < 6; ++i) {
                lead(i, j) = A(i, j);
                r6(i, j) = f[0](i, j);
            }
        EXPECT_LT(relativeDifference(ctranspose(r6) * r6, lead), 1e-13);
        // The lower form of a partial factor is transposed, so the 6 appears as its column count.
        CallResult lo = call(kCholSparse, 2, {a.get(), lower.get()});
        ASSERT_TRUE(lo.ok());
        EXPECT_EQ(toMatrix(lo.output(0)).cols, 6u);
        // A Hermitian matrix stored complex with zero imaginary parts gives
        // a real factor.
        Matrix spd = sphermitian(6, 0.4, 112, false, 4.0);
        spd.complex = true;
        Array z = sparse(asComplex(spd));
        CallResult real = call(kCholSparse, 1, {z.get()});
        ASSERT_TRUE(real.ok()) << errorId(real);
        EXPECT_FALSE(krIsComplex(real.output(0)));
    }
}

TEST(SparseChol, TracesOfBothPaths) {
    const Matrix A = sphermitian(6, 0.4, 121, false, 4.0);
    Array a = sparse(A), lower = text("lower");
    Verbosity loud(1);
    TracedCall cm = tracedCall(kCholSparse, 3, {a.get(), lower.get()});
    ASSERT_TRUE(cm.result.ok()) << errorId(cm.result);
    const std::string expected =
        "CHOLMOD's symbolic Cholesky factorization.\nCHOLMOD's numeric Cholesky factorization.\n"
        "Extract L from CHOLMOD.\nExtract permutation from CHOLMOD.\n";
    // Only the start of the output is compared, so anything printed after these four lines is
    // accepted.
    EXPECT_EQ(cm.printed.substr(0, expected.size()), expected);
    {
        SolverSetting own(kUseCholmod, 0);
        Matrix bad = A;
        // A negative first diagonal entry stops the factorization at once, so the message can be
        // predicted exactly: column 1, entry -2. The call asks for two outputs and therefore does
        // not fail.
        bad(0, 0) = -2;
        Array b = sparse(bad);
        TracedCall old = tracedCall(kCholSparse, 2, {b.get()});
        ASSERT_TRUE(old.result.ok()) << errorId(old.result);
        EXPECT_NE(old.printed.find("predicted nonzeros:"), std::string::npos);
        EXPECT_NE(old.printed.find("indefinite matrix (column 1): diagonal entry -2\n"), std::string::npos)
            << old.printed;
    }
    // Declared while `loud` is still alive, so this level replaces it for the last call, which
    // must print nothing.
    Verbosity quiet(0);
    TracedCall silent = tracedCall(kCholSparse, 3, {a.get()});
    EXPECT_EQ(silent.printed, "");
}

TEST(SparseChol, RefusedCalls) {
    Array s = sparse(eye(3)), rect = sparse(random(2, 3, 1)), word = text("sideways"), up = text("upper");
    Array single = toArray(asClass(eye(2), krSINGLE_CLASS));
    // Each row gives the number of outputs, the arguments, the expected identifier and, in some
    // rows, the exact message. The rows cover too many outputs, too many and no inputs, a 2-by-3
    // matrix, an unknown word and single precision.
    expectErrors(kCholSparse, {
        {4, {s.get()}, numbered(3)},
        {1, {s.get(), up.get(), up.get(), up.get()}, numbered(1)},
        {1, {}, numbered(2)},
        {1, {rect.get()}, numbered(6)},
        {1, {s.get(), word.get()}, "KORVEL:chol:inputType",
         "Flag argument must be one of 'upper' or 'lower' or 'matrix' or 'vector'."},
        {1, {single.get()}, "KORVEL:chol:inputType", "First argument must be double."},
    });
}

}  // namespace
}  // namespace korvel::test::num
