// The sparse products from the inside: every driver layout and variant over
// the column counts that switch its roads, with the work buffer, without it
// (allocation failure) and with a failed transposed copy, exactly against a
// dense reference on integer data and within rounding against scipy on
// random data; the rounding witnesses of the kernels; the sparse-sparse
// product against CXSparse over every flag and pattern.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cs.h"
#include "libkr_host.h"
#include "numeric_test_support.h"
#include "spprod.h"

namespace korvel::test::num {
namespace {

namespace nf = korvel::numfactor;
using korvel::host::runCall;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// ------------------------------------------------------------ test operands
// A sparse operand held by the test (any stored order, stored zeros allowed).
struct Csc {
    std::size_t m = 0, n = 0;
    std::vector<krIndex> jc{0}, ir;
    std::vector<double> re, im;
    bool complex = false;

    cplx value(std::size_t p) const { return {re[p], complex ? im[p] : 0.0}; }
    Matrix dense() const {
        Matrix d(m, n);
        d.complex = complex;
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t p = jc[j]; p < jc[j + 1]; ++p) d(ir[p], j) += value(p);
        return d;
    }
    nf::SparseColumns columns() const {
        return {jc.data(), ir.data(), re.data(), complex ? im.data() : nullptr, m, n};
    }
    Csc real() const {
        Csc r = *this;
        r.complex = false;
        return r;
    }
};

// Entries with probability `density`, integer values in [-3, 3] (zeros stay
// stored) or uniform in [-1, 1].
Csc randomCsc(std::size_t m, std::size_t n, double density, unsigned seed, bool integers) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0, 1), v(-1, 1);
    std::uniform_int_distribution<int> iv(-3, 3);
    Csc s;
    s.m = m;
    s.n = n;
    s.complex = true;
    s.jc.assign(1, 0);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < m; ++i) {
            if (u(gen) >= density) continue;
            s.ir.push_back(i);
            s.re.push_back(integers ? iv(gen) : v(gen));
            s.im.push_back(integers ? iv(gen) : v(gen));
        }
        s.jc.push_back(s.ir.size());
    }
    return s;
}

Matrix randomDense(std::size_t m, std::size_t n, unsigned seed, bool integers) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> v(-1, 1);
    std::uniform_int_distribution<int> iv(-4, 4);
    Matrix d(m, n);
    d.complex = true;
    for (auto& x : d.v) x = integers ? cplx(iv(gen), iv(gen)) : cplx(v(gen), v(gen));
    return d;
}

Matrix realPartOf(Matrix a) {
    for (auto& x : a.v) x = x.real();
    a.complex = false;
    return a;
}

Matrix conjugated(Matrix a) {
    for (auto& x : a.v) x = std::conj(x);
    return a;
}

Array toSparseArray(const Csc& s) {
    krArray* a = krCreateSparse_730(s.m, s.n, std::max<std::size_t>(s.ir.size(), 1), s.complex ? krCOMPLEX : krREAL);
    std::copy(s.jc.begin(), s.jc.end(), krGetJc(a));
    std::copy(s.ir.begin(), s.ir.end(), krGetIr(a));
    std::copy(s.re.begin(), s.re.end(), krGetPr(a));
    if (s.complex) std::copy(s.im.begin(), s.im.end(), krGetPi(a));
    return Array(a);
}

// ------------------------------------------------------- one driver product
struct Flags {
    bool tS, cS, tD, cD, tR, cR;
};

// How the driver call gets its memory.
enum class Road { buffered, firstAllocationFails, nothingAllocates };
const Road kRoads[] = {Road::buffered, Road::firstAllocationFails, Road::nothingAllocates};

class AllocationGuard {
public:
    explicit AllocationGuard(Road road) {
        if (road == Road::firstAllocationFails) korvel::kr::failNthAllocation(1);
        if (road == Road::nothingAllocates) korvel::kr::setAllocationLimit(1);
    }
    ~AllocationGuard() {
        korvel::kr::failNthAllocation(0);
        korvel::kr::setAllocationLimit(0);
    }
};

// The result as the entry lays it out: complex when either operand is.
struct Product {
    std::size_t rows = 0, cols = 0;
    std::vector<double> re, im;
    bool complex = false;
};

// selectSpDenseKernel on result arrays that start as NaN, so that a value
// the driver leaves unwritten cannot pass. D is stored as op(D) requires.
Product runDriver(const Csc& S, const Matrix& D, const Flags& f, Road road) {
    const std::size_t k = f.tD ? D.rows : D.cols;
    Product p;
    p.rows = f.tS ? S.n : S.m;
    p.cols = k;
    if (f.tR) std::swap(p.rows, p.cols);
    p.complex = S.complex || D.complex;
    p.re.assign(p.rows * p.cols, kNaN);
    if (p.complex) p.im.assign(p.rows * p.cols, kNaN);
    std::vector<double> dRe(D.v.size()), dIm(D.v.size());
    for (std::size_t i = 0; i < D.v.size(); ++i) {
        dRe[i] = D.v[i].real();
        dIm[i] = D.v[i].imag();
    }
    AllocationGuard guard(road);
    nf::selectSpDenseKernel(p.re.data(), p.complex ? p.im.data() : nullptr, f.tR, f.cR, S.ir.data(), S.jc.data(),
                            S.re.data(), S.complex ? S.im.data() : nullptr, f.tS, f.cS, dRe.data(),
                            D.complex ? dIm.data() : nullptr, f.tD, f.cD, S.m, S.n, k);
    return p;
}

