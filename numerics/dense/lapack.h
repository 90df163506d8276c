/*
 * Generates typed C++ access to Fortran LAPACK and BLAS from macro lists, in layers that must
 * agree with each other. The prototype macros expand to extern "C" declarations for the letters s,
 * d, c and z; the traits macros wrap the address of a declared function in a constexpr Routine
 * object; the four Lapack specialisations gather those objects under member names shared between
 * precisions. A call such as L::getrf(...) enters Routine::operator(), which checks the seam's
 * atomic flag, records the name if it is set, calls the library symbol and may then overwrite
 * info. The log and the armed failures themselves live behind a mutex in lapack.cpp.
 */
#pragma once
// The LAPACK and BLAS layer of libovnumfactor.
//
// Fortran routines are declared with gfortran's calling convention: every
// argument by address, one hidden `size_t` length after the last argument for
// each CHARACTER argument, single-precision REAL functions returning float.
// Kernels never call these names directly; they go through `Lapack<T>`, the
// traits type of a precision, so each kernel is written once as a template:
//
//     using L = Lapack<T>;
//     L::getrf(&n, &n, a, &lda, ipiv, &info);
//     L::getrs("N", &n, &nrhs, a, &lda, ipiv, b, &ldb, &info);
//
// The traits member appends the hidden string lengths itself (one 1 for each
// `const char*`/`char*` argument), records the routine in the call log and
// applies an injected failure (see the end of this file).
//
// Member names are the complex (Hermitian/unitary) names where real and
// complex routines differ in name only: `hetrf` is ?sytrf for real and
// ?hetrf for complex, `ungqr` is ?orgqr / ?ungqr, `unmqr` ?ormqr / ?unmqr,
// `unghr` ?orghr / ?unghr, `unmhr` ?ormhr / ?unmhr, `lanhe` ?lansy / ?lanhe, `herk` ?syrk / ?herk,
// `heev(d)` ?syev(d) / ?heev(d), `hegv` ?sygv / ?hegv. `sytrf` etc. are the
// plain symmetric routines in every precision (complex symmetric for c/z).
// Routines whose argument lists differ between real and complex (an extra
// rwork, wr/wi against w) keep LAPACK's own lists; kernels branch with
// `if constexpr (Lapack<T>::isComplex)`.
//
// Adding a routine: one prototype line per argument-list family below, and
// one KV_R(...) line in the traits list it belongs to.
#include <atomic>
#include <complex>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>

namespace korvel::numfactor {

using lapack_int = int;       // Debian's LP64 LAPACK and BLAS
using lapack_logical = int;   // Fortran LOGICAL

}  // namespace korvel::numfactor

// Shorthands of the prototypes only (undefined again below): cI an input
// integer, cC an option letter, L a hidden string length.
#define cI const int*
// An option letter travels as a pointer to its character, and Routine counts such arguments to
// know how many lengths to add. Each cC in a Fortran prototype is therefore matched by one L at
// the end of the same prototype; with one too many or too few, a call through the traits member
// would not compile.
#define cC const char*
// Kernels use the same letter for their traits alias, so this macro must be gone before an
// including file reaches its own code: `using L = Lapack<T>` would otherwise turn into `using
// std::size_t = Lapack<T>`. It must also survive until the last prototype list has been expanded,
// because the KV_DECL_* bodies are stored unexpanded and resolve cI, cC and L where they are used.
#define L std::size_t
// cf and cd serve the four hand-written norm and sum prototypes; the generated prototypes receive
// their complex type through the parameter E.
#define cf std::complex<float>
#define cd std::complex<double>

// ---------------------------------------------------------------------------
// Fortran prototypes. M(p, E, R): p the precision letter, E the element type,
// R the matching real type.
#define KV_FOR_REAL(M) M(s, float, float) M(d, double, double)
// The real partner is passed along because routines mix the two types: cheev_ takes a
// std::complex<float> matrix but writes its eigenvalues through float* w.
// KV_FOR_CPLX(KV_DECL_CPLX) becomes KV_DECL_CPLX(c, std::complex<float>, float) followed by
// KV_DECL_CPLX(z, std::complex<double>, double).
#define KV_FOR_CPLX(M) M(c, std::complex<float>, float) M(z, std::complex<double>, double)
// The preprocessor replaces p, E and R wherever they stand as whole tokens in a list body,
// parameter names included. A prototype must therefore not name a parameter p: in tgevc the second
// matrix is called pm, since a plain p would become s in single precision and clash with the
// matrix s beside it.
#define KV_FOR_ALL(M) KV_FOR_REAL(M) KV_FOR_CPLX(M)

