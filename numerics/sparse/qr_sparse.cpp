// qr of sparse matrices: SuiteSparseQR (real and complex), and the older
// Q-less QR by Givens row merging (George and Heath) with its rank test.
#include "qr_sparse.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "SuiteSparseQR.hpp"
#include "cholmod_session.h"
#include "factor_output.h"
#include "gateway.h"
#include "givens.h"
#include "libbk.h"
#include "sparse_core.h"
#include "sparse_services.h"

namespace korvel::numfactor {

// ------------------------------------------------------------ SuiteSparseQR

void spqrReport(cholmod_common* cc, double flopFactor) {
    bkPrintf("\nSuiteSparseQR, version %d.%d.%d (%s)\n", 1, 1, 0, "Sept 20, 2008");
    bkPrintf("Installation:\n    size of ovIndex:  %d bytes\n    size of int:      %d bytes\n"
             "    size of BLAS int: %d bytes\n",
             4, 4, 4);
    bkPrintf("Status:  ");
    switch (cc->status) {
        case CHOLMOD_OK: bkPrintf("OK.\n"); break;
        case CHOLMOD_OUT_OF_MEMORY: bkPrintf("Out Of Memory.\n"); break;
        case CHOLMOD_TOO_LARGE: bkPrintf("Problem Too Large.\n"); break;
        default: bkPrintf("Unknown:  status = %d.\n", cc->status); break;
    }
    bkPrintf("Output statistics:\n");
    bkPrintf("    upper bound on nnz(R): %ld\n", static_cast<long>(cc->SPQR_istat[0]));
    bkPrintf("    upper bound on nnz(H): %ld\n", static_cast<long>(cc->SPQR_istat[1]));
    bkPrintf("    number of frontal matrices: %ld\n", static_cast<long>(cc->SPQR_istat[2]));
    bkPrintf("    rank(A) estimate: %ld\n", static_cast<long>(cc->SPQR_istat[4]));
    bkPrintf("    # of column singletons: %ld\n", static_cast<long>(cc->SPQR_istat[5]));
    bkPrintf("    # of singleton rows: %ld\n", static_cast<long>(cc->SPQR_istat[6]));
    // The caller supplies the scale, 4 for complex entries and 1 for real ones, so a bound of 1000
    // prints as 4000 in the complex case.
    bkPrintf("    upper bound on flop count: %g\n", cc->SPQR_flopcount_bound * flopFactor);
    bkPrintf("    column 2-norm tolerance used: %g\n", cc->SPQR_tol_used);
    bkPrintf("    actual memory usage: %g (bytes)\n", static_cast<double>(cc->memory_usage));
}

void spqrFailure(bool writeFailed, cholmod_common* cc) {
    BootstrapCHOLMOD::GetCHOLMODInstance()->cleanup();
    // A failed write raises error 18 just as CHOLMOD's out-of-memory status does, whatever
    // cc->status holds. Failures that match neither test end in the internal error.
    if (writeFailed || cc->status == CHOLMOD_OUT_OF_MEMORY) krErrMsg(18);
    if (cc->status == CHOLMOD_TOO_LARGE) krErrMsg(19);
    krErrMsgIdAndTxt("KORVEL:qr:internal", "SuiteSparseQR Internal Error.");
}

namespace {

void trace(const char* line) {
    if (spumoni != 0) bkPrintf("%s", line);
}

// The real (double) and complex (interleaved) forms of the calls.
template <class Entry>
struct SpqrForm {
    static constexpr bool complex = !std::is_same_v<Entry, double>;
    static constexpr double flopFactor = complex ? 4 : 1;