// op(S)·op(D), conjugated and transposed as the result flags say.
Matrix referenceProduct(const Csc& S, const Matrix& D, const Flags& f) {
    Matrix s = S.dense();
    if (f.tS) s = transpose(s);
    if (f.cS) s = conjugated(s);
    Matrix d = D;
    if (f.tD) d = transpose(d);
    if (f.cD) d = conjugated(d);
    Matrix p = s * d;
    if (f.cR) p = conjugated(p);
    if (f.tR) p = transpose(p);
    return p;
}

// The largest difference of the driver's product from the reference,
// relative to max(1, largest |reference|); NaN when any value is NaN.
double differenceFrom(const Product& p, const Matrix& ref) {
    if (p.rows != ref.rows || p.cols != ref.cols) return kInf;
    double scale = 1, worst = 0;
    for (const cplx& x : ref.v) scale = std::max(scale, std::abs(x));
    for (std::size_t i = 0; i < ref.v.size(); ++i) {
        const cplx got(p.re[i], p.complex ? p.im[i] : 0.0);
        if (std::isnan(got.real()) || std::isnan(got.imag())) return kNaN;
        worst = std::max(worst, std::abs(got - ref.v[i]) / scale);
    }
    return worst;
}

const std::size_t kColumnCounts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 17, 33};

std::string describe(const Flags& f, bool sc, bool dc, std::size_t k, Road road) {
    std::ostringstream o;
    o << "tS" << f.tS << " cS" << f.cS << " tD" << f.tD << " cD" << f.cD << " tR" << f.tR << " cR" << f.cR
      << " S complex " << sc << " D complex " << dc << " k " << k << " road " << static_cast<int>(road);
    return o.str();
}

// Every layout (tS, tD, tR) and every variant (complexities and effective
// conjugations) over the column counts, calling `check` for each product.
void forEveryProduct(const std::function<void(const Flags&, bool sc, bool dc, std::size_t k)>& check) {
    for (int layout = 0; layout < 8; ++layout) {
        for (int conj = 0; conj < 8; ++conj) {
            const Flags f{!(layout & 4), (conj & 1) != 0, !(layout & 2), (conj & 2) != 0, !(layout & 1),
                          (conj & 4) != 0};
            for (int cx = 0; cx < 4; ++cx)
                for (std::size_t k : kColumnCounts) check(f, cx & 1, cx & 2, k);
        }
    }
}

TEST(SparseTimesDenseDrivers, EveryLayoutVariantAndRoadIsExactOnIntegers) {
    // A sparse S (empty column, stored zeros) takes the very sparse roads of
    // layouts 0 and 4; a fully stored one (entries = 8·max + 9) the buffered ones.
    const Csc sparseS = [] {
        Csc s = randomCsc(7, 5, 0.45, 3, true);
        return s;
    }();
    const Csc denseS = randomCsc(10, 9, 1.0, 4, true);
    ASSERT_GE(denseS.ir.size(), 8u * 10u);
    for (const Csc* base : {&sparseS, &denseS}) {
        forEveryProduct([&](const Flags& f, bool sc, bool dc, std::size_t k) {
            const Csc S = sc ? *base : base->real();
            const std::size_t inner = f.tS ? S.m : S.n;
            Matrix D = randomDense(f.tD ? k : inner, f.tD ? inner : k, 7 + static_cast<unsigned>(k), true);
            if (!dc) D = realPartOf(D);
            const Matrix ref = referenceProduct(S, D, f);
            for (Road road : kRoads) {
                const Product p = runDriver(S, D, f, road);
                ASSERT_EQ(differenceFrom(p, ref), 0.0) << describe(f, sc, dc, k, road) << " S " << S.m << "x" << S.n;
            }
        });
    }
}

TEST(SparseTimesDenseDrivers, LongComplexColumnIsExactAndAgreesWithTheInPlaceRoad) {
    // A complex result column too long for its two parts to share the cache
    // is formed with each row's parts side by side, then split: the same
    // product as the column formed in place (the road without a buffer).
    // The operands' conjugations reach every complex variant. On fractions
    // the two roads must agree to the last bit: the same operations, in the
    // same order, in both.
    for (bool integers : {true, false}) {
        const Csc S = randomCsc(40000, 3, integers ? 0.002 : 0.05, 41, integers);
        for (int layout = 4; layout < 8; ++layout) {
            for (int conj = 0; conj < 4; ++conj) {
                const Flags f{false, (conj & 1) != 0, !(layout & 2), (conj & 2) != 0, !(layout & 1), false};
                for (int cx = 1; cx < 4; ++cx) {
                    const Csc s = (cx & 1) ? S : S.real();
                    Matrix D = randomDense(f.tD ? 1 : S.n, f.tD ? S.n : 1, 42, integers);
                    if (!(cx & 2)) D = realPartOf(D);
                    const Product buffered = runDriver(s, D, f, Road::buffered);
                    const Product inPlace = runDriver(s, D, f, Road::nothingAllocates);
                    if (integers) {
                        const Matrix ref = referenceProduct(s, D, f);
                        ASSERT_EQ(differenceFrom(buffered, ref), 0.0) << describe(f, cx & 1, cx & 2, 1, Road::buffered);
                        ASSERT_EQ(differenceFrom(inPlace, ref), 0.0) << describe(f, cx & 1, cx & 2, 1, Road::nothingAllocates);
                    } else {
                        ASSERT_EQ(buffered.re, inPlace.re) << describe(f, cx & 1, cx & 2, 1, Road::buffered);
                        ASSERT_EQ(buffered.im, inPlace.im) << describe(f, cx & 1, cx & 2, 1, Road::buffered);
                    }
                }
            }
        }
    }
}