extern "C" {

// ---- the same argument list in all four precisions ----
#define KV_DECL_ALL(p, E, R)                                                                                    \
    void p##getrf_(cI m, cI n, E* a, cI lda, int* ipiv, int* info);                                             \
    void p##getrs_(cC trans, cI n, cI nrhs, const E* a, cI lda, const int* ipiv, E* b, cI ldb, int* info, L);   \
    void p##getri_(cI n, E* a, cI lda, const int* ipiv, E* work, cI lwork, int* info);                          \
    void p##gbtrf_(cI m, cI n, cI kl, cI ku, E* ab, cI ldab, int* ipiv, int* info);                             \
    void p##gbtrs_(cC trans, cI n, cI kl, cI ku, cI nrhs, const E* ab, cI ldab, const int* ipiv, E* b, cI ldb,   \
                   int* info, L);                                                                               \
    void p##potrf_(cC uplo, cI n, E* a, cI lda, int* info, L);                                                  \
    void p##potrs_(cC uplo, cI n, cI nrhs, const E* a, cI lda, E* b, cI ldb, int* info, L);                     \
    void p##potri_(cC uplo, cI n, E* a, cI lda, int* info, L);                                                  \
    void p##trtrs_(cC uplo, cC trans, cC diag, cI n, cI nrhs, const E* a, cI lda, E* b, cI ldb, int* info, L,   \
                   L, L);                                                                                       \
    void p##trtri_(cC uplo, cC diag, cI n, E* a, cI lda, int* info, L, L);                                      \
    void p##sytrf_(cC uplo, cI n, E* a, cI lda, int* ipiv, E* work, cI lwork, int* info, L);                    \
    void p##sytrs_(cC uplo, cI n, cI nrhs, const E* a, cI lda, const int* ipiv, E* b, cI ldb, int* info, L);    \
    void p##sytri_(cC uplo, cI n, E* a, cI lda, const int* ipiv, E* work, int* info, L);                        \
    void p##geqrf_(cI m, cI n, E* a, cI lda, E* tau, E* work, cI lwork, int* info);                             \
    void p##gehrd_(cI n, cI ilo, cI ihi, E* a, cI lda, E* tau, E* work, cI lwork, int* info);                   \
    void p##gebal_(cC job, cI n, E* a, cI lda, int* ilo, int* ihi, R* scale, int* info, L);                     \
    void p##gebak_(cC job, cC side, cI n, cI ilo, cI ihi, const R* scale, cI m, E* v, cI ldv, int* info, L, L); \
    void p##gghrd_(cC compq, cC compz, cI n, cI ilo, cI ihi, E* a, cI lda, E* b, cI ldb, E* q, cI ldq, E* z,    \
                   cI ldz, int* info, L, L);                                                                    \
    void p##ggbal_(cC job, cI n, E* a, cI lda, E* b, cI ldb, int* ilo, int* ihi, R* lscale, R* rscale, R* work, \
                   int* info, L);                                                                               \
    void p##ggbak_(cC job, cC side, cI n, cI ilo, cI ihi, const R* lscale, const R* rscale, cI m, E* v, cI ldv, \
                   int* info, L, L);                                                                            \
    void p##lacpy_(cC uplo, cI m, cI n, const E* a, cI lda, E* b, cI ldb, L);                                   \
    void p##laswp_(cI n, E* a, cI lda, cI k1, cI k2, const int* ipiv, cI incx);                                 \
    void p##gemm_(cC ta, cC tb, cI m, cI n, cI k, const E* alpha, const E* a, cI lda, const E* b, cI ldb,       \
                  const E* beta, E* c, cI ldc, L, L);                                                           \
    void p##gemv_(cC trans, cI m, cI n, const E* alpha, const E* a, cI lda, const E* x, cI incx, const E* beta, \
                  E* y, cI incy, L);                                                                            \
    void p##syrk_(cC uplo, cC trans, cI n, cI k, const E* alpha, const E* a, cI lda, const E* beta, E* c,       \
                  cI ldc, L, L);                                                                                \
    void p##trsm_(cC side, cC uplo, cC ta, cC diag, cI m, cI n, const E* alpha, const E* a, cI lda, E* b,       \
                  cI ldb, L, L, L, L);                                                                          \
    void p##trmm_(cC side, cC uplo, cC ta, cC diag, cI m, cI n, const E* alpha, const E* a, cI lda, E* b,       \
                  cI ldb, L, L, L, L);                                                                          \
    void p##trsv_(cC uplo, cC trans, cC diag, cI n, const E* a, cI lda, E* x, cI incx, L, L, L);                \
    void p##trmv_(cC uplo, cC trans, cC diag, cI n, const E* a, cI lda, E* x, cI incx, L, L, L);                \
    void p##axpy_(cI n, const E* alpha, const E* x, cI incx, E* y, cI incy);                                    \
    void p##copy_(cI n, const E* x, cI incx, E* y, cI incy);                                                    \
    void p##swap_(cI n, E* x, cI incx, E* y, cI incy);                                                          \
    void p##scal_(cI n, const E* alpha, E* x, cI incx);                                                         \
    R p##lange_(cC norm, cI m, cI n, const E* a, cI lda, R* work, L);                                           \
    R p##lansy_(cC norm, cC uplo, cI n, const E* a, cI lda, R* work, L, L);                                     \
    R p##lantr_(cC norm, cC uplo, cC diag, cI m, cI n, const E* a, cI lda, R* work, L, L, L);                   \
    R p##lanhs_(cC norm, cI n, const E* a, cI lda, R* work, L);
// Gives four declarations for each entry, for example sgetrf_, dgetrf_, cgetrf_ and zgetrf_. An
// entry fits this list when nothing but E and R changes between precisions. gecon does not: its
// real form takes int* iwork where the complex one takes R* rwork, so it is declared separately in
// the real and the complex list.
KV_FOR_ALL(KV_DECL_ALL)