    // A view of A or a sparse B; the complex form's interleaved copy is
    // owned by `copy`.
    static void readSparse(BootstrapCHOLMOD* cm, cholmod_sparse* view, const krArray* A, CholmodBlockOwner& copy) {
        if constexpr (complex) {
            cm->read_sparse_complex(view, A, 16);
            // One interleaved entry is two doubles, 16 bytes. The owner is given count and entry
            // size because CHOLMOD's free call needs both. In the real form nothing is adopted and
            // `copy` stays null.
            copy.adopt(view->x, view->nzmax, 16);
        } else {
            cm->read_sparse(view, A, 0);
        }
    }
    static void readDense(BootstrapCHOLMOD* cm, cholmod_dense* view, const krArray* B, CholmodBlockOwner& copy) {
        if constexpr (complex) {
            cm->read_dense_complex(view, B);
            copy.adopt(view->x, view->nzmax, 16);
        } else {
            cm->read_dense(view, B);
        }
    }
    // True when the write failed (only the complex writes report it).
    static bool write(BootstrapCHOLMOD* cm, krArray** slot, const cholmod_sparse* S) {
        if constexpr (complex) return cm->write_sparse_complex(slot, S);
        *slot = cm->write_sparse(S, false);
        return false;
    }
    static bool write(BootstrapCHOLMOD* cm, krArray** slot, const cholmod_dense* D) {
        if constexpr (complex) return cm->write_dense_complex(slot, D);
        *slot = cm->write_dense(D);
        return false;
    }
};

template <class Entry>
void spqr(int nlhs, krArray** plhs, const krArray* A, const krArray* B, bool economy) {
    using Form = SpqrForm<Entry>;
    using Long = SuiteSparse_long;
    // Declared before the owners, so it is destroyed after them and cc is still there for blocks
    // that have to be given back.
    CholmodSession session;
    BootstrapCHOLMOD* cm = BootstrapCHOLMOD::GetCHOLMODInstance();
    cholmod_common* cc = session.common();
    cholmod_sparse As, Bs;
    cholmod_dense Bd;
    CholmodBlockOwner aCopy{nullptr, 0, 0, cc}, bCopy{nullptr, 0, 0, cc};
    Form::readSparse(cm, &As, A, aCopy);
    const std::size_t m = krGetM(A), n = krGetN(A);
    // Columns may be reordered only when a third output can report it; otherwise R has to follow
    // A's own column order.
    const int ordering = nlhs == 3 ? SPQR_ORDERING_DEFAULT : SPQR_ORDERING_FIXED;
    const double tol = SPQR_DEFAULT_TOL;
    // This limits the rows of R and C and the columns of Q. A 100-by-30 A gives 30 in economy mode
    // and 100 otherwise; when n exceeds m, SuiteSparseQR cuts the limit down to m.
    const Long econ = static_cast<Long>(economy ? n : m);
    Long* E = nullptr;
    Long** wantE = nlhs == 3 ? &E : nullptr;
    CholmodSparseOwner R{nullptr, cc}, Q{nullptr, cc}, Cs{nullptr, cc};
    CholmodDenseOwner Cd{nullptr, cc};
    trace("Compute QR factorization via SuiteSparseQR.\n");
    Long result = 0;
    bool writeFailed = false;
    std::size_t bColumns = 0;
    if (B) {
        bColumns = krGetN(B);
        if (krIsSparse(B)) {
            Form::readSparse(cm, &Bs, B, bCopy);
            // SuiteSparseQR returns the estimated rank, or a negative value on failure. Zero is
            // therefore a valid result, and outputs are written for any result >= 0. This form
            // yields C = Q'*B without returning Q.
            result = SuiteSparseQR<Entry>(ordering, tol, econ, &As, &Bs, &Cs.p, &R.p, wantE, cc);
            if (result >= 0) {
                trace("Extract c from SuiteSparseQR.\n");
                writeFailed = Form::write(cm, &plhs[0], Cs.p);
            }
        } else {
            Form::readDense(cm, &Bd, B, bCopy);
            result = SuiteSparseQR<Entry>(ordering, tol, econ, &As, &Bd, &Cd.p, &R.p, wantE, cc);
            if (result >= 0) {
                trace("Extract c from SuiteSparseQR.\n");
                writeFailed = Form::write(cm, &plhs[0], Cd.p);
            }
        }
    } else if (nlhs >= 2) {
        result = SuiteSparseQR<Entry>(ordering, tol, econ, &As, &Q.p, &R.p, wantE, cc);
        if (result >= 0) {
            trace("Extract Q from SuiteSparseQR.\n");
            writeFailed = Form::write(cm, &plhs[0], Q.p);
        }
    } else {
        result = SuiteSparseQR<Entry>(ordering, tol, econ, &As, &R.p, wantE, cc);
    }
    // These are already copied to the outputs or no longer needed, so they go before R is copied,
    // which keeps the peak memory down. R and the permutation are still to be read.
    Cs.release();
    Cd.release();
    Q.release();
    aCopy.release();
    bCopy.release();
    // The permutation array holds the columns of B after A's when B was
    // given; it is freed with its real entry size.
    CholmodBlockOwner eBlock{E, n + bColumns, sizeof(Long), cc};
    // Comes before the failure check so that a failed factorization is reported too.
    if (spumoni > 1) spqrReport(cc, Form::flopFactor);
    if (result < 0 || writeFailed) {
        // Both blocks were allocated through cc, so they are released before spqrFailure calls
        // cleanup().
        R.release();
        eBlock.release();
        spqrFailure(writeFailed, cc);
    }
    if (nlhs == 3) {
        trace("Extract permutation from SuiteSparseQR.\n");
        // No permutation array means the identity.
        auto column = [&](std::size_t i) { return E ? static_cast<std::size_t>(E[i]) : i; };
        // Only the first n entries of E are used, those that order A's columns. They are
        // zero-based: 2, 0, 1 becomes the vector 3, 1, 2 in economy mode, while the full form
        // builds a permutation matrix.
        plhs[2] = economy ? rowVectorOf(n, [&](std::size_t i) { return double(column(i) + 1); })
                          : permutationMatrix(n, column);
    }
    trace("Extract R from SuiteSparseQR.\n");
    if (Form::write(cm, nlhs >= 2 ? &plhs[1] : &plhs[0], R.p)) {
        R.release();
        krErrMsg(18);
    }
}

}  // namespace

void spqrReal(int nlhs, krArray** plhs, const krArray* S, const krArray* B, bool economy) {
    spqr<double>(nlhs, plhs, S, B, economy);
}

void spqrComplex(int nlhs, krArray** plhs, const krArray* S, const krArray* B, bool economy) {
    spqr<std::complex<double>>(nlhs, plhs, S, B, economy);
}

// ---------------------------------------------------------- Q-less QR

namespace {

// Row merging into R, kept transposed in F: column j of F is row j of R,
// diagonal first, on the pattern the column symbolic analysis predicts.
class QlessFactor {
public:
    // F is borrowed and its values are overwritten in place, while its pattern stays fixed.
    // present_ starts clear: F has room for each row of R, but none exists yet. m only sets the
    // row count of the final R.
    QlessFactor(krArray* F, std::size_t m) : F_(F), n_(krGetN(F)), m_(m), present_(n_ ? n_ : 1, 0), w_(n_, false) {}

