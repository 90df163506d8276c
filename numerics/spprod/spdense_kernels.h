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

// ------------------------------------------------------------ column kernels
// Where the dense element of sparse column j and call column c is read.
enum class DenseAt {
    contiguous,  // x[j]
    strided,     // x[j·ld]
    rows,        // x[j·ld + c]: a transposed dense operand read by rows
    columns,     // x[c·n + j]
};
// Where the slot of row i and call column c is.
enum class SlotAt {
    contiguous,   // y[i]
    strided,      // y[i·ld]
    interleaved,  // y[pitch·i + c], pitch 2 for two columns, else 4
};

template <int Width, DenseAt Dense, SlotAt Slot, bool Clears>
struct ColumnShape {
    static constexpr int width = Width;
    static constexpr DenseAt dense = Dense;
    static constexpr SlotAt slot = Slot;
    static constexpr bool clears = Clears;
    // Entries of a column taken as one group; the leading count mod this
    // many go one by one in the combined form.
    static constexpr std::size_t group = Width == 1 ? 4 : 2;
};

// The slot pitch of an interleaved group of w columns.
constexpr std::size_t pitchOf(int width) { return width == 1 ? 1 : width == 2 ? 2 : 4; }

using ColumnKernel1 = ColumnShape<1, DenseAt::contiguous, SlotAt::contiguous, true>;
using ColumnKernel1DenseStride = ColumnShape<1, DenseAt::strided, SlotAt::contiguous, true>;
using ColumnKernel1ResultStride = ColumnShape<1, DenseAt::contiguous, SlotAt::strided, false>;
using ColumnKernel1BothStride = ColumnShape<1, DenseAt::strided, SlotAt::strided, false>;
template <int Width>
using ColumnKernelRows = ColumnShape<Width, DenseAt::rows, SlotAt::interleaved, true>;
template <int Width>
using ColumnKernelCols = ColumnShape<Width, DenseAt::columns, SlotAt::interleaved, true>;

// sparseColumnKernel1, ...DenseStride, ...ResultStride, ...BothStride and the
// two-, three- and four-column Rows and Cols kernels, by shape. The
// one-column shapes take their groups of four entries in the stepwise form,
// the others every entry in the combined form.
template <class Rule, class Shape>
void sparseColumnKernel(Values y, const SparseColumns& s, ConstValues x, std::size_t ld) {
    constexpr int W = Shape::width;
    constexpr std::size_t pitch = pitchOf(W);
    auto slot = [&](std::size_t i, int c) -> std::size_t {
        if constexpr (Shape::slot == SlotAt::contiguous) return i;
        else if constexpr (Shape::slot == SlotAt::strided) return i * ld;
        else return pitch * i + static_cast<std::size_t>(c);
    };
    auto denseAt = [&](std::size_t j, int c) -> std::size_t {
        if constexpr (Shape::dense == DenseAt::contiguous) return j;
        else if constexpr (Shape::dense == DenseAt::strided) return j * ld;
        else if constexpr (Shape::dense == DenseAt::rows) return j * ld + static_cast<std::size_t>(c);
        else return static_cast<std::size_t>(c) * s.n + j;
    };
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
// Where the dense value of sparse row r and call column c is read.
enum class DotDense {
    contiguous,   // X[r]
    strided,      // X[ld·r]
    interleaved,  // X[pitch·r + c]
};
// Where the product of sparse column i and call column c is written.
enum class DotResult {
    columns,  // y[i + c·n]
    rows,     // y[i·ld + c]
};

template <int Width, DotDense Dense, DotResult Result>
struct DotShape {
    static constexpr int width = Width;
    static constexpr DotDense dense = Dense;
    static constexpr DotResult result = Result;
};

using SparseDotCols1 = DotShape<1, DotDense::contiguous, DotResult::columns>;
using SparseDotCols1Strided = DotShape<1, DotDense::strided, DotResult::columns>;
using SparseDotRows1 = DotShape<1, DotDense::contiguous, DotResult::rows>;
template <int Width>
using SparseDotCols = DotShape<Width, DotDense::interleaved, DotResult::columns>;
template <int Width>
using SparseDotRows = DotShape<Width, DotDense::interleaved, DotResult::rows>;

// sparseDotCols1..4, sparseDotCols1Strided and sparseDotRows1..4 by shape.
// Each value is (((+0 + t1) + t2) + ...) over the column's terms in stored
// order, every term formed whole before it is added.
template <class Rule, class Shape>
void sparseDotKernel(Values y, const SparseColumns& s, ConstValues x, std::size_t ld) {
    constexpr int W = Shape::width;
    constexpr std::size_t pitch = pitchOf(W);
    auto denseAt = [&](std::size_t r, int c) -> std::size_t {
        if constexpr (Shape::dense == DotDense::contiguous) return r;
        else if constexpr (Shape::dense == DotDense::strided) return ld * r;
        else return pitch * r + static_cast<std::size_t>(c);
    };
    auto resultAt = [&](std::size_t i, int c) -> std::size_t {
        if constexpr (Shape::result == DotResult::columns) return i + static_cast<std::size_t>(c) * s.n;
        else return i * ld + static_cast<std::size_t>(c);
    };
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
