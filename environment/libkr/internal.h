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
inline bool allocationRefused(std::size_t bytes) {
  if (bytes < kLargeBlock && failCountdown.load(std::memory_order_relaxed) == 0 &&
      allocationLimit.load(std::memory_order_relaxed) == 0)
    return false;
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

// Array bookkeeping: the live count and the calling thread's innermost
// scope. None of them takes the lock unless the array is recorded by
// another thread's scope. noteCreated raises 18 when the record cannot
// grow, having changed nothing.
void noteCreated(Array* a);
void noteDestroyed(Array* a) noexcept;
void leaveScope(Array* a) noexcept;  // when a parent takes it over

[[noreturn]] void raiseNumbered(int number);
[[noreturn]] void raiseId(const char* id, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace korvel::kr::detail
