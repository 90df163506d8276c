// Arrays: creation, queries, copies, conversions, cells and structures.
//
// Full arrays keep their elements column-major in the real block and, when
// complex, the imaginary block. Sparse arrays keep compressed columns: row
// indices and values for nzmax entries and n+1 column starts. The blocks
// sit in a Data record that shared-data copies share.
//
// Outside code may replace blocks and change dimensions freely, so every
// algorithm here that walks the storage first checks that it covers what
// the dimensions claim and raises instead of reading past it.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include <emmintrin.h>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal.h"

using namespace korvel::kr;
using namespace korvel::kr::detail;

namespace {

// ------------------------------------------------------------ class facts
const char* const kClassNames[] = {
    "unknown", "cell",  "struct", "logical", "char",   "void",   "double", "single",          "int8",   "uint8",
    "int16",   "uint16", "int32",  "uint32",  "int64",  "uint64", "function_handle", "opaque", "object"};

bool isNumericClass(krClassID c) { return c >= krDOUBLE_CLASS && c <= krUINT64_CLASS; }
bool hasData(krClassID c) { return isNumericClass(c) || c == krLOGICAL_CLASS || c == krCHAR_CLASS; }
bool isStructLike(const Array& a) { return a.cls == krSTRUCT_CLASS || a.cls == krOBJECT_CLASS; }

// The bytes of one element of data (dataElementBytes answers it outside).
constexpr std::size_t dataBytes(krClassID c) {
  switch (c) {
    case krLOGICAL_CLASS:
    case krINT8_CLASS:
    case krUINT8_CLASS:
      return 1;
    case krCHAR_CLASS:
    case krINT16_CLASS:
    case krUINT16_CLASS:
      return 2;
    case krSINGLE_CLASS:
    case krINT32_CLASS:
    case krUINT32_CLASS:
      return 4;
    case krDOUBLE_CLASS:
    case krINT64_CLASS:
    case krUINT64_CLASS:
      return 8;
    default:
      return 0;
  }
}

std::size_t elementSize(krClassID c) {
  const std::size_t data = dataBytes(c);
  return data ? data : sizeof(krArray*);
}

// Every class's elements pass through long double, which holds each int64 and
// uint64 value exactly.
long double load(krClassID c, const void* p, std::size_t i) {
  switch (c) {
    case krDOUBLE_CLASS: return static_cast<const double*>(p)[i];
    case krSINGLE_CLASS: return static_cast<const float*>(p)[i];
    case krLOGICAL_CLASS: return static_cast<const krLogical*>(p)[i] ? 1 : 0;
    case krCHAR_CLASS: return static_cast<const krChar*>(p)[i];
    case krINT8_CLASS: return static_cast<const int8_t*>(p)[i];
    case krUINT8_CLASS: return static_cast<const uint8_t*>(p)[i];
    case krINT16_CLASS: return static_cast<const int16_t*>(p)[i];
    case krUINT16_CLASS: return static_cast<const uint16_t*>(p)[i];
    case krINT32_CLASS: return static_cast<const int32_t*>(p)[i];
    case krUINT32_CLASS: return static_cast<const uint32_t*>(p)[i];
    case krINT64_CLASS: return static_cast<const int64_t*>(p)[i];
    case krUINT64_CLASS: return static_cast<const uint64_t*>(p)[i];
    default: return 0;
  }
}

// Integers round half away from zero and saturate; NaN becomes 0.
template <class T>
T toInteger(long double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v <= static_cast<long double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v >= static_cast<long double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

void store(krClassID c, void* p, std::size_t i, long double v) {
  switch (c) {
    case krDOUBLE_CLASS: static_cast<double*>(p)[i] = static_cast<double>(v); break;
    case krSINGLE_CLASS: static_cast<float*>(p)[i] = static_cast<float>(v); break;
    case krLOGICAL_CLASS: static_cast<krLogical*>(p)[i] = v != 0; break;
    case krCHAR_CLASS: static_cast<krChar*>(p)[i] = toInteger<uint16_t>(v); break;
    case krINT8_CLASS: static_cast<int8_t*>(p)[i] = toInteger<int8_t>(v); break;
    case krUINT8_CLASS: static_cast<uint8_t*>(p)[i] = toInteger<uint8_t>(v); break;
    case krINT16_CLASS: static_cast<int16_t*>(p)[i] = toInteger<int16_t>(v); break;
    case krUINT16_CLASS: static_cast<uint16_t*>(p)[i] = toInteger<uint16_t>(v); break;
    case krINT32_CLASS: static_cast<int32_t*>(p)[i] = toInteger<int32_t>(v); break;
    case krUINT32_CLASS: static_cast<uint32_t*>(p)[i] = toInteger<uint32_t>(v); break;
    case krINT64_CLASS: static_cast<int64_t*>(p)[i] = toInteger<int64_t>(v); break;
    case krUINT64_CLASS: static_cast<uint64_t*>(p)[i] = toInteger<uint64_t>(v); break;
    default: break;
  }
}

bool isZero(krClassID c, const void* p, std::size_t i) { return load(c, p, i) == 0; }

// ------------------------------------------------------------ basic checks
Array& ref(krArray* a) {
  if (!a) raiseId("KORVEL:nullArray", "A null array was passed to the array library.");
  return *impl(a);
}
const Array& ref(const krArray* a) { return ref(const_cast<krArray*>(a)); }

std::size_t mulOrRaise(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) raiseNumbered(18);
  return r;
}

std::size_t countOf(const std::vector<std::size_t>& dims) {
  std::size_t n = 1;
  for (std::size_t d : dims) n = mulOrRaise(n, d);
  return n;
}

// Saturating count for dimensions that outside code set without a check.
std::size_t countSaturated(const std::vector<std::size_t>& dims) {
  std::size_t n = 1;
  for (std::size_t d : dims)
    if (__builtin_mul_overflow(n, d, &n)) return SIZE_MAX;
  return n;
}

std::vector<std::size_t> normalDims(std::size_t ndim, const std::size_t* dims) {
  // No dimensions at all make a 0-by-0 array, a single one a column.
  if (ndim == 0) return {0, 0};
  if (!dims) raiseId("KORVEL:nullPointer", "Dimensions are missing.");
  std::vector<std::size_t> out(dims, dims + ndim);
  if (out.size() == 1) out.push_back(1);
  while (out.size() > 2 && out.back() == 1) out.pop_back();
  return out;
}

// normalDims without an allocation for the usual few dimensions: what the
// creation calls give createFull.
class NormalDims {
public:
  NormalDims(std::size_t ndim, const std::size_t* dims) {
    if (ndim == 0 || ndim > kFew) {
      many_ = normalDims(ndim, dims);
      view_ = many_;
      return;
    }
    if (!dims) raiseId("KORVEL:nullPointer", "Dimensions are missing.");
    std::size_t n = ndim;
    std::copy(dims, dims + n, few_);
    if (n == 1) few_[n++] = 1;
    while (n > 2 && few_[n - 1] == 1) --n;
    view_ = std::span<const std::size_t>(few_, n);
  }
  NormalDims(const NormalDims&) = delete;
  NormalDims& operator=(const NormalDims&) = delete;
  operator std::span<const std::size_t>() const { return view_; }

private:
  static constexpr std::size_t kFew = 16;
  std::size_t few_[kFew];
  std::vector<std::size_t> many_;
  std::span<const std::size_t> view_;
};

std::vector<std::size_t> dims700(int ndim, const int* dims) {
  std::vector<std::size_t> d;
  if (ndim > 0 && !dims) raiseId("KORVEL:nullPointer", "Dimensions are missing.");
  for (int k = 0; k < ndim; ++k) d.push_back(dims[k] < 0 ? 0 : static_cast<std::size_t>(dims[k]));
  return normalDims(d.size(), d.data());
}

std::size_t nonNegative(int v) { return v < 0 ? 0 : static_cast<std::size_t>(v); }

std::size_t numel(const Array& a) { return countSaturated(a.dims); }
// Whether it has an element at all: no dimension is 0 (told without
// multiplying them, as a scalar's reader asks for each one it reads).
bool hasElements(const Array& a) {
  for (std::size_t d : a.dims)
    if (d == 0) return false;
  return true;
}
std::size_t rows(const Array& a) { return a.dims[0]; }
std::size_t cols(const Array& a) {
  std::size_t n = 1;
  for (std::size_t k = 1; k < a.dims.size(); ++k)
    if (__builtin_mul_overflow(n, a.dims[k], &n)) return SIZE_MAX;
  return n;
}

const void* block(const Array& a, Slot s) { return a.data ? a.data->block[s] : nullptr; }
bool complexData(const Array& a) { return block(a, kImag) != nullptr; }

[[noreturn]] void badStorage() {
  raiseId("KORVEL:badStorage", "The array's data does not cover its dimensions.");
}

// A full array whose blocks hold every element.
void requireFull(const Array& a) {
  std::size_t need = 0;
  if (__builtin_mul_overflow(numel(a), elementSize(a.cls), &need)) badStorage();
  if (need == 0) return;
  if (!a.data || !a.data->block[kReal] || a.data->bytes[kReal] < need) badStorage();
  if (a.data->block[kImag] && a.data->bytes[kImag] < need) badStorage();
}

// A sparse array whose column starts, rows and values agree; gives the
// number of stored entries.
std::size_t requireSparse(const Array& a) {
  if (!a.data || a.dims.size() != 2) badStorage();
  const Data& d = *a.data;
  std::size_t n = cols(a), m = rows(a);
  if (n == SIZE_MAX || !d.block[kStarts] || d.bytes[kStarts] / sizeof(std::size_t) < n + 1) badStorage();
  const std::size_t* jc = static_cast<const std::size_t*>(d.block[kStarts]);
  if (jc[0] != 0) badStorage();
  for (std::size_t j = 0; j < n; ++j)
    if (jc[j + 1] < jc[j]) badStorage();
  std::size_t nnz = jc[n];
  if (nnz == 0) return 0;
  std::size_t es = elementSize(a.cls);
  if (nnz > d.nzmax || !d.block[kRows] || !d.block[kReal] || d.bytes[kRows] / sizeof(std::size_t) < nnz ||
      d.bytes[kReal] / es < nnz || (d.block[kImag] && d.bytes[kImag] / es < nnz))
    badStorage();
  const std::size_t* ir = static_cast<const std::size_t*>(d.block[kRows]);
  for (std::size_t k = 0; k < nnz; ++k)
    if (ir[k] >= m) badStorage();
  return nnz;
}

// --------------------------------------------------------------- lifetime
// Arrays are built unregistered and become visible (live count, scope) only
// when whole, so a failure half way leaks nothing.
struct Building {
  Array* a = new Array;
  ~Building() {
    if (a) destroyTree(a);
  }
  static void destroyTree(Array* a) {
    for (Array* c : a->elements)
      if (c) {
        c->parent = nullptr;
        destroyTree(c);
        noteDestroyed(c);
      }
    delete a;
  }
  Array* done() {
    noteCreated(a);
    return std::exchange(a, nullptr);
  }
};

// Small full arrays (a scalar result, an argument, a name a module hands
// to a function it calls back once per member listed) are made and dropped
// at every call of a module. A dropped one is kept for the next, per thread
// (in its state, see internal.h), with its storage block, which stays
// registered to it: made again, it costs no allocation at all. Only arrays
// that are nobody's any more are kept: no shared data, no imaginary part,
// nothing outside code hung on them. Under AddressSanitizer every array is
// freed, so that a use after its end is still seen.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepSmallArrays = false;
#else
constexpr bool kKeepSmallArrays = true;
#endif
// (Room for a name of 32 characters; eight kept cost a thread 512 bytes.)
constexpr std::size_t kSmallArrayBytes = 64;

void freeArray(Array* a) noexcept { delete a; }

// Keeps a dropped array for reuse when it is of the small kind (settled
// when it was made: see Array::reusable) and nothing shares its data any
// more; false when it is not, or the thread keeps no more.
bool keepSpare(ThreadState& t, Array* a) noexcept {
  if (!kKeepSmallArrays || !a->reusable || a->data.use_count() != 1) return false;
  if (t.spareArrayCount == kSpareArrays || t.closed) return false;
  if (!t.guarded) guardThreadState(t);
  t.spareArrays[t.spareArrayCount++] = a;
  return true;
}

// A kept array whose block has exactly `bytes` (as allocateSlot records
// them), taken off the shelf, the newest first; null when none has. One
// whose block was taken from it since (a krFree or krRealloc of a pointer
// it once handed out) no longer qualifies and is freed. Nothing else of a
// kept array can change: it is nobody's, and only the block registry still
// knows its block.
Array* takeSpare(ThreadState& t, std::size_t bytes) noexcept {
  for (std::size_t k = t.spareArrayCount; k-- > 0;) {
    Array* const a = t.spareArrays[k];
    // (A block freed leaves 0 bytes recorded.)
    const std::size_t has = a->data->bytes[kReal];
    if (has != bytes && has - 1 < kSmallArrayBytes) continue;
    t.spareArrays[k] = t.spareArrays[--t.spareArrayCount];
    if (has == bytes) return a;
    freeArray(a);
  }
  return nullptr;
}

// An array without elements dropped: kept for reuse or freed.
inline void destroyLeaf(Array* a) noexcept {
  ThreadState& t = ownThreadState();
  noteDestroyed(t, a);
  if (keepSpare(t, a)) return;
  delete a;
}

void destroy(Array* a) {
  for (Array* c : a->elements)
    if (c) {
      c->parent = nullptr;
      destroy(c);
    }
  destroyLeaf(a);
}

// A child joins its parent: it leaves the live count's scope record, since
// the parent now answers for it.
void adopt(Array* parent, Array* child) {
  child->parent = parent;
  leaveScope(child);
}

void resizeElements(Array& a, std::size_t count) {
  std::size_t bytes;
  if (__builtin_mul_overflow(count, sizeof(Array*), &bytes)) raiseNumbered(18);
  // The element list obeys the failure injection and the limit like any
  // other storage.
  void* probe = rawAllocate(bytes, false);
  if (!probe) raiseNumbered(18);
  rawFree(probe);
  try {
    a.elements.assign(count, nullptr);
  } catch (const std::bad_alloc&) {
    raiseNumbered(18);
  } catch (const std::length_error&) {
    raiseNumbered(18);
  }
}

// The array made again, taken off the shelf, in its caller's record;
// freed when that cannot be.
[[gnu::noinline]] void recordMadeAgain(ThreadState& t, Array* a) {
  try {
    noteCreated(t, a);
  } catch (...) {
    freeArray(a);
    throw;
  }
}

// The newest kept array made again as an m-by-n real array of the class,
// its block of `bytes` (as allocateSlot records them), where that costs
// neither a look further along the shelf nor an allocation nor an
// allocation's count: a scalar result, made once per call or per link
// listed. Null for the general way. (Only full arrays are kept: their
// nzmax is 0 and stays so.)
inline Array* madeAgainAtOnce(ThreadState& t, krClassID cls, std::size_t m, std::size_t n, std::size_t bytes,
                              bool zero) {
  const std::size_t count = t.spareArrayCount;
  if (!kKeepSmallArrays || count == 0) return nullptr;
  Array* const a = t.spareArrays[count - 1];
  if (a->data->bytes[kReal] != bytes || a->dims.size() != 2 || !allocationsUnwatched()) return nullptr;
  t.spareArrayCount = count - 1;
  a->cls = cls;
  a->global = false;
  a->userBits = 0;
  a->dims[0] = m;
  a->dims[1] = n;
  a->dims700.clear();
  if (zero) std::memset(a->data->block[kReal], 0, bytes);
  if (!noteCreatedInPlaceKept(t, a)) recordMadeAgain(t, a);
  return a;
}

// A kept array made again as a small real array of the class and
// dimensions, its block of `bytes`, looked for along the shelf; null when
// none is kept with such a block.
[[gnu::noinline]] Array* madeAgain(ThreadState& t, krClassID cls, std::span<const std::size_t> dims,
                                   std::size_t bytes, bool zero) {
  if (!kKeepSmallArrays || t.spareArrayCount == 0) return nullptr;
  Array* const a = takeSpare(t, bytes);
  if (!a) return nullptr;
  if (allocationRefused(bytes)) {
    freeArray(a);
    raiseNumbered(18);
  }
  a->cls = cls;
  a->global = false;
  a->userBits = 0;
  a->dims.assign(dims.begin(), dims.end());
  a->dims700.clear();
  if (zero) std::memset(a->data->block[kReal], 0, bytes);
  recordMadeAgain(t, a);
  return a;
}

[[gnu::noinline]] Array* createAfresh(krClassID cls, std::span<const std::size_t> dims, bool complex,
                                      std::size_t bytes, bool zero) {
  Building b;
  Array& a = *b.a;
  a.cls = cls;
  a.dims.assign(dims.begin(), dims.end());
  a.data = std::make_shared<Data>();
  allocateSlot(*a.data, kReal, bytes, zero);
  if (complex) allocateSlot(*a.data, kImag, bytes, zero);
  a.reusable = !complex && bytes <= kSmallArrayBytes;
  return b.done();
}

Array* createFull(krClassID cls, std::span<const std::size_t> dims, krComplexity cx, bool zero) {
  if (!hasData(cls)) raiseId("KORVEL:wrongClass", "Cannot create a numeric array of class %d.", static_cast<int>(cls));
  std::size_t count = 1;
  for (std::size_t d : dims) count = mulOrRaise(count, d);
  const std::size_t bytes = mulOrRaise(count, elementSize(cls));
  const bool complex = cx == krCOMPLEX && isNumericClass(cls);
  if (!complex && bytes <= kSmallArrayBytes) {
    // (A block of no bytes is recorded as one of 1.)
    const std::size_t recorded = bytes == 0 ? 1 : bytes;
    ThreadState& t = ownThreadState();
    if (dims.size() == 2)
      if (Array* a = madeAgainAtOnce(t, cls, dims[0], dims[1], recorded, zero)) return a;
    if (Array* a = madeAgain(t, cls, dims, recorded, zero)) return a;
  }
  return createAfresh(cls, dims, complex, bytes, zero);
}

// A real 1-by-1 array of the class, its element not set: a scalar result
// (made once per call, or per link listed) without the general path's
// reckoning of its size; made again from the newest kept array in the
// caller's own frame, and the other ways in a call of their own.
[[gnu::noinline]] Array* createScalarSlowly(ThreadState& t, krClassID cls) {
  static constexpr std::size_t kOneByOne[] = {1, 1};
  const std::size_t bytes = dataBytes(cls);
  if (Array* a = madeAgain(t, cls, kOneByOne, bytes, false)) return a;
  return createAfresh(cls, kOneByOne, false, bytes, false);
}

[[gnu::always_inline]] inline Array* createScalar(krClassID cls) {
  ThreadState& t = ownThreadState();
  if (Array* a = madeAgainAtOnce(t, cls, 1, 1, dataBytes(cls), false)) return a;
  return createScalarSlowly(t, cls);
}

Array* createFull(krClassID cls, std::initializer_list<std::size_t> dims, krComplexity cx, bool zero) {
  return createFull(cls, std::span<const std::size_t>(dims.begin(), dims.size()), cx, zero);
}

Array* createSparse(krClassID cls, std::size_t m, std::size_t n, std::size_t nzmax, krComplexity cx) {
  Building b;
  Array& a = *b.a;
  a.cls = cls;
  a.sparse = true;
  a.dims = {m, n};
  if (nzmax == 0) nzmax = 1;
  a.data = std::make_shared<Data>();
  a.data->nzmax = nzmax;
  std::size_t es = elementSize(cls);
  allocateSlot(*a.data, kReal, mulOrRaise(nzmax, es), true);
  if (cx == krCOMPLEX && cls == krDOUBLE_CLASS) allocateSlot(*a.data, kImag, mulOrRaise(nzmax, es), true);
  allocateSlot(*a.data, kRows, mulOrRaise(nzmax, sizeof(std::size_t)), true);
  if (n == SIZE_MAX) raiseNumbered(18);
  allocateSlot(*a.data, kStarts, mulOrRaise(n + 1, sizeof(std::size_t)), true);
  return b.done();
}

Array* createCell(std::vector<std::size_t> dims) {
  Building b;
  b.a->cls = krCELL_CLASS;
  b.a->dims = std::move(dims);
  resizeElements(*b.a, countOf(b.a->dims));
  return b.done();
}

Array* createStruct(std::vector<std::size_t> dims, int nfields, const char** names) {
  Building b;
  Array& a = *b.a;
  a.cls = krSTRUCT_CLASS;
  a.dims = std::move(dims);
  if (nfields < 0) nfields = 0;
  if (nfields > 0 && !names) raiseId("KORVEL:nullPointer", "Field names are missing.");
  // Names from a file or a message (a compound type's members) may be many:
  // each is checked against an ordered set of those before it, not a scan
  // of all of them.
  std::set<std::string_view> seen;
  for (int f = 0; f < nfields; ++f) {
    if (!names[f] || !*names[f]) raiseId("KORVEL:invalidFieldName", "Field names must not be empty.");
    if (!seen.insert(names[f]).second) raiseId("KORVEL:duplicateFieldName", "Duplicate field name \"%s\".", names[f]);
    a.fields.emplace_back(names[f]);
  }
  resizeElements(a, mulOrRaise(countOf(a.dims), a.fields.size()));
  return b.done();
}

Array* copyTree(const Array& src, bool shareData);

// Copies the elements of a cell or structure into a built array.
void copyElements(Array& to, const Array& src) {
  resizeElements(to, src.elements.size());
  for (std::size_t k = 0; k < src.elements.size(); ++k)
    if (src.elements[k]) {
      to.elements[k] = copyTree(*src.elements[k], false);
      adopt(&to, to.elements[k]);
    }
}

Array* copyTree(const Array& src, bool shareData) {
  Building b;
  Array& a = *b.a;
  a.cls = src.cls;
  a.sparse = src.sparse;
  a.global = src.global;
  a.userBits = src.userBits;
  a.className = src.className;
  a.reusable = src.reusable;
  a.dims = src.dims;
  a.fields = src.fields;
  if (src.data) {
    if (shareData) {
      a.data = src.data;
    } else {
      a.data = std::make_shared<Data>();
      a.data->nzmax = src.data->nzmax;
      for (int s = 0; s < kSlots; ++s)
        if (src.data->block[s]) {
          void* p = allocateSlot(*a.data, static_cast<Slot>(s), src.data->bytes[s], false);
          std::memcpy(p, src.data->block[s], src.data->bytes[s]);
        }
    }
  }
  copyElements(a, src);
  return b.done();
}

// ----------------------------------------------------------- conversions
[[noreturn]] void notConvertible(const Array& a, krClassID to) {
  raiseId("KORVEL:wrongClass", "Cannot convert an array of class %s to class %s.", krGetClassName(&a),
          to >= 0 && to <= krOBJECT_CLASS ? kClassNames[to] : "unknown");
}

Array* sparseToFull(const Array& a) {
  std::size_t nnz = requireSparse(a);
  Array* out = createFull(a.cls, a.dims, complexData(a) ? krCOMPLEX : krREAL, true);
  const Data& d = *a.data;
  const std::size_t* ir = static_cast<const std::size_t*>(d.block[kRows]);
  const std::size_t* jc = static_cast<const std::size_t*>(d.block[kStarts]);
  std::size_t m = rows(a), n = cols(a), es = elementSize(a.cls);
  auto* re = static_cast<unsigned char*>(out->data->block[kReal]);
  auto* im = static_cast<unsigned char*>(out->data->block[kImag]);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = jc[j]; k < jc[j + 1] && k < nnz; ++k) {
      std::size_t at = (j * m + ir[k]) * es;
      std::memcpy(re + at, static_cast<const unsigned char*>(d.block[kReal]) + k * es, es);
      if (im) std::memcpy(im + at, static_cast<const unsigned char*>(d.block[kImag]) + k * es, es);
    }
  return out;
}

