// mtimes and the product with transposed operands: every shape class of the
// dense kernel (dot, gemv, gemm) for real and complex, single and double
// operands against a reference product and numpy; the exactly symmetric or
// Hermitian Gram products; the by-name paths; the errors; kfMatrixMult.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "libkr_host.h"
#include "factor_test_support.h"
#include "numeric_test_support.h"

namespace korvel::test::num {
namespace {


// The arrays are temporaries whose raw pointers go into the call; they live until the full
// expression ends, so they outlast it. A failed call is recorded without stopping the test, and an
// empty Matrix comes back because there is no output to read.
Matrix product(const Matrix& a, const Matrix& b) {
    CallResult r = call(kMtimes, 1, {toArray(a).get(), toArray(b).get()});
    EXPECT_TRUE(r.ok()) << errorId(r);
    return r.ok() ? toMatrix(r.output(0)) : Matrix();
}

// Changes only the class tag of its own copy. The values are not rounded to that class, so a
// comparison in single needs a tolerance that covers the rounding.
Matrix expectedOf(Matrix m, krClassID cls) {
    m.cls = cls;
    return m;
}

// op(x) for a transpose code side: 0 none, 1 plain, 2 conjugate.
Matrix op(const Matrix& x, int kind) { return kind == 0 ? x : kind == 1 ? transpose(x) : ctranspose(x); }

// Transpose kinds of the two operands, in the numbering that op() takes.
struct CodeKinds {
    int a, b;
};
// Indexed directly by the transpose code, which equals 3*a + b: code 6 is {2, 0}, A'*B, and code 5
// is {1, 2}, A.'*B'. Entry 0, with neither side transposed, only keeps the index equal to the
// code.
constexpr CodeKinds kCodes[9] = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}};

TEST(Mtimes, EveryKernelShapeMatchesTheReference) {
    struct Shape {
        std::size_t m, k, n;
    };
    // Sizes of an m-by-k times k-by-n product: a dot product, row times matrix, matrix times
    // column, a general product, and an outer product whose inner dimension is 1 although neither
    // operand is a scalar.
    const Shape shapes[] = {{1, 5, 1}, {1, 4, 3}, {4, 3, 1}, {5, 4, 6}, {2, 1, 3}};
    for (krClassID cls : {krDOUBLE_CLASS, krSINGLE_CLASS}) {
        for (const Shape& s : shapes) {
            // The two bits of cx choose which operands are complex: bit 1 for a, bit 2 for b. So 0
            // is real by real, 1 complex by real, 2 real by complex and 3 complex by complex. The
            // seeds move with cx, so the data changes too.
            for (int cx = 0; cx < 4; ++cx) {
                const Matrix a = random(s.m, s.k, 11 + cx, cx & 1, cls);
                const Matrix b = random(s.k, s.n, 23 + cx, cx & 2, cls);
                const Matrix c = product(a, b);
                EXPECT_TRUE(near(c, expectedOf(a * b, cls), tolOf(cls)))
                    << s.m << "x" << s.k << "x" << s.n << " complexity " << cx << " class " << cls;
            }
        }
    }
}

TEST(Mtimes, AgreesWithNumpy) {
    const Matrix a = random(6, 4, 3, true);
    const Matrix b = random(4, 5, 4, false);
    // The single pair has its own tolerance, 1e-5 against 1e-12, and the numpy result is tagged
    // single before the comparison.
    const Matrix as = random(3, 7, 5, true, krSINGLE_CLASS);
    const Matrix bs = random(7, 2, 6, true, krSINGLE_CLASS);
    EXPECT_TRUE(near(product(a, b), oracle("out = a @ b", {{"a", a}, {"b", b}}), 1e-12));
    EXPECT_TRUE(near(product(as, bs), expectedOf(oracle("out = a @ b", {{"a", as}, {"b", bs}}), krSINGLE_CLASS), 1e-5));
}

