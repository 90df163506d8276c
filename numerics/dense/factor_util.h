#pragma once
// Small helpers of the product, factorization and update builtins.
#include <complex>
#include <cstddef>

#include "gateway.h"
#include "libkr.h"

namespace korvel::numfactor::factor {


// An operand is complex when it carries imaginary data.
inline bool isComplex(const krArray* a) { return krGetImagData(a) != nullptr; }

inline bool isFloatClass(krClassID c) { return c == krDOUBLE_CLASS || c == krSINGLE_CLASS; }

// Full single or double storage: what the dense kernels may read as R.
inline bool isFullFloat(const krArray* a) { return isFloatClass(krGetClassID(a)) && !krIsSparse(a); }

inline bool isOneElement(const krArray* a) { return krGetNumberOfElements(a) == 1; }

inline krComplexity complexityOf(bool cplx) { return cplx ? krCOMPLEX : krREAL; }

// Runs f.template operator()<R>() for the real type of a class.
template <class F>
decltype(auto) byPrecision(krClassID cls, F&& f) {
    if (cls == krSINGLE_CLASS) return f.template operator()<float>();
    return f.template operator()<double>();
}

// An interleaved buffer from copyToInterleaved, freed with krFree.
template <class R>
using Interleaved = KrBuffer<std::complex<R>>;

template <class R>
inline Interleaved<R> interleavedCopy(const krArray* A, std::size_t ld, std::size_t ncols) {
    return Interleaved<R>::adopt(copyToInterleaved<R>(A, ld, ncols));
}

// Gives an array a zero imaginary part when it has none.
template <class R>
inline R* ensureImagOf(krArray* a) {
    if (!krGetImagData(a)) {
        const std::size_t count = krGetNumberOfElements(a);
        krSetImagData(a, krCalloc(count == 0 ? 1 : count, sizeof(R)));
    }
    return imagPart<R>(a);
}

}  // namespace korvel::numfactor::factor
