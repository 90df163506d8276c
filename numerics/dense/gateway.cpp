// Shared routines of the dense handlers.
#include "gateway.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "calldispatch.h"
#include "libbk.h"
#include "structure_kernels.h"

namespace korvel::numfactor {

template <>
double epsOf<double>() {
    return std::ldexp(1.0, -52);
}
template <>
float epsOf<float>() {
    return bkGetSingleEps();
}

namespace {

// Widening a float to double is exact and keeps infinities and NaN, so one bkFinite test serves
// both types. A count of 0 gives true.
template <class R>
bool allFiniteOf(const R* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!bkFinite(static_cast<double>(data[i]))) return false;
    return true;
}

// Number of stored values: capacity-bounded count for sparse, elements otherwise.
std::size_t storedCount(const krArray* A) {
    // In compressed column storage the last column pointer, jc[n], is the number of entries in
    // use. It can be smaller than krGetNzmax, and slots past it hold no matrix values, so they
    // must not be tested.
    return krIsSparse(A) ? krGetJc(A)[krGetN(A)] : krGetNumberOfElements(A);
}

}  // namespace

// A class other than single is read as double, so the caller must have ruled out integer, logical
// and char arrays first.
bool allFinite(const krArray* A) {
    const std::size_t count = storedCount(A);
    const bool single = krGetClassID(A) == krSINGLE_CLASS;
    for (void* part : {krGetData(A), krGetImagData(A)}) {
        if (part == nullptr) continue;
        const bool ok = single ? allFiniteOf(static_cast<const float*>(part), count)
                               : allFiniteOf(static_cast<const double*>(part), count);
        if (!ok) return false;
    }
    return true;
}

template <class R>
std::complex<R>* copyToInterleaved(const krArray* A, std::size_t ld, std::size_t ncols) {
    // The sizes are checked before ld * ncols is formed, because the product could wrap around and
    // lead to a block that is too small.
    krCheckMN(ld, ncols, sizeof(std::complex<R>));
    // An empty result still asks for one element, so krMalloc is not called with size 0.
    const std::size_t total = std::max<std::size_t>(ld * ncols, 1);
    auto* out = static_cast<std::complex<R>*>(krMalloc(total * sizeof(std::complex<R>)));
    const std::size_t m = krGetM(A);
    const std::size_t n = krGetN(A);
    const R* re = static_cast<const R*>(krGetData(A));
    const R* im = static_cast<const R*>(krGetImagData(A));
    // Clipping both ways lets the buffer be smaller or larger than A. With A 3-by-2, ld = 5 and
    // ncols = 3, rows is 3 and cols is 2: columns 0 and 1 get three values and two zeros, and
    // column 2 gets five zeros.
    const std::size_t rows = std::min(m, ld);
    const std::size_t cols = std::min(n, ncols);
    for (std::size_t j = 0; j < cols; ++j) {
        std::complex<R>* dst = out + j * ld;
        const std::size_t src = j * m;
        for (std::size_t i = 0; i < rows; ++i) dst[i] = std::complex<R>(re[src + i], im ? im[src + i] : R(0));
        for (std::size_t i = rows; i < ld; ++i) dst[i] = std::complex<R>(0, 0);
    }
    // krMalloc leaves its memory unset, so columns that A does not have must be cleared here.
    for (std::size_t j = cols; j < ncols; ++j)
        for (std::size_t i = 0; i < ld; ++i) out[j * ld + i] = std::complex<R>(0, 0);
    return out;
}
// The template body is in this source file, so other files can link only to the types instantiated
// here. The same holds for the other explicit instantiations below.
template std::complex<float>* copyToInterleaved<float>(const krArray*, std::size_t, std::size_t);
template std::complex<double>* copyToInterleaved<double>(const krArray*, std::size_t, std::size_t);

template <class R>
krArray* createFromInterleaved(const std::complex<R>* buffer, std::size_t ld, std::size_t m, std::size_t n) {
    // The new matrix starts with unset data, so the loops below must write all m rows of both
    // parts in each column.
    krArray* X = krCreateUninitNumericMatrix(m, n, classOf<R>, krCOMPLEX);
    R* re = static_cast<R*>(krGetData(X));
    R* im = static_cast<R*>(krGetImagData(X));
    // Source columns are ld apart and target columns m apart. With ld = 4 and m = 3, element (1,
    // 2) moves from buffer[9] to index 7, and the fourth value of each buffer column is skipped.
    const std::size_t rows = std::min(m, ld);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < rows; ++i) {
            re[j * m + i] = buffer[j * ld + i].real();
            im[j * m + i] = buffer[j * ld + i].imag();
        }
        for (std::size_t i = rows; i < m; ++i) re[j * m + i] = im[j * m + i] = R(0);
    }
    return X;
}
template krArray* createFromInterleaved<float>(const std::complex<float>*, std::size_t, std::size_t, std::size_t);
template krArray* createFromInterleaved<double>(const std::complex<double>*, std::size_t, std::size_t, std::size_t);

