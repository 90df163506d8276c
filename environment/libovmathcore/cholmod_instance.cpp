// The math core's process-wide CHOLMOD instance and its conversions between
// krArray and CHOLMOD's sparse and dense forms.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "libkr_host.h"
#include "mathcore.h"

// Keeps one CHOLMOD workspace and settings record for the process and moves matrices across the
// library boundary. Reading fills a caller's CHOLMOD struct that borrows the array's memory,
// except that the complex readers allocate an interleaved copy of the values. Writing builds a new
// array from CHOLMOD results of real, complex, split complex or pattern type. Settings changed on
// the shared record stay in force for later callers until the defaults are set again. Two free
// helpers shrink a CHOLMOD matrix in place.
int USE_CHOLMOD_SPARSE = 1;

namespace {

static_assert(sizeof(SuiteSparse_long) == sizeof(size_t), "CHOLMOD long indices are size_t-sized");

// Changes only the pointer type, which the size check above permits. It also drops const, so
// CHOLMOD must not write through a view built from it.
SuiteSparse_long* asLong(const size_t* p) { return reinterpret_cast<SuiteSparse_long*>(const_cast<size_t*>(p)); }

// Interleaved (re, im) copy of count values; zeros where im is null.
double* interleavedCopy(const double* re, const double* im, size_t count, size_t entrySize, cholmod_common* c) {
    // Two doubles are written per value, so entrySize must be at least 16 bytes. The block comes
    // from CHOLMOD's allocator and has to be released through it with the same count and size.
    auto* x = static_cast<double*>(cholmod_l_malloc(count, entrySize, c));
    if (!x) krErrMsg(18);
    for (size_t k = 0; k < count; ++k) {
        x[2 * k] = re[k];
        x[2 * k + 1] = im ? im[k] : 0.0;
    }
    return x;
}

// Real and imaginary parts of entry k of CHOLMOD values of any xtype.
struct ValueReader {
    int xtype;
    const double* x;
    const double* z;
    double re(size_t k) const {
        // Entry 3 is x[6] and x[7] when interleaved, but x[3] and z[3] when split. A pattern
        // matrix has no values, so x is not touched and each entry counts as 1.
        switch (xtype) {
            case CHOLMOD_PATTERN: return 1.0;
            case CHOLMOD_COMPLEX: return x[2 * k];
            default: return x[k];
        }
    }
    double im(size_t k) const {
        switch (xtype) {
            case CHOLMOD_COMPLEX: return x[2 * k + 1];
            case CHOLMOD_ZOMPLEX: return z[k];
            default: return 0.0;
        }
    }
    bool complex() const { return xtype == CHOLMOD_COMPLEX || xtype == CHOLMOD_ZOMPLEX; }
};

}  // namespace

BootstrapCHOLMOD* BootstrapCHOLMOD::GetCHOLMODInstance() {
    // Built on the first call and finished at process exit, so CHOLMOD is started once.
    static BootstrapCHOLMOD instance;
    return &instance;
}

BootstrapCHOLMOD::BootstrapCHOLMOD() {
    cholmod_l_start(&common_);
    set_defaults();
}

BootstrapCHOLMOD::~BootstrapCHOLMOD() { cholmod_l_finish(&common_); }

void BootstrapCHOLMOD::set_defaults() {
    // This call resets the print level, so the quiet settings must follow it. With no error
    // handler, failures show only in the status field, which callers have to check.
    cholmod_l_defaults(&common_);
    common_.print = 0;
    common_.error_handler = nullptr;
    common_.status = CHOLMOD_OK;
}

void BootstrapCHOLMOD::use_natural_ordering() {
    // With one method CHOLMOD tries no other ordering, and without postordering the columns keep
    // the order given. This lasts until set_defaults runs.
    common_.nmethods = 1;
    common_.method[0].ordering = CHOLMOD_NATURAL;
    common_.postorder = false;
}

void BootstrapCHOLMOD::print_common(int level) {
    // CHOLMOD names itself in every report, so the first verbosity level,
    // which prints the package's own dialogue, shows none.
    if (level < 2) return;
    const int saved = common_.print;
    // Level 2 prints at CHOLMOD level 3, and levels from 4 up stop at 5. The quiet level is
    // restored afterwards.
    common_.print = std::min(level + 1, 5);
    cholmod_l_print_common("CHOLMOD", &common_);
    common_.print = saved;
}

