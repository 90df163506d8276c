// The Crout incomplete LU of ilu: at step k row k of U and column k of L are
// finished together, small entries dropped against the row and column norms
// of A, optionally compensated on U's diagonal by column or row sums.
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "factor_options.h"
#include "factor_output.h"
#include "gateway.h"
#include "ilu.h"
#include "mathutil.h"
#include "sparse_core.h"

namespace korvel::numfactor {

namespace {

using cplx = std::complex<double>;

// A factor stored by columns (L) or by rows (U) as it grows, in blocks of
// the array library that end up in a sparse array.
class GrowingLines {
public:
    GrowingLines(std::size_t n, std::size_t capacity, bool complex)
        : complex_(complex), cap_(capacity ? capacity : 1) {
        re_ = static_cast<double*>(krMalloc(cap_ * sizeof(double)));
        im_ = complex ? static_cast<double*>(krMalloc(cap_ * sizeof(double))) : nullptr;
        index_ = static_cast<krIndex*>(krMalloc(cap_ * sizeof(krIndex)));
        start_ = static_cast<krIndex*>(krCalloc(n + 1, sizeof(krIndex)));
    }
    ~GrowingLines() {
        // After release these pointers are null, so storage that was handed over is not freed a
        // second time.
        krFree(re_);
        krFree(im_);
        krFree(index_);
        krFree(start_);
    }
    GrowingLines(const GrowingLines&) = delete;
    GrowingLines& operator=(const GrowingLines&) = delete;

    std::size_t count() const { return count_; }
    krIndex* start() const { return start_; }
    krIndex index(std::size_t q) const { return index_[q]; }
    cplx value(std::size_t q) const { return {re_[q], im_ ? im_[q] : 0.0}; }

    // Room for `more` entries: doubling in the first half of the steps,
    // growing by half in the second, plus the room asked for.
    void reserve(std::size_t more, std::size_t k, std::size_t n) {
        if (cap_ >= count_ + more) return;
        // As count_ never exceeds cap_, the new capacity always covers the request. With capacity
        // 100 and 30 more wanted it becomes 230 in the first half and 180 in the second.
        const double grown = (k < n / 2 ? 2.0 : 1.5) * double(cap_) + double(more);
        cap_ = static_cast<std::size_t>(grown);
        re_ = static_cast<double*>(krRealloc(re_, cap_ * sizeof(double)));
        if (im_) im_ = static_cast<double*>(krRealloc(im_, cap_ * sizeof(double)));
        index_ = static_cast<krIndex*>(krRealloc(index_, cap_ * sizeof(krIndex)));
    }
    void append(krIndex i, cplx v) {
        // There is no capacity check here; the caller must have reserved room for the whole line
        // beforehand.
        index_[count_] = i;
        re_[count_] = v.real();
        if (im_) im_[count_] = v.imag();
        ++count_;
    }

