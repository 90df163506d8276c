// luinc: incomplete LU with a drop tolerance or options (through the left-
// looking sparse LU) or with zero fill (ILU(0), partial pivoting among the
// stored entries, on a copy of A whose pattern never grows).
#include <cmath>
#include <vector>

#include "factor_output.h"
#include "gateway.h"
#include "handlers.h"
#include "libbk.h"
#include "mathutil.h"
#include "sparse_core.h"
#include "sparse_services.h"

namespace korvel::numfactor {

namespace {

// The zero-fill factorization in place on W, rows as A's until the results
// are built.
class ZeroFillLU {
public:
    // W_ is a private copy because factor() overwrites the values and the result builders
    // overwrite the row numbers. Call factor() once, then one of combined(), pair() or triple(),
    // since a builder leaves W_ renumbered or released.
    explicit ZeroFillLU(const krArray* A)
        : complex_(krIsComplex(A)), W_(krDuplicateArray(A)), n_(krGetN(A)), perm_(n_), inverse_(n_) {
        if (krGetM(A) != n_) krErrMsg(6);
        for (std::size_t i = 0; i < n_; ++i) perm_[i] = inverse_[i] = i;
    }

    // Right-looking elimination: step k picks a pivot in column k, scales the entries below it
    // into multipliers, then corrects the later columns. Swaps change the two maps and leave the
    // stored entries where they are. For rows [1 2; 4 6], step 0 picks 4 from row 1, so perm_
    // becomes {1, 0}, row 0 holds the multiplier 0.25, and its other entry becomes 2 - 0.25 * 6 =
    // 0.5.
    void factor() {
        const krIndex* jc = krGetJc(W_.get());
        const krIndex* ir = krGetIr(W_.get());
        double* re = krGetPr(W_.get());
        double* im = krGetPi(W_.get());
        // With n_ = 0 the form k + 1 < n_ ends at once, where an unsigned n_ - 1 would wrap.
        for (std::size_t k = 0; k + 1 < n_; ++k) {
            double best = 0;
            // One past the column's last entry stands for no pivot found. The strict comparison
            // against 0 leaves zeros unchosen and keeps the first of equal magnitudes.
            krIndex chosen = jc[k + 1];
            for (krIndex q = jc[k]; q < jc[k + 1]; ++q) {
                if (inverse_[ir[q]] < k) continue;
                const double mag = complex_ ? muFdlibm_hypot(re[q], im[q]) : std::fabs(re[q]);
                if (mag > best) {
                    best = mag;
                    chosen = q;
                }
            }
            // Without a chosen pivot there is no swap and no division, so a column with only zeros
            // at the remaining positions passes through and the elimination goes on.
            if (chosen != jc[k + 1]) {
                const std::size_t p = inverse_[ir[chosen]];
                const std::size_t u = perm_[p];
                // The row at position k and the pivot row trade places in both maps, which keeps
                // inverse_[perm_[i]] == i. With p == k nothing changes.
                inverse_[u] = k;
                inverse_[perm_[k]] = p;
                perm_[p] = perm_[k];
                perm_[k] = u;
                const double pr = re[chosen], pi = complex_ ? im[chosen] : 0.0;
                for (krIndex q = jc[k]; q < jc[k + 1]; ++q) {
                    if (inverse_[ir[q]] <= k) continue;
                    if (complex_) {
                        mu::ComplexScalarRdivide(&re[q], &im[q], re[q], im[q], pr, pi);
                    } else {
                        re[q] /= pr;
                    }
                }
            }
            for (std::size_t j = k + 1; j < n_; ++j) {
                // These hold U's entry at (k, j). If column j stores nothing at that position they
                // stay zero, and the update subtracts products with zero.
                double dr = 0, di = 0;
                for (krIndex q = jc[j]; q < jc[j + 1]; ++q) {
                    if (inverse_[ir[q]] == k) {
                        dr = re[q];
                        di = complex_ ? im[q] : 0.0;
                        break;
                    }
                }
                // Columns k and j are merged by A's row numbers, which still ascend because
                // pivoting does not rewrite ir. A row stored in column k but not in column j gets
                // no update, which is what keeps the pattern from growing.
                krIndex walk = jc[k];
                for (krIndex q = jc[j]; q < jc[j + 1]; ++q) {
                    const krIndex r = ir[q];
                    if (inverse_[r] <= k) continue;
                    while (walk < jc[k + 1] && ir[walk] < r) ++walk;
                    if (walk == jc[k + 1] || ir[walk] != r) continue;
                    if (complex_) {
                        re[q] -= re[walk] * dr - im[walk] * di;
                        im[q] -= re[walk] * di + im[walk] * dr;
                    } else {
                        re[q] -= re[walk] * dr;
                    }
                }
            }
        }
    }

