// norm and svd: hand-worked norms with their NaN and Inf rules, norms of
// full and sparse matrices against numpy, U*S*V' = A with the sizes of each
// mode, singular values against scipy's gesvd, warnings and errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "eig_test_support.h"
#include "factor_test_support.h"
#include "numeric_test_support.h"

namespace korvel::test::num {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// Serves both as a matrix element and as the norm argument p. It compares unequal to itself, so
// expected NaNs are tested with std::isnan.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Without p the call is norm(A) with a single argument. A failure throws, which ends the test,
// since no double could stand for it. The scalar read drops the class of the result, so class
// checks must call kNorm themselves.
double normOf(const Array& a, const Array* p = nullptr) {
    std::vector<const krArray*> args{a.get()};
    if (p) args.push_back(p->get());
    CallResult r = call(kNorm, 1, args);
    if (!r.ok()) throw std::runtime_error("norm raised " + errorId(r));
    return krGetScalar(r.output(0));
}

Matrix row(std::initializer_list<double> v) {
    return real(1, v.size(), v);
}

TEST(Norm, HandWorkedValuesAndNonFiniteRules) {
    struct Case {
        const char* name;
        Matrix a;
        bool sparse;
        double p;           // NaN stands for the text given in `word`
        const char* word;   // "" for none, else the text argument
        bool noSecond;      // norm(A)
        double expected;
    };
    // Worked sums: [1 -2; 3 4] has absolute column sums 4 and 6 and row sums 3 and 7, so its one
    // norm is 6 and its Inf norm 7. The sparse [1 -2 0; 0 4 0] has column sums 1, 6, 0 and row
    // sums 3, 4. The complex vector gives 5 + 1 = 6. For p = -Inf the smallest magnitude counts,
    // and unstored zeros take part, hence 0 for the sparse row.
    const std::vector<Case> cases = {
        {"empty", zeros(0, 0), false, 0, "", true, 0},
        {"empty fro", zeros(0, 0), false, 0, "fro", false, 0},
        {"empty row NaN", zeros(1, 0), false, nan, "", false, nan},
        {"sparse zero vector", zeros(1, 4), true, 0, "", true, 0},
        {"3 4", row({3, 4}), false, 0, "", true, 5},
        {"3 4 one", row({3, 4}), false, 1, "", false, 7},
        {"3 4 -Inf", row({3, 4}), false, -inf, "", false, 3},
        {"3 -4 Inf", row({3, -4}), false, inf, "", false, 4},
        {"3 -4 inf word", row({3, -4}), false, 0, "inf", false, 4},
        {"Inf element p 3", row({1, inf, 2}), false, 3, "", false, inf},
        {"Inf element p 0.5", row({1, -inf}), false, 0.5, "", false, inf},
        {"NaN element p 1", row({1, nan, 2}), false, 1, "", false, nan},
        {"NaN element Inf", row({1, nan, 2}), false, inf, "", false, nan},
        {"NaN wins -Inf", row({1, nan, 2}), false, -inf, "", false, nan},
        {"Inf element 2-norm", row({1, inf}), false, 0, "", true, inf},
        {"Inf element fro", row({1, inf}), false, 0, "fro", false, inf},
        {"sparse -Inf with unstored zeros", row({0, -2, 0, 3}), true, -inf, "", false, 0},
        {"matrix Inf no SVD", real(2, 2, {1, inf, 1, 1}), false, 0, "", true, inf},
        {"matrix NaN", real(2, 2, {1, nan, 1, 1}), false, 0, "", true, nan},
        {"matrix inf word", real(2, 2, {1, -2, 3, 4}), false, 0, "inf", false, 7},
        {"matrix Inf", real(2, 2, {1, -2, 3, 4}), false, inf, "", false, 7},
        {"matrix one", real(2, 2, {1, -2, 3, 4}), false, 1, "", false, 6},
        {"sparse matrix one", real(2, 3, {1, -2, 0, 0, 4, 0}), true, 1, "", false, 6},
        {"sparse matrix inf", real(2, 3, {1, -2, 0, 0, 4, 0}), true, inf, "", false, 4},
        {"sparse matrix fro", real(2, 2, {3, 0, 0, 4}), true, 0, "fro", false, 5},
        {"complex vector 1", cplxm(1, 2, {cplx(3, 4), cplx(0, -1)}), false, 1, "", false, 6},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Array a = tc.sparse ? sparse(tc.a) : toArray(tc.a);
        Array p = *tc.word ? text(tc.word) : scalar(tc.p);
        // Has to exist before the norm is computed, so that the calls it makes are recorded.
        LapackLog log;
        const double r = tc.noSecond ? normOf(a) : normOf(a, &p);
        if (std::isnan(tc.expected))
            EXPECT_TRUE(std::isnan(r)) << r;
        else
            EXPECT_DOUBLE_EQ(r, tc.expected);
        // Matches only names that begin with "matrix", so the "sparse matrix" cases are left out.
        // These cases are one or Inf norms, or hold an Inf or NaN element, and must be answered
        // without a singular value decomposition. Renaming a case can switch this check on or off.
        if (std::string(tc.name).rfind("matrix", 0) == 0) {
            EXPECT_FALSE(log.called("dgesvd"));
        }
    }
}

TEST(Norm, AgreesWithNumpy) {
    // One row and one column vector, so both orientations are covered.
    const Matrix v = random(1, 7, 3), cv = random(7, 1, 4, true);
    const Matrix a = random(4, 6, 5), ca = random(5, 3, 6, true);
    struct Case {
        Matrix a;
        const char* arg;  // numeric p or a word
        const char* script;  // X stands for the matrix
    };
    // The vector scripts flatten X first, because numpy treats a two-dimensional array as a matrix
    // and would apply matrix norms, which do not exist for orders such as 3 or 0.5.
    const std::vector<Case> cases = {
        {v, "3", "la.norm(X.ravel(), 3)"},
        {v, "0.5", "la.norm(X.ravel(), 0.5)"},
        {v, "-2", "la.norm(X.ravel(), -2)"},
        {cv, "1.5", "la.norm(X.ravel(), 1.5)"},
        {cv, "2", "la.norm(X.ravel(), 2)"},
        {a, "2", "la.norm(X, 2)"},
        {ca, "2", "la.norm(X, 2)"},
        {ca, "1", "la.norm(X, 1)"},
        {ca, "inf", "la.norm(X, np.inf)"},
        {ca, "fro", "la.norm(X, 'fro')"},
        {a, "fro", "la.norm(X, 'fro')"},
    };
    std::vector<std::string> exprs;
    std::map<std::string, Matrix> inputs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "A" + std::to_string(i);
        std::string e = cases[i].script;
        // Replaces the first X only, so a script must name the matrix exactly once: case 0 becomes
        // "la.norm(A0.ravel(), 3)". A script without an X would make replace throw.
        e.replace(e.find('X'), 1, name);
        exprs.push_back(e);
        inputs[name] = cases[i].a;
    }
    // All expressions go to the oracle in one batch, and the results are matched to the cases by
    // index, so exprs and cases must keep the same order.
    const std::vector<Matrix> expected = oracleBatch(exprs, inputs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& tc = cases[i];
        SCOPED_TRACE(tc.script);
        const std::string arg = tc.arg;
        Array A = toArray(tc.a);
        // The argument is kept as text so that one field can hold both kinds: "inf" and "fro" are
        // passed as words, the others are parsed as numbers.
        Array p = (arg == "inf" || arg == "fro") ? text(arg) : scalar(std::stod(arg));
        const double want = expected[i].v[0].real();
        // The tolerance is relative for norms above 1 and absolute below: a norm of 20 may be off
        // by 2e-12, one of 0.3 by 1e-13.
        EXPECT_NEAR(normOf(A, &p), want, 1e-13 * std::max(1.0, want));
        // single: same value in single precision, single result
        Array As = toArray(asClass(tc.a, krSINGLE_CLASS));
        // Calls kNorm directly, because normOf would lose the class that is checked next.
        CallResult r = call(kNorm, 1, {As.get(), p.get()});
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(krGetClassID(r.output(0)), krSINGLE_CLASS);
        EXPECT_NEAR(krGetScalar(r.output(0)), want, 1e-5 * std::max(1.0, want));
    }
}

