#pragma once
// The arithmetic of the sparse products: the nine variants (which operand is
// complex, which is conjugated) and the rule each one multiplies and adds
// with. A rule is a stateless type expanded inside the kernels, so that no
// kernel tests complexity or conjugation per element; the variant is turned
// into its rule once per product by withRule.
#include <cassert>
#include <cstddef>

#include "libkr.h"

namespace korvel::numfactor {

// S is the sparse (or left) operand, D the dense (or right) one.
//   0 real·real            1 real·complex         2 real·conj(complex)
//   3 complex·real         4 conj(complex)·real   5 complex·complex
//   6 conj(S)·D            7 S·conj(D)            8 conj(S)·conj(D)
enum class SpDenseVariant : int { v0, v1, v2, v3, v4, v5, v6, v7, v8 };
// The sparse-sparse kernels number their arithmetic the same way.
using SpSpVariant = SpDenseVariant;

// The variant of a product from the operands' complexity and the effective
// conjugation flags (a conjugation of a real operand changes nothing).
constexpr SpDenseVariant variantOf(bool sparseComplex, bool denseComplex, bool conjSparse, bool conjDense) {
    int v = 0;
    if (!sparseComplex) {
        v = denseComplex ? 1 + conjDense : 0;
    } else {
        v = denseComplex ? 5 + conjSparse + 2 * conjDense : 3 + conjSparse;
    }
    return static_cast<SpDenseVariant>(v);
}

// One product term s·d (with the conjugations of the variant), and the two
// ways of adding it to a target: combined, y + (whole term), and stepwise,
// (z + first product) ± second product. The two give different last bits
// for the complex-complex variants; which kernel uses which is fixed by the
// kernel, not by the data.
template <bool SparseComplex, bool DenseComplex, bool ConjSparse, bool ConjDense>
struct MultiplyAddRule {
    static constexpr bool sparseComplex = SparseComplex;
    static constexpr bool denseComplex = DenseComplex;
    static constexpr bool resultComplex = SparseComplex || DenseComplex;
    static constexpr bool conjugateSparse = ConjSparse;
    static constexpr bool conjugateDense = ConjDense;

    // A term's two parts; T is double, or a Pair of two dense columns'
    // values, computed lane by lane exactly as two doubles would be.
    template <class T>
    struct TermOf {
        T re;
        T im;
    };
    using Term = TermOf<double>;

    template <class T>
    static TermOf<T> term(double sr, double si, T dr, T di) {
        if constexpr (!SparseComplex && !DenseComplex) {
            return {sr * dr, T{}};
        } else if constexpr (!SparseComplex) {
            const T t = sr * di;
            return {sr * dr, ConjDense ? -t : t};
        } else if constexpr (!DenseComplex) {
            const T t = si * dr;
            return {sr * dr, ConjSparse ? -t : t};
        } else {
            const T rr = sr * dr, ii = si * di, ri = sr * di, ir = si * dr;
            // The real part subtracts si·di unless exactly one side is conjugated.
            const T re = (ConjSparse != ConjDense) ? rr + ii : rr - ii;
            T im;
            if constexpr (ConjSparse && ConjDense) {
                im = (-ri) - ir;
            } else if constexpr (ConjDense) {
                im = ir - ri;
            } else if constexpr (ConjSparse) {
                im = ri - ir;
            } else {
                im = ri + ir;
            }
            return {re, im};
        }
    }

    // y ← y + term, on values held by the caller.
    template <class T>
    static void addTo(T& yr, T& yi, double sr, double si, T dr, T di) {
        const TermOf<T> t = term(sr, si, dr, di);
        yr = yr + t.re;
        if constexpr (resultComplex) yi = yi + t.im;
    }

    // y[at] ← y[at] + term.
    static void combined(double* yRe, double* yIm, std::size_t at, double sr, double si, double dr, double di) {
        const Term t = term(sr, si, dr, di);
        yRe[at] = yRe[at] + t.re;
        if constexpr (resultComplex) yIm[at] = yIm[at] + t.im;
    }

    // y[at] ← (y[at] + first product) ± second product.
    static void stepwise(double* yRe, double* yIm, std::size_t at, double sr, double si, double dr, double di) {
        if constexpr (!(SparseComplex && DenseComplex)) {
            combined(yRe, yIm, at, sr, si, dr, di);
        } else {
            const double ii = si * di;
            const double re = yRe[at] + sr * dr;
            yRe[at] = (ConjSparse != ConjDense) ? re + ii : re - ii;
            const double ri = sr * di, ir = si * dr;
            const double im = ConjDense ? yIm[at] - ri : yIm[at] + ri;
            yIm[at] = ConjSparse ? im - ir : im + ir;
        }
    }
};

template <SpDenseVariant V>
using RuleOf = MultiplyAddRule<(V >= SpDenseVariant::v3),
                               (V == SpDenseVariant::v1 || V == SpDenseVariant::v2 || V >= SpDenseVariant::v5),
                               (V == SpDenseVariant::v4 || V == SpDenseVariant::v6 || V == SpDenseVariant::v8),
                               (V == SpDenseVariant::v2 || V == SpDenseVariant::v7 || V == SpDenseVariant::v8)>;

// Calls f.template operator()<Rule>() with the rule of the variant: the one
// place where a variant known at run time becomes a type.
template <class F>
void withRule(SpDenseVariant v, F&& f) {
    switch (v) {
        case SpDenseVariant::v0: f.template operator()<RuleOf<SpDenseVariant::v0>>(); return;
        case SpDenseVariant::v1: f.template operator()<RuleOf<SpDenseVariant::v1>>(); return;
        case SpDenseVariant::v2: f.template operator()<RuleOf<SpDenseVariant::v2>>(); return;
        case SpDenseVariant::v3: f.template operator()<RuleOf<SpDenseVariant::v3>>(); return;
        case SpDenseVariant::v4: f.template operator()<RuleOf<SpDenseVariant::v4>>(); return;
        case SpDenseVariant::v5: f.template operator()<RuleOf<SpDenseVariant::v5>>(); return;
        case SpDenseVariant::v6: f.template operator()<RuleOf<SpDenseVariant::v6>>(); return;
        case SpDenseVariant::v7: f.template operator()<RuleOf<SpDenseVariant::v7>>(); return;
        case SpDenseVariant::v8: f.template operator()<RuleOf<SpDenseVariant::v8>>(); return;
    }
    // variantOf makes nothing else.
    assert(!"variant outside 0 to 8");
}

// A split real/imaginary position in a value array; the imaginary part may
// be absent (a real operand), and then stays absent at every offset.
template <class T>
struct SplitValues {
    T* re = nullptr;
    T* im = nullptr;
    SplitValues at(std::size_t offset) const { return {re + offset, im ? im + offset : nullptr}; }
};
using Values = SplitValues<double>;
using ConstValues = SplitValues<const double>;

// A sparse operand's raw compressed columns (the walk starts at position 0).
struct SparseColumns {
    const krIndex* jc;
    const krIndex* ir;
    const double* pr;
    const double* pi;  // null for a real operand
    std::size_t m;
    std::size_t n;
    std::size_t entries() const { return jc[n]; }
};

}  // namespace korvel::numfactor
