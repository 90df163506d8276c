// The library's own sparse LU: left-looking, one column at a time, with
// threshold partial pivoting by rows, optional dropping (incomplete LU), the
// modified and the replaced-diagonal variants, and symmetric pruning of L
// for complete factorizations. Used by det and lu of sparse matrices, luinc,
// ilu, cholinc and the older LU path of backslash.
#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "gateway.h"
#include "libbk.h"
#include "mathutil.h"
#include "sparse_core.h"
#include "sparse_services.h"
#include "factor_options.h"
#include "factor_output.h"

namespace korvel::numfactor {
namespace {

// Settings for one factorization; the defaults give a complete LU with ordinary partial pivoting.
// A field the caller leaves out keeps its default. udiag and milu take effect in columns whose
// drop tolerance is above 0.
struct SpluOptions {
    double droptol = 0;  // 0: a complete factorization
    double thresh = 1.0;
    bool udiag = false;
    bool milu = false;
};

void readSpluOptions(const krArray* options, SpluOptions& o) {
    if (!options) return;
    if (const krArray* f = krGetField_730(options, 0, "droptol")) {
        if (!krIsNumeric(f)) {
            krErrMsgIdAndTxt("KORVEL:luinc:nonNumericDropTol", "The drop tolerance for incomplete LU must be numeric data.");
        }
        // Negative values are refused because later code tells complete from incomplete by
        // comparing with 0: exactly 0 turns pruning on, and anything above 0 turns dropping on.
        o.droptol = krGetScalar(f);
        if (o.droptol < 0) {
            krErrMsgIdAndTxt("KORVEL:luinc:NegDropTol", "The drop tolerance for incomplete LU must be non-negative.");
        }
    }
    if (const krArray* f = krGetField_730(options, 0, "thresh")) {
        if (!krIsNumeric(f)) krErrMsgIdAndTxt("KORVEL:splu:nonNumericThresh", "The pivot threshold for LU must be numeric data.");
        if (krGetNumberOfElements(f) != 1) {
            krErrMsgIdAndTxt("KORVEL:splu:nonScalarPivotThresh",
                             "For the three output syntax of LU, the pivot threshold should be a scalar.");
        }
        o.thresh = krGetScalar(f);
        // Written as a negated range test so that NaN, which fails both comparisons, is refused
        // too.
        if (!(o.thresh >= 0 && o.thresh <= 1)) {
            krErrMsgIdAndTxt("KORVEL:splu:pivotThreshOutOfRange", "The pivot thresholds for LU must be between 0 and 1.");
        }
    }
    // An absent field leaves `out` untouched; a present one is checked by zeroOrOneOption and
    // stored as true when it yields 1.
    auto flag = [&](const char* name, const char* nonNumericId, const char* nonNumericText, const char* rangeId,
                    const char* rangeText, bool& out) {
        if (const krArray* f = krGetField_730(options, 0, name))
            out = zeroOrOneOption(f, nonNumericId, nonNumericText, rangeId, rangeText) == 1;
    };
    flag("udiag", "KORVEL:luinc:nonNumericUDIAG",
         "The option to replace zero diagonals of the upper triangular incomplete LU factor must be numeric data.",
         "KORVEL:luinc:UDIAGOptionOutOfRange",
         "The option to replace zero diagonals of the upper triangular incomplete LU factor must be either 0 or 1.",
         o.udiag);
    flag("milu", "KORVEL:luinc:nonNumericModifOption", "The modified option for incomplete LU must be numeric data.",
         "KORVEL:luinc:modifOptionOutOfRange", "The modified option for incomplete LU must be either 0 or 1.", o.milu);
}

using cplx = std::complex<double>;

// Real data skips the hypot call, and `im` is ignored then, so callers may pass 0 for it.
double magnitude(double re, double im, bool complex) { return complex ? muFdlibm_hypot(re, im) : std::fabs(re); }

cplx complexQuotient(cplx a, cplx b) {
    double re = 0, im = 0;
    mu::ComplexScalarRdivide(&re, &im, a.real(), a.imag(), b.real(), b.imag());
    return {re, im};
}

// A factor under construction: a sparse krArray whose columns are appended
// one at a time and whose capacity grows geometrically.
class GrowingFactor {
public:
    // `name` is kept as a pointer, not copied, so it must outlive the object; the callers pass
    // string literals. It appears in the growth trace.
    GrowingFactor(std::size_t m, std::size_t n, std::size_t nzmax, bool complex, const char* name)
        : a_(krCreateSparse_730(m, n, nzmax, complex ? krCOMPLEX : krREAL)), name_(name) {}

