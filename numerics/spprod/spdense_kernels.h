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
    else if constexpr (Where == At::interleaved) return pitchOf(W) * a + column;
    else if constexpr (Where == At::rows) return a * ld + column;
    else return a + column * n;
}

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
// the others every entry in the combined form.
template <class Rule, class Shape>
void sparseColumnKernel(Values y, const SparseColumns& s, ConstValues x, std::size_t ld) {
    constexpr int W = Shape::width;
    auto slot = [&](std::size_t i, int c) { return positionOf<Shape::slot, W>(i, c, ld, s.n); };
    auto denseAt = [&](std::size_t j, int c) { return positionOf<Shape::dense, W>(j, c, ld, s.n); };
    if constexpr (Shape::clears) {
        for (std::size_t i = 0; i < s.m; ++i) {
            forColumns<W>([&](int c) {
                y.re[slot(i, c)] = 0.0;
                if constexpr (Rule::resultComplex) y.im[slot(i, c)] = 0.0;
            });
        }
    }
    const krIndex* ir = s.ir;
    const double* pr = s.pr;
    const double* pi = s.pi;
    std::size_t p = 0;
    for (std::size_t j = 0; j < s.n; ++j) {
        double dr[W], di[W];
        forColumns<W>([&](int c) {
            dr[c] = x.re[denseAt(j, c)];
            di[c] = Rule::denseComplex ? x.im[denseAt(j, c)] : 0.0;
        });
        const std::size_t end = s.jc[j + 1];
        const std::size_t lead = p + (end - p) % Shape::group;
        for (; p < lead; ++p) {
            const std::size_t i = ir[p];
            const double sr = pr[p], si = Rule::sparseComplex ? pi[p] : 0.0;
            forColumns<W>([&](int c) { Rule::combined(y.re, y.im, slot(i, c), sr, si, dr[c], di[c]); });
        }
        for (; p < end; ++p) {
            const std::size_t i = ir[p];
            const double sr = pr[p], si = Rule::sparseComplex ? pi[p] : 0.0;
            forColumns<W>([&](int c) {
                if constexpr (W == 1) Rule::stepwise(y.re, y.im, slot(i, c), sr, si, dr[c], di[c]);
                else Rule::combined(y.re, y.im, slot(i, c), sr, si, dr[c], di[c]);
            });
        }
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
    auto denseAt = [&](std::size_t r, int c) { return positionOf<Shape::dense, W>(r, c, ld, s.n); };
    auto resultAt = [&](std::size_t i, int c) { return positionOf<Shape::result, W>(i, c, ld, s.n); };
    const krIndex* ir = s.ir;
    const double* pr = s.pr;
    const double* pi = s.pi;
    std::size_t p = 0;
    for (std::size_t i = 0; i < s.n; ++i) {
        double re[W], im[W];
        forColumns<W>([&](int c) { re[c] = im[c] = 0.0; });
        const std::size_t end = s.jc[i + 1];
        for (; p < end; ++p) {
            const std::size_t r = ir[p];
            const double sr = pr[p], si = Rule::sparseComplex ? pi[p] : 0.0;
            forColumns<W>([&](int c) {
                const std::size_t at = denseAt(r, c);
                const auto t = Rule::term(sr, si, x.re[at], Rule::denseComplex ? x.im[at] : 0.0);
                re[c] = re[c] + t.re;
                im[c] = im[c] + t.im;
            });
        }
        forColumns<W>([&](int c) {
            y.re[resultAt(i, c)] = re[c];
            if constexpr (Rule::resultComplex) y.im[resultAt(i, c)] = im[c];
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
            for (std::size_t c = 0; c < ld; ++c) {
                Rule::combined(yr, yi, c, sr, si, xr[c], Rule::denseComplex ? xi[c] : 0.0);
            }
        }
    }
}

}  // namespace korvel::numfactor