TEST(SparseTimesDenseDrivers, EveryLayoutAndVariantMatchesScipyOnRandomData) {
    // One scipy run per orientation of S gives op(S)·conj?(V) for the widest
    // V; the product with k columns is its first k columns.
    const Csc S = randomCsc(23, 19, 0.3, 11, false);
    for (bool tS : {false, true}) {
        const std::size_t inner = tS ? S.m : S.n, rows = tS ? S.n : S.m;
        const Matrix V = randomDense(inner, 33, 12 + tS, false);
        std::map<std::string, Matrix> in{{"S", S.dense()}, {"V", V}};
        const Matrix all = oracle(
            "import scipy.sparse as sps\n"
            "blocks = []\n"
            "for sc in (0, 1):\n"
            "  for dc in (0, 1):\n"
            "    for cs in (0, 1):\n"
            "      for cd in (0, 1):\n"
            "        s = sps.csc_matrix(S if sc else S.real)\n"
            "        if " + std::string(tS ? "True" : "False") + ": s = s.T\n"
            "        if cs: s = s.conj()\n"
            "        v = V if dc else V.real\n"
            "        if cd: v = v.conj()\n"
            "        blocks.append(np.asarray(s @ v, dtype=complex))\n"
            "out = np.hstack(blocks)\n",
            in);
        ASSERT_EQ(all.rows, rows);
        forEveryProduct([&](const Flags& f, bool sc, bool dc, std::size_t k) {
            if (f.tS != tS || f.cR) return;
            const Csc s = sc ? S : S.real();
            Matrix opD(inner, k);
            for (std::size_t j = 0; j < k; ++j)
                for (std::size_t r = 0; r < inner; ++r) opD(r, j) = V(r, j);
            opD.complex = true;
            if (!dc) opD = realPartOf(opD);
            const Matrix D = f.tD ? transpose(opD) : opD;
            const std::size_t block = ((sc * 2 + dc) * 2 + f.cS) * 2 + f.cD;
            Matrix ref(rows, k);
            for (std::size_t j = 0; j < k; ++j)
                for (std::size_t i = 0; i < rows; ++i) ref(i, j) = all(i, block * 33 + j);
            if (f.tR) ref = transpose(ref);
            for (Road road : {Road::buffered, Road::nothingAllocates}) {
                EXPECT_LT(differenceFrom(runDriver(s, D, f, road), ref), 1e-14) << describe(f, sc, dc, k, road);
            }
        });
    }
}

// A column that stores these values, against ones, through the dot kernels.
double dotOfColumn(const std::vector<double>& values) {
    Csc s;
    s.m = values.size();
    s.n = 1;
    for (std::size_t i = 0; i < values.size(); ++i) {
        s.ir.push_back(i);
        s.re.push_back(values[i]);
    }
    s.jc = {0, values.size()};
    Matrix D(values.size(), 1);
    for (auto& x : D.v) x = 1;
    return runDriver(s, D, {true, false, false, false, false, false}, Road::buffered).re[0];
}

