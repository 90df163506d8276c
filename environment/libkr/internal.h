#pragma once
// Shared between the translation units of libkr: the array storage, the
// block registry and the call scopes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "libkr.h"
#include "libkr_host.h"

namespace korvel::kr::detail {

struct Data;

// The storage blocks of a numeric, logical, char or sparse array. Shared
// between an array and its shared-data copies; the last owner frees it.
enum Slot { kReal = 0, kImag = 1, kRows = 2, kStarts = 3, kSlots = 4 };

struct Data {
  void* block[kSlots] = {nullptr, nullptr, nullptr, nullptr};
  std::size_t bytes[kSlots] = {0, 0, 0, 0};
  std::size_t nzmax = 0;  // sparse capacity
  ~Data();
};

struct ScopeStateImpl;
struct ThreadRecord;
struct RecordNode;

struct Array : krArray {
  krClassID cls = krDOUBLE_CLASS;
  bool sparse = false;
  bool global = false;
  int userBits = 0;
  std::string className;  // objects only
  std::vector<std::size_t> dims{0, 0};
  mutable std::vector<int> dims700;
  std::shared_ptr<Data> data;          // numeric, logical, char, sparse
  std::vector<Array*> elements;        // cells: one per element; structs: element-major, nfields each
  std::vector<std::string> fields;     // structs and objects
  Array* parent = nullptr;             // the cell or structure that owns it
  // Made as a small full real array (a real block of a few bytes, nothing
  // else) and its blocks not set by outside code since: dropped while
  // nothing shares its data, it may be kept for reuse (array.cpp). What
  // else could change such an array is for cells and structures only.
  bool reusable = false;
  // The thread whose call scopes record it, and its place in that thread's
  // record; both null for an array no scope holds. Only the thread whose
  // scope is innermost records an array, when it makes it; that thread
  // alone changes its record, without the lock. Another thread that drops
  // the array, or stores it in a cell, empties its place under the lock
  // (see ThreadRecord).
  std::atomic<ThreadRecord*> listedBy{nullptr};
  RecordNode* node = nullptr;
  // The scope (by its serial number) that hands it back to its caller.
  std::atomic<std::uint64_t> keptBy{0};

