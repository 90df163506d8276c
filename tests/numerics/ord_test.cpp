// ordeig, ordschur and ordqz: eigenvalues in diagonal order, reordered
// decompositions that still hold with the chosen cluster leading, keywords,
// cluster vectors, the success flag and the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "eig_test_support.h"
#include "factor_test_support.h"
#include "numeric_test_support.h"

namespace korvel::test::num {
namespace {


Matrix column(std::initializer_list<double> v) {
    return real(v.size(), 1, v);
}

// Passes one argument for a matrix and two for a pencil. S is declared outside the if because args
// holds bare pointers, which must stay valid until the call returns. A refusal is thrown, so a
// test stops there instead of comparing a missing result.
Matrix eigenvaluesOf(const Matrix& t, const Matrix* s = nullptr) {
    Array T = toArray(t);
    Array S = s ? toArray(*s) : Array();
    std::vector<const krArray*> args{T.get()};
    if (s) args.push_back(S.get());
    CallResult r = call(kOrdeig, 1, args);
    if (!r.ok()) throw std::runtime_error("ordeig raised " + errorId(r));
    return toMatrix(r.output(0));
}

// A = Q*T0*Q' with known eigenvalues on T0's diagonal and Q orthogonal.
Matrix withEigenvalues(const std::vector<double>& lambda, unsigned seed) {
    // A similarity transform keeps eigenvalues, so the product has exactly lambda up to rounding.
    // The random entries above the diagonal make the matrix non-normal, which gives a reordering
    // real work to do.
    const std::size_t n = lambda.size();
    Matrix t0 = random(n, n, seed);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = j + 1; i < n; ++i) t0(i, j) = 0;
        t0(j, j) = lambda[j];
    }
    // s + s' is symmetric, so its eigenvectors can be taken orthonormal and transpose(q) serves as
    // the inverse of q. The seed is shifted by one so that q does not come from the same numbers
    // as t0.
    Matrix s = random(n, n, seed + 1);
    Array S = toArray(s + transpose(s));
    CallResult r = call(kEig, 2, {S.get()});
    const Matrix q = toMatrix(r.output(0));
    return q * t0 * transpose(q);
}

