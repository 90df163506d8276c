#pragma once
// The innermost loops of the sparse-times-dense product. Two families, each
// one body instantiated per rule and per shape:
//
// - column kernels (the sparse operand as stored): every stored entry
//   S(i, j) adds S(i, j) times the dense element for (j, c) to the slot of
//   (i, c), for one to four dense columns c per pass over S;
// - dot kernels (the sparse operand transposed): every result value is one
//   stored column of S times one dense column, summed in local variables
//   from +0 in stored order and written once.
//
// A shape says where the dense element and the result slot of (row, column)
// lie; the names of the shapes are those the drivers speak of. Kernels
// allocate nothing, check nothing and raise nothing.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "spprod_rules.h"

namespace korvel::numfactor {

// Runs f(0) .. f(W - 1), unrolled: the per-column values of a call stay in
// registers.
template <int W, class F>
inline void forColumns(F&& f) {
    [&]<int... C>(std::integer_sequence<int, C...>) { (f(C), ...); }(std::make_integer_sequence<int, W>{});
}

// Where the value of line a (a sparse row or column) and call column c lies,
// for a dense operand, a result or a work buffer alike.
enum class At {
    contiguous,   // a
    strided,      // a·ld
    pairs,        // 2·a: a complex column with each line's two parts side by side
    interleaved,  // pitch·a + c, pitch 2 for two columns, else 4
    rows,         // a·ld + c: a transposed operand read or written by rows
    columns,      // a + c·n
};

// The slot pitch of an interleaved group of w columns.
constexpr std::size_t pitchOf(int width) { return width == 1 ? 1 : width == 2 ? 2 : 4; }

template <At Where, int W>
inline std::size_t positionOf(std::size_t a, int c, std::size_t ld, std::size_t n) {
    const auto column = static_cast<std::size_t>(c);
    if constexpr (Where == At::contiguous) return a;
    else if constexpr (Where == At::strided) return a * ld;
    else if constexpr (Where == At::pairs) return 2 * a;
    else if constexpr (Where == At::interleaved) return pitchOf(W) * a + column;
    else if constexpr (Where == At::rows) return a * ld + column;
    else return a + column * n;
}

// Two neighbouring doubles (the values of two dense columns for one row) as
// one value. Its arithmetic is IEEE lane by lane, so each lane is computed
// exactly as the scalar code computes it: pairs only halve the instructions.
using Pair = double __attribute__((vector_size(16)));
inline Pair loadPair(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storePair(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }

// Whether the values of columns c and c + 1 of one line lie side by side.
constexpr bool adjacent(At where) { return where == At::interleaved || where == At::rows; }

// Complex times complex into a slot that holds a line's real and imaginary
// parts side by side: both parts move in one register. The dense value
// gives two factors, one for sr and one for si, with the signs of the
// variant; sr and si times them are the four scalar products, each signed
// (a product's sign is exact), and adding a negated product is the same
// operation as subtracting it. So the combined form, y + (sr·bySr +
// si·bySi), and the stepwise form, (y + sr·bySr) + si·bySi, give exactly
// what the rule's scalar forms give, part by part.
template <class Rule>
struct PartsSideBySide {
    Pair bySr, bySi;
    PartsSideBySide(double dr, double di)
        : bySr{dr, Rule::conjugateDense ? -di : di},
          bySi{Rule::conjugateSparse != Rule::conjugateDense ? di : -di, Rule::conjugateSparse ? -dr : dr} {}
    void add(double* y, double sr, double si, bool stepwise) const {
        const Pair first = Pair{sr, sr} * bySr, second = Pair{si, si} * bySi;
        storePair(y, stepwise ? (loadPair(y) + first) + second : loadPair(y) + (first + second));
    }
};

// ------------------------------------------------------------ column kernels
// Dense is where the element of sparse column j is read, Slot where the
// result of row i goes.
template <int Width, At Dense, At Slot, bool Clears>
struct ColumnShape {
    static constexpr int width = Width;
    static constexpr At dense = Dense;
    static constexpr At slot = Slot;
    static constexpr bool clears = Clears;
    // Entries of a column taken as one group; the leading count mod this
    // many go one by one in the combined form.
    static constexpr std::size_t group = Width == 1 ? 4 : 2;
};

using ColumnKernel1 = ColumnShape<1, At::contiguous, At::contiguous, true>;

// sparseColumnKernel1, ...DenseStride, ...ResultStride, ...BothStride and the
// two-, three- and four-column Rows and Cols kernels, by shape. The
// one-column shapes take their groups of four entries in the stepwise form,
// the others every entry in the combined form (so that their grouping
// changes nothing and is left to the loop).
template <class Rule, class Shape>
void sparseColumnKernel(Values y, const SparseColumns& s, ConstValues x, std::size_t ld) {
    constexpr int W = Shape::width;
    // Slots in pairs where two columns' slots of a row lie side by side.
    constexpr bool paired = W > 1 && adjacent(Shape::slot);
    constexpr int pairs = paired ? W / 2 : 0;
    constexpr int single = W - 2 * pairs;  // columns handled one by one, after the pairs
    constexpr bool kPartsSideBySide = Shape::slot == At::pairs && Rule::sparseComplex && Rule::denseComplex;
    auto slot = [&](std::size_t i, int c) { return positionOf<Shape::slot, W>(i, c, ld, s.n); };
    auto denseAt = [&](std::size_t j, int c) { return positionOf<Shape::dense, W>(j, c, ld, s.n); };
    if constexpr (Shape::clears) {
        for (std::size_t i = 0; i < s.m; ++i) {
            forColumns<pairs>([&](int h) {
                storePair(y.re + slot(i, 2 * h), Pair{});
                if constexpr (Rule::resultComplex) storePair(y.im + slot(i, 2 * h), Pair{});
            });
            forColumns<single>([&](int c) {
                y.re[slot(i, 2 * pairs + c)] = 0.0;
                if constexpr (Rule::resultComplex) y.im[slot(i, 2 * pairs + c)] = 0.0;
            });
        }
    }
    const krIndex* ir = s.ir;
    const double* pr = s.pr;
    const double* pi = s.pi;
    std::size_t p = 0;
    for (std::size_t j = 0; j < s.n; ++j) {
        // The dense elements of column j, held for the whole column.
        Pair dpr[pairs > 0 ? pairs : 1], dpi[pairs > 0 ? pairs : 1];
        double dr[single > 0 ? single : 1], di[single > 0 ? single : 1];
        forColumns<pairs>([&](int h) {
            dpr[h] = Pair{x.re[denseAt(j, 2 * h)], x.re[denseAt(j, 2 * h + 1)]};
            dpi[h] = Pair{};
            if constexpr (Rule::denseComplex) dpi[h] = Pair{x.im[denseAt(j, 2 * h)], x.im[denseAt(j, 2 * h + 1)]};
        });
        forColumns<single>([&](int c) {
            dr[c] = x.re[denseAt(j, 2 * pairs + c)];
            di[c] = Rule::denseComplex ? x.im[denseAt(j, 2 * pairs + c)] : 0.0;
        });
        const PartsSideBySide<Rule> sideBySide = [&] {
            if constexpr (kPartsSideBySide) return PartsSideBySide<Rule>(dr[0], di[0]);
            else return PartsSideBySide<Rule>(0.0, 0.0);
        }();
        const std::size_t end = s.jc[j + 1];
        auto apply = [&](std::size_t q, bool stepwise) {
            const std::size_t i = ir[q];
            const double sr = pr[q], si = Rule::sparseComplex ? pi[q] : 0.0;
            if constexpr (kPartsSideBySide) {
                sideBySide.add(y.re + slot(i, 0), sr, si, stepwise);
                return;
            }
            forColumns<pairs>([&](int h) {
                const std::size_t at = slot(i, 2 * h);
                Pair yr = loadPair(y.re + at), yi = Rule::resultComplex ? loadPair(y.im + at) : Pair{};
                Rule::addTo(yr, yi, sr, si, dpr[h], dpi[h]);
                storePair(y.re + at, yr);
                if constexpr (Rule::resultComplex) storePair(y.im + at, yi);
            });
            forColumns<single>([&](int c) {
                const std::size_t at = slot(i, 2 * pairs + c);
                if (W == 1 && stepwise) Rule::stepwise(y.re, y.im, at, sr, si, dr[c], di[c]);
                else Rule::combined(y.re, y.im, at, sr, si, dr[c], di[c]);
            });
        };
        // Only where the two forms differ (complex times complex) must the
        // leading entries be told from the grouped ones.
        if constexpr (W == 1 && Rule::sparseComplex && Rule::denseComplex) {
            const std::size_t lead = p + (end - p) % Shape::group;
            for (; p < lead; ++p) apply(p, false);
        }
        for (; p < end; ++p) apply(p, true);
    }
}

// --------------------------------------------------------------- dot kernels
// Dense is where the value of sparse row r is read, Result where the product
// of sparse column i goes.
template <int Width, At Dense, At Result>
struct DotShape {
    static constexpr int width = Width;
    static constexpr At dense = Dense;
    static constexpr At result = Result;
};

using SparseDotCols1 = DotShape<1, At::contiguous, At::columns>;

// sparseDotCols1..4, sparseDotCols1Strided and sparseDotRows1..4 by shape.
// Each value is (((+0 + t1) + t2) + ...) over the column's terms in stored
// order, every term formed whole before it is added.
template <class Rule, class Shape>
void sparseDotKernel(Values y, const SparseColumns& s, ConstValues x, std::size_t ld) {
    constexpr int W = Shape::width;
    // Running sums in pairs where two columns' dense values lie side by side.
    constexpr bool paired = W > 1 && adjacent(Shape::dense);
    constexpr int pairs = paired ? W / 2 : 0;
    constexpr int single = W - 2 * pairs;
    auto denseAt = [&](std::size_t r, int c) { return positionOf<Shape::dense, W>(r, c, ld, s.n); };
    auto resultAt = [&](std::size_t i, int c) { return positionOf<Shape::result, W>(i, c, ld, s.n); };
    const krIndex* ir = s.ir;
    const double* pr = s.pr;
    const double* pi = s.pi;
    std::size_t p = 0;
    for (std::size_t i = 0; i < s.n; ++i) {
        Pair pre[pairs > 0 ? pairs : 1], pim[pairs > 0 ? pairs : 1];
        double re[single > 0 ? single : 1], im[single > 0 ? single : 1];
        forColumns<pairs>([&](int h) { pre[h] = pim[h] = Pair{}; });
        forColumns<single>([&](int c) { re[c] = im[c] = 0.0; });
        const std::size_t end = s.jc[i + 1];
        for (; p < end; ++p) {
            const std::size_t r = ir[p];
            const double sr = pr[p], si = Rule::sparseComplex ? pi[p] : 0.0;
            forColumns<pairs>([&](int h) {
                const std::size_t at = denseAt(r, 2 * h);
                Rule::addTo(pre[h], pim[h], sr, si, loadPair(x.re + at),
                            Rule::denseComplex ? loadPair(x.im + at) : Pair{});
            });
            forColumns<single>([&](int c) {
                const std::size_t at = denseAt(r, 2 * pairs + c);
                Rule::addTo(re[c], im[c], sr, si, x.re[at], Rule::denseComplex ? x.im[at] : 0.0);
            });
        }
        forColumns<pairs>([&](int h) {
            forColumns<2>([&](int t) {
                y.re[resultAt(i, 2 * h + t)] = pre[h][t];
                if constexpr (Rule::resultComplex) y.im[resultAt(i, 2 * h + t)] = pim[h][t];
            });
        });
        forColumns<single>([&](int c) {
            y.re[resultAt(i, 2 * pairs + c)] = re[c];
            if constexpr (Rule::resultComplex) y.im[resultAt(i, 2 * pairs + c)] = im[c];
        });
    }
}

// sparseDotRowsAxpy: all ld dense columns in one pass; the ld values of each
// sparse column are cleared and then updated in place, entry by entry, with
// the same terms in the same order as the dot forms (so the bits agree).
template <class Rule>
void sparseDotRowsAxpy(Values y, const SparseColumns& s, ConstValues x, std::size_t ld) {
    const krIndex* ir = s.ir;
    const double* pr = s.pr;
    const double* pi = s.pi;
    const std::size_t paired = ld & ~std::size_t{1};
    std::size_t p = 0;
    for (std::size_t i = 0; i < s.n; ++i) {
        double* yr = y.re + i * ld;
        double* yi = Rule::resultComplex ? y.im + i * ld : nullptr;
        std::fill(yr, yr + ld, 0.0);
        if constexpr (Rule::resultComplex) std::fill(yi, yi + ld, 0.0);
        const std::size_t end = s.jc[i + 1];
        for (; p < end; ++p) {
            const std::size_t r = ir[p];
            const double sr = pr[p], si = Rule::sparseComplex ? pi[p] : 0.0;
            const double* xr = x.re + ld * r;
            const double* xi = Rule::denseComplex ? x.im + ld * r : nullptr;
            for (std::size_t c = 0; c < paired; c += 2) {
                Pair vr = loadPair(yr + c), vi = Rule::resultComplex ? loadPair(yi + c) : Pair{};
                Rule::addTo(vr, vi, sr, si, loadPair(xr + c), Rule::denseComplex ? loadPair(xi + c) : Pair{});
                storePair(yr + c, vr);
                if constexpr (Rule::resultComplex) storePair(yi + c, vi);
            }
            if (paired < ld) Rule::combined(yr, yi, paired, sr, si, xr[paired], Rule::denseComplex ? xi[paired] : 0.0);
        }
    }
}

}  // namespace korvel::numfactor