  Array() = default;
};

inline Array* impl(krArray* a) { return static_cast<Array*>(a); }
inline const Array* impl(const krArray* a) { return static_cast<const Array*>(a); }

// A place in a thread's record of what its call scopes hold: an array's,
// or the mark where a scope's arrays begin (the arrays made while it was
// innermost follow it, up to the next scope's mark). A nested scope's end
// takes its mark out, and its arrays are its caller's with nothing else
// done to them.
struct RecordNode {
  RecordNode* previous = nullptr;
  RecordNode* next = nullptr;
  // The array recorded; null for a scope's mark and for an array another
  // thread took from the record since (under the lock: read it only there
  // once the array may have been handed on).
  Array* array = nullptr;
  ScopeStateImpl* scope = nullptr;  // the scope whose mark it is
};

// Record of a call scope (see CallScope).
struct ScopeStateImpl {
  ScopeStateImpl* parent = nullptr;
  ThreadRecord* thread = nullptr;
  RecordNode mark;
  std::uint64_t serial = 0;  // never used twice in the process
  // Its loose blocks, under the registry's lock. Only its own thread adds
  // to them, so a count of none read by that thread without the lock
  // stays true.
  std::unordered_set<void*> blocks;
  std::atomic<std::size_t> blockCount{0};
  void countBlocks() noexcept { blockCount.store(blocks.size(), std::memory_order_relaxed); }
};

// The one lock over the block registry, the scopes' blocks, what one
// thread takes from another's record of arrays, and the warning log. Its
// free path is one compare-and-swap and no library call; a thread that
// finds it held sleeps in the kernel until it is let go. The storage calls
// nest (a slot allocated releases the one it replaces), so the thread that
// holds it may take it again.
class RegistryLock {
public:
  void lock() noexcept;
  void unlock() noexcept;
  // How often a thread took it while no thread held it (a test seam).
  std::size_t takes() const noexcept { return takes_.load(std::memory_order_relaxed); }

private:
  void waitForRelease(int seen) noexcept;
  // 0 free, 1 held, 2 held with a thread that may be waiting.
  std::atomic<int> state_{0};
  std::atomic<unsigned long> owner_{0};
  std::size_t depth_ = 0;
  std::atomic<std::size_t> takes_{0};
};
extern RegistryLock theRegistryLock;
inline RegistryLock& registryMutex() { return theRegistryLock; }

// Raw allocation under the failure injection and the limit; null on
// failure, never throws. zero fills with zeros.
void* rawAllocate(std::size_t bytes, bool zero);
// Whether the failure injection or the limit refuses an allocation of
// bytes now (counting it as an attempt): storage handed out again instead
// of allocated obeys both as an allocation would. With neither set (as a
// rule) a block smaller than those measured against the memory there is
// passes on two loads.
extern std::atomic<std::size_t> failCountdown;
extern std::atomic<std::size_t> allocationLimit;
inline constexpr std::size_t kLargeBlock = std::size_t{4} << 20;
bool allocationRefusedSlowly(std::size_t bytes);
// Neither the failure injection nor a limit is set: no block smaller than
// kLargeBlock can be refused, and nothing is counted.
inline bool allocationsUnwatched() {
  return failCountdown.load(std::memory_order_relaxed) == 0 && allocationLimit.load(std::memory_order_relaxed) == 0;
}
inline bool allocationRefused(std::size_t bytes) {
  if (bytes < kLargeBlock && allocationsUnwatched()) return false;
  return allocationRefusedSlowly(bytes);
}
void rawFree(void* p);

// The source of those bytes (block_cache.cpp): blocks of kLargeBlock bytes
// and more are kept for reuse when freed and backed by huge pages.
void* systemAllocate(std::size_t bytes, bool zero);
void systemFree(void* p);
// Cuts p, a block of this source, to its first bytes without copying
// them: where the block is now (p, as a rule), or null when it cannot, and
// p is left as it was.
void* systemShrink(void* p, std::size_t bytes);
// Gives the blocks kept for reuse back to the system: they count in what
// the process maps and its control group uses.
void systemDropKept();

// Array storage blocks: allocated for data->block[slot], registered so that
// krFree and krRealloc on them keep the array consistent.
void* allocateSlot(Data& d, Slot slot, std::size_t bytes, bool zero);  // raises 18
void releaseSlot(Data& d, Slot slot);
// Hands a krMalloc-family block to an array slot (the block leaves the loose
// list and its scope); frees what the slot held. Raises when p is not a
// loose block of this library.
void adoptSlot(Data& d, Slot slot, void* p);
// Blocks of an array become a private copy when the data is shared.
void unshare(Array& a);

// ------------------------------------------------------ thread records
// What a thread's call scopes hold, and its part of the live count. The
// thread changes both without the lock: a call that makes and drops small
// arrays (a listing's results, once per link) and the nested calls it
// makes take it not at all. Another thread that drops an array this one
// records, or stores it in a cell, takes the lock and empties the array's
// place, which stays in the list (nothing but its own thread changes the
// list) until this thread takes it out: when its outermost scope ends, or
// when it needs a place and many stand empty.
struct ThreadRecord {
  ThreadRecord() { arrays.previous = arrays.next = &arrays; }
  RecordNode arrays;  // the list's two ends
  ScopeStateImpl* current = nullptr;  // the innermost scope
  // Records of ended scopes for the next ones: a host opens a scope for
  // every call, and a record taken fresh each time allocates its set's
  // bucket array anew.
  static constexpr std::size_t kSpareScopes = 4;
  ScopeStateImpl* spareScopes[kSpareScopes] = {};
  std::size_t spareScopeCount = 0;
  // Arrays made on this thread less those dropped on it, either of them
  // perhaps another thread's: the live count is the sum over the threads.
  // Written by its own thread alone (no atomic update), read by others
  // under the lock.
  std::atomic<std::ptrdiff_t> live{0};
  // Places emptied by other threads and still in the list; changed under
  // the lock, read by its thread without it to know when to look.
  std::atomic<std::size_t> emptied{0};
  // Places in the list and places kept for reuse: its own thread's.
  std::size_t placesInUse = 0;
  RecordNode* spareNodes = nullptr;
  std::size_t spareCount = 0;
  std::uint64_t nextSerial = 0;
  ThreadRecord* nextRecord = nullptr;  // every record made, under the lock
  bool vacant = false;                 // under the lock
};

// The small arrays a thread keeps for reuse at most (see array.cpp).
inline constexpr std::size_t kSpareArrays = 8;

// The calling thread's part of the library, in one block reached by one
// look-up for each array made or dropped: its record, taken the first time
// it opens a call scope, and the small arrays it keeps for reuse.
// Trivially made and destroyed, so that an array dropped by an exit
// handler after the thread's objects are gone still finds it. A guard,
// made with the record or with the first array kept, gives both up at the
// thread's exit and closes the block, which then keeps nothing more.
struct ThreadState {
  ThreadRecord* record;
  bool closed;
  bool guarded;
  std::size_t spareArrayCount;
  Array* spareArrays[kSpareArrays];
};
extern constinit thread_local ThreadState threadState;
// The calling thread's state, its address looked up once: the compiler
// would look it up again (a call through its TLS descriptor) at each use.
inline ThreadState& ownThreadState() noexcept {
  ThreadState* t = &threadState;
  asm("" : "+r"(t));
  return *t;
}
// Makes the guard (at most once a thread; nothing once the thread ends).
void guardThreadState(ThreadState& t) noexcept;

// Array bookkeeping: the live count and the calling thread's innermost
// scope, given that thread's state. None of them takes the lock unless the
// array is recorded by another thread's scope. noteCreated raises 18 when
// the record cannot grow, having changed nothing.
// Keeps a place for reuse where none is kept (raises 18 when it cannot).
void spareNewNode(ThreadRecord& r);
void unlistForeign(Array* a) noexcept;  // under the lock
extern std::atomic<std::size_t> liveArraysWithoutRecord;

inline void addLast(ThreadRecord& r, RecordNode* n) noexcept {
  n->next = &r.arrays;
  n->previous = r.arrays.previous;
  r.arrays.previous->next = n;
  r.arrays.previous = n;
}

inline void unlink(RecordNode* n) noexcept {
  n->previous->next = n->next;
  n->next->previous = n->previous;
}

// The places a thread keeps for reuse at most: a call that recorded many
// does not pin them all.
inline constexpr std::size_t kSpareNodes = 256;

inline void releaseNode(ThreadRecord& r, RecordNode* n) noexcept {
  unlink(n);
  --r.placesInUse;
  if (r.spareCount == kSpareNodes) {
    delete n;
    return;
  }
  n->next = r.spareNodes;
  r.spareNodes = n;
  ++r.spareCount;
}

// Records the array made where the record needs no new place (nothing
// can fail); false, nothing changed, where it does.
inline bool noteCreatedInPlaceKept(ThreadState& t, Array* a) noexcept {
  ThreadRecord* const r = t.record;
  if (!r) {
    a->keptBy.store(0, std::memory_order_relaxed);
    a->node = nullptr;
    a->listedBy.store(nullptr, std::memory_order_relaxed);
    liveArraysWithoutRecord.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  RecordNode* n = nullptr;
  if (r->current) {
    // (A place kept for reuse never held a scope's mark.)
    n = r->spareNodes;
    if (!n) return false;
    r->spareNodes = n->next;
    --r->spareCount;
    ++r->placesInUse;
    n->array = a;
    addLast(*r, n);
  }
  a->keptBy.store(0, std::memory_order_relaxed);
  a->node = n;
  a->listedBy.store(n ? r : nullptr, std::memory_order_relaxed);
  r->live.store(r->live.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return true;
}

inline void noteCreated(ThreadState& t, Array* a) {
  if (noteCreatedInPlaceKept(t, a)) return;
  spareNewNode(*t.record);
  noteCreatedInPlaceKept(t, a);
}

// The array leaves the record of the thread whose scope holds it: this
// thread's without the lock, another's under it (its place is emptied).
inline void unlist(ThreadState& t, Array* a) noexcept {
  ThreadRecord* const owner = a->listedBy.load(std::memory_order_acquire);
  if (!owner) return;
  if (owner != t.record) return unlistForeign(a);
  releaseNode(*owner, a->node);
  a->node = nullptr;
  a->listedBy.store(nullptr, std::memory_order_relaxed);
}

inline void noteDestroyed(ThreadState& t, Array* a) noexcept {
  unlist(t, a);
  ThreadRecord* const r = t.record;
  if (!r) {
    liveArraysWithoutRecord.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  r->live.store(r->live.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

inline void noteCreated(Array* a) { noteCreated(ownThreadState(), a); }
inline void noteDestroyed(Array* a) noexcept { noteDestroyed(ownThreadState(), a); }
// When a parent takes it over.
inline void leaveScope(Array* a) noexcept { unlist(ownThreadState(), a); }

[[noreturn]] void raiseNumbered(int number);
[[noreturn]] void raiseId(const char* id, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace korvel::kr::detail