TEST(Ordeig, BlocksPencilsAndShapes) {
    // The block has trace 2 and determinant 1*1 - 2*(-3) = 7, so its eigenvalues are 1 ±
    // i*sqrt(6). The one with the positive imaginary part is expected first, and the second must
    // be its exact conjugate.
    const Matrix block = eigenvaluesOf(real(2, 2, {1, 2, -3, 1}));
    EXPECT_NEAR(block.v[0].real(), 1, 1e-15);
    EXPECT_NEAR(block.v[0].imag(), std::sqrt(6.0), 1e-14);
    EXPECT_EQ(block.v[1], std::conj(block.v[0]));
    // The nonzero subdiagonal makes this one 2-by-2 block, although its eigenvalues are real: x^2
    // - 4x + 3 has the roots 1 and 3.
    EXPECT_TRUE(near(eigenvaluesOf(real(2, 2, {2, 1, 1, 2})), column({1, 3}), 1e-15));
    // A triangular input has its eigenvalues on the diagonal, so tolerance 0 asks for them
    // unchanged and in diagonal order, not sorted.
    EXPECT_TRUE(near(eigenvaluesOf(real(3, 3, {4, 1, 2, 0, -1, 5, 0, 0, 7})), column({4, -1, 7}), 0));
    const Matrix single = eigenvaluesOf(real(1, 1, {3}, krSINGLE_CLASS));
    EXPECT_EQ(single.cls, krSINGLE_CLASS);
    EXPECT_EQ(eigenvaluesOf(zeros(0, 0)).rows, 0u);

    // The diagonal order of a real Schur form and of a complex pencil.
    const Matrix a = random(6, 6, 3), b = random(6, 6, 4);
    // The word "real" selects the real form for qr, which may contain 2-by-2 blocks; qc omits it
    // and is treated below as a complex, fully triangular pencil.
    Array A = toArray(a), B = toArray(b), realWord = text("real");
    CallResult s = call(kSchur, 1, {A.get()});
    CallResult qr = call(kQz, 2, {A.get(), B.get(), realWord.get()});
    CallResult qc = call(kQz, 2, {A.get(), B.get()});
    ASSERT_TRUE(s.ok() && qr.ok() && qc.ok());
    const std::vector<Matrix> expected = oracleBatch({"la.eigvals(A)", "sla.eigvals(A, B)"}, {{"A", a}, {"B", b}});
    // Compares without regard to order, since the oracle lists eigenvalues in its own order. An
    // expected value matches if some computed one lies within 1e-9 of it, relative to max(1, |e|).
    // A match is not used up, so this relies on the eigenvalues being well apart.
    auto sameSet = [](const Matrix& x, const Matrix& y) {
        if (x.v.size() != y.v.size()) return false;
        for (const auto& e : y.v) {
            bool found = false;
            for (const auto& f : x.v) found = found || std::abs(e - f) < 1e-9 * std::max(1.0, std::abs(e));
            if (!found) return false;
        }
        return true;
    };
    const Matrix ts = toMatrix(s.output(0));
    const Matrix es = eigenvaluesOf(ts);
    EXPECT_TRUE(sameSet(es, expected[0]));
    for (std::size_t k = 0; k < 6; ++k) {
        // Row k is a 1-by-1 block when the subdiagonal entries below and to the left of its
        // diagonal entry are both zero. The tests on k come first to keep the indices inside the
        // matrix at both ends. If ts(2, 1) is nonzero, k = 1 and k = 2 are skipped, because the
        // diagonal of a 2-by-2 block does not hold its eigenvalues.
        const bool oneByOne = (k + 1 == 6 || ts(k + 1, k) == cplx(0)) && (k == 0 || ts(k, k - 1) == cplx(0));
        if (oneByOne) {
            EXPECT_EQ(es.v[k], ts(k, k));
        }
    }
    const Matrix aa = toMatrix(qr.output(0)), bb = toMatrix(qr.output(1));
    // The real pencil is compared as a set alone, because its 2-by-2 blocks have no simple
    // quotient of diagonal entries to check against.
    EXPECT_TRUE(sameSet(eigenvaluesOf(aa, &bb), expected[1]));
    const Matrix caa = toMatrix(qc.output(0)), cbb = toMatrix(qc.output(1));
    const Matrix ec = eigenvaluesOf(caa, &cbb);
    EXPECT_TRUE(sameSet(ec, expected[1]));
    // With both matrices triangular, eigenvalue k is the quotient of the k-th diagonal entries;
    // this also pins the order, which sameSet ignores.
    for (std::size_t k = 0; k < 6; ++k) EXPECT_LT(std::abs(ec.v[k] - caa(k, k) / cbb(k, k)), 1e-12 * std::abs(ec.v[k]));
}

