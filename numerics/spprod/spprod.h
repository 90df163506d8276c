#pragma once
// The sparse products inside libovnumfactor. The two entries the dense
// handlers call (sparseTimesDense, sparseTimesSparse) are declared in
// sparse_services.h; this header adds the steps below them that the
// products share and that white-box tests call directly.
#include <cstddef>

#include "libkr.h"
#include "sparse_services.h"
#include "spdense_drivers.h"

namespace korvel::numfactor {

// A full double rows-by-columns array whose values (the imaginary ones only
// when complex) are allocated and not initialised. Numbered message 18 when
// the size does not fit.
krArray* spDenseResultAlloc(std::size_t rows, std::size_t columns, bool complex);

// Condenses the operands' complexity and the flags into a variant and a
// layout, and runs that layout's dispatcher.
void selectSpDenseKernel(double* yRe, double* yIm, bool transposeResult, bool conjugateResult, const krIndex* ir,
                         const krIndex* jc, const double* pr, const double* pi, bool transposeS, bool conjugateS,
                         const double* dRe, const double* dIm, bool transposeD, bool conjugateD, std::size_t mS,
                         std::size_t nS, std::size_t k);

// The dispatcher of one layout: runs the driver of the variant.
void spDenseDispatch(SpDenseLayout layout, double* yRe, double* yIm, const krIndex* ir, const krIndex* jc,
                     const double* pr, const double* pi, const double* dRe, const double* dIm, std::size_t mS,
                     std::size_t nS, std::size_t k, SpDenseVariant variant);

// A new sparse array holding A.' (A' when conjugate is set); stored zeros stay.
krArray* sparseTranspose(const krArray* A, bool conjugate);

// conj?(X)·conj?(Y), the whole product conjugated when conjugateResult is set;
// row indices ascending in every column when sortRows is set. Exact zeros
// are removed, and an imaginary part that is zero throughout is dropped.
krArray* spSpProduct(const krArray* X, const krArray* Y, bool conjugateX, bool conjugateY, bool conjugateResult,
                     bool sortRows);

}  // namespace korvel::numfactor