TEST(SparseTimesDenseKernels, RoundingWitnesses) {
    // The dot kernels sum in stored order.
    EXPECT_EQ(dotOfColumn({1, 1e16, -1e16}), 0.0);
    EXPECT_EQ(dotOfColumn({-1e16, 1e16, 1}), 1.0);

    // ... and add each term whole: 1 + ((1e16 + 1e16i)(1 + i)) has real part 1.
    Csc two;
    two.m = 2;
    two.n = 1;
    two.complex = true;
    two.ir = {0, 1};
    two.re = {1, 1e16};
    two.im = {0, 1e16};
    two.jc = {0, 2};
    Matrix ones = cplxm(2, 1, {1, {1, 1}});
    Product p = runDriver(two, ones, {true, false, false, false, false, false}, Road::buffered);
    EXPECT_EQ(p.re[0], 1.0);
    EXPECT_EQ(p.im[0], 2e16);

    // The conjugating variants on s = 1 + 2i, x = 3 + 4i.
    Csc s;
    s.m = s.n = 1;
    s.complex = true;
    s.ir = {0};
    s.re = {1};
    s.im = {2};
    s.jc = {0, 1};
    const Matrix x = cplxm(1, 1, {{3, 4}});
    struct Case {
        bool cS, cD, cR;
        cplx expected;
    };
    const Case cases[] = {{false, false, false, {-5, 10}}, {true, false, false, {11, -2}},
                          {false, true, false, {11, 2}},   {true, true, false, {-5, -10}},
                          {false, false, true, {-5, -10}}, {true, true, true, {-5, 10}}};
    for (const Case& c : cases) {
        for (int layout = 0; layout < 8; ++layout) {
            const Flags f{!(layout & 4), c.cS, !(layout & 2), c.cD, !(layout & 1), c.cR};
            const Product r = runDriver(s, x, f, Road::buffered);
            EXPECT_EQ(cplx(r.re[0], r.im[0]), c.expected) << layout << " " << c.cS << c.cD << c.cR;
        }
    }

    // The one-column kernel adds its groups of four stepwise, the two-column
    // kernel everything combined: row 0 holds 1 from column 0, then column 1
    // (four entries) adds (1e16 + 1e16i)(1 + i): stepwise (1 + 1e16) − 1e16 = 0,
    // combined 1 + (1e16 − 1e16) = 1.
    Csc w;
    w.m = 4;
    w.n = 2;
    w.complex = true;
    w.ir = {0, 0, 1, 2, 3};
    w.re = {1, 1e16, 1, 1, 1};
    w.im = {0, 1e16, 0, 0, 0};
    w.jc = {0, 1, 5};
    const Matrix d1 = cplxm(2, 1, {1, {1, 1}});
    const Matrix d2 = cplxm(2, 2, {1, 1, {1, 1}, {1, 1}});
    const Flags plain{false, false, false, false, false, false};
    EXPECT_EQ(runDriver(w, d1, plain, Road::buffered).re[0], 0.0);
    const Product buffered = runDriver(w, d2, plain, Road::buffered);
    EXPECT_EQ(buffered.re[0], 1.0);
    EXPECT_EQ(buffered.re[4], 1.0);
    // Without a buffer every column goes through the one-column kernel.
    EXPECT_EQ(runDriver(w, d2, plain, Road::nothingAllocates).re[4], 0.0);
}

TEST(SparseTimesDenseKernels, InfinityMeetsOnlyStoredEntries) {
    // Row 0 of D is infinite: the stored zero of column 0 makes NaN, column
    // 1 (no entry in row 0) stays finite.
    Csc s;
    s.m = 2;
    s.n = 2;
    s.ir = {0, 1, 1};
    s.re = {0, 1, 2};
    s.jc = {0, 2, 3};
    const Matrix d = real(2, 1, {kInf, 1});
    const Product p = runDriver(s, d, {true, false, false, false, false, false}, Road::buffered);
    EXPECT_TRUE(std::isnan(p.re[0]));
    EXPECT_EQ(p.re[1], 2.0);
}

TEST(SparseTimesDenseWork, BufferThatCannotBeHadIsAbsent) {
    double* re = nullptr;
    double* im = nullptr;
    nf::spDenseWorkAlloc(std::numeric_limits<std::size_t>::max() / 4, 4, &re, &im, true);
    EXPECT_EQ(re, nullptr);
    EXPECT_EQ(im, nullptr);
    nf::spDenseWorkAlloc(4, 3, &re, &im, true);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(im, re + 13);
    krFree(re);
    // A zero count touches nothing.
    double v[2] = {5, 6};
    nf::spDenseZeroFill(v, v + 1, 0, 7);
    EXPECT_EQ(v[0], 5.0);
    EXPECT_EQ(v[1], 6.0);
}

TEST(SparseTimesDenseEntry, ShapesAndErrors) {
    auto sizeOf = [](const CallResult& r) {
        return std::make_pair(krGetM(r.output(0)), krGetN(r.output(0)));
    };
    Array S = toSparseArray(randomCsc(3, 4, 0.5, 1, true).real());
    Array d52 = toArray(random(5, 2, 1)), d24 = toArray(random(2, 4, 2)), d32 = toArray(random(3, 2, 3));
    auto run = [&](const krArray* D, bool tS, bool tD) {
        return runCall(1, [&](krArray** out) {
            out[0] = nf::sparseTimesDense(S.get(), D, tS, false, tD, false, false, false);
        });
    };
    EXPECT_EQ(errorId(run(d52.get(), false, false)), numbered(12));
    const CallResult r1 = run(d24.get(), false, true);
    ASSERT_TRUE(r1.ok());
    EXPECT_EQ(sizeOf(r1), std::make_pair(std::size_t{3}, std::size_t{2}));
    const CallResult r2 = run(d32.get(), true, false);
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(sizeOf(r2), std::make_pair(std::size_t{4}, std::size_t{2}));
    // A complex result stays complex here even when its imaginary part is 0.
    Array dc = toArray(asComplex(random(4, 2, 4)));
    const CallResult r3 = run(dc.get(), false, false);
    ASSERT_TRUE(r3.ok());
    EXPECT_TRUE(krIsComplex(r3.output(0)));
    // A result whose byte size does not fit.
    Array tall(krCreateSparse_730(std::size_t{1} << 62, 1, 1, krREAL));
    Array d14 = toArray(random(1, 4, 5));
    const CallResult big = runCall(1, [&](krArray** out) {
        out[0] = nf::sparseTimesDense(tall.get(), d14.get(), false, false, false, false, false, false);
    });
    EXPECT_EQ(errorId(big), numbered(18));
}