    krArray* get() const { return a_.get(); }
    // Hands the array to the caller. The accessors below go through a_, so they must not be used
    // after this.
    krArray* release() { return a_.release(); }
    double* re() const { return krGetPr(a_.get()); }
    double* im() const { return krGetPi(a_.get()); }
    krIndex* rows() const { return krGetIr(a_.get()); }
    krIndex* starts() const { return krGetJc(a_.get()); }
    // Entries in the first `columns` columns, valid once starts()[columns] has been written;
    // during factoring this is also where the next column begins.
    std::size_t nnz(std::size_t columns) const { return starts()[columns]; }

    // Room for `needed` entries in all; grows to rows + 1.5 x the capacity
    // until it fits.
    void reserve(std::size_t needed, std::size_t columns, const char* name = nullptr) {
        std::size_t cap = krGetNzmax(a_.get());
        if (needed <= cap) return;
        const std::size_t m = krGetM(a_.get());
        // With 100 rows and capacity 1000, a need of 1200 gives 100 + 1000 + 500 = 1600. Adding
        // the row count lets growth start from a small capacity: 4 rows and capacity 0 go to 4,
        // then 10.
        while (cap < needed) {
            const std::size_t grown = m + cap + cap / 2;
            if (spumoni > 0) {
                bkPrintf("sprealloc in lu(%s): %d %d %d", name ? name : name_, static_cast<int>(m),
                         static_cast<int>(columns),
                         static_cast<int>(cap));
                bkPrintf(" %d\n", static_cast<int>(grown));
            }
            cap = grown;
        }
        // One reallocation after the size is settled, however many steps the loop took. Raw
        // pointers taken from re(), im() or rows() before this call must be fetched again
        // afterwards.
        reallocSparse(a_.get(), cap);
    }

    // Writes at the caller's cursor and advances it, with no capacity check, so reserve() has to
    // come first. The column start is not updated here: the caller stores the final cursor in
    // starts()[j + 1]. The imaginary part is dropped for a real factor.
    void push(std::size_t& at, krIndex row, double re, double im) {
        rows()[at] = row;
        this->re()[at] = re;
        if (double* pi = this->im()) pi[at] = im;
        ++at;
    }

private:
    OwnedArray a_;
    const char* name_;
};

// Computes each column by a sparse triangular solve against the finished part of L, picks a pivot,
// then splits the result between L and U. Call factor() first, then report(), then determinant()
// or results(), since results() releases the factors that report() reads. While factoring, both
// factors store A's own row numbers and pivot order lives in rowAt_ and positionOf_, so a row
// exchange moves no stored entries; results() translates the numbers at the end.
class LeftLookingLU {
public:
    // pruneEnd_ gets at least one element for a complete factorization, even with k_ = 0, because
    // its being empty is the sign for "dropping, do not prune".
    LeftLookingLU(const krArray* A, const SpluOptions& o, bool luKernel, int outputForm)
        : A_(A),
          o_(o),
          luKernel_(luKernel),
          form_(outputForm),
          m_(krGetM(A)),
          n_(krGetN(A)),
          k_(std::min(m_, n_)),
          complex_(krIsComplex(A)),
          L_(m_, k_, krGetNzmax(A), complex_, "L"),
          U_(k_, n_, krGetNzmax(A), complex_, "U"),
          rowAt_(m_ ? m_ : 1),
          positionOf_(m_ ? m_ : 1),
          pruneEnd_(o.droptol == 0 ? (k_ ? k_ : 1) : 0),
          parent_(m_ ? m_ : 1),
          resume_(m_ ? m_ : 1),
          x_(m_, complex_) {
        for (std::size_t i = 0; i < m_; ++i) rowAt_[i] = positionOf_[i] = i;
        // Sums start at 1 for the unit diagonal of L, which splitIluColumn does not add itself.
        // The lu kernel does not use them.
        if (o.milu && !luKernel) {
            colSumRe_.assign(n_, 1.0);
            colSumIm_.assign(complex_ ? n_ : 0, 0.0);
        }
        zeros_.assign(complex_ ? std::max<std::size_t>(m_, 1) : 0, 0.0);
    }