    std::size_t width() const { return n_; }
    bool present(std::size_t j) const { return present_[j] != 0; }
    // Relies on the diagonal being the first entry of column j, and has a meaning only while row j
    // is present.
    double diagonal(std::size_t j) const { return krGetPr(F_)[krGetJc(F_)[j]]; }
    SparseAccumulator& row() { return w_; }

    // Merges the accumulator's row into R until it is inserted or zero.
    void merge() {
        const krIndex* fjc = krGetJc(F_);
        const krIndex* fir = krGetIr(F_);
        double* fpr = krGetPr(F_);
        // Each pass clears the leading column k, and row k of R holds only columns from k on, so
        // the leading column moves strictly right and the loop ends. Both exits leave the
        // accumulator empty for the next row.
        for (;;) {
            const std::size_t k = nextLeadingColumn();
            if (k >= n_) return;
            if (spumoni > 2) bkPrintf("Column %d: ", static_cast<int>(k));
            if (present_[k]) {
                double c = 0, s = 0, r = 0;
                // The rotation acts on the diagonal of row k and the leading entry of the new row.
                // For 3 and 4, c = 0.6 and s = 0.8 give the diagonal 0.6 * 3 + 0.8 * 4 = 5 and the
                // leading entry 0.6 * 4 - 0.8 * 3 = 0. r is not used, since the loop updates the
                // diagonal itself.
                complexGivens<double>(fpr[fjc[k]], 0, w_.valueAt(k), 0, &c, &s, nullptr, &r, nullptr);
                for (krIndex q = fjc[k]; q < fjc[k + 1]; ++q) {
                    const krIndex col = fir[q];
                    const double rq = fpr[q];
                    if (w_.occupied(col)) {
                        const double wq = w_.valueAt(col);
                        fpr[q] = c * rq + s * wq;
                        w_.set(col, c * wq - s * rq, 0);
                    } else {
                        // Fill-in: the new row has nothing in this column, so its value counts as
                        // zero and the entry comes from row k alone.
                        w_.set(col, -s * rq, 0);
                        fpr[q] = c * rq;
                    }
                }
                // Rounding can leave a tiny residue in column k. An exact zero makes
                // nextLeadingColumn drop it; otherwise the same column could come up again.
                w_.set(k, 0, 0);
                continue;
            }
            if (spumoni > 2) bkPrintf("insert\n");
            // The row becomes row k of R without a rotation. Only positions in F's pattern are
            // copied, so the symbolic analysis must have predicted each column the row can hold.
            for (krIndex q = fjc[k]; q < fjc[k + 1]; ++q) fpr[q] = w_.valueAt(fir[q]);
            present_[k] = 1;
            w_.clear();
            return;
        }
    }