// ---- real precisions ----
#define KV_DECL_REAL(p, E, R)                                                                                    \
    void p##gecon_(cC norm, cI n, const E* a, cI lda, const R* anorm, R* rcond, E* work, int* iwork, int* info, \
                   L);                                                                                           \
    void p##pocon_(cC uplo, cI n, const E* a, cI lda, const R* anorm, R* rcond, E* work, int* iwork, int* info, \
                   L);                                                                                           \
    void p##trcon_(cC norm, cC uplo, cC diag, cI n, const E* a, cI lda, R* rcond, E* work, int* iwork,          \
                   int* info, L, L, L);                                                                          \
    void p##sycon_(cC uplo, cI n, const E* a, cI lda, const int* ipiv, const R* anorm, R* rcond, E* work,       \
                   int* iwork, int* info, L);                                                                    \
    void p##sytrf_rook_(cC uplo, cI n, E* a, cI lda, int* ipiv, E* work, cI lwork, int* info, L);               \
    void p##sytrs_rook_(cC uplo, cI n, cI nrhs, const E* a, cI lda, const int* ipiv, E* b, cI ldb, int* info,   \
                        L);                                                                                      \
    void p##sytri_rook_(cC uplo, cI n, E* a, cI lda, const int* ipiv, E* work, int* info, L);                   \
    void p##sycon_rook_(cC uplo, cI n, const E* a, cI lda, const int* ipiv, const R* anorm, R* rcond, E* work,  \
                        int* iwork, int* info, L);                                                               \
    void p##geqp3_(cI m, cI n, E* a, cI lda, int* jpvt, E* tau, E* work, cI lwork, int* info);                  \
    void p##orgqr_(cI m, cI n, cI k, E* a, cI lda, const E* tau, E* work, cI lwork, int* info);                 \
    void p##ormqr_(cC side, cC trans, cI m, cI n, cI k, const E* a, cI lda, const E* tau, E* c, cI ldc,         \
                   E* work, cI lwork, int* info, L, L);                                                          \
    void p##orghr_(cI n, cI ilo, cI ihi, E* a, cI lda, const E* tau, E* work, cI lwork, int* info);             \
    void p##ormhr_(cC side, cC trans, cI m, cI n, cI ilo, cI ihi, const E* a, cI lda, const E* tau, E* c,        \
                   cI ldc, E* work, cI lwork, int* info, L, L);                                                  \
    void p##syr2k_(cC uplo, cC trans, cI n, cI k, const E* alpha, const E* a, cI lda, const E* b, cI ldb,        \
                   const E* beta, E* c, cI ldc, L, L);                                                           \
    void p##gees_(cC jobvs, cC sort, int (*select)(const R*, const R*), cI n, E* a, cI lda,          \
                  int* sdim, R* wr, R* wi, E* vs, cI ldvs, E* work, cI lwork, int* bwork, int* info, \
                  L, L);                                                                                         \
    void p##gges_(cC jobvsl, cC jobvsr, cC sort, int (*selctg)(const R*, const R*, const R*), cI n,  \
                  E* a, cI lda, E* b, cI ldb, int* sdim, R* alphar, R* alphai, R* beta, E* vsl, cI ldvsl,        \
                  E* vsr, cI ldvsr, E* work, cI lwork, int* bwork, int* info, L, L, L);               \
    void p##geev_(cC jobvl, cC jobvr, cI n, E* a, cI lda, R* wr, R* wi, E* vl, cI ldvl, E* vr, cI ldvr,         \
                  E* work, cI lwork, int* info, L, L);                                                           \
    void p##geevx_(cC balanc, cC jobvl, cC jobvr, cC sense, cI n, E* a, cI lda, R* wr, R* wi, E* vl, cI ldvl,   \
                   E* vr, cI ldvr, int* ilo, int* ihi, R* scale, R* abnrm, R* rconde, R* rcondv, E* work,        \
                   cI lwork, int* iwork, int* info, L, L, L, L);                                                 \
    void p##ggev_(cC jobvl, cC jobvr, cI n, E* a, cI lda, E* b, cI ldb, R* alphar, R* alphai, R* beta, E* vl,   \
                  cI ldvl, E* vr, cI ldvr, E* work, cI lwork, int* info, L, L);                                  \
    void p##syev_(cC jobz, cC uplo, cI n, E* a, cI lda, R* w, E* work, cI lwork, int* info, L, L);              \
    void p##syevd_(cC jobz, cC uplo, cI n, E* a, cI lda, R* w, E* work, cI lwork, int* iwork, cI liwork,        \
                   int* info, L, L);                                                                             \
    void p##sygv_(cI itype, cC jobz, cC uplo, cI n, E* a, cI lda, E* b, cI ldb, R* w, E* work, cI lwork,        \
                  int* info, L, L);                                                                              \
    void p##gesvd_(cC jobu, cC jobvt, cI m, cI n, E* a, cI lda, R* s, E* u, cI ldu, E* vt, cI ldvt, E* work,    \
                   cI lwork, int* info, L, L);                                                                   \
    void p##gesdd_(cC jobz, cI m, cI n, E* a, cI lda, R* s, E* u, cI ldu, E* vt, cI ldvt, E* work, cI lwork,    \
                   int* iwork, int* info, L);                                                                    \
    void p##trsen_(cC job, cC compq, const int* select, cI n, E* t, cI ldt, E* q, cI ldq, R* wr,     \
                   R* wi, int* m, R* s, R* sep, E* work, cI lwork, int* iwork, cI liwork, int* info, L, L);      \
    void p##tgsen_(cI ijob, const int* wantq, const int* wantz,                            \
                   const int* select, cI n, E* a, cI lda, E* b, cI ldb, R* alphar, R* alphai,        \
                   R* beta, E* q, cI ldq, E* z, cI ldz, int* m, R* pl, R* pr, R* dif, E* work, cI lwork,         \
                   int* iwork, cI liwork, int* info);                                                            \
    void p##hseqr_(cC job, cC compz, cI n, cI ilo, cI ihi, E* h, cI ldh, R* wr, R* wi, E* z, cI ldz, E* work,   \
                   cI lwork, int* info, L, L);                                                                   \
    void p##hgeqz_(cC job, cC compq, cC compz, cI n, cI ilo, cI ihi, E* h, cI ldh, E* t, cI ldt, R* alphar,     \
                   R* alphai, R* beta, E* q, cI ldq, E* z, cI ldz, E* work, cI lwork, int* info, L, L, L);       \
    void p##trevc_(cC side, cC howmny, int* select, cI n, const E* t, cI ldt, E* vl, cI ldvl, E* vr, \
                   cI ldvr, cI mm, int* m, E* work, int* info, L, L);                                            \
    void p##tgevc_(cC side, cC howmny, const int* select, cI n, const E* s, cI lds, const E* pm,     \
                   cI ldp, E* vl, cI ldvl, E* vr, cI ldvr, cI mm, int* m, E* work, int* info, L, L);             \
    void p##trexc_(cC compq, cI n, E* t, cI ldt, E* q, cI ldq, int* ifst, int* ilst, E* work, int* info, L);    \
    void p##tgexc_(const int* wantq, const int* wantz, cI n, E* a, cI lda, E* b, cI ldb,  \
                   E* q, cI ldq, E* z, cI ldz, int* ifst, int* ilst, E* work, cI lwork, int* info);              \
    void p##lartg_(const E* f, const E* g, R* c, E* s, E* r);                                                    \
    void p##rot_(cI n, E* x, cI incx, E* y, cI incy, const R* c, const R* s);                                    \
    void p##ger_(cI m, cI n, const E* alpha, const E* x, cI incx, const E* y, cI incy, E* a, cI lda);           \
    R p##nrm2_(cI n, const E* x, cI incx);                                                                       \
    R p##asum_(cI n, const E* x, cI incx);                                                                       \
    R p##dot_(cI n, const E* x, cI incx, const E* y, cI incy);                                                   \
    void p##sytrd_(cC uplo, cI n, E* a, cI lda, R* d, R* e, E* tau, E* work, cI lwork, int* info, L);                \
    void p##orgtr_(cC uplo, cI n, E* a, cI lda, const E* tau, E* work, cI lwork, int* info, L);                      \
    void p##steqr_(cC compz, cI n, R* d, R* e, E* z, cI ldz, R* work, int* info, L);                                 \
    void p##sterf_(cI n, R* d, R* e, int* info);                                                                     \
    R p##lamch_(cC cmach, L);