TEST(Mtimes, EmptyInnerDimensionGivesRealZerosOfTheFirstClass) {
    // A 3-by-0 times a 0-by-4 is 3-by-4, and each element is a sum over no terms, hence 0. The
    // second operand is flagged complex to show that the flag does not reach the result.
    Matrix c = product(zeros(3, 0, krSINGLE_CLASS), asComplex(zeros(0, 4, krSINGLE_CLASS)));
    EXPECT_EQ(c.rows, 3u);
    EXPECT_EQ(c.cols, 4u);
    EXPECT_EQ(c.cls, krSINGLE_CLASS);
    EXPECT_FALSE(c.complex);
    for (auto& x : c.v) EXPECT_EQ(x, cplx(0));
    // Here an outer dimension is empty instead: 0-by-3 times 3-by-4 must keep its four columns.
    c = product(zeros(0, 3), random(3, 4, 1));
    EXPECT_EQ(c.rows, 0u);
    EXPECT_EQ(c.cols, 4u);
}

TEST(Mtimes, ComplexOperandsWhoseImaginaryPartCancelsGiveARealResult) {
    // (1+i)*(1-i) = 2: the all-zero imaginary part is dropped.
    Matrix a = cplxm(1, 2, {cplx(1, 1), cplx(0, 0)});
    // The second pair of elements, 0 and 5, adds nothing to the sum. It makes the inner dimension
    // 2, so that neither operand is a scalar.
    Matrix b = cplxm(2, 1, {cplx(1, -1), cplx(5, 0)});
    const Matrix c = product(a, b);
    EXPECT_FALSE(c.complex);
    EXPECT_EQ(c(0, 0), cplx(2, 0));
}

