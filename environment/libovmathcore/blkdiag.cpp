// The sparse block-diagonal matrix of a list of 2-D numeric or logical
// arrays, full or sparse.
#include <vector>

#include "libkr_host.h"
#include "mathcore.h"

namespace {

// Places the input arrays along the diagonal of one new sparse matrix. A first pass validates the
// inputs, sums their sizes and finds an upper bound for the entries; a second pass walks the same
// list in order and fills the result column by column, through a visitor that skips zeros. The
// list holds bare pointers, so the inputs must outlive both passes.
struct Block {
    const krArray* a;
    std::size_t m, n;
};

// Visits the non-zeros of column j of a full or sparse array.
template <class Visit>
void eachNonZero(const krArray* a, std::size_t m, std::size_t j, Visit visit) {
    const bool complex = krIsComplex(a);
    if (krIsSparse(a)) {
        const std::size_t* ir = krGetIr_730(a);
        const std::size_t* jc = krGetJc_730(a);
        // A sparse logical array has flags instead of doubles, so re stays null and each flag is
        // read as 1.0 or 0.0.
        const double* re = krIsLogical(a) ? nullptr : krGetPr(a);
        const auto* logical = static_cast<const unsigned char*>(krGetData(a));
        for (std::size_t k = jc[j]; k < jc[j + 1]; ++k) {
            const double r = re ? re[k] : (logical[k] ? 1.0 : 0.0);
            const double i = complex ? krGetPi(a)[k] : 0.0;
            if (r != 0 || i != 0) visit(ir[k], r, i);
        }
        return;
    }
    const krClassID cls = krGetClassID(a);
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t at = j * m + i;
        const double r = static_cast<double>(korvel::kr::elementValue(cls, krGetData(a), at));
        const double im = complex ? static_cast<double>(korvel::kr::elementValue(cls, krGetImagData(a), at)) : 0.0;
        if (r != 0 || im != 0) visit(i, r, im);
    }
}

}  // namespace

krArray* mathcoreSpblkdiagFcn(int nrhs, krArray** prhs) {
    std::vector<Block> blocks;
    std::size_t rows = 0, cols = 0, nonZeros = 0;
    bool complex = false;
    for (int k = 0; k < nrhs; ++k) {
        const krArray* a = prhs[k];
        if (!a || !(krIsNumeric(a) || krIsLogical(a)) || krGetNumberOfDimensions_730(a) != 2) {
            korvel::kr::raise("KORVEL:blkdiag:invalidInput",
                              "Inputs to blkdiag must be 2-D numeric or logical arrays.");
        }
        const Block b{a, krGetM(a), krGetN(a)};
        rows += b.m;
        cols += b.n;
        // A full 2-by-3 block reserves 6 entries even when some are zero. The sum is only a
        // capacity; jc[cols] records the true count.
        nonZeros += krIsSparse(a) ? krGetJc_730(a)[b.n] : b.m * b.n;
        complex = complex || krIsComplex(a);
        blocks.push_back(b);
    }
    krArray* result = krCreateSparse_730(rows, cols, nonZeros, complex ? krCOMPLEX : krREAL);
    std::size_t* ir = krGetIr_730(result);
    std::size_t* jc = krGetJc_730(result);
    double* pr = krGetPr(result);
    double* pi = complex ? krGetPi(result) : nullptr;
    std::size_t at = 0, rowOffset = 0, column = 0;
    for (const Block& b : blocks) {
        for (std::size_t j = 0; j < b.n; ++j, ++column) {
            jc[column] = at;
            eachNonZero(b.a, b.m, j, [&](std::size_t i, double r, double im) {
                // After a 2-by-3 block, entry (0, 0) of the next block lands in row 2, column 3,
                // counting from 0.
                ir[at] = rowOffset + i;
                pr[at] = r;
                if (pi) pi[at] = im;
                ++at;
            });
        }
        rowOffset += b.m;
    }
    jc[cols] = at;
    return result;
}