// ------------------------------------------------------------ sparse·sparse
// CXSparse's complex long-index form as the peer; every operand is passed
// complex (zero imaginary parts for a real one).
struct CsMatrix {
    cs_cl* a = nullptr;
    explicit CsMatrix(cs_cl* p) : a(p) {}
    ~CsMatrix() { cs_cl_spfree(a); }
    CsMatrix(const CsMatrix&) = delete;
    CsMatrix& operator=(const CsMatrix&) = delete;
};

// The stored entries as they are (stored zeros too), conjugated when asked.
cs_cl* toCs(const Csc& s, bool conj) {
    cs_cl* t = cs_cl_spalloc(s.m, s.n, std::max<std::size_t>(s.ir.size(), 1), 1, 1);
    for (std::size_t j = 0; j < s.n; ++j)
        for (std::size_t p = s.jc[j]; p < s.jc[j + 1]; ++p)
            cs_cl_entry(t, s.ir[p], j, conj ? std::conj(s.value(p)) : s.value(p));
    cs_cl* c = cs_cl_compress(t);
    cs_cl_spfree(t);
    return c;
}

Csc transposed(const Csc& s) {
    Csc t;
    t.m = s.n;
    t.n = s.m;
    t.complex = s.complex;
    for (std::size_t i = 0; i < s.m; ++i) {
        for (std::size_t j = 0; j < s.n; ++j) {
            for (std::size_t p = s.jc[j]; p < s.jc[j + 1]; ++p) {
                if (s.ir[p] != i) continue;
                t.ir.push_back(j);
                t.re.push_back(s.re[p]);
                t.im.push_back(s.complex ? s.im[p] : 0.0);
            }
        }
        t.jc.push_back(t.ir.size());
    }
    return t;
}

cs_cl* toCs(const Matrix& d) {
    cs_cl* t = cs_cl_spalloc(d.rows, d.cols, 1, 1, 1);
    for (std::size_t j = 0; j < d.cols; ++j)
        for (std::size_t i = 0; i < d.rows; ++i)
            if (d(i, j) != cplx(0) || std::isnan(d(i, j).real())) cs_cl_entry(t, i, j, d(i, j));
    cs_cl* c = cs_cl_compress(t);
    cs_cl_spfree(t);
    return c;
}

// The sorted, zero-free product as a Csc.
Csc fromCs(cs_cl* c) {
    cs_cl_dropzeros(c);
    cs_cl* t1 = cs_cl_transpose(c, -1);  // plain transposes sort the rows
    cs_cl* t2 = cs_cl_transpose(t1, -1);
    Csc r;
    r.m = t2->m;
    r.n = t2->n;
    r.complex = true;
    r.jc.assign(t2->p, t2->p + t2->n + 1);
    for (cs_long_t p = 0; p < t2->p[t2->n]; ++p) {
        r.ir.push_back(t2->i[p]);
        r.re.push_back(t2->x[p].real());
        r.im.push_back(t2->x[p].imag());
    }
    cs_cl_spfree(t1);
    cs_cl_spfree(t2);
    return r;
}

Csc fromArray(const krArray* a) {
    Csc r;
    r.m = krGetM(a);
    r.n = krGetN(a);
    r.complex = krIsComplex(a);
    r.jc.assign(krGetJc(a), krGetJc(a) + r.n + 1);
    r.ir.assign(krGetIr(a), krGetIr(a) + r.jc.back());
    r.re.assign(krGetPr(a), krGetPr(a) + r.jc.back());
    if (r.complex) r.im.assign(krGetPi(a), krGetPi(a) + r.jc.back());
    return r;
}

Matrix op(const Matrix& a, bool t, bool c) {
    Matrix r = t ? transpose(a) : a;
    return c ? conjugated(r) : r;
}

bool sameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

::testing::AssertionResult matchesPeer(const Csc& got, const Csc& peer, bool sorted) {
    if (got.m != peer.m || got.n != peer.n || got.jc != peer.jc)
        return ::testing::AssertionFailure() << "shape or column starts differ";
    bool peerImag = false;
    for (double v : peer.im) peerImag |= v != 0;
    if (got.complex != peerImag) return ::testing::AssertionFailure() << "complexity " << got.complex;
    for (std::size_t j = 0; j < got.n; ++j) {
        // Our rows may come unsorted; compare the column as a set.
        std::vector<std::pair<krIndex, cplx>> a, b;
        for (std::size_t p = got.jc[j]; p < got.jc[j + 1]; ++p) a.push_back({got.ir[p], got.value(p)});
        for (std::size_t p = peer.jc[j]; p < peer.jc[j + 1]; ++p) b.push_back({peer.ir[p], peer.value(p)});
        if (sorted && !std::is_sorted(a.begin(), a.end(), [](auto& x, auto& y) { return x.first < y.first; }))
            return ::testing::AssertionFailure() << "column " << j << " not sorted";
        std::sort(a.begin(), a.end(), [](auto& x, auto& y) { return x.first < y.first; });
        for (std::size_t q = 0; q < a.size(); ++q) {
            if (a[q].first != b[q].first || !sameValue(a[q].second.real(), b[q].second.real()) ||
                !sameValue(a[q].second.imag(), b[q].second.imag()))
                return ::testing::AssertionFailure() << "column " << j << " entry " << q << " " << a[q].second
                                                     << " peer " << b[q].second;
        }
    }
    return ::testing::AssertionSuccess();
}