// Frees only the workspace; the settings stay and CHOLMOD allocates workspace again when needed.
void BootstrapCHOLMOD::cleanup() { cholmod_l_free_work(&common_); }

// The view owns nothing: p, i, x and z point into A, so it must not be freed through CHOLMOD or
// outlive A. A positive stype makes CHOLMOD use the upper triangle only, a negative one the lower,
// and 0 the whole matrix.
void BootstrapCHOLMOD::read_sparse(cholmod_sparse* view, const krArray* A, int stype) {
    std::memset(view, 0, sizeof *view);
    view->nrow = krGetM(A);
    view->ncol = krGetN(A);
    view->nzmax = krGetNzmax(A);
    view->p = asLong(krGetJc(A));
    view->i = asLong(krGetIr(A));
    view->stype = stype;
    view->itype = CHOLMOD_LONG;
    view->dtype = CHOLMOD_DOUBLE;
    view->sorted = 1;
    view->packed = 1;
    if (krIsDouble(A)) {
        view->x = krGetPr(A);
        view->z = krGetPi(A);
        view->xtype = view->z ? CHOLMOD_ZOMPLEX : CHOLMOD_REAL;
    } else {
        // Values that are not double can't be handed over as x, so only the positions of the
        // entries are passed.
        view->xtype = CHOLMOD_PATTERN;
    }
}

void BootstrapCHOLMOD::read_sparse_complex(cholmod_sparse* view, const krArray* A, size_t entrySize) {
    read_sparse(view, A, 0);
    // Only x is new memory, to be released by the caller; p and i still belong to A.
    view->x = interleavedCopy(krGetPr(A), krGetPi(A), view->nzmax, entrySize, &common_);
    view->z = nullptr;
    view->xtype = CHOLMOD_COMPLEX;
}

void BootstrapCHOLMOD::read_dense(cholmod_dense* view, const krArray* B) {
    std::memset(view, 0, sizeof *view);
    view->nrow = krGetM(B);
    view->ncol = krGetN(B);
    view->nzmax = view->nrow * view->ncol;
    // The array's columns are contiguous, so the leading dimension equals the row count.
    view->d = view->nrow;
    view->x = krGetPr(B);
    view->z = krGetPi(B);
    view->xtype = view->z ? CHOLMOD_ZOMPLEX : CHOLMOD_REAL;
    view->dtype = CHOLMOD_DOUBLE;
}

void BootstrapCHOLMOD::read_dense_complex(cholmod_dense* view, const krArray* B) {
    read_dense(view, B);
    view->x = interleavedCopy(krGetPr(B), krGetPi(B), view->nzmax, 16, &common_);
    view->z = nullptr;
    view->xtype = CHOLMOD_COMPLEX;
}

krArray* BootstrapCHOLMOD::write_sparse(const cholmod_sparse* S, bool asLogical) {
    const size_t m = S->nrow, n = S->ncol;
    const auto* p = static_cast<const SuiteSparse_long*>(S->p);
    const auto* i = static_cast<const SuiteSparse_long*>(S->i);
    const auto* nz = static_cast<const SuiteSparse_long*>(S->nz);
    const ValueReader values{S->xtype, static_cast<const double*>(S->x), static_cast<const double*>(S->z)};
    // An unpacked matrix may have gaps between columns, so its column ends at p[j] + nz[j] rather
    // than at the next column's start.
    auto columnEnd = [&](size_t j) { return S->packed ? p[j + 1] : p[j] + nz[j]; };
    size_t count = 0;
    for (size_t j = 0; j < n; ++j) count += static_cast<size_t>(columnEnd(j) - p[j]);
    krArray* R = asLogical ? krCreateSparseLogicalMatrix_730(m, n, count)
                           : krCreateSparse_730(m, n, count, values.complex() ? krCOMPLEX : krREAL);
    size_t* ir = krGetIr(R);
    size_t* jc = krGetJc(R);
    double* pr = asLogical ? nullptr : krGetPr(R);
    double* pi = asLogical ? nullptr : krGetPi(R);
    krLogical* lr = asLogical ? krGetLogicals(R) : nullptr;
    std::vector<std::pair<size_t, size_t>> column;  // (row, source position)
    size_t out = 0;
    for (size_t j = 0; j < n; ++j) {
        jc[j] = out;
        column.clear();
        for (SuiteSparse_long k = p[j]; k < columnEnd(j); ++k)
            column.emplace_back(static_cast<size_t>(i[k]), static_cast<size_t>(k));
        // The result needs ascending rows. Pairs sort by row and then by source position, so each
        // value stays with its row.
        if (!S->sorted) std::sort(column.begin(), column.end());
        for (const auto& [row, k] : column) {
            ir[out] = row;
            if (lr) {
                // Stored zeros are kept as false entries, so the count made above still holds.
                lr[out] = values.re(k) != 0.0 || values.im(k) != 0.0;
            } else {
                pr[out] = values.re(k);
                if (pi) pi[out] = values.im(k);
            }
            ++out;
        }
    }
    jc[n] = out;
    return R;
}

