// Work buffer, zero fill and transposed copy of the sparse-dense drivers.
#include "spdense_work.h"

#include <algorithm>

namespace korvel::numfactor {

namespace {

// count·size in bytes, false when it does not fit in a size_t.
bool bytesOf(std::size_t count, std::size_t size, std::size_t* bytes) {
    return !__builtin_mul_overflow(count, size, bytes);
}

}  // namespace

// Sets the two pointers only on success, so the caller's initial values survive a refusal. One
// block holds both parts with a spare element between them: width 4 and 100 rows, complex, take
// 6416 bytes, with re at double 0 and im at 401. For a real buffer im is one past the end and must
// not be dereferenced.
void spDenseWorkAlloc(std::size_t width, std::size_t rows, double** re, double** im, bool complex) {
    const std::size_t element = complex ? 16 : 8;
    std::size_t count = 0;
    if (!krCheckMN_nothrow(width, rows, element, &count)) return;
    std::size_t bytes = 0;
    // count·element + element, refused rather than wrapped.
    if (!bytesOf(count, element, &bytes) || __builtin_add_overflow(bytes, element, &bytes)) return;
    // The non-raising allocation: a buffer that cannot be had is no error.
    auto* block = static_cast<double*>(krMallocEx(bytes));
    if (!block) return;
    *re = block;
    *im = block + count + 1;
}

// An empty or overflowing a·b returns before either pointer is touched; im may be null for a real
// result.
void spDenseZeroFill(double* re, double* im, std::size_t a, std::size_t b) {
    std::size_t count = 0;
    if (a == 0 || b == 0 || __builtin_mul_overflow(a, b, &count)) return;
    std::fill(re, re + count, 0.0);
    if (im) std::fill(im, im + count, 0.0);
}

SpDenseWorkBuffer::SpDenseWorkBuffer(std::size_t width, std::size_t rows, bool complex) : complex_(complex) {
    spDenseWorkAlloc(width, rows, &re_, &im_, complex);
}

// im_ points into the block that starts at re_, so this one call releases both parts.
SpDenseWorkBuffer::~SpDenseWorkBuffer() { krFree(re_); }

// A counting sort by row. For m = 3, jc = {0, 2, 3} and ir = {0, 2, 0}, the counts sum to outJc =
// {0, 2, 2, 3}. Taking the columns in ascending order leaves each output column's indices
// ascending too, which keeps the order of summation for the drivers.
void sparseTransposeInto(krIndex* outJc, krIndex* outIr, double* outPr, double* outPi, const krIndex* jc,
                         const krIndex* ir, const double* pr, const double* pi, std::size_t m, std::size_t n,
                         bool conjugate) {
    const bool imag = pi && outPi;
    const std::size_t entries = jc[n];
    std::fill(outJc, outJc + m + 1, krIndex{0});
    for (std::size_t p = 0; p < entries; ++p) ++outJc[ir[p] + 1];
    for (std::size_t r = 0; r < m; ++r) outJc[r + 1] += outJc[r];
    // outJc[r] is now the next free position of output column r.
    std::size_t p = 0;
    for (std::size_t j = 0; j < n; ++j) {
        for (const std::size_t end = jc[j + 1]; p < end; ++p) {
            const std::size_t q = outJc[ir[p]]++;
            outIr[q] = j;
            outPr[q] = pr[p];
            if (imag) outPi[q] = conjugate ? -pi[p] : pi[p];
        }
    }
    // Each counter has moved on to the next column's start.
    for (std::size_t r = m; r > 0; --r) outJc[r] = outJc[r - 1];
    outJc[0] = 0;
}

TransposedCopy::TransposedCopy(const SparseColumns& s) : m_(s.m), n_(s.n) {
    const std::size_t entries = s.entries();
    std::size_t startBytes = 0, indexBytes = 0, valueBytes = 0;
    // The first test keeps s.m + 1 from wrapping to 0.
    if (s.m == static_cast<std::size_t>(-1) || !bytesOf(s.m + 1, sizeof(krIndex), &startBytes) ||
        !bytesOf(entries, sizeof(krIndex), &indexBytes) || !bytesOf(entries, sizeof(double), &valueBytes)) {
        return;
    }
    jc_ = static_cast<krIndex*>(krMallocEx(startBytes));
    ir_ = static_cast<krIndex*>(krMallocEx(indexBytes));
    pr_ = static_cast<double*>(krMallocEx(valueBytes));
    if (s.pi) pi_ = static_cast<double*>(krMallocEx(valueBytes));
    // Returning here leaves ok_ unset, and the destructor still runs to release whichever blocks
    // were obtained.
    if (!jc_ || !ir_ || !pr_ || (s.pi && !pi_)) return;
    sparseTransposeInto(jc_, ir_, pr_, pi_, s.jc, s.ir, s.pr, s.pi, s.m, s.n, false);
    ok_ = true;
}

TransposedCopy::~TransposedCopy() {
    krFree(pi_);
    krFree(pr_);
    krFree(ir_);
    krFree(jc_);
}

// Compares with the longer dimension: 1000 by 200 gives a limit of 8000, so 7999 entries pass and
// 8000 do not. A limit too large for size_t exceeds any entry count, hence true.
bool fewerThanEightPerLine(std::size_t entries, std::size_t m, std::size_t n) {
    std::size_t limit = 0;
    if (__builtin_mul_overflow(std::max(m, n), std::size_t{8}, &limit)) return true;
    return entries < limit;
}

}  // namespace korvel::numfactor