// Full to sparse: logical stays logical, every other class becomes double.
Array* fullToSparse(const Array& a) {
  if (!hasData(a.cls)) notConvertible(a, krDOUBLE_CLASS);
  if (a.dims.size() != 2) raiseId("KORVEL:sparseND", "Sparse arrays must be two-dimensional.");
  requireFull(a);
  krClassID to = a.cls == krLOGICAL_CLASS ? krLOGICAL_CLASS : krDOUBLE_CLASS;
  std::size_t m = rows(a), n = cols(a), total = numel(a);
  const void* re = block(a, kReal);
  const void* im = block(a, kImag);
  std::size_t nnz = 0;
  for (std::size_t i = 0; i < total; ++i)
    if (!isZero(a.cls, re, i) || (im && !isZero(a.cls, im, i))) ++nnz;
  Array* out = createSparse(to, m, n, nnz, im ? krCOMPLEX : krREAL);
  Data& d = *out->data;
  auto* ir = static_cast<std::size_t*>(d.block[kRows]);
  auto* jc = static_cast<std::size_t*>(d.block[kStarts]);
  std::size_t k = 0;
  for (std::size_t j = 0; j < n; ++j) {
    jc[j] = k;
    for (std::size_t i = 0; i < m; ++i) {
      std::size_t at = j * m + i;
      if (isZero(a.cls, re, at) && !(im && !isZero(a.cls, im, at))) continue;
      ir[k] = i;
      store(to, d.block[kReal], k, load(a.cls, re, at));
      if (im) store(to, d.block[kImag], k, load(a.cls, im, at));
      ++k;
    }
  }
  jc[n] = k;
  return out;
}