    // One result: W with rows as positions, sorted, exact zeros left out.
    krArray* combined() {
        SparseAccumulator w(n_, complex_);
        krIndex* jc = krGetJc(W_.get());
        std::size_t at = 0;
        for (std::size_t k = 0; k < n_; ++k) {
            // The columns are compacted in place, so both bounds are read before jc[k] is
            // overwritten. The column is loaded before it is written back, and at cannot pass s
            // because a column gives back no more entries than it had.
            const std::size_t s = jc[k], e = jc[k + 1];
            loadInPositions(w, s, e);
            jc[k] = at;
            at += gather(w, W_.get(), at);
        }
        jc[n_] = at;
        if (spumoni > 0) bkPrintf("ILU(0) nzs  : %d\n", static_cast<int>(at));
        return W_.release();
    }

    // Two results: L with A's rows (unit entries stored), U in pivot order.
    void pair(krArray** L, krArray** U) {
        const std::size_t nnz = krGetJc(W_.get())[n_];
        OwnedArray l(krCreateSparse_730(n_, n_, nnz + n_, complex_ ? krCOMPLEX : krREAL));
        OwnedArray u(krCreateSparse_730(n_, n_, nnz ? nnz : 1, complex_ ? krCOMPLEX : krREAL));
        SparseAccumulator w(n_, complex_);
        const krIndex* jc = krGetJc(W_.get());
        const krIndex* ir = krGetIr(W_.get());
        const double* re = krGetPr(W_.get());
        const double* im = krGetPi(W_.get());
        std::size_t lat = 0, uat = 0;
        for (std::size_t k = 0; k < n_; ++k) {
            krGetJc(l.get())[k] = lat;
            bool unitPlaced = false;
            // Rows here are A's, so the unit entry of column k belongs at row perm_[k], somewhere
            // inside the column. Placing it before the first stored row that is not smaller keeps
            // L ascending. For perm_[k] = 4 and stored rows 2, 4, 7 it lands between 2 and 7,
            // while the pivot value at row 4 goes to U.
            auto placeUnit = [&] {
                push(l.get(), lat, perm_[k], 1.0, 0.0);
                unitPlaced = true;
            };
            for (krIndex q = jc[k]; q < jc[k + 1]; ++q) {
                if (!unitPlaced && ir[q] >= perm_[k]) placeUnit();
                const bool nonzero = re[q] != 0 || (complex_ && im[q] != 0);
                if (inverse_[ir[q]] > k && nonzero) push(l.get(), lat, ir[q], re[q], complex_ ? im[q] : 0.0);
            }
            if (!unitPlaced) placeUnit();
            krGetJc(u.get())[k] = uat;
            // This turns column k's row numbers into positions in place, so it has to follow the
            // loop above, which still needs A's rows.
            loadInPositions(w, jc[k], jc[k + 1]);
            uat += gatherUpTo(w, u.get(), uat, k);
        }
        krGetJc(l.get())[n_] = lat;
        krGetJc(u.get())[n_] = uat;
        if (spumoni > 0) {
            bkPrintf("L(0) nzs    : %Iu\n", lat);
            bkPrintf("U(0) nzs    : %Iu\n", uat);
        }
        *L = l.release();
        *U = u.release();
    }

    // Three results: L unit lower triangular and U, both in pivot order,
    // and P with P*A ~ L*U.
    void triple(krArray** L, krArray** U, krArray** P, bool permAsMatrix) {
        const std::size_t nnz = krGetJc(W_.get())[n_];
        OwnedArray l(krCreateSparse_730(n_, n_, nnz + n_, complex_ ? krCOMPLEX : krREAL));
        OwnedArray u(krCreateSparse_730(n_, n_, nnz ? nnz : 1, complex_ ? krCOMPLEX : krREAL));
        SparseAccumulator w(n_, complex_);
        const krIndex* jc = krGetJc(W_.get());
        std::vector<krIndex> rows;
        std::vector<double> sre, sim;
        std::size_t lat = 0, uat = 0;
        for (std::size_t k = 0; k < n_; ++k) {
            loadInPositions(w, jc[k], jc[k + 1]);
            rows.resize(w.count());
            sre.resize(w.count());
            sim.resize(w.count());
            const std::size_t written = w.gatherSorted(sre.data(), complex_ ? sim.data() : nullptr, rows.data());
            krGetJc(l.get())[k] = lat;
            krGetJc(u.get())[k] = uat;
            // The other entries of this L column have rows greater than k, so the unit goes first.
            // The pivot value itself, at row k, goes to U.
            push(l.get(), lat, k, 1.0, 0.0);
            for (std::size_t i = 0; i < written; ++i) {
                const double vi = complex_ ? sim[i] : 0.0;
                if (rows[i] > k) {
                    push(l.get(), lat, rows[i], sre[i], vi);
                } else {
                    push(u.get(), uat, rows[i], sre[i], vi);
                }
            }
        }
        // After the closing column pointers, P comes from the same two maps: as a matrix through
        // inverse_, the position of each row of A, or as a vector through perm_, the row at each
        // position counted from 1. For perm_ = {2, 0, 1} the vector is 3 1 2.
        krGetJc(l.get())[n_] = lat;
        krGetJc(u.get())[n_] = uat;
        *P = permAsMatrix ? permutationMatrix(n_, [&](std::size_t i) { return inverse_[i]; })
                          : rowVectorOf(n_, [&](std::size_t k) { return double(perm_[k] + 1); });
        if (spumoni > 0) {
            bkPrintf("L(0) nzs    : %d\n", static_cast<int>(lat));
            bkPrintf("U(0) nzs    : %d\n", static_cast<int>(uat));
        }
        *L = l.release();
        *U = u.release();
    }

private:
    // Row numbers in W_ are replaced by positions, so a column may be loaded only once: a second
    // load would send positions through inverse_ again.
    void loadInPositions(SparseAccumulator& w, std::size_t s, std::size_t e) {
        krIndex* ir = krGetIr(W_.get());
        for (std::size_t q = s; q < e; ++q) ir[q] = inverse_[ir[q]];
        const double* im = krGetPi(W_.get());
        w.loadColumn(krGetPr(W_.get()) + s, im ? im + s : nullptr, ir + s, e - s);
    }