TEST(Ordeig, Errors) {
    Array t = toArray(real(2, 2, {1, 2, 0, 3})), rect = toArray(random(2, 3, 1)), s3 = toArray(random(3, 3, 2));
    // The rows are [1 2 3; 4 5 6; 0 7 8]. The subdiagonal entries 4 and 7 are both nonzero, so the
    // 2-by-2 blocks would overlap and the matrix is not quasi-triangular.
    Array adjacent = toArray(real(3, 3, {1, 2, 3, 4, 5, 6, 0, 7, 8}));
    // A single nonzero subdiagonal entry is acceptable in a real matrix but not in a complex one,
    // which has to be strictly upper triangular.
    Array cxSub = toArray(cplxm(2, 2, {cplx(1, 1), 2, cplx(0, 1), 3}));
    Array notTri = toArray(real(2, 2, {1, 2, 3, 4}));
    // This matrix is both non-square and contains a NaN. Its row below expects the NaN identifier,
    // so it also fixes that the finiteness check comes before the square check.
    Matrix bad = random(2, 3, 3);
    bad(0, 1) = std::numeric_limits<double>::quiet_NaN();
    Array nan = toArray(bad), sp = sparse(real(2, 2, {1, 2, 0, 3})), ch = text("ab");
    using Row = Refusal;
    // Each row gives the number of results wanted, the arguments, the identifier and a message
    // text. The first three break the counts: too many results, too many arguments, none at all.
    const std::vector<Row> rows = {
        {2, {t.get()}, numbered(3), ""},
        {1, {t.get(), t.get(), t.get()}, numbered(1), ""},
        {1, {}, numbered(2), ""},
        {1, {sp.get()}, "KORVEL:ordeig:noSparse", ""},
        {1, {ch.get()}, "KORVEL:ordeig:inputType", "First argument must be single or double."},
        {1, {t.get(), ch.get()}, "KORVEL:ordeig:inputType", "First and second arguments must be single or double."},
        {1, {nan.get()}, "KORVEL:ordeig:matrixWithNaNInf", ""},
        {1, {rect.get()}, numbered(6), ""},
        {1, {t.get(), s3.get()}, numbered(10), ""},
        {1, {adjacent.get()}, "KORVEL:ordeig:invalidInputs", "Input matrix must be quasi-upper triangular."},
        {1, {cxSub.get()}, "KORVEL:ordeig:invalidInputs", "Input matrices must be upper triangular."},
        {1, {t.get(), notTri.get()}, "KORVEL:ordeig:invalidInputs",
         "First input must be quasi-upper triangular and second input must be upper triangular."},
        // a complex pencil must be triangular in both matrices
        {1, {notTri.get(), cxSub.get()}, "KORVEL:ordeig:invalidInputs", "Input matrices must be upper triangular."},
    };
    expectErrors(kOrdeig, rows);
}

// -------------------------------------------------------------- ordschur

struct SchurPair {
    Matrix a, u, t;
};

// Keeps the input next to its factors so that tests can rebuild it after reordering. With two
// results wanted the unitary factor comes first and the triangular one second; the one-result call
// in the Ordeig test gets the triangular factor as output 0.
SchurPair schurOf(const Matrix& a) {
    Array A = toArray(a);
    CallResult r = call(kSchur, 2, {A.get()});
    return {a, toMatrix(r.output(0)), toMatrix(r.output(1))};
}