KV_FOR_REAL(KV_DECL_REAL)

// ---- complex precisions ----
#define KV_DECL_CPLX(p, E, R)                                                                                    \
    void p##gecon_(cC norm, cI n, const E* a, cI lda, const R* anorm, R* rcond, E* work, R* rwork, int* info,   \
                   L);                                                                                           \
    void p##pocon_(cC uplo, cI n, const E* a, cI lda, const R* anorm, R* rcond, E* work, R* rwork, int* info,   \
                   L);                                                                                           \
    void p##trcon_(cC norm, cC uplo, cC diag, cI n, const E* a, cI lda, R* rcond, E* work, R* rwork, int* info, \
                   L, L, L);                                                                                     \
    void p##sycon_(cC uplo, cI n, const E* a, cI lda, const int* ipiv, const R* anorm, R* rcond, E* work,       \
                   int* info, L);                                                                                \
    void p##hetrf_(cC uplo, cI n, E* a, cI lda, int* ipiv, E* work, cI lwork, int* info, L);                    \
    void p##hetrs_(cC uplo, cI n, cI nrhs, const E* a, cI lda, const int* ipiv, E* b, cI ldb, int* info, L);    \
    void p##hetri_(cC uplo, cI n, E* a, cI lda, const int* ipiv, E* work, int* info, L);                        \
    void p##hecon_(cC uplo, cI n, const E* a, cI lda, const int* ipiv, const R* anorm, R* rcond, E* work,       \
                   int* info, L);                                                                                \
    void p##hetrf_rook_(cC uplo, cI n, E* a, cI lda, int* ipiv, E* work, cI lwork, int* info, L);               \
    void p##hetrs_rook_(cC uplo, cI n, cI nrhs, const E* a, cI lda, const int* ipiv, E* b, cI ldb, int* info,   \
                        L);                                                                                      \
    void p##hetri_rook_(cC uplo, cI n, E* a, cI lda, const int* ipiv, E* work, int* info, L);                   \
    void p##hecon_rook_(cC uplo, cI n, const E* a, cI lda, const int* ipiv, const R* anorm, R* rcond, E* work,  \
                        int* info, L);                                                                           \
    void p##geqp3_(cI m, cI n, E* a, cI lda, int* jpvt, E* tau, E* work, cI lwork, R* rwork, int* info);        \
    void p##ungqr_(cI m, cI n, cI k, E* a, cI lda, const E* tau, E* work, cI lwork, int* info);                 \
    void p##unmqr_(cC side, cC trans, cI m, cI n, cI k, const E* a, cI lda, const E* tau, E* c, cI ldc,         \
                   E* work, cI lwork, int* info, L, L);                                                          \
    void p##unghr_(cI n, cI ilo, cI ihi, E* a, cI lda, const E* tau, E* work, cI lwork, int* info);             \
    void p##unmhr_(cC side, cC trans, cI m, cI n, cI ilo, cI ihi, const E* a, cI lda, const E* tau, E* c,        \
                   cI ldc, E* work, cI lwork, int* info, L, L);                                                  \
    void p##gees_(cC jobvs, cC sort, int (*select)(const E*), cI n, E* a, cI lda, int* sdim, E* w,   \
                  E* vs, cI ldvs, E* work, cI lwork, R* rwork, int* bwork, int* info, L, L);          \
    void p##gges_(cC jobvsl, cC jobvsr, cC sort, int (*selctg)(const E*, const E*), cI n, E* a,      \
                  cI lda, E* b, cI ldb, int* sdim, E* alpha, E* beta, E* vsl, cI ldvsl, E* vsr, cI ldvsr,        \
                  E* work, cI lwork, R* rwork, int* bwork, int* info, L, L, L);                       \
    void p##geev_(cC jobvl, cC jobvr, cI n, E* a, cI lda, E* w, E* vl, cI ldvl, E* vr, cI ldvr, E* work,        \
                  cI lwork, R* rwork, int* info, L, L);                                                          \
    void p##geevx_(cC balanc, cC jobvl, cC jobvr, cC sense, cI n, E* a, cI lda, E* w, E* vl, cI ldvl, E* vr,    \
                   cI ldvr, int* ilo, int* ihi, R* scale, R* abnrm, R* rconde, R* rcondv, E* work, cI lwork,     \
                   R* rwork, int* info, L, L, L, L);                                                             \
    void p##ggev_(cC jobvl, cC jobvr, cI n, E* a, cI lda, E* b, cI ldb, E* alpha, E* beta, E* vl, cI ldvl,      \
                  E* vr, cI ldvr, E* work, cI lwork, R* rwork, int* info, L, L);                                 \
    void p##heev_(cC jobz, cC uplo, cI n, E* a, cI lda, R* w, E* work, cI lwork, R* rwork, int* info, L, L);    \
    void p##heevd_(cC jobz, cC uplo, cI n, E* a, cI lda, R* w, E* work, cI lwork, R* rwork, cI lrwork,          \
                   int* iwork, cI liwork, int* info, L, L);                                                      \
    void p##hegv_(cI itype, cC jobz, cC uplo, cI n, E* a, cI lda, E* b, cI ldb, R* w, E* work, cI lwork,        \
                  R* rwork, int* info, L, L);                                                                    \
    void p##gesvd_(cC jobu, cC jobvt, cI m, cI n, E* a, cI lda, R* s, E* u, cI ldu, E* vt, cI ldvt, E* work,    \
                   cI lwork, R* rwork, int* info, L, L);                                                         \
    void p##gesdd_(cC jobz, cI m, cI n, E* a, cI lda, R* s, E* u, cI ldu, E* vt, cI ldvt, E* work, cI lwork,    \
                   R* rwork, int* iwork, int* info, L);                                                          \
    void p##trsen_(cC job, cC compq, const int* select, cI n, E* t, cI ldt, E* q, cI ldq, E* w,      \
                   int* m, R* s, R* sep, E* work, cI lwork, int* info, L, L);                                    \
    void p##tgsen_(cI ijob, const int* wantq, const int* wantz,                            \
                   const int* select, cI n, E* a, cI lda, E* b, cI ldb, E* alpha, E* beta, E* q,     \
                   cI ldq, E* z, cI ldz, int* m, R* pl, R* pr, R* dif, E* work, cI lwork, int* iwork,            \
                   cI liwork, int* info);                                                                        \
    void p##hseqr_(cC job, cC compz, cI n, cI ilo, cI ihi, E* h, cI ldh, E* w, E* z, cI ldz, E* work,           \
                   cI lwork, int* info, L, L);                                                                   \
    void p##hgeqz_(cC job, cC compq, cC compz, cI n, cI ilo, cI ihi, E* h, cI ldh, E* t, cI ldt, E* alpha,      \
                   E* beta, E* q, cI ldq, E* z, cI ldz, E* work, cI lwork, R* rwork, int* info, L, L, L);        \
    void p##trevc_(cC side, cC howmny, const int* select, cI n, E* t, cI ldt, E* vl, cI ldvl, E* vr, \
                   cI ldvr, cI mm, int* m, E* work, R* rwork, int* info, L, L);                                  \
    void p##tgevc_(cC side, cC howmny, const int* select, cI n, const E* s, cI lds, const E* pm,     \
                   cI ldp, E* vl, cI ldvl, E* vr, cI ldvr, cI mm, int* m, E* work, R* rwork, int* info, L, L);   \
    void p##trexc_(cC compq, cI n, E* t, cI ldt, E* q, cI ldq, cI ifst, cI ilst, int* info, L);                 \
    void p##tgexc_(const int* wantq, const int* wantz, cI n, E* a, cI lda, E* b, cI ldb,  \
                   E* q, cI ldq, E* z, cI ldz, cI ifst, int* ilst, int* info);                                   \
    void p##lartg_(const E* f, const E* g, R* c, E* s, E* r);                                                    \
    void p##rot_(cI n, E* x, cI incx, E* y, cI incy, const R* c, const E* s);                                    \
    void p##herk_(cC uplo, cC trans, cI n, cI k, const R* alpha, const E* a, cI lda, const R* beta, E* c,       \
                  cI ldc, L, L);                                                                                 \
    void p##geru_(cI m, cI n, const E* alpha, const E* x, cI incx, const E* y, cI incy, E* a, cI lda);          \
    void p##gerc_(cI m, cI n, const E* alpha, const E* x, cI incx, const E* y, cI incy, E* a, cI lda);          \
    void p##hetrd_(cC uplo, cI n, E* a, cI lda, R* d, R* e, E* tau, E* work, cI lwork, int* info, L);                \
    void p##ungtr_(cC uplo, cI n, E* a, cI lda, const E* tau, E* work, cI lwork, int* info, L);                      \
    void p##steqr_(cC compz, cI n, R* d, R* e, E* z, cI ldz, R* work, int* info, L);                                 \
    R p##lanhe_(cC norm, cC uplo, cI n, const E* a, cI lda, R* work, L, L);