    // Removes the exact zeros from the row and returns its first column
    // (the width when nothing is left).
    std::size_t nextLeadingColumn() {
        std::vector<krIndex> keep;
        keep.reserve(w_.count());
        std::size_t first = n_;
        for (std::size_t i = 0; i < w_.count(); ++i) {
            const krIndex col = w_.list()[i];
            if (w_.valueAt(col) == 0.0) continue;
            keep.push_back(col);
            first = std::min<std::size_t>(first, col);
        }
        // The values are saved before the accumulator is cleared and then put back without the
        // zeros. Its column list need not be sorted, which is why the smallest column is found by
        // comparison.
        std::vector<double> values(keep.size());
        for (std::size_t i = 0; i < keep.size(); ++i) values[i] = w_.valueAt(keep[i]);
        w_.clear();
        for (std::size_t i = 0; i < keep.size(); ++i) w_.set(keep[i], values[i], 0);
        return first;
    }

    void loadRowOfR(std::size_t j) {
        const krIndex* fjc = krGetJc(F_);
        // Copies row j back into the accumulator while F keeps it too, so the row counts twice
        // until remove(j) is called.
        w_.loadColumn(krGetPr(F_) + fjc[j], nullptr, krGetIr(F_) + fjc[j], fjc[j + 1] - fjc[j]);
    }

    // Only the flag changes. The numbers stay in F but are ignored until another row is inserted
    // there.
    void remove(std::size_t j) { present_[j] = 0; }