TEST(Norm, ErrorsAndWarning) {
    Array m = toArray(random(2, 2, 1)), v = toArray(row({1, 2}));
    Array three = scalar(3), minf = scalar(-inf), nanp = scalar(nan), FRO = text("FRO"), vec = toArray(row({1, 2}));
    Array cp = toArray(cplxm(1, 1, {cplx(1, 1)})), i16 = Array(krCreateNumericMatrix_730(2, 2, krINT16_CLASS, krREAL));
    Array sp = sparse(random(3, 3, 2)), two = scalar(2), cell = Array(krCreateCellMatrix_730(1, 1));
    using Row = Refusal;
    // Each row gives the output count, the arguments and the expected identifier. For the 2-by-2
    // matrix, p = 3, -Inf and NaN are refused, although vectors accept them. "FRO" shows that the
    // words are case-sensitive. A p that is a vector, complex or a cell is refused even for a
    // vector operand. A sparse matrix has no 2-norm, whether by default or with an explicit 2.
    const std::vector<Row> rows = {
        {2, {m.get()}, numbered(3)},
        {1, {m.get(), two.get(), two.get()}, numbered(1)},
        {1, {}, numbered(2)},
        {1, {m.get(), three.get()}, "KORVEL:norm:unknownNorm"},
        {1, {m.get(), minf.get()}, "KORVEL:norm:unknownNorm"},
        {1, {m.get(), nanp.get()}, "KORVEL:norm:unknownNorm"},
        {1, {m.get(), FRO.get()}, "KORVEL:norm:unknownNorm"},
        {1, {v.get(), vec.get()}, "KORVEL:norm:unknownNorm"},
        {1, {v.get(), cp.get()}, "KORVEL:norm:unknownNorm"},
        {1, {v.get(), cell.get()}, "KORVEL:norm:unknownNorm"},
        {1, {i16.get()}, "KORVEL:norm:inputType"},
        {1, {sp.get()}, "KORVEL:norm:spNorm2notAvailable"},
        {1, {sp.get(), two.get()}, "KORVEL:norm:spNorm2notAvailable"},
    };
    expectErrors(kNorm, rows);
    // The p = 3 refused for the matrix above works for a vector: 1 + 8 = 9, then the cube root.
    EXPECT_DOUBLE_EQ(normOf(v, &three), std::cbrt(9.0));

    // Created only after the checks above, so those run with the real routine. The forced code 1
    // is the index that the warning text must repeat.
    LapackFailure fail("dgesvd", 1, 1);  // the workspace query passes
    CallResult r = call(kNorm, 1, {m.get()});
    // Non-convergence is a warning, not an error: the call still succeeds.
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(warningIds(r), std::vector<std::string>{"KORVEL:norm:lessAccurate"});
    EXPECT_EQ(r.warnings[0].message, "Compute 2-NORM using SVD did not converge at index = 1.");
}

