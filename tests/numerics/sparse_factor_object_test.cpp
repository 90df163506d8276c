// The exported factor objects, called as another component of the
// environment calls them: made by FactorObject::create, solved against
// numpy for every real/complex pairing, factored once, and refusing bad
// sizes and empty matrices.
#include <gtest/gtest.h>

#include <memory>

#include "factor_object.h"
#include "sparse_factor_support.h"

namespace korvel::test::num {
namespace {

using Object = std::unique_ptr<FactorObject>;

// Runs fn in a host call scope, so a raised error comes back as the result.
CallResult guarded(const std::function<void()>& fn) {
    // The output slots are ignored: fn passes its results on through the variables it captures.
    return korvel::host::runCall(1, [&](krArray**) { fn(); });
}

// Solves into an x allocated here as real with the shape of B. For a complex A or B the solve
// itself has to make x complex, which the pairing test checks.
Matrix solveWith(FactorObject& f, const Matrix& B) {
    Array b = toArray(B);
    Array x(krCreateDoubleMatrix_730(B.rows, B.cols, krREAL));
    CallResult r = guarded([&] { f.solve(x.get(), b.get()); });
    // An EXPECT, because gtest's fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(r.ok()) << errorId(r);
    return toMatrix(x.get());
}

TEST(FactorObjects, SolveLikeNumpyForEveryPairing) {
    const std::size_t n = 9;
    // The added diagonal of 3 keeps both matrices well conditioned, which the 1e-12 bound below
    // relies on.
    const Matrix Ar = sprandom(n, n, 0.4, 41, false, 3.0), Ac = sprandom(n, n, 0.4, 42, true, 3.0);
    const Matrix Br = random(n, 3, 43), Bc = random(n, 3, 44, true);
    // The reference has 12 columns, three for each pairing, stacked in the same order as the loops
    // over A and B visit them.
    const Matrix expected = oracle(
        "out = np.hstack([la.solve(Ar, Br), la.solve(Ar, Bc), la.solve(Ac, Br), la.solve(Ac, Bc)])",
        {{"Ar", Ar}, {"Ac", Ac}, {"Br", Br}, {"Bc", Bc}});
    for (bool sparseA : {false, true}) {
        SCOPED_TRACE(sparseA ? "sparse" : "full");
        int block = 0;
        for (const Matrix* A : {&Ar, &Ac}) {
            Array a = sparseA ? sparse(*A) : toArray(*A);
            Object f;
            // The real matrix is factored inside create and the complex one only at its first
            // solve, so both times of factoring are covered.
            const bool factorNow = A == &Ar;
            CallResult made = guarded([&] { f.reset(FactorObject::create(a.get(), factorNow, 0)); });
            ASSERT_TRUE(made.ok() && f) << errorId(made);
            // create picks the class from the storage of A, sparse or full.
            EXPECT_EQ(dynamic_cast<SparseLUFactor*>(f.get()) != nullptr, sparseA);
            EXPECT_EQ(dynamic_cast<DenseLUFactor*>(f.get()) != nullptr, !sparseA);
            for (const Matrix* B : {&Br, &Bc}) {
                const Matrix x = solveWith(*f, *B);
                Matrix want(n, 3);
                // For example, block 2 is the complex A with the real B and takes columns 6 to 8.
                for (std::size_t j = 0; j < 3; ++j)
                    for (std::size_t i = 0; i < n; ++i) want(i, j) = expected(i, 3 * block + j);
                EXPECT_LT(relativeDifference(x, want), 1e-12) << "block " << block;
                // A complex solution comes out complex, a real one real.
                EXPECT_EQ(x.complex, A->complex || B->complex);
                ++block;
            }
        }
    }
}

TEST(FactorObjects, DenseFactorsOnceOnFirstSolve) {
    const Matrix A = random(5, 5, 51);
    Array a = toArray(A);
    // Set up before create, so that a factorization done there would show in the log.
    LapackLog log;
    Object f;
    ASSERT_TRUE(guarded([&] { f.reset(FactorObject::create(a.get(), false, 0)); }).ok());
    // With the second argument false, create must not factor yet.
    EXPECT_FALSE(log.called("dgetrf"));
    solveWith(*f, random(5, 1, 52));
    // A different number of right-hand sides must reuse the factor and not compute it again.
    solveWith(*f, random(5, 2, 53));
    const auto calls = log.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "dgetrf"), 1);
}