    // The lines as the columns of a new n-by-n sparse array, capacity
    // trimmed to the entries.
    krArray* release(std::size_t n) {
        OwnedArray a(krCreateSparse_730(0, 0, 1, complex_ ? krCOMPLEX : krREAL));
        // The sparse array takes over the four blocks, and the members are nulled right after so
        // that there is a single owner.
        setSparseStorage(a.get(), re_, im_, index_, start_, n, n, cap_);
        re_ = im_ = nullptr;
        index_ = start_ = nullptr;
        shrinkSparse(a.get());
        return a.release();
    }

private:
    bool complex_;
    std::size_t cap_;
    std::size_t count_ = 0;
    double* re_ = nullptr;
    double* im_ = nullptr;
    krIndex* index_ = nullptr;
    krIndex* start_ = nullptr;
};

// The finished rows of U (or columns of L) whose next entry still to be used
// lies in a given column (row): heads and links in one array.
struct NextLists {
    std::vector<std::int64_t> next;  // -1 unfinished, 0 exhausted, else the position
    // One array serves both uses because slot k is needed as a head only until step k is over;
    // from then on line k may use it as its link. -1 ends a chain.
    std::vector<std::int64_t> list;  // heads beyond the step, links of finished lines
    explicit NextLists(std::size_t n) : next(n, -1), list(n, -1) {}
    void link(std::size_t line, std::size_t at) {
        list[line] = list[at];
        list[at] = static_cast<std::int64_t>(line);
    }
    // After step k: line k and every earlier line whose next entry lay in
    // column (row) k move on to their following entry.
    void advance(std::size_t k, const GrowingLines& f) {
        const krIndex* start = f.start();
        // The diagonal is the first entry of its line, so a line with fewer than two entries has
        // nothing for later steps. This needs start[k + 1] to be set already.
        if (start[k + 1] - start[k] < 2) {
            next[k] = 0;
        } else {
            next[k] = static_cast<std::int64_t>(start[k] + 1);
            link(k, f.index(start[k] + 1));
        }
        // Lines are found through next and not by following the chain of k, since link overwrites
        // those links on the way. A row of U with columns 0, 2, 5 at positions 0, 1, 2 waits in
        // list 2 after step 0, in list 5 after step 2, and is exhausted after step 5.
        for (std::size_t i = 0; i < k; ++i) {
            const std::int64_t p = next[i];
            if (p == 0 || f.index(static_cast<std::size_t>(p)) > k) continue;
            if (static_cast<std::size_t>(p + 1) < start[i + 1]) {
                next[i] = p + 1;
                link(i, f.index(static_cast<std::size_t>(p + 1)));
            } else {
                next[i] = 0;
            }
        }
    }
};

void iluCrout(int nlhs, krArray** plhs, const krArray* A, double droptol, Milu milu) {
    const bool complex = krIsComplex(A);
    const std::size_t n = krGetN(A);
    const krIndex* ajc = krGetJc(A);
    const krIndex* air = krGetIr(A);
    const double* are = krGetPr(A);
    const double* aim = krGetPi(A);
    auto aValue = [&](const double* re, const double* im, std::size_t q) { return cplx(re[q], im ? im[q] : 0.0); };
    auto magnitude = [&](cplx v) { return complex ? muFdlibm_hypot(v.real(), v.imag()) : std::fabs(v.real()); };
    auto times = [&](cplx a, cplx b) { return complex ? a * b : cplx(a.real() * b.real(), 0); };
    auto divide = [&](cplx a, cplx b) {
        if (!complex) return cplx(a.real() / b.real(), 0);
        double re = 0, im = 0;
        mu::ComplexScalarRdivide(&re, &im, a.real(), a.imag(), b.real(), b.imag());
        return cplx(re, im);
    };

    std::vector<double> rowNorm(n, 0.0), colNorm(n, 0.0);
    std::vector<std::size_t> diagA(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Starts as the column's end, which also means not found yet; the first row at or below
        // the diagonal replaces it.
        diagA[k] = ajc[k + 1];
        for (krIndex q = ajc[k]; q < ajc[k + 1]; ++q) {
            if (diagA[k] == ajc[k + 1] && air[q] >= k) diagA[k] = q;
            // std::norm is the squared modulus, so roots are taken after the sums. A column of 3
            // and 4 has norm 5, and a tolerance of 0.1 then drops magnitudes below 0.5.
            const double m2 = std::norm(aValue(are, aim, q));
            rowNorm[air[q]] += m2;
            colNorm[k] += m2;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        rowNorm[i] = std::sqrt(rowNorm[i]);
        colNorm[i] = std::sqrt(colNorm[i]);
    }
    // Column k of the transpose gives row k of A directly, which compressed columns cannot do
    // without a search.
    OwnedArray At(krTranspose(A));
    const krIndex* tjc = krGetJc(At.get());
    const krIndex* tir = krGetIr(At.get());
    const double* tre = krGetPr(At.get());
    const double* tim = krGetPi(At.get());

    const std::size_t nnz = ajc[n];
    GrowingLines L(n, nnz, complex), U(n, nnz, complex);
    NextLists lNext(n), uNext(n);
    // z collects row k of U and w column k of L. Both are dense and must be all zero when a step
    // begins. comp has no elements when milu is off, so it may be indexed only under the other
    // modes.
    std::vector<cplx> z(n), w(n), comp(milu == Milu::off ? 0 : n);
    for (std::size_t k = 0; k < n; ++k) {
        for (krIndex q = tjc[k]; q < tjc[k + 1]; ++q)
            if (tir[q] >= k) z[tir[q]] = aValue(tre, tim, q);
        // Visits each finished column i of L with an entry in row k. The matching row i of U is
        // read from its next position on, where its columns are at least k, and subtracted with
        // factor L(k,i).
        for (std::int64_t i = lNext.list[k]; i != -1; i = lNext.list[static_cast<std::size_t>(i)]) {
            const std::int64_t p = uNext.next[static_cast<std::size_t>(i)];
            const std::size_t end = U.start()[i + 1];
            if (p <= 0 || static_cast<std::size_t>(p) >= end) continue;
            const cplx lik = L.value(static_cast<std::size_t>(lNext.next[static_cast<std::size_t>(i)]));
            for (std::size_t q = static_cast<std::size_t>(p); q < end; ++q) z[U.index(q)] -= times(lik, U.value(q));
        }
        // The diagonal is left out because the pivot is formed in z.
        for (krIndex q = diagA[k]; q < ajc[k + 1]; ++q)
            if (air[q] != k) w[air[q]] = aValue(are, aim, q);
        for (std::int64_t i = uNext.list[k]; i != -1; i = uNext.list[static_cast<std::size_t>(i)]) {
            std::int64_t p = lNext.next[static_cast<std::size_t>(i)];
            if (p <= 0) continue;
            const cplx uik = U.value(static_cast<std::size_t>(uNext.next[static_cast<std::size_t>(i)]));
            std::size_t q = static_cast<std::size_t>(p);
            // The next entry of column i of L may lie in row k itself, which is not part of the
            // column below the diagonal.
            if (L.index(q) == k) ++q;
            for (; q < L.start()[i + 1]; ++q) w[L.index(q)] -= times(uik, L.value(q));
        }
        for (std::size_t j = k + 1; j < n; ++j) {
            // Dropping has to finish before the pivot is formed, since comp[k] can still grow
            // here. A dropped U(k,j) lies in row k and column j, a dropped L(j,k) in row j and
            // column k, which decides the diagonal that receives it. At this point w is not yet
            // divided by the pivot.
            if (magnitude(z[j]) < rowNorm[k] * droptol) {
                if (milu == Milu::col) comp[j] += z[j];
                if (milu == Milu::row) comp[k] += z[j];
                z[j] = 0;
            }
            if (magnitude(w[j]) < colNorm[k] * droptol) {
                if (milu == Milu::col) comp[k] += w[j];
                if (milu == Milu::row) comp[j] += w[j];
                w[j] = 0;
            }
        }
        // The worst case for one step is the diagonal plus n - k - 1 further entries.
        U.reserve(n - k, k, n);
        const cplx pivot = z[k] + (milu == Milu::off ? cplx(0) : comp[k]);
        if (pivot == cplx(0)) raiseIluZeroPivot();
        U.append(k, pivot);
        z[k] = 0;
        for (std::size_t j = k + 1; j < n; ++j) {
            if (z[j] != cplx(0)) U.append(j, z[j]);
            // Clearing is needed because the next step loads only the entries A has and subtracts
            // from the rest.
            z[j] = 0;
        }
        U.start()[k + 1] = U.count();
        L.reserve(n - k, k, n);
        L.append(k, 1.0);
        for (std::size_t j = k + 1; j < n; ++j) {
            // L is scaled by the compensated pivot, the same value stored in U.
            if (w[j] != cplx(0)) L.append(j, divide(w[j], pivot));
            w[j] = 0;
        }
        L.start()[k + 1] = L.count();
        if (k + 1 < n) {
            uNext.advance(k, U);
            lNext.advance(k, L);
        }
    }
    At.reset();
    // U was grown by rows, so as a column-stored array it is the transpose of U and has to be
    // turned before it is returned.
    OwnedArray l(L.release(n)), ut(U.release(n));
    if (nlhs >= 2) {
        plhs[0] = l.release();
        plhs[1] = krTranspose(ut.get());
        if (nlhs == 3) plhs[2] = permutationMatrix(n, [](std::size_t i) { return i; });
        return;
    }
    OwnedArray u(krTranspose(ut.get()));
    ut.reset();
    // Both factors store a diagonal but the combined matrix has room for one, so the n ones of L
    // are taken off: 5 and 6 entries with n = 3 give 8.
    const std::size_t total = krGetNumNonZeroEl(l.get()) + krGetNumNonZeroEl(u.get()) - n;
    OwnedArray W(krCreateSparse_730(n, n, total, complex ? krCOMPLEX : krREAL));
    krIndex* wjc = krGetJc(W.get());
    krIndex* wir = krGetIr(W.get());
    double* wre = krGetPr(W.get());
    double* wim = krGetPi(W.get());
    std::size_t at = 0;
    auto copyRange = [&](const krArray* F, std::size_t from, std::size_t to) {
        for (std::size_t q = from; q < to; ++q, ++at) {
            wir[at] = krGetIr(F)[q];
            wre[at] = krGetPr(F)[q];
            if (wim) wim[at] = krGetPi(F)[q];
        }
    };
    for (std::size_t k = 0; k < n; ++k) {
        wjc[k] = at;
        copyRange(u.get(), krGetJc(u.get())[k], krGetJc(u.get())[k + 1]);
        // Skipping the first entry leaves out L's unit diagonal. Placing U's part first keeps the
        // rows of the column ascending.
        copyRange(l.get(), krGetJc(l.get())[k] + 1, krGetJc(l.get())[k + 1]);
    }
    wjc[n] = at;
    plhs[0] = W.release();
}

}  // namespace

void iluCroutReal(int nlhs, krArray** plhs, const krArray* A, double droptol, int milu) {
    // The real and the complex entry run the same code, which asks A itself whether it is complex.
    // The integer must be one of the Milu values.
    iluCrout(nlhs, plhs, A, droptol, static_cast<Milu>(milu));
}

void iluCroutComplex(int nlhs, krArray** plhs, const krArray* A, double droptol, int milu) {
    iluCrout(nlhs, plhs, A, droptol, static_cast<Milu>(milu));
}

}  // namespace korvel::numfactor
