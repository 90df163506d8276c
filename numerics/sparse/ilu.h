#pragma once
// The kernels of ilu: the six zero-fill kernels (real and complex, milu off,
// col and row) and the two Crout kernels. Each stores L + U - I in plhs[0]
// for one result, L and U for two, and the identity as a third.
#include "libkr.h"

namespace korvel::numfactor {

enum class Milu { off = 0, col = 1, row = 2 };

#define KORVEL_ILU_NOFILL_KERNELS(X) \
    X(iluNoFillReal, off)            \
    X(iluNoFillComplex, off)         \
    X(iluNoFillColReal, col)         \
    X(iluNoFillColComplex, col)      \
    X(iluNoFillRowReal, row)         \
    X(iluNoFillRowComplex, row)

#define KORVEL_ILU_DECLARE_NOFILL(name, mode) void name(int nlhs, krArray** plhs, const krArray* A);
KORVEL_ILU_NOFILL_KERNELS(KORVEL_ILU_DECLARE_NOFILL)
#undef KORVEL_ILU_DECLARE_NOFILL

// milu: 0 off, 1 col, 2 row.
void iluCroutReal(int nlhs, krArray** plhs, const krArray* A, double droptol, int milu);
void iluCroutComplex(int nlhs, krArray** plhs, const krArray* A, double droptol, int milu);

// 0 when the texts are equal without regard to case (null counts as "").
int compareNoCase(const char* a, const char* b);

}  // namespace korvel::numfactor
