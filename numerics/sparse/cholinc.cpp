// cholinc: incomplete Cholesky R'*R ~ A with a drop tolerance (the left-
// looking LU without pivoting, its rows scaled into R), with zero fill
// (IC(0) on the pattern of the upper triangle), or with infinite pivots.
#include <cmath>

#include "chol_sparse.h"
#include "factor_options.h"
#include "gateway.h"
#include "handlers.h"
#include "libbk.h"
#include "mathcore.h"
#include "mathutil.h"
#include "sparse_core.h"
#include "sparse_services.h"

namespace korvel::numfactor {

// Turns a square sparse double matrix into a triangular factor R by a route that kfCholinc picks
// from its second argument. Options or a scalar tolerance go to cholincDropTol, which rescales the
// U of splu or, at tolerance 0, hands over to spchol. The text '0' runs cholincZeroFill, and 'inf'
// runs spchol in infinite mode. The routes do their column work on conjugate transposes, since the
// compressed columns of R' are the rows of R, and transpose back at the end.
bool isNaN(double x) { return x != x; }

// The principal square root of x + iy.
void complexSqrt(double* re, double* im, double x, double y) {
    // A NaN in either part makes the real part NaN, but an imaginary part of exactly 0 stays 0, so
    // such an input still looks real.
    if (std::isnan(x) || std::isnan(y)) {
        *re = bkGetNaN();
        *im = y == 0 ? 0.0 : bkGetNaN();
        return;
    }
    // Adding |x| rather than x means nothing cancels when x is negative. The larger part of the
    // root is t, and the other part follows from y = 2*re*im. For 3+4i, hypot is 5, t = sqrt(8/2)
    // = 2 and im = 4/2*0.5 = 1; for -3-4i, im = -2 and re = 1.
    const double t = std::sqrt((muFdlibm_hypot(x, y) + std::fabs(x)) * 0.5);
    if (x > 0) {
        *re = t;
        *im = (y / t) * 0.5;
        return;
    }
    *im = (t > 0 && y < 0) ? bkCopySign(t, y) : t;
    *re = x == 0 ? t : (y / *im) * 0.5;
}

namespace {

// Translates the caller's options into the ones splu reads: michol becomes milu and rdiag becomes
// udiag. Values are checked on the way, so a bad michol or rdiag raises its error even when
// tolerance 0 then bypasses splu.
krArray* cholincDropTol(const krArray* A, const krArray* options) {
    const char* names[4] = {"droptol", "milu", "udiag", "thresh"};
    OwnedArray S(krCreateStructMatrix_730(1, 1, 4, names));
    double droptol = 0;
    if (const krArray* f = krGetField_730(options, 0, "droptol")) {
        if (!krIsNumeric(f)) {
            krErrMsgIdAndTxt("KORVEL:cholinc:nonNumericDroptol",
                             "The drop tolerance for incomplete Cholesky must be numeric data.");
        }
        droptol = krGetScalar(f);
        // Zero passes this test on purpose: it selects the complete factorization below.
        if (droptol < 0) {
            krErrMsgIdAndTxt("KORVEL:cholinc:nonPositiveDroptol",
                             "The drop tolerance for incomplete Cholesky must be positive.");
        }
    }
    krSetField_730(S.get(), 0, "droptol", krCreateDoubleScalar(droptol));
    double michol = 0, rdiag = 0;
    if (const krArray* f = krGetField_730(options, 0, "michol")) {
        michol = zeroOrOneOption(f, "KORVEL:cholinc:nonNumericMilu",
                                 "The modified option for incomplete Cholesky must be numeric data.",
                                 "KORVEL:cholinc:modifOptionOutOfRange",
                                 "The modified option for incomplete Cholesky must be either 0 or 1.");
        krSetField_730(S.get(), 0, "milu", krCreateDoubleScalar(michol));
    }
    if (const krArray* f = krGetField_730(options, 0, "rdiag")) {
        rdiag = zeroOrOneOption(
            f, "KORVEL:cholinc:nonNumericRDIAG",
            "The option to replace zero diagonals of the incomplete Cholesky  factor must be numeric data.",
            "KORVEL:cholinc:RDIAGOptionOutOfRange",
            "The option to replace zero diagonals of the incomplete Cholesky factor must be either 0 or 1.");
        krSetField_730(S.get(), 0, "udiag", krCreateDoubleScalar(rdiag));
    }
    if (krGetField_730(options, 0, "thresh")) {
        krWarningMsgIdAndTxt("KORVEL:cholinc:threshSetToZero", "Pivot threshold will be set to 0 for incomplete Cholesky.");
    }
    // Written whatever the caller gave, because row exchanges would break the symmetry that lets U
    // be rescaled into R.
    krSetField_730(S.get(), 0, "thresh", krCreateDoubleScalar(0));

    if (droptol == 0) {
        krWarningMsgIdAndTxt("KORVEL:cholinc:zeroOrNoTolerance",
                             "Incomplete Cholesky with a zero or unspecified drop tolerance calls complete sparse "
                             "Cholesky.");
        // spchol reads the lower triangle, so transposing first makes it use the upper triangle of
        // A. Its L then satisfies L*L' = A on that triangle, and L' is the R wanted.
        OwnedArray B(mathcoreTranspose(A, TranspFcnConjugate));
        krArray* L = nullptr;
        const int r = spchol(B.get(), &L, false);
        // L takes ownership before r is tested, as a stopped factorization still hands back the
        // columns it finished.
        OwnedArray factor(L);
        if (r != 0) krErrMsg(11);
        return mathcoreTranspose(factor.get(), TranspFcnConjugate);
    }
    if (spumoni > 0) {
        bkPrintf("-----Begin incomplete Cholesky factorization-----\n");
        bkPrintf("drop tolerance: %g\n", droptol);
        bkPrintf("replace zero diagonals of R: ");
        bkPrintf(rdiag == 1 ? "yes\n" : "no\n");
        bkPrintf("modified incomplete Cholesky: ");
        bkPrintf(michol == 1 ? "yes\n" : "no\n");
        bkPrintf("-----Begin incomplete LU factorization-----------\n");
    }
    krArray* l = nullptr;
    krArray* u = nullptr;
    krArray* p = nullptr;
    double det = 0;
    // det only fills two output slots here; its value is not read.
    splu(A, S.get(), 3, &l, &u, &p, &det, &det, true, 1, 0);
    OwnedArray L(l), U(u), P(p);
    if (spumoni > 0) bkPrintf("-----End incomplete LU factorization-------------\n");
    // Only U is needed from here on, so L is given up before the transpose allocates more memory.
    L.reset();
    // Row j of U becomes column j of Uh, so scaling a row touches one contiguous run of entries.
    OwnedArray Uh(mathcoreTranspose(U.get(), TranspFcnConjugate));
    const std::size_t count = krGetNumNonZeroEl(Uh.get());
    const bool complex = krIsComplex(Uh.get());
    const krIndex* jc = krGetJc(Uh.get());
    const krIndex* ir = krGetIr(Uh.get());
    double* re = krGetPr(Uh.get());
    double* im = krGetPi(Uh.get());
    // Divides each row of U by the root of its pivot. With U = D*L', this gives D^(1/2)*L', which
    // is R. For A = [4 2; 2 5], U is [4 2; 0 4], both roots are 2 and R is [2 1; 0 2].
    for (std::size_t j = 0; j < krGetN(Uh.get()); ++j) {
        double dr = 0, di = 0;
        for (krIndex q = jc[j]; q < jc[j + 1]; ++q) {
            if (ir[q] == j) {
                dr = re[q];
                di = complex ? im[q] : 0.0;
                break;
            }
        }
        double sr = 0, si = 0;
        if (complex) {
            complexSqrt(&sr, &si, dr, di);
        } else {
            // The absolute value keeps a real factor real; a pivot of -4 has root 2 and leaves -2
            // on the diagonal.
            sr = std::sqrt(std::fabs(dr));
        }
        // A missing or zero diagonal gives root 0. The row is left unscaled, which avoids dividing
        // by zero.
        if (sr == 0 && si == 0) continue;
        // The divisor was copied into sr and si beforehand, so overwriting the diagonal entry in
        // this loop does not disturb the entries after it.
        for (krIndex q = jc[j]; q < jc[j + 1]; ++q) {
            if (complex) {
                mu::ComplexScalarRdivide(&re[q], &im[q], re[q], im[q], sr, si);
            } else {
                re[q] /= sr;
            }
        }
    }
    krArray* R = mathcoreTranspose(Uh.get(), TranspFcnConjugate);
    if (spumoni > 0) {
        bkPrintf("R nonzeros   : %d\n", static_cast<int>(count));
        bkPrintf("-----End incomplete Cholesky factorization-------\n");
    }
    return R;
}

// IC(0) on F = R', built column by column on the pattern of A'.
unsigned cholincZeroFill(const krArray* A, krArray** factorOut) {
    if (krIsComplex(A)) krErrMsg(14);
    OwnedArray B(mathcoreTranspose(A, TranspFcnConjugate));
    const std::size_t n = krGetN(B.get());
    // The entry count of B is enough capacity, since F keeps a subset of B's positions.
    OwnedArray F(krCreateSparse_730(n, n, krGetNumNonZeroEl(B.get()), krREAL));
    const krIndex* bjc = krGetJc(B.get());
    const krIndex* bir = krGetIr(B.get());
    const double* bre = krGetPr(B.get());
    krIndex* fjc = krGetJc(F.get());
    krIndex* fir = krGetIr(F.get());
    double* fre = krGetPr(F.get());
    unsigned result = 0;
    const char* stopText = "(Zero pivot in column %d)\n";
    fjc[0] = 0;
    if (n > 0) {
        // Column 0 straight from B: its pivot may be 0 (giving infinities).
        const bool hasDiagonal = bjc[1] > bjc[0] && bir[bjc[0]] == 0;
        // Row indices ascend within a column, so the diagonal of column 0, if stored, is its first
        // entry.
        const double d = hasDiagonal ? bre[bjc[0]] : 0.0;
        if (!hasDiagonal || d < 0 || std::isnan(d)) {
            if (hasDiagonal) stopText = "(Negative square root in column %d)\n";
            // A failure in the first column leaves nothing to keep, so the result is 0-by-0 and
            // needs no transpose.
            krSetN_730(F.get(), 0);
            krSetM_730(F.get(), 0);
            if (spumoni > 0) {
                bkPrintf("R(0) nzs      : 0\n");
                bkPrintf(stopText, 1);
            }
            *factorOut = F.release();
            return 1;
        }
        const double root = std::sqrt(d);
        std::size_t at = 0;
        for (krIndex q = bjc[0]; q < bjc[1]; ++q, ++at) {
            fir[at] = bir[q];
            fre[at] = q == bjc[0] ? root : bre[q] / root;
        }
        fjc[1] = at;
        // Later columns of B on and below the diagonal, less the update of
        // pivot column 0.
        for (std::size_t k = 1; k < n; ++k) {
            // g is F(k,0), the multiplier for this column's update, and stays 0 when that position
            // is not stored.
            double g = 0;
            for (krIndex q = fjc[0]; q < fjc[1]; ++q)
                if (fir[q] == k) g = fre[q];
            // walk moves forward only, merging two ascending index lists. A row found in column 0
            // but not in B's column k is passed over, which is how fill is discarded.
            krIndex walk = fjc[0];
            for (krIndex q = bjc[k]; q < bjc[k + 1]; ++q) {
                // Entries above the diagonal are dropped here, so the first stored entry of a
                // column is its diagonal, if it has one. The pivot test below relies on this.
                if (bir[q] < k) continue;
                double v = bre[q];
                while (walk < fjc[1] && fir[walk] < bir[q]) ++walk;
                if (walk < fjc[1] && fir[walk] == bir[q]) v -= g * fre[walk];
                fir[at] = bir[q];
                fre[at] = v;
                ++at;
            }
            fjc[k + 1] = at;
        }
        // Right-looking step: column v is finished, then subtracted from the columns to its right.
        // By the time v is reached, it has received the updates of all earlier columns.
        for (std::size_t v = 1; v < n; ++v) {
            // Tests for an empty column first, then a missing diagonal, then the pivot's sign.
            // Writing !(x > 0) instead of x <= 0 also stops on NaN.
            if (fjc[v] == fjc[v + 1] || fir[fjc[v]] != v || !(fre[fjc[v]] > 0)) {
                // Only the column count shrinks, so the transposed result is v-by-n. A stop at v =
                // 2 returns 3 with a factor of two rows.
                krSetN_730(F.get(), v);
                result = static_cast<unsigned>(v + 1);
                break;
            }
            const double root = std::sqrt(fre[fjc[v]]);
            fre[fjc[v]] = root;
            for (krIndex q = fjc[v] + 1; q < fjc[v + 1]; ++q) fre[q] /= root;
            for (std::size_t k = v + 1; k < n; ++k) {
                double g = 0;
                for (krIndex q = fjc[v]; q < fjc[v + 1]; ++q)
                    if (fir[q] == k) g = fre[q];
                krIndex walk = fjc[v];
                for (krIndex q = fjc[k]; q < fjc[k + 1]; ++q) {
                    while (walk < fjc[v + 1] && fir[walk] < fir[q]) ++walk;
                    if (walk < fjc[v + 1] && fir[walk] == fir[q]) fre[q] -= g * fre[walk];
                }
            }
        }
    }
    const std::size_t columns = krGetN(F.get());
    SparseAccumulator w(n, false);
    std::size_t at = 0;
    for (std::size_t c = 0; c < columns; ++c) {
        // Both bounds are read before fjc[c] is overwritten, and fjc[c + 1] still holds its old
        // value then. Columns are rewritten in place, and at advances by the number of entries
        // gathered.
        const std::size_t s = fjc[c], e = fjc[c + 1];
        w.loadColumn(fre + s, nullptr, fir + s, e - s);
        fjc[c] = at;
        at += w.gatherSorted(fre + at, nullptr, fir + at);
    }
    fjc[columns] = at;
    if (spumoni > 0) {
        // After a stop the last start still counts the columns dropped.
        bkPrintf("R(0) nzs      : %d\n", static_cast<int>(fjc[n]));
        if (result != 0) bkPrintf(stopText, static_cast<int>(result));
    }
    *factorOut = mathcoreTranspose(F.get(), TranspFcnConjugate);
    return result;
}

}  // namespace

// R is the first output. A second output, the failing column or 0, is accepted only for '0'; the
// other routes raise message 3 if it is requested.
void kfCholinc(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 2, nrhs, 2, 2);
    const krArray* A = prhs[0];
    if (!krIsSparse(A)) krErrMsgIdAndTxt("KORVEL:cholinc:notSparse", "Use cholinc(sparse(X),opts).");
    if (!krIsDouble(A)) krErrMsgIdAndTxt("KORVEL:cholinc:inputType", "First argument must be double.");
    if (krGetM(A) != krGetN(A)) krErrMsg(6);
    const krArray* second = prhs[1];
    const krClassID cls = krGetClassID(second);
    krArray* R = nullptr;
    if (cls == krSTRUCT_CLASS || cls == krOBJECT_CLASS) {
        if (nlhs > 1) krErrMsg(3);
        R = cholincDropTol(A, second);
    } else if (krIsScalar(second) && ((krIsNumeric(second) && !krIsComplex(second)) || krIsLogical(second))) {
        if (nlhs > 1) krErrMsg(3);
        const char* names[1] = {"droptol"};
        OwnedArray S(krCreateStructMatrix_730(1, 1, 1, names));
        // Converting to double lets a logical or other numeric scalar take the same path as an
        // options structure.
        krSetField_730(S.get(), 0, "droptol", krCreateConvertedCopy(second, krDOUBLE_CLASS));
        R = cholincDropTol(A, S.get());
    } else if (krIsChar(second) && krTxtCmp(second, "0") == 0) {
        const unsigned r = cholincZeroFill(A, &R);
        OwnedArray factor(R);
        // With one output a failure must raise, as the caller could not otherwise see it. With two
        // outputs the partial factor is returned along with the column number.
        if (r != 0 && nlhs <= 1) {
            krErrMsgIdAndTxt("KORVEL:cholinc:lostPosDef",
                             "Matrix lost positive definiteness during incomplete Cholesky factorization.");
        }
        if (nlhs == 2) plhs[1] = krCreateDoubleScalar(r);
        R = factor.release();
    } else if (krIsChar(second) && krTxtCmp(second, "inf") == 0) {
        if (nlhs > 1) krErrMsg(3);
        OwnedArray B(mathcoreTranspose(A, TranspFcnConjugate));
        krArray* L = nullptr;
        // The return value is not needed: in this mode a failing pivot becomes +Inf and the
        // factorization continues.
        spchol(B.get(), &L, true);
        OwnedArray factor(L);
        R = mathcoreTranspose(factor.get(), TranspFcnConjugate);
    } else {
        krErrMsgIdAndTxt("KORVEL:cholinc:SecondArgNotValidChoice",
                         "The second argument must be a real scalar drop tolerance, an options structure, '0' or "
                         "'inf'.");
    }
    plhs[0] = R;
    // A complex result whose imaginary part is all zero is returned as real.
    krFreeImagIfZero(R);
}

}  // namespace korvel::numfactor
