/*
 * Chooses between UMFPACK's real and complex routines at run time, so a caller can write one
 * factorization path for both kinds of matrix. The one flag makes the choice, and the
 * factorization itself lives in opaque handles that the caller holds. A symbolic analysis feeds
 * the numeric step, whose handle then serves solves or the extraction of factors. Handles must be
 * made, used and freed under the same flag value. Status codes are passed back unchanged for the
 * caller to test.
 */
#pragma once
// UMFPACK's long-integer real (dl) and complex (zl) routines behind one
// calling form: each member takes the imaginary arrays as well and the real
// variant ignores them. Index arrays are SuiteSparse_long, which has the
// width of our krIndex (see sparse_core.h for the bridge).
#include "umfpack.h"

namespace korvel::numfactor {

struct UmfpackFamily {
    using Long = SuiteSparse_long;
    // When true, the imaginary arrays must be real pointers: the zl routines take a null one to
    // mean that the values are interleaved pairs.
    bool complex;

    // Overwrites the whole control record, so it must run before individual settings are changed.
    void defaults(double* control) const { complex ? umfpack_zl_defaults(control) : umfpack_dl_defaults(control); }

    Long symbolic(Long m, Long n, const Long* ap, const Long* ai, const double* ax, const double* az, void** sym,
                  const double* control, double* info) const {
        return complex ? umfpack_zl_symbolic(m, n, ap, ai, ax, az, sym, control, info)
                       : umfpack_dl_symbolic(m, n, ap, ai, ax, sym, control, info);
    }
    // Like symbolic, but q supplies the initial column order in place of one UMFPACK picks.
    Long qsymbolic(Long m, Long n, const Long* ap, const Long* ai, const double* ax, const double* az,
                   const Long* q, void** sym, const double* control, double* info) const {
        return complex ? umfpack_zl_qsymbolic(m, n, ap, ai, ax, az, q, sym, control, info)
                       : umfpack_dl_qsymbolic(m, n, ap, ai, ax, q, sym, control, info);
    }
    // Needs the same ap and ai that were analysed into sym, which is read here and can be freed
    // afterwards.
    Long numeric(const Long* ap, const Long* ai, const double* ax, const double* az, void* sym, void** num,
                 const double* control, double* info) const {
        return complex ? umfpack_zl_numeric(ap, ai, ax, az, sym, num, control, info)
                       : umfpack_dl_numeric(ap, ai, ax, sym, num, control, info);
    }
    // One right-hand side; x and b as split real/imaginary vectors.
    Long wsolve(Long sys, const Long* ap, const Long* ai, const double* ax, const double* az, double* xx,
                double* xz, const double* bx, const double* bz, void* num, const double* control, double* info,
                Long* wi, double* w) const {
        // wi and w are the caller's work space, which repeated solves can reuse; the complex
        // variant needs a larger w.
        return complex ? umfpack_zl_wsolve(sys, ap, ai, ax, az, xx, xz, bx, bz, num, control, info, wi, w)
                       : umfpack_dl_wsolve(sys, ap, ai, ax, xx, bx, num, control, info, wi, w);
    }
    // Gives the sizes to allocate before getNumeric, which writes into the caller's arrays without
    // knowing their length.
    Long getLunz(Long* lnz, Long* unz, Long* m, Long* n, Long* nzUdiag, void* num) const {
        return complex ? umfpack_zl_get_lunz(lnz, unz, m, n, nzUdiag, num)
                       : umfpack_dl_get_lunz(lnz, unz, m, n, nzUdiag, num);
    }
    Long getNumeric(Long* lp, Long* lj, double* lx, double* lz, Long* up, Long* ui, double* ux, double* uz, Long* p,
                    Long* q, Long* doRecip, double* rs, void* num) const {
        // The null arguments decline the separate copy of U's diagonal. L arrives by rows and U by
        // columns.
        return complex ? umfpack_zl_get_numeric(lp, lj, lx, lz, up, ui, ux, uz, p, q, nullptr, nullptr, doRecip, rs,
                                                num)
                       : umfpack_dl_get_numeric(lp, lj, lx, up, ui, ux, p, q, nullptr, doRecip, rs, num);
    }
    // Plain (not conjugate) transpose without permutations.
    Long transpose(Long m, Long n, const Long* ap, const Long* ai, const double* ax, const double* az, Long* rp,
                   Long* ri, double* rx, double* rz) const {
        // The nulls mean no row or column permutation, and the final 0 turns conjugation off.
        return complex ? umfpack_zl_transpose(m, n, ap, ai, ax, az, nullptr, nullptr, rp, ri, rx, rz, 0)
                       : umfpack_dl_transpose(m, n, ap, ai, ax, nullptr, nullptr, rp, ri, rx);
    }
    // Takes the handle's address because UMFPACK also sets it to null, so a later null test sees
    // that it is gone.
    void freeSymbolic(void** sym) const { complex ? umfpack_zl_free_symbolic(sym) : umfpack_dl_free_symbolic(sym); }
    void freeNumeric(void** num) const { complex ? umfpack_zl_free_numeric(num) : umfpack_dl_free_numeric(num); }
    void reportControl(const double* control) const {
        complex ? umfpack_zl_report_control(control) : umfpack_dl_report_control(control);
    }
    void reportStatus(const double* control, Long status) const {
        complex ? umfpack_zl_report_status(control, status) : umfpack_dl_report_status(control, status);
    }
    void reportInfo(const double* control, const double* info) const {
        complex ? umfpack_zl_report_info(control, info) : umfpack_dl_report_info(control, info);
    }
};

}  // namespace korvel::numfactor