KV_FOR_CPLX(KV_DECL_CPLX)

// Complex BLAS functions whose names do not follow the letter rule.
float scnrm2_(cI n, const cf* x, cI incx);
// BLAS puts two letters in front here, the result's precision and then the element's, so dznrm2_
// returns double for std::complex<double> input. Pasting z before nrm2_ would name a symbol BLAS
// does not define. The return type must be right by hand, because extern "C" names carry no type
// and the linker cannot notice a mismatch.
double dznrm2_(cI n, const cd* x, cI incx);
// The asum functions add |re| + |im| of the elements, not their moduli: for the single element
// 3+4i the result is 7, whereas the nrm2 functions give 5.
float scasum_(cI n, const cf* x, cI incx);
double dzasum_(cI n, const cd* x, cI incx);

// The rook-pivoting symmetric indefinite routines of libovrookfastbp: LAPACK's
// argument lists, plain C functions (no hidden lengths).
#define KV_DECL_ROOK_REAL(p, E, R)                                                                          \
    void rook##p##sytrf(cC uplo, cI n, E* a, cI lda, int* ipiv, E* work, cI lwork, int* info);               \
    void rook##p##sytrs(cC uplo, cI n, cI nrhs, const E* a, cI lda, const int* ipiv, E* b, cI ldb, int* info); \
    void rook##p##sytri(cC uplo, cI n, E* a, cI lda, const int* ipiv, E* work, int* info);                   \
    void rook##p##sycon(cC uplo, cI n, const E* a, cI lda, const int* ipiv, const R* anorm, R* rcond, E* work, \
                        int* iwork, int* info);