    // The present rows packed into the top of an m-by-width R.
    krArray* squeeze() const {
        const krIndex* fjc = krGetJc(F_);
        const krIndex* fir = krGetIr(F_);
        const double* fpr = krGetPr(F_);
        std::vector<std::size_t> newRow(n_ ? n_ : 1), count(n_ + 1, 0);
        std::size_t rows = 0;
        for (std::size_t j = 0; j < n_; ++j) {
            if (!present_[j]) continue;
            // Present rows are numbered without gaps: with rows 0, 2 and 3 present, row 2 becomes
            // 1 and row 3 becomes 2.
            newRow[j] = rows++;
            for (krIndex q = fjc[j]; q < fjc[j + 1]; ++q)
                if (fpr[q] != 0.0) ++count[fir[q] + 1];
        }
        for (std::size_t c = 0; c < n_; ++c) count[c + 1] += count[c];
        OwnedArray R(krCreateSparse_730(rows, n_, count[n_], krREAL));
        krIndex* rjc = krGetJc(R.get());
        krIndex* rir = krGetIr(R.get());
        double* rpr = krGetPr(R.get());
        std::copy(count.begin(), count.end(), rjc);
        std::vector<std::size_t> at(count.begin(), count.end() - 1);
        for (std::size_t j = 0; j < n_; ++j) {
            if (!present_[j]) continue;
            for (krIndex q = fjc[j]; q < fjc[j + 1]; ++q) {
                if (fpr[q] == 0.0) continue;
                // Rows are visited in rising order and newRow rises with them, so the row indices
                // in each column of R come out sorted, as compressed columns need.
                const std::size_t dest = at[fir[q]]++;
                rir[dest] = newRow[j];
                rpr[dest] = fpr[q];
            }
        }
        if (spumoni > 1) {
            bkPrintf("factor nonzeros: %d unsqueezed, %d squeezed.\n", static_cast<int>(fjc[n_]),
                     static_cast<int>(count[n_]));
        }
        // The array is created with the packed rows alone and then stretched to m_ rows. The added
        // rows are empty, so the column pointers stay valid.
        krSetM_730(R.get(), m_);
        return R.release();
    }

private:
    krArray* F_;
    std::size_t n_;
    std::size_t m_;
    std::vector<unsigned char> present_;
    SparseAccumulator w_;
};

}  // namespace

double qrQless(const krArray* A, krArray** R, std::size_t* rank, std::size_t** keptRows, std::size_t n) {
    const std::size_t m = krGetM(A);
    // Column r of the transpose is row r of A, which lets the merge loop read A by rows.
    OwnedArray At(krTranspose(A));
    if (spumoni > 0) bkPrintf("symbolic factorization in QR...\n");
    SymbolicOutputs analysis;
    symbolicAnalysis(A, false, 5, analysis);
    // Counts, parent and post take no part in the calculation; they are adopted so that they get
    // freed.
    KrBuffer<krIndex> counts = KrBuffer<krIndex>::adopt(analysis.counts);
    KrBuffer<krIndex> parent = KrBuffer<krIndex>::adopt(analysis.parent);
    KrBuffer<krIndex> post = KrBuffer<krIndex>::adopt(analysis.post);
    OwnedArray F(analysis.pattern);
    if (spumoni > 0) bkPrintf("row permutation in QR...\n");
    // A column ordering of A' is an ordering of A's rows. It decides when each row is merged and
    // leaves the column order of R alone.
    KrBuffer<krIndex> order = KrBuffer<krIndex>::adopt(colmmd(At.get()));
    QlessFactor factor(F.get(), m);
    const krIndex* tjc = krGetJc(At.get());
    for (std::size_t i = 0; i < m; ++i) {
        const krIndex r = order[i];
        factor.row().loadColumn(krGetPr(At.get()) + tjc[r], nullptr, krGetIr(At.get()) + tjc[r], tjc[r + 1] - tjc[r]);
        if (spumoni > 2) bkPrintf("\nRow %d:\n", static_cast<int>(r));
        factor.merge();
    }
    const std::size_t checked = std::min(n, factor.width());
    double biggest = 0;
    for (std::size_t j = 0; j < checked; ++j) {
        if (factor.present(j) && std::fabs(factor.diagonal(j)) > biggest) biggest = std::fabs(factor.diagonal(j));
    }
    // ldexp(1.0, -52) is the double precision epsilon. With a largest diagonal of 1 and m + n =
    // 100, tol is 20 * 100 * 2.2e-16, about 4.4e-13. It is set once and does not follow later
    // changes to R.
    const double tol = 20 * biggest * std::ldexp(1.0, -52) * double(m + n);
    if (spumoni > 1) bkPrintf("\nLooking for rank deficiency, tol = %g\n", tol);
    for (std::size_t j = 0; j < checked; ++j) {
        if (!factor.present(j) || !(std::fabs(factor.diagonal(j)) < tol)) continue;
        if (spumoni > 1) {
            bkPrintf("\nSmall diagonal elt = %g in column %d\n", std::fabs(factor.diagonal(j)), static_cast<int>(j));
        }
        // The rest of a row with a small diagonal still carries information, so the row is taken
        // out, its diagonal zeroed and the remainder merged into later rows. This can change or
        // create later diagonals, which the rising loop then tests. Row j stays absent because the
        // remainder starts past column j.
        factor.loadRowOfR(j);
        factor.row().set(j, 0, 0);
        factor.remove(j);
        factor.merge();
    }
    *R = factor.squeeze();
    std::size_t kept = 0;
    // Only rows within the tested columns count towards the rank; R can hold further rows when n
    // is less than its width.
    for (std::size_t j = 0; j < checked; ++j) kept += factor.present(j) ? 1 : 0;
    *rank = kept;
    if (spumoni > 0) bkPrintf("rank: %d\n", static_cast<int>(kept));
    // The caller frees this array with krFree, as qrSparseOld does. One entry is allocated even
    // when the rank is 0.
    auto* rows = static_cast<std::size_t*>(krCalloc(kept ? kept : 1, sizeof(std::size_t)));
    for (std::size_t j = 0, at = 0; j < checked; ++j)
        if (factor.present(j)) rows[at++] = j;
    *keptRows = rows;
    return tol;
}

double qrQlessOld(const krArray* A, krArray** R, std::size_t* rank, std::size_t** keptRows) {
    return qrQless(A, R, rank, keptRows, krGetN(A));
}

void qrSparseOld(int nlhs, krArray** plhs, const krArray* A, const krArray* B, bool economy) {
    const std::size_t m = krGetM(A), n = krGetN(A);
    std::size_t rank = 0;
    std::size_t* kept = nullptr;
    krArray* factor = nullptr;
    if (nlhs >= 2) {
        // [A B], or [A I] for Q: the trailing columns of R become Q'*B.
        OwnedArray X(krDuplicateArray(A));
        OwnedArray identity;
        if (!B) identity.reset(sparseEye(m, m));
        // X is a duplicate because this call extends it in place. The rotations that reduce A are
        // applied to the appended columns as well, so Q need not be stored.
        appendSparseColumns(X.get(), B ? B : identity.get());
        // The whole width of X is tested for small diagonals here, not just A's columns.
        qrQless(X.get(), &factor, &rank, &kept, krGetN(X.get()));
        OwnedArray F(factor);
        krFree(kept);
        // The number of rows to keep: for a 6-by-3 A it is 3 in economy mode and 6 otherwise. A
        // wide A keeps all m rows in both modes.
        const std::size_t b = (economy && m >= n) ? n : m;
        krArray* R = nullptr;
        krArray* C = nullptr;
        splitQRFactorColumns(F.get(), b, n, nullptr, n, &R, &C);
        OwnedArray r(R), c(C);
        if (B) {
            if (krIsSparse(B)) {
                plhs[0] = c.release();
            } else {
                // The factor is sparse, so C is converted to match a full B.
                plhs[0] = krMustBeFull(c.get());
            }
        } else {
            // With the identity appended, C is Q'*I = Q', so its transpose is Q.
            plhs[0] = krTranspose(c.get());
        }
        plhs[1] = r.release();
        return;
    }
    qrQless(A, &factor, &rank, &kept, n);
    OwnedArray F(factor);
    krFree(kept);
    // Only a tall A has rows to cut; for n >= m the economy R is the same as the full one and is
    // returned whole below.
    if (economy && n < m) {
        krArray* top = nullptr;
        krArray* rest = nullptr;
        splitQRFactorColumns(F.get(), n, n, nullptr, n, &top, &rest);
        OwnedArray discard(rest);
        plhs[0] = top;
        return;
    }
    plhs[0] = F.release();
}

}  // namespace korvel::numfactor
