// The sparsfun builtin: reads and changes the process-wide sparse settings,
// and answers questions about a sparse matrix (storage, nonzeros, orderings,
// elimination trees, symbolic factorization).
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>

#include "handlers.h"
#include "mathcore.h"
#include "sparse_core.h"

namespace korvel::numfactor {

namespace {

// The value argument of a settings keyword as at least `count` doubles. It
// must be real numeric data with that many elements (numbered message 15);
// a sparse or non-double one is read through a full double copy.
class SettingValues {
public:
    // The class and count are checked on the argument as given, before any conversion, so complex,
    // non-numeric or too short input raises message 15 without being copied. A longer array
    // passes, and the callers here use just its leading elements.
    SettingValues(const krArray* value, std::size_t count)
        : full_(value, krMustBeFull(checked(value, count))), asDouble_(mustBe(full_.get(), krDOUBLE_CLASS)) {}
    const double* values() const { return krGetPr(asDouble_.get()); }
    double first() const { return values()[0]; }

private:
    static const krArray* checked(const krArray* value, std::size_t count) {
        if (!krIsNumeric(value) || krIsComplex(value) || krGetNumberOfElements(value) < count) krErrMsg(15);
        return value;
    }
    // Declared before asDouble_ because members are initialised in declaration order and asDouble_
    // is built from full_.get(). Swapping the two would read a holder that is not yet constructed.
    Converted full_;
    Converted asDouble_;
};

// Truncated toward zero; NaN counts as 0 and the integer range saturates.
int truncatedInt(double v) {
    // Casting NaN or a value outside the int range to int is undefined behaviour, so those cases
    // are settled before the cast. For example, 2.9 gives 2, -2.9 gives -2 and 1e12 gives INT_MAX.
    if (std::isnan(v)) return 0;
    const double whole = std::trunc(v);
    if (whole >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (whole <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(whole);
}

// The settings keywords: the value before the call into plhs[0], then the
// new value (when given) applied. True when keyword was one of them.
bool settingsKeyword(const krArray* keyword, int nrhs, krArray** plhs, krArray** prhs) {
    const krArray* value = nrhs > 1 ? prhs[1] : nullptr;
    auto scalarSetting = [&](int& setting) {
        // The old value goes out before the setting changes. Unlike the vector keywords, this path
        // enforces no range: a negative number is stored as it is.
        plhs[0] = krCreateDoubleScalar(setting);
        if (value) setting = truncatedInt(SettingValues(value, 1).first());
    };
    auto vectorSetting = [&](double* (*exchange)(const double*), std::size_t count) {
        const double* next = nullptr;
        // Lives outside the if block because next points into its converted data, which must stay
        // valid until exchange has read it.
        std::optional<SettingValues> given;
        if (value) {
            given.emplace(value, count);
            next = given->values();
        }
        // exchange fills a new block with the old settings before it applies next. Adopting that
        // block makes the buffer responsible for freeing it.
        KrBuffer<double> old = KrBuffer<double>::adopt(exchange(next));
        plhs[0] = krCreateDoubleMatrix_730(1, count, krREAL);
        std::copy(old.get(), old.get() + count, krGetPr(plhs[0]));
    };
    if (krTxtCmp(keyword, "spumoni") == 0) {
        scalarSetting(spumoni);
    } else if (krTxtCmp(keyword, "mmdset") == 0) {
        vectorSetting(exchangeMinimumDegreeSettings, 6);
    } else if (krTxtCmp(keyword, "slashset") == 0) {
        vectorSetting(exchangeSparseSolverSettings, 10);
    } else if (krTxtCmp(keyword, "chmodsp") == 0) {
        scalarSetting(USE_CHOLMOD_SPARSE);
    } else {
        return false;
    }
    return true;
}

// A parent vector one-based, with 0 for a root.
krArray* parentRow(const krIndex* parent, std::size_t n) {
    krArray* v = krCreateDoubleMatrix_730(1, n, krREAL);
    double* pr = krGetPr(v);
    // A root is stored as n, a value no column index can have. With n = 3, the parents {1, 3, 3}
    // become {2, 0, 0}.
    for (std::size_t j = 0; j < n; ++j) pr[j] = parent[j] == n ? 0.0 : static_cast<double>(parent[j]) + 1;
    return v;
}

// Copies the stored values of S, column by column, into a new column vector of the same class and
// complexity. The entries fill the first nnz elements of the value block, so spare capacity behind
// them is left out.
krArray* nonzeroValues(const krArray* S) {
    const std::size_t nnz = krGetNumNonZeroEl(S);
    krArray* v = krIsLogical(S) ? krCreateLogicalMatrix_730(nnz, 1)
                                : krCreateNumericMatrix_730(nnz, 1, krGetClassID(S), krIsComplex(S) ? krCOMPLEX : krREAL);
    if (nnz == 0) return v;
    const std::size_t size = krGetElementSize(S);
    std::memcpy(krGetData(v), krGetData(S), nnz * size);
    if (krGetImagData(S)) std::memcpy(krGetImagData(v), krGetImagData(S), nnz * size);
    return v;
}

void eliminationTree(const krArray* S, bool symmetric, int nlhs, krArray** plhs) {
    const std::size_t n = krGetN(S);
    KrBuffer<krIndex> parent = KrBuffer<krIndex>::adopt(symmetric ? symmetricEtree(S) : columnEtree(S));
    plhs[0] = parentRow(parent.get(), n);
    // The postorder is computed only on request, and from the zero-based parent vector rather than
    // from the one-based row in plhs[0].
    if (nlhs > 1) {
        KrBuffer<krIndex> post = KrBuffer<krIndex>::adopt(etreePostorder(n, parent.get()));
        plhs[1] = indexRowVector(post.get(), n, 1);
    }
}

void analyze(const krArray* S, bool symmetric, int nlhs, krArray** plhs) {
    const std::size_t n = krGetN(S);
    SymbolicOutputs out;
    if (symmetric) {
        // symbolicAnalysis reads the strictly lower triangle, so handing it the transpose makes
        // the upper triangle of S the one that counts.
        OwnedArray T(mathcoreTranspose(S, TranspFcnConjugate));
        symbolicAnalysis(T.get(), true, nlhs, out);
    } else {
        symbolicAnalysis(S, false, nlhs, out);
    }
    // The holders take over the blocks at once, so they are released on return. nlhs also told
    // symbolicAnalysis how many outputs to make, hence the same count guards each use below.
    KrBuffer<krIndex> counts = KrBuffer<krIndex>::adopt(out.counts);
    KrBuffer<krIndex> parent = KrBuffer<krIndex>::adopt(out.parent);
    KrBuffer<krIndex> post = KrBuffer<krIndex>::adopt(out.post);
    OwnedArray pattern(out.pattern);
    if (nlhs >= 1) plhs[0] = indexRowVector(counts.get(), n, 0);
    if (nlhs >= 2) plhs[1] = krCreateDoubleScalar(static_cast<double>(out.height));
    if (nlhs >= 3) plhs[2] = parentRow(parent.get(), n);
    if (nlhs >= 4) plhs[3] = indexRowVector(post.get(), n, 1);
    if (nlhs >= 5) plhs[4] = mathcoreTranspose(pattern.get(), TranspFcnConjugate);
}

using Ordering = krIndex* (*)(const krArray*);

}  // namespace

void sparsfun(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    if (nrhs == 0) return;
    const krArray* keyword = prhs[0];
    if (!krIsChar(keyword)) krErrMsg(15);
    // Settings keywords come before the argument count check because they may stand alone as a
    // query, while the keywords below read a second argument.
    if (settingsKeyword(keyword, nrhs, plhs, prhs)) return;

    checkArgCounts(nlhs, 6, nrhs, 2, 2);
    const krArray* A = prhs[1];
    // issparse and nzmax are answered from A as passed. The conversion further down would make a
    // full A sparse and change both answers.
    if (krTxtCmp(keyword, "issparse") == 0) {
        plhs[0] = krCreateDoubleScalar(krIsSparse(A) ? 1 : 0);
        return;
    }
    if (krTxtCmp(keyword, "nzmax") == 0) {
        plhs[0] = krCreateDoubleScalar(static_cast<double>(krIsSparse(A) ? krGetNzmax(A) : krGetNumberOfElements(A)));
        return;
    }
    Converted sparseA = mustBeSparse(A);
    const krArray* S = sparseA.get();
    // nnz and nzvals are served before the class test, so that test does not restrict them.
    if (krTxtCmp(keyword, "nnz") == 0) {
        plhs[0] = krCreateDoubleScalar(static_cast<double>(krGetNumNonZeroEl(S)));
        return;
    }
    if (krTxtCmp(keyword, "nzvals") == 0) {
        plhs[0] = nonzeroValues(S);
        return;
    }
    if (!krIsDouble(S) && !krIsLogical(S))
        krErrMsgIdAndTxt("KORVEL:sparsfun:nonDoubleInput", "Input must be double or logical.");
    // A matrix without rows or columns gives a 0-by-0 result for each requested output, so the
    // routines below can count on at least one row and one column.
    if (krGetM(S) == 0 || krGetN(S) == 0) {
        for (int i = 0; i < nlhs; ++i) plhs[i] = krCreateDoubleMatrix_730(0, 0, krREAL);
        return;
    }

    static const struct {
        const char* name;
        Ordering order;
    } orderings[] = {{"colmmd", colmmd}, {"symmmd", symmmd}, {"symrcm", spmlrcm}};
    for (const auto& o : orderings) {
        if (krTxtCmp(keyword, o.name) != 0) continue;
        // The ordering is a zero-based block that the caller must free. The buffer does that, and
        // the offset 1 makes the returned row one-based.
        KrBuffer<krIndex> order = KrBuffer<krIndex>::adopt(o.order(S));
        plhs[0] = indexRowVector(order.get(), krGetN(S), 1);
        return;
    }
    if (krTxtCmp(keyword, "dmperm") == 0) {
        if (nlhs > 0) dmpermOutputs(S, nlhs, plhs);
        return;
    }
    const bool symmetricTree = krTxtCmp(keyword, "symetree") == 0;
    if (symmetricTree || krTxtCmp(keyword, "coletree") == 0) {
        eliminationTree(S, symmetricTree, nlhs, plhs);
        return;
    }
    const bool symmetricAnalysis = krTxtCmp(keyword, "symanalyze") == 0;
    if (symmetricAnalysis || krTxtCmp(keyword, "colanalyze") == 0) {
        analyze(S, symmetricAnalysis, nlhs, plhs);
        return;
    }
    krErrMsg(15);
}

void kfSparsfun(int nlhs, krArray** plhs, int nrhs, krArray** prhs) { sparsfun(nlhs, plhs, nrhs, prhs); }

}  // namespace korvel::numfactor
