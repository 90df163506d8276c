#pragma once
// Shared routines of the dense handlers (and of the sparse subsystems, which
// call several of them under the same names). Each exists once; where a
// routine has a single and a double member it is a template over the real
// type R (float or double).
#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "builtin_table.h"  // korvel::checkArgCounts
#include "libkr.h"
#include "structure_kernels.h"

class Kfunction_handle;

namespace korvel::numfactor {

using korvel::checkArgCounts;

// ---------------------------------------------------------------- classes
template <class R>
inline constexpr krClassID classOf = std::is_same_v<R, float> ? krSINGLE_CLASS : krDOUBLE_CLASS;

template <class R>
inline R epsOf();  // 2^-52 for double, bkGetSingleEps() for single
template <>
double epsOf<double>();
template <>
float epsOf<float>();

// ------------------------------------------------------- owning helpers
// A block from krMalloc/krCalloc, freed with krFree when it goes out of scope.
template <class T>
class KrBuffer {
public:
    KrBuffer() = default;
    // count elements, zero-filled when zero is true; count 0 allocates 1.
    explicit KrBuffer(std::size_t count, bool zero = false);
    ~KrBuffer() { krFree(p_); }
    KrBuffer(KrBuffer&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    KrBuffer& operator=(KrBuffer&& o) noexcept {
        if (this != &o) {
            krFree(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    KrBuffer(const KrBuffer&) = delete;
    KrBuffer& operator=(const KrBuffer&) = delete;
    // Takes over a block that came from krMalloc.
    static KrBuffer adopt(T* p) {
        KrBuffer b;
        b.p_ = p;
        return b;
    }
    T* get() const { return p_; }
    T& operator[](std::size_t i) const { return p_[i]; }
    T* release() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T* p_ = nullptr;
};

template <class T>
KrBuffer<T>::KrBuffer(std::size_t count, bool zero) {
    if (count == 0) count = 1;
    krCheckMN(count, 1, sizeof(T));
    p_ = static_cast<T*>(zero ? krCalloc(count, sizeof(T)) : krMalloc(count * sizeof(T)));
}

// Typed views of a full array's two parts (the imaginary one may be null).
template <class R>
const R* realPart(const krArray* A) {
    return static_cast<const R*>(krGetData(A));
}
template <class R>
const R* imagPart(const krArray* A) {
    return static_cast<const R*>(krGetImagData(A));
}
template <class R>
R* realPart(krArray* A) {
    return static_cast<R*>(krGetData(A));
}
template <class R>
R* imagPart(krArray* A) {
    return static_cast<R*>(krGetImagData(A));
}

// A work copy of a full array's real part, for LAPACK routines that overwrite it.
template <class R>
KrBuffer<R> realCopy(const krArray* A) {
    const std::size_t count = krGetNumberOfElements(A);
    KrBuffer<R> copy(count);
    std::copy(realPart<R>(A), realPart<R>(A) + count, copy.get());
    return copy;
}

// An array destroyed when it goes out of scope unless released.
class OwnedArray {
public:
    OwnedArray() = default;
    explicit OwnedArray(krArray* a) : a_(a) {}
    ~OwnedArray() {
        if (a_) krDestroyArray(a_);
    }
    OwnedArray(OwnedArray&& o) noexcept : a_(o.release()) {}
    OwnedArray& operator=(OwnedArray&& o) noexcept {
        reset(o.release());
        return *this;
    }
    OwnedArray(const OwnedArray&) = delete;
    OwnedArray& operator=(const OwnedArray&) = delete;
    krArray* get() const { return a_; }
    krArray* release() {
        krArray* a = a_;
        a_ = nullptr;
        return a;
    }
    void reset(krArray* a = nullptr) {
        if (a_ && a_ != a) krDestroyArray(a_);
        a_ = a;
    }
    explicit operator bool() const { return a_ != nullptr; }

private:
    krArray* a_ = nullptr;
};

// The result of krMustBe/krMustBeFull: the argument itself or a converted
// copy, which is destroyed with the holder.
class Converted {
public:
    Converted(const krArray* original, krArray* converted)
        : a_(converted), own_(converted != original) {}
    ~Converted() {
        if (own_ && a_) krDestroyArray(a_);
    }
    Converted(const Converted&) = delete;
    Converted& operator=(const Converted&) = delete;
    Converted(Converted&& o) noexcept : a_(o.a_), own_(o.own_) { o.own_ = false; }
    krArray* get() const { return a_; }

private:
    krArray* a_;
    bool own_;
};

inline Converted mustBe(const krArray* a, krClassID cls) { return Converted(a, krMustBe(a, cls)); }

// ------------------------------------------------------------ routines
// True when every real (and imaginary) element of a single or double array
// is finite; an empty array is finite.
bool allFinite(const krArray* A);

// A new krMalloc buffer of ld*ncols interleaved complex elements holding the
// first min(m, ld) rows of the first min(n, ncols) columns of A (zeros below
// and in missing imaginary parts). The caller frees it with krFree.
template <class R>
std::complex<R>* copyToInterleaved(const krArray* A, std::size_t ld, std::size_t ncols);

// A new complex m-by-n array of R's class from an interleaved buffer whose
// columns are ld apart; rows beyond ld are zero.
template <class R>
krArray* createFromInterleaved(const std::complex<R>* buffer, std::size_t ld, std::size_t m, std::size_t n);

// In place: zero below (upper true) or above the diagonal over the first
// min(m, n) columns.
void makeTriangular(krArray* A, bool upper);

// A size as a LAPACK integer; above 2147483647 raises numbered message 74.
int toLapackInt(const std::size_t* size);
inline int toLapackInt(std::size_t size) { return toLapackInt(&size); }

// In place: element (i, j) becomes minus the old (j, i); the diagonal
// changes sign.
template <class R>
void blockTransposeSquare(R* buffer, std::size_t n);

// Conjugate transpose of a square array in place.
void transposeSquareInPlace(krArray* A);

// The singular-matrix warnings of a square solve.
template <class R>
void warnIfSingular(R rcond);

// Case-insensitive: 0 when text equals keyword0, 1 for keyword1, else -1.
int matchFlagPair(const char* text, const char* keyword1, const char* keyword0);

// 'matrix' -> true, 'vector' -> false; anything else raises `identifier`.
bool parsePermFlag(const krArray* A, const char* identifier);
// 'upper' -> true, 'lower' -> false.
bool parseShapeFlag(const krArray* A, const char* identifier);

struct FactorFlags {
    bool upper;
    bool matrix;
};
void parseFactorFlags(int count, int first, krArray** arguments, const char* identifier, FactorFlags& flags);

// A's imaginary data, created zero-filled when A has none.
double* ensureImag(krArray* A);

// A new real m-by-n sparse identity.
krArray* sparseEye(std::size_t m, std::size_t n);

// Square sparse A: true when every off-diagonal entry has an exactly
// (conjugate-)equal mirror; bandwidth receives the largest r - c met.
bool isSparseHermitian(const krArray* A, std::size_t& bandwidth);

// Square full A: true when everything below the first subdiagonal is zero.
bool isUpperHessenberg(const krArray* A);

// Square and exactly symmetric (Hermitian when complex).
bool isHermitian(const krArray* A);

// X(j, i) = X(i, j) (or -X(i, j)) for i > j on an n-by-n column-major
// buffer: the strictly lower triangle copied onto the upper one.
template <class R>
void mirrorLowerToUpper(std::size_t n, R* X) {
    copyLowerToUpper(n, X, Mirror::Equal);
}
template <class R>
void mirrorLowerToUpperNegated(std::size_t n, R* X) {
    copyLowerToUpper(n, X, Mirror::Negated);
}

// --------------------------------------------------------- calls by name
bool isErrorBinding(const Kfunction_handle* binding);
Kfunction_handle* lookupBinding(int cachedIndex, const char* name, int nrhs, krArray** prhs, int* outIndex);
int callByName(int cachedIndex, const char* name, int nlhs, krArray** plhs, int nrhs, krArray** prhs,
               bool* outLanguageFn = nullptr);
// The form every caller uses: no cached index, nothing kept.
inline void callByName(const char* name, int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    callByName(0, name, nlhs, plhs, nrhs, prhs);
}

// -------------------------------------------- the dense linear-system engine
// A\B (or A'\B when transposed) for full single or double operands of one
// class; a new array.
krArray* kfMatrixLeftDivide(const krArray* A, const krArray* B, bool transposed);

struct LeastSquaresInfo {
    double fullRank = 0;
    double rank = 0;
    double tol = 0;
};
void warnRankDeficient(const LeastSquaresInfo& info);

// Hessenberg elimination with neighbour pivoting, in place; returns the
// pivot-ratio estimate. With complexA, A and B are interleaved complex
// buffers (2 values per element).
template <class R>
R hessenbergSolveCore(std::size_t n, std::size_t nrhs, bool complexA, bool imagB, R* A, R* B, R* Bimag,
                      bool transposed);

// Inverse of a square full matrix of R's class, with the warnings of
// warnIfSingular; a new array.
template <class R>
krArray* invertDense(const krArray* A);
// Inverse of a square sparse double matrix through the sparse backslash.
krArray* invertSparse(const krArray* A);

// ------------------------------------------------------ the final step
// Passes the filled slots, from the last requested (at least the first) down
// to the first, through krFreeImagIfZero.
inline void dropZeroImag(int nlhs, krArray** plhs) {
    for (int i = (nlhs < 1 ? 1 : nlhs) - 1; i >= 0; --i)
        if (plhs[i]) krFreeImagIfZero(plhs[i]);
}

}  // namespace korvel::numfactor