namespace {
template <class R>
void makeTriangularPart(R* data, std::size_t m, std::size_t n, bool upper) {
    // The diagonal ends after min(m, n) columns, and later columns are not touched in either mode.
    // A 4-by-2 array with upper true has rows 1 to 3 of column 0 and rows 2 to 3 of column 1
    // cleared.
    const std::size_t k = std::min(m, n);
    for (std::size_t j = 0; j < k; ++j) {
        if (upper) {
            for (std::size_t i = j + 1; i < m; ++i) data[j * m + i] = R(0);
        } else {
            for (std::size_t i = 0; i < j; ++i) data[j * m + i] = R(0);
        }
    }
}
}  // namespace

void makeTriangular(krArray* A, bool upper) {
    const std::size_t m = krGetM(A), n = krGetN(A);
    const bool single = krGetClassID(A) == krSINGLE_CLASS;
    for (void* part : {krGetData(A), krGetImagData(A)}) {
        if (part == nullptr) continue;
        if (single)
            makeTriangularPart(static_cast<float*>(part), m, n, upper);
        else
            makeTriangularPart(static_cast<double*>(part), m, n, upper);
    }
}

int toLapackInt(const std::size_t* size) {
    // The comparison is made on the unsigned size before narrowing. After a cast the overflow
    // could no longer be seen: 4294967297 would typically turn into 1.
    if (*size > static_cast<std::size_t>(std::numeric_limits<int>::max())) krErrMsg(74);
    return static_cast<int>(*size);
}

template <class R>
void blockTransposeSquare(R* buffer, std::size_t n) {
    // Either tile size makes a tile column 256 bytes long (64 floats or 32 doubles). Working tile
    // by tile keeps the two mirrored regions being swapped small enough to stay in cache.
    constexpr std::size_t tile = std::is_same_v<R, float> ? 64 : 32;
    // Exchanges one mirrored pair and negates both values. It must run exactly once per pair,
    // since a second call would restore the old values.
    auto swapNeg = [buffer, n](std::size_t i, std::size_t j) {
        R t = buffer[i + j * n];
        buffer[i + j * n] = -buffer[j + i * n];
        buffer[j + i * n] = -t;
    };
    // The largest multiple of the tile size within n. For double and n = 100 it is 96, so the
    // tiled loops cover indices 0 to 95 and the loop after them takes rows 96 to 99.
    const std::size_t full = n - n % tile;
    for (std::size_t jb = 0; jb < full; jb += tile) {
        for (std::size_t ib = jb; ib < full; ib += tile) {
            for (std::size_t j = jb; j < jb + tile; ++j) {
                // A tile on the diagonal contains both halves of its pairs, so it starts just
                // below the diagonal. Tiles further down lie wholly in the lower triangle and are
                // taken in full.
                const std::size_t iStart = (ib == jb) ? j + 1 : ib;
                for (std::size_t i = iStart; i < ib + tile; ++i) swapNeg(i, j);
            }
        }
    }
    // The remaining rows and columns beyond the last whole tile.
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = std::max(full, j + 1); i < n; ++i) swapNeg(i, j);
    // The swaps above skip i == j, so the diagonal gets its sign change here.
    for (std::size_t i = 0; i < n; ++i) buffer[i + i * n] = -buffer[i + i * n];
}
template void blockTransposeSquare<float>(float*, std::size_t);
template void blockTransposeSquare<double>(double*, std::size_t);

// The real part is transposed and the imaginary part is transposed and negated, which together
// give the conjugate transpose. The column count serves as both dimensions, so A must be square.
void transposeSquareInPlace(krArray* A) {
    const std::size_t n = krGetN(A);
    krInPlaceBlockTranspose(A, krGetData(A), n, n);
    if (void* im = krGetImagData(A)) {
        if (krGetClassID(A) == krSINGLE_CLASS)
            blockTransposeSquare(static_cast<float*>(im), n);
        else
            blockTransposeSquare(static_cast<double*>(im), n);
    }
}