TEST(Ordschur, ClustersComeFirstInDescendingLabelOrder) {
    for (bool complex : {false, true}) {
        SCOPED_TRACE(complex ? "complex" : "real");
        Matrix a = withEigenvalues({1, 2, 3, 4}, 5);
        // Adding 0.001i to one diagonal entry makes the matrix truly complex while moving the
        // eigenvalues just slightly, so they stay apart.
        if (complex) a = asComplex(a) + cplxm(4, 4, {cplx(0, 1e-3), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        const SchurPair sp = schurOf(a);
        // Taken from the computed factor because the order in which the Schur form lists the
        // eigenvalues 1 to 4 is not fixed by the input.
        const Matrix before = eigenvaluesOf(sp.t);
        Array U = toArray(sp.u), T = toArray(sp.t), labels = toArray(real(1, 4, {1, 2, 1, 3}));
        CallResult r = call(kOrdschur, 3, {U.get(), T.get(), labels.get()});
        ASSERT_TRUE(r.ok()) << errorId(r);
        const Matrix us = toMatrix(r.output(0)), ts = toMatrix(r.output(1));
        EXPECT_TRUE(krIsLogicalScalarTrue(r.output(2)));
        // Reordering must keep the decomposition of the original matrix, and the next check keeps
        // the accumulated factor unitary. Looking at the eigenvalue order alone would miss a
        // factor that was not updated along with the triangular one.
        EXPECT_LT(relativeDifference(us * ts * ctranspose(us), a), 1e-12);
        EXPECT_LT(relativeDifference(ctranspose(us) * us, eye(4)), 1e-12);
        const Matrix after = eigenvaluesOf(ts);
        // The labels are {1, 2, 1, 3}. Label 3 sits at position 3 and label 2 at position 1; the
        // two entries labelled 1, at positions 0 and 2, follow in their original order. That gives
        // 3, 1, 0, 2.
        const std::size_t order[4] = {3, 1, 0, 2};
        for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(std::abs(after.v[k] - before.v[order[k]]), 0, 1e-10);
    }
}

TEST(Ordschur, RegionKeywordsAndEmptyU) {
    const SchurPair sp = schurOf(withEigenvalues({2, -1, 0.5, -3, 4}, 7));
    Array U = toArray(sp.u), T = toArray(sp.t), empty = toArray(zeros(0, 0));
    // Pairs a keyword with the number of eigenvalues it should bring to the front and the region
    // test itself. For "lhp" these are -1 and -3, hence 2; "rhp" takes the other three.
    struct Case {
        const char* word;
        std::size_t leading;
        bool (*in)(cplx);
    };
    const std::vector<Case> cases = {
        {"lhp", 2, [](cplx z) { return z.real() < 0; }},
        {"LHP", 2, [](cplx z) { return z.real() < 0; }},
        {"rhp", 3, [](cplx z) { return z.real() >= 0; }},
        {"udi", 2, [](cplx z) { return std::abs(z) < 1; }},
        {"udo", 3, [](cplx z) { return std::abs(z) >= 1; }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.word);
        Array word = text(tc.word);
        CallResult r = call(kOrdschur, 2, {U.get(), T.get(), word.get()});
        ASSERT_TRUE(r.ok()) << errorId(r);
        const Matrix us = toMatrix(r.output(0)), ts = toMatrix(r.output(1));
        EXPECT_LT(relativeDifference(us * ts * ctranspose(us), sp.a), 1e-12);
        const Matrix e = eigenvaluesOf(ts);
        // One comparison covers both directions: positions before leading must lie in the region,
        // and the later ones must lie outside it.
        for (std::size_t k = 0; k < e.rows; ++k) EXPECT_EQ(tc.in(e.v[k]), k < tc.leading) << k;
    }
    Array lhp = text("lhp");
    // With an empty first argument the transformation starts from the identity, so the result
    // rebuilds the triangular input sp.t and not the matrix sp.a it came from.
    CallResult r = call(kOrdschur, 2, {empty.get(), T.get(), lhp.get()});
    ASSERT_TRUE(r.ok());
    const Matrix us = toMatrix(r.output(0)), ts = toMatrix(r.output(1));
    EXPECT_LT(relativeDifference(us * ts * ctranspose(us), sp.t), 1e-12);
    // one result: only the unitary factor
    CallResult one = call(kOrdschur, 1, {U.get(), T.get(), lhp.get()});
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one.outputs.size(), 1u);
}

TEST(Ordschur, FailedReorderingFlagOrWarning) {
    const SchurPair sp = schurOf(withEigenvalues({1, 2, 3}, 9));
    // Selects the last eigenvalue alone, so it has to move past two others and the reordering
    // cannot be a no-op.
    Array U = toArray(sp.u), T = toArray(sp.t), sel = toArray(real(1, 3, {0, 0, 1}));
    {
        // Forces the reordering routine to report 1. With the third result requested, the failure
        // shows as a false flag and no warning is raised.
        LapackFailure fail("dtrsen", 1);
        CallResult r = call(kOrdschur, 3, {U.get(), T.get(), sel.get()});
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r.warnings.empty());
        EXPECT_FALSE(krIsLogicalScalarTrue(r.output(2)));
    }
    {
        // The same failure with two results: nobody receives the flag, so a warning reports it.
        // Both blocks end before the log is started, which disarms the failure for the call below.
        LapackFailure fail("dtrsen", 1);
        CallResult r = call(kOrdschur, 2, {U.get(), T.get(), sel.get()});
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(warningIds(r), std::vector<std::string>{"KORVEL:ordschur:reorderingfailed"});
    }
    // a 0/1 selection takes one call
    LapackLog log;
    ASSERT_TRUE(call(kOrdschur, 2, {U.get(), T.get(), sel.get()}).ok());
    EXPECT_EQ(log.calls(), std::vector<std::string>{"dtrsen"});
}

