// schur and qz: U*T*U' = A and Q*A*Z = AA, Q*B*Z = BB with unitary factors
// and (quasi-)triangular forms, eigenvalues against numpy/scipy, options,
// warnings and errors, and the non-convergence paths.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "eig_test_support.h"
#include "factor_test_support.h"
#include "numeric_test_support.h"

namespace korvel::test::num {
namespace {


// Distance of U'*U from the identity, which measures whether the columns are orthonormal. For a
// square u that is the same as being unitary.
double unitaryError(const Matrix& u) {
    Matrix i = eye(u.cols);
    return relativeDifference(ctranspose(u) * u, i);
}

// Largest |entry| below the diagonal (skipping the first subdiagonal when
// quasi is true, and counting adjacent nonzero subdiagonal entries as a fault).
double belowTriangle(const Matrix& t, bool quasi) {
    double worst = 0;
    // Column j is scanned from row j+1, or from row j+2 in the quasi case, where the first
    // subdiagonal may hold the corners of 2-by-2 blocks.
    for (std::size_t j = 0; j < t.cols; ++j)
        for (std::size_t i = j + (quasi ? 2 : 1); i < t.rows; ++i) worst = std::max(worst, std::abs(t(i, j)));
    // Two neighbouring nonzero subdiagonal entries would form a block larger than 2-by-2, which a
    // real Schur form may not contain. In a 3x3 matrix k = 0 tests t(1,0) with t(2,1). Writing the
    // bound as k + 2 < t.rows keeps the unsigned arithmetic from wrapping for small sizes.
    if (quasi)
        for (std::size_t k = 0; k + 2 < t.rows; ++k)
            if (t(k + 1, k) != cplx(0) && t(k + 2, k + 1) != cplx(0)) worst = std::max(worst, 1.0);
    // The callers compare this with exactly 0.0, so even a rounding residue below the triangle
    // fails; the routines have to store true zeros there.
    return worst;
}

// Collects the diagonal as a column, which for a triangular matrix is its list of eigenvalues. It
// reads d(i,i) for each row, so d needs at least as many columns as rows.
Matrix diagOf(const Matrix& d) {
    Matrix c(d.rows, 1);
    for (std::size_t i = 0; i < d.rows; ++i) c.v[i] = d(i, i);
    return c;
}

::testing::AssertionResult sameSpectrum(const Matrix& actual, const Matrix& expected, double tol) {
    // Compares two sets of eigenvalues without relying on their order, since different algorithms
    // list them differently. Each expected value takes the nearest actual value that is still
    // free.
    if (actual.v.size() != expected.v.size()) return ::testing::AssertionFailure() << "sizes differ";
    // Marking used values makes multiplicity count: with expected {2, 2} and actual {2, 3}, the
    // second 2 is left with the 3 and fails for a small tolerance.
    std::vector<bool> used(actual.v.size(), false);
    for (const auto& e : expected.v) {
        // The size serves as the mark for "nothing found". It remains when the distances are NaN,
        // since a comparison with NaN is false, and the test below then reports a failure.
        std::size_t best = actual.v.size();
        double bestDist = std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < actual.v.size(); ++k)
            if (!used[k] && std::abs(actual.v[k] - e) < bestDist) bestDist = std::abs(actual.v[k] - e), best = k;
        // The bound is absolute for values up to 1 in magnitude and relative above: with tol 1e-12
        // an eigenvalue of 100 may be off by 1e-10.
        if (best == actual.v.size() || bestDist > tol * std::max(1.0, std::abs(e)))
            return ::testing::AssertionFailure() << "no match for " << e;
        used[best] = true;
    }
    return ::testing::AssertionSuccess();
}

// The conversion from real to complex Schur form that schur(A, 'complex')
// asks for by name: one unitary rotation per 2-by-2 block.
void rsf2csf(int, krArray* plhs[], int, krArray* prhs[]) {
    // The arguments are U and T in that order, and the results keep it. Both become complex first,
    // because the rotations bring in complex entries even for real input.
    Matrix u = asComplex(toMatrix(prhs[0]));
    Matrix t = asComplex(toMatrix(prhs[1]));
    const std::size_t n = t.rows;
    // Works from the last row upwards. Counting m down to 2 lets k = m - 2 reach 0 without
    // wrapping, and for n below 2 the loop does not run, so U and T pass through unchanged.
    for (std::size_t m = n; m >= 2; --m) {
        const std::size_t k = m - 2, l = m - 1;
        // No block starts here, so the position is already triangular. Skipping it also ensures
        // that r below is not zero.
        if (t(l, k) == cplx(0)) continue;
        const cplx tr = t(k, k) + t(l, l), det = t(k, k) * t(l, l) - t(k, l) * t(l, k);
        // One root of the characteristic polynomial of the 2-by-2 block. For [0 1; -1 0] the trace
        // is 0 and the determinant 1, so lambda = sqrt(-1) = i; the complex type is what makes
        // this square root defined.
        const cplx lambda = tr / 2.0 + std::sqrt(tr * tr / 4.0 - det);
        const cplx mu = lambda - t(l, l);
        // The vector (mu, t(l,k)) is an eigenvector of the block for lambda. Dividing it by its
        // length r gives c and s, and the rotation G built from them turns it into (r, 0), which
        // clears the subdiagonal entry. In the block [0 1; -1 0], mu = i, r = sqrt(2), c =
        // i/sqrt(2) and s = -1/sqrt(2).
        const double r = std::hypot(std::abs(mu), std::abs(t(l, k)));
        const cplx c = mu / r, s = t(l, k) / r;
        // G = [c' s; -s c]
        for (std::size_t j = k; j < n; ++j) {
            // Both old values are saved first, because the second assignment still needs the entry
            // that the first one overwrites.
            const cplx a = t(k, j), b = t(l, j);
            t(k, j) = std::conj(c) * a + s * b;
            t(l, j) = -s * a + c * b;
        }
        // Multiplies by G' from the right, completing the similarity G*T*G'. Rows below l are zero
        // in these two columns and can be left out.
        for (std::size_t i = 0; i <= l; ++i) {
            const cplx a = t(i, k), b = t(i, l);
            t(i, k) = a * c + b * std::conj(s);
            t(i, l) = -a * std::conj(s) + b * std::conj(c);
        }
        // U receives the same factor G' over its full height. As G'*G = I, the product U*T*U'
        // stays what it was.
        for (std::size_t i = 0; i < n; ++i) {
            const cplx a = u(i, k), b = u(i, l);
            u(i, k) = a * c + b * std::conj(s);
            u(i, l) = -a * std::conj(s) + b * std::conj(c);
        }
        // The rotation makes this entry zero only up to rounding, so it is stored as an exact
        // zero.
        t(l, k) = 0;
    }
    // release gives up ownership, so the arrays survive the temporaries and pass to the caller
    // through plhs.
    plhs[0] = toArray(u).release();
    plhs[1] = toArray(t).release();
}

// Makes rsf2csf available in the shared host for the length of one test and removes it afterwards,
// so that tests outside this fixture do not find it registered.
class SchurTest : public ::testing::Test {
protected:
    void SetUp() override { korvel::host::Host::instance().registerFunction("rsf2csf", rsf2csf); }
    void TearDown() override { korvel::host::Host::instance().unregisterFunction("rsf2csf"); }
};

TEST_F(SchurTest, DecompositionHoldsForEveryKindAndClass) {
    const Matrix r = random(6, 6, 7), c = random(5, 5, 8, true);
    struct Case {
        const char* name;
        Matrix a;
        bool quasi;       // real quasi-triangular T expected
        bool diagonal;    // symmetric/Hermitian: diagonal T with ascending eigenvalues
    };
    const std::vector<Case> cases = {
        {"real", r, true, false},
        {"symmetric", r + transpose(r), false, true},
        {"hermitian", c + ctranspose(c), false, true},
        {"complex", c, false, false},
        {"one_by_one", real(1, 1, {4}), false, true},
    };
    const krClassID classes[2] = {krDOUBLE_CLASS, krSINGLE_CLASS};
    std::vector<std::string> exprs;
    std::map<std::string, Matrix> inputs;
    // One index covers both classes: the remainder picks the case and the quotient the class. With
    // 5 cases, i = 7 is "hermitian" in single. The checking loop below uses the same numbering to
    // find its oracle values.
    for (std::size_t i = 0; i < 2 * cases.size(); ++i) {
        const std::string name = "A" + std::to_string(i);
        // Rounds to the class under test and then widens to double, so that the oracle works on
        // the very numbers schur is given and not on values with more digits.
        inputs[name] = asClass(asClass(cases[i % cases.size()].a, classes[i / cases.size()]), krDOUBLE_CLASS);
        exprs.push_back("la.eigvals(" + name + ")");
    }
    const std::vector<Matrix> oracleValues = oracleBatch(exprs, inputs);
    for (std::size_t i = 0; i < 2 * cases.size(); ++i) {
        const krClassID cls = classes[i / cases.size()];
        {
            const Case& tc = cases[i % cases.size()];
            SCOPED_TRACE(std::string(tc.name) + (cls == krSINGLE_CLASS ? " single" : " double"));
            const Matrix a = asClass(tc.a, cls);
            Array A = toArray(a);
            CallResult two = call(kSchur, 2, {A.get()});
            ASSERT_TRUE(two.ok()) << errorId(two);
            const Matrix u = toMatrix(two.output(0)), t = toMatrix(two.output(1));
            EXPECT_EQ(u.cls, cls);
            EXPECT_EQ(t.cls, cls);
            EXPECT_LT(relativeDifference(u * t * ctranspose(u), a), tolOf(cls));
            EXPECT_LT(unitaryError(u), tolOf(cls));
            EXPECT_EQ(belowTriangle(t, tc.quasi), 0.0);
            const Matrix& expected = oracleValues[i];
            // A real quasi-triangular T can hold complex pairs in 2-by-2 blocks, whose diagonal
            // entries are not eigenvalues, so the diagonal is compared only for a triangular T.
            if (!tc.quasi) {
                EXPECT_TRUE(sameSpectrum(diagOf(t), expected, tolOf(cls)));
            }
            if (tc.diagonal) {
                EXPECT_FALSE(t.complex);  // Hermitian input gives a real T
                // Starts at 1 to compare neighbours, which leaves nothing to compare for the
                // one-by-one case. This i hides the case index, which is no longer needed here.
                for (std::size_t i = 1; i < t.rows; ++i) EXPECT_LE(t(i - 1, i - 1).real(), t(i, i).real());
                for (std::size_t j = 0; j < t.cols; ++j)
                    for (std::size_t i = 0; i < t.rows; ++i)
                        if (i != j) {
                            EXPECT_EQ(t(i, j), cplx(0));
                        }
            }
            // With a single result the first output is T, not U, and it must equal the T of the
            // two-result call exactly.
            CallResult one = call(kSchur, 1, {A.get()});
            ASSERT_TRUE(one.ok());
            EXPECT_TRUE(near(toMatrix(one.output(0)), t, 0));
        }
    }
}

TEST_F(SchurTest, ComplexFormOfARealMatrix) {
    const Matrix a = random(5, 5, 9);
    Array A = toArray(a), word = text("complex");
    // A random real matrix may have complex eigenvalue pairs, so reaching a strictly triangular T
    // can need the rsf2csf function that the fixture registers.
    CallResult two = call(kSchur, 2, {A.get(), word.get()});
    ASSERT_TRUE(two.ok()) << errorId(two);
    const Matrix u = toMatrix(two.output(0)), t = toMatrix(two.output(1));
    EXPECT_TRUE(t.complex);
    EXPECT_EQ(belowTriangle(t, false), 0.0);
    EXPECT_LT(relativeDifference(u * t * ctranspose(u), a), 1e-12);
    EXPECT_LT(unitaryError(u), 1e-12);
    CallResult one = call(kSchur, 1, {A.get(), word.get()});
    ASSERT_TRUE(one.ok());
    EXPECT_TRUE(near(toMatrix(one.output(0)), t, 0));
    // 'real' form is the default; a symmetric matrix stays real either way.
    Array s = toArray(a + transpose(a));
    CallResult sym = call(kSchur, 1, {s.get(), word.get()});
    ASSERT_TRUE(sym.ok());
    EXPECT_FALSE(toMatrix(sym.output(0)).complex);
}

TEST_F(SchurTest, EmptyMatrix) {
    Array e = toArray(zeros(0, 0));
    CallResult r = call(kSchur, 2, {e.get()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(toMatrix(r.output(0)).rows, 0u);
    EXPECT_EQ(toMatrix(r.output(1)).rows, 0u);
}

TEST_F(SchurTest, OptionsWarningsAndErrors) {
    Array a = toArray(random(3, 3, 1)), rect = toArray(random(2, 3, 1)), cx = toArray(random(3, 3, 2, true));
    // This matrix is both rectangular and non-finite. Its row below expects the NaN/Inf error,
    // while the finite rectangular one gets the size error, which fixes the order of the two
    // checks.
    Matrix bad = random(2, 3, 3);
    bad(0, 0) = std::numeric_limits<double>::infinity();
    Array inf = toArray(bad);
    // "Real" differs from the valid word in case alone and must be refused, so option names are
    // case-sensitive.
    Array Real = text("Real"), realWord = text("real"), one = scalar(1), i8 = Array(krCreateNumericMatrix_730(2, 2, krINT8_CLASS, krREAL));
    Array sp = sparse(random(3, 3, 4));
    using Row = Refusal;
    const std::vector<Row> rows = {
        {3, {a.get()}, numbered(3)},
        {1, {a.get(), realWord.get(), realWord.get()}, numbered(1)},
        {1, {}, numbered(2)},
        {1, {sp.get()}, "KORVEL:schur:noSchurSparse"},
        {1, {i8.get()}, "KORVEL:schur:inputType"},
        {1, {inf.get()}, "KORVEL:schur:matrixWithNaNInf"},
        {1, {a.get(), Real.get()}, "KORVEL:schur:unknownOption"},
        {1, {a.get(), one.get()}, "KORVEL:schur:unknownOption"},
        {1, {rect.get()}, numbered(6)},
    };
    expectErrors(kSchur, rows);
    // Asking for the real form of a complex matrix is no error: the call succeeds with a warning
    // and still returns a complex T.
    CallResult w = call(kSchur, 1, {cx.get(), realWord.get()});
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(warningIds(w), std::vector<std::string>{"KORVEL:schur:realOptionIgnored"});
    EXPECT_TRUE(toMatrix(w.output(0)).complex);
}

TEST_F(SchurTest, NonConvergenceWarns) {
    const Matrix r = random(4, 4, 5), c = random(4, 4, 6, true);
    struct Row {
        const char* routine;
        Matrix a;
    };
    // The matrix decides which routine is used: the general ones go to hseqr, the symmetric and
    // Hermitian ones to steqr, and the first letter follows class and complexity. Each row
    // therefore has to pair a routine with a matrix that reaches it.
    for (const auto& row : std::vector<Row>{{"dhseqr", r},
                                            {"dsteqr", r + transpose(r)},
                                            {"zhseqr", c},
                                            {"zsteqr", c + ctranspose(c)},
                                            {"shseqr", asClass(r, krSINGLE_CLASS)}}) {
        SCOPED_TRACE(row.routine);
        Array a = toArray(row.a);
        // The failure is tied to the scope of this object, one pass of the loop. The 3 comes back
        // as the index in the warning text.
        LapackFailure fail(row.routine, 3);
        CallResult res = call(kSchur, 2, {a.get()});
        ASSERT_TRUE(res.ok());
        // Fatal, because the next line reads the first warning and needs it to exist.
        ASSERT_EQ(warningIds(res), std::vector<std::string>{"KORVEL:schur:schurNoConvergence"});
        EXPECT_EQ(res.warnings[0].message, "SCHUR did not converge at index = 3.");
    }
}

// ---------------------------------------------------------------------- qz

struct QzParts {
    Matrix aa, bb, q, z;
};

// Takes the outputs in the order AA, BB, Q, Z. The call must have asked for at least four results.
QzParts qzOf(const CallResult& r) {
    return {toMatrix(r.output(0)), toMatrix(r.output(1)), toMatrix(r.output(2)), toMatrix(r.output(3))};
}

TEST(Qz, ComplexAndRealDecompositions) {
    const Matrix a = random(5, 5, 11), b = random(5, 5, 12), ca = random(4, 4, 13, true), cb = random(4, 4, 14, true);
    struct Case {
        const char* name;
        Matrix a, b;
        const char* option;
        bool realForm;
    };
    // Unlike schur, qz gives the complex form for real input unless "real" is passed, which the
    // first and third rows contrast.
    const std::vector<Case> cases = {
        {"real_default_complex", a, b, "", false},
        {"real_complex_word", a, b, "complex", false},
        {"real_real_word", a, b, "real", true},
        {"complex", ca, cb, "", false},
        {"one_by_one", real(1, 1, {2}), real(1, 1, {-4}), "real", true},
    };
    const krClassID classes[2] = {krDOUBLE_CLASS, krSINGLE_CLASS};
    std::vector<std::string> exprs;
    std::map<std::string, Matrix> inputs;
    for (std::size_t i = 0; i < 2 * cases.size(); ++i) {
        const Case& tc = cases[i % cases.size()];
        const krClassID cls = classes[i / cases.size()];
        // These strings hide the matrices of the same names; they are the variable names under
        // which the pair is sent to the oracle.
        const std::string a = "A" + std::to_string(i), b = "B" + std::to_string(i);
        inputs[a] = asClass(asClass(tc.a, cls), krDOUBLE_CLASS);
        inputs[b] = asClass(asClass(tc.b, cls), krDOUBLE_CLASS);
        exprs.push_back("sla.eigvals(" + a + ", " + b + ")");
    }
    const std::vector<Matrix> oracleValues = oracleBatch(exprs, inputs);
    for (std::size_t i = 0; i < 2 * cases.size(); ++i) {
        const krClassID cls = classes[i / cases.size()];
        {
            const Case& tc = cases[i % cases.size()];
            SCOPED_TRACE(std::string(tc.name) + (cls == krSINGLE_CLASS ? " single" : " double"));
            const Matrix am = asClass(tc.a, cls), bm = asClass(tc.b, cls);
            Array A = toArray(am), B = toArray(bm), opt = text(tc.option);
            std::vector<const krArray*> args{A.get(), B.get()};
            if (*tc.option) args.push_back(opt.get());
            CallResult r = call(kQz, 4, args);
            ASSERT_TRUE(r.ok()) << errorId(r);
            const QzParts p = qzOf(r);
            const double tol = tolOf(cls);
            EXPECT_EQ(p.aa.cls, cls);
            // Checks the storage and not just the values: without "real", even a real pair must
            // come back as complex.
            EXPECT_EQ(p.aa.complex, !tc.realForm);
            // Q stands on the left without a conjugate transpose, so the products go from A and B
            // to the triangular forms, opposite in direction to the U*T*U' check of schur.
            EXPECT_LT(relativeDifference(p.q * am * p.z, p.aa), tol);
            EXPECT_LT(relativeDifference(p.q * bm * p.z, p.bb), tol);
            EXPECT_LT(unitaryError(p.q), tol);
            EXPECT_LT(unitaryError(p.z), tol);
            EXPECT_EQ(belowTriangle(p.aa, tc.realForm), 0.0);
            // BB must be strictly triangular in the real form too; 2-by-2 blocks are allowed in AA
            // alone.
            EXPECT_EQ(belowTriangle(p.bb, false), 0.0);
            if (!tc.realForm) {
                Matrix ratio(p.aa.rows, 1);
                // The generalized eigenvalues are the quotients of the two diagonals. The inner i
                // hides the case index, which is in force again when the oracle value is picked
                // below.
                for (std::size_t i = 0; i < p.aa.rows; ++i) ratio.v[i] = p.aa(i, i) / p.bb(i, i);
                const Matrix& expected = oracleValues[i];
                // Dividing by a small diagonal entry of BB magnifies rounding errors, hence a
                // bound a thousand times wider than for the factors.
                EXPECT_TRUE(sameSpectrum(ratio, expected, 1e3 * tol));
            }
            // fewer results give the same leading ones
            CallResult one = call(kQz, 1, args);
            ASSERT_TRUE(one.ok());
            EXPECT_TRUE(near(toMatrix(one.output(0)), p.aa, 0));
        }
    }
}

TEST(Qz, EigenvectorsAndWorkspaceResult) {
    for (bool complex : {false, true}) {
        SCOPED_TRACE(complex ? "complex" : "real");
        // A symmetric definite pair has real eigenvalues, so the real form is triangular.
        const Matrix r = random(4, 4, 21, complex);
        const Matrix a = r + ctranspose(r);
        const Matrix s = random(4, 4, 22, complex);
        // s*s' has no negative eigenvalues, so adding the identity lifts them to 1 or more. That
        // makes b positive definite, as the real-eigenvalue argument above requires.
        const Matrix b = s * ctranspose(s) + (complex ? asComplex(eye(4)) : eye(4));
        Array A = toArray(a), B = toArray(b), word = text("real");
        std::vector<const krArray*> args{A.get(), B.get()};
        // Real input needs the word to get the real form; complex input is passed without it,
        // since there the word would be ignored with a warning.
        if (!complex) args.push_back(word.get());
        CallResult res = call(kQz, 7, args);
        ASSERT_TRUE(res.ok()) << errorId(res);
        const QzParts p = qzOf(res);
        const Matrix v = toMatrix(res.output(4)), w = toMatrix(res.output(5)), r7 = toMatrix(res.output(6));
        Matrix da(4, 4), db(4, 4);
        // Keeps the two diagonals as separate matrices, so that the eigenvector equations can be
        // tested in product form without dividing by BB.
        for (std::size_t i = 0; i < 4; ++i) da(i, i) = p.aa(i, i), db(i, i) = p.bb(i, i);
        // A*V*diag(BB) = B*V*diag(AA) and diag(BB)*W'*A = diag(AA)*W'*B
        EXPECT_LT(relativeDifference(a * v * db, b * v * da), 1e-10);
        EXPECT_LT(relativeDifference(db * ctranspose(w) * a, da * ctranspose(w) * b), 1e-10);
        // The seventh result has one entry per row of the input, and its values must be real and
        // finite.
        EXPECT_EQ(r7.rows, 4u);
        EXPECT_EQ(r7.cols, 1u);
        EXPECT_FALSE(r7.complex);
        for (const auto& x : r7.v) EXPECT_TRUE(std::isfinite(x.real()));
    }
}

TEST(Qz, NonConvergenceWarnsWithoutVectorsAndFailsWithThem) {
    const Matrix a = random(3, 3, 31), b = random(3, 3, 32);
    Array A = toArray(a), B = toArray(b), word = text("real");
    struct Row {
        const char* routine;
        bool realForm;
    };
    // The complex form runs through zgges and the real form through dgges, so the option passed
    // must match the routine that is made to fail.
    for (const auto& row : {Row{"zgges", false}, Row{"dgges", true}}) {
        SCOPED_TRACE(row.routine);
        std::vector<const krArray*> args{A.get(), B.get()};
        if (row.realForm) args.push_back(word.get());
        {
            LapackFailure fail(row.routine, 2, 1);  // the workspace query passes, the call fails
            CallResult r = call(kQz, 4, args);
            ASSERT_TRUE(r.ok());
            ASSERT_EQ(warningIds(r), std::vector<std::string>{"KORVEL:qz:qzNoConvergence"});
            EXPECT_EQ(r.warnings[0].message, "QZ did not converge at index = 2.");
        }
        {
            // The earlier failure ended with its block, so a new one is set up for the second
            // call.
            LapackFailure fail(row.routine, 2, 1);
            // A fifth result asks for eigenvectors, and the same lack of convergence that gave a
            // warning for four results is now an error with the same text.
            CallResult r = call(kQz, 5, args);
            EXPECT_EQ(errorId(r), "KORVEL:qz:noConvergence");
            EXPECT_EQ(r.error->message, "QZ did not converge at index = 2.");
        }
    }
}

TEST(Qz, ArgumentsAndErrors) {
    Array a = toArray(random(3, 3, 1)), b = toArray(random(3, 3, 2)), other = toArray(random(2, 2, 3));
    Array rect = toArray(random(3, 2, 4)), cx = toArray(random(3, 3, 5, true));
    Matrix bad = random(3, 3, 6);
    // The NaN sits in the last element, so a scan that stops early would miss it. The matrix is
    // square, which keeps the size check out of the way.
    bad(2, 2) = std::numeric_limits<double>::quiet_NaN();
    Array nan = toArray(bad), sp = sparse(random(3, 3, 7));
    Array single = toArray(asClass(random(3, 3, 8), krSINGLE_CLASS));
    Array realWord = text("real"), Complex = text("Complex"), one = scalar(1);
    Array lg = Array(krCreateLogicalMatrix_730(3, 3));
    using Row = Refusal;
    // The last two rows separate two size rules: a factor that is not square, and two square
    // factors of sizes 3 and 2 that do not match each other.
    const std::vector<Row> rows = {
        {8, {a.get(), b.get()}, numbered(3)},
        {1, {a.get(), b.get(), realWord.get(), realWord.get()}, numbered(1)},
        {1, {a.get()}, numbered(2)},
        {1, {a.get(), sp.get()}, "KORVEL:qz:noQZsparse"},
        {1, {lg.get(), b.get()}, "KORVEL:qz:inputType"},
        {1, {a.get(), nan.get()}, "KORVEL:qz:matrixWithNaNInf"},
        {1, {a.get(), b.get(), Complex.get()}, "KORVEL:qz:unknownOption"},
        {1, {a.get(), b.get(), one.get()}, "KORVEL:qz:unknownOption"},
        {1, {rect.get(), b.get()}, numbered(6)},
        {1, {a.get(), other.get()}, numbered(10)},
    };
    expectErrors(kQz, rows);
    CallResult w = call(kQz, 2, {cx.get(), b.get(), realWord.get()});
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(warningIds(w), std::vector<std::string>{"KORVEL:qz:ignoreRealOption"});
    // When one input is single and the other double, all four results must be single.
    CallResult mixed = call(kQz, 4, {single.get(), b.get()});
    ASSERT_TRUE(mixed.ok());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(toMatrix(mixed.output(i)).cls, krSINGLE_CLASS);
    Array e = toArray(zeros(0, 0));
    for (bool realForm : {false, true}) {
        // The same empty array serves as A and B, and all seven results are requested, so that the
        // eigenvector and workspace outputs are also exercised at size zero.
        std::vector<const krArray*> args{e.get(), e.get()};
        if (realForm) args.push_back(realWord.get());
        CallResult r = call(kQz, 7, args);
        ASSERT_TRUE(r.ok()) << errorId(r);
        EXPECT_EQ(toMatrix(r.output(6)).rows, 0u);
    }
}

}  // namespace
}  // namespace korvel::test::num