    void factor() {
        for (std::size_t j = 0; j < n_; ++j) factorColumn(j);
        krSetN_730(L_.get(), k_);
        krSetN_730(U_.get(), n_);
    }

    // The product of the pivots, with a sign change for each row exchange. Pivots are multiplied
    // in for form 0 alone; under other forms this holds just the sign.
    cplx determinant() const { return det_; }

    void report() const {
        if (spumoni > 0) {
            std::size_t pruned = 0;
            if (!pruneEnd_.empty()) {
                // Adds up, column by column, the length of the part that the search in lowerSolve
                // still visits. It stays 0 when pruning is off.
                for (std::size_t c = 0; c < k_; ++c) pruned += pruneEnd_[c] - L_.starts()[c];
            }
            bkPrintf("Pruned nzs: %Iu\n", pruned);
            bkPrintf("L nonzeros: %Iu\n", L_.nnz(k_));
            bkPrintf("U nonzeros: %Iu\n", U_.nnz(n_));
        }
        if (o_.droptol > 0) {
            if (replaced_ == 1) {
                krWarningMsgIdAndTxt("KORVEL:splu:incUoneZeroDiagReplacedByDroptol",
                                     "Incomplete upper triangular factor had 1 zero diagonal replaced\n         by "
                                     "local drop tolerance.\n         It may not make a good preconditioner for an "
                                     "iterative method.");
            } else if (replaced_ > 1) {
                krWarningMsgIdAndTxt("KORVEL:splu:incUzeroDiagsReplacedByDroptol",
                                     "Incomplete upper triangular factor had %d zero diagonals replaced\n         by "
                                     "local drop tolerance.\n         It may not make a good preconditioner for an "
                                     "iterative method.",
                                     static_cast<int>(replaced_));
            }
            if (zeroDiagonals_ == 1) {
                krWarningMsgIdAndTxt("KORVEL:splu:incUhas1zeroDiag",
                                     "Incomplete upper triangular factor has 1 zero diagonal.\n         It cannot be "
                                     "used as a preconditioner for an iterative method.");
            } else if (zeroDiagonals_ > 1) {
                krWarningMsgIdAndTxt("KORVEL:splu:incUhasZeroDiags",
                                     "Incomplete upper triangular factor has %d zero diagonals.\n         It cannot be "
                                     "used as a preconditioner for an iterative method",
                                     static_cast<int>(zeroDiagonals_));
            }
        }
    }

    // Results by form (see sparse_services.h).
    void results(krArray** first, krArray** second, krArray** third, bool permAsMatrix, bool transposedPerm) {
        // Row numbers become pivot positions before tidy() sorts, so that the sort follows the
        // final numbering. Form 2 leaves L in A's row order, which carries the permutation inside
        // L, while U is renumbered in every form from 1 up.
        if (form_ == 1 || form_ == 3) renumber(L_, k_);
        if (form_ >= 1) renumber(U_, n_);
        if (form_ == 2 || form_ == 3) {
            tidy(L_, k_);
            tidy(U_, n_);
        }
        if (form_ == 1) {
            *first = combined();
            return;
        }
        *first = L_.release();
        *second = U_.release();
        if (form_ != 3) return;
        if (permAsMatrix) {
            *third = permutationMatrix(m_, [&](std::size_t c) { return transposedPerm ? rowAt_[c] : positionOf_[c]; });
        } else {
            *third = rowVectorOf(m_, [&](std::size_t i) {
                // If the rows end up in the order 2, 0, 1, rowAt_ is {2, 0, 1} and positionOf_ is
                // {1, 2, 0}; the vector is then 3 1 2, or 2 3 1 when transposed. The added 1 makes
                // the indices one-based.
                return static_cast<double>(transposedPerm ? positionOf_[i] : rowAt_[i]) + 1.0;
            });
        }
    }

private:
    // True when the row was chosen as pivot in one of the first `finished` columns. Such positions
    // are final, as later exchanges touch positions from the current column on.
    bool pivotal(krIndex row, std::size_t finished) const { return positionOf_[row] < finished; }

    const double* columnIm(const krArray* a, std::size_t start) const {
        const double* pi = krGetPi(a);
        return pi ? pi + start : (complex_ ? zeros_.data() : nullptr);
    }

