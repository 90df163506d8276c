// chol of a sparse Hermitian positive definite matrix: through CHOLMOD or
// through the library's own left-looking column Cholesky, as the CHOLMOD
// switch of the sparse solver settings chooses at the call.
#include <cmath>
#include <limits>

#include "chol_sparse.h"
#include "cholmod_session.h"
#include "factor_output.h"
#include "gateway.h"
#include "handlers.h"
#include "libbk.h"
#include "mathcore.h"
#include "sparse_core.h"

namespace korvel::numfactor {

namespace {

void trace(const char* line) {
    if (spumoni != 0) bkPrintf("%s", line);
}

}  // namespace

// Does not return: every branch of the switch ends in a call that raises an error, so the cases
// need no break. Callers release their own CHOLMOD objects first, because cleanup runs here before
// the error leaves.
void reportCholmodFailure(cholmod_common* common) {
    BootstrapCHOLMOD* instance = BootstrapCHOLMOD::GetCHOLMODInstance();
    instance->print_common(spumoni);
    instance->cleanup();
    switch (common->status) {
        case CHOLMOD_OUT_OF_MEMORY: krErrMsg(18);
        case CHOLMOD_TOO_LARGE: krErrMsg(19);
        default: krErrMsgIdAndTxt("KORVEL:chol:CHOLMODinternal", "CHOLMOD internal error.");
    }
}

// Returns 0 for a complete factor, the one-based number of the column that failed, or -1 when
// stopIfNotPositive ends the work early; in that last case factorSlot stays unwritten. permSlot
// may be null unless wantPerm is set.
int cholmodFactorSparse(const krArray* A, krArray** factorSlot, krArray** permSlot, bool wantPerm, bool permAsMatrix,
                        bool upper, bool stopIfNotPositive) {
    CholmodSession cholmod;
    cholmod_common* cc = cholmod.common();
    // CHOLMOD honours the other final_ settings only when final_asis is 0. Together they ask for a
    // simplicial LL' factor instead of a supernodal or LDL' one.
    cc->final_asis = 0;
    cc->final_super = 0;
    cc->final_ll = 1;
    cholmod_sparse S;
    cholmod->read_sparse(&S, A, upper ? 1 : -1);
    // Without a permutation output the caller could not relate a reordered factor to A, so the
    // columns keep their order.
    if (!wantPerm) cholmod->use_natural_ordering();

    trace("CHOLMOD's symbolic Cholesky factorization.\n");
    CholmodFactorOwner L{cholmod_l_analyze(&S, cc), cc};
    if (cc->status < 0 || !L.p) {
        // Freed before the error leaves, as every CHOLMOD object is.
        L.release();
        reportCholmodFailure(cc);
    }
    trace("CHOLMOD's numeric Cholesky factorization.\n");
    cholmod_l_factorize(&S, L.p, cc);
    // Negative statuses are errors and positive ones warnings, so CHOLMOD_NOT_POSDEF passes this
    // test and is handled below.
    if (cc->status < 0) {
        L.release();
        reportCholmodFailure(cc);
    }
    if (cc->status == CHOLMOD_NOT_POSDEF && stopIfNotPositive) {
        cholmod->print_common(spumoni);
        return -1;
    }
    const std::size_t n = krGetN(A);
    // Read before cholmod_l_factor_to_sparse, which moves the numeric values out and leaves L
    // symbolic. It equals n when every column succeeded.
    const std::size_t k = L.p->minor;
    CholmodSparseOwner F{cholmod_l_factor_to_sparse(L.p, cc), cc};
    if (cc->status < 0 || !F.p) {
        F.release();
        L.release();
        reportCholmodFailure(cc);
    }
    // Zomplex keeps real and imaginary parts in two separate arrays, the layout that krGetPr and
    // krGetPi expose.
    if (F.p->xtype == CHOLMOD_COMPLEX) {
        cholmod_l_sparse_xtype(CHOLMOD_ZOMPLEX, F.p, cc);
        if (cc->status < 0) {
            F.release();
            L.release();
            reportCholmodFailure(cc);
        }
    }
    int result = 0;
    // With n = 5 and k = 2, the leading 2 columns are the valid part and the result is 3.
    if (k < n) {
        sputil_trim(F.p, k, cc);
        result = static_cast<int>(k + 1);
    }
    sputil_drop_zeros(F.p);
    if (upper) {
        trace("Extract L' from CHOLMOD.\n");
        // Mode 2 transposes with conjugated values, so R is L' for complex input too.
        CholmodSparseOwner R{cholmod_l_transpose(F.p, 2, cc), cc};
        if (cc->status < 0 || !R.p) {
            R.release();
            F.release();
            L.release();
            reportCholmodFailure(cc);
        }
        cholmod->write_sparse(factorSlot, R.p, false);
    } else {
        trace("Extract L from CHOLMOD.\n");
        cholmod->write_sparse(factorSlot, F.p, false);
    }
    if (wantPerm) {
        trace("Extract permutation from CHOLMOD.\n");
        *permSlot = permutationResult(n, static_cast<const SuiteSparse_long*>(L.p->Perm), permAsMatrix);
    }
    cholmod->print_common(spumoni);
    return result;
}

// Left-looking: column j starts as A's column and receives the updates of all earlier columns with
// an entry in row j. Returns 0, or j + 1 for the first bad pivot, with the finished columns in
// factorOut, which the caller owns. In infiniteMode small pivots are replaced instead, and the
// result stays 0.
int spchol(const krArray* A, krArray** factorOut, bool infiniteMode) {
    const bool complex = krIsComplex(A);
    if (infiniteMode && complex) krErrMsg(14);
    if (krGetM(A) != krGetN(A)) krErrMsg(6);
    const std::size_t n = krGetN(A);
    SymbolicOutputs none;
    const std::size_t capacity = symbolicAnalysis(A, true, 0, none);
    OwnedArray L(krCreateSparse_730(n, n, capacity, complex ? krCOMPLEX : krREAL));
    double* lre = krGetPr(L.get());
    double* lim = krGetPi(L.get());
    krIndex* lrows = krGetIr(L.get());
    krIndex* lstart = krGetJc(L.get());
    constexpr std::size_t end = static_cast<std::size_t>(-1);
    // Finished columns in lists by the row of their next entry still to be
    // used: head per row, link per column, next position per column.
    KrBuffer<std::size_t> next(n), link(n), head(n);
    for (std::size_t i = 0; i < n; ++i) head[i] = end;
    SparseAccumulator x(n, complex);
    const krIndex* ajc = krGetJc(A);
    const krIndex* air = krGetIr(A);
    const double* are = krGetPr(A);
    const double* aim = krGetPi(A);
    double maxPivot = 1.0;
    int result = 0;
    lstart[0] = 0;
    for (std::size_t j = 0; j < n; ++j) {
        x.loadWindow(are + ajc[j], aim ? aim + ajc[j] : nullptr, air + ajc[j], ajc[j + 1] - ajc[j], j, n - 1);
        for (std::size_t k = head[j]; k != end;) {
            // Saved first, since moving k to another list overwrites link[k].
            const std::size_t following = link[k];
            const std::size_t q = next[k], colEnd = lstart[k + 1];
            const double lambdaRe = lre[q], lambdaIm = lim ? lim[q] : 0.0;
            // The multiplier is minus the conjugate of L(j,k): an entry 2+3i gives -2+3i.
            x.scatterAxpy(-lambdaRe, lambdaIm, lre + q, lim ? lim + q : nullptr, lrows + q, colEnd - q);
            // Column k moves to the list of its next row. With entries in rows 0, 2 and 5, it
            // serves column 2 and then waits in head[5]. Sorted rows guarantee that this list
            // belongs to a later column.
            if (q + 1 < colEnd) {
                next[k] = q + 1;
                link[k] = head[lrows[q + 1]];
                head[lrows[q + 1]] = k;
            }
            k = following;
        }
        head[j] = end;
        double d = x.valueAt(j);
        if (!infiniteMode) {
            const double di = x.imagValueAt(j);
            if (d <= 0 || (complex && di != 0)) {
                result = static_cast<int>(j + 1);
                // Columns 0 to j - 1 are complete and lstart[j] already ends them, so shrinking
                // the column count is enough.
                krSetN_730(L.get(), j);
                if (j == 0) krSetM_730(L.get(), 0);
                if (spumoni != 0) {
                    bkPrintf("indefinite matrix (column %d):", static_cast<int>(j + 1));
                    bkPrintf(" diagonal entry %g", d);
                    if (complex) bkPrintf("+%gi", di);
                    bkPrintf("\n");
                }
                break;
            }
        } else {
            if (d >= maxPivot || std::isnan(maxPivot)) maxPivot = d;
            // The tolerance follows the largest pivot but is capped: 1 gives 1e-15, while 1e8
            // would give 1e-7 and is cut to 1e-10.
            double tol = maxPivot * 1e-15;
            if (std::isnan(tol) || tol > 1e-10) tol = 1e-10;
            if (d < tol) {
                if (spumoni != 0) {
                    bkPrintf("infinite matrix (column %d):", static_cast<int>(j + 1));
                    bkPrintf(" diagonal entry %g < %g tolerance\n", d, tol);
                }
                // The column keeps only an infinite diagonal. Setting d to 1 makes the scaling
                // below leave it unchanged, and with no entries under the diagonal it updates no
                // later column.
                x.clear();
                x.set(j, std::numeric_limits<double>::infinity(), 0.0);
                d = 1;
            }
        }
        // Turns the diagonal d into its square root and divides the rest by it: 9 above 6 becomes
        // 3 above 2.
        x.scale(1.0 / std::sqrt(d), 0.0);
        if (lstart[j] + x.count() > capacity) {
            // The symbolic analysis predicts every entry: a shortfall is a
            // fault of this library, never a factor.
            bkPrintf("bug in spchol: analyze didn't allocate enough storage\n");
            krErrMsgIdAndTxt("KORVEL:chol:internalError", "Sparse Cholesky found less storage than it predicted.");
        }
        const std::size_t written =
            x.gatherSorted(lre + lstart[j], lim ? lim + lstart[j] : nullptr, lrows + lstart[j]);
        lstart[j + 1] = lstart[j] + written;
        // The diagonal comes first in the sorted column, so the first entry to use is one past it.
        // A column holding only its diagonal joins no list.
        if (written > 1) {
            next[j] = lstart[j] + 1;
            link[j] = head[lrows[lstart[j] + 1]];
            head[lrows[lstart[j] + 1]] = j;
        }
    }
    *factorOut = L.release();
    return result;
}

void kfCholSparse(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 3, nrhs, 1, 3);
    const krArray* given = prhs[0];
    if (krGetM(given) != krGetN(given)) krErrMsg(6);
    // The sparse solvers read compressed double storage.
    if (!krIsDouble(given)) krErrMsgIdAndTxt("KORVEL:chol:inputType", "First argument must be double.");
    Converted sparseA = mustBeSparse(given);
    const krArray* A = sparseA.get();
    FactorFlags flags{true, true};
    parseFactorFlags(nrhs - 1, 1, prhs, "KORVEL:chol:inputType", flags);
    if (SparseSolverSettings.useCholmod != 0) {
        const bool wantPerm = nlhs == 3;
        // With one output a failure becomes an error below, so the factorization may stop before
        // extracting a partial factor.
        const int r = cholmodFactorSparse(A, &plhs[0], wantPerm ? &plhs[2] : nullptr, wantPerm, flags.matrix,
                                          flags.upper, nlhs <= 1);
        if (nlhs <= 1 && r != 0) krErrMsg(11);
        if (nlhs >= 2) plhs[1] = krCreateDoubleScalar(r);
    } else {
        if (nlhs == 3) {
            krErrMsgIdAndTxt("KORVEL:chol:noPermForOldChol", "Automatic permutation is only available with CHOLMOD.");
        }
        krArray* L = nullptr;
        int r = 0;
        if (flags.upper) {
            // spchol reads only the lower triangle. The conjugate transpose puts A's upper
            // triangle there, and transposing the factor back gives the upper one.
            OwnedArray B(mathcoreTranspose(A, TranspFcnConjugate));
            r = spchol(B.get(), &L, false);
        } else {
            r = spchol(A, &L, false);
        }
        // Takes ownership before the check, so the partial factor is not left unowned when the
        // error is raised.
        OwnedArray factor(L);
        if (r != 0 && nlhs <= 1) krErrMsg(11);
        plhs[0] = flags.upper ? mathcoreTranspose(factor.get(), TranspFcnConjugate) : factor.release();
        if (nlhs >= 2) plhs[1] = krCreateDoubleScalar(r);
    }
    krFreeImagIfZero(plhs[0]);
}

}  // namespace korvel::numfactor