Csc fromDense(const Matrix& d, bool complex) {
    Csc s;
    s.m = d.rows;
    s.n = d.cols;
    s.complex = complex;
    for (std::size_t j = 0; j < d.cols; ++j) {
        for (std::size_t i = 0; i < d.rows; ++i) {
            if (d(i, j) == cplx(0)) continue;
            s.ir.push_back(i);
            s.re.push_back(d(i, j).real());
            s.im.push_back(complex ? d(i, j).imag() : 0.0);
        }
        s.jc.push_back(s.ir.size());
    }
    return s;
}

TEST(SparseTimesSparse, EveryFlagAndOperandPairMatchesCXSparse) {
    struct Pair {
        const char* name;
        Csc a, b;  // a is m-by-p, b p-by-n: flags that transpose get the transposed shapes
    };
    // Operands with stored zeros, entries that cancel; identity,
    // diagonal (a zero on it) and permutation patterns on the left; empty
    // and 1-by-1 operands.
    Csc general = randomCsc(6, 5, 0.4, 21, true);
    general.re[1] = 0;
    general.im[1] = 0;
    const Csc right = randomCsc(5, 7, 0.5, 22, true);
    Csc square = randomCsc(5, 5, 0.5, 23, true);
    Csc diag;
    diag.m = diag.n = 5;
    diag.complex = true;
    for (std::size_t k = 0; k < 5; ++k) {
        diag.ir.push_back(k);
        diag.re.push_back(k == 2 ? 0.0 : 1.0 + k);
        diag.im.push_back(k == 3 ? 0.0 : 1.0 - k);
        diag.jc.push_back(k + 1);
    }
    Csc perm = diag;
    perm.ir = {3, 0, 4, 1, 2};
    Csc cancel;  // [1 1] · [1; -1] = 0
    cancel.m = 1;
    cancel.n = 2;
    cancel.ir = {0, 0};
    cancel.re = {1, 1};
    cancel.im = {0, 0};
    cancel.jc = {0, 1, 2};
    cancel.complex = true;
    Csc cancelRight = fromDense(real(2, 1, {1, -1}), true);
    Csc one = fromDense(cplxm(1, 1, {{2, -3}}), true);
    Csc empty05 = randomCsc(0, 5, 1, 1, true), empty50 = randomCsc(5, 0, 1, 1, true);
    Csc zeros73 = randomCsc(7, 3, 0, 1, true);
    const std::vector<Pair> pairs = {
        {"general", general, right}, {"square", square, square},      {"identity", fromDense(eye(5), true), right},
        {"diagonal", diag, right},   {"permutation", perm, right},    {"cancel", cancel, cancelRight},
        {"1x1", one, one},           {"empty rows", empty05, right},  {"empty inner", empty50, empty05},
        {"no entries", right.real(), zeros73.real()}};
    for (const Pair& pair : pairs) {
        for (int cx = 0; cx < 4; ++cx) {
            const Csc A = (cx & 1) ? pair.a : pair.a.real();
            const Csc B = (cx & 2) ? pair.b : pair.b.real();
            for (int flags = 0; flags < 64; ++flags) {
                const bool tA = flags & 1, cA = flags & 2, tB = flags & 4, cB = flags & 8, tR = flags & 16,
                           cR = flags & 32;
                // Flags that transpose an operand get it stored transposed, so
                // that op(A)·op(B) is the product of the pair as written.
                Array Aarr = toSparseArray(tA ? transposed(A) : A);
                Array Barr = toSparseArray(tB ? transposed(B) : B);
                CsMatrix pa(toCs(A, cA)), pb(toCs(B, cB));
                CsMatrix pc(cs_cl_multiply(pa.a, pb.a));
                Matrix expected = op(fromCs(pc.a).dense(), tR, cR);
                CsMatrix pe(toCs(expected));
                const Csc peer = fromCs(pe.a);
                const CallResult r = runCall(1, [&](krArray** out) {
                    out[0] = nf::sparseTimesSparse(Aarr.get(), Barr.get(), tA, cA, tB, cB, tR, cR);
                });
                ASSERT_TRUE(r.ok()) << errorId(r) << " " << pair.name;
                const krArray* R = r.output(0);
                EXPECT_TRUE(krIsSparse(R));
                EXPECT_EQ(krGetNzmax(R), std::max<std::size_t>(krGetJc(R)[krGetN(R)], 1)) << pair.name;
                EXPECT_TRUE(matchesPeer(fromArray(R), peer, true))
                    << pair.name << " complexity " << cx << " flags " << flags;
            }
        }
    }
}

