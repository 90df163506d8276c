#pragma once
// What the dense handlers call in the sparse subsystems of libovnumfactor
// (numerics/spprod/ and numerics/sparse/ define them).
//
// Arrays returned are new and belong to the caller. Result slots ("slot 1"
// in the descriptions of the sparse subsystems) are out[0], out[1], ...
#include "libkr.h"

namespace korvel::numfactor {

// op(S)*op(D) as a new full double matrix (op: transposed and/or conjugated
// per flag; the whole result transposed/conjugated per the last two).
krArray* sparseTimesDense(const krArray* S, const krArray* D, bool sparseTransposed, bool sparseConjugated,
                          bool denseTransposed, bool denseConjugated, bool resultTransposed,
                          bool resultConjugated);

// op(A)*op(B) as a new sparse double matrix.
krArray* sparseTimesSparse(const krArray* A, const krArray* B, bool transA, bool conjA, bool transB, bool conjB,
                           bool resultTransposed, bool resultConjugated);

// A\B for two 2-D operands of which at least one is sparse.
krArray* spbackslash(const krArray* A, const krArray* B);

// Left-looking sparse LU. With nout 0 it writes no factor and stores the
// determinant into *detRe/*detIm (which the caller sets to 1 and 0 first).
void splu(const krArray* A, const krArray* options, int nout, krArray** L, krArray** U, krArray** P, double* detRe,
          double* detIm, bool permAsMatrix, int complete, int last);

// Sparse LU with four or five outputs; R may be null (no row scaling).
void spluUMFPACK(const krArray* A, const krArray* options, krArray** L, krArray** U, krArray** P, krArray** Q,
                 krArray** R, bool permAsMatrix);

// Sparse LDL' with 3 to 6 outputs written to out[0..nout-1].
void ldlMA57(const krArray* A, int nout, krArray** out, bool upper, bool permAsMatrix, double tol);

// Sparse QR (B may be null); results into out[0..].
void spqrReal(int nout, krArray** out, const krArray* S, const krArray* B, bool economy);
void spqrComplex(int nout, krArray** out, const krArray* S, const krArray* B, bool economy);
void qrSparseOld(int nout, krArray** out, const krArray* S, const krArray* B, bool economy);

// True when x is NaN.
bool isNaN(double x);

// The tenth sparse solver setting (sparsfun's "slashset"), read afresh by
// the sparse qr gateway: not zero selects SuiteSparseQR, zero the older
// Q-less QR. Default 1.
int sparseQrUsesSuiteSparse();

}  // namespace korvel::numfactor