void checkLogicalTarget(const Array& a, krClassID to, const void* re, std::size_t count) {
  if (to != krLOGICAL_CLASS && to != krCHAR_CLASS) return;
  if (complexData(a) && isNumericClass(a.cls))
    raiseId("KORVEL:complexConversion", "Complex values cannot be converted to %s.", kClassNames[to]);
  if (to == krLOGICAL_CLASS && (a.cls == krDOUBLE_CLASS || a.cls == krSINGLE_CLASS))
    for (std::size_t i = 0; i < count; ++i)
      if (std::isnan(load(a.cls, re, i)))
        raiseId("KORVEL:nanToLogical", "NaN values cannot be converted to logicals.");
}

Array* converted(const Array& a, krClassID to) {
  if (!hasData(a.cls) || !hasData(to)) notConvertible(a, to);
  bool cx = complexData(a) && isNumericClass(to);
  if (a.sparse) {
    std::size_t nnz = requireSparse(a);
    if (to == krDOUBLE_CLASS || to == krLOGICAL_CLASS) {
      checkLogicalTarget(a, to, block(a, kReal), nnz);
      Array* out = createSparse(to, rows(a), cols(a), a.data->nzmax, cx ? krCOMPLEX : krREAL);
      Data& d = *out->data;
      std::memcpy(d.block[kRows], a.data->block[kRows], nnz * sizeof(std::size_t));
      std::memcpy(d.block[kStarts], a.data->block[kStarts], (cols(a) + 1) * sizeof(std::size_t));
      for (std::size_t k = 0; k < nnz; ++k) {
        store(to, d.block[kReal], k, load(a.cls, a.data->block[kReal], k));
        if (cx) store(to, d.block[kImag], k, load(a.cls, a.data->block[kImag], k));
      }
      return out;
    }
    Array* full = sparseToFull(a);
    try {
      Array* out = converted(*full, to);
      destroy(full);
      return out;
    } catch (...) {
      destroy(full);
      throw;
    }
  }
  requireFull(a);
  std::size_t total = numel(a);
  checkLogicalTarget(a, to, block(a, kReal), total);
  Array* out = createFull(to, a.dims, cx ? krCOMPLEX : krREAL, false);
  for (std::size_t i = 0; i < total; ++i) {
    store(to, out->data->block[kReal], i, load(a.cls, block(a, kReal), i));
    if (cx) store(to, out->data->block[kImag], i, load(a.cls, block(a, kImag), i));
  }
  return out;
}

