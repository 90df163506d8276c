// SparseAccumulator: one column built in random row order and written out
// in increasing row order, in time proportional to its entries.
#include <algorithm>
#include <cstring>

#include "libbk.h"
#include "sparse_core.h"

namespace korvel::numfactor {

namespace {

// A block of count elements from the utility library, released unless
// handed over (so a failing later allocation frees the earlier ones).
template <class T>
T* checkedBlock(std::size_t count) {
    return static_cast<T*>(bkMallocWithCheck(count * sizeof(T)));
}

struct BlockGuard {
    void* p;
    ~BlockGuard() { bkFree(p); }
    template <class T>
    T* release() {
        void* q = p;
        p = nullptr;
        return static_cast<T*>(q);
    }
};

}  // namespace

// All four blocks are held by guards until the last allocation has succeeded, because a
// constructor that throws never reaches the class destructor. The row list has room for n entries,
// so no row may be listed twice.
SparseAccumulator::SparseAccumulator(std::size_t n, bool complex) : n_(n), complex_(complex) {
    krCheckMN(n, 1, sizeof(double));
    BlockGuard re{checkedBlock<double>(n)};
    BlockGuard im{complex ? checkedBlock<double>(n) : nullptr};
    BlockGuard flags{checkedBlock<unsigned char>(n)};
    BlockGuard list{checkedBlock<krIndex>(n)};
    re_ = re.release<double>();
    im_ = im.release<double>();
    occupied_ = flags.release<unsigned char>();
    rowList_ = list.release<krIndex>();
    std::fill(re_, re_ + n, 0.0);
    if (im_) std::fill(im_, im_ + n, 0.0);
    std::memset(occupied_, 0, n);
    std::fill(rowList_, rowList_ + n, krIndex{0});
}

SparseAccumulator::~SparseAccumulator() {
    bkFree(rowList_);
    bkFree(occupied_);
    bkFree(im_);
    bkFree(re_);
}

// The caller must have checked that the row is not occupied yet; a second entry would appear twice
// in the output and could run past the end of the list.
void SparseAccumulator::occupy(std::size_t row) {
    occupied_[row] = 1;
    rowList_[count_++] = row;
}

// The flag decides, not the stored number, since clear leaves old values behind in re_.
double SparseAccumulator::valueAt(std::size_t row) const { return occupied_[row] ? re_[row] : 0.0; }

double SparseAccumulator::imagValueAt(std::size_t row) const {
    return complex_ && occupied_[row] ? im_[row] : 0.0;
}

std::size_t SparseAccumulator::set(std::size_t row, double re, double im) {
    re_[row] = re;
    if (complex_) im_[row] = im;
    if (!occupied_[row]) occupy(row);
    return row;
}

// Lists the row without setting its flag, so the row must not be listed already. gatherSorted
// drops it again if its value is still zero.
std::size_t SparseAccumulator::appendZero(std::size_t row) {
    re_[row] = 0.0;
    if (complex_) im_[row] = 0.0;
    rowList_[count_++] = row;
    return row;
}

void SparseAccumulator::clear() {
    // Resetting just the listed rows keeps the cost in step with the entries instead of n. The
    // values stay as they were, which is why the first write to a row must assign and not add.
    for (std::size_t i = 0; i < count_; ++i) occupied_[rowList_[i]] = 0;
    count_ = 0;
}

void SparseAccumulator::loadColumn(const double* re, const double* im, const krIndex* rows, std::size_t k) {
    clear();
    for (std::size_t i = 0; i < k; ++i) {
        const krIndex r = rows[i];
        re_[r] = re[i];
        const bool nonzero = complex_ ? (re[i] != 0.0 || im[i] != 0.0) : re[i] != 0.0;
        if (complex_) im_[r] = im[i];
        // An explicit zero is stored but not listed, unlike in loadWindow, which lists each row
        // inside its window.
        if (nonzero) occupy(r);
    }
}

void SparseAccumulator::loadWindow(const double* re, const double* im, const krIndex* rows, std::size_t k,
                                   std::size_t lo, std::size_t hi) {
    clear();
    for (std::size_t i = 0; i < k; ++i) {
        const krIndex r = rows[i];
        // Both ends of the window are included.
        if (r < lo || r > hi) continue;
        re_[r] = re[i];
        if (complex_) im_[r] = im[i];
        occupy(r);
    }
}

void SparseAccumulator::scatterAxpy(double alphaRe, double alphaIm, const double* xre, const double* xim,
                                    const krIndex* rows, std::size_t k) {
    if (!complex_) {
        for (std::size_t i = 0; i < k; ++i) {
            const krIndex r = rows[i];
            const double product = alphaRe * xre[i];
            // A first touch assigns over whatever an earlier column left in the slot. With alpha =
            // 2 and x = 3, an occupied row holding 1 becomes 7 and an unoccupied one becomes 6.
            if (occupied_[r]) {
                re_[r] += product;
            } else {
                re_[r] = product;
                occupy(r);
            }
        }
        return;
    }
    for (std::size_t i = 0; i < k; ++i) {
        const krIndex r = rows[i];
        const double pr = alphaRe * xre[i] - alphaIm * xim[i];
        const double pi = alphaRe * xim[i] + alphaIm * xre[i];
        if (occupied_[r]) {
            re_[r] += pr;
            im_[r] += pi;
        } else {
            re_[r] = pr;
            im_[r] = pi;
            occupy(r);
        }
    }
}

void SparseAccumulator::scatterAdd(const double* xre, const double* xim, const krIndex* rows, std::size_t k) {
    for (std::size_t i = 0; i < k; ++i) {
        const krIndex r = rows[i];
        if (occupied_[r]) {
            re_[r] += xre[i];
            if (complex_) im_[r] += xim[i];
        } else {
            re_[r] = xre[i];
            if (complex_) im_[r] = xim[i];
            occupy(r);
        }
    }
}

void SparseAccumulator::scale(double sre, double sim) {
    for (std::size_t i = 0; i < count_; ++i) {
        const krIndex r = rowList_[i];
        if (!complex_) {
            re_[r] = sre * re_[r];
            continue;
        }
        const double re = re_[r], im = im_[r];
        re_[r] = sre * re - sim * im;
        im_[r] = sim * re + sre * im;
    }
}

// Sorts the row list in place and writes out the nonzero entries, so sums that cancelled to
// exactly zero are dropped and NaN is kept. The output arrays need room for as many entries as are
// listed; the return value is the number written. The flags stay set, so clear or a load must come
// before the next column.
std::size_t SparseAccumulator::gatherSorted(double* outRe, double* outIm, krIndex* outRows) {
    std::sort(rowList_, rowList_ + count_);
    std::size_t written = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        const krIndex r = rowList_[i];
        const bool nonzero = complex_ ? (re_[r] != 0.0 || im_[r] != 0.0) : re_[r] != 0.0;
        if (!nonzero) continue;
        outRows[written] = r;
        outRe[written] = re_[r];
        if (complex_) outIm[written] = im_[r];
        ++written;
    }
    return written;
}

}  // namespace korvel::numfactor