    // x <- L \ A(:, j) over the finished columns, in the accumulator; the
    // row list ends with the reached rows in finishing order, then the rows
    // of A(:, j) that are not pivotal.
    void lowerSolve(std::size_t j, std::size_t finished) {
        x_.clear();
        const krIndex* ajc = krGetJc(A_);
        const krIndex* air = krGetIr(A_);
        unsigned char* mark = x_.flags();
        const krIndex* lrows = L_.rows();
        const krIndex* lstart = L_.starts();
        constexpr std::size_t none = static_cast<std::size_t>(-1);
        // Depth-first search without recursion. From each pivotal row of A(:, j), it follows the
        // rows of L's matching column to find which finished columns can affect this one, so the
        // solve costs no visit to the others. parent_ is indexed by row and resume_ by position.
        for (krIndex p = ajc[j]; p < ajc[j + 1]; ++p) {
            krIndex r = air[p];
            if (mark[r] || !pivotal(r, finished)) continue;
            mark[r] = 1;
            parent_[r] = none;
            resume_[positionOf_[r]] = lstart[positionOf_[r]];
            while (r != none) {
                const std::size_t k = positionOf_[r];
                // The search may stop at the pruned end, as the rows beyond it are reachable
                // through a later column. The numeric update below still needs the full column.
                const std::size_t end = pruneEnd_.empty() ? lstart[k + 1] : pruneEnd_[k];
                krIndex next = none;
                // resume_ remembers where the scan of column k stopped, so returning from a child
                // continues there and does not scan the same entries twice.
                while (resume_[k] < end) {
                    const krIndex candidate = lrows[resume_[k]++];
                    if (!mark[candidate] && pivotal(candidate, finished)) {
                        next = candidate;
                        break;
                    }
                }
                if (next != none) {
                    mark[next] = 1;
                    parent_[next] = r;
                    resume_[positionOf_[next]] = lstart[positionOf_[next]];
                    r = next;
                } else {
                    // A row is listed after everything reachable from it. If column 0 leads to
                    // column 2, the list reads 2, 0, and walking it backwards applies 0 before 2,
                    // the order the solve needs.
                    x_.appendZero(r);
                    r = parent_[r];
                }
            }
        }
        // Values go in after the search, so the reached rows already hold their places in the list
        // and the non-pivotal rows of A(:, j) follow them.
        x_.scatterAdd(krGetPr(A_) + ajc[j], columnIm(A_, ajc[j]), air + ajc[j], ajc[j + 1] - ajc[j]);
        // The count is taken before the loop because updates can append fill rows to the list.
        // Those are not pivotal: the search has already found every pivotal row that can be hit.
        const std::size_t listed = x_.count();
        for (std::size_t i = listed; i-- > 0;) {
            const krIndex r = x_.list()[i];
            if (!pivotal(r, finished)) continue;
            const std::size_t k = positionOf_[r];
            const double xr = x_.valueAt(r), xi = x_.imagValueAt(r);
            const std::size_t s = lstart[k], e = lstart[k + 1];
            x_.scatterAxpy(-xr, -xi, L_.re() + s, complex_ ? L_.im() + s : nullptr, lrows + s, e - s);
            // The stored column of L includes its unit diagonal, so the update also subtracted xr
            // from itself. This puts back the solved value, which becomes an entry of U.
            x_.set(r, xr, xi);
        }
    }