template <class R>
void warnIfSingular(R rcond) {
    // Zero is tested first because it is also below eps and has its own message. NaN fails both
    // comparisons and so reaches the last branch. For double, 1e-17 warns as nearly singular,
    // while 1e-15 is above 2^-52 (about 2.2e-16) and gives no warning.
    if (rcond == R(0)) {
        krWarningIdAndMsg("KORVEL:singularMatrix", 7);
    } else if (rcond < epsOf<R>()) {
        krWarningMsgIdAndTxt("KORVEL:nearlySingularMatrix",
                             "Matrix is close to singular or badly scaled.\n"
                             "         Results may be inaccurate. RCOND = %e.",
                             static_cast<double>(rcond));
    } else if (std::isnan(rcond)) {
        krWarningMsgIdAndTxt("KORVEL:illConditionedMatrix",
                             "Matrix is singular, close to singular or badly scaled.\n"
                             "         Results may be inaccurate. RCOND = NaN.");
    }
}
template void warnIfSingular<float>(float);
template void warnIfSingular<double>(double);

int matchFlagPair(const char* text, const char* keyword1, const char* keyword0) {
    // Null strings compare as empty. The casts to unsigned char are needed because std::tolower is
    // undefined for negative char values.
    auto same = [](const char* a, const char* b) {
        if (a == nullptr) a = "";
        if (b == nullptr) b = "";
        for (; *a && *b; ++a, ++b)
            if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
                return false;
        // The loop stops at the end of the shorter string, so the two match only if both have
        // ended. Thus "up" does not match "upper", as '\0' is compared with 'p'.
        return *a == *b;
    };
    if (same(text, keyword0)) return 0;
    if (same(text, keyword1)) return 1;
    return -1;
}

namespace {

// The text of a char array as a krMalloc'd string freed on scope exit.
KrBuffer<char> textOf(const krArray* A) { return KrBuffer<char>::adopt(krArray2String(A)); }

bool parseFlag(const krArray* A, const char* identifier, const char* word1, const char* word0,
               const char* notCharText, const char* badWordText) {
    // The type is checked before the conversion to text, so a non-char argument gets its own
    // message. The texts go through "%s" so that they are never taken as a format.
    if (!krIsChar(A)) krErrMsgIdAndTxt(identifier, "%s", notCharText);
    KrBuffer<char> text = textOf(A);
    const int match = matchFlagPair(text.get(), word1, word0);
    if (match < 0) krErrMsgIdAndTxt(identifier, "%s", badWordText);
    return match == 1;
}

}  // namespace

bool parsePermFlag(const krArray* A, const char* identifier) {
    return parseFlag(A, identifier, "matrix", "vector", "Permutation flag must be 'matrix' or'vector'.",
                     "Permutation flag must be 'matrix' or 'vector'.");
}

bool parseShapeFlag(const krArray* A, const char* identifier) {
    return parseFlag(A, identifier, "upper", "lower", "Shape flag must be 'upper' or 'lower'.",
                     "Shape flag must be 'upper' or 'lower'.");
}

// Only the fields named by the arguments are written, and a count other than 1 or 2 writes
// nothing, so the caller must set defaults in flags beforehand.
void parseFactorFlags(int count, int first, krArray** arguments, const char* identifier, FactorFlags& flags) {
    if (count == 1) {
        static const char* const kText =
            "Flag argument must be one of 'upper' or 'lower' or 'matrix' or 'vector'.";
        const krArray* A = arguments[first];
        if (!krIsChar(A)) krErrMsgIdAndTxt(identifier, "%s", kText);
        KrBuffer<char> text = textOf(A);
        // A single argument may be of either kind, so the shape words are tried first and then the
        // permutation words. For 'vector' the first match gives -1 and the second 0: matrix
        // becomes false and upper keeps its default.
        const int shape = matchFlagPair(text.get(), "upper", "lower");
        if (shape >= 0) {
            flags.upper = shape == 1;
            return;
        }
        const int perm = matchFlagPair(text.get(), "matrix", "vector");
        if (perm < 0) krErrMsgIdAndTxt(identifier, "%s", kText);
        flags.matrix = perm == 1;
    } else if (count == 2) {
        // With two arguments the order is fixed: shape first, then permutation.
        flags.upper = parseShapeFlag(arguments[first], identifier);
        flags.matrix = parsePermFlag(arguments[first + 1], identifier);
    }
}