    std::size_t gather(SparseAccumulator& w, krArray* F, std::size_t at) {
        double* im = krGetPi(F);
        return w.gatherSorted(krGetPr(F) + at, im ? im + at : nullptr, krGetIr(F) + at);
    }

    // The accumulated entries at positions 0 .. k, in order, into F.
    std::size_t gatherUpTo(SparseAccumulator& w, krArray* F, std::size_t at, std::size_t k) {
        std::vector<krIndex> rows(w.count());
        std::vector<double> re(w.count()), im(w.count());
        const std::size_t written = w.gatherSorted(re.data(), complex_ ? im.data() : nullptr, rows.data());
        std::size_t out = at;
        for (std::size_t i = 0; i < written && rows[i] <= k; ++i) push(F, out, rows[i], re[i], complex_ ? im[i] : 0.0);
        return out - at;
    }

    static void push(krArray* F, std::size_t& at, krIndex row, double re, double im) {
        krGetIr(F)[at] = row;
        krGetPr(F)[at] = re;
        if (double* pi = krGetPi(F)) pi[at] = im;
        ++at;
    }

    bool complex_;
    OwnedArray W_;
    // Must stay declared before perm_ and inverse_, which take their length from it; members are
    // initialized in declaration order.
    std::size_t n_;
    // perm_[k] is the row of A at position k, and inverse_[r] is the position of row r.
    std::vector<std::size_t> perm_, inverse_;
};

}  // namespace

// count decides which pointers are written: U is left alone for 1, and P for 1 and 2.
void luincZeroFill(const krArray* A, int count, krArray** L, krArray** U, krArray** P, bool permAsMatrix) {
    ZeroFillLU lu(A);
    lu.factor();
    if (count == 1) {
        *L = lu.combined();
    } else if (count == 2) {
        lu.pair(L, U);
    } else {
        lu.triple(L, U, P, permAsMatrix);
    }
}

void kfLuinc(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 3, nrhs, 2, 3);
    const krArray* A = prhs[0];
    if (!krIsSparse(A)) krErrMsgIdAndTxt("KORVEL:luinc:notSparse", "Use luinc(sparse(X),opts).");
    if (!krIsDouble(A)) krErrMsgIdAndTxt("KORVEL:luinc:inputType", "First argument must be double.");
    const bool permAsMatrix = nrhs == 3 ? parsePermFlag(prhs[2], "KORVEL:luinc:inputType") : true;
    const int count = nlhs < 1 ? 1 : nlhs;
    const krArray* second = prhs[1];
    double detRe = 1, detIm = 0;
    const krClassID cls = krGetClassID(second);
    if (cls == krSTRUCT_CLASS || cls == krOBJECT_CLASS) {
        splu(A, second, count, &plhs[0], &plhs[1], &plhs[2], &detRe, &detIm, permAsMatrix, 1, 0);
    } else if (krIsScalar(second) && ((krIsNumeric(second) && !krIsComplex(second)) || krIsLogical(second))) {
        // The scalar is wrapped in a one-field options structure, so it takes the same splu path
        // as caller-made options. The number 0 therefore arrives as a drop tolerance, while the
        // string '0' selects zero fill in the next branch.
        const char* names[1] = {"droptol"};
        OwnedArray options(krCreateStructMatrix_730(1, 1, 1, names));
        krSetField_730(options.get(), 0, "droptol", krCreateConvertedCopy(second, krDOUBLE_CLASS));
        splu(A, options.get(), count, &plhs[0], &plhs[1], &plhs[2], &detRe, &detIm, permAsMatrix, 1, 0);
    } else if (krIsChar(second) && krTxtCmp(second, "0") == 0) {
        luincZeroFill(A, count, &plhs[0], &plhs[1], &plhs[2], permAsMatrix);
    } else {
        krErrMsgIdAndTxt("KORVEL:luinc:secondArgNotValidChoice",
                         "The second argument must be a real scalar drop tolerance, an options structure or the "
                         "string '0'.");
    }
    for (int i = count - 1; i >= 0; --i) krFreeImagIfZero(plhs[i]);
}

}  // namespace korvel::numfactor
