#pragma once
// Shared between the translation units of libkr: the array storage, the
// block registry and the call scopes.

#include <atomic>
#include <cstddef>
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
  // The call scope that records it. Only the thread whose scope is
  // innermost records an array, when it makes it, so an array no scope
  // holds is left by its destroyer without the registry's lock.
  std::atomic<ScopeStateImpl*> scope{nullptr};
  // Its place in that scope's record (a list threaded through the arrays,
  // so that recording one allocates nothing), and the scope that hands it
  // back to its caller.
  Array* scopePrevious = nullptr;
  Array* scopeNext = nullptr;
  const ScopeStateImpl* keptBy = nullptr;
  // Dropped onto its thread's shelf of small arrays while still recorded,
  // as a spare, in the scope it was dropped in (see noteShelved). Read and
  // written by that thread only: the scope is its own and so is the shelf.
  bool spare = false;

  Array() = default;
};

inline Array* impl(krArray* a) { return static_cast<Array*>(a); }
inline const Array* impl(const krArray* a) { return static_cast<const Array*>(a); }

// Record of a call scope (see CallScope). Its arrays are a list through
// the arrays themselves; its loose blocks a set.
struct ScopeStateImpl {
  ScopeStateImpl* parent = nullptr;
  Array* firstArray = nullptr;
  std::size_t arrayCount = 0;  // spares included
  // The spares among its arrays: changed by the scope's own thread alone,
  // with or without the lock.
  std::size_t spareCount = 0;
  std::unordered_set<void*> blocks;

  // Both under the registry's lock.
  void record(Array* a) noexcept;
  void forget(Array* a) noexcept;
};

// The one lock over the block registry, the scopes and the warning log.
// Every array made inside a call scope and every scope's end take it, so
// its free path is one compare-and-swap and no library call; a thread that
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
// of allocated obeys both as an allocation would.
bool allocationRefused(std::size_t bytes);
void rawFree(void* p);

// The source of those bytes (block_cache.cpp): blocks of kLargeBlock bytes
// and more are kept for reuse when freed and backed by huge pages.
inline constexpr std::size_t kLargeBlock = std::size_t{4} << 20;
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

// Array bookkeeping.
void noteCreated(Array* a);    // live count and current scope
void noteDestroyed(Array* a);  // live count and scope
void leaveScope(Array* a);     // when a parent takes it over
// A small array dropped onto the thread's shelf. One recorded in the
// thread's innermost scope stays recorded there as a spare, without the
// lock; made again in that scope it is one of its arrays again, still
// without the lock. So a call that drops and makes small arrays by turns
// (a listing's name and results, once per link) takes the lock only where
// an array moves between scopes. A spare is no live array: the live count,
// the scope's count and its reclaim leave it out, and the scope's end lets
// go of it.
void noteShelved(Array* a);
void noteMadeAgain(Array* a);  // taken off the shelf to be made again
void noteSpareFreed(Array* a) noexcept;  // freed from the shelf

[[noreturn]] void raiseNumbered(int number);
[[noreturn]] void raiseId(const char* id, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace korvel::kr::detail
