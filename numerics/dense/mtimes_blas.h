#pragma once
// BLAS routines the products need beyond the shared layer: the real dot
// product and the symmetric rank-2k update, under the same logging wrapper.
#include "lapack.h"

extern "C" {
void ssyr2k_(const char* uplo, const char* trans, const int* n, const int* k, const float* alpha, const float* a,
             const int* lda, const float* b, const int* ldb, const float* beta, float* c, const int* ldc,
             std::size_t, std::size_t);
void dsyr2k_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha, const double* a,
             const int* lda, const double* b, const int* ldb, const double* beta, double* c, const int* ldc,
             std::size_t, std::size_t);
}

namespace korvel::numfactor {

template <class R>
struct ProductBlas;

template <>
struct ProductBlas<float> {
    static constexpr Routine<&sdot_> dot{"sdot"};
    static constexpr Routine<&ssyr2k_> syr2k{"ssyr2k"};
};

template <>
struct ProductBlas<double> {
    static constexpr Routine<&ddot_> dot{"ddot"};
    static constexpr Routine<&dsyr2k_> syr2k{"dsyr2k"};
};

}  // namespace korvel::numfactor
