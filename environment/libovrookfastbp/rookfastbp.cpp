// Stand-in of the rook-pivoting routines: each forwards to LAPACK's routine of
// the same family with rook pivoting, adding gfortran's hidden string length.
#include "rookfastbp.h"

#include "entry_guard.h"

#include <cstddef>

using std::size_t;

extern "C" {
// Declares the Fortran symbols for one real precision: p is pasted in front as the type letter and
// gfortran's trailing underscore ends the name, so p = s gives ssytrf_rook_. The size_t at the end
// is the length of the one character argument, uplo, passed by value although everything else goes
// by address. R matters only to sycon, whose norm and reciprocal condition number are real.
#define KV_FORTRAN_REAL(p, E, R)                                                                                  \
    void p##sytrf_rook_(const char*, const int*, E*, const int*, int*, E*, const int*, int*, size_t);             \
    void p##sytrs_rook_(const char*, const int*, const int*, const E*, const int*, const int*, E*, const int*,    \
                        int*, size_t);                                                                            \
    void p##sytri_rook_(const char*, const int*, E*, const int*, const int*, E*, int*, size_t);                   \
    void p##sycon_rook_(const char*, const int*, const E*, const int*, const int*, const R*, R*, E*, int*, int*,   \
                        size_t);
// The complex set is the Hermitian one (he, not sy), so the factored matrix must equal its
// conjugate transpose; a complex symmetric matrix is not covered. Unlike sycon, hecon takes no
// integer workspace, which is why the two families need separate macros.
#define KV_FORTRAN_CPLX(p, E, R)                                                                                  \
    void p##hetrf_rook_(const char*, const int*, E*, const int*, int*, E*, const int*, int*, size_t);             \
    void p##hetrs_rook_(const char*, const int*, const int*, const E*, const int*, const int*, E*, const int*,    \
                        int*, size_t);                                                                            \
    void p##hetri_rook_(const char*, const int*, E*, const int*, const int*, E*, int*, size_t);                   \
    void p##hecon_rook_(const char*, const int*, const E*, const int*, const int*, const R*, R*, E*, int*, size_t);
// These prototypes must match the LAPACK build exactly: with C linkage the symbol carries no
// argument types, so a wrong type or order here would still link. std::complex has the layout of a
// Fortran COMPLEX of the same precision, a real part followed by an imaginary part.
KV_FORTRAN_REAL(s, float, float)
KV_FORTRAN_REAL(d, double, double)
KV_FORTRAN_CPLX(c, std::complex<float>, float)
KV_FORTRAN_CPLX(z, std::complex<double>, double)
}

// Each forwarder passes its pointers on unchanged and adds only the 1 that is the length of uplo.
// The four belong together: sytrf overwrites a with the factors and fills ipiv, and the other
// three need that same a, ipiv and uplo. sytrs overwrites b with the solution, sytri replaces the
// factors by one triangle of the inverse, so solves must come before it, and sycon needs the
// 1-norm of the matrix as it was before factoring. As in LAPACK, lwork = -1 makes sytrf only
// report its best workspace size in work[0].
#define KV_FORWARD_REAL(p, E, R)                                                                                  \
    void rook##p##sytrf##Body(const char* uplo, const int* n, E* a, const int* lda, int* ipiv, E* work, const int* lwork, \
                        int* info) {                                                                              \
        p##sytrf_rook_(uplo, n, a, lda, ipiv, work, lwork, info, 1);                                              \
    }                                                                                                             \
    void rook##p##sytrs##Body(const char* uplo, const int* n, const int* nrhs, const E* a, const int* lda,              \
                        const int* ipiv, E* b, const int* ldb, int* info) {                                       \
        p##sytrs_rook_(uplo, n, nrhs, a, lda, ipiv, b, ldb, info, 1);                                             \
    }                                                                                                             \
    void rook##p##sytri##Body(const char* uplo, const int* n, E* a, const int* lda, const int* ipiv, E* work,           \
                        int* info) {                                                                              \
        p##sytri_rook_(uplo, n, a, lda, ipiv, work, info, 1);                                                     \
    }                                                                                                             \
    void rook##p##sycon##Body(const char* uplo, const int* n, const E* a, const int* lda, const int* ipiv,              \
                        const R* anorm, R* rcond, E* work, int* iwork, int* info) {                               \
        p##sycon_rook_(uplo, n, a, lda, ipiv, anorm, rcond, work, iwork, info, 1);                                \
    }
// The same order of calls holds here: hetrf first, then hetrs or hecon on its factors, and hetri
// last because it overwrites them. anorm and rcond stay real although the matrix is complex, hence
// the separate R parameter.
#define KV_FORWARD_CPLX(p, E, R)                                                                                  \
    void rook##p##hetrf##Body(const char* uplo, const int* n, E* a, const int* lda, int* ipiv, E* work, const int* lwork, \
                        int* info) {                                                                              \
        p##hetrf_rook_(uplo, n, a, lda, ipiv, work, lwork, info, 1);                                              \
    }                                                                                                             \
    void rook##p##hetrs##Body(const char* uplo, const int* n, const int* nrhs, const E* a, const int* lda,              \
                        const int* ipiv, E* b, const int* ldb, int* info) {                                       \
        p##hetrs_rook_(uplo, n, nrhs, a, lda, ipiv, b, ldb, info, 1);                                             \
    }                                                                                                             \
    void rook##p##hetri##Body(const char* uplo, const int* n, E* a, const int* lda, const int* ipiv, E* work,           \
                        int* info) {                                                                              \
        p##hetri_rook_(uplo, n, a, lda, ipiv, work, info, 1);                                                     \
    }                                                                                                             \
    void rook##p##hecon##Body(const char* uplo, const int* n, const E* a, const int* lda, const int* ipiv,              \
                        const R* anorm, R* rcond, E* work, int* info) {                                           \
        p##hecon_rook_(uplo, n, a, lda, ipiv, anorm, rcond, work, info, 1);                                       \
    }

namespace {
// The forwarders have internal linkage, so only the guarded entries below are visible outside.
// KV_FORWARD_REAL(s, float, float) defines rookssytrfBody, which calls ssytrf_rook_.
KV_FORWARD_REAL(s, float, float)
KV_FORWARD_REAL(d, double, double)
KV_FORWARD_CPLX(c, std::complex<float>, float)
KV_FORWARD_CPLX(z, std::complex<double>, double)
}  // namespace

// Each export is a guarded jump (common/entry_guard.h) to its forwarder;
// LAPACK tells its own failures through info.
#define KV_GUARD(p, routine) KORVEL_GUARDED_ENTRY(rook##p##routine, rook##p##routine##Body, 0)
// Pastes the routine name to both the entry and its forwarder: KV_GUARD(s, sytrf) pairs rookssytrf
// with rookssytrfBody. A routine added to the forwarders also needs an entry here.
#define KV_GUARD_REAL(p) KV_GUARD(p, sytrf) KV_GUARD(p, sytrs) KV_GUARD(p, sytri) KV_GUARD(p, sycon)
// The Hermitian list differs from the real one only in its routine names; the guard takes the
// argument lists from neither macro.
#define KV_GUARD_CPLX(p) KV_GUARD(p, hetrf) KV_GUARD(p, hetrs) KV_GUARD(p, hetri) KV_GUARD(p, hecon)
// The letters must agree with the forwarders above: s and d exist only with sy routines, c and z
// only with he routines, and a wrong pairing names a Body that is not defined.
KV_GUARD_REAL(s)
KV_GUARD_REAL(d)
KV_GUARD_CPLX(c)
KV_GUARD_CPLX(z)
