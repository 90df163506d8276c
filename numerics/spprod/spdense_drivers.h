#pragma once
// The sparse-dense drivers: for one product they decide how many dense
// columns each kernel call covers, in which order, and whether the columns
// go through the interleaved work buffer. One body serves the layouts in
// which S is used as stored, one those in which S is used transposed; the
// layout's transposition of D and of the result are template arguments,
// the arithmetic is the rule's. Drivers raise nothing and write every
// result value, whichever road they take.
#include <cstddef>
#include <type_traits>

#include "spdense_kernels.h"
#include "spdense_work.h"

namespace korvel::numfactor {

// Layout = 4·(1 − transposeS) + 2·(1 − transposeD) + (1 − transposeResult).
enum class SpDenseLayout : int { l0, l1, l2, l3, l4, l5, l6, l7 };

namespace spdense {

// Rows of a complex result column up to which its two split parts are
// formed apart. Past them the two parts (16 bytes a row) outgrow the
// first-level cache, and an entry that touches its row in both parts misses
// twice where a row with its parts side by side misses once (measured: a
// 10 000-row random column went from 0.9 to 0.8 of CXSparse's time).
constexpr std::size_t kSplitColumnInCache = std::size_t{1} << 12;

inline bool emptyProduct(const SparseColumns& s, std::size_t k) {
    return k == 0 || s.m == 0 || s.n == 0 || s.entries() == 0;
}

// Copies a group of w columns of `rows` values between the work buffer and
// a dense operand or result: value (r, c) goes from from[r·fromRow + c·fromCol]
// to to[r·toRow + c·toCol], imaginary parts too when Complex.
struct Stride {
    std::size_t row;
    std::size_t col;
};

// With ClearSource the copied values are set to +0 behind the copy, while
// their lines are at hand (from must then be writable).
template <bool Complex, int W, bool ClearSource = false, class From>
void copyGroup(Values to, Stride toStride, From from, Stride fromStride, std::size_t rows) {
    for (std::size_t r = 0; r < rows; ++r) {
        forColumns<W>([&](int c) {
            const auto cc = static_cast<std::size_t>(c);
            const std::size_t t = r * toStride.row + cc * toStride.col, f = r * fromStride.row + cc * fromStride.col;
            to.re[t] = from.re[f];
            if constexpr (Complex) to.im[t] = from.im[f];
            if constexpr (ClearSource) {
                from.re[f] = 0.0;
                if constexpr (Complex) from.im[f] = 0.0;
            }
        });
    }
}

// Layouts 4 to 7: P = S·op(D) (mS by k) from column kernels. op(D)(j, q)
// lies at q + j·k when D is transposed, else j + q·nS; P(i, q) at q + i·k
// when the result is transposed, else i + q·mS.
template <class Rule, bool TransposeD, bool TransposeResult>
void driveAsStored(Values y, const SparseColumns& s, ConstValues d, std::size_t k) {
    const std::size_t mS = s.m, nS = s.n;
    if (emptyProduct(s, k)) {
        spDenseZeroFill(y.re, y.im, mS, k);
        return;
    }
    constexpr At groupDense = TransposeD ? At::rows : At::columns;
    using Single = ColumnShape<1, TransposeD ? At::strided : At::contiguous, At::contiguous, true>;
    const std::size_t denseStep = TransposeD ? 1 : nS;   // per column of op(D)
    const std::size_t resultStep = TransposeResult ? 1 : mS;  // per result column
    auto kernel = [&]<class Shape>(Values to, ConstValues x) { sparseColumnKernel<Rule, Shape>(to, s, x, k); };

    if (k == 1) {
        if constexpr (Rule::resultComplex) {
            if (mS > kSplitColumnInCache) {
                // A long complex column: each entry would touch its row in two
                // arrays far apart, so the column is formed with each row's two
                // parts side by side (the same operations on the same values)
                // and split into the result afterwards.
                SpDenseWorkBuffer work(2, mS, false);
                if (work) {
                    const Values pairs{work.values().re, work.values().re + 1};
                    sparseColumnKernel<Rule, ColumnShape<1, At::contiguous, At::pairs, true>>(pairs, s, d, 1);
                    copyGroup<true, 1>(y, {1, 0}, ConstValues{pairs.re, pairs.im}, {2, 0}, mS);
                    return;
                }
            }
        }
        kernel.template operator()<ColumnKernel1>(y, d);
        return;
    }
    if constexpr (TransposeResult) {
        // A result of 2 or 4 rows already is the interleaved slot pattern.
        if (k == 2) {
            kernel.template operator()<ColumnShape<2, groupDense, At::interleaved, true>>(y, d);
            return;
        }
        if (k == 4) {
            kernel.template operator()<ColumnShape<4, groupDense, At::interleaved, true>>(y, d);
            return;
        }
    }
    if constexpr (TransposeD && TransposeResult) {
        // Very sparse S and many columns: transpose S once, then every entry
        // adds k contiguous dense values to k contiguous result values.
        if (k > 12 && fewerThanEightPerLine(s.entries(), mS, nS)) {
            TransposedCopy t(s);
            if (t) {
                sparseDotRowsAxpy<Rule>(y, t.columns(), d, k);
                return;
            }
        }
    }
    SpDenseWorkBuffer work((!TransposeResult && k == 2) ? 2 : 4, mS, Rule::resultComplex);
    if (!work) {
        // One column per call; the accumulating shapes need a cleared result.
        using Fallback = ColumnShape<1, TransposeD ? At::strided : At::contiguous,
                                     TransposeResult ? At::strided : At::contiguous, !TransposeResult>;
        if constexpr (TransposeResult) spDenseZeroFill(y.re, y.im, k, mS);
        for (std::size_t q = 0; q < k; ++q) kernel.template operator()<Fallback>(y.at(q * resultStep), d.at(q * denseStep));
        return;
    }
    const Values buf = work.values();
    const Stride resultStride{TransposeResult ? k : 1, TransposeResult ? 1 : mS};
    std::size_t q = 0;
    // A block of four that follows another finds the buffer cleared by the
    // copy of the one before, which saves the clearing pass: the slots start
    // from +0 either way.
    bool cleared = false;
    auto group = [&]<int W>() {
        if constexpr (W == 1) {
            kernel.template operator()<Single>(buf, d.at(q * denseStep));
        } else if constexpr (W == 4) {
            using Accumulating = ColumnShape<W, groupDense, At::interleaved, false>;
            using Clearing = ColumnShape<W, groupDense, At::interleaved, true>;
            if (cleared) kernel.template operator()<Accumulating>(buf, d.at(q * denseStep));
            else kernel.template operator()<Clearing>(buf, d.at(q * denseStep));
        } else {
            kernel.template operator()<ColumnShape<W, groupDense, At::interleaved, true>>(buf, d.at(q * denseStep));
        }
        cleared = W == 4 && q + W < k;
        if (cleared) {
            copyGroup<Rule::resultComplex, W, true>(y.at(q * resultStep), resultStride, buf, {pitchOf(W), 1}, mS);
        } else {
            copyGroup<Rule::resultComplex, W>(y.at(q * resultStep), resultStride, ConstValues{buf.re, buf.im},
                                              {pitchOf(W), 1}, mS);
        }
        q += W;
    };
    switch (k % 4) {
        case 1:
            if constexpr (TransposeResult) {
                group.template operator()<1>();
            } else {
                kernel.template operator()<Single>(y, d);
                q = 1;
            }
            break;
        case 2: group.template operator()<2>(); break;
        case 3: group.template operator()<3>(); break;
        default: break;
    }
    while (q < k) group.template operator()<4>();
}

// Layouts 0 to 3: P = S.'·op(D) (nS by k) from dot kernels. op(D)(r, j)
// lies at j + r·k when D is transposed, else r + j·mS; P(i, j) at j + i·k
// when the result is transposed, else i + j·nS.
template <class Rule, bool TransposeD, bool TransposeResult>
void driveTransposed(Values y, const SparseColumns& s, ConstValues d, std::size_t k) {
    const std::size_t mS = s.m, nS = s.n;
    if (emptyProduct(s, k)) {
        spDenseZeroFill(y.re, y.im, nS, k);
        return;
    }
    constexpr At resultForm = TransposeResult ? At::rows : At::columns;
    const std::size_t denseStep = TransposeD ? 1 : mS;
    const std::size_t resultStep = TransposeResult ? 1 : nS;
    auto kernel = [&]<class Shape>(Values to, ConstValues x) { sparseDotKernel<Rule, Shape>(to, s, x, k); };

    if (k == 1) {
        // A single column of op(D) is contiguous whatever the layout.
        sparseDotKernel<Rule, SparseDotCols1>(y, s, d, 1);
        return;
    }
    if constexpr (TransposeD) {
        // D of 2 or 4 rows already is the interleaved pattern.
        if (k == 2) {
            kernel.template operator()<DotShape<2, At::interleaved, resultForm>>(y, d);
            return;
        }
        if (k == 4) {
            kernel.template operator()<DotShape<4, At::interleaved, resultForm>>(y, d);
            return;
        }
    }
    if constexpr (TransposeD && TransposeResult) {
        if (k > 8 && fewerThanEightPerLine(s.entries(), mS, nS)) {
            sparseDotRowsAxpy<Rule>(y, s, d, k);
            return;
        }
    }
    SpDenseWorkBuffer work((!TransposeD && k == 2) ? 2 : 4, mS, Rule::denseComplex);
    if (!work) {
        if constexpr (TransposeD && TransposeResult) {
            sparseDotRowsAxpy<Rule>(y, s, d, k);
        } else {
            using Fallback = DotShape<1, TransposeD ? At::strided : At::contiguous, resultForm>;
            for (std::size_t j = 0; j < k; ++j) kernel.template operator()<Fallback>(y.at(j * resultStep), d.at(j * denseStep));
        }
        return;
    }
    const Values buf = work.values();
    const ConstValues gathered{buf.re, buf.im};
    const Stride denseStride{TransposeD ? k : 1, TransposeD ? 1 : mS};
    std::size_t j = 0;
    auto group = [&]<int W>() {
        if constexpr (W == 1 && !TransposeD) {
            // A column of the stored D is contiguous already.
            kernel.template operator()<DotShape<1, At::contiguous, resultForm>>(y, d);
        } else {
            copyGroup<Rule::denseComplex, W>(buf, {pitchOf(W), 1}, d.at(j * denseStep), denseStride, mS);
            using Shape = std::conditional_t<W == 1, DotShape<1, At::contiguous, resultForm>,
                                             DotShape<W, At::interleaved, resultForm>>;
            kernel.template operator()<Shape>(y.at(j * resultStep), gathered);
        }
        j += W;
    };
    switch (k % 4) {
        case 1: group.template operator()<1>(); break;
        case 2: group.template operator()<2>(); break;
        case 3: group.template operator()<3>(); break;
        default: break;
    }
    while (j < k) group.template operator()<4>();
}

}  // namespace spdense

// spDenseDriver of a layout and a rule, with the drivers' common parameters.
template <class Rule, SpDenseLayout L>
void spDenseDriver(double* yRe, double* yIm, const krIndex* ir, const krIndex* jc, const double* pr,
                   const double* pi, const double* dRe, const double* dIm, std::size_t mS, std::size_t nS,
                   std::size_t k) {
    constexpr int layout = static_cast<int>(L);
    constexpr bool transposeS = !(layout & 4), transposeD = !(layout & 2), transposeResult = !(layout & 1);
    const Values y{yRe, Rule::resultComplex ? yIm : nullptr};
    const SparseColumns s{jc, ir, pr, Rule::sparseComplex ? pi : nullptr, mS, nS};
    const ConstValues d{dRe, Rule::denseComplex ? dIm : nullptr};
    if constexpr (transposeS) {
        spdense::driveTransposed<Rule, transposeD, transposeResult>(y, s, d, k);
    } else {
        spdense::driveAsStored<Rule, transposeD, transposeResult>(y, s, d, k);
    }
}

}  // namespace korvel::numfactor