    void factorColumn(std::size_t j) {
        double tol = 0;
        if (o_.droptol > 0) {
            const krIndex* ajc = krGetJc(A_);
            const double* pr = krGetPr(A_);
            const double* pi = krGetPi(A_);
            double sum = 0;
            for (krIndex p = ajc[j]; p < ajc[j + 1]; ++p) {
                const double mag = magnitude(pr[p], pi ? pi[p] : 0.0, complex_);
                sum += mag * mag;
            }
            // The tolerance is relative to the 2-norm of A's column: with droptol 0.1 and entries
            // 3 and 4 the norm is 5 and tol is 0.5.
            tol = o_.droptol * std::sqrt(sum);
        }
        const std::size_t finished = std::min(j, k_);
        lowerSolve(j, finished);
        const std::size_t listed = x_.count();
        // In a wide matrix, columns past the last row have no pivot left to choose: every row is
        // pivotal, so the whole column belongs to U and L gains nothing.
        if (j >= m_) {
            std::size_t at = U_.nnz(j);
            U_.reserve(at + listed, j, "V");
            at += x_.gatherSorted(U_.re() + at, complex_ ? U_.im() + at : nullptr, U_.rows() + at);
            U_.starts()[j + 1] = at;
            return;
        }
        // Pivot: the largest candidate, unless the row at position j holds
        // at least thresh times as much.
        double best = 0;
        krIndex bestRow = 0;
        for (std::size_t i = 0; i < listed; ++i) {
            const krIndex r = x_.list()[i];
            if (positionOf_[r] < j) continue;
            const double mag = magnitude(x_.valueAt(r), x_.imagValueAt(r), complex_);
            // The first NaN met becomes the best and stays so, because no later comparison can
            // replace it. The threshold test then fails and the NaN row is taken as pivot, which
            // lets the NaN show in the factors.
            if (mag > best || (std::isnan(mag) && !std::isnan(best))) {
                best = mag;
                bestRow = r;
            }
        }
        const krIndex d = rowAt_[j];
        // With thresh 0.5 and a best of 4, a value of 2 in row d is enough to keep it; with thresh
        // 1 it must equal the best. If all candidates are zero, best is 0 and d is kept, so the
        // initial bestRow is not used.
        const krIndex pivotRow =
            o_.thresh * best <= magnitude(x_.valueAt(d), x_.imagValueAt(d), complex_) ? d : bestRow;
        cplx p(x_.valueAt(pivotRow), x_.imagValueAt(pivotRow));
        if (form_ == 0) det_ *= p;
        // Keeps the scaling of L finite. It comes after the determinant, which must see the zero,
        // and it changes p alone: the accumulator, from which U is filled, still holds the zero.
        if (p == cplx(0)) p = 1;
        // Read before positionOf_[pivotRow] is overwritten. The four assignments exchange two rows
        // and keep rowAt_ and positionOf_ inverse to each other; if the pivot is d itself they
        // change nothing.
        const std::size_t pivotPosition = positionOf_[pivotRow];
        rowAt_[pivotPosition] = d;
        positionOf_[d] = pivotPosition;
        rowAt_[j] = pivotRow;
        positionOf_[pivotRow] = j;
        if (pivotRow != d) det_ = -det_;

        // Room is made after lowerSolve, which holds raw pointers into L, and before the split,
        // whose pushes do not check capacity. The extra entry in L is the unit diagonal; the one
        // in U is a diagonal that finishDiagonal may append.
        L_.reserve(L_.nnz(j) + listed + 1, j);
        U_.reserve(U_.nnz(j) + listed + ((o_.milu || o_.udiag) ? 1 : 0), j);
        if (luKernel_) {
            splitLuColumn(j, pivotRow, p, tol);
        } else {
            splitIluColumn(j, pivotRow, p, tol);
        }
        // Needs the column starts that the split has just written, and must run before the next
        // column, whose search reads pruneEnd_[j].
        if (!pruneEnd_.empty()) prune(j);
    }

    // One column split in progress: where L's and U's entries go, the
    // diagonal of U when it came, and the sum of what milu keeps.
    struct ColumnSplit {
        std::size_t lat = 0, uat = 0, firstBelow = 0, diagonalAt = 0;
        bool diagonal = false;
        cplx s = 0;
    };

