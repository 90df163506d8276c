// ilu: the zero-fill incomplete LU on A's pattern (optionally modified by
// column or row sums), the Crout incomplete LU, and ilutp through the
// left-looking LU with its ilu column kernel.
#include <cmath>
#include <complex>
#include <strings.h>
#include <vector>

#include "factor_options.h"
#include "factor_output.h"
#include "gateway.h"
#include "handlers.h"
#include "ilu.h"
#include "mathutil.h"
#include "sparse_core.h"
#include "sparse_services.h"

namespace korvel::numfactor {

// Builds incomplete LU factors of a square sparse matrix by one of three methods picked from a
// setup structure. kfIlu checks its arguments, reads the method and the compensation mode, and
// hands over to the zero-fill kernel, the Crout kernel or splu. The zero-fill kernel works in
// place: one sparse copy holds both factors, and a vector of diagonal positions marks where U ends
// and L begins in a column. Row compensation with zero fill or ilutp is done as column
// compensation on the transpose, so those results must be turned back before they are returned.
int compareNoCase(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : ""); }

namespace {

using cplx = std::complex<double>;

// Values of a sparse array as complex numbers (imaginary 0 when real).
struct Values {
    // Both pointers lead into the array's own storage, so a Values object must not outlive that
    // array or a reallocation of it. im is null for a real array.
    double* re;
    double* im;
    cplx get(std::size_t q) const { return {re[q], im ? im[q] : 0.0}; }
    void put(std::size_t q, cplx v) const {
        re[q] = v.real();
        if (im) im[q] = v.imag();
    }
    // Only an exact zero counts, in both parts when there are two. A NaN compares unequal to 0 and
    // is therefore kept.
    bool zero(std::size_t q) const { return re[q] == 0 && (!im || im[q] == 0); }
};

Values valuesOf(const krArray* a) { return {krGetPr(a), krGetPi(a)}; }

cplx quotient(cplx a, cplx b, bool complex) {
    if (!complex) return a.real() / b.real();
    double re = 0, im = 0;
    mu::ComplexScalarRdivide(&re, &im, a.real(), a.imag(), b.real(), b.imag());
    return {re, im};
}

// The position of each column's first entry with row at least the column
// (the column's end when there is none).
std::vector<std::size_t> diagonalPositions(const krArray* W) {
    const std::size_t n = krGetN(W);
    const krIndex* jc = krGetJc(W);
    const krIndex* ir = krGetIr(W);
    std::vector<std::size_t> d(n);
    for (std::size_t k = 0; k < n; ++k) {
        // The scan relies on ascending rows within the column. With rows 0, 1, 2, 4 stored from
        // position 5, column 2 gets position 7; an empty column gets its own end.
        std::size_t q = jc[k];
        while (q < jc[k + 1] && ir[q] < k) ++q;
        d[k] = q;
    }
    return d;
}

std::vector<std::size_t> checkedDiagonals(const krArray* W) {
    std::vector<std::size_t> d = diagonalPositions(W);
    const krIndex* jc = krGetJc(W);
    const krIndex* ir = krGetIr(W);
    for (std::size_t k = 0; k < d.size(); ++k) {
        // The end test comes first so that no row is read past the column. Only the presence of
        // the entry is checked here; a diagonal stored with the value 0 passes and is met later as
        // a zero pivot.
        if (d[k] == jc[k + 1] || ir[d[k]] != k) {
            krErrMsgIdAndTxt("KORVEL:ilu:ZeroInDiag", "Your input matrix has a zero in the diagonal.");
        }
    }
    return d;
}

krArray* identityResult(std::size_t n) { return permutationMatrix(n, [](std::size_t i) { return i; }); }

// Results of nofill and crout from W = L + U - I (diagonal positions d):
// one result W without exact zeros (when compact), two L and U.
void splitNoFillResults(int nlhs, krArray** plhs, OwnedArray W, const std::vector<std::size_t>& d, bool compact) {
    const std::size_t n = krGetN(W.get());
    const bool complex = krIsComplex(W.get());
    krIndex* jc = krGetJc(W.get());
    krIndex* ir = krGetIr(W.get());
    const Values w = valuesOf(W.get());
    if (nlhs <= 1) {
        if (compact) {
            std::size_t at = 0;
            for (std::size_t j = 0; j < n; ++j) {
                // Both bounds are read before jc[j] is overwritten. The write position never
                // passes the read position, so squeezing in place loses no unread entry.
                const std::size_t s = jc[j], e = jc[j + 1];
                jc[j] = at;
                for (std::size_t q = s; q < e; ++q) {
                    if (w.zero(q)) continue;
                    ir[at] = ir[q];
                    w.put(at++, w.get(q));
                }
            }
            jc[n] = at;
        }
        plhs[0] = W.release();
        return;
    }
    std::size_t upper = 0;
    // Counts each column from its start through the diagonal, so a column starting at 5 with its
    // diagonal at 7 adds 3. Exact zeros are skipped below, which makes this an upper bound.
    for (std::size_t j = 0; j < n; ++j) upper += d[j] - jc[j] + 1;
    OwnedArray U(krCreateSparse_730(n, n, upper, complex ? krCOMPLEX : krREAL));
    const Values u = valuesOf(U.get());
    krIndex* ujc = krGetJc(U.get());
    krIndex* uir = krGetIr(U.get());
    std::size_t uat = 0, lat = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t s = jc[j], e = jc[j + 1];
        ujc[j] = uat;
        for (std::size_t q = s; q <= d[j] && q < e; ++q) {
            if (w.zero(q)) continue;
            uir[uat] = ir[q];
            u.put(uat++, w.get(q));
        }
        jc[j] = lat;
        // The unit diagonal may land on top of the column's U part, so that part has to be copied
        // out first. lat is at most d[j] here, which keeps the entries below the diagonal intact
        // until they are read.
        ir[lat] = j;
        w.put(lat++, 1.0);
        for (std::size_t q = d[j] + 1; q < e; ++q) {
            if (w.zero(q)) continue;
            ir[lat] = ir[q];
            w.put(lat++, w.get(q));
        }
    }
    jc[n] = lat;
    ujc[n] = uat;
    shrinkSparse(W.get());
    plhs[0] = W.release();
    plhs[1] = U.release();
    if (nlhs == 3) plhs[2] = identityResult(n);
}

