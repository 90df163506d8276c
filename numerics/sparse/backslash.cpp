// Sparse backslash: X = A\B when A or B is sparse. The driver asks the cheap
// structure questions first and then walks the factorization paths
// (Cholesky, the symmetric indefinite solver, LU for square A; QR for
// rectangular A); each path either produces X or lets the next one try.
// Under spumoni every question and its answer are printed.
#include <cmath>
#include <limits>

#include "SuiteSparseQR.hpp"
#include "backslash.h"
#include "chol_sparse.h"
#include "cholmod_session.h"
#include "gateway.h"
#include "ma57_support.h"
#include "mathcore.h"
#include "qr_sparse.h"
#include "sparse_services.h"
#include "spmatrix.h"
#include "umfpack_family.h"

namespace korvel::numfactor {

namespace {

using Long = SuiteSparse_long;

// The row permutation that a permutation matrix P applies: (P*B)(i, :) is
// B(rows[i], :).
KrBuffer<krIndex> rowsOfPermutationMatrix(const krArray* P) {
    // An entry of P in row i and column j means that row i of P*B is row j of B. A column 0 whose
    // entry sits in row 2 gives rows[2] = 0.
    const std::size_t n = krGetN(P);
    const krIndex* jc = krGetJc(P);
    const krIndex* ir = krGetIr(P);
    KrBuffer<krIndex> rows(n);
    for (std::size_t j = 0; j < n; ++j)
        for (krIndex k = jc[j]; k < jc[j + 1]; ++k) rows[ir[k]] = j;
    return rows;
}

// X(q^-1, :) for an ordering q of X's rows.
krArray* undoRowOrder(const krArray* X, const krIndex* q) {
    // Row k of X belongs at row q[k], so the inverse tells for each final row where to fetch it.
    // With q = 2, 0, 1 the inverse is 1, 2, 0, and final row 0 comes from row 1 of X.
    const std::size_t n = krGetM(X);
    KrBuffer<krIndex> inverse = KrBuffer<krIndex>::adopt(inversePermutation(q, n));
    return krSparseReference(X, inverse.get(), n, nullptr, krGetN(X));
}

// X = second \ (first \ B(rows, :)) through two sparse triangular solves,
// with X's rows put back from the column ordering `order` (when given); X is
// full when B is. r1 and r2 receive the two solves' estimates.
krArray* twoTriangularSolves(const krArray* first, const krArray* second, const krArray* B, const krIndex* rows,
                             const krIndex* order, double* r1, double* r2) {
    // Both solves run on a sparse right-hand side, so a full B is converted on the way in and the
    // result expanded on the way out.
    Converted sparseB = mustBeSparse(B);
    OwnedArray reordered;
    const krArray* b = sparseB.get();
    if (rows) {
        reordered.reset(krSparseReference(b, rows, krGetM(b), nullptr, krGetN(b)));
        b = reordered.get();
    }
    OwnedArray Y(sptsolve(first, b, r1));
    OwnedArray out(sptsolve(second, Y.get(), r2));
    if (order) out.reset(undoRowOrder(out.get(), order));
    return krIsSparse(B) ? out.release() : krMustBeFull(out.get());
}

// ------------------------------------------------------------- Cholesky
int cholmodSolve(const krArray* A, const krArray* B, krArray** X, double* rcond) {
    // A return of 0 means X is set; any other value leaves X unset and sends squareSolve to its
    // next method. The session is declared first so that it outlives the factor and solution
    // owners, which hold its common block.
    CholmodSession chol;
    cholmod_common* cc = chol.common();
    cc->final_ll = 1;
    cc->quick_return_if_not_posdef = 1;
    cholmod_sparse a;
    chol->read_sparse(&a, A, 1);
    if (SparseSolverSettings.reorderLibraries == 0) {
        chol->use_natural_ordering();
        spTrace(KORVEL_SP "is CHOLMOD's symbolic Cholesky factorization (without reordering) successful?");
    } else {
        spTrace(KORVEL_SP "is CHOLMOD's symbolic Cholesky factorization (with automatic reordering) successful?");
    }
    CholmodFactorOwner L{cholmod_l_analyze(&a, cc), cc};
    if (cc->status < 0 || !L.p) {
        spTrace(" no.\n");
        chol->print_common(spumoni);
        // A null factor with a status that is not negative still has to count as a failure, so -1
        // stands in for a value that could read as success.
        return cc->status < 0 ? cc->status : -1;
    }
    spTrace(" yes.\n%s", KORVEL_SP "is CHOLMOD's numeric Cholesky factorization successful?");
    cholmod_l_factorize(&a, L.p, cc);
    // CHOLMOD_NOT_POSDEF is a positive warning code, so a test for negative statuses alone would
    // miss it.
    if (cc->status < 0 || cc->status == CHOLMOD_NOT_POSDEF) {
        spTrace(" no.\n");
        if (cc->status == CHOLMOD_NOT_POSDEF) spTrace(KORVEL_SP "A is not positive definite.\n");
        chol->print_common(spumoni);
        return cc->status;
    }
    spTrace(" yes.\n" KORVEL_SP "is CHOLMOD's triangular solve successful?");
    *rcond = cholmod_l_rcond(L.p, cc);
    if (krIsSparse(B)) {
        cholmod_sparse b;
        chol->read_sparse(&b, B, 0);
        CholmodSparseOwner x{cholmod_l_spsolve(CHOLMOD_A, L.p, &b, cc), cc};
        if (cc->status < 0 || !x.p) {
            spTrace(" no.\n");
            chol->print_common(spumoni);
            return cc->status < 0 ? cc->status : -1;
        }
        spTrace(" yes.\n");
        *X = chol->write_sparse(x.p, false);
    } else {
        cholmod_dense b;
        chol->read_dense(&b, B);
        CholmodDenseOwner x{cholmod_l_solve(CHOLMOD_A, L.p, &b, cc), cc};
        if (cc->status < 0 || !x.p) {
            spTrace(" no.\n");
            chol->print_common(spumoni);
            return cc->status < 0 ? cc->status : -1;
        }
        spTrace(" yes.\n");
        *X = chol->write_dense(x.p);
    }
    chol->print_common(spumoni);
    return 0;
}

// Factors A(p, p) = L*L' and solves L*y = B(p, :), then L'*z = y; undoing p on the rows of z gives
// X. A nonzero status from spchol means the matrix was refused, and X is left untouched.
int cholSolveOld(const krArray* A, const krArray* B, krArray** X, double* rcond) {
    spTrace(KORVEL_SP "is A positive definite?\n");
    const std::size_t n = krGetN(A);
    const bool reorder = SparseSolverSettings.reorderOwnPaths != 0;
    KrBuffer<krIndex> p;
    OwnedArray permuted;
    const krArray* a = A;
    if (reorder) {
        spTrace(KORVEL_SP "symmetric minimum degree.\n");
        p = KrBuffer<krIndex>::adopt(symmmd(A));
        OwnedArray rowsPermuted(krSparseReference(A, p.get(), n, nullptr, n));
        permuted.reset(krSparseReference(rowsPermuted.get(), nullptr, n, p.get(), n));
        a = permuted.get();
    }
    krArray* factor = nullptr;
    const int status = spchol(a, &factor, false);
    OwnedArray L(factor);
    if (status != 0) {
        spTrace(KORVEL_SP "A is not positive definite.\n");
        return status;
    }
    spTrace(KORVEL_SP "A is positive definite,");
    spTrace(" solve two triangular systems.\n");
    OwnedArray Lh(mathcoreTranspose(L.get(), TranspFcnConjugate));
    // The smaller estimate becomes rcond, 0.01 from 0.3 and 0.01, and a NaN is passed over when
    // the other estimate is a number.
    double r1 = 0, r2 = 0;
    *X = twoTriangularSolves(L.get(), Lh.get(), B, reorder ? p.get() : nullptr, reorder ? p.get() : nullptr, &r1,
                             &r2);
    *rcond = (r1 >= r2 || std::isnan(r1)) ? r2 : r1;
    return 0;
}

// ---------------------------------------------- symmetric indefinite (MA57)
int ma57Solve(const krArray* A, const krArray* B, krArray** X, double* rcond) {
    // Factors the real symmetric A once and solves for each column of B, taking a complex B as two
    // real right-hand sides. The lower triangle alone is described to MA57.
    const std::size_t n = krGetN(A), nb = krGetN(B);
    const krIndex* jc = krGetJc(A);
    const krIndex* ir = krGetIr(A);
    const Ma57Sizes sizes = ma57Sizes(n, jc[n]);
    KrBuffer<int> irn(jc[n], true), jcn(jc[n], true);
    // Runs each column from its end and stops at the first row above the diagonal, which needs
    // ascending row indices. The skipped positions stay in irn and jcn because the values of A are
    // passed whole and entry p must match value p. This relies on the buffers starting at zero, an
    // index MA57 ignores as out of range. For a full 2-by-2 A, positions 3, 1 and 0 are filled and
    // position 2 is not.
    for (std::size_t j = n; j-- > 0;)
        for (krIndex p = jc[j + 1]; p-- > jc[j] && ir[p] >= j;) {
            irn[p] = static_cast<int>(ir[p] + 1);
            jcn[p] = static_cast<int>(j + 1);
        }
    Ma57Records r;
    ma57id(r.cntl, r.icntl);
    setMa57Controls(r.icntl, true);
    r.CNTL(1) = SparseSolverSettings.ma57PivotTolerance;
    if (spumoni > 1) reportMa57Controls(r.icntl, r.cntl);
    KrBuffer<int> keep(static_cast<std::size_t>(sizes.lkeep), true), iwork(static_cast<std::size_t>(sizes.liwork), true);
    spTrace(KORVEL_SP "is MA57's symbolic analysis successful?");
    ma57ad(&sizes.n, &sizes.nz, irn.get(), jcn.get(), &sizes.lkeep, keep.get(), iwork.get(), r.icntl, r.info,
           r.rinfo);
    if (r.INFO(1) < 0) {
        spTrace("  no.\n");
        return r.INFO(1);
    }
    spTrace("  yes.\n");
    if (spumoni > 1) reportMa57Analysis(r.info, r.rinfo);
    // The two int counts are added in 64 bits, since their sum can exceed the int that MA57 takes
    // as a length.
    int lfact = ma57Length(std::int64_t(r.INFO(7)) + r.INFO(9));
    int lifact = ma57Length(std::int64_t(r.INFO(7)) + r.INFO(10));
    KrBuffer<double> fact(static_cast<std::size_t>(lfact));
    KrBuffer<int> ifact(static_cast<std::size_t>(lifact), true);
    spTrace(KORVEL_SP "is MA57's numeric Factorization successful?");
    // Uses the length MA57 asks for when it names one and doubles the old length otherwise: 1000
    // becomes 2000. Above 1073741822 the largest int is used instead, so that doubling cannot
    // overflow.
    auto grown = [](int old, bool told, int needed) {
        if (told) return ma57Length(needed);
        return old > 1073741822 ? std::numeric_limits<int>::max() : 2 * old;
    };
    bool factored = false;
    // An array that proves too short costs one pass, after which ma57bd is called again on the
    // enlarged copy. Three passes leave room for two enlargements before the last attempt; after
    // that the method gives up with -1.
    for (int pass = 0; pass < 3 && !factored; ++pass) {
        ma57bd(&sizes.n, &sizes.nz, krGetPr(A), fact.get(), &lfact, ifact.get(), &lifact, &sizes.lkeep, keep.get(),
               iwork.get(), r.icntl, r.cntl, r.info, r.rinfo);
        const int status = r.INFO(1);
        if (status == -3 || status == 10) {
            int length = grown(lfact, status == -3, r.INFO(17));
            KrBuffer<double> bigger(static_cast<std::size_t>(length), true);
            // ic = 0 has ma57ed move the real array. The integer array is passed as its own old
            // and new copy, because it is not being moved; the branch below does the reverse with
            // ic = 1.
            const int ic = 0;
            ma57ed(&sizes.n, &ic, keep.get(), fact.get(), &lfact, bigger.get(), &length, ifact.get(), &lifact,
                   ifact.get(), &lifact, r.info);
            fact = std::move(bigger);
            lfact = length;
        } else if (status == -4 || status == 11) {
            int length = grown(lifact, status == -4, r.INFO(18));
            KrBuffer<int> bigger(static_cast<std::size_t>(length), true);
            const int ic = 1;
            ma57ed(&sizes.n, &ic, keep.get(), fact.get(), &lfact, fact.get(), &lfact, ifact.get(), &lifact,
                   bigger.get(), &length, r.info);
            ifact = std::move(bigger);
            lifact = length;
        } else if (status < 0) {
            spTrace("  no.\n");
            return status;
        } else {
            factored = true;
        }
    }
    if (!factored) {
        spTrace("  no.\n");
        return -1;
    }
    spTrace("  yes.\n");
    if (spumoni > 1) reportMa57Factorization(r.info, r.rinfo);

    const bool complexB = krIsComplex(B);
    OwnedArray out(krCreateDoubleMatrix_730(n, nb, complexB ? krCOMPLEX : krREAL));
    KrBuffer<double> resid(n), work(4 * n), rhs(n, true);
    const int job = 0;
    // Keeps the largest condition estimate over the columns and parts, so rcond reflects the worst
    // of them. Without any column it stays 0 and 1 / cond is infinite.
    double cond = 0;
    spTrace(KORVEL_SP "is MA57's solve successful?");
    const bool sparseB = krIsSparse(B);
    for (int part = 0; part < (complexB ? 2 : 1); ++part) {
        const double* bv = part == 0 ? krGetPr(B) : krGetPi(B);
        double* xv = part == 0 ? krGetPr(out.get()) : krGetPi(out.get());
        for (std::size_t c = 0; c < nb; ++c) {
            const double* column = bv + c * n;
            if (sparseB) {
                const krIndex* bjc = krGetJc(B);
                const krIndex* bir = krGetIr(B);
                for (krIndex k = bjc[c]; k < bjc[c + 1]; ++k) rhs[bir[k]] = bv[k];
                column = rhs.get();
            }
            ma57dd(&job, &sizes.n, &sizes.nz, krGetPr(A), irn.get(), jcn.get(), fact.get(), &lfact, ifact.get(),
                   &lifact, column, xv + c * n, resid.get(), work.get(), iwork.get(), r.icntl, r.cntl, r.info,
                   r.rinfo);
            if (sparseB) {
                const krIndex* bjc = krGetJc(B);
                const krIndex* bir = krGetIr(B);
                // Clearing just the rows that were set makes rhs all zero again for the next
                // column without touching all n entries.
                for (krIndex k = bjc[c]; k < bjc[c + 1]; ++k) rhs[bir[k]] = 0;
            }
            cond = std::max(cond, r.RINFO(11));
            if (r.INFO(1) < 0) return r.INFO(1);
        }
    }
    *X = sparseB ? krMustBeSparse(out.get()) : out.release();
    spTrace("  yes.\n");
    *rcond = 1 / cond;
    return 0;
}

// ------------------------------------------------------------------- LU
// Symbolic and numeric factorization under the given controls; 1 when
// either fails (reported), else 0 with Numeric set.
struct UmfpackObjects {
    const UmfpackFamily& umf;
    void* symbolic = nullptr;
    void* numeric = nullptr;
    // Frees what is left when the solve ends on any path. A handle freed earlier must be null by
    // then, which relies on UMFPACK's free routines clearing the handle whose address they get.
    ~UmfpackObjects() {
        if (symbolic) umf.freeSymbolic(&symbolic);
        if (numeric) umf.freeNumeric(&numeric);
    }
};

int umfpackFactor(const krArray* A, const UmfpackFamily& umf, UmfpackObjects& o, double* control, double* info) {
    const Long m = toLapackInt(krGetM(A)), n = toLapackInt(krGetN(A));
    const Long* ap = toSuiteSparse(krGetJc(A));
    const Long* ai = toSuiteSparse(krGetIr(A));
    Long status;
    if (SparseSolverSettings.reorderLibraries != 0) {
        spTrace(KORVEL_SP "is UMFPACK's symbolic LU factorization (with automatic reordering) successful?");
        status = umf.symbolic(m, n, ap, ai, krGetPr(A), krGetPi(A), &o.symbolic, control, info);
    } else {
        spTrace(KORVEL_SP "is UMFPACK's symbolic LU factorization (without reordering) successful?");
        // The identity is handed over as the column ordering in place of one that UMFPACK would
        // compute.
        KrBuffer<Long> identity(static_cast<std::size_t>(n));
        for (Long j = 0; j < n; ++j) identity[static_cast<std::size_t>(j)] = j;
        status = umf.qsymbolic(m, n, ap, ai, krGetPr(A), krGetPi(A), identity.get(), &o.symbolic, control, info);
    }
    if (status != UMFPACK_OK) {
        spTrace(" no.\n");
        if (spumoni != 0) umf.reportStatus(control, status);
        return 1;
    }
    spTrace(" yes.\n");
    spTrace(KORVEL_SP "is UMFPACK's numeric LU factorization successful?");
    status = umf.numeric(ap, ai, krGetPr(A), krGetPi(A), o.symbolic, &o.numeric, control, info);
    // A singular matrix is a warning and not a failure here: the factors exist, and rcond is
    // passed up for warnIfSingular to judge.
    if (status != UMFPACK_OK && status != UMFPACK_WARNING_singular_matrix) {
        spTrace(" no.\n");
        if (spumoni != 0) umf.reportStatus(control, status);
        return 1;
    }
    spTrace(" yes.\n");
    return 0;
}

int umfpackSolve(const krArray* A, const krArray* B, krArray** X, double* rcond) {
    // Factors with the configured pivot tolerances, factors once more with stricter ones if the
    // result looks unreliable, then solves column by column. A nonzero return leaves X unset, and
    // squareSolve then uses luSolveOld.
    const UmfpackFamily umf{krIsComplex(A)};
    double control[UMFPACK_CONTROL], info[UMFPACK_INFO];
    umf.defaults(control);
    control[UMFPACK_PIVOT_TOLERANCE] = SparseSolverSettings.umfpackPivotTolerance;
    control[UMFPACK_SYM_PIVOT_TOLERANCE] = SparseSolverSettings.umfpackSymmetricPivotTolerance;
    // This UMFPACK has no 2-by-2 strategy: its tolerance is only reported.
    double twoByTwoTolerance = 0.01;
    if (spumoni == 2) {
        spTrace(KORVEL_SP "use Unsymmetric MultiFrontal PACKage with Control parameters:\n");
        control[UMFPACK_PRL] = 2;
        umf.reportControl(control);
    }
    UmfpackObjects o{umf};
    if (umfpackFactor(A, umf, o, control, info) != 0) return 1;
    *rcond = info[UMFPACK_RCOND];

    const double F = control[UMFPACK_PIVOT_TOLERANCE], H = control[UMFPACK_SYM_PIVOT_TOLERANCE],
                 D = twoByTwoTolerance;
    const double S = info[UMFPACK_STRATEGY_USED];
    double G;
    bool applies;
    // The unsymmetric strategy goes by the ordinary pivot tolerance; otherwise the smaller of the
    // two tolerances counts, and a NaN in H is passed over. A retry makes sense only if some
    // tolerance was looser than the 1.0 and 0.1 it would use.
    if (S == UMFPACK_STRATEGY_UNSYMMETRIC) {
        G = F;
        applies = F < 1 && G != 0;
    } else {
        G = (F <= H || std::isnan(H)) ? F : H;
        applies = (F < 1 || H < 0.1 || (S == 2 && D < 0.1)) && G != 0;
    }
    // The retry is taken when rcond is too small for the tolerance used. With an eps of about
    // 2.2e-16 and G = 0.1 that means an rcond below about 2.2e-15; the floor of 1e-6 keeps a tiny
    // G from triggering it for well-conditioned matrices. A NaN rcond fails the comparison.
    if (applies && krGetEps() > std::max(G, 1e-6) * *rcond) {
        spTrace(KORVEL_SP "However, UMFPACK may have failed to produce a correct factorization\n"
                "     possibly due to aggressive pivot tolerances or because the problem\n"
                "     is ill-conditioned.\n");
        spTrace(KORVEL_SP "These tolerances were:\n");
        auto tolerances = [](double f, double h, double d) {
            spTrace("       Pivot Tolerance:           %.2e\n", f);
            spTrace("       Diagonal Pivot Tolerance:  %.2e\n", h);
            spTrace("       2-by-2 Pivot Tolerance:    %.2e\n", d);
        };
        tolerances(F, H, D);
        spTrace(KORVEL_SP "We will factor the matrix again but with the following tolerances:\n");
        tolerances(1.0, 0.1, 0.1);
        // The new factorization writes into the same handles, so the old objects must be freed
        // first or they would leak.
        umf.freeSymbolic(&o.symbolic);
        umf.freeNumeric(&o.numeric);
        control[UMFPACK_PIVOT_TOLERANCE] = 1.0;
        control[UMFPACK_SYM_PIVOT_TOLERANCE] = 0.1;
        twoByTwoTolerance = 0.1;
        if (umfpackFactor(A, umf, o, control, info) != 0) return 1;
        *rcond = info[UMFPACK_RCOND];
    }
    umf.freeSymbolic(&o.symbolic);
    spTrace(KORVEL_SP "is UMFPACK's triangular solve successful?");

    const std::size_t n = krGetN(A), nb = krGetN(B);
    const bool complex = umf.complex || krIsComplex(B);
    const bool sparseB = krIsSparse(B);
    OwnedArray out;
    // The solution is computed in full storage even for a sparse B, and n by nb may be too large
    // to allocate. That failure is caught and returned as -1, so that the sparse LU path can still
    // try. With a full B the error goes to the caller. The saved error mode is restored on both
    // ways out.
    if (sparseB) {
        const int savedMode = krSetErrorMode(0);
        try {
            [[maybe_unused]] _bkCleanupControl scope;
            out.reset(krCreateDoubleMatrix_730(n, nb, complex ? krCOMPLEX : krREAL));
        } catch (const std::exception&) {
            krSetErrorMode(savedMode);
            spTrace(" no.\n");
            return -1;
        }
        krSetErrorMode(savedMode);
    } else {
        out.reset(krCreateDoubleMatrix_730(n, nb, complex ? krCOMPLEX : krREAL));
    }
    // wsolve takes its work space from the caller, so one allocation serves all columns; 5n
    // doubles are provided for a real matrix and 10n for a complex one.
    KrBuffer<double> w((umf.complex ? 10 : 5) * n, true);
    KrBuffer<Long> wi(n, true);
    KrBuffer<double> columnRe(n, true), columnIm(n, true);
    const Long* ap = toSuiteSparse(krGetJc(A));
    const Long* ai = toSuiteSparse(krGetIr(A));
    const double* br = krGetPr(B);
    const double* bi = krGetPi(B);
    int result = 0;
    for (std::size_t j = 0; j < nb && result == 0; ++j) {
        const double* rhsRe;
        const double* rhsIm;
        if (sparseB) {
            std::fill(columnRe.get(), columnRe.get() + n, 0.0);
            std::fill(columnIm.get(), columnIm.get() + n, 0.0);
            const krIndex* bjc = krGetJc(B);
            const krIndex* bir = krGetIr(B);
            for (krIndex k = bjc[j]; k < bjc[j + 1]; ++k) {
                columnRe[bir[k]] = br[k];
                if (bi) columnIm[bir[k]] = bi[k];
            }
            rhsRe = columnRe.get();
            rhsIm = columnIm.get();
        } else {
            rhsRe = br + j * n;
            rhsIm = bi ? bi + j * n : columnIm.get();  // zeros for a real B
        }
        double* xr = krGetPr(out.get()) + j * n;
        double* xi = krGetPi(out.get()) ? krGetPi(out.get()) + j * n : nullptr;
        Long status;
        // A complex A takes both parts in one call. A real A solves for the real and imaginary
        // parts separately with the same factors, the second time only if the first succeeded.
        if (umf.complex) {
            status = umf.wsolve(UMFPACK_A, ap, ai, krGetPr(A), krGetPi(A), xr, xi, rhsRe, rhsIm, o.numeric, control,
                                info, wi.get(), w.get());
        } else {
            status = umf.wsolve(UMFPACK_A, ap, ai, krGetPr(A), nullptr, xr, nullptr, rhsRe, nullptr, o.numeric,
                                control, info, wi.get(), w.get());
            if (complex && (status == UMFPACK_OK || status == UMFPACK_WARNING_singular_matrix))
                status = umf.wsolve(UMFPACK_A, ap, ai, krGetPr(A), nullptr, xi, nullptr, rhsIm, nullptr, o.numeric,
                                    control, info, wi.get(), w.get());
        }
        if (status != UMFPACK_OK && status != UMFPACK_WARNING_singular_matrix) result = 1;
    }
    if (result != 0) {
        spTrace(" no.\n");
        return 1;
    }
    spTrace(" yes.\n");
    if (spumoni == 2) {
        spTrace(KORVEL_SP "UMFPACK Statistics:\n");
        umf.reportInfo(control, info);
    }
    *X = sparseB ? krMustBeSparse(out.get()) : out.release();
    return 0;
}

void luSolveOld(const krArray* A, const krArray* B, krArray** X, double* rcond) {
    // The last resort for a square A, with no failure status for its caller. It factors P*A(:, q)
    // = L*U, solves with the rows of B in P's order, and uses q to put the rows of X back, since a
    // column of A corresponds to a row of X.
    spTrace(KORVEL_SP "original LU factor and solve two triangular systems.\n");
    const std::size_t n = krGetN(A);
    const bool reorder = SparseSolverSettings.reorderOwnPaths != 0;
    KrBuffer<krIndex> q;
    OwnedArray permuted;
    const krArray* a = A;
    if (reorder) {
        spTrace(KORVEL_SP "column minimum degree.\n");
        q = KrBuffer<krIndex>::adopt(colmmd(A));
        permuted.reset(krSparseReference(A, nullptr, krGetM(A), q.get(), n));
        a = permuted.get();
    }
    krArray *l = nullptr, *u = nullptr, *p = nullptr;
    double detRe = 1, detIm = 0;
    splu(a, nullptr, 3, &l, &u, &p, &detRe, &detIm, true, 1, 0);
    OwnedArray L(l), U(u), P(p);
    // The permuted copy is not needed for the solves, so its memory goes back before them; a must
    // not be used after this.
    permuted.reset();
    // P*B is B with its rows in P's order.
    KrBuffer<krIndex> rows = rowsOfPermutationMatrix(P.get());
    double r1 = 0, r2 = 0;
    *X = twoTriangularSolves(L.get(), U.get(), B, rows.get(), reorder ? q.get() : nullptr, &r1, &r2);
    *rcond = (r1 <= r2 || std::isnan(r2)) ? r1 : r2;
}

// ------------------------------------------------------------------- QR
template <class Entry>
krArray* spqrSolve(const krArray* A, const krArray* B) {
    // Least-squares solve by a rank-revealing QR. The complex case works on interleaved copies of
    // the values, held by the block owners at 16 bytes an entry, while the real case adopts
    // nothing.
    constexpr bool complex = !std::is_same_v<Entry, double>;
    CholmodSession chol;
    cholmod_common* cc = chol.common();
    cholmod_sparse a;
    CholmodBlockOwner aValues(nullptr, 0, 16, cc);
    if constexpr (complex) {
        chol->read_sparse_complex(&a, A, 16);
        aValues.adopt(a.x, a.nzmax, 16);
    } else {
        chol->read_sparse(&a, A, 0);
    }
    const std::size_t k = std::min(krGetM(A), krGetN(A));
    spTrace(KORVEL_SP "Sparse QR solution via SuiteSparseQR.\n");
    const int ordering = SparseSolverSettings.reorderLibraries != 0 ? SPQR_ORDERING_DEFAULT : SPQR_ORDERING_FIXED;
    krArray* X = nullptr;
    bool writeFailed = false;
    bool produced = false;
    {
        // The braces end the life of B's values and of the CHOLMOD solution here, before the
        // failure branch can shut the session down.
        CholmodBlockOwner bValues(nullptr, 0, 16, cc);
        if (krIsSparse(B)) {
            cholmod_sparse b;
            if constexpr (complex) {
                chol->read_sparse_complex(&b, B, 16);
                bValues.adopt(b.x, b.nzmax, 16);
            } else {
                chol->read_sparse(&b, B, 0);
            }
            CholmodSparseOwner x{SuiteSparseQR<Entry>(ordering, SPQR_DEFAULT_TOL, &a, &b, cc), cc};
            if (x.p) {
                produced = true;
                if constexpr (complex)
                    writeFailed = chol->write_sparse_complex(&X, x.p);
                else
                    X = chol->write_sparse(x.p, false);
            }
        } else {
            cholmod_dense b;
            if constexpr (complex) {
                chol->read_dense_complex(&b, B);
                bValues.adopt(b.x, b.nzmax, 16);
            } else {
                chol->read_dense(&b, B);
            }
            CholmodDenseOwner x{SuiteSparseQR<Entry>(ordering, SPQR_DEFAULT_TOL, &a, &b, cc), cc};
            if (x.p) {
                produced = true;
                if constexpr (complex)
                    writeFailed = chol->write_dense_complex(&X, x.p);
                else
                    X = chol->write_dense(x.p);
            }
        }
    }
    aValues.release();
    if (spumoni > 1) spqrReport(cc, complex ? 4 : 1);
    if (!produced || writeFailed) {
        chol->cleanup();
        spqrFailure(writeFailed, cc);
    }
    OwnedArray out(X);
    if (static_cast<std::size_t>(cc->SPQR_istat[4]) < k)
        krWarningMsgIdAndTxt("KORVEL:rankDeficientMatrix", "Rank deficient, rank = %zu,  tol = %13.4e.",
                             static_cast<std::size_t>(cc->SPQR_istat[4]), cc->SPQR_tol_used);
    return out.release();
}

krArray* qrSolveOld(const krArray* A, const krArray* B) {
    // Factors [A B] together without forming Q: the columns of R that come from B then hold Q'*B,
    // so one triangular solve finishes the job. The columns of A that were not kept get zeros in
    // X.
    const std::size_t m = krGetM(A), n = krGetN(A);
    const bool reorder = SparseSolverSettings.reorderOwnPaths != 0;
    KrBuffer<krIndex> q;
    OwnedArray a;
    if (reorder) {
        spTrace(KORVEL_SP "column minimum degree.\n");
        q = KrBuffer<krIndex>::adopt(colmmd(A));
        a.reset(krSparseReference(A, nullptr, m, q.get(), n));
    } else {
        // appendSparseColumns changes its argument in place, so A is duplicated when no permuted
        // copy exists.
        a.reset(krDuplicateArray(A));
    }
    spTrace(KORVEL_SP "sparse Q-less QR factorization.\n");
    appendSparseColumns(a.get(), B);
    krArray* r = nullptr;
    std::size_t count = 0;
    std::size_t* keptRows = nullptr;
    const double tol = qrQless(a.get(), &r, &count, &keptRows, n);
    OwnedArray R(r);
    KrBuffer<std::size_t> kept = KrBuffer<std::size_t>::adopt(keptRows);
    a.reset();
    std::size_t rank = 0;
    // kept names the column behind each row of R, and indices from n upward belong to B. With n =
    // 3 and kept = 0, 2, 3 the rank is 2.
    for (std::size_t i = 0; i < count; ++i) rank += kept[i] < n;
    if (rank < std::min(m, n))
        krWarningMsgIdAndTxt("KORVEL:rankDeficientMatrix", "Rank deficient, rank = %zu,  tol = %13.4e.", rank, tol);
    krArray *r1 = nullptr, *c = nullptr;
    splitQRFactorColumns(R.get(), rank, rank, kept.get(), n, &r1, &c);
    OwnedArray R1(r1), C(c);
    R.reset();
    spTrace(KORVEL_SP "solve triangular system.\n");
    double estimate = 0;
    OwnedArray out(sptsolve(R1.get(), C.get(), &estimate));
    if (rank < n) {
        // Counted before the loop: once a row index is raised past the rank,
        // the array no longer passes the library's own storage check until
        // its row count grows to n.
        const std::size_t stored = krGetNumNonZeroEl(out.get());
        krIndex* ir = krGetIr(out.get());
        // Moves solution row k to the unknown it belongs to. With kept = 0, 2 and n = 3, row 1
        // becomes row 2, and row 1 is left empty, which reads as zero. The indices stay ascending
        // only if kept is ascending.
        for (std::size_t k = 0; k < stored; ++k) ir[k] = kept[ir[k]];
        krSetM_730(out.get(), n);
    }
    // q orders all n unknowns, so this has to wait until X has n rows.
    if (reorder) out.reset(undoRowOrder(out.get(), q.get()));
    return krIsSparse(B) ? out.release() : krMustBeFull(out.get());
}

// ------------------------------------------------------------ square A
krArray* squareSolve(const krArray* A, const krArray* B, bool anyComplex, double* rcond) {
    // Tries the methods from the simplest structure to the most general and returns at the first
    // success. A solver that returns nonzero counts as not having produced X, and control falls to
    // the next test.
    const std::size_t n = krGetN(A), nb = krGetN(B);
    krArray* X = nullptr;
    std::size_t lower = 0, upper = 0;
    sparseBandwidths(A, lower, upper);
    spTrace(KORVEL_SP "is A diagonal?");
    // A matrix with both bandwidths zero ends here, so further down at least one of them is
    // positive.
    if (lower == 0 && upper == 0) {
        spTrace(" yes.\n" KORVEL_SP "do a diagonal solve.\n");
        diagonalSolve(A, B, &X, rcond);
        return X;
    }
    spTrace(" no.\n");
    if (lower > 0 && upper > 0) {
        const std::size_t stored = krGetJc(A)[n];
        const double positions = bandPositionCount(n, lower, upper);
        if (isFullTridiagonal(lower, upper, nb, anyComplex, stored, positions) &&
            tridiagonalSolve(A, B, &X, rcond) == 0)
            return X;
        const double density = static_cast<double>(stored) / positions;
        const double threshold = SparseSolverSettings.bandDensity;
        spTrace(KORVEL_SP "is band density (%3.2f) > bandden (%3.2f) to try banded solver?", density, threshold);
        // The density test without the division: with 298 band positions, 200 stored entries and a
        // threshold of 0.5, 149 < 200 selects the banded solver. If that solver fails, the later
        // tests still run.
        if (threshold * positions < static_cast<double>(stored)) {
            spTrace(" yes.\n");
            if (bandedSolve(lower, upper, A, B, &X, rcond) == 0) {
                spTrace(" yes.\n");
                return X;
            }
            spTrace(" no.\n");
        } else {
            spTrace(" no.\n");
        }
    }
    spTrace(KORVEL_SP "is A triangular?");
    // The diagonal case has returned, so at most one bandwidth is zero, and lower == 0 alone tells
    // the solver that A is upper triangular.
    if ((lower == 0 || upper == 0) && triangularShape(A) != 0) {
        triangularSolve(A, B, &X, rcond, lower == 0);
        return X;
    }
    spTrace(" no.\n" KORVEL_SP "is A morally triangular?");
    if (krIndex* perm = findMoralTriangularPermutation(A)) {
        KrBuffer<krIndex> owned = KrBuffer<krIndex>::adopt(perm);
        permuteAndSolve(A, B, owned.get(), &X, rcond);
        return X;
    }
    spTrace(" no.\n" KORVEL_SP "is A a candidate for Cholesky (symmetric, real positive diagonal)?");
    std::size_t bandwidth = 0;
    if (isSparseHermitian(A, bandwidth)) {
        // A nonnegative diagonal is necessary for a positive definite matrix but does not prove
        // it; the factorization decides, and a nonzero status moves on.
        if (hasNonnegativeRealDiagonal(A)) {
            spTrace(" yes.\n");
            const int status = SparseSolverSettings.useCholmod != 0 ? cholmodSolve(A, B, &X, rcond)
                                                                    : cholSolveOld(A, B, &X, rcond);
            if (status == 0) return X;
        } else {
            spTrace(" no.\n");
        }
        // Reached after a failed Cholesky as well as after a negative diagonal. ma57Solve reads
        // A's real values alone, hence the test for a complex A; B may be complex.
        if (!krIsComplex(A) && SparseSolverSettings.useMa57 != 0) {
            spTrace(KORVEL_SP "But A is real symmetric; try MA57.\n");
            if (ma57Solve(A, B, &X, rcond) == 0) return X;
        }
    } else {
        spTrace(" no.\n");
    }
    if (SparseSolverSettings.useUmfpack != 0 && umfpackSolve(A, B, &X, rcond) == 0) return X;
    luSolveOld(A, B, &X, rcond);
    return X;
}

}  // namespace

krArray* spbackslash(const krArray* Ain, const krArray* Bin) {
    const std::size_t m = krGetM(Ain), n = krGetN(Ain);
    if (krGetM(Bin) != m) krErrMsg(10);
    const bool anyComplex = krIsComplex(Ain) || krIsComplex(Bin);
    const bool sparseA = krIsSparse(Ain);
    Converted A = mustBe(Ain, krDOUBLE_CLASS);
    Converted B = mustBe(Bin, krDOUBLE_CLASS);
    OwnedArray X;
    // Only the square path changes rcond; the full and rectangular paths leave it at 1, and
    // warnIfSingular is not called for them.
    double rcond = 1;
    if (!sparseA) {
        OwnedArray fullB(krMustBeFull(B.get()));
        X.reset(kfMatrixLeftDivide(A.get(), fullB.get(), false));
    } else if (m != n) {
        if (SparseSolverSettings.useSuiteSparseQR != 0) {
            X.reset(anyComplex ? spqrSolve<std::complex<double>>(A.get(), B.get())
                               : spqrSolve<double>(A.get(), B.get()));
        } else {
            if (anyComplex)
                krErrMsgIdAndTxt("KORVEL:spbackslash:complexRectMatrix",
                                 "Backslash is not yet available for complex rectangular sparse matrices.");
            X.reset(qrSolveOld(A.get(), B.get()));
        }
    } else {
        X.reset(squareSolve(A.get(), B.get(), anyComplex, &rcond));
        if (!krIsEmpty(A.get())) warnIfSingular(rcond);
    }
    if (krIsSparse(X.get())) {
        const std::size_t nnz = krGetNumNonZeroEl(X.get());
        // Spare storage in the result is trimmed, but to no less than one slot even for an
        // all-zero X.
        if (krGetNzmax(X.get()) > nnz) reallocSparse(X.get(), nnz == 0 ? 1 : nnz);
    }
    return X.release();
}

}  // namespace korvel::numfactor