    // The listed rows into L's column j (below the pivot, after the unit
    // diagonal) and U's column j (pivotal rows and the pivot), with dropping
    // when tol is set. `lower` stores or drops an entry below the pivot;
    // `droppedUpper` is what milu keeps of a dropped entry of U.
    template <class Lower, class DroppedUpper>
    ColumnSplit splitColumn(std::size_t j, krIndex pivotRow, double tol, Lower lower, DroppedUpper droppedUpper) {
        ColumnSplit c;
        c.lat = L_.nnz(j);
        c.uat = U_.nnz(j);
        // The unit diagonal goes first in the column, and firstBelow marks the entries after it,
        // so that the later scaling in the ilu kernel leaves the 1 alone.
        L_.push(c.lat, pivotRow, 1.0, 0.0);
        c.firstBelow = c.lat;
        for (std::size_t i = 0; i < x_.count(); ++i) {
            const krIndex row = x_.list()[i];
            const cplx x(x_.valueAt(row), x_.imagValueAt(row));
            const std::size_t pos = positionOf_[row];
            const double mu = magnitude(x.real(), x.imag(), complex_);
            // positionOf_ already reflects this column's exchange, so positions above j are the
            // rows still waiting for a pivot and belong to L.
            if (pos > j) {
                lower(c, row, x, mu);
                continue;
            }
            // A nonzero pivot is kept however small it is. A zero pivot under a positive tol is
            // not stored, which leaves `diagonal` false and passes the decision to finishDiagonal.
            // With tol 0 even listed zeros are stored, and tidy() or combined() leaves them out
            // later.
            if (tol == 0 || tol <= mu || (pos == j && mu != 0)) {
                if (pos == j) {
                    c.diagonal = true;
                    c.diagonalAt = c.uat;
                }
                U_.push(c.uat, row, x.real(), x.imag());
            } else if (o_.milu) {
                c.s += droppedUpper(x, pos);
            }
        }
        // Runs after the loop because the sum `s` is complete just then, and before the ilu kernel
        // divides L by a pivot that includes it.
        finishDiagonal(pivotRow, tol, c);
        return c;
    }

    // The lu and luinc kernel: L scaled by the pivot as it is stored.
    void splitLuColumn(std::size_t j, krIndex pivotRow, cplx p, double tol) {
        const cplx r = complex_ ? complexQuotient(1, p) : cplx(1.0 / p.real(), 0);
        const ColumnSplit c = splitColumn(
            j, pivotRow, tol,
            [&](ColumnSplit& split, krIndex row, cplx x, double mu) {
                const cplx v = complex_ ? x * r : cplx(x.real() * r.real(), 0);
                // The drop test uses the size before scaling, the same measure as for U, although
                // the scaled value is stored. With tol 0.5 and pivot 10, an x of 2 is kept and
                // stored as 0.2.
                if (tol == 0 || tol <= mu) {
                    L_.push(split.lat, row, v.real(), v.imag());
                } else if (o_.milu) {
                    split.s -= v;
                }
            },
            [](cplx x, std::size_t) { return -x; });
        L_.starts()[j + 1] = c.lat;
        U_.starts()[j + 1] = c.uat;
    }

    // The ilu kernel: L scaled at the end by the (modified) pivot; dropped
    // entries weighted by L's column sums under milu.
    void splitIluColumn(std::size_t j, krIndex pivotRow, cplx p, double tol) {
        const cplx r = complex_ ? complexQuotient(1, p) : cplx(1.0 / p.real(), 0);
        const ColumnSplit c = splitColumn(
            j, pivotRow, tol,
            [&](ColumnSplit& split, krIndex row, cplx x, double mu) {
                if (tol == 0) {
                    // Real entries are divided by the pivot directly, whereas the lu kernel
                    // multiplies by a rounded reciprocal, so the two can differ in the last digit.
                    const cplx v = complex_ ? x * r : cplx(x.real() / p.real(), 0);
                    L_.push(split.lat, row, v.real(), v.imag());
                } else if (tol <= mu) {
                    // Stored unscaled for now: the divisor depends on `s`, which is known after
                    // the last entry has been split.
                    L_.push(split.lat, row, x.real(), x.imag());
                } else if (o_.milu) {
                    split.s += x;
                }
            },
            [&](cplx x, std::size_t pos) { return x * cplx(colSumRe_[pos], complex_ ? colSumIm_[pos] : 0.0); });
        if (tol != 0) {
            // Checked before the division. The lu kernel has no such check and leaves a missing
            // diagonal to the warning in report().
            if (zeroDiagonals_ != 0) raiseIluZeroPivot();
            // Without milu `s` is 0 and this is p. With milu and a stored pivot it equals the
            // diagonal that finishDiagonal wrote to U, so L and U agree.
            const cplx divisor = p + c.s;
            for (std::size_t q = c.firstBelow; q < c.lat; ++q) {
                cplx v(L_.re()[q], complex_ ? L_.im()[q] : 0.0);
                v = complex_ ? complexQuotient(v, divisor) : cplx(v.real() / divisor.real(), 0);
                L_.re()[q] = v.real();
                if (complex_) L_.im()[q] = v.imag();
                if (o_.milu) {
                    // These sums are read when later columns drop an entry of U in row position j,
                    // so they must be built from the final, scaled values.
                    colSumRe_[j] += v.real();
                    if (complex_) colSumIm_[j] += v.imag();
                }
            }
        }
        L_.starts()[j + 1] = c.lat;
        U_.starts()[j + 1] = c.uat;
    }