// ILU(0) on the pattern of A (column form: milu off or col) or of A' (row
// form: milu row); a product that finds no entry is dropped, or added to
// the diagonal's compensation sum under milu.
void iluNoFill(int nlhs, krArray** plhs, const krArray* A, Milu milu) {
    const bool complex = krIsComplex(A);
    const bool rowForm = milu == Milu::row;
    // In row form a column of W is a row of A, so the loop below eliminates row by row and its
    // sums are row sums.
    OwnedArray W(rowForm ? krTranspose(A) : krDuplicateArray(A));
    const std::size_t n = krGetN(W.get());
    const krIndex* jc = krGetJc(W.get());
    const krIndex* ir = krGetIr(W.get());
    const Values w = valuesOf(W.get());
    const std::vector<std::size_t> d = checkedDiagonals(W.get());
    // Maps a row to its position in the current column, with 0 for absent. That is unambiguous
    // because position 0 belongs to column 0, which is never entered into the map.
    std::vector<std::size_t> map(n, 0);
    auto pivotAt = [&](std::size_t k) {
        const cplx p = w.get(d[k]);
        if (p == cplx(0)) raiseIluZeroPivot();
        return p;
    };
    for (std::size_t j = 1; j < n; ++j) {
        // Column j - 1 is final by now, so its pivot can be tested and, in column form, its lower
        // part divided once to give L. In row form the division waits until the multiplier is
        // used.
        const cplx p = pivotAt(j - 1);
        if (!rowForm) {
            for (std::size_t q = d[j - 1] + 1; q < jc[j]; ++q) w.put(q, quotient(w.get(q), p, complex));
        }
        for (std::size_t q = jc[j]; q < jc[j + 1]; ++q) map[ir[q]] = q;
        cplx sum = 0;
        // Ascending k matters: the entry read as u must already carry the updates from all smaller
        // k.
        for (std::size_t q = jc[j]; q < d[j]; ++q) {
            const std::size_t k = ir[q];
            cplx u = w.get(q);
            if (rowForm) {
                u = quotient(u, w.get(d[k]), complex);
                w.put(q, u);
            }
            for (std::size_t t = d[k] + 1; t < jc[k + 1]; ++t) {
                const cplx product = complex ? u * w.get(t) : cplx(u.real() * w.re[t], 0);
                if (map[ir[t]] != 0) {
                    w.put(map[ir[t]], w.get(map[ir[t]]) - product);
                } else if (milu != Milu::off) {
                    // Example in column form: column 0 holds 4 and, in row 2, a 2 that was scaled
                    // to 0.5; column 1 holds 1 in row 0 and 5 on the diagonal, but nothing in row
                    // 2. The product 0.5 has no place, so the diagonal becomes 4.5.
                    sum += product;
                }
            }
        }
        if (milu != Milu::off) w.put(d[j], w.get(d[j]) - sum);
        // Clearing only the rows that were set keeps the cost at the column's entries instead of
        // n.
        for (std::size_t q = jc[j]; q < jc[j + 1]; ++q) map[ir[q]] = 0;
    }
    // The loop tests the pivot before the current column, so the last one is left for here. For n
    // = 1 this is the only test.
    if (n >= 1) pivotAt(n - 1);
    if (!rowForm) {
        splitNoFillResults(nlhs, plhs, std::move(W), d, true);
        return;
    }
    // Transposing back puts the multipliers, which lay above the diagonal of W, below it again.
    OwnedArray X(krTranspose(W.get()));
    W.reset();
    if (nlhs <= 1) {
        plhs[0] = X.release();
        return;
    }
    // The transpose has its own layout, so the positions in d no longer apply.
    const std::vector<std::size_t> dx = diagonalPositions(X.get());
    splitNoFillResults(nlhs, plhs, std::move(X), dx, true);
}