// The Hermitian counterpart of the real list. Its hecon has no iwork, unlike sycon above, so code
// calling rookCon needs a separate argument list for real and complex types. The precision letter
// sits in the middle and no underscore follows, as in rookzhetrf; KV_ROOK has to paste the same
// spelling.
#define KV_DECL_ROOK_CPLX(p, E, R)                                                                          \
    void rook##p##hetrf(cC uplo, cI n, E* a, cI lda, int* ipiv, E* work, cI lwork, int* info);               \
    void rook##p##hetrs(cC uplo, cI n, cI nrhs, const E* a, cI lda, const int* ipiv, E* b, cI ldb, int* info); \
    void rook##p##hetri(cC uplo, cI n, E* a, cI lda, const int* ipiv, E* work, int* info);                   \
    void rook##p##hecon(cC uplo, cI n, const E* a, cI lda, const int* ipiv, const R* anorm, R* rcond, E* work, \
                        int* info);
// Yields rookssytrf, rookdsytrf and their companions. Both expansions have to stay inside the
// extern "C" block, or the names would be mangled and fail to link, and ahead of the #undef lines,
// since the bodies still contain cI and cC.
KV_FOR_REAL(KV_DECL_ROOK_REAL)
KV_FOR_CPLX(KV_DECL_ROOK_CPLX)
}  // extern "C"

#undef cI
#undef cC
#undef L
#undef cf
#undef cd

namespace korvel::numfactor {

// ---------------------------------------------------------------------------
// Call log and failure injection (lapack.cpp). Tests reach them through the
// library's exported seam functions `korvelTestLapack*`.
namespace lapack_seam {
// Lets an ordinary call skip the mutex at the price of one relaxed load. Relaxed order is enough
// because the flag publishes no data: record and injectedInfo take the lock and look at the real
// state again, so a stale true costs a wasted lookup. lapack.cpp recomputes the flag under that
// lock whenever logging or the list of failures changes.
extern std::atomic<bool> active;  // true while a log is kept or a failure is armed
// Appends the name and a newline if logging is on. It tests that itself, because `active` is also
// true when a failure is armed and no log is kept.
void record(const char* name);
// Returns the info value to force after the call, or 0 for none.
int injectedInfo(const char* name);
}  // namespace lapack_seam

namespace detail {

// True for both a string literal such as "U", which arrives as const char* when passed by value,
// and the address of a char variable. Either one stands for a Fortran CHARACTER argument and costs
// one hidden length. The test looks at the caller's type, not at the prototype, so a bare nullptr
// in such a place is not counted.
template <class A>
inline constexpr bool isCharArg = std::is_same_v<std::decay_t<A>, const char*> || std::is_same_v<std::decay_t<A>, char*>;

// Matches a pointer to non-const int. Sizes held in const int variables give const int* and drop
// out, but ipiv, iwork or the address of a non-const size match as well; lastIntPointer settles
// that by position.
template <class A>
inline constexpr bool isInfoArg = std::is_same_v<std::decay_t<A>, int*>;

// Overwrites `found` whenever the argument has the right type, so after a left-to-right walk the
// last match remains. The reference parameter carries the result from one argument to the next.
template <class A>
void keepIfInfo(int*& found, A a) {
    // The branch must be discarded at compile time: for a double* or a complex pointer the
    // assignment to int* would not compile, even if it were never executed.
    if constexpr (isInfoArg<A>) found = a;
}

// The last `int*` argument: LAPACK's info is always the last one.
template <class... A>
int* lastIntPointer(A... a) {
    // Stays null when the call has no argument of type int*, for example a gemm whose dimensions
    // are all const int. The caller tests for that before writing.
    int* found = nullptr;
    (keepIfInfo(found, a), ...);
    // The comma fold above runs in argument order. For getrf(&n, &n, a, &lda, ipiv, &info) with
    // const sizes, `found` is first ipiv and then &info, which is what comes back.
    return found;
}

template <std::size_t... I, class F, class... A>
decltype(auto) callWithLengths(std::index_sequence<I...>, F fn, A... a) {
    // The comma expression drops the index and leaves the constant 1, since an option is a single
    // letter. With one option, as in getrs, this becomes fn(a..., 1); with the four of trsm it
    // ends in 1, 1, 1, 1; with none, as in geqrf, the pack is empty and the call is plain. The
    // cast to void marks the index as deliberately unused.
    return fn(a..., (static_cast<void>(I), std::size_t{1})...);
}

}  // namespace detail

// One routine of the layer: `fortran` true appends the hidden string lengths.
template <auto Fn, bool fortran = true>
struct Routine {
    // The key under which a routine is both logged and matched against armed failures. It points
    // to a string literal built by KV_R or KV_ROOK, so it stays valid for the whole run and the
    // object can be constexpr.
    const char* name;