    // The modified diagonal, the replaced one, or the count of a missing one.
    void finishDiagonal(krIndex pivotRow, double tol, ColumnSplit& c) {
        // With no tolerance nothing is modified or replaced; a pivot row that was not reached at
        // all is simply counted.
        if (tol == 0) {
            if (!c.diagonal) ++zeroDiagonals_;
            return;
        }
        auto appendDiagonal = [&](cplx v) {
            U_.push(c.uat, pivotRow, v.real(), v.imag());
            x_.set(pivotRow, v.real(), v.imag());
        };
        if (o_.milu && c.diagonal) {
            U_.re()[c.diagonalAt] += c.s.real();
            if (complex_) U_.im()[c.diagonalAt] += c.s.imag();
            return;
        }
        // The order of the cases matters: under milu a nonzero sum becomes the missing diagonal,
        // and the udiag replacement applies when there is no such sum.
        if (o_.milu && c.s != cplx(0)) {
            appendDiagonal(c.s);
            return;
        }
        if (c.diagonal) return;
        if (o_.udiag) {
            ++replaced_;
            // The replacement is the column's own tolerance, droptol times the norm of A(:, j), so
            // it scales with the data.
            appendDiagonal(tol);
        } else {
            ++zeroDiagonals_;
        }
    }

    // Symmetric pruning: a column k of L that holds the pivot row of column
    // j need not be searched beyond the rows pivotal by j.
    void prune(std::size_t j) {
        krIndex* lrows = L_.rows();
        double* lre = L_.re();
        double* lim = L_.im();
        const krIndex* lstart = L_.starts();
        // A new column starts unpruned, with its end at the next column's start. The test in the
        // loop relies on that equality to recognise columns not yet shortened.
        pruneEnd_[j] = lstart[j + 1];
        const krIndex pivotRow = rowAt_[j];
        for (krIndex q = U_.starts()[j]; q < U_.starts()[j + 1]; ++q) {
            const std::size_t k = positionOf_[U_.rows()[q]];
            if (k >= j || pruneEnd_[k] != lstart[k + 1] || lstart[k] == lstart[k + 1]) continue;
            // Pruning needs both halves of the symmetry: U has an entry at (k, j) and L has the
            // pivot row in column k. The remaining rows of column k then also occur in column j,
            // so a search that reaches j finds them. Dropping would break this.
            if (std::find(lrows + lstart[k], lrows + lstart[k + 1], pivotRow) == lrows + lstart[k + 1]) continue;
            std::ptrdiff_t lo = static_cast<std::ptrdiff_t>(lstart[k]);
            std::ptrdiff_t hi = static_cast<std::ptrdiff_t>(lstart[k + 1]) - 1;
            // Partitions the column so that rows with positions up to j come first. With j = 3 and
            // positions 0, 5, 3, 2, the 5 and the 2 change places and the searched part is the
            // first three. Values move with their rows because lowerSolve still updates with the
            // whole column.
            while (lo <= hi) {
                if (positionOf_[lrows[hi]] > j) {
                    --hi;
                    continue;
                }
                if (positionOf_[lrows[lo]] > j) {
                    std::swap(lrows[lo], lrows[hi]);
                    std::swap(lre[lo], lre[hi]);
                    if (lim) std::swap(lim[lo], lim[hi]);
                    --hi;
                }
                ++lo;
            }
            pruneEnd_[k] = static_cast<std::size_t>(lo);
        }
    }

    // Must be applied once per factor, since a second pass would treat positions as row numbers
    // and map them again.
    void renumber(GrowingFactor& F, std::size_t columns) {
        krIndex* rows = F.rows();
        for (std::size_t q = 0; q < F.nnz(columns); ++q) rows[q] = positionOf_[rows[q]];
    }