// ----------------------------------------------------------- transposes
void transposeBytes(const unsigned char* src, unsigned char* dst, std::size_t m, std::size_t n, std::size_t es) {
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < m; ++i) std::memcpy(dst + (i * n + j) * es, src + (j * m + i) * es, es);
}

Array* transposed(const Array& a) {
  if (a.dims.size() != 2) raiseId("KORVEL:transposeND", "Transpose is defined for two-dimensional arrays only.");
  std::size_t m = rows(a), n = cols(a);
  if (a.sparse) {
    std::size_t nnz = requireSparse(a);
    bool cx = complexData(a);
    Array* out = createSparse(a.cls, n, m, nnz, cx ? krCOMPLEX : krREAL);
    const Data& s = *a.data;
    Data& d = *out->data;
    const auto* sir = static_cast<const std::size_t*>(s.block[kRows]);
    const auto* sjc = static_cast<const std::size_t*>(s.block[kStarts]);
    auto* ir = static_cast<std::size_t*>(d.block[kRows]);
    auto* jc = static_cast<std::size_t*>(d.block[kStarts]);
    std::size_t es = elementSize(a.cls);
    for (std::size_t k = 0; k < nnz; ++k) ++jc[sir[k] + 1];
    for (std::size_t i = 0; i < m; ++i) jc[i + 1] += jc[i];
    std::vector<std::size_t> next(jc, jc + m);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = sjc[j]; k < sjc[j + 1]; ++k) {
        std::size_t at = next[sir[k]]++;
        ir[at] = j;
        std::memcpy(static_cast<unsigned char*>(d.block[kReal]) + at * es,
                    static_cast<const unsigned char*>(s.block[kReal]) + k * es, es);
        if (cx)
          std::memcpy(static_cast<unsigned char*>(d.block[kImag]) + at * es,
                      static_cast<const unsigned char*>(s.block[kImag]) + k * es, es);
      }
    return out;
  }
  if (hasData(a.cls)) {
    requireFull(a);
    Array* out = createFull(a.cls, {n, m}, complexData(a) ? krCOMPLEX : krREAL, false);
    std::size_t es = elementSize(a.cls);
    for (Slot s : {kReal, kImag})
      if (block(a, s))
        transposeBytes(static_cast<const unsigned char*>(block(a, s)),
                       static_cast<unsigned char*>(out->data->block[s]), m, n, es);
    out->userBits = a.userBits;
    return out;
  }
  if (a.cls == krCELL_CLASS || isStructLike(a)) {
    std::size_t nf = a.cls == krCELL_CLASS ? 1 : a.fields.size();
    if (a.elements.size() != numel(a) * nf) badStorage();
    Building b;
    Array& out = *b.a;
    out.cls = a.cls;
    out.className = a.className;
    out.fields = a.fields;
    out.dims = {n, m};
    resizeElements(out, a.elements.size());
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t f = 0; f < nf; ++f) {
          const Array* c = a.elements[(j * m + i) * nf + f];
          if (!c) continue;
          Array*& slot = out.elements[(i * n + j) * nf + f];
          slot = copyTree(*c, false);
          adopt(&out, slot);
        }
    return b.done();
  }
  raiseId("KORVEL:wrongClass", "Cannot transpose an array of class %s.", krGetClassName(&a));
}

// ------------------------------------------------------- cells and fields
bool isAncestor(const Array* candidate, const Array* of) {
  for (const Array* p = of; p; p = p->parent)
    if (p == candidate) return true;
  return false;
}

void setElement(Array& parent, std::size_t index, krArray* value) {
  Array* v = value ? impl(value) : nullptr;
  Array* old = parent.elements[index];
  if (v == old) return;
  if (v && isAncestor(v, &parent))
    raiseId("KORVEL:selfContainment", "An array cannot be stored inside itself.");
  if (v && v->parent)
    raiseId("KORVEL:alreadyOwned", "The array is already stored in another cell or structure; store a copy.");
  parent.elements[index] = v;
  if (v) adopt(&parent, v);
  if (old) {
    old->parent = nullptr;
    destroy(old);
  }
}

std::size_t checkIndex(const Array& a, std::size_t i, std::size_t perElement) {
  std::size_t count = perElement ? a.elements.size() / perElement : 0;
  if (i >= count)
    raiseId("KORVEL:indexOutOfRange", "Index %zu exceeds the %zu elements of the array.", i + 1, count);
  return i;
}

int fieldIndex(const Array& a, const char* name) {
  if (!isStructLike(a) || !name) return -1;
  for (std::size_t f = 0; f < a.fields.size(); ++f)
    if (a.fields[f] == name) return static_cast<int>(f);
  return -1;
}

krArray* getField(const krArray* arr, std::size_t i, int f) {
  const Array& a = ref(arr);
  if (!isStructLike(a) || f < 0 || static_cast<std::size_t>(f) >= a.fields.size()) return nullptr;
  std::size_t nf = a.fields.size();
  checkIndex(a, i, nf);
  return a.elements[i * nf + static_cast<std::size_t>(f)];
}

void setField(krArray* arr, std::size_t i, int f, const char* name, krArray* value) {
  Array& a = ref(arr);
  if (!isStructLike(a)) raiseId("KORVEL:wrongClass", "Fields can only be set in structure arrays.");
  if (f < 0 || static_cast<std::size_t>(f) >= a.fields.size()) {
    if (name) raiseId("KORVEL:fieldNotFound", "The structure has no field \"%s\".", name);
    raiseId("KORVEL:fieldNotFound", "The structure has no field number %d.", f);
  }
  std::size_t nf = a.fields.size();
  checkIndex(a, i, nf);
  setElement(a, i * nf + static_cast<std::size_t>(f), value);
}

// Rebuilds the element list with a new field layout; keep[f] is the old
// field that goes to new position f (or -1 for a new empty field).
void relayout(Array& a, const std::vector<int>& keep, std::vector<std::string> names) {
  std::size_t oldNf = a.fields.size(), newNf = keep.size();
  std::size_t count = oldNf ? a.elements.size() / oldNf : numel(a);
  std::vector<Array*> next;
  try {
    next.assign(mulOrRaise(count, newNf), nullptr);
  } catch (const std::bad_alloc&) {
    raiseNumbered(18);
  }
  std::vector<bool> moved(a.elements.size(), false);
  for (std::size_t e = 0; e < count; ++e)
    for (std::size_t f = 0; f < newNf; ++f)
      if (keep[f] >= 0) {
        std::size_t from = e * oldNf + static_cast<std::size_t>(keep[f]);
        next[e * newNf + f] = a.elements[from];
        moved[from] = true;
      }
  for (std::size_t k = 0; k < a.elements.size(); ++k)
    if (!moved[k] && a.elements[k]) {
      a.elements[k]->parent = nullptr;
      destroy(a.elements[k]);
    }
  a.elements.swap(next);
  a.fields = std::move(names);
}

// Cells and structures keep one element slot per element; a dimension
// change through krSetM/krSetN resizes the list to match.
void fitElements(Array& a) {
  if (a.cls != krCELL_CLASS && !isStructLike(a)) return;
  std::size_t nf = a.cls == krCELL_CLASS ? 1 : a.fields.size();
  std::size_t want = mulOrRaise(countOf(a.dims), nf);
  for (std::size_t k = want; k < a.elements.size(); ++k)
    if (a.elements[k]) {
      a.elements[k]->parent = nullptr;
      destroy(a.elements[k]);
    }
  try {
    a.elements.resize(want, nullptr);
  } catch (const std::bad_alloc&) {
    raiseNumbered(18);
  }
}

// ------------------------------------------------------------------ text
// Text crosses in the local code page, UTF-8 here, through the codec that
// libbk shares (libkr_host.h).
// Text of ASCII only (nearly every name a module hands over) is one
// character a byte: widened in one pass, where UTF-8 is read twice, once to
// count the characters and once to store them.
Array* asciiStringOf(std::string_view s) {
  Array* a = createFull(krCHAR_CLASS, {1, s.size()}, krREAL, false);
  auto* out = static_cast<krChar*>(a->data->block[kReal]);
  for (const char c : s) *out++ = static_cast<krChar>(static_cast<unsigned char>(c));
  return a;
}

// Widens s into out one character a byte, and answers whether it was all
// ASCII (when not, out holds garbage of s.size() characters): eight or four
// at a time, the last group overlapping the one before it, as a name of a
// few to a few dozen characters is widened once per member listed.
bool widenAscii(std::string_view s, krChar* out) {
  const std::size_t n = s.size();
  const char* const p = s.data();
  const __m128i zero = _mm_setzero_si128();
  if (n >= 8) {
    const auto widen = [&](std::size_t k) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_unpacklo_epi8(bytes, zero));
      return _mm_movemask_epi8(bytes) == 0;
    };
    for (std::size_t k = 0; k + 8 < n; k += 8)
      if (!widen(k)) return false;
    return widen(n - 8);
  }
  if (n >= 4) {
    const auto widen = [&](std::size_t k) {
      std::uint32_t word;
      std::memcpy(&word, p + k, sizeof word);
      const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(word));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_unpacklo_epi8(bytes, zero));
      return (word & 0x80808080u) == 0;
    };
    const bool first = widen(0);
    return widen(n - 4) && first;
  }
  unsigned char seen = 0;
  for (std::size_t k = 0; k < n; ++k) {
    seen |= static_cast<unsigned char>(p[k]);
    out[k] = static_cast<unsigned char>(p[k]);
  }
  return seen < 0x80;
}

