// Sparse lu with four or five results: L, U, P, Q (and R) of UMFPACK's
// factorization, P*(R\A)*Q = L*U.
#include <algorithm>
#include <cmath>

#include "factor_output.h"
#include "gateway.h"
#include "libbk.h"
#include "sparse_core.h"
#include "sparse_services.h"
#include "umfpack_family.h"

namespace korvel::numfactor {

namespace {

using Long = SuiteSparse_long;

// Both forms share one identifier and differ only in the closing full stop; the numeric step uses
// the form without it.
[[noreturn]] void fourOutputFail(bool fullStop) {
    if (fullStop) krErrMsgIdAndTxt("KORVEL:splu:fourOutputFail", "Sparse lu with 4 outputs (UMFPACK) failed.");
    krErrMsgIdAndTxt("KORVEL:splu:fourOutputFail", "Sparse lu with 4 outputs (UMFPACK) failed");
}

// The pivot tolerances of an options structure's "thresh" field, into
// UMFPACK's control record.
template <class R>
void readThresholds(const krArray* thresh, double* control) {
    const R* v = static_cast<const R*>(krGetData(thresh));
    const std::size_t count = krGetNumberOfElements(thresh);
    auto checked = [](R value) {
        // Written as a negated range test so that NaN, which fails both comparisons, is rejected
        // too.
        if (!(value >= 0 && value <= 1)) {
            krErrMsgIdAndTxt("KORVEL:splu:pivotThreshOutOfRange", "The pivot thresholds for LU must be between 0 and 1.");
        }
        return static_cast<double>(value);
    };
    control[UMFPACK_PIVOT_TOLERANCE] = checked(v[0]);
    // With a single element the symmetric tolerance keeps the value already in control.
    if (count == 2) control[UMFPACK_SYM_PIVOT_TOLERANCE] = checked(v[1]);
}

void applyOptions(const krArray* options, double* control) {
    // No options, or options without the field, leave the control record as it was.
    if (!options) return;
    const krArray* thresh = krGetField_730(options, 0, "thresh");
    if (!thresh) return;
    const std::size_t count = krGetNumberOfElements(thresh);
    if (count != 1 && count != 2) {
        krErrMsgIdAndTxt("KORVEL:splu:pivotThreshSize",
                         "The pivot threshold vector for LU must be nonempty and have at most two elements");
    }
    // Values are read by position, which needs full storage: a sparse [0.1 0] counts two elements
    // but stores one value.
    Converted full(thresh, krMustBeFull(thresh));
    switch (krGetClassID(thresh)) {
        case krDOUBLE_CLASS: readThresholds<double>(full.get(), control); break;
        case krSINGLE_CLASS: readThresholds<float>(full.get(), control); break;
        default:
            krErrMsgIdAndTxt("KORVEL:splu:pivotThreshType",
                             "The pivot threshold vector may only be of class single or double");
    }
}

// UMFPACK's opaque objects, freed on every way out.
struct UmfpackObjects {
    // Held by reference, so the family must be declared before this object and outlive it.
    const UmfpackFamily& family;
    void* symbolic = nullptr;
    void* numeric = nullptr;
    ~UmfpackObjects() {
        if (symbolic) family.freeSymbolic(&symbolic);
        if (numeric) family.freeNumeric(&numeric);
    }
};

// An m-by-m real sparse diagonal of capacity m.
krArray* sparseDiagonal(std::size_t m) {
    // Only the pattern is filled in here; the caller supplies the m diagonal values.
    krArray* R = krCreateSparse_730(m, m, m, krREAL);
    krIndex* ir = krGetIr(R);
    krIndex* jc = krGetJc(R);
    for (std::size_t i = 0; i < m; ++i) {
        ir[i] = i;
        jc[i] = i;
    }
    jc[m] = m;
    return R;
}

// Empty A: UMFPACK refuses a dimension of 0, the factors are empty and the
// permutations and scaling identities.
void emptyFactors(std::size_t m, std::size_t n, bool complex, krArray** L, krArray** U, krArray** P, krArray** Q,
                  krArray** R, bool permAsMatrix) {
    // For a 0-by-5 A, k is 0: L is 0-by-0, U is 0-by-5, P has size 0 and Q is the identity of size
    // 5, or 1 to 5 as a vector.
    const std::size_t k = std::min(m, n);
    const krComplexity cx = complex ? krCOMPLEX : krREAL;
    OwnedArray l(krCreateSparse_730(m, k, 0, cx)), u(krCreateSparse_730(k, n, 0, cx));
    auto identity = [&](std::size_t size) {
        return permAsMatrix ? permutationMatrix(size, [](std::size_t i) { return i; })
                            : rowVectorOf(size, [](std::size_t i) { return double(i + 1); });
    };
    OwnedArray p(identity(m)), q(identity(n));
    if (R) {
        *R = sparseDiagonal(m);
        std::fill(krGetPr(*R), krGetPr(*R) + m, 1.0);
    }
    *L = l.release();
    *U = u.release();
    *P = p.release();
    *Q = q.release();
}

}  // namespace

// Runs analysis, numeric factorization and extraction in turn, then shapes the permutations as
// asked. A must be sparse; L is m-by-k and U k-by-n with k = min(m, n). A null rSlot means no R
// result and also turns row scaling off.
void spluUMFPACK(const krArray* A, const krArray* options, krArray** lSlot, krArray** uSlot, krArray** pSlot,
                 krArray** qSlot, krArray** rSlot, bool permAsMatrix) {
    const bool complex = krIsComplex(A);
    const UmfpackFamily family{complex};
    double control[UMFPACK_CONTROL], info[UMFPACK_INFO];
    family.defaults(control);
    // Comes after the defaults, which would otherwise overwrite the caller's thresholds.
    applyOptions(options, control);
    const std::size_t m = krGetM(A), n = krGetN(A), k = std::min(m, n);
    // Dimensions are held to the 32-bit range although Long may be wider, and this comes before
    // the empty case, so an oversized empty matrix is refused as well.
    const Long lm = narrowToInt32(m), ln = narrowToInt32(n);
    narrowToInt32(k);
    if (m == 0 || n == 0) {
        emptyFactors(m, n, complex, lSlot, uSlot, pSlot, qSlot, rSlot, permAsMatrix);
        return;
    }
    if (spumoni != 0) {
        // UMFPACK's control and statistics reports stay silent at its default print level of 1.
        control[UMFPACK_PRL] = 2;
        if (spumoni == 2) {
            bkPrintf("Unsymmetric MultiFrontal PACKage with Control parameters");
            family.reportControl(control);
        }
        bkPrintf("UMFPACK's symbolic LU factorization\n");
    }
    const Long* ap = toSuiteSparse(krGetJc(A));
    const Long* ai = toSuiteSparse(krGetIr(A));
    const double* ax = krGetPr(A);
    const double* az = krGetPi(A);
    UmfpackObjects objects{family};
    auto report = [&](Long status) {
        if (spumoni != 0) family.reportStatus(control, status);
    };
    Long status = family.symbolic(lm, ln, ap, ai, ax, az, &objects.symbolic, control, info);
    if (status != UMFPACK_OK) {
        report(status);
        fourOutputFail(true);
    }
    if (spumoni != 0) bkPrintf("UMFPACK's numeric LU factorization, without row scaling\n");
    // Without R the caller could not account for scaled rows, so scaling is switched off and P*A*Q
    // = L*U holds directly. It has to be set before the numeric step reads control.
    if (!rSlot) control[UMFPACK_SCALE] = UMFPACK_SCALE_NONE;
    status = family.numeric(ap, ai, ax, az, objects.symbolic, &objects.numeric, control, info);
    if (status != UMFPACK_OK) {
        report(status);
        // A singular matrix is only a warning: the factors exist, with a zero on U's diagonal, and
        // are still returned.
        if (status != UMFPACK_WARNING_singular_matrix) fourOutputFail(false);
    }
    // The numeric object no longer depends on the analysis, so its memory goes back before the
    // factors are allocated. The handle becomes null, and the destructor skips it.
    family.freeSymbolic(&objects.symbolic);

    if (spumoni != 0) bkPrintf("Extract L' and U from UMFPACK Numeric object\n");
    Long lnz = 0, unz = 0, rows = 0, cols = 0, diag = 0;
    status = family.getLunz(&lnz, &unz, &rows, &cols, &diag, objects.numeric);
    if (status != UMFPACK_OK) {
        report(status);
        fourOutputFail(true);
    }
    // L comes out by rows (L' by columns) and is transposed below.
    KrBuffer<Long> ltp(m + 1), ltj(lnz);
    // For a real matrix ltz is a one-element placeholder, and null is passed in its stead below.
    KrBuffer<double> ltx(lnz), ltz(complex ? lnz : 1);
    const krComplexity cx = complex ? krCOMPLEX : krREAL;
    OwnedArray U(krCreateSparse_730(k, n, unz, cx));
    KrBuffer<Long> P(m), Q(n);
    OwnedArray R(rSlot ? sparseDiagonal(m) : nullptr);
    Long doRecip = 0;
    // U is stored by columns, as sparse arrays are, so it is written straight into the result's
    // own arrays. L needs the temporary buffers, and R receives its scale factors as its diagonal.
    status = family.getNumeric(ltp.get(), ltj.get(), ltx.get(), complex ? ltz.get() : nullptr,
                               toSuiteSparse(krGetJc(U.get())), toSuiteSparse(krGetIr(U.get())), krGetPr(U.get()),
                               krGetPi(U.get()), P.get(), Q.get(), &doRecip, R ? krGetPr(R.get()) : nullptr,
                               objects.numeric);
    if (status != UMFPACK_OK) {
        report(status);
        fourOutputFail(true);
    }
    family.freeNumeric(&objects.numeric);
    // UMFPACK hands out either the factors that divide the rows or their
    // reciprocals; R is always the divisor, so that P*(R\A)*Q = L*U.
    if (R && doRecip) {
        double* r = krGetPr(R.get());
        // A reciprocal factor of 0.25 becomes the divisor 4.
        for (std::size_t i = 0; i < m; ++i) r[i] = 1.0 / r[i];
    }

    if (spumoni > 0) bkPrintf("Transpose L' to get lower triangular factor L\n");
    OwnedArray L(krCreateSparse_730(m, k, lnz, cx));
    // The input is L', with k rows and m columns, so the result is m-by-k. Complex values must not
    // be conjugated here, or L*U would no longer match.
    status = family.transpose(static_cast<Long>(k), lm, ltp.get(), ltj.get(), ltx.get(), complex ? ltz.get() : nullptr,
                              toSuiteSparse(krGetJc(L.get())), toSuiteSparse(krGetIr(L.get())), krGetPr(L.get()),
                              krGetPi(L.get()));
    if (status != UMFPACK_OK) {
        report(status);
        fourOutputFail(true);
    }

    if (permAsMatrix) {
        if (spumoni > 0) bkPrintf("Convert UMFPACK reordering vectors p and q into KORVEL sparse matrices.\n");
        // P*A takes row P[k] of A as its row k: column P[k] holds row k.
        KrBuffer<Long> rowOf(m);
        // This inverts P: with P = 2, 0, 1, rowOf becomes 1, 2, 0, so column 2 has its one in row
        // 0 and row 0 of P*A is row 2 of A. Q needs no inverse, because column k of A*Q is column
        // Q[k] of A.
        for (std::size_t i = 0; i < m; ++i) rowOf[static_cast<std::size_t>(P[i])] = static_cast<Long>(i);
        *pSlot = permutationResult(m, rowOf.get(), true);
        *qSlot = permutationResult(n, Q.get(), true);
    } else {
        if (spumoni > 0) bkPrintf("Convert UMFPACK reordering vectors p and q into KORVEL dense vectors.\n");
        *pSlot = permutationResult(m, P.get(), false);
        *qSlot = permutationResult(n, Q.get(), false);
    }
    // The statistics were gathered in info by the analysis and numeric steps, so they can be
    // printed after both objects are freed.
    if (spumoni == 2) {
        bkPrintf("UMFPACK Statistics:\n");
        family.reportInfo(control, info);
    }
    *lSlot = L.release();
    *uSlot = U.release();
    // Until these releases L, U and R belong to their local owners, so a failure further up leaves
    // their slots untouched.
    if (rSlot) *rSlot = R.release();
}

}  // namespace korvel::numfactor