TEST(Ordschur, Errors) {
    const SchurPair sp = schurOf(withEigenvalues({1, 2, 3}, 11));
    Array U = toArray(sp.u), T = toArray(sp.t), rect = toArray(random(3, 2, 1)), other = toArray(random(2, 2, 2));
    // 1.5 is not an integer. 3e9 is one, but it exceeds the 32-bit signed maximum of 2147483647,
    // and the same identifier is expected for both.
    Array half = toArray(real(1, 3, {1, 1.5, 0})), huge = toArray(real(1, 3, {1, 3e9, 0}));
    // The cell has three elements, as many as there are eigenvalues, so its refusal comes from its
    // type and not from its length.
    Array two = toArray(real(1, 2, {1, 0})), lhpx = text("lhpx"), ch = text("ab"), cell(krCreateCellMatrix_730(1, 3));
    Matrix bad = sp.t;
    // The infinity is above the diagonal, so the matrix stays upper triangular and finiteness is
    // the one property that is broken.
    bad(0, 2) = std::numeric_limits<double>::infinity();
    Array inf = toArray(bad), spU = sparse(sp.u);
    using Row = Refusal;
    // Several rows also carry the too-short vector two or the unknown word lhpx, so they fix the
    // order of the checks as well. The rectangular matrix with two, for example, must give the
    // identifier for shape and not the one for vector length.
    const std::vector<Row> rows = {
        {4, {U.get(), T.get(), two.get()}, numbered(3)},
        {1, {U.get(), T.get(), two.get(), two.get()}, numbered(1)},
        {1, {U.get(), T.get()}, numbered(2)},
        {1, {spU.get(), T.get(), lhpx.get()}, "KORVEL:ordschur:noSparse"},
        {1, {ch.get(), T.get(), two.get()}, "KORVEL:ordschur:inputType"},
        {1, {rect.get(), T.get(), two.get()}, numbered(6)},
        {1, {U.get(), other.get(), two.get()}, numbered(10)},
        {1, {U.get(), inf.get(), two.get()}, "KORVEL:ordschur:matrixEntriesMustBeFinite"},
        {1, {U.get(), T.get(), two.get()}, "KORVEL:ordschur:vectorLengthMustMatchNumOfEigValues"},
        {1, {U.get(), T.get(), half.get()}, "KORVEL:ordschur:clusterMustContainOnlyIntegers"},
        {1, {U.get(), T.get(), huge.get()}, "KORVEL:ordschur:clusterMustContainOnlyIntegers"},
        {1, {U.get(), T.get(), cell.get()}, "KORVEL:ordschur:clusterMustContainOnlyIntegers"},
        {1, {U.get(), T.get(), lhpx.get()}, "KORVEL:makeClusters:unknownKeyword"},
    };
    expectErrors(kOrdschur, rows);
}

// ----------------------------------------------------------------- ordqz