bool isAscii(std::string_view s) {
  unsigned char seen = 0;
  for (const char c : s) seen |= static_cast<unsigned char>(c);
  return seen < 0x80;
}

Array* stringOf(std::string_view s) {
  if (isAscii(s)) return asciiStringOf(s);
  Array* a = createFull(krCHAR_CLASS, {1, decodeUtf8(s, nullptr)}, krREAL, false);
  decodeUtf8(s, static_cast<krChar*>(a->data->block[kReal]));
  return a;
}

// A NUL-terminated text, its length found as it is looked at for ASCII.
struct ScannedText {
  std::string_view text;
  bool ascii;
};
ScannedText scanText(const char* text) {
  std::size_t length = 0;
  unsigned char seen = 0;
  while (const char c = text[length]) {
    seen |= static_cast<unsigned char>(c);
    ++length;
  }
  return {std::string_view(text, length), seen < 0x80};
}

Array* stringOf(const char* text) {
  const ScannedText scanned = scanText(text);
  return scanned.ascii ? asciiStringOf(scanned.text) : stringOf(scanned.text);
}

// The characters of a char array; nothing for another class.
std::optional<std::u16string_view> textOf(const Array& a) {
  if (a.cls != krCHAR_CLASS || a.sparse) return std::nullopt;
  requireFull(a);
  return std::u16string_view(static_cast<const krChar*>(block(a, kReal)), numel(a));
}

Array* charMatrix(std::size_t m, const char** str) {
  if (m > 0 && !str) raiseId("KORVEL:nullPointer", "The texts are missing.");
  try {
    std::vector<std::u16string> rows(m);
    std::size_t width = 0;
    for (std::size_t r = 0; r < m; ++r) {
      if (!str[r]) continue;
      rows[r].resize(decodeUtf8(str[r], nullptr));
      decodeUtf8(str[r], rows[r].data());
      width = std::max(width, rows[r].size());
    }
    Array* a = createFull(krCHAR_CLASS, {m, width}, krREAL, false);
    auto* c = static_cast<krChar*>(a->data->block[kReal]);
    for (std::size_t r = 0; r < m; ++r)
      for (std::size_t k = 0; k < width; ++k) c[k * m + r] = k < rows[r].size() ? rows[r][k] : u' ';
    return a;
  } catch (const std::bad_alloc&) {
    raiseNumbered(18);
  }
}

char* newText(const Array& a) {
  const auto text = textOf(a);
  if (!text) return nullptr;
  const std::size_t bytes = encodeUtf8(*text, nullptr, SIZE_MAX);
  char* out = static_cast<char*>(krMalloc(bytes + 1));
  encodeUtf8(*text, out, bytes);
  out[bytes] = '\0';
  return out;
}

int getString(const krArray* arr, char* buf, std::size_t buflen) {
  if (!buf || buflen == 0) return 1;
  buf[0] = '\0';
  if (!arr) return 1;
  const auto text = textOf(ref(arr));
  if (!text) return 1;
  std::size_t consumed = 0;
  buf[encodeUtf8(*text, buf, buflen - 1, &consumed)] = '\0';
  return consumed == text->size() ? 0 : 1;
}

int clampInt(std::size_t v) { return v > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

void setDataSlot(krArray* arr, Slot slot, void* p) {
  Array& a = ref(arr);
  if (!a.data) raiseId("KORVEL:wrongClass", "Arrays of class %s hold no numeric data.", krGetClassName(arr));
  if (p == a.data->block[slot]) return;  // already there, e.g. after krRealloc
  if (slot == kImag && !(isNumericClass(a.cls) && (!a.sparse || a.cls == krDOUBLE_CLASS)))
    raiseId("KORVEL:wrongClass", "Arrays of class %s cannot be complex.", krGetClassName(arr));
  unshare(a);
  adoptSlot(*a.data, slot, p);
  // (Its blocks are now outside code's choice.)
  a.reusable = false;
}

void setSparseSlot(krArray* arr, Slot slot, std::size_t* p) {
  Array& a = ref(arr);
  if (!a.sparse) raiseId("KORVEL:wrongClass", "Row indices and column starts belong to sparse arrays.");
  setDataSlot(arr, slot, p);
}

void setNzmax(krArray* arr, std::size_t nzmax) {
  Array& a = ref(arr);
  if (!a.sparse) return;
  unshare(a);
  a.data->nzmax = nzmax == 0 ? 1 : nzmax;
}

int setDims(krArray* arr, std::vector<std::size_t> dims) {
  Array& a = ref(arr);
  std::size_t count = countSaturated(dims);
  if (count == SIZE_MAX) return 1;
  if (a.sparse) {
    if (dims.size() != 2 || !a.data || a.data->bytes[kStarts] / sizeof(std::size_t) < dims[1] + 1) return 1;
  } else if (a.data) {
    std::size_t need;
    if (__builtin_mul_overflow(count, elementSize(a.cls), &need)) return 1;
    if (need > 0 && (a.data->bytes[kReal] < need || (a.data->block[kImag] && a.data->bytes[kImag] < need)))
      return 1;
  } else if (a.cls == krCELL_CLASS || isStructLike(a)) {
    std::size_t nf = a.cls == krCELL_CLASS ? 1 : a.fields.size();
    if (nf && a.elements.size() / nf != count) return 1;
  }
  a.dims = std::move(dims);
  return 0;
}

void setRowsCols(krArray* arr, std::size_t m, std::size_t n) {
  Array& a = ref(arr);
  a.dims = {m, n};
  fitElements(a);
}

}  // namespace

namespace korvel::kr::detail {

void unshare(Array& a) {
  if (!a.data || a.data.use_count() == 1) return;
  auto fresh = std::make_shared<Data>();
  fresh->nzmax = a.data->nzmax;
  for (int s = 0; s < kSlots; ++s)
    if (a.data->block[s]) {
      void* p = allocateSlot(*fresh, static_cast<Slot>(s), a.data->bytes[s], false);
      std::memcpy(p, a.data->block[s], a.data->bytes[s]);
    }
  a.data = std::move(fresh);
}

}  // namespace korvel::kr::detail

// ================================================================ creation
krArray* krCreateNumericMatrix_730(size_t m, size_t n, krClassID c, krComplexity cx) {
  return createFull(c, {m, n}, cx, true);
}
krArray* krCreateNumericMatrix_700(int m, int n, krClassID c, krComplexity cx) {
  return createFull(c, {nonNegative(m), nonNegative(n)}, cx, true);
}
krArray* krCreateUninitNumericMatrix(size_t m, size_t n, krClassID c, krComplexity cx) {
  return createFull(c, {m, n}, cx, false);
}
krArray* krCreateNumericArray_730(size_t ndim, const size_t* dims, krClassID c, krComplexity cx) {
  return createFull(c, NormalDims(ndim, dims), cx, true);
}
krArray* krCreateNumericArray_700(int ndim, const int* dims, krClassID c, krComplexity cx) {
  return createFull(c, dims700(ndim, dims), cx, true);
}
krArray* krCreateUninitNumericArray(size_t ndim, const size_t* dims, krClassID c, krComplexity cx) {
  return createFull(c, NormalDims(ndim, dims), cx, false);
}
krArray* krCreateDoubleMatrix_730(size_t m, size_t n, krComplexity cx) {
  return createFull(krDOUBLE_CLASS, {m, n}, cx, true);
}
krArray* krCreateDoubleMatrix_700(int m, int n, krComplexity cx) {
  return createFull(krDOUBLE_CLASS, {nonNegative(m), nonNegative(n)}, cx, true);
}
krArray* krCreateDoubleScalar(double value) {
  Array* a = createScalar(krDOUBLE_CLASS);
  *static_cast<double*>(a->data->block[kReal]) = value;
  return a;
}
krArray* krCreateLogicalScalar(bool value) {
  Array* a = createScalar(krLOGICAL_CLASS);
  *static_cast<krLogical*>(a->data->block[kReal]) = value;
  return a;
}
krArray* krCreateLogicalMatrix_730(size_t m, size_t n) { return createFull(krLOGICAL_CLASS, {m, n}, krREAL, true); }
krArray* krCreateLogicalMatrix_700(int m, int n) {
  return createFull(krLOGICAL_CLASS, {nonNegative(m), nonNegative(n)}, krREAL, true);
}
krArray* krCreateLogicalArray_730(size_t ndim, const size_t* dims) {
  return createFull(krLOGICAL_CLASS, NormalDims(ndim, dims), krREAL, true);
}
krArray* krCreateLogicalArray_700(int ndim, const int* dims) {
  return createFull(krLOGICAL_CLASS, dims700(ndim, dims), krREAL, true);
}
krArray* krCreateCharArray_730(size_t ndim, const size_t* dims) {
  return createFull(krCHAR_CLASS, NormalDims(ndim, dims), krREAL, true);
}
krArray* krCreateCharArray_700(int ndim, const int* dims) {
  return createFull(krCHAR_CLASS, dims700(ndim, dims), krREAL, true);
}
krArray* krCreateCharMatrixFromStrings_730(size_t m, const char** str) { return charMatrix(m, str); }
krArray* krCreateCharMatrixFromStrings_700(int m, const char** str) { return charMatrix(nonNegative(m), str); }
krArray* krCreateString(const char* str) { return stringOf(str ? str : ""); }
krArray* krCreateStringFromNChars_730(const char* str, size_t n) {
  if (n > 0 && !str) raiseId("KORVEL:nullPointer", "The text is missing.");
  return stringOf(std::string_view(str, n));
}
krArray* krCreateStringFromNChars_700(const char* str, int n) {
  return krCreateStringFromNChars_730(str, nonNegative(n));
}
krArray* krCreateCellMatrix_730(size_t m, size_t n) { return createCell({m, n}); }
krArray* krCreateCellMatrix_700(int m, int n) { return createCell({nonNegative(m), nonNegative(n)}); }
krArray* krCreateCellArray_730(size_t ndim, const size_t* dims) { return createCell(normalDims(ndim, dims)); }
krArray* krCreateCellArray_700(int ndim, const int* dims) { return createCell(dims700(ndim, dims)); }
krArray* krCreateStructMatrix_730(size_t m, size_t n, int nf, const char** names) {
  return createStruct({m, n}, nf, names);
}
krArray* krCreateStructMatrix_700(int m, int n, int nf, const char** names) {
  return createStruct({nonNegative(m), nonNegative(n)}, nf, names);
}
krArray* krCreateStructArray_730(size_t ndim, const size_t* dims, int nf, const char** names) {
  return createStruct(normalDims(ndim, dims), nf, names);
}
krArray* krCreateStructArray_700(int ndim, const int* dims, int nf, const char** names) {
  return createStruct(dims700(ndim, dims), nf, names);
}
krArray* krCreateSparse_730(size_t m, size_t n, size_t nzmax, krComplexity cx) {
  return createSparse(krDOUBLE_CLASS, m, n, nzmax, cx);
}
krArray* krCreateSparse_700(int m, int n, int nzmax, krComplexity cx) {
  return createSparse(krDOUBLE_CLASS, nonNegative(m), nonNegative(n), nonNegative(nzmax), cx);
}
krArray* krCreateSparseLogicalMatrix_730(size_t m, size_t n, size_t nzmax) {
  return createSparse(krLOGICAL_CLASS, m, n, nzmax, krREAL);
}
krArray* krCreateSparseLogicalMatrix_700(int m, int n, int nzmax) {
  return createSparse(krLOGICAL_CLASS, nonNegative(m), nonNegative(n), nonNegative(nzmax), krREAL);
}