TEST(SparseTimesSparse, RowOrderOfTheUnsortedAndSortedShapes) {
    // Y's column holds rows 0 and 1; X's column 0 has row 3, X's column 1
    // rows 0 and 3: first appearance gives 3, 0; sorted 0, 3.
    Csc x = fromDense(real(4, 2, {0, 1, 0, 0, 0, 0, 1, 1}), false);
    Csc y = fromDense(real(2, 1, {1, 1}), false);
    Array X = toSparseArray(x), Y = toSparseArray(y);
    for (bool sorted : {false, true}) {
        const CallResult r = runCall(1, [&](krArray** out) {
            out[0] = nf::spSpProduct(X.get(), Y.get(), false, false, false, sorted);
        });
        ASSERT_TRUE(r.ok());
        const Csc got = fromArray(r.output(0));
        EXPECT_EQ(got.ir, (sorted ? std::vector<krIndex>{0, 3} : std::vector<krIndex>{3, 0}));
        EXPECT_EQ(got.re, (sorted ? std::vector<double>{1, 2} : std::vector<double>{2, 1}));
    }
    // A NaN term stays, an exact zero goes (general shape).
    Csc xn = fromDense(real(2, 3, {1, 0, 1, 0, 1, 1}), false);
    Csc yn = fromDense(real(3, 1, {1, 1, -1}), false);
    yn.re[0] = kNaN;
    Array XN = toSparseArray(xn), YN = toSparseArray(yn);
    const CallResult rn = runCall(1, [&](krArray** out) {
        out[0] = nf::spSpProduct(XN.get(), YN.get(), false, false, false, true);
    });
    ASSERT_TRUE(rn.ok());
    EXPECT_EQ(fromArray(rn.output(0)).ir.size(), 1u);
    EXPECT_TRUE(std::isnan(fromArray(rn.output(0)).re[0]));
    // A complex operand whose imaginary parts are all stored zeros gives a
    // real product.
    Csc xc = fromDense(real(2, 2, {1, 2, 3, 4}), true);
    Array XC = toSparseArray(xc), YR = toSparseArray(fromDense(real(2, 1, {1, 1}), false));
    const CallResult rc = runCall(1, [&](krArray** out) {
        out[0] = nf::spSpProduct(XC.get(), YR.get(), false, false, false, true);
    });
    ASSERT_TRUE(rc.ok());
    EXPECT_FALSE(krIsComplex(rc.output(0)));
    EXPECT_EQ(fromArray(rc.output(0)).re, (std::vector<double>{3, 7}));
    // The identity shape keeps Y's order; a diagonal zero removes entries
    // except where Y is NaN.
    Csc d = fromDense(eye(3), false);
    d.re[1] = 0;
    Csc col = fromDense(real(3, 1, {1, 2, 3}), false);
    col.re[1] = kNaN;
    Array D = toSparseArray(d), C = toSparseArray(col);
    const CallResult r = runCall(1, [&](krArray** out) {
        out[0] = nf::spSpProduct(D.get(), C.get(), false, false, false, false);
    });
    ASSERT_TRUE(r.ok());
    const Csc got = fromArray(r.output(0));
    EXPECT_EQ(got.ir, (std::vector<krIndex>{0, 1, 2}));
    EXPECT_TRUE(std::isnan(got.re[1]));
}

TEST(SparseTimesSparse, LongColumnsComeOutSortedAndMatchCXSparse) {
    // Columns of about a hundred rows, dense within their range (bit marks)
    // and spread thinly over a hundred thousand rows (marks found through a
    // bit per word of marks); and a product too large to be sorted by one
    // transpose, whose long columns are sorted one by one.
    Csc spread;
    spread.m = 100000;
    spread.n = 40;
    spread.complex = true;
    for (std::size_t j = 0; j < spread.n; ++j) {
        for (std::size_t i = j; i < spread.m; i += 9973) {
            spread.ir.push_back(i);
            spread.re.push_back(1.0 + static_cast<double>(j % 3));
            spread.im.push_back(static_cast<double>(i % 5) - 2.0);
        }
        spread.jc.push_back(spread.ir.size());
    }
    const Csc operands[][2] = {{randomCsc(200, 50, 0.3, 31, true), randomCsc(50, 3, 0.9, 32, true)},
                               {spread, randomCsc(40, 2, 1.0, 33, true)},
                               {randomCsc(60000, 10, 0.1, 34, true), randomCsc(10, 15, 1.0, 35, true)}};
    for (const auto& pair : operands) {
        Array A = toSparseArray(pair[0]), B = toSparseArray(pair[1]);
        CsMatrix pa(toCs(pair[0], false)), pb(toCs(pair[1], false));
        CsMatrix pc(cs_cl_multiply(pa.a, pb.a));
        const Csc peer = fromCs(pc.a);
        const CallResult r = runCall(1, [&](krArray** out) {
            out[0] = nf::sparseTimesSparse(A.get(), B.get(), false, false, false, false, false, false);
        });
        ASSERT_TRUE(r.ok()) << errorId(r);
        EXPECT_GT(peer.jc[1], 32u);
        EXPECT_TRUE(matchesPeer(fromArray(r.output(0)), peer, true)) << pair[0].m;
    }
}