namespace {

// The complex writes report a failure instead of raising it.
template <class Make>
bool writeFailed(krArray** slot, Make make) {
    // Only the library's own error type becomes a true result with a null slot; other exceptions
    // pass through.
    try {
        *slot = make();
        return false;
    } catch (const korvel::kr::Error&) {
        *slot = nullptr;
        return true;
    }
}

}  // namespace

bool BootstrapCHOLMOD::write_sparse_complex(krArray** slot, const cholmod_sparse* S) {
    return writeFailed(slot, [&] { return write_sparse(S, false); });
}

krArray* BootstrapCHOLMOD::write_dense(const cholmod_dense* D) {
    const ValueReader values{D->xtype, static_cast<const double*>(D->x), static_cast<const double*>(D->z)};
    const size_t m = D->nrow, n = D->ncol;
    krArray* R = krCreateDoubleMatrix_730(m, n, values.complex() ? krCOMPLEX : krREAL);
    double* pr = krGetPr(R);
    double* pi = krGetPi(R);
    for (size_t j = 0; j < n; ++j)
        for (size_t r = 0; r < m; ++r) {
            // The source steps by D->d and the result by m. With m = 2 and d = 4, column 1 starts
            // at source entry 4 but at result entry 2.
            pr[r + j * m] = values.re(r + j * D->d);
            if (pi) pi[r + j * m] = values.im(r + j * D->d);
        }
    return R;
}

bool BootstrapCHOLMOD::write_dense_complex(krArray** slot, const cholmod_dense* D) {
    return writeFailed(slot, [&] { return write_dense(D); });
}

bool sputil_trim(cholmod_sparse* S, size_t k, cholmod_common*) {
    // Only the column count shrinks; the arrays keep their size, and p[k] becomes the entry total.
    // A k at or above ncol changes nothing.
    if (k < S->ncol) S->ncol = k;
    return true;
}

void sputil_drop_zeros(cholmod_sparse* S) {
    if (!S->packed || S->xtype == CHOLMOD_PATTERN) return;
    auto* p = static_cast<SuiteSparse_long*>(S->p);
    auto* i = static_cast<SuiteSparse_long*>(S->i);
    auto* x = static_cast<double*>(S->x);
    auto* z = static_cast<double*>(S->z);
    const ValueReader values{S->xtype, x, z};
    SuiteSparse_long out = 0;
    for (size_t j = 0; j < S->ncol; ++j) {
        // The start is saved because p[j] is overwritten next, while p[j + 1] still holds the old
        // end. With p = {0, 2, 3} and values 0, 5, 7, the result is p = {0, 1, 2} and values 5, 7.
        const SuiteSparse_long start = p[j];
        p[j] = out;
        for (SuiteSparse_long k = start; k < p[j + 1]; ++k) {
            const double re = values.re(static_cast<size_t>(k)), im = values.im(static_cast<size_t>(k));
            if (re == 0.0 && im == 0.0) continue;
            // Writing in place works because out never passes k, so no unread entry is
            // overwritten.
            i[out] = i[k];
            switch (S->xtype) {
                case CHOLMOD_COMPLEX: x[2 * out] = re; x[2 * out + 1] = im; break;
                case CHOLMOD_ZOMPLEX: x[out] = re; z[out] = im; break;
                default: x[out] = re; break;
            }
            ++out;
        }
    }
    p[S->ncol] = out;
}