// ====================================================== copies and changes
krArray* krCreateDeepCopy(const krArray* a) { return copyTree(ref(a), false); }
krArray* krDuplicateArray(const krArray* a) { return copyTree(ref(a), false); }
krArray* krCreateSharedDataCopy(const krArray* a) { return copyTree(ref(a), true); }
krArray* krCreateConvertedCopy(const krArray* a, krClassID c) { return converted(ref(a), c); }

krArray* krMustBe(const krArray* a, krClassID c) {
  const Array& x = ref(a);
  if (x.cls == c) return const_cast<krArray*>(a);
  return converted(x, c);
}
krArray* krMustBeFull(const krArray* a) {
  const Array& x = ref(a);
  if (!x.sparse) return const_cast<krArray*>(a);
  return sparseToFull(x);
}
krArray* krMustBeSparse(const krArray* a) {
  const Array& x = ref(a);
  if (x.sparse) return const_cast<krArray*>(a);
  return fullToSparse(x);
}
krArray* krTranspose(const krArray* a) { return transposed(ref(a)); }

void krInPlaceBlockTranspose(krArray* arr, void* data, size_t m, size_t n) {
  Array& a = ref(arr);
  if (!data || m == 0 || n == 0 || m == 1 || n == 1) return;
  std::size_t es = elementSize(a.cls);
  std::size_t bytes = mulOrRaise(mulOrRaise(m, n), es);
  if (a.data)
    for (int s = 0; s < kSlots; ++s)
      if (a.data->block[s] == data && a.data->bytes[s] < bytes) badStorage();
  auto* p = static_cast<unsigned char*>(data);
  if (m == n) {
    unsigned char tmp[16];
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = j + 1; i < m; ++i) {
        unsigned char* x = p + (j * m + i) * es;
        unsigned char* y = p + (i * m + j) * es;
        std::memcpy(tmp, x, es);
        std::memcpy(x, y, es);
        std::memcpy(y, tmp, es);
      }
    return;
  }
  std::vector<unsigned char> copy;
  try {
    copy.assign(p, p + bytes);
  } catch (const std::bad_alloc&) {
    raiseNumbered(18);
  }
  transposeBytes(copy.data(), p, m, n, es);
}

void krFreeImagIfZero(krArray* arr) {
  Array& a = ref(arr);
  if (!a.data || !a.data->block[kImag]) return;
  std::size_t count;
  if (a.sparse) {
    count = requireSparse(a);
  } else {
    requireFull(a);
    count = numel(a);
  }
  const void* im = a.data->block[kImag];
  for (std::size_t i = 0; i < count; ++i)
    if (!isZero(a.cls, im, i)) return;
  unshare(a);
  releaseSlot(*a.data, kImag);
}

void krDestroyArray(krArray* arr) {
  if (!arr) return;
  Array* a = impl(arr);
  if (!a->parent && a->elements.empty()) return destroyLeaf(a);
  // An element destroyed directly leaves an empty slot behind rather than a
  // dangling one.
  if (a->parent) {
    for (Array*& slot : a->parent->elements)
      if (slot == a) slot = nullptr;
    a->parent = nullptr;
  }
  destroy(a);
}

// ================================================================= queries
krClassID krGetClassID(const krArray* a) { return ref(a).cls; }
const char* krGetClassName(const krArray* arr) {
  const Array& a = ref(arr);
  if (a.cls == krOBJECT_CLASS && !a.className.empty()) return a.className.c_str();
  return a.cls >= 0 && a.cls <= krOBJECT_CLASS ? kClassNames[a.cls] : "unknown";
}
bool krIsClass(const krArray* a, const char* name) {
  return a && name && std::strcmp(krGetClassName(a), name) == 0;
}
int krSetClassName(krArray* arr, const char* name) {
  Array& a = ref(arr);
  if (!isStructLike(a)) return 1;
  if (!name || !*name) {
    a.cls = krSTRUCT_CLASS;
    a.className.clear();
  } else {
    a.cls = krOBJECT_CLASS;
    a.className = name;
  }
  return 0;
}
size_t krGetNumberOfDimensions_730(const krArray* a) { return ref(a).dims.size(); }
int krGetNumberOfDimensions_700(const krArray* a) { return clampInt(ref(a).dims.size()); }
const size_t* krGetDimensions_730(const krArray* a) { return ref(a).dims.data(); }
const int* krGetDimensions_700(const krArray* arr) {
  const Array& a = ref(arr);
  a.dims700.clear();
  for (std::size_t d : a.dims) a.dims700.push_back(clampInt(d));
  return a.dims700.data();
}
int krSetDimensions_730(krArray* a, const size_t* dims, size_t ndim) {
  if (ndim > 0 && !dims) return 1;
  return setDims(a, normalDims(ndim, dims));
}
int krSetDimensions_700(krArray* a, const int* dims, int ndim) {
  if (ndim > 0 && !dims) return 1;
  return setDims(a, dims700(ndim, dims));
}
size_t krGetM(const krArray* a) { return rows(ref(a)); }
size_t krGetN(const krArray* a) { return cols(ref(a)); }
void krSetM_730(krArray* a, size_t m) { setRowsCols(a, m, cols(ref(a))); }
void krSetM_700(krArray* a, int m) { krSetM_730(a, nonNegative(m)); }
void krSetN_730(krArray* a, size_t n) { setRowsCols(a, rows(ref(a)), n); }
void krSetN_700(krArray* a, int n) { krSetN_730(a, nonNegative(n)); }
size_t krGetNumberOfElements(const krArray* a) { return numel(ref(a)); }
size_t krGetElementSize(const krArray* a) { return elementSize(ref(a).cls); }

size_t krGetNumNonZeroEl(const krArray* arr) {
  const Array& a = ref(arr);
  if (a.sparse) return requireSparse(a);
  if (!hasData(a.cls)) return 0;
  requireFull(a);
  std::size_t count = 0, total = numel(a);
  for (std::size_t i = 0; i < total; ++i)
    if (!isZero(a.cls, block(a, kReal), i) || (complexData(a) && !isZero(a.cls, block(a, kImag), i))) ++count;
  return count;
}

size_t krCalcSingleSubscript_730(const krArray* arr, size_t nsubs, const size_t* subs) {
  const Array& a = ref(arr);
  if (!subs) return 0;
  std::size_t index = 0, stride = 1;
  for (std::size_t k = 0; k < nsubs; ++k) {
    index += subs[k] * stride;
    stride *= k < a.dims.size() ? a.dims[k] : 1;
  }
  return index;
}
int krCalcSingleSubscript_700(const krArray* a, int nsubs, const int* subs) {
  if (!subs || nsubs <= 0) return 0;
  std::vector<std::size_t> s;
  for (int k = 0; k < nsubs; ++k) s.push_back(nonNegative(subs[k]));
  return clampInt(krCalcSingleSubscript_730(a, s.size(), s.data()));
}