TEST(Ordqz, ReorderedPencilKeepsTheDecomposition) {
    const Matrix a = random(5, 5, 21), b = random(5, 5, 22);
    Array A = toArray(a), B = toArray(b), realWord = text("real");
    for (bool realForm : {true, false}) {
        SCOPED_TRACE(realForm ? "real" : "complex");
        // The real form is requested by a third argument; without it the pencil is complex, so the
        // loop runs the reordering on both kinds.
        std::vector<const krArray*> qa{A.get(), B.get()};
        if (realForm) qa.push_back(realWord.get());
        CallResult q = call(kQz, 4, qa);
        ASSERT_TRUE(q.ok());
        const Matrix aa = toMatrix(q.output(0)), bb = toMatrix(q.output(1));
        Array AA = toArray(aa), BB = toArray(bb), Q = toArray(toMatrix(q.output(2))), Z = toArray(toMatrix(q.output(3)));
        for (const char* word : {"udi", "udo", "lhp"}) {
            SCOPED_TRACE(word);
            Array w = text(word);
            CallResult r = call(kOrdqz, 5, {AA.get(), BB.get(), Q.get(), Z.get(), w.get()});
            ASSERT_TRUE(r.ok()) << errorId(r);
            EXPECT_TRUE(r.warnings.empty());
            EXPECT_TRUE(krIsLogicalScalarTrue(r.output(4)));
            const Matrix aas = toMatrix(r.output(0)), bbs = toMatrix(r.output(1)), qs = toMatrix(r.output(2)),
                         zs = toMatrix(r.output(3));
            // The pencil convention puts both factors on the outside, qs * a * zs = aas, without
            // the conjugate transpose used for the Schur form. The comparison is with the original
            // a and b, so it covers the factorisation and the reordering together.
            EXPECT_LT(relativeDifference(qs * a * zs, aas), 1e-12);
            EXPECT_LT(relativeDifference(qs * b * zs, bbs), 1e-12);
            const Matrix e = eigenvaluesOf(aas, &bbs);
            // Mirrors the three keywords in the loop; "lhp" is the remaining case of the
            // conditional.
            auto in = [&](cplx z) {
                const std::string s = word;
                return s == "udi" ? std::abs(z) < 1 : s == "udo" ? std::abs(z) >= 1 : z.real() < 0;
            };
            // The number of selected eigenvalues of a random pencil is not known beforehand, so
            // the loop checks the order instead: after the first unselected eigenvalue no selected
            // one may follow.
            bool seenOut = false;
            for (const auto& z : e.v) {
                if (!in(z)) {
                    seenOut = true;
                } else {
                    EXPECT_FALSE(seenOut) << "selected eigenvalue " << z << " after an unselected one";
                }
            }
        }
        // empty Q and Z start from the identity
        Array empty = toArray(zeros(0, 0)), sel = toArray(real(5, 1, {0, 1, 0, 1, 0}));
        CallResult r = call(kOrdqz, 4, {AA.get(), BB.get(), empty.get(), empty.get(), sel.get()});
        ASSERT_TRUE(r.ok());
        const Matrix qs = toMatrix(r.output(2)), zs = toMatrix(r.output(3));
        // Starting from the identity, the factors describe the step from the already reduced aa to
        // the reordered matrix, so aa takes the place of a.
        EXPECT_LT(relativeDifference(qs * aa * zs, toMatrix(r.output(0))), 1e-12);
    }
}

