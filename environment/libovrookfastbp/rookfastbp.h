#pragma once
// The rook-pivoting symmetric indefinite routines of the environment
// (libovrookfastbp.dll): LAPACK's argument lists (every argument by address,
// no hidden string lengths); results as LAPACK's ?sytrf_rook / ?hetrf_rook
// family. The declarations the linear algebra library uses are in its
// LAPACK layer; this header is for the stand-in itself and its tests.
#include <complex>

#include "korvel_export.h"

#define KORVEL_ROOK_REAL(p, E, R)                                                                                 \
    KORVEL_API void rook##p##sytrf(const char* uplo, const int* n, E* a, const int* lda, int* ipiv, E* work,      \
                                   const int* lwork, int* info);                                                  \
    KORVEL_API void rook##p##sytrs(const char* uplo, const int* n, const int* nrhs, const E* a, const int* lda,   \
                                   const int* ipiv, E* b, const int* ldb, int* info);                             \
    KORVEL_API void rook##p##sytri(const char* uplo, const int* n, E* a, const int* lda, const int* ipiv, E* work, \
                                   int* info);                                                                    \
    KORVEL_API void rook##p##sycon(const char* uplo, const int* n, const E* a, const int* lda, const int* ipiv,   \
                                   const R* anorm, R* rcond, E* work, int* iwork, int* info);
#define KORVEL_ROOK_CPLX(p, E, R)                                                                                 \
    KORVEL_API void rook##p##hetrf(const char* uplo, const int* n, E* a, const int* lda, int* ipiv, E* work,      \
                                   const int* lwork, int* info);                                                  \
    KORVEL_API void rook##p##hetrs(const char* uplo, const int* n, const int* nrhs, const E* a, const int* lda,   \
                                   const int* ipiv, E* b, const int* ldb, int* info);                             \
    KORVEL_API void rook##p##hetri(const char* uplo, const int* n, E* a, const int* lda, const int* ipiv, E* work, \
                                   int* info);                                                                    \
    KORVEL_API void rook##p##hecon(const char* uplo, const int* n, const E* a, const int* lda, const int* ipiv,   \
                                   const R* anorm, R* rcond, E* work, int* info);

KORVEL_ROOK_REAL(s, float, float)
KORVEL_ROOK_REAL(d, double, double)
KORVEL_ROOK_CPLX(c, std::complex<float>, float)
KORVEL_ROOK_CPLX(z, std::complex<double>, double)