bool krIsNumeric(const krArray* a) { return a && isNumericClass(impl(a)->cls); }
bool krIsComplex(const krArray* a) { return a && isNumericClass(impl(a)->cls) && complexData(*impl(a)); }
bool krIsSparse(const krArray* a) { return a && impl(a)->sparse; }
bool krIsLogical(const krArray* a) { return a && impl(a)->cls == krLOGICAL_CLASS; }
bool krIsChar(const krArray* a) { return a && impl(a)->cls == krCHAR_CLASS; }
bool krIsCell(const krArray* a) { return a && impl(a)->cls == krCELL_CLASS; }
bool krIsStruct(const krArray* a) { return a && impl(a)->cls == krSTRUCT_CLASS; }
bool krIsDouble(const krArray* a) { return a && impl(a)->cls == krDOUBLE_CLASS; }
bool krIsSingle(const krArray* a) { return a && impl(a)->cls == krSINGLE_CLASS; }
bool krIsInt8(const krArray* a) { return a && impl(a)->cls == krINT8_CLASS; }
bool krIsUint8(const krArray* a) { return a && impl(a)->cls == krUINT8_CLASS; }
bool krIsInt16(const krArray* a) { return a && impl(a)->cls == krINT16_CLASS; }
bool krIsUint16(const krArray* a) { return a && impl(a)->cls == krUINT16_CLASS; }
bool krIsInt32(const krArray* a) { return a && impl(a)->cls == krINT32_CLASS; }
bool krIsUint32(const krArray* a) { return a && impl(a)->cls == krUINT32_CLASS; }
bool krIsInt64(const krArray* a) { return a && impl(a)->cls == krINT64_CLASS; }
bool krIsUint64(const krArray* a) { return a && impl(a)->cls == krUINT64_CLASS; }
bool krIsFunctionHandle(const krArray* a) { return a && impl(a)->cls == krFUNCTION_CLASS; }
bool krIsOpaque(const krArray* a) { return a && impl(a)->cls == krOPAQUE_CLASS; }
bool krIsObject(const krArray* a) { return a && impl(a)->cls == krOBJECT_CLASS; }
bool krIsEmpty(const krArray* a) { return a && numel(*impl(a)) == 0; }
bool krIsScalar(const krArray* a) { return a && numel(*impl(a)) == 1; }
bool krIsVector(const krArray* a) {
  if (!a) return false;
  int big = 0;
  for (std::size_t d : impl(a)->dims) big += d != 1;
  return big <= 1;
}
// The empty matrix [] (0-by-0) counts as the vector without elements, so
// that vector-only options (norm's p other than 1 and 2) accept it.
bool krIsVector2D(const krArray* a) {
  if (!a || impl(a)->dims.size() != 2) return false;
  const std::size_t m = impl(a)->dims[0], n = impl(a)->dims[1];
  return m == 1 || n == 1 || (m == 0 && n == 0);
}
bool krIsLogicalScalar(const krArray* a) { return krIsLogical(a) && krIsScalar(a); }
bool krIsLogicalScalarTrue(const krArray* a) { return krIsLogicalScalar(a) && krGetScalar(a) != 0; }
bool krIsIntScalar(const krArray* a) {
  if (!a || !krIsNumeric(a) || krIsSparse(a) || krIsComplex(a) || !krIsScalar(a)) return false;
  double v = krGetScalar(a);
  return std::isfinite(v) && v == std::trunc(v);
}
bool krIsFromGlobalWS(const krArray* a) { return a && impl(a)->global; }
void krSetFromGlobalWS(krArray* a, bool global) { ref(a).global = global; }
int krGetUserBits(const krArray* a) { return ref(a).userBits; }
void krSetUserBits(krArray* a, int bits) { ref(a).userBits = bits; }

// ==================================================================== data
void* krGetData(const krArray* arr) {
  const Array& a = ref(arr);
  if (a.data) return a.data->block[kReal];
  if (!a.elements.empty()) return const_cast<Array**>(a.elements.data());
  return nullptr;
}
void* krGetImagData(const krArray* a) { return const_cast<void*>(block(ref(a), kImag)); }
double* krGetPr(const krArray* a) { return static_cast<double*>(const_cast<void*>(block(ref(a), kReal))); }
double* krGetPi(const krArray* a) { return static_cast<double*>(const_cast<void*>(block(ref(a), kImag))); }
void krSetData(krArray* a, void* p) { setDataSlot(a, kReal, p); }
void krSetImagData(krArray* a, void* p) { setDataSlot(a, kImag, p); }
void krSetPr(krArray* a, double* p) { setDataSlot(a, kReal, p); }
void krSetPi(krArray* a, double* p) { setDataSlot(a, kImag, p); }
krLogical* krGetLogicals(const krArray* arr) {
  const Array& a = ref(arr);
  return a.cls == krLOGICAL_CLASS ? static_cast<krLogical*>(const_cast<void*>(block(a, kReal))) : nullptr;
}
krChar* krGetChars(const krArray* arr) {
  const Array& a = ref(arr);
  return a.cls == krCHAR_CLASS ? static_cast<krChar*>(const_cast<void*>(block(a, kReal))) : nullptr;
}

static long double firstValue(const Array& a) {
  if (!hasData(a.cls) || !hasElements(a)) return 0;
  if (a.sparse) {
    std::size_t nnz = requireSparse(a);
    const auto* jc = static_cast<const std::size_t*>(block(a, kStarts));
    const auto* ir = static_cast<const std::size_t*>(block(a, kRows));
    return nnz > 0 && jc[1] > 0 && ir[0] == 0 ? load(a.cls, block(a, kReal), 0) : 0;
  }
  const void* re = block(a, kReal);
  if (!re || a.data->bytes[kReal] < elementSize(a.cls)) badStorage();
  return load(a.cls, re, 0);
}
double krGetScalar(const krArray* arr) {
  // A double's first element as it is (no round trip through long double):
  // what every module reads a numeric argument with, and a call's status.
  // A full matrix, as a rule, told from its two dimensions. (A block has
  // no bytes recorded only while it is null.)
  const Array& a = ref(arr);
  const Data* const d = a.data.get();
  if (a.cls == krDOUBLE_CLASS && !a.sparse && d && a.dims.size() == 2 && d->bytes[kReal] >= sizeof(double))
    return a.dims[0] == 0 || a.dims[1] == 0 ? 0 : *static_cast<const double*>(d->block[kReal]);
  if (a.cls != krDOUBLE_CLASS || a.sparse) return static_cast<double>(firstValue(a));
  if (!hasElements(a)) return 0;
  const void* re = block(a, kReal);
  if (!re || a.data->bytes[kReal] < sizeof(double)) badStorage();
  return *static_cast<const double*>(re);
}
int64_t krGetScalarInt(const krArray* a) { return toInteger<int64_t>(firstValue(ref(a))); }

size_t* krGetIr_730(const krArray* a) {
  return ref(a).sparse ? static_cast<size_t*>(const_cast<void*>(block(ref(a), kRows))) : nullptr;
}
size_t* krGetJc_730(const krArray* a) {
  return ref(a).sparse ? static_cast<size_t*>(const_cast<void*>(block(ref(a), kStarts))) : nullptr;
}
size_t* krGetIr_700(const krArray* a) { return krGetIr_730(a); }
size_t* krGetJc_700(const krArray* a) { return krGetJc_730(a); }
size_t* krGetIr(const krArray* a) { return krGetIr_730(a); }
size_t* krGetJc(const krArray* a) { return krGetJc_730(a); }
void krSetIr_730(krArray* a, size_t* ir) { setSparseSlot(a, kRows, ir); }
void krSetIr_700(krArray* a, size_t* ir) { setSparseSlot(a, kRows, ir); }
void krSetJc_730(krArray* a, size_t* jc) { setSparseSlot(a, kStarts, jc); }
void krSetJc_700(krArray* a, size_t* jc) { setSparseSlot(a, kStarts, jc); }
size_t krGetNzmax(const krArray* arr) {
  const Array& a = ref(arr);
  return a.sparse ? a.data->nzmax : numel(a);
}
size_t krGetNzmax_730(const krArray* a) { return krGetNzmax(a); }
int krGetNzmax_700(const krArray* a) { return clampInt(krGetNzmax(a)); }
void krSetNzmax(krArray* a, size_t nzmax) { setNzmax(a, nzmax); }
void krSetNzmax_730(krArray* a, size_t nzmax) { setNzmax(a, nzmax); }
void krSetNzmax_700(krArray* a, int nzmax) { setNzmax(a, nonNegative(nzmax)); }