// --------------------------------------------------------------------- svd

TEST(Svd, DecompositionSizesAndValues) {
    struct Shape {
        std::size_t m, n;
        bool complex;
    };
    // Wide, tall and square, because the economy modes treat wide and tall matrices differently.
    const std::vector<Shape> shapes = {{3, 5, false}, {5, 3, false}, {4, 4, false}, {3, 5, true}, {5, 3, true}};
    const krClassID classes[2] = {krDOUBLE_CLASS, krSINGLE_CLASS};
    // The seed comes from the size, 35 for a 3-by-5, so calling this twice with the same arguments
    // yields the same matrix. The oracle inputs and the operands further down rely on that.
    auto matrixOf = [](const Shape& sh, krClassID cls) {
        return asClass(random(sh.m, sh.n, static_cast<unsigned>(sh.m * 10 + sh.n), sh.complex), cls);
    };
    std::vector<std::string> exprs;
    std::map<std::string, Matrix> inputs;
    // One index runs over shapes and classes: i / 2 picks the shape and i % 2 the class, so i = 5
    // is the 4-by-4 matrix in single. The loop below decodes i the same way to find its expected
    // values.
    for (std::size_t i = 0; i < 2 * shapes.size(); ++i) {
        const std::string name = "A" + std::to_string(i);
        // The matrix is first rounded to its test class and then widened to double, so scipy works
        // on the same values as the single call.
        inputs[name] = asClass(matrixOf(shapes[i / 2], classes[i % 2]), krDOUBLE_CLASS);
        exprs.push_back("sla.svd(" + name + ", compute_uv=False, lapack_driver='gesvd')");
    }
    const std::vector<Matrix> singular = oracleBatch(exprs, inputs);
    for (std::size_t i = 0; i < 2 * shapes.size(); ++i) {
        const Shape& sh = shapes[i / 2];
        const krClassID cls = classes[i % 2];
        {
            const Matrix a = matrixOf(sh, cls);
            const std::size_t k = std::min(sh.m, sh.n);
            SCOPED_TRACE(std::to_string(sh.m) + "x" + std::to_string(sh.n) + (sh.complex ? " complex" : "") +
                         (cls == krSINGLE_CLASS ? " single" : ""));
            const double tol = tolOf(cls);
            Array A = toArray(a), zero = scalar(0), econ = text("econ");
            const Matrix& expected = singular[i];
            CallResult s = call(kSvd, 1, {A.get()});
            ASSERT_TRUE(s.ok());
            const Matrix sv = toMatrix(s.output(0));
            EXPECT_EQ(sv.cls, cls);
            // Singular values are real even when the matrix is complex.
            EXPECT_FALSE(sv.complex);
            // Must stop the test on a mismatch, because the loop below indexes both value lists.
            ASSERT_EQ(sv.rows, expected.rows);
            for (std::size_t j = 0; j < k; ++j) EXPECT_NEAR(sv.v[j].real(), expected.v[j].real(), tol);
            struct Mode {
                const char* name;
                const krArray* arg;
                // Expected rows and columns of U, S and V, in that order.
                std::size_t ur, uc, sr, sc, vr, vc;
            };
            const bool tall = sh.m >= sh.n;
            // A 5-by-3 matrix has U 5x5, S 5x3, V 3x3 in full mode, and U 5x3, S 3x3, V 3x3 with
            // either 0 or "econ". A 3-by-5 matrix separates the two: 0 leaves the full sizes, S
            // 3x5 and V 5x5, while "econ" trims them to S 3x3 and V 5x3.
            const std::vector<Mode> modes = {
                {"full", nullptr, sh.m, sh.m, sh.m, sh.n, sh.n, sh.n},
                {"zero", zero.get(), sh.m, k, k, sh.n, sh.n, sh.n},
                {"econ", econ.get(), sh.m, tall ? sh.n : sh.m, tall ? sh.n : sh.m, tall ? sh.n : sh.m, sh.n,
                 tall ? sh.n : sh.m},
            };
            for (const auto& mode : modes) {
                SCOPED_TRACE(mode.name);
                std::vector<const krArray*> args{A.get()};
                // Full mode has a null argument and is called with the matrix alone.
                if (mode.arg) args.push_back(mode.arg);
                CallResult r = call(kSvd, 3, args);
                ASSERT_TRUE(r.ok()) << errorId(r);
                const Matrix u = toMatrix(r.output(0)), sm = toMatrix(r.output(1)), v = toMatrix(r.output(2));
                EXPECT_EQ(u.rows, mode.ur);
                EXPECT_EQ(u.cols, mode.uc);
                EXPECT_EQ(sm.rows, mode.sr);
                EXPECT_EQ(sm.cols, mode.sc);
                EXPECT_EQ(v.rows, mode.vr);
                EXPECT_EQ(v.cols, mode.vc);
                EXPECT_LT(relativeDifference(u * sm * ctranspose(v), a), tol);
                // Tests U'*U rather than U*U', because a trimmed U has orthonormal columns but is
                // not square: with U 5-by-3 only the 3-by-3 product is an identity. The same holds
                // for V.
                EXPECT_LT(relativeDifference(ctranspose(u) * u, eye(u.cols)), tol);
                EXPECT_LT(relativeDifference(ctranspose(v) * v, eye(v.cols)), tol);
                for (std::size_t i = 0; i < k; ++i) EXPECT_NEAR(sm(i, i).real(), expected.v[i].real(), tol);
                CallResult two = call(kSvd, 2, args);
                ASSERT_TRUE(two.ok());
                ASSERT_EQ(two.outputs.size(), 2u);
                // Asking for two outputs must give exactly the same U as asking for three, hence
                // the zero tolerance.
                EXPECT_TRUE(near(toMatrix(two.output(0)), u, 0));
            }
        }
    }
}