// Factors of A from those `splu` made of A' (milu row with ilutp).
void retransposeIluFactors(int nlhs, krArray** plhs) {
    if (nlhs >= 2) {
        OwnedArray T(krTranspose(plhs[1]));
        krDestroyArray(plhs[1]);
        plhs[1] = nullptr;
        OwnedArray L1(plhs[0]);
        plhs[0] = nullptr;
        const bool complex = krIsComplex(T.get());
        const Values t = valuesOf(T.get()), l = valuesOf(L1.get());
        const krIndex* tjc = krGetJc(T.get());
        const krIndex* ljc = krGetJc(L1.get());
        for (std::size_t j = 0; j < krGetN(T.get()); ++j) {
            // A column of U without its diagonal leaves its pair unscaled.
            if (tjc[j] == tjc[j + 1]) continue;
            // T is lower triangular, so its first entry is the diagonal. Dividing T's column and
            // multiplying the matching L1 column by it leaves the product unchanged: (4, 2) with
            // (1, 3) becomes (1, 0.5) with (4, 12), the latter being a row of the new U.
            const cplx dj = t.get(tjc[j]);
            for (std::size_t q = tjc[j]; q < tjc[j + 1]; ++q) t.put(q, quotient(t.get(q), dj, complex));
            for (std::size_t q = ljc[j]; q < ljc[j + 1]; ++q) l.put(q, l.get(q) * dj);
        }
        plhs[1] = krTranspose(L1.get());
        plhs[0] = T.release();
        return;
    }
    OwnedArray W(plhs[0]);
    plhs[0] = nullptr;
    const bool complex = krIsComplex(W.get());
    auto scaleBelowDiagonal = [&](krArray* M, bool divide) {
        const Values v = valuesOf(M);
        const krIndex* jc = krGetJc(M);
        const std::vector<std::size_t> d = diagonalPositions(M);
        for (std::size_t j = 0; j < krGetN(M); ++j) {
            if (d[j] == jc[j + 1]) continue;
            const cplx dj = v.get(d[j]);
            for (std::size_t q = d[j] + 1; q < jc[j + 1]; ++q)
                v.put(q, divide ? quotient(v.get(q), dj, complex) : v.get(q) * dj);
        }
    };
    // The same exchange of scale inside one matrix. From rows (4, 2) and (3, 5), the 3 becomes 12;
    // after transposing, the rows are (4, 12) and (2, 5), and the 2 becomes 0.5. The diagonal
    // stays where it is.
    scaleBelowDiagonal(W.get(), false);
    OwnedArray W2(krTranspose(W.get()));
    W.reset();
    scaleBelowDiagonal(W2.get(), true);
    plhs[0] = W2.release();
}

Milu readMilu(const krArray* setup, bool& given) {
    given = false;
    const krArray* f = krGetField_730(setup, 0, "milu");
    if (!f) return Milu::off;
    const char* message = "The modified option for incomplete LU must be 'row', 'col' or 'off'.";
    if (!krIsChar(f)) krErrMsgIdAndTxt("KORVEL:ilu:StructMiluNotChar", "%s", message);
    KrBuffer<char> text = KrBuffer<char>::adopt(krArray2String(f));
    given = true;
    if (compareNoCase(text.get(), "row") == 0) return Milu::row;
    if (compareNoCase(text.get(), "col") == 0) return Milu::col;
    if (compareNoCase(text.get(), "off") == 0) return Milu::off;
    krErrMsgIdAndTxt("KORVEL:ilu:StructMiluOutOfRange", "%s", message);
}

enum class IluType { nofill, crout, ilutp };