// ==================================================================== text
int krGetString_730(const krArray* a, char* buf, size_t buflen) { return getString(a, buf, buflen); }
int krGetString_700(const krArray* a, char* buf, int buflen) { return getString(a, buf, nonNegative(buflen)); }
void krGetNChars_730(const krArray* arr, char* buf, size_t n) {
  if (!buf) return;
  if (const auto text = textOf(ref(arr))) encodeUtf8(*text, buf, n);
}
void krGetNChars_700(const krArray* a, char* buf, int n) { krGetNChars_730(a, buf, nonNegative(n)); }
char* krArrayToString(const krArray* a) { return a ? newText(ref(a)) : nullptr; }
char* krArray2String(const krArray* a) { return a ? newText(ref(a)) : nullptr; }
// The array holds the text when the text is well-formed UTF-8 of exactly
// its characters. Decoding alone would not do: malformed bytes decode to
// U+FFFD, so "\xFF" would match an array holding U+FFFD.
int krTxtCmp(const krArray* arr, const char* text) {
  if (!arr || !text) return 1;
  const auto chars = textOf(ref(arr));
  const std::string_view bytes(text);
  if (!chars || decodeUtf8(bytes, nullptr) != chars->size()) return 1;
  try {
    std::u16string wide(chars->size(), u'\0');
    decodeUtf8(bytes, wide.data());
    if (wide != *chars) return 1;
    std::string again(bytes.size(), '\0');
    const std::size_t length = encodeUtf8(wide, again.data(), again.size());
    return length == bytes.size() && again == bytes ? 0 : 1;
  } catch (const std::bad_alloc&) {
    raiseNumbered(18);
  }
}

// ======================================================= cells and structs
krArray* krGetCell_730(const krArray* arr, size_t i) {
  const Array& a = ref(arr);
  if (a.cls != krCELL_CLASS) return nullptr;
  return a.elements[checkIndex(a, i, 1)];
}
krArray* krGetCell_700(const krArray* a, int i) {
  if (i < 0) raiseId("KORVEL:indexOutOfRange", "Negative index %d.", i);
  return krGetCell_730(a, static_cast<size_t>(i));
}
void krSetCell_730(krArray* arr, size_t i, krArray* value) {
  Array& a = ref(arr);
  if (a.cls != krCELL_CLASS) raiseId("KORVEL:wrongClass", "Cells can only be set in cell arrays.");
  setElement(a, checkIndex(a, i, 1), value);
}
void krSetCell_700(krArray* a, int i, krArray* value) {
  if (i < 0) raiseId("KORVEL:indexOutOfRange", "Negative index %d.", i);
  krSetCell_730(a, static_cast<size_t>(i), value);
}
int krGetNumberOfFields(const krArray* arr) {
  const Array& a = ref(arr);
  return isStructLike(a) ? clampInt(a.fields.size()) : 0;
}
const char* krGetFieldNameByNumber(const krArray* arr, int f) {
  const Array& a = ref(arr);
  if (!isStructLike(a) || f < 0 || static_cast<std::size_t>(f) >= a.fields.size()) return nullptr;
  return a.fields[static_cast<std::size_t>(f)].c_str();
}
int krGetFieldNumber(const krArray* a, const char* name) { return fieldIndex(ref(a), name); }
krArray* krGetField_730(const krArray* a, size_t i, const char* name) {
  return getField(a, i, fieldIndex(ref(a), name));
}
krArray* krGetField_700(const krArray* a, int i, const char* name) {
  if (i < 0) raiseId("KORVEL:indexOutOfRange", "Negative index %d.", i);
  return krGetField_730(a, static_cast<size_t>(i), name);
}
krArray* krGetFieldByNumber_730(const krArray* a, size_t i, int f) { return getField(a, i, f); }
krArray* krGetFieldByNumber_700(const krArray* a, int i, int f) {
  if (i < 0) raiseId("KORVEL:indexOutOfRange", "Negative index %d.", i);
  return getField(a, static_cast<size_t>(i), f);
}
void krSetField_730(krArray* a, size_t i, const char* name, krArray* value) {
  setField(a, i, fieldIndex(ref(a), name), name ? name : "", value);
}
void krSetField_700(krArray* a, int i, const char* name, krArray* value) {
  if (i < 0) raiseId("KORVEL:indexOutOfRange", "Negative index %d.", i);
  krSetField_730(a, static_cast<size_t>(i), name, value);
}
void krSetFieldByNumber_730(krArray* a, size_t i, int f, krArray* value) { setField(a, i, f, nullptr, value); }
void krSetFieldByNumber_700(krArray* a, int i, int f, krArray* value) {
  if (i < 0) raiseId("KORVEL:indexOutOfRange", "Negative index %d.", i);
  setField(a, static_cast<size_t>(i), f, nullptr, value);
}
int krAddField(krArray* arr, const char* name) {
  Array& a = ref(arr);
  if (!isStructLike(a) || !name || !*name) return -1;
  int have = fieldIndex(a, name);
  if (have >= 0) return have;
  std::vector<int> keep;
  for (std::size_t f = 0; f < a.fields.size(); ++f) keep.push_back(static_cast<int>(f));
  keep.push_back(-1);
  std::vector<std::string> names = a.fields;
  names.emplace_back(name);
  relayout(a, keep, std::move(names));
  return clampInt(a.fields.size() - 1);
}
void krRemoveField(krArray* arr, int fieldnum) {
  Array& a = ref(arr);
  if (!isStructLike(a) || fieldnum < 0 || static_cast<std::size_t>(fieldnum) >= a.fields.size()) return;
  std::vector<int> keep;
  std::vector<std::string> names;
  for (std::size_t f = 0; f < a.fields.size(); ++f)
    if (static_cast<int>(f) != fieldnum) {
      keep.push_back(static_cast<int>(f));
      names.push_back(a.fields[f]);
    }
  relayout(a, keep, std::move(names));
}
krArray* krGetProperty_730(const krArray* a, size_t i, const char* name) {
  krArray* v = krGetField_730(a, i, name);
  return v ? copyTree(*impl(v), false) : nullptr;
}
krArray* krGetProperty_700(const krArray* a, int i, const char* name) {
  if (i < 0) raiseId("KORVEL:indexOutOfRange", "Negative index %d.", i);
  return krGetProperty_730(a, static_cast<size_t>(i), name);
}
void krSetProperty_730(krArray* a, size_t i, const char* name, const krArray* value) {
  int f = fieldIndex(ref(a), name);
  if (!isStructLike(ref(a))) raiseId("KORVEL:wrongClass", "Properties belong to objects and structures.");
  if (f < 0) raiseId("KORVEL:propertyNotFound", "No property \"%s\".", name ? name : "");
  checkIndex(ref(a), i, ref(a).fields.size());
  krArray* copy = value ? copyTree(ref(value), false) : nullptr;
  try {
    setField(a, i, f, name, copy);
  } catch (...) {
    krDestroyArray(copy);
    throw;
  }
}
void krSetProperty_700(krArray* a, int i, const char* name, const krArray* value) {
  if (i < 0) raiseId("KORVEL:indexOutOfRange", "Negative index %d.", i);
  krSetProperty_730(a, static_cast<size_t>(i), name, value);
}

namespace korvel::kr {
long double elementValue(krClassID cls, const void* data, std::size_t i) {
  return data ? load(cls, data, i) : 0;
}

namespace {

// No other array shares a's data or that of an element below it.
bool sharesNoData(const Array& a) {
  if (a.data && a.data.use_count() != 1) return false;
  for (const Array* e : a.elements)
    if (e && !sharesNoData(*e)) return false;
  return true;
}

bool holdsAlone(const Array& a) {
  if (a.parent || !sharesNoData(a)) return false;
  // A copy that shared the data and was dropped on another thread read
  // them before its drop lowered the count: what it read happened first.
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

}  // namespace

bool heldAlone(const krArray* arr) { return arr && holdsAlone(*impl(arr)); }

bool rewriteString(krArray* arr, const char* text) {
  if (!arr || !text) return false;
  Array& a = *impl(arr);
  // (Held alone as holdsAlone tells, without its walk over elements a char
  // array never has.)
  if (a.cls != krCHAR_CLASS || a.sparse || !a.data || a.parent || a.data.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  // A shorter text leaves the rest of the block unused, as krSetN does; a
  // longer one is for a new array (made from one dropped before, as a rule).
  const Data& d = *a.data;
  if (!d.block[kReal] || d.block[kImag]) return false;
  const std::size_t room = d.bytes[kReal] / sizeof(krChar);
  auto* const out = static_cast<krChar*>(d.block[kReal]);
  const std::string_view s(text);
  std::size_t units = 0;
  if (s.size() <= room) {
    // No more characters than bytes: it fits whatever it holds, so the
    // bytes are widened as they are looked at, and a text found not to be
    // ASCII is decoded over what they left.
    units = widenAscii(s, out) ? s.size() : decodeUtf8(s, out);
  } else {
    if (isAscii(s)) return false;
    units = decodeUtf8(s, nullptr);
    if (units > room) return false;
    decodeUtf8(s, out);
  }
  if (a.dims.size() == 2) {
    a.dims[0] = 1;
    a.dims[1] = units;
  } else {
    a.dims.assign({std::size_t{1}, units});
  }
  a.dims700.clear();
  return true;
}

krArray* createHeaderOnly(krClassID cls, std::size_t ndim, const std::size_t* dims) {
  if (cls < krUNKNOWN_CLASS || cls > krOBJECT_CLASS || cls == krVOID_CLASS || cls == krUNKNOWN_CLASS)
    raiseId("KORVEL:wrongClass", "Cannot describe an array of class %d.", static_cast<int>(cls));
  Building b;
  b.a->cls = cls;
  b.a->dims = normalDims(ndim, dims);
  if (hasData(cls)) b.a->data = std::make_shared<Data>();
  if (cls == krCELL_CLASS) resizeElements(*b.a, countOf(b.a->dims));
  return b.done();
}
}  // namespace korvel::kr

std::size_t korvel::kr::dataElementBytes(krClassID cls) { return dataBytes(cls); }