double* ensureImag(krArray* A) {
    if (double* im = krGetPi(A)) return im;
    // A sparse array gets room for its full capacity, not just the entries in use, so that the
    // imaginary part stays as long as the real one if entries are added later.
    const std::size_t count = krIsSparse(A) ? krGetNzmax(A) : krGetNumberOfElements(A);
    auto* im = static_cast<double*>(krCallocExCheck(std::max<std::size_t>(count, 1), sizeof(double)));
    krSetPi(A, im);
    return krGetPi(A);
}

krArray* sparseEye(std::size_t m, std::size_t n) {
    const std::size_t k = std::min(m, n);
    krArray* S = krCreateSparse_730(m, n, k, krREAL);
    double* pr = krGetPr(S);
    std::size_t* ir = krGetIr(S);
    std::size_t* jc = krGetJc(S);
    for (std::size_t i = 0; i < k; ++i) {
        pr[i] = 1.0;
        ir[i] = i;
    }
    // Column j starts after the min(j, m) ones before it, so columns past the last row are empty.
    // For m = 2 and n = 4, jc becomes 0, 1, 2, 2, 2.
    for (std::size_t j = 0; j < n; ++j) jc[j] = std::min(j, m);
    jc[n] = k;
    return S;
}

bool isSparseHermitian(const krArray* A, std::size_t& bandwidth) {
    const std::size_t n = krGetN(A);
    const std::size_t* ir = krGetIr(A);
    const std::size_t* jc = krGetJc(A);
    const double* pr = krGetPr(A);
    const double* pi = krGetPi(A);
    // cursor[c] is the next unmatched entry of column c. Columns are visited in ascending order,
    // so with row indices sorted in each column, the entries above the diagonal of column r are
    // matched in stored order, and no search is needed. An entry left without a mirror is met when
    // its own column is reached and fails there.
    KrBuffer<std::size_t> cursor(n + 1);
    std::copy(jc, jc + n + 1, cursor.get());
    bandwidth = 0;
    for (std::size_t c = 0; c < n; ++c) {
        for (std::size_t k = cursor[c]; k < jc[c + 1]; ++k) {
            const std::size_t r = ir[k];
            if (r == c) continue;
            // The mirror (c, r) must be the next unvisited entry of column r.
            const std::size_t mk = cursor[r];
            if (mk >= jc[r + 1] || ir[mk] != c) return false;
            // NaN differs from itself, so a NaN off the diagonal also makes the result false.
            if (pr[mk] != pr[k]) return false;
            if (pi && pi[mk] != -pi[k]) return false;
            // Marks the mirror as done, so the loop over column r will start after it. With
            // entries (2, 0) and (0, 2), column 0 advances cursor[2] and sets bandwidth to 2. When
            // the function returns false, bandwidth covers just the pairs met so far.
            ++cursor[r];
            if (r > c) bandwidth = std::max(bandwidth, r - c);
        }
    }
    return true;
}

namespace {
template <class R>
bool hessenbergPart(const R* d, std::size_t m, std::size_t n) {
    // Written as j + 2 < m because m - 2 would wrap around for m below 2. For m = 4, column 0
    // checks rows 2 and 3, column 1 checks row 3, and later columns have nothing to check.
    for (std::size_t j = 0; j + 2 < m && j < n; ++j)
        if (!allZero<R>(d + j * m + j + 2, nullptr, m - j - 2)) return false;
    return true;
}

// Exact test, real part first; the real diagonal is compared with itself so
// that a NaN anywhere in the real part makes the matrix not Hermitian.
template <class R>
bool hermitianOf(const R* re, const R* im, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j)
        if (!(re[j + j * n] == re[j + j * n])) return false;
    if (!allMirrorPairs(n, re, Mirror::Equal)) return false;
    if (!im) return true;
    // A Hermitian diagonal is real, so an imaginary part there must be zero. NaN != 0 is true, so
    // NaN is rejected too.
    for (std::size_t j = 0; j < n; ++j)
        if (im[j + j * n] != R(0)) return false;
    return allMirrorPairs(n, im, Mirror::Negated);
}
}  // namespace

