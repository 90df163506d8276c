// The dispatcher stand-in: names it serves itself, the host's registry
// taking precedence, errors, and the cycle-counter bins of calls by name.
#include <gtest/gtest.h>

#include <cmath>

#include "calldispatch.h"
#include "numeric_test_support.h"

namespace korvel::test::num {
namespace {

using korvel::host::Host;

// Runs a name through the dispatcher as the library's handlers do.
CallResult byName(const std::string& name, int nlhs, const std::vector<const krArray*>& args) {
    // The lookup and the dispatch both run inside the callable given to runCall, so an error
    // raised by either ends up in the CallResult, where the tests for unknown names read it.
    return korvel::host::runCall(nlhs, [&](krArray** plhs) {
        std::vector<krArray*> in;
        // The dispatcher takes non-const pointers. The cast copies nothing, so the called function
        // works on the caller's own arrays.
        for (const krArray* a : args) in.push_back(const_cast<krArray*>(a));
        Kdispatcher* d = Kdispatcher::pDMain;
        // The name becomes an id, the id a function index, and the index a binding for the current
        // scope; each step needs the value of the one before.
        const int index = d->get_binding(GetCurrentlyExecutingFunctionScope(),
                                         d->set_hfuncname_to_funcidx(d->add_name(name.c_str(), NameHashes_none)));
        d->lookup_binding(index, static_cast<int>(in.size()), in.data())
            ->dispatch(nlhs, plhs, static_cast<int>(in.size()), in.data());
    });
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed call is
// recorded with its error text and gives an empty Matrix, so the missing output is not read.
Matrix result(const CallResult& r, std::size_t i = 0) {
    EXPECT_TRUE(r.ok()) << (r.error ? r.error->identifier + ": " + r.error->message : "");
    return r.ok() ? toMatrix(r.output(i)) : Matrix();
}

TEST(Calldispatch, ElementwiseWithScalarExpansion) {
    struct Case {
        const char* name;
        Matrix a, b, out;
    };
    // Some expected values follow from special rules. (1+i)/i is 1-i. The cube root of -8 is the
    // principal one, 1+sqrt(3)i, not -2, so real input gives complex output. For int8, 100*2 and
    // -100*2 saturate to 127 and -128 instead of wrapping.
    const Case cases[] = {
        {"times", real(1, 3, {1, 2, 3}), real(1, 1, {2}), real(1, 3, {2, 4, 6})},
        {"ldivide", real(1, 1, {2}), real(1, 2, {4, 6}), real(1, 2, {2, 3})},
        {"rdivide", real(1, 2, {4, 6}), real(1, 1, {2}), real(1, 2, {2, 3})},
        {"rdivide", cplxm(1, 1, {{1, 1}}), cplxm(1, 1, {{0, 1}}), cplxm(1, 1, {{1, -1}})},
        {"power", real(1, 2, {2, 3}), real(1, 1, {2}), real(1, 2, {4, 9})},
        {"power", real(1, 1, {-8}), real(1, 1, {1.0 / 3}), cplxm(1, 1, {{1, std::sqrt(3.0)}})},
        {"times", real(1, 2, {100, -100}, krINT8_CLASS), real(1, 1, {2}), real(1, 2, {127, -128}, krINT8_CLASS)},
        {"times", real(1, 1, {2}, krSINGLE_CLASS), real(1, 1, {3}), real(1, 1, {6}, krSINGLE_CLASS)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Array a = toArray(c.a), b = toArray(c.b);
        EXPECT_TRUE(near(result(byName(c.name, 1, {a.get(), b.get()})), c.out, 1e-12));
    }
    // Lengths 2 and 3 neither match nor include a scalar to expand, so the call has to fail.
    Array a = toArray(real(1, 2, {1, 2})), b = toArray(real(1, 3, {1, 2, 3}));
    EXPECT_EQ(errorId(byName("times", 1, {a.get(), b.get()})), numbered(10));
}

TEST(Calldispatch, TransposesAndTheLibrarysOwnEntries) {
    numfactor();  // mldivide and mtimes go back to the loaded library
    Matrix m = cplxm(2, 2, {{1, 1}, 2, 3, {4, -2}});
    Array a = toArray(m);
    // The complex diagonal tells the two transposes apart: 1+i becomes 1-i under ctranspose and
    // stays 1+i under transpose. No arithmetic is involved, hence the tolerance of 0.
    EXPECT_TRUE(near(result(byName("ctranspose", 1, {a.get()})), ctranspose(m), 0));
    EXPECT_TRUE(near(result(byName("transpose", 1, {a.get()})), transpose(m), 0));
    Array b = toArray(real(2, 1, {1, 2}));
    Matrix x = result(byName("mldivide", 1, {a.get(), b.get()}));
    // Checks the residual m*x - b, so no reference solution is needed.
    EXPECT_LT(norm1(m * x - real(2, 1, {1, 2})), 1e-14);
}

TEST(Calldispatch, RealSchurToComplexSchur) {
    Matrix a = random(5, 5, 91);
    // scipy gives (T, U)
    const Matrix t = oracle("out, _ = sla.schur(A, output='real')", {{"A", a}});
    const Matrix u = oracle("_, out = sla.schur(A, output='real')", {{"A", a}});
    Array U = toArray(u), T = toArray(t);
    // Both inputs and outputs are ordered U first, then T, the reverse of scipy's order.
    CallResult r = byName("rsf2csf", 2, {U.get(), T.get()});
    Matrix u2 = result(r, 0), t2 = result(r, 1);
    // A real Schur form may keep 2x2 blocks on its diagonal for complex eigenvalue pairs. The
    // complex form must be truly triangular, so the entries below the diagonal are compared with
    // exact zero.
    for (std::size_t j = 0; j < 5; ++j)
        for (std::size_t i = j + 1; i < 5; ++i) EXPECT_EQ(t2(i, j), cplx(0)) << i << "," << j;
    // A Schur form is not unique, so the factors are not compared with reference ones. It is
    // enough that U is unitary and that U*T*U' gives back the matrix.
    EXPECT_LT(relativeDifference(ctranspose(u2) * u2, eye(5)), 1e-13);
    EXPECT_LT(relativeDifference(u2 * t2 * ctranspose(u2), a), 1e-13);
    // The diagonal holds the eigenvalues.
    Matrix ev = oracle("out = np.sort_complex(la.eigvals(A))", {{"A", a}});
    std::vector<cplx> diag;
    for (std::size_t i = 0; i < 5; ++i) diag.push_back(t2(i, i));
    // Orders by real part and then imaginary part, as np.sort_complex does, because the
    // eigenvalues may stand on the diagonal in another order.
    std::sort(diag.begin(), diag.end(), [](cplx x, cplx y) {
        return x.real() != y.real() ? x.real() < y.real() : x.imag() < y.imag();
    });
    for (std::size_t i = 0; i < 5; ++i) EXPECT_LT(std::abs(diag[i] - ev(i, 0)), 1e-12);
}

TEST(Calldispatch, TheHostsRegistryComesFirst) {
    int calls = 0;
    // The function captures the local counter by reference, so it must be unregistered before this
    // test returns. Its answer of 42 cannot be mistaken for the true quotient [2 3].
    Host::instance().registerFunction("ldivide", [&](int, krArray* plhs[], int, krArray* prhs[]) {
        ++calls;
        plhs[0] = krCreateDoubleScalar(42);
        (void)prhs;
    });
    Array two = scalar(2), v = toArray(real(1, 2, {4, 6}));
    CallResult r = call(106, 1, {two.get(), v.get()});  // 2\[4 6] goes to "ldivide"
    Host::instance().unregisterFunction("ldivide");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(near(result(r), real(1, 1, {42}), 0));
    // Without the registration the stand-in's own division answers.
    EXPECT_TRUE(near(result(call(106, 1, {two.get(), v.get()})), real(1, 2, {2, 3}), 0));
}

TEST(Calldispatch, ErrorsOfACalledFunctionAndUnknownNames) {
    Host::instance().registerFunction("rdivide", [](int, krArray**, int, krArray**) {
        krErrMsgIdAndTxt("KORVEL:test:raised", "raised by %s", "the registry");
    });
    Array two = scalar(2), v = toArray(real(1, 2, {4, 6}));
    CallResult r = call(116, 1, {v.get(), two.get()});
    // Unregistered before the ASSERT below, which leaves the test at once on failure and would
    // otherwise keep the raising "rdivide" in the shared registry.
    Host::instance().unregisterFunction("rdivide");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->identifier, "KORVEL:test:raised");
    EXPECT_EQ(r.error->message, "raised by the registry");
    EXPECT_EQ(errorId(byName("noSuchFunction", 1, {v.get()})), "KORVEL:UndefinedFunction");
    // Operands the stand-in cannot read element by element are refused.
    Array sp = sparse(eye(3)), m = toArray(eye(3)), cell(krCreateCellMatrix_730(1, 1));
    EXPECT_EQ(errorId(byName("rsf2csf", 2, {sp.get(), m.get()})), "KORVEL:UndefinedFunction");
    EXPECT_EQ(errorId(byName("rsf2csf", 2, {m.get(), cell.get()})), "KORVEL:UndefinedFunction");
    EXPECT_EQ(errorId(byName("times", 1, {sp.get(), two.get()})), "KORVEL:UndefinedFunction");
}

TEST(Calldispatch, CallsByNameEnterTheirCycleBins) {
    Kdispatcher::md_counter.setEnabled(true);
    // The bins may already hold entries from earlier calls, so the test compares the increase and
    // not the absolute count.
    const auto lookups = Kdispatcher::md_counter.binEntries(9);
    const auto dispatches = Kdispatcher::md_counter.binEntries(22);
    Array two = scalar(2), v = toArray(real(1, 2, {4, 6}));
    CallResult r = call(106, 1, {two.get(), v.get()});
    // Switched off before the ASSERT, so a failure there cannot leave counting enabled for later
    // tests.
    Kdispatcher::md_counter.setEnabled(false);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Kdispatcher::md_counter.binEntries(9), lookups + 1);
    EXPECT_EQ(Kdispatcher::md_counter.binEntries(22), dispatches + 1);
}

}  // namespace
}  // namespace korvel::test::num