TEST(FactorObjects, RefusedSizesEmptinessAndFailedFactorization) {
    Array rect = toArray(random(3, 4, 61)), empty(krCreateDoubleMatrix_730(0, 0, krREAL));
    Array emptySparse(krCreateSparse_730(0, 0, 1, krREAL));
    Object f;
    // create raises before it returns, so f stays empty in these three calls.
    EXPECT_EQ(errorId(guarded([&] { f.reset(FactorObject::create(rect.get(), true, 0)); })), numbered(6));
    EXPECT_EQ(errorId(guarded([&] { f.reset(FactorObject::create(empty.get(), true, 0)); })),
              "KORVEL:FactorObject:emptyUnsupported");
    EXPECT_EQ(errorId(guarded([&] { f.reset(FactorObject::create(emptySparse.get(), true, 0)); })),
              "KORVEL:FactorObject:emptyUnsupported");
    for (bool sparseA : {false, true}) {
        Array a = sparseA ? sparse(eye(3)) : toArray(eye(3));
        ASSERT_TRUE(guarded([&] { f.reset(FactorObject::create(a.get(), true, 0)); }).ok());
        Array wrongRows = toArray(random(4, 1, 62)), noColumns(krCreateDoubleMatrix_730(3, 0, krREAL));
        // x has the shape of wrongRows, so the refusal comes from B having 4 rows against the 3 of
        // A.
        Array x(krCreateDoubleMatrix_730(4, 1, krREAL));
        EXPECT_EQ(errorId(guarded([&] { f->solve(x.get(), wrongRows.get()); })), numbered(10));
        EXPECT_EQ(errorId(guarded([&] { f->solve(x.get(), noColumns.get()); })),
                  "KORVEL:FactorObject:emptyUnsupported");
    }
    // Row indices out of order: UMFPACK refuses the matrix, and every solve
    // reports the failed factorization.
    Array jumbled(krCreateSparse_730(2, 2, 3, krREAL));
    krIndex* ir = krGetIr(jumbled.get());
    krIndex* jc = krGetJc(jumbled.get());
    double* pr = krGetPr(jumbled.get());
    // Column 0 lists row 1 before row 0. The matrix itself is [1 0; 1 1], which is not singular,
    // so only the order can cause the failure.
    ir[0] = 1, ir[1] = 0, ir[2] = 1;
    pr[0] = pr[1] = pr[2] = 1;
    jc[0] = 0, jc[1] = 2, jc[2] = 3;
    // Factoring is put off, so create succeeds and the failure appears at the solve.
    ASSERT_TRUE(guarded([&] { f.reset(FactorObject::create(jumbled.get(), false, 0)); }).ok());
    Array b = toArray(random(2, 1, 63)), x(krCreateDoubleMatrix_730(2, 1, krREAL));
    // The second attempt shows that the error is raised again, and that no solve runs on a factor
    // that was never made.
    for (int attempt = 0; attempt < 2; ++attempt) {
        CallResult r = guarded([&] { f->solve(x.get(), b.get()); });
        EXPECT_EQ(errorId(r), "KORVEL:sparseLUfactor:factorFailed");
        // The check above does not stop the test, so the error is tested for before its message is
        // read.
        if (r.error) {
            EXPECT_EQ(r.error->message, "UMFPACK factorization FAILED.");
        }
    }
}

}  // namespace
}  // namespace korvel::test::num