// X's columns all hold the same `shared` rows of `rows`; Y is full, `columns`
// wide: every product column has those rows, each the sum of X's columns.
// The most entries the product could have (a column's terms, at most the
// row count) far exceed the entries it has.
std::pair<Csc, Csc> collidingOperands(std::size_t rows, std::size_t shared, std::size_t inner, std::size_t columns) {
    Csc x, y;
    x.m = rows;
    x.n = y.m = inner;
    y.n = columns;
    for (std::size_t c = 0; c < inner; ++c) {
        for (std::size_t k = 0; k < shared; ++k) {
            x.ir.push_back(static_cast<krIndex>(k * (rows / shared)));
            x.re.push_back(static_cast<double>((c + k) % 7) - 3);
        }
        x.jc.push_back(x.ir.size());
    }
    for (std::size_t j = 0; j < columns; ++j) {
        for (std::size_t c = 0; c < inner; ++c) {
            y.ir.push_back(static_cast<krIndex>(c));
            y.re.push_back(static_cast<double>((j + 2 * c) % 5) - 2);
        }
        y.jc.push_back(y.ir.size());
    }
    return {x, y};
}

TEST(SparseTimesSparse, ResultsSizedByTheirBoundOrByCountingAgree) {
    // A product whose bound (64·64 terms a column, 4097 columns: past 2^24)
    // is counted; a small one made with its bound's arrays; the same small
    // one when memory allows the counted arrays but not the bound's (2 MB).
    struct Case {
        const char* name;
        std::pair<Csc, Csc> operands;
        std::size_t limit;
    };
    const Case cases[] = {{"counted for its bound", collidingOperands(4096, 64, 64, 4097), 0},
                          {"made to its bound", collidingOperands(4096, 64, 64, 64), 0},
                          {"counted when the bound cannot be had", collidingOperands(4096, 64, 64, 64), 1 << 20}};
    for (const Case& c : cases) {
        const auto& [x, y] = c.operands;
        Array X = toSparseArray(x), Y = toSparseArray(y);
        CsMatrix px(toCs(x, false)), py(toCs(y, false));
        CsMatrix pc(cs_cl_multiply(px.a, py.a));
        const Csc peer = fromCs(pc.a);
        korvel::kr::setAllocationLimit(c.limit);
        const CallResult r = runCall(1, [&](krArray** out) {
            out[0] = nf::sparseTimesSparse(X.get(), Y.get(), false, false, false, false, false, false);
        });
        korvel::kr::setAllocationLimit(0);
        ASSERT_TRUE(r.ok()) << errorId(r) << " " << c.name;
        EXPECT_EQ(krGetNzmax(r.output(0)), 64 * y.n) << c.name;
        EXPECT_TRUE(matchesPeer(fromArray(r.output(0)), peer, true)) << c.name;
    }
}

TEST(SparseTimesSparse, TransposeAndErrors) {
    Csc z = randomCsc(4, 3, 0.6, 5, true);
    z.re[0] = 0;
    z.im[0] = 0;
    Array Z = toSparseArray(z);
    for (bool conj : {false, true}) {
        const CallResult r = runCall(1, [&](krArray** out) { out[0] = nf::sparseTranspose(Z.get(), conj); });
        ASSERT_TRUE(r.ok());
        const Csc t = fromArray(r.output(0));
        EXPECT_EQ(t.ir.size(), z.ir.size());  // stored zeros stay
        EXPECT_TRUE(near(t.dense(), op(z.dense(), true, conj), 0));
    }
    Array wide(krCreateSparse_730(4, 0, 1, krREAL));
    const CallResult e = runCall(1, [&](krArray** out) { out[0] = nf::sparseTranspose(wide.get(), false); });
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(krGetM(e.output(0)), 0u);
    EXPECT_EQ(krGetN(e.output(0)), 4u);
    EXPECT_EQ(krGetNzmax(e.output(0)), 1u);

    Array A = toSparseArray(randomCsc(3, 4, 0.5, 1, false)), B = toSparseArray(randomCsc(3, 2, 0.5, 2, false));
    const CallResult bad = runCall(1, [&](krArray** out) {
        out[0] = nf::sparseTimesSparse(A.get(), B.get(), false, false, false, false, false, false);
    });
    EXPECT_EQ(errorId(bad), numbered(12));
    // Work arrays per row of a product too large to hold.
    Array tall(krCreateSparse_730(std::size_t{1} << 62, 1, 1, krREAL)), one = toSparseArray(fromDense(eye(1), false));
    const CallResult big = runCall(1, [&](krArray** out) {
        out[0] = nf::sparseTimesSparse(tall.get(), one.get(), false, false, false, false, false, false);
    });
    EXPECT_EQ(errorId(big), numbered(18));
    const CallResult bigT = runCall(1, [&](krArray** out) { out[0] = nf::sparseTranspose(tall.get(), false); });
    EXPECT_EQ(errorId(bigT), numbered(18));
    const CallResult ok = runCall(1, [&](krArray** out) {
        out[0] = nf::sparseTimesSparse(A.get(), B.get(), true, false, false, false, false, false);
    });
    EXPECT_TRUE(ok.ok());
}

}  // namespace
}  // namespace korvel::test::num