    // Arguments are taken by value, which is cheap because LAPACK's are pointers, and turns a
    // literal such as "N" into const char* so that isCharArg can see it. Conversions such as int*
    // to const int* happen later, at the call of Fn. The operator is const because the traits
    // members are constexpr objects.
    template <class... A>
    decltype(auto) operator()(A... a) const {
        // The name is recorded before the routine runs, so the log keeps call order and also holds
        // a routine that never returns.
        if (lapack_seam::active.load(std::memory_order_relaxed)) {
            lapack_seam::record(name);
        }
        using Ret = decltype(invoke(a...));
        // Separates Fortran subroutines from functions. The functions declared here, such as
        // lange, dot and lamch, return a value and have no info argument, so the injection step is
        // compiled for the void case alone.
        if constexpr (std::is_void_v<Ret>) {
            // The real routine runs even when a failure is armed. Its output arrays thus hold
            // genuine results, and info has to be replaced afterwards, because LAPACK would
            // overwrite a value stored before the call.
            invoke(a...);
            // The flag is read afresh, so a failure armed while the routine was running is still
            // seen. If it is set merely for logging, injectedInfo finds no entry and returns 0.
            if (lapack_seam::active.load(std::memory_order_relaxed)) {
                // Looking up a failure has a side effect: it uses up one of the calls to be
                // skipped, so it must happen exactly once per call. With skip = 2 the first two
                // lookups return 0 and the third returns the armed value. The first entry with a
                // matching name decides, even if another for the same name was armed later. An
                // armed value of 0 leaves info as LAPACK set it.
                if (int forced = lapack_seam::injectedInfo(name)) {
                    if (int* info = detail::lastIntPointer(a...)) *info = forced;
                }
            }
        } else {
            // A function's result is passed through unchanged; such calls appear in the log but do
            // not use up an armed failure's skip count.
            return invoke(a...);
        }
    }

private:
    // The single place where the calling convention is chosen. operator() also names it inside
    // decltype to learn the return type, which evaluates nothing, so the library is entered once
    // per call.
    template <class... A>
    static decltype(auto) invoke(A... a) {
        if constexpr (fortran) {
            // Counts the option letters from the argument types, at compile time: trtrs("U", "N",
            // "N", &n, ...) gives 3, gghrd("V", "I", ...) gives 2 and geqrf gives 0. The leading
            // zero makes the fold valid for an empty argument list.
            constexpr std::size_t chars = (std::size_t{0} + ... + (detail::isCharArg<A> ? 1 : 0));
            // The lengths follow the very last argument, after info, and not the letters they
            // belong to. Leaving them out would not compile, since the prototypes declare them.
            return detail::callWithLengths(std::make_index_sequence<chars>{}, Fn, a...);
        } else {
            // Taken by the rook routines, whose prototypes end at info.
            return Fn(a...);
        }
    }
};

// KV_R(d, ungqr, orgqr) defines the member ungqr, bound to dorgqr_ and named "dorgqr", because the
// adjacent literals "d" and "orgqr" merge. Log entries and armed failures therefore use the LAPACK
// name and not the member name: arming "dungqr" would match nothing. Two members bound to one
// function, such as ungqr and orgqr, also share one name. The prototype must already be declared,
// as its address is a template argument.
#define KV_R(p, member, fn) static constexpr Routine<&p##fn##_> member{#p #fn};
// Omits the trailing underscore and passes false, so that no lengths are appended. KV_ROOK(d,
// rookTrf, sytrf) gets the name "rookdsytrf", which keeps it apart in the log from LAPACK's own
// "dsytrf_rook", reached through hetrf_rook.
#define KV_ROOK(p, member, fn) static constexpr Routine<&rook##p##fn, false> member{"rook" #p #fn};

// Lists the routines whose name after the precision letter is the same in all four precisions. A
// shared member name does not promise a shared argument list: gecon, geev, gges, trsen, hgeqz and
// others come from the separate real and complex prototypes. trexc, for instance, takes a work
// array and non-const positions in real precision, but neither in complex.
#define KV_TRAITS_ALL(p)                                                                                     \
    KV_R(p, getrf, getrf) KV_R(p, getrs, getrs) KV_R(p, getri, getri) KV_R(p, gecon, gecon)                  \
    KV_R(p, gbtrf, gbtrf) KV_R(p, gbtrs, gbtrs)                                                              \
    KV_R(p, potrf, potrf) KV_R(p, potrs, potrs) KV_R(p, potri, potri) KV_R(p, pocon, pocon)                  \
    KV_R(p, trtrs, trtrs) KV_R(p, trtri, trtri) KV_R(p, trcon, trcon)                                        \
    KV_R(p, sytrf, sytrf) KV_R(p, sytrs, sytrs) KV_R(p, sytri, sytri) KV_R(p, sycon, sycon)                  \
    KV_R(p, geqrf, geqrf) KV_R(p, geqp3, geqp3) KV_R(p, gehrd, gehrd) KV_R(p, gebal, gebal)                  \
    KV_R(p, gebak, gebak) KV_R(p, gghrd, gghrd) KV_R(p, ggbal, ggbal) KV_R(p, ggbak, ggbak)                  \
    KV_R(p, gees, gees) KV_R(p, gges, gges) KV_R(p, geev, geev) KV_R(p, geevx, geevx) KV_R(p, ggev, ggev)    \
    KV_R(p, gesvd, gesvd) KV_R(p, gesdd, gesdd) KV_R(p, trsen, trsen) KV_R(p, tgsen, tgsen)                  \
    KV_R(p, hseqr, hseqr) KV_R(p, hgeqz, hgeqz) KV_R(p, trevc, trevc) KV_R(p, tgevc, tgevc)                  \
    KV_R(p, trexc, trexc) KV_R(p, tgexc, tgexc) KV_R(p, lartg, lartg) KV_R(p, rot, rot)                      \
    KV_R(p, lacpy, lacpy) KV_R(p, laswp, laswp) KV_R(p, gemm, gemm) KV_R(p, gemv, gemv) KV_R(p, syrk, syrk)  \
    KV_R(p, trsm, trsm) KV_R(p, trmm, trmm) KV_R(p, trsv, trsv) KV_R(p, trmv, trmv) KV_R(p, axpy, axpy)      \
    KV_R(p, copy, copy) KV_R(p, swap, swap) KV_R(p, scal, scal) KV_R(p, lange, lange) KV_R(p, lansy, lansy)  \
    KV_R(p, lantr, lantr) KV_R(p, lanhs, lanhs)

// Binds the Hermitian and unitary member names to the symmetric and orthogonal routines, and geru
// and gerc both to ger, as conjugation does nothing to real data. The option letters are not
// translated: ormqr wants "T" where unmqr wants "C", so a kernel has to choose the letter itself.
// sterf, dot and syr2k have no entry in the complex list, so a template using them must keep that
// use in a real-only branch.
#define KV_TRAITS_REAL(p)                                                                                    \
    KV_TRAITS_ALL(p)                                                                                         \
    KV_R(p, hetrf, sytrf) KV_R(p, hetrs, sytrs) KV_R(p, hetri, sytri) KV_R(p, hecon, sycon)                  \
    KV_R(p, hetrf_rook, sytrf_rook) KV_R(p, hetrs_rook, sytrs_rook) KV_R(p, hetri_rook, sytri_rook)          \
    KV_R(p, hecon_rook, sycon_rook)                                                                          \
    KV_R(p, ungqr, orgqr) KV_R(p, orgqr, orgqr) KV_R(p, unmqr, ormqr) KV_R(p, ormqr, ormqr)                  \
    KV_R(p, unghr, orghr) KV_R(p, orghr, orghr) KV_R(p, heev, syev) KV_R(p, heevd, syevd)                    \
    KV_R(p, hegv, sygv) KV_R(p, herk, syrk) KV_R(p, lanhe, lansy) KV_R(p, geru, ger) KV_R(p, gerc, ger)      \
    KV_R(p, nrm2, nrm2) KV_R(p, asum, asum) KV_R(p, lamch, lamch)                                            \
    KV_R(p, dot, dot) KV_R(p, syr2k, syr2k) KV_R(p, unmhr, ormhr)                                            \
    KV_R(p, hetrd, sytrd) KV_R(p, ungtr, orgtr) KV_R(p, steqr, steqr) KV_R(p, sterf, sterf)                  \
    KV_ROOK(p, rookTrf, sytrf) KV_ROOK(p, rookTrs, sytrs) KV_ROOK(p, rookTri, sytri) KV_ROOK(p, rookCon, sycon)

// Besides the precision letter it takes the real letter r and the two irregular BLAS names. An
// empty first argument to KV_R pastes nothing in front, so KV_R(, nrm2, scnrm2) binds scnrm2_
// under the name "scnrm2". lamch uses r because machine parameters exist for real types alone: the
// c list calls slamch_. The orthogonal names orgqr, ormqr and orghr lead to the unitary routines
// here, so either spelling works in a template.
#define KV_TRAITS_CPLX(p, r, nrm2name, asumname)                                                             \
    KV_TRAITS_ALL(p)                                                                                         \
    KV_R(p, hetrf, hetrf) KV_R(p, hetrs, hetrs) KV_R(p, hetri, hetri) KV_R(p, hecon, hecon)                  \
    KV_R(p, hetrf_rook, hetrf_rook) KV_R(p, hetrs_rook, hetrs_rook) KV_R(p, hetri_rook, hetri_rook)          \
    KV_R(p, hecon_rook, hecon_rook)                                                                          \
    KV_R(p, ungqr, ungqr) KV_R(p, orgqr, ungqr) KV_R(p, unmqr, unmqr) KV_R(p, ormqr, unmqr)                  \
    KV_R(p, unghr, unghr) KV_R(p, orghr, unghr) KV_R(p, heev, heev) KV_R(p, heevd, heevd)                    \
    KV_R(p, hegv, hegv) KV_R(p, herk, herk) KV_R(p, lanhe, lanhe) KV_R(p, geru, geru) KV_R(p, gerc, gerc)    \
    KV_R(, nrm2, nrm2name) KV_R(, asum, asumname) KV_R(r, lamch, lamch)                                      \
    KV_R(p, hetrd, hetrd) KV_R(p, ungtr, ungtr) KV_R(p, steqr, steqr)                                        \
    KV_R(p, unmhr, unmhr)                                                                                    \
    KV_ROOK(p, rookTrf, hetrf) KV_ROOK(p, rookTrs, hetrs) KV_ROOK(p, rookTri, hetri) KV_ROOK(p, rookCon, hecon)

// The traits type of a precision: element and real types, the precision's
// epsilon, and every routine of the layer under one member name.
template <class T>
struct Lapack;

// The primary template is declared without a body, so using the layer with an unsupported element
// type, say Lapack<int>, stops at compile time.
template <>
struct Lapack<float> {
    using Elem = float;
    using Real = float;
    // A compile-time constant, so that `if constexpr` can discard the branch whose argument list
    // does not fit this precision.
    static constexpr bool isComplex = false;
    // Describes the width of Real and is independent of isComplex: it is true for float and for
    // std::complex<float>.
    static constexpr bool isSingle = true;
    // Expands to the s routines: getrf calls sgetrf_, and hetrf calls ssytrf_.
    KV_TRAITS_REAL(s)
};

template <>
struct Lapack<double> {
    using Elem = double;
    using Real = double;
    static constexpr bool isComplex = false;
    static constexpr bool isSingle = false;
    // Same members as for float, bound to the d routines. A routine added to KV_TRAITS_REAL
    // reaches both types at once and needs prototypes for both letters.
    KV_TRAITS_REAL(d)
};

// Elem and Real differ from here on. Norms, eigenvalues of Hermitian matrices and singular values
// come back as Real, so a kernel must allocate them with that type and not with Elem.
template <>
struct Lapack<std::complex<float>> {
    using Elem = std::complex<float>;
    using Real = float;
    static constexpr bool isComplex = true;
    static constexpr bool isSingle = true;
    // Here sytrf is csytrf, for matrices equal to their plain transpose, while hetrf is chetrf,
    // for those equal to their conjugate transpose. The two are the same routine in the real
    // traits, so a mix-up in a template shows up only with complex data.
    KV_TRAITS_CPLX(c, s, scnrm2, scasum)
};

template <>
struct Lapack<std::complex<double>> {
    using Elem = std::complex<double>;
    using Real = double;
    static constexpr bool isComplex = true;
    static constexpr bool isSingle = false;
    // The second letter is d, so lamch is dlamch_ and returns double, the type of Real.
    KV_TRAITS_CPLX(z, d, dznrm2, dzasum)
};

// Workspace sizes come back from a query as the real part of the first work
// element; they are truncated to an integer.
template <class E>
inline int workspaceLength(const E& w) {
    // Needed at compile time because a plain float or double has no real() member, and the complex
    // branch would not compile for it.
    if constexpr (std::is_floating_point_v<E>) {
        // A query that leaves 3200.0 in work[0] yields 3200.
        return static_cast<int>(w);
    } else {
        // Complex routines report the size in the same way, as 3200 + 0i, so the imaginary part
        // carries nothing and is dropped.
        return static_cast<int>(w.real());
    }
}

}  // namespace korvel::numfactor