bool isUpperHessenberg(const krArray* A) {
    const std::size_t n = krGetN(A);
    const std::size_t m = krGetM(A);
    const bool single = krGetClassID(A) == krSINGLE_CLASS;
    for (void* part : {krGetData(A), krGetImagData(A)}) {
        if (part == nullptr) continue;
        const bool ok = single ? hessenbergPart(static_cast<const float*>(part), m, n)
                               : hessenbergPart(static_cast<const double*>(part), m, n);
        if (!ok) return false;
    }
    return true;
}

bool isHermitian(const krArray* A) {
    const std::size_t n = krGetN(A);
    if (krGetM(A) != n) return false;
    if (krGetClassID(A) == krSINGLE_CLASS)
        return hermitianOf(static_cast<const float*>(krGetData(A)), static_cast<const float*>(krGetImagData(A)), n);
    return hermitianOf(static_cast<const double*>(krGetData(A)), static_cast<const double*>(krGetImagData(A)), n);
}

// ------------------------------------------------------------ calls by name

bool isErrorBinding(const Kfunction_handle* binding) {
    // The cast needs the complete class, which the header only forward-declares. A null binding
    // gives false.
    return dynamic_cast<const Kfh_error*>(binding) != nullptr;
}

namespace {
// Enters a cycle bin of the dispatcher's counter while it is enabled.
class CycleBin {
public:
    explicit CycleBin(int bin) {
        if (Kdispatcher::md_counter.isEnabled()) handle_ = Kdispatcher::md_counter.privateEnterBin(bin);
    }
    ~CycleBin() {
        // Tests the stored handle and not isEnabled(), so a bin that was entered is left even if
        // the counter has been switched off meanwhile.
        if (handle_ >= 0) Kdispatcher::md_counter.privateRevertBin(handle_);
    }
    // A copy would revert the same handle a second time.
    CycleBin(const CycleBin&) = delete;
    CycleBin& operator=(const CycleBin&) = delete;

private:
    int handle_ = -1;
};
}  // namespace

Kfunction_handle* lookupBinding(int cachedIndex, const char* name, int nrhs, krArray** prhs, int* outIndex) {
    CycleBin bin(9);
    Kdispatcher* dispatcher = Kdispatcher::pDMain;
    int index = cachedIndex;
    // An index of zero or less means that none is cached, so the name is resolved in the scope of
    // the currently executing function.
    const bool resolved = cachedIndex <= 0;
    if (resolved) {
        Kscope* scope = GetCurrentlyExecutingFunctionScope();
        const int interned = dispatcher->add_name(name, NameHashes_none);
        const int function = dispatcher->set_hfuncname_to_funcidx(interned);
        index = dispatcher->get_binding(scope, function);
    }
    Kfunction_handle* binding = dispatcher->lookup_binding(index, nrhs, prhs);
    // The index is handed back only when it was resolved here and did not lead to an error
    // binding, so a caller never caches a failed lookup.
    if (resolved && outIndex != nullptr && !isErrorBinding(binding)) *outIndex = index;
    return binding;
}

int callByName(int cachedIndex, const char* name, int nlhs, krArray** plhs, int nrhs, krArray** prhs,
               bool* outLanguageFn) {
    // Starts as the cached index, so the return value is unchanged when lookupBinding stores
    // nothing.
    int index = cachedIndex;
    Kfunction_handle* binding = lookupBinding(cachedIndex, name, nrhs, prhs, &index);
    {
        // The inner scope ends bin 22 right after the dispatch, also when the dispatch throws. Bin
        // 9 was already left when lookupBinding returned.
        CycleBin bin(22);
        binding->dispatch(nlhs, plhs, nrhs, prhs);
    }
    if (outLanguageFn != nullptr) *outLanguageFn = dynamic_cast<Kfh_Korvel_fn*>(binding) != nullptr;
    return index;
}

// ---------------------------------------------------------- rank warning

void warnRankDeficient(const LeastSquaresInfo& info) {
    // The negated comparison also returns quietly when either rank is NaN.
    if (!(info.fullRank > info.rank)) return;
    const int rank = static_cast<int>(info.rank);
    // NaN gets a fixed text because its printed form under %e varies between C libraries.
    if (std::isnan(info.tol)) {
        krWarningMsgIdAndTxt("KORVEL:rankDeficientMatrix", "Rank deficient, rank = %d,  tol = NaN.", rank);
    } else {
        krWarningMsgIdAndTxt("KORVEL:rankDeficientMatrix", "Rank deficient, rank = %d,  tol = %13.4e.", rank,
                             info.tol);
    }
}

}  // namespace korvel::numfactor