IluType readType(const krArray* setup) {
    const krArray* f = krGetField_730(setup, 0, "type");
    // A setup without the field selects ilutp.
    if (!f) return IluType::ilutp;
    auto refuse = [] {
        krErrMsgIdAndTxt("KORVEL:ilu:StructTypeNotString", "The type field must be 'nofill', 'crout' or, 'ilutp'.");
    };
    if (!krIsChar(f)) refuse();
    KrBuffer<char> text = KrBuffer<char>::adopt(krArray2String(f));
    if (compareNoCase(text.get(), "nofill") == 0) return IluType::nofill;
    if (compareNoCase(text.get(), "crout") == 0) return IluType::crout;
    if (compareNoCase(text.get(), "ilutp") == 0) return IluType::ilutp;
    refuse();
    return IluType::ilutp;
}

}  // namespace

#define KORVEL_ILU_NOFILL_KERNEL(name, mode)                                          \
    void name(int nlhs, krArray** plhs, const krArray* A) { iluNoFill(nlhs, plhs, A, Milu::mode); }
KORVEL_ILU_NOFILL_KERNELS(KORVEL_ILU_NOFILL_KERNEL)
#undef KORVEL_ILU_NOFILL_KERNEL

void kfIlu(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 3, nrhs, 2, 2);
    const krArray* A = prhs[0];
    if (!krIsSparse(A)) krErrMsgIdAndTxt("KORVEL:ilu:FirstArgNotSparse", "Use ilu(sparse(A),setup).");
    if (!krIsDouble(A)) krErrMsgIdAndTxt("KORVEL:ilu:FirstArgNotDouble", "First argument must be double.");
    const krArray* setup = prhs[1];
    const krClassID cls = krGetClassID(setup);
    if (cls != krSTRUCT_CLASS && cls != krOBJECT_CLASS) {
        krErrMsgIdAndTxt("KORVEL:ilu:SecondArgNotStruct", "Second argument must be the setup structure.");
    }
    if (krGetM(A) != krGetN(A)) krErrMsg(6);
    const IluType type = readType(setup);
    bool miluGiven = false;
    const Milu milu = readMilu(setup, miluGiven);
    const bool complex = krIsComplex(A);
    // The first result is produced even when no output was requested.
    const int count = nlhs < 1 ? 1 : nlhs;
    if (type == IluType::ilutp) {
        OwnedArray transposed(milu == Milu::row ? krTranspose(A) : nullptr);
        const krArray* B = transposed ? transposed.get() : A;
        OwnedArray copy;
        const krArray* opts = setup;
        if (miluGiven) {
            copy.reset(krDuplicateArray(setup));
            // The text is replaced by a number in a duplicate, so the caller's setup stays
            // untouched. Row mode also becomes 1, because row sums of A are column sums of the
            // transposed B.
            krSetField_730(copy.get(), 0, "milu", krCreateDoubleScalar(milu == Milu::off ? 0 : 1));
            opts = copy.get();
        }
        double detRe = 0, detIm = 0;
        splu(B, opts, count, &plhs[0], &plhs[1], &plhs[2], &detRe, &detIm, true, 0, milu == Milu::row ? 1 : 0);
        if (milu == Milu::row) retransposeIluFactors(nlhs, plhs);
    } else if (type == IluType::crout) {
        // With 0 nothing is dropped, since the kernel drops only magnitudes strictly below the
        // scaled norm.
        double droptol = 0;
        if (const krArray* f = krGetField_730(setup, 0, "droptol")) {
            if (!krIsNumeric(f)) {
                krErrMsgIdAndTxt("KORVEL:ilu:StructDropTolNonNumeric", "The drop tolerance for ILU must be numeric data.");
            }
            droptol = krGetScalar(f);
            // NaN needs its own test because NaN < 0 is false.
            if (droptol < 0 || std::isnan(droptol)) {
                krErrMsgIdAndTxt("KORVEL:ilu:StructDropTolNeg", "The drop tolerance for ILU must be non-negative.");
            }
        }
        (complex ? iluCroutComplex : iluCroutReal)(nlhs, plhs, A, droptol, static_cast<int>(milu));
    } else if (complex) {
        (milu == Milu::off ? iluNoFillComplex : milu == Milu::col ? iluNoFillColComplex : iluNoFillRowComplex)(nlhs, plhs, A);
    } else {
        (milu == Milu::off ? iluNoFillReal : milu == Milu::col ? iluNoFillColReal : iluNoFillRowReal)(nlhs, plhs, A);
    }
    for (int i = count - 1; i >= 0; --i) krFreeImagIfZero(plhs[i]);
}

}  // namespace korvel::numfactor
