// linsolve: the solver each option combination names, what part of A it
// reads, its second output, and its errors.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <string>

#include "numeric_test_support.h"

namespace korvel::test::num {
namespace {

using ::testing::IsEmpty;

// Selects linsolve in call. Most tests go through the helper below; the error tests use it
// directly, since they vary the number and kind of arguments.
constexpr std::size_t kLinsolve = 87;

// An options structure with each named flag set to logical true.
Array options(const std::vector<const char*>& setFlags) {
    // An empty list gives a structure without fields, which is not the same as leaving the third
    // argument out.
    std::vector<std::pair<std::string, Array>> fields;
    for (const char* f : setFlags) fields.emplace_back(f, logicalScalar(true));
    return structOf(std::move(fields));
}

// An options structure with one field holding `value`.
Array oneField(const char* name, Array value) {
    // Unlike options, this can build a structure with a wrong field name or a value that is not
    // logical, which the error tests need.
    std::vector<std::pair<std::string, Array>> fields;
    fields.emplace_back(name, std::move(value));
    return structOf(std::move(fields));
}

// Runs linsolve on copies that live until the call returns. A null opts means two arguments are
// passed, not an empty third one; opts stays owned by the caller.
CallResult linsolve(const Matrix& a, const Matrix& b, const krArray* opts = nullptr, int nlhs = 1) {
    Array A = toArray(a), B = toArray(b);
    std::vector<const krArray*> args = {A.get(), B.get()};
    if (opts) args.push_back(opts);
    return call(kLinsolve, nlhs, args);
}

// Each combination solves the system its structure describes, reading only
// the part of A it names; the rest of A holds values that would change the
// answer if read.
TEST(Linsolve, OptionCombinationsSolveTheDeclaredSystem) {
    // The letter is the LAPACK prefix for the precision, from which the expected routine names are
    // built.
    struct Precision {
        krClassID cls;
        bool complex;
        const char* letter;
    };
    for (const Precision& p : {Precision{krDOUBLE_CLASS, true, "z"}, Precision{krDOUBLE_CLASS, false, "d"},
                               Precision{krSINGLE_CLASS, true, "c"}, Precision{krSINGLE_CLASS, false, "s"}}) {
        Matrix a = random(4, 4, 71, p.complex, p.cls);
        // The triangular cases divide by these diagonal elements, and the residual bounds further
        // down are fixed numbers, so the diagonal is strengthened.
        for (std::size_t i = 0; i < 4; ++i) a(i, i) += 6.0;
        // Rounding back to the class after the shift makes the matrix in the residual the same one
        // linsolve receives.
        a = asClass(a, p.cls);
        Matrix b = random(4, 2, 72, p.complex, p.cls);
        Matrix spd = asClass(ctranspose(a) * a, p.cls);  // Hermitian positive definite
        // Each copy of spd has one strict triangle overwritten and the diagonal kept. The POSDEF
        // cases get the copy with a spoiled lower triangle and must read the upper one; plain SYM
        // gets the other copy and must read the lower. The imaginary parts are added only for
        // complex cases, so real inputs stay real.
        Matrix garbageLower = spd, garbageUpper = spd;
        for (std::size_t j = 0; j < 4; ++j)
            for (std::size_t i = 0; i < 4; ++i) {
                if (i > j) garbageLower(i, j) = cplx(99, p.complex ? -7 : 0);
                if (i < j) garbageUpper(i, j) = cplx(-55, p.complex ? 3 : 0);
            }
        const std::string l = p.letter;
        // The complex case names the Hermitian factorization, not the complex symmetric one:
        // "rookzhetrf" for z, but "rookdsytrf" for d.
        const std::string rookFactor = "rook" + l + (p.complex ? "hetrf" : "sytrf");
        struct Case {
            const char* name;
            std::vector<const char*> flags;
            Matrix passed;        // A as handed to linsolve
            Matrix effective;     // the system that must hold: op(effective)*X = B
            std::string routine;  // a routine that must run ("" for none in particular)
            std::string absent;   // a routine that must not
        };
        // The triangular and Hessenberg cases pass the full matrix, so its undeclared part is what
        // must be ignored. TRANSA means the conjugate transpose, which is why effective uses
        // ctranspose; for spd it changes nothing. RECT forces the pivoted QR routine geqp3 even
        // though A is square. UHESS is recognized by its axpy row updates and by the absence of
        // getrf.
        const Case cases[] = {
            {"LT", {"LT"}, a, lowerTriangle(a), "", l + "getrf"},
            {"UT", {"UT"}, a, upperTriangle(a), "", l + "getrf"},
            {"LT TRANSA", {"LT", "TRANSA"}, a, ctranspose(lowerTriangle(a)), "", l + "getrf"},
            {"UT TRANSA", {"UT", "TRANSA"}, a, ctranspose(upperTriangle(a)), "", l + "getrf"},
            {"UHESS", {"UHESS"}, a, upperHessenbergPart(a), l + "axpy", l + "getrf"},
            {"UHESS TRANSA", {"UHESS", "TRANSA"}, a, ctranspose(upperHessenbergPart(a)), l + "axpy", l + "getrf"},
            {"SYM POSDEF", {"SYM", "POSDEF"}, garbageLower, spd, l + "potrf", l + "getrf"},
            {"SYM POSDEF TRANSA", {"SYM", "POSDEF", "TRANSA"}, garbageLower, spd, l + "potrf", l + "getrf"},
            {"SYM", {"SYM"}, garbageUpper, spd, rookFactor, l + "potrf"},
            {"RECT", {"RECT"}, a, a, l + "geqp3", l + "getrf"},
            {"none", {}, a, a, l + "getrf", l + "potrf"},
            {"TRANSA", {"TRANSA"}, a, ctranspose(a), l + "getrf", ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(l + " " + c.name);
            Array opts = options(c.flags);
            // The log is new for each case, so a potrf run by the POSDEF cases does not count
            // against the SYM case that follows.
            LapackLog log;
            CallResult r = linsolve(c.passed, b, opts.get());
            ASSERT_TRUE(r.ok()) << errorId(r);
            Matrix x = toMatrix(r.output(0));
            EXPECT_EQ(x.cls, p.cls);
            // The residual uses the declared system, not the matrix passed, so reading a spoiled
            // element shows up here.
            EXPECT_LT(solveResidual(c.effective, x, b), p.cls == krSINGLE_CLASS ? 1e-5 : 1e-13);
            if (!c.routine.empty()) {
                EXPECT_TRUE(log.called(c.routine)) << c.routine;
            }
            if (!c.absent.empty()) {
                EXPECT_FALSE(log.called(c.absent)) << c.absent;
            }
        }
    }
}

// Complex triangles larger than one block, with enough right-hand sides to
// be solved block by block on the split parts: only the declared triangle is
// read (the other one holds values that would spoil the residual), through
// the last, partial block, at both precisions. With one BLAS thread the
// blocks are 64 rows; with several, 16 right-hand sides take smaller blocks,
// which the test below reaches.
TEST(Linsolve, LargeComplexTrianglesWithManyRightHandSidesReadOnlyTheirTriangle) {
    // 150 rows split into blocks of 64, 64 and 22, hence three, the last one partial.
    const std::size_t n = 150, blocksOf64 = 3;
    for (const krClassID cls : {krDOUBLE_CLASS, krSINGLE_CLASS}) {
        Matrix a = random(n, n, 76, true);
        // Random triangles become ill conditioned quickly as they grow, so the diagonal is raised
        // by 4*150 = 600 to keep the residual bounds within reach.
        for (std::size_t i = 0; i < n; ++i) a(i, i) += 4.0 * static_cast<double>(n);
        a = asClass(a, cls);
        for (const std::size_t nrhs : {7, 16}) {
            // A real B with a complex A is covered too, since the solution is complex either way.
            for (const bool complexB : {true, false}) {
                const Matrix b = asClass(random(n, nrhs, 77, complexB), cls);
                for (const bool lower : {true, false}) {
                    SCOPED_TRACE(std::string(cls == krSINGLE_CLASS ? "single" : "double") + (lower ? " LT" : " UT") +
                                 (complexB ? ", complex B, " : ", ") + std::to_string(nrhs) + " columns");
                    LapackLog log;
                    // The temporary structure lives until the end of the full expression, so its
                    // pointer holds throughout the call.
                    CallResult r = linsolve(a, b, options({lower ? "LT" : "UT"}).get());
                    ASSERT_TRUE(r.ok()) << errorId(r);
                    const Matrix x = toMatrix(r.output(0));
                    EXPECT_LT(solveResidual(lower ? lowerTriangle(a) : upperTriangle(a), x, b),
                              cls == krSINGLE_CLASS ? 1e-5 : 1e-13);
                    // Each diagonal block takes one trsm call, so counting those calls counts the
                    // blocks.
                    const auto calls = log.calls();
                    const auto diagonalSolves = std::count(calls.begin(), calls.end(),
                                                           cls == krSINGLE_CLASS ? "ctrsm" : "ztrsm");
                    // Only the rerun with several BLAS threads and 16 columns may use smaller
                    // blocks, giving more than three solves. Seven columns keep the three blocks
                    // there as well.
                    if (inBlasThreadsChild() && nrhs == 16)
                        EXPECT_GT(diagonalSolves, blocksOf64);
                    else
                        EXPECT_EQ(diagonalSolves, blocksOf64);
                }
            }
        }
    }
}

TEST(Linsolve, LargeComplexTrianglesWithSeveralBlasThreads) {
    // Reruns by name pattern, so the test above must keep this prefix to be included. In that run
    // inBlasThreadsChild selects its larger block count.
    expectPassWithBlasThreads("Linsolve.LargeComplexTriangles*", 2);
}

TEST(Linsolve, WithoutOptionsATriangularMatrixStillGoesThroughLU) {
    Matrix l = lowerTriangle(random(3, 3, 73));
    for (std::size_t i = 0; i < 3; ++i) l(i, i) += 3;
    LapackLog log;
    // No options are passed and the triangle is not detected: LU must run even though substitution
    // would be enough.
    CallResult r = linsolve(l, real(3, 1, {1, 2, 3}));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(log.called("dgetrf"));
}

TEST(Linsolve, DeclaredTriangleOfARectangularMatrix) {
    // 3-by-2 lower: the leading 2-by-2 triangle and B's first two rows.
    Matrix tall = real(3, 2, {2, 50, 1, 4, 7, 7});
    CallResult r = linsolve(tall, real(3, 1, {2, 5, 100}), options({"LT", "RECT"}).get());
    ASSERT_TRUE(r.ok()) << errorId(r);
    EXPECT_TRUE(near(toMatrix(r.output(0)), real(2, 1, {1, 1}), 1e-15));
    // 2-by-3 upper: X has three rows, the last one zero.
    Matrix wide = real(2, 3, {2, 1, 9, 0, 4, 9});
    r = linsolve(wide, real(2, 1, {3, 4}), options({"UT"}).get());
    ASSERT_TRUE(r.ok()) << errorId(r);
    EXPECT_TRUE(near(toMatrix(r.output(0)), real(3, 1, {1, 1, 0}), 1e-15));
}

TEST(Linsolve, RectangularWithTransposeSolvesTheConjugateTransposeInLeastSquares) {
    // The system solved is A'*X = B, with five equations and three unknowns, so B needs as many
    // rows as A has columns.
    Matrix a = random(3, 5, 74, true);  // A' is 5-by-3
    Matrix b = random(5, 1, 75, true);
    CallResult r = linsolve(a, b, options({"RECT", "TRANSA"}).get());
    ASSERT_TRUE(r.ok()) << errorId(r);
    Matrix expected = oracle("out = la.lstsq(A.conj().T, B, rcond=None)[0]", {{"A", a}, {"B", b}});
    EXPECT_TRUE(near(toMatrix(r.output(0)), expected, 1e-12));
}

TEST(Linsolve, SecondOutputReplacesTheWarnings) {
    // rcond, in A's class, for the square solvers.
    Matrix scaled = real(2, 2, {1, 0, 0, 1e-9}, krSINGLE_CLASS);
    // Asking for the second output hands the condition to the caller, and the warning must then
    // stay away.
    CallResult r = linsolve(scaled, real(2, 1, {1, 1}, krSINGLE_CLASS), nullptr, 2);
    ASSERT_TRUE(r.ok());
    EXPECT_THAT(warningIds(r), IsEmpty());
    Matrix rc = toMatrix(r.output(1));
    EXPECT_EQ(rc.cls, krSINGLE_CLASS);
    EXPECT_NEAR(rc(0, 0).real(), 1e-9, 1e-12);
    // With one output the same call warns.
    r = linsolve(scaled, real(2, 1, {1, 1}, krSINGLE_CLASS));
    EXPECT_EQ(warningIds(r), std::vector<std::string>{"KORVEL:nearlySingularMatrix"});
    // The rank, as a double, for the least-squares solver.
    Matrix rankOne = real(3, 2, {1, 2, 2, 4, 3, 6}, krSINGLE_CLASS);
    r = linsolve(rankOne, real(3, 1, {1, 2, 3}, krSINGLE_CLASS), nullptr, 2);
    ASSERT_TRUE(r.ok());
    EXPECT_THAT(warningIds(r), IsEmpty());
    EXPECT_TRUE(near(toMatrix(r.output(1)), real(1, 1, {1}), 0));
    r = linsolve(rankOne, real(3, 1, {1, 2, 3}, krSINGLE_CLASS));
    EXPECT_EQ(warningIds(r), std::vector<std::string>{"KORVEL:rankDeficientMatrix"});
}

TEST(Linsolve, HessenbergPivotsAndEstimates) {
    // A negative rcond means that no exact value is expected, only a positive one.
    struct Case {
        const char* name;
        Matrix a;
        double rcond;
    };
    // In the first case 4 replaces 1 as pivot, and the update leaves 2 - 5/4 = 0.75 in the next
    // column, so 8 is exchanged up as well. In the second the pivots are 2, 4 and 8, and the
    // expected 0.25 matches the smallest over the largest, 2/8; the reciprocal condition in the
    // 1-norm would be 1/(10*0.5) = 0.2.
    const Case cases[] = {
        // Neighbour pivoting brings the larger subdiagonal element up.
        {"exchange", real(3, 3, {1, 2, 3, 4, 5, 6, 0, 8, 9}), -1},
        // A zero subdiagonal element: no exchange, no update.
        {"zero subdiagonal", real(3, 3, {2, 1, 1, 0, 4, 1, 0, 0, 8}), 0.25},
        // A zero pivot no exchange removes.
        {"zero pivot", real(2, 2, {0, 1, 0, 1}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix b = zeros(c.a.rows, 1);
        for (std::size_t i = 0; i < b.rows; ++i) b(i, 0) = double(i + 1);
        // With two outputs the singular case still succeeds and reports its estimate as 0.
        CallResult r = linsolve(c.a, b, options({"UHESS"}).get(), 2);
        ASSERT_TRUE(r.ok()) << errorId(r);
        const double rc = toMatrix(r.output(1))(0, 0).real();
        if (c.rcond >= 0) {
            EXPECT_EQ(rc, c.rcond);
        }
        Matrix x = toMatrix(r.output(0));
        if (c.rcond == 0) {
            // Back substitution with b = (1, 2) gives 2 for the second unknown and then (1 - 2)/0
            // for the first. The check asks only that the two are not both finite.
            EXPECT_FALSE(std::isfinite(x(0, 0).real()) && std::isfinite(x(1, 0).real()));
        } else {
            EXPECT_LT(solveResidual(c.a, x, b), 1e-14);
            EXPECT_GT(rc, 0);
        }
    }
}

TEST(Linsolve, MixedPrecisionRunsInSingle) {
    CallResult r = linsolve(real(2, 2, {2, 0, 0, 4}), real(2, 1, {2, 4}, krSINGLE_CLASS));
    ASSERT_TRUE(r.ok());
    // The quotients 2/2 and 4/4 are exact in single, so no tolerance is needed.
    EXPECT_TRUE(near(toMatrix(r.output(0)), real(2, 1, {1, 1}, krSINGLE_CLASS), 0));
}

// Every solver linsolve can name, on empty systems: nothing to solve, no
// warning, and no routine refusing its sizes (the reference LAPACK stops the
// process on an illegal argument, so the rerun below covers that too).
TEST(LinsolveEmpty, EverySolverAcceptsEmptySystems) {
    // x is the expected result: an empty system still fixes the shape of X.
    struct Case {
        std::vector<const char*> flags;
        Matrix a, b, x;
    };
    // X has as many rows as op(A) has columns. A 0-by-3 matrix therefore gives a 3-by-2 zero
    // solution, and a 3-by-0 matrix under TRANSA, being 0-by-3 once transposed, gives 3-by-1.
    const Case cases[] = {
        {{}, zeros(0, 0), zeros(0, 2), zeros(0, 2)},
        {{"LT"}, zeros(0, 0), zeros(0, 2), zeros(0, 2)},
        {{"UT", "TRANSA"}, zeros(0, 0), zeros(0, 1), zeros(0, 1)},
        {{"UHESS"}, zeros(0, 0), zeros(0, 2), zeros(0, 2)},
        {{"SYM"}, zeros(0, 0), zeros(0, 1), zeros(0, 1)},
        {{"SYM", "POSDEF"}, zeros(0, 0), zeros(0, 2), zeros(0, 2)},
        {{"RECT"}, zeros(0, 3), zeros(0, 2), zeros(3, 2)},
        {{"RECT", "TRANSA"}, zeros(3, 0), zeros(0, 1), zeros(3, 1)},
        {{"TRANSA"}, asClass(zeros(0, 0), krSINGLE_CLASS), asClass(zeros(0, 2), krSINGLE_CLASS),
         asClass(zeros(0, 2), krSINGLE_CLASS)},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const char* f : c.flags) name += std::string(f) + " ";
        SCOPED_TRACE(name);
        Array opts = options(c.flags);
        CallResult r = linsolve(c.a, c.b, opts.get());
        ASSERT_TRUE(r.ok()) << errorId(r);
        EXPECT_TRUE(near(toMatrix(r.output(0)), c.x, 0));
        EXPECT_THAT(warningIds(r), IsEmpty());
    }
}

// These cases have a suite name of their own so that the pattern can select them without the rest
// of the linsolve tests.
TEST(LinsolveEmpty, PassWithTheReferenceLapack) { expectPassWithReferenceLapack("LinsolveEmpty.*"); }

TEST(Linsolve, Errors) {
    Array m22 = toArray(real(2, 2, {4, 1, 1, 3}));
    // Symmetric but indefinite, with eigenvalues 3 and -1: Cholesky meets 1 - 4 = -3 at the second
    // pivot.
    Array notPd = toArray(real(2, 2, {1, 2, 2, 1}));
    Array m23 = toArray(real(2, 3, {1, 2, 3, 4, 5, 6}));
    Array v2 = toArray(real(2, 1, {1, 1}));
    Array v3 = toArray(real(3, 1, {1, 1, 1}));
    Array i22 = toArray(real(2, 2, {1, 2, 3, 4}, krINT32_CLASS));
    Array nd = ndZeros({2, 2, 2});
    Array sp = sparse(real(2, 2, {1, 0, 0, 1}));
    Array dbl = scalar(1);
    // Field names are case sensitive, so lt is unknown and not another spelling of LT.
    Array lowerCase = oneField("lt", logicalScalar(true));
    // The name is valid but the value is a double 1; only a logical is accepted.
    Array doubleValue = oneField("LT", scalar(1));
    Array posdefOnly = options({"POSDEF"});
    Array uhessRect = options({"UHESS", "RECT"});
    Array ltUt = options({"LT", "UT"});
    Array symRect = options({"SYM", "RECT"});
    Array symPosdef = options({"SYM", "POSDEF"});
    // A structure without fields selects the square solver: the 2-by-3 matrix is refused with it,
    // whereas a rectangular matrix without a third argument is solved by least squares.
    Array noFields = emptyStruct();
    struct Case {
        const char* name;
        int nlhs;
        std::vector<const krArray*> args;
        std::string id;
    };
    const std::string combination = "KORVEL:linsolve:CombinationOfFieldsNotCurrentlySupported";
    const Case cases[] = {
        {"three outputs", 3, {m22.get(), v2.get()}, numbered(3)},
        {"four inputs", 1, {m22.get(), v2.get(), noFields.get(), noFields.get()}, numbered(1)},
        {"one input", 1, {m22.get()}, numbered(2)},
        {"integer", 1, {i22.get(), v2.get()}, "KORVEL:linsolve:inputType"},
        {"N-D", 1, {nd.get(), v2.get()}, "KORVEL:linsolve:inputDim"},
        {"sparse", 1, {sp.get(), v2.get()}, "KORVEL:linsolve:sparseNotSupported"},
        {"options a number", 1, {m22.get(), v2.get(), dbl.get()}, "KORVEL:linsolve:thirdArgumentMustBeStructure"},
        {"lower-case field", 1, {m22.get(), v2.get(), lowerCase.get()}, "KORVEL:linsolve:unknownInThirdArguments"},
        {"double field value", 1, {m22.get(), v2.get(), doubleValue.get()},
         "KORVEL:linsolve:fieldInStructureMustContainLogical"},
        {"POSDEF alone", 1, {m22.get(), v2.get(), posdefOnly.get()}, combination},
        {"UHESS RECT", 1, {m22.get(), v2.get(), uhessRect.get()}, combination},
        {"LT UT", 1, {m22.get(), v2.get(), ltUt.get()}, combination},
        {"SYM RECT", 1, {m22.get(), v2.get(), symRect.get()}, combination},
        {"not positive definite", 1, {notPd.get(), v2.get(), symPosdef.get()}, numbered(11)},
        {"no fields, not square", 1, {m23.get(), v2.get(), noFields.get()}, numbered(6)},
        {"sizes disagree", 1, {m22.get(), v3.get()}, numbered(10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Uses call directly because the helper always passes A and B and could not form the
        // one-input and four-input cases.
        EXPECT_EQ(errorId(call(kLinsolve, c.nlhs, c.args)), c.id);
    }
}

TEST(Linsolve, ErrorTexts) {
    Array m22 = toArray(real(2, 2, {4, 1, 1, 3}));
    Array v2 = toArray(real(2, 1, {1, 1}));
    Array i22 = toArray(real(2, 2, {1, 2, 3, 4}, krINT32_CLASS));
    // Passed as the second argument here and as the first in the identifier test, so the dimension
    // check is seen to cover both.
    Array nd = ndZeros({2, 2, 2});
    Array sp = sparse(real(2, 2, {1, 0, 0, 1}));
    Array dbl = scalar(1);
    Array unknown = oneField("Lt", logicalScalar(true));
    // Text under a valid field name reaches the check on the value, while Lt above fails on the
    // name.
    Array notLogical = oneField("UT", text("yes"));
    Array posdefOnly = options({"POSDEF"});
    struct Case {
        std::vector<const krArray*> args;
        std::string message;
    };
    const Case cases[] = {
        {{i22.get(), v2.get()}, "First and second arguments must be single or double."},
        {{m22.get(), nd.get()}, "First and second arguments must be 2D."},
        {{sp.get(), v2.get()}, "Linsolve is currently not supported for sparse inputs"},
        {{m22.get(), v2.get(), dbl.get()}, "Third argument must be a structure array."},
        {{m22.get(), v2.get(), notLogical.get()}, "Structure field must contain logical scalar."},
        {{m22.get(), v2.get(), unknown.get()}, "Unknown field in the structure array input."},
        {{m22.get(), v2.get(), posdefOnly.get()},
         "The option selected by the combination of fields in the structure array\nis currently not supported."},
    };
    for (const Case& c : cases) {
        CallResult r = call(kLinsolve, 1, c.args);
        // Must stop here on success, since the next line reads through r.error.
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error->message, c.message);
    }
}

}  // namespace
}  // namespace korvel::test::num