TEST(Mtimes, ScalarOperandsGoElementwiseForEveryClass) {
    // Each class has its own entry point: the floating-point one here, then integer and logical
    // below. The zero tolerance asks for exact values.
    CallResult r = call(kMtimes, 1, {toArray(real(2, 2, {1, 2, 3, 4})).get(), scalar(3).get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    EXPECT_TRUE(near(toMatrix(r.output(0)), real(2, 2, {3, 6, 9, 12}), 0));

    // The scalar comes first this time, and the result has to stay int8.
    r = call(kMtimesInteger, 1, {scalar(2, krINT8_CLASS).get(), toArray(real(1, 3, {1, 2, 3}, krINT8_CLASS)).get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    EXPECT_EQ(krGetClassID(r.output(0)), krINT8_CLASS);
    EXPECT_TRUE(near(toMatrix(r.output(0)), real(1, 3, {2, 4, 6}, krINT8_CLASS), 0));

    r = call(kMtimesLogical, 1, {logicalScalar(true).get(), logicalScalar(true).get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    EXPECT_EQ(krGetScalar(r.output(0)), 1.0);
}

TEST(Mtimes, ErrorsAndTheirOrder) {
    // The table below holds raw pointers, so these arrays must stay alive until expectErrors has
    // run.
    Array m = toArray(random(2, 2, 1));
    Array i8 = toArray(real(2, 2, {1, 2, 3, 4}, krINT8_CLASS));
    Array lg(krCreateLogicalMatrix_730(2, 2));
    Array nd = ndZeros({2, 2, 2});
    Array sp = sparse(random(2, 2, 2));
    Array sg = toArray(random(2, 2, 3, false, krSINGLE_CLASS));
    Array tall = toArray(random(3, 2, 4));
    Array zero = scalar(0), nine = scalar(9), nan = scalar(NAN);
    using Case = EntryRefusal;
    const std::string badCode = "The transpose code must be an integer from 1 to 8.";
    // Some rows carry two faults and so fix which check comes first: kMtimes with two outputs and
    // one input reports the output count, numbered(3), not the missing input, numbered(2). The
    // codes 0 and 9 lie just outside the accepted range, and NaN must fail the same check.
    const std::vector<Case> cases = {
        {kMtimes, 2, {m.get(), m.get()}, numbered(3), ""},
        {kMtimes, 1, {m.get(), m.get(), m.get()}, numbered(1), ""},
        {kMtimes, 1, {m.get()}, numbered(2), ""},
        {kMtimes, 2, {m.get()}, numbered(3), ""},
        {kMtimes, 1, {m.get(), tall.get()}, numbered(12), ""},
        {kMtimes, 1, {nd.get(), m.get()}, "KORVEL:mtimes:inputsMustBe2D",
         "Inputs must be 2-D, or at least one input must be scalar."},
        {kMtimes, 1, {sp.get(), sg.get()}, "KORVEL:mtimes:sparseSingleNotSupported",
         "MTIMES is not supported for one sparse input and one single input."},
        {kMtimesInteger, 1, {i8.get(), i8.get()}, "KORVEL:mtimes:integerNotSupported",
         "MTIMES is not fully supported for integer classes. At least one input must be scalar."},
        {kMtimesLogical, 1, {lg.get(), lg.get()}, "KORVEL:mtimes:logicalInputsMustBeScalar",
         "Both logical inputs must be scalar."},
        {kMtimesTransposed, 1, {m.get(), m.get()}, numbered(2), ""},
        {kMtimesTransposed, 1, {m.get(), m.get(), zero.get()}, "KORVEL:mtimes:badTransposeCode", badCode},
        {kMtimesTransposed, 1, {m.get(), m.get(), nine.get()}, "KORVEL:mtimes:badTransposeCode", badCode},
        {kMtimesTransposed, 1, {m.get(), m.get(), nan.get()}, "KORVEL:mtimes:badTransposeCode", badCode},
    };
    expectErrors(cases);
}

// ------------------------------------------------------ transposed operands
Matrix transposedProduct(const krArray* a, const krArray* b, int code) {
    // Takes array pointers rather than Matrix values, so that a caller can pass the very same
    // array as both operands, as the Gram tests do. The code travels as a third array argument.
    Array c = scalar(code);
    CallResult r = call(kMtimesTransposed, 1, {a, b, c.get()});
    EXPECT_TRUE(r.ok()) << errorId(r) << " code " << code;
    return r.ok() ? toMatrix(r.output(0)) : Matrix();
}

// Two complex matrices of about order 100 (large enough for the copies) are
// multiplied on interleaved copies; where memory does not allow the copies
// (a limit just above one part of the result) the real products of split
// storage give the same result. Odd sizes leave partial vectors at the end
// of each copy.
TEST(Mtimes, ComplexProductsAgreeWithOrWithoutInterleavedCopies) {
    const std::size_t m = 101, k = 97, n = 103;
    for (krClassID cls : {krDOUBLE_CLASS, krSINGLE_CLASS}) {
        const Matrix a = random(m, k, 51, true, cls), b = random(k, n, 52, true, cls);
        // With the conjugate transpose of a as first operand, code 6 undoes it, (a')'*b = a*b, so
        // one reference serves both the plain and the transposed call.
        const Matrix aT = ctranspose(a);
        const Matrix expected = expectedOf(a * b, cls);
        // Bytes of the real or the imaginary part of the result: 101*103*8 = 83224 for double. An
        // interleaved copy of a would take 2*101*97*8 = 156752 bytes, well over the limit of 83224
        // + 64.
        const std::size_t onePart = m * n * (cls == krSINGLE_CLASS ? sizeof(float) : sizeof(double));
        const auto A = toArray(a), AT = toArray(aT), B = toArray(b);
        for (const std::size_t limit : {std::size_t{0}, onePart + 64}) {
            // The operands were built before this point, so the limit bears on the two products
            // and not on the setup. A limit of 0 means no limit.
            korvel::kr::setAllocationLimit(limit);
            const CallResult r = call(kMtimes, 1, {A.get(), B.get()});
            const Matrix fused = transposedProduct(AT.get(), B.get(), 6);  // A'*B
            // Lifted before the first assertion: ASSERT_TRUE leaves the test at once, and a limit
            // still in force would carry over into later tests.
            korvel::kr::setAllocationLimit(0);
            ASSERT_TRUE(r.ok()) << errorId(r);
            const Matrix plain = toMatrix(r.output(0));
            EXPECT_TRUE(near(plain, expected, tolOf(cls))) << "class " << cls << " limit " << limit;
            EXPECT_TRUE(near(fused, expected, tolOf(cls))) << "class " << cls << " limit " << limit;
        }
    }
}

TEST(MtimesTransposed, EveryCodeMatchesTheExplicitProduct) {
    for (krClassID cls : {krDOUBLE_CLASS, krSINGLE_CLASS}) {
        for (int code = 1; code <= 8; ++code) {
            // For code 6 this gives ka = 2 and kb = 0. The loop starts at 1 because entry 0 is not
            // a valid code.
            const auto [ka, kb] = kCodes[code];
            // Shapes chosen so that op(A) is 4-by-3 and op(B) is 3-by-5,
            // then a row and a column result.
            struct Shape {
                std::size_t m, k, n;
            };
            for (Shape s : {Shape{4, 3, 5}, Shape{1, 3, 5}, Shape{4, 3, 1}, Shape{1, 6, 1}}) {
                for (int cx = 0; cx < 4; ++cx) {
                    const Matrix opA = random(s.m, s.k, 31 + code, cx & 1, cls);
                    const Matrix opB = random(s.k, s.n, 41 + code, cx & 2, cls);
                    // The wanted op(A) is drawn first and the operand derived from it, so the
                    // inner sizes agree for each code. For shape 4x3x5 with code 6, a is 3-by-4
                    // and b is 3-by-5.
                    const Matrix a = op(opA, ka == 2 ? 2 : ka);  // op(op(x)) = x for both kinds
                    const Matrix b = op(opB, kb == 2 ? 2 : kb);
                    const Matrix c = transposedProduct(toArray(a).get(), toArray(b).get(), code);
                    EXPECT_TRUE(near(c, expectedOf(op(a, ka) * op(b, kb), cls), tolOf(cls)))
                        << "code " << code << " shape " << s.m << "x" << s.k << "x" << s.n << " cx " << cx;
                }
            }
        }
    }
}

// Compares with != and no tolerance, so a difference in the last bit fails, and so does a NaN. The
// matrix must be square, because c(j, i) is read for each c(i, j).
bool exactlyHermitian(const Matrix& c, bool conjugate) {
    for (std::size_t i = 0; i < c.rows; ++i) {
        if (conjugate && c(i, i).imag() != 0) return false;
        for (std::size_t j = 0; j < c.cols; ++j) {
            const cplx mirror = conjugate ? std::conj(c(j, i)) : c(j, i);
            if (c(i, j) != mirror) return false;
        }
    }
    return true;
}

TEST(MtimesTransposed, GramProductsAreExactlyHermitianAlsoThroughASharedCopy) {
    struct Case {
        std::size_t m, n;
        krClassID cls;
    };
    // The larger shape spans several tiles of the in-place antisymmetrisation.
    for (Case k : {Case{7, 5, krDOUBLE_CLASS}, Case{7, 5, krSINGLE_CLASS}, Case{40, 70, krDOUBLE_CLASS},
                   Case{40, 70, krSINGLE_CLASS}}) {
        const Matrix a = random(k.m, k.n, 77, true, k.cls);
        Array arr = toArray(a);
        // A second array over the same values, so the operands differ as pointers. The result must
        // be exactly symmetric in that case as well.
        Array shared(krCreateSharedDataCopy(arr.get()));
        for (const krArray* second : {static_cast<const krArray*>(arr.get()), static_cast<const krArray*>(shared.get())}) {
            // These codes transpose exactly one side, so a non-square matrix can be multiplied
            // with itself: for the 7-by-5 case, codes 1 and 2 give 7-by-7, codes 3 and 6 give
            // 5-by-5.
            for (int code : {1, 2, 3, 6}) {
                const Matrix c = transposedProduct(arr.get(), second, code);
                // Codes 2 and 6 conjugate one side, which makes the product Hermitian; 1 and 3
                // transpose without conjugating, so it is only symmetric.
                const bool conjugate = code == 2 || code == 6;
                EXPECT_TRUE(exactlyHermitian(c, conjugate)) << "code " << code << " class " << k.cls;
                const auto [ka, kb] = kCodes[code];
                EXPECT_TRUE(near(c, expectedOf(op(a, ka) * op(a, kb), k.cls), 10 * tolOf(k.cls))) << "code " << code;
            }
        }
        // A real Gram product is exactly symmetric too.
        Array r = toArray(random(6, 4, 78, false, k.cls));
        // For a real result conjugation changes nothing, so the Hermitian check amounts to exact
        // symmetry.
        EXPECT_TRUE(exactlyHermitian(transposedProduct(r.get(), r.get(), 6), true));
    }
}

TEST(MtimesTransposed, RowVectorWithItself) {
    const Matrix x = cplxm(1, 3, {cplx(1, 2), cplx(-3, 1), cplx(0.5, -4)});
    Array arr = toArray(x);
    // x*x' is the sum of squared magnitudes, real.
    const Matrix hermitian = transposedProduct(arr.get(), arr.get(), 2);
    EXPECT_FALSE(hermitian.complex);
    // Squared magnitudes, element by element: 5 + 10 + 16.25 = 31.25.
    EXPECT_DOUBLE_EQ(hermitian(0, 0).real(), 1 + 4 + 9 + 1 + 0.25 + 16);
    // x*x.' is the complex sum of squares.
    const Matrix plain = transposedProduct(arr.get(), arr.get(), 1);
    cplx sum = 0;
    // Without conjugation the squares are -3+4i, 8-6i and -15.75-4i, which add up to -10.75-6i.
    for (auto& v : x.v) sum += v * v;
    EXPECT_NEAR(std::abs(plain(0, 0) - sum), 0, 1e-12);
}

TEST(MtimesTransposed, OperandsTheFusedPathRefusesGoByName) {
    // A scalar, an integer matrix and an empty operand give what transposing
    // and multiplying explicitly gives; disagreeing sizes the product's error.
    Array s = scalar(2);
    Array m = toArray(real(2, 3, {1, 2, 3, 4, 5, 6}));
    // Value lists are read row by row: m is [1 2 3; 4 5 6], so 2*m' is [2 8; 4 10; 6 12].
    EXPECT_TRUE(near(transposedProduct(s.get(), m.get(), 2), real(3, 2, {2, 8, 4, 10, 6, 12}), 0));
    Array i8 = toArray(real(2, 2, {1, 2, 3, 4}, krINT8_CLASS));
    EXPECT_TRUE(near(transposedProduct(i8.get(), s.get(), 6), real(2, 2, {2, 6, 4, 8}, krINT8_CLASS), 0));
    Array e = toArray(zeros(0, 3));
    // Code 3 is e.'*e, a 3-by-0 times a 0-by-3, so two empty operands give a full 3-by-3 result.
    const Matrix ee = transposedProduct(e.get(), e.get(), 3);
    EXPECT_EQ(ee.rows, 3u);
    EXPECT_EQ(ee.cols, 3u);
    // Code 4 transposes both sides, giving 3-by-2 times 3-by-2, whose inner sizes 2 and 3
    // disagree.
    CallResult r = call(kMtimesTransposed, 1, {m.get(), m.get(), scalar(4).get()});
    EXPECT_EQ(errorId(r), numbered(12));
}

// ---------------------------------------------------------- kfMatrixMult
using MatrixMult = void (*)(const krArray*, const krArray*, krArray*);

// The function is looked up by name and called through a plain pointer. It returns nothing: the
// product goes into the array the caller passes as third argument, and refusals arrive as
// exceptions.
TEST(MatrixMult, ExportedProductChecksWhatItIsGiven) {
    auto fn = reinterpret_cast<MatrixMult>(numfactor().symbol("kfMatrixMult"));
    ASSERT_NE(fn, nullptr);
    const Matrix a = random(3, 4, 5, true), b = random(4, 2, 6);
    Array aa = toArray(a), bb = toArray(b);
    // A real C for a complex product gains its imaginary part.
    Array c(krCreateDoubleMatrix_730(3, 2, krREAL));
    fn(aa.get(), bb.get(), c.get());
    EXPECT_TRUE(near(toMatrix(c.get()), a * b, 1e-12));

    // Returns the identifier of the error raised, or an empty string when the call succeeds, so
    // that a missing error shows up as a mismatch.
    auto raised = [&](const krArray* x, const krArray* y, krArray* z) -> std::string {
        try {
            fn(x, y, z);
        } catch (const korvel::kr::Error& e) {
            return e.identifier();
        }
        return "";
    };
    // The product of aa and bb is 3-by-2, so only the size of this target is at fault.
    Array wrongSize(krCreateDoubleMatrix_730(2, 2, krREAL));
    Array single = toArray(random(4, 2, 6, false, krSINGLE_CLASS));
    Array i8 = toArray(real(3, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, krINT8_CLASS));
    EXPECT_EQ(raised(aa.get(), bb.get(), wrongSize.get()), numbered(10));
    EXPECT_EQ(raised(aa.get(), single.get(), c.get()), "KORVEL:mtimes:MixedClassNotSupport");
    EXPECT_EQ(raised(i8.get(), bb.get(), c.get()), "KORVEL:mtimes:MixedClassNotSupport");
    // Both the inner sizes (2 against 4) and the size of c are wrong here; the inner sizes must be
    // reported first.
    EXPECT_EQ(raised(bb.get(), bb.get(), c.get()), numbered(12));
}

}  // namespace
}  // namespace korvel::test::num