TEST(Svd, EmptyMatrixLeavesIdentities) {
    for (bool complex : {false, true}) {
        Matrix z = zeros(0, 3);
        // The flag is set on a matrix without elements, so the complex case is taken with no
        // values at all.
        z.complex = complex;
        Array A = toArray(z);
        CallResult r = call(kSvd, 3, {A.get()});
        ASSERT_TRUE(r.ok()) << errorId(r);
        const Matrix u = toMatrix(r.output(0)), s = toMatrix(r.output(1)), v = toMatrix(r.output(2));
        // Both sizes are unsigned, so a zero sum means that U is 0-by-0.
        EXPECT_EQ(u.rows + u.cols, 0u);
        EXPECT_EQ(s.rows, 0u);
        EXPECT_EQ(s.cols, 3u);
        // V keeps its full 3-by-3 size and is exactly the identity, as there are no rows to
        // determine it.
        EXPECT_TRUE(near(v, eye(3), 0));
        CallResult one = call(kSvd, 1, {A.get()});
        ASSERT_TRUE(one.ok());
        EXPECT_EQ(toMatrix(one.output(0)).rows, 0u);
    }
}

TEST(Svd, ErrorsInTheirOrderAndNonConvergence) {
    Array a = toArray(random(3, 2, 1)), one = scalar(1), Econ = text("Econ"), zero = scalar(0);
    Matrix bad = row({1, nan});
    Array nanA = toArray(bad), sp = sparse(random(3, 3, 2)), u8 = Array(krCreateNumericMatrix_730(2, 2, krUINT8_CLASS, krREAL));
    // Two near misses for the economy option 0: zeros that are not a scalar, and 0+1i, whose real
    // part alone is zero.
    Array zeros2 = toArray(zeros(1, 2)), czero = toArray(cplxm(1, 1, {cplx(0, 1)}));
    using Row = Refusal;
    // Rows with two faults fix the order of the checks. Sparse input with a bad option reports the
    // sparse error, so that check precedes the option check; a NaN matrix with a bad option
    // reports the option, so the scan for NaN and Inf comes after it.
    const std::vector<Row> rows = {
        {4, {a.get()}, numbered(3)},
        {1, {a.get(), zero.get(), zero.get()}, numbered(1)},
        {1, {}, numbered(2)},
        {1, {sp.get(), one.get()}, "KORVEL:svd:noSVDsparse"},
        {1, {a.get(), one.get()}, "KORVEL:svd:unknownOptionForEconomySizeDecomposition"},
        {1, {a.get(), Econ.get()}, "KORVEL:svd:unknownOptionForEconomySizeDecomposition"},
        {1, {a.get(), zeros2.get()}, "KORVEL:svd:unknownOptionForEconomySizeDecomposition"},
        {1, {a.get(), czero.get()}, "KORVEL:svd:unknownOptionForEconomySizeDecomposition"},
        {1, {nanA.get(), one.get()}, "KORVEL:svd:unknownOptionForEconomySizeDecomposition"},
        {1, {nanA.get()}, "KORVEL:svd:matrixWithNaNInf"},
        {1, {u8.get()}, "KORVEL:svd:inputType"},
    };
    expectErrors(kSvd, rows);

    for (bool complex : {false, true}) {
        Array c = toArray(random(3, 3, 5, complex));
        // Real and complex matrices go through different LAPACK routines, so each needs its own
        // forced failure. The code 2 reappears as the index in the warning; the last argument lets
        // the workspace query through first.
        LapackFailure fail(complex ? "zgesvd" : "dgesvd", 2, 1);
        CallResult r = call(kSvd, 3, {c.get()});
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(warningIds(r), std::vector<std::string>{"KORVEL:svd:svdNoConvergence"});
        EXPECT_EQ(r.warnings[0].message, "SVD did not converge at index = 2.");
        // All three outputs are still delivered along with the warning.
        EXPECT_EQ(r.outputs.size(), 3u);
    }
}

}  // namespace
}  // namespace korvel::test::num