TEST(Ordqz, FlagWarningsAndErrors) {
    const Matrix a = random(3, 3, 31), b = random(3, 3, 32);
    Array A = toArray(a), B = toArray(b), realWord = text("real");
    CallResult q = call(kQz, 4, {A.get(), B.get(), realWord.get()});
    ASSERT_TRUE(q.ok());
    Array AA = toArray(toMatrix(q.output(0))), BB = toArray(toMatrix(q.output(1)));
    Array Q = toArray(toMatrix(q.output(2))), Z = toArray(toMatrix(q.output(3)));
    Array sel = toArray(real(1, 3, {0, 0, 1}));
    {
        // Four results leave out the success flag, which is the fifth, so the forced failure has
        // to show as a warning.
        LapackFailure fail("dtgsen", 1);
        CallResult r = call(kOrdqz, 4, {AA.get(), BB.get(), Q.get(), Z.get(), sel.get()});
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(warningIds(r), std::vector<std::string>{"KORVEL:ordqz:reorderingFailed"});
    }
    // The real parts are {0, 0, 1}, a valid selection. The imaginary unit in the second place must
    // cause a warning and not an error.
    Array cxSel = toArray(cplxm(1, 3, {0, cplx(0, 1), 1}));
    CallResult w = call(kOrdqz, 1, {AA.get(), BB.get(), Q.get(), Z.get(), cxSel.get()});
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(warningIds(w), std::vector<std::string>{"KORVEL:ordqz:ignoreCLUSTERComplexPart"});
    // One single matrix among double ones is enough to make the four results single.
    Array single = toArray(asClass(toMatrix(AA.get()), krSINGLE_CLASS));
    CallResult mixed = call(kOrdqz, 4, {single.get(), BB.get(), Q.get(), Z.get(), sel.get()});
    ASSERT_TRUE(mixed.ok());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(toMatrix(mixed.output(i)).cls, krSINGLE_CLASS);

    Array half = toArray(real(1, 3, {1, 0.5, 0})), two = toArray(real(1, 2, {1, 0})), ch = text("x");
    Array rect = toArray(random(3, 2, 1)), small = toArray(random(2, 2, 2)), spZ = sparse(toMatrix(Z.get()));
    // A copy of Q has the right size and class, so the NaN is its one defect. It is passed in the
    // place of Z below.
    Matrix bad = toMatrix(Q.get());
    bad(1, 1) = std::numeric_limits<double>::quiet_NaN();
    Array nan = toArray(bad), udx = text("udx");
    using Row = Refusal;
    // After the three count errors, each row has one defect in an otherwise valid call. rect is
    // not square, while small is square but of order 2 against 3, so the two give different
    // identifiers.
    const std::vector<Row> rows = {
        {6, {AA.get(), BB.get(), Q.get(), Z.get(), sel.get()}, numbered(3)},
        {1, {AA.get(), BB.get(), Q.get(), Z.get(), sel.get(), sel.get()}, numbered(1)},
        {1, {AA.get(), BB.get(), Q.get(), Z.get()}, numbered(2)},
        {1, {AA.get(), BB.get(), Q.get(), spZ.get(), sel.get()}, "KORVEL:ordqz:noSparse"},
        {1, {AA.get(), BB.get(), ch.get(), Z.get(), sel.get()}, "KORVEL:ordqz:inputType"},
        {1, {rect.get(), BB.get(), Q.get(), Z.get(), sel.get()}, numbered(6)},
        {1, {AA.get(), small.get(), Q.get(), Z.get(), sel.get()}, numbered(10)},
        {1, {AA.get(), BB.get(), small.get(), Z.get(), sel.get()}, numbered(10)},
        {1, {AA.get(), BB.get(), Q.get(), nan.get(), sel.get()}, "KORVEL:ordqz:matrixEntriesMustBeFinite"},
        {1, {AA.get(), BB.get(), Q.get(), Z.get(), two.get()}, "KORVEL:ordqz:vectorLengthMustMatch"},
        {1, {AA.get(), BB.get(), Q.get(), Z.get(), half.get()}, "KORVEL:ordqz:CLUSTERMustBeIntegerVector"},
        {1, {AA.get(), BB.get(), Q.get(), Z.get(), udx.get()}, "KORVEL:makeClusters:unknownKeyword"},
    };
    expectErrors(kOrdqz, rows);

    // Nothing to order: no reordering call at all.
    Array e = toArray(zeros(0, 0)), none = toArray(zeros(0, 1));
    LapackLog log;
    CallResult r = call(kOrdqz, 5, {e.get(), e.get(), e.get(), e.get(), none.get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    EXPECT_TRUE(krIsLogicalScalarTrue(r.output(4)));
    EXPECT_TRUE(log.calls().empty());
}

}  // namespace
}  // namespace korvel::test::num
