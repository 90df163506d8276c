#pragma once
// The work buffer of a sparse-dense driver call, the zero fill, and the
// transposed copy of a sparse operand. None of them raises: a buffer or copy
// that cannot be had is simply absent, and the driver takes a road without it.
#include <cstddef>

#include "spprod_rules.h"

namespace korvel::numfactor {

// One block with a real area of width·rows + 1 doubles and, when complex, an
// imaginary area of the same size right behind it. Both areas are left
// untouched when the size does not fit or the allocation gives nothing.
// A real block's imaginary area is the address just past the block.
void spDenseWorkAlloc(std::size_t width, std::size_t rows, double** re, double** im, bool complex);

// Sets a·b doubles of re (and of im when present) to zero.
void spDenseZeroFill(double* re, double* im, std::size_t a, std::size_t b);

// The work buffer of one driver call, released when the call ends.
class SpDenseWorkBuffer {
public:
    SpDenseWorkBuffer(std::size_t width, std::size_t rows, bool complex);
    ~SpDenseWorkBuffer();
    SpDenseWorkBuffer(const SpDenseWorkBuffer&) = delete;
    SpDenseWorkBuffer& operator=(const SpDenseWorkBuffer&) = delete;
    explicit operator bool() const { return re_ != nullptr; }
    Values values() const { return {re_, complex_ ? im_ : nullptr}; }

private:
    double* re_ = nullptr;
    double* im_ = nullptr;
    bool complex_;
};

// Out = In.' by a counting sort: out needs m + 1 column starts and one row
// index and value per stored entry of In (m by n). Row indices come out
// ascending in every column; imaginary parts are copied when both sides
// have them, negated when conjugate is set. Allocates nothing: the output
// column starts serve as the counters.
void sparseTransposeInto(krIndex* outJc, krIndex* outIr, double* outPr, double* outPi, const krIndex* jc,
                         const krIndex* ir, const double* pr, const double* pi, std::size_t m, std::size_t n,
                         bool conjugate);

// A transposed copy of a sparse operand for one driver call (n rows, m
// columns for an m-by-n operand), made with the non-raising allocation:
// when any part cannot be had, the copy is absent.
class TransposedCopy {
public:
    explicit TransposedCopy(const SparseColumns& s);
    ~TransposedCopy();
    TransposedCopy(const TransposedCopy&) = delete;
    TransposedCopy& operator=(const TransposedCopy&) = delete;
    explicit operator bool() const { return ok_; }
    SparseColumns columns() const { return {jc_, ir_, pr_, pi_, n_, m_}; }

private:
    krIndex* jc_ = nullptr;
    krIndex* ir_ = nullptr;
    double* pr_ = nullptr;
    double* pi_ = nullptr;
    std::size_t m_;
    std::size_t n_;
    bool ok_ = false;
};

// True when entries < 8·max(m, n): the drivers' test for a very sparse operand.
bool fewerThanEightPerLine(std::size_t entries, std::size_t m, std::size_t n);

}  // namespace korvel::numfactor