    // Sorts every column and leaves exact zeros out, in place.
    void tidy(GrowingFactor& F, std::size_t columns) {
        SparseAccumulator w(krGetM(F.get()), complex_);
        krIndex* starts = F.starts();
        std::size_t at = 0;
        for (std::size_t c = 0; c < columns; ++c) {
            // Both bounds are read before starts[c] is overwritten. Writing in place works because
            // the column is first copied to the accumulator and `at` does not pass s. If one zero
            // leaves the first column, starts 0, 3, 5 become 0, 2, 4.
            const std::size_t s = starts[c], e = starts[c + 1];
            w.loadColumn(F.re() + s, complex_ ? F.im() + s : nullptr, F.rows() + s, e - s);
            starts[c] = at;
            at += w.gatherSorted(F.re() + at, complex_ ? F.im() + at : nullptr, F.rows() + at);
        }
        starts[columns] = at;
    }

    // Y = L + U - I in pivot order.
    krArray* combined() {
        // The combined entry counts of L and U are an upper bound for Y, so the loop needs no
        // growth.
        OwnedArray Y(krCreateSparse_730(m_, n_, L_.nnz(k_) + U_.nnz(n_), complex_ ? krCOMPLEX : krREAL));
        SparseAccumulator w(m_, complex_);
        double* yre = krGetPr(Y.get());
        double* yim = krGetPi(Y.get());
        krIndex* yrows = krGetIr(Y.get());
        krIndex* ystarts = krGetJc(Y.get());
        std::size_t at = 0;
        for (std::size_t j = 0; j < n_; ++j) {
            if (j < k_) {
                const std::size_t s = L_.starts()[j], e = L_.starts()[j + 1];
                w.loadColumn(L_.re() + s, complex_ ? L_.im() + s : nullptr, L_.rows() + s, e - s);
                // Clears the unit diagonal of L, which after renumbering sits in row j, so that
                // U's diagonal takes that place.
                w.set(j, 0.0, 0.0);
            } else {
                w.clear();
            }
            const std::size_t s = U_.starts()[j], e = U_.starts()[j + 1];
            w.scatterAdd(U_.re() + s, complex_ ? U_.im() + s : nullptr, U_.rows() + s, e - s);
            ystarts[j] = at;
            at += w.gatherSorted(yre + at, yim ? yim + at : nullptr, yrows + at);
        }
        ystarts[n_] = at;
        return Y.release();
    }

    const krArray* A_;
    SpluOptions o_;
    bool luKernel_;
    int form_;
    // Declared before the factors and work vectors, because members are initialized in declaration
    // order and these sizes are used to build them.
    std::size_t m_, n_, k_;
    bool complex_;
    GrowingFactor L_, U_;
    // rowAt_ gives the row at a pivot position and positionOf_ is its inverse. pruneEnd_ holds,
    // per column of L, the end of the part to search.
    std::vector<std::size_t> rowAt_, positionOf_, pruneEnd_, parent_, resume_;
    std::vector<double> colSumRe_, colSumIm_, zeros_;
    // Working column, indexed by A's row numbers and refilled by lowerSolve for each column.
    SparseAccumulator x_;
    cplx det_ = 1;
    std::size_t zeroDiagonals_ = 0;
    std::size_t replaced_ = 0;
};

}  // namespace

// Form 0 writes the determinant and leaves the three array outputs alone; other forms leave detRe
// and detIm alone, and the third output is written in form 3. Ownership of the returned arrays
// passes to the caller.
void splu(const krArray* A, const krArray* options, int outputForm, krArray** firstOut, krArray** secondOut,
          krArray** thirdOut, double* detRe, double* detIm, bool permAsMatrix, int luKernel, int transposedPerm) {
    SpluOptions o;
    readSpluOptions(options, o);
    if (spumoni > 0) {
        if (o.droptol > 0) {
            bkPrintf("drop tolerance: %g\n", o.droptol);
            bkPrintf("replace zero diagonals of U: ");
            bkPrintf(o.udiag ? "yes\n" : "no\n");
            bkPrintf("modified incomplete LU: ");
            bkPrintf(o.milu ? "yes\n" : "no\n");
        }
        bkPrintf("pivot threshold: %g\n", o.thresh);
    }
    LeftLookingLU lu(A, o, luKernel != 0, outputForm);
    lu.factor();
    // Must precede results(), which renumbers, compacts and releases the factors whose counts are
    // printed here.
    lu.report();
    if (outputForm == 0) {
        *detRe = lu.determinant().real();
        *detIm = lu.determinant().imag();
        return;
    }
    lu.results(firstOut, secondOut, thirdOut, permAsMatrix, transposedPerm != 0);
}

}  // namespace korvel::numfactor
