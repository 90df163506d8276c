// Allocation, the block registry, call scopes, raised errors and warnings.
//
// Every block this library hands out is registered: a loose block (from the
// krMalloc family) belongs to the caller and to the call scope that was
// innermost when it was made; a block inside an array belongs to that array's
// storage. Knowing which is which lets krFree and krRealloc be used on an
// array's own blocks (the sparse code reallocates them in place), refuses
// foreign pointers in the Set calls, and lets a scope reclaim what a failed
// call left behind.

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "internal.h"
#include "platform/memory.h"

namespace korvel::kr {

Error::Error(std::string identifier, std::string message, int number)
    : identifier_(std::move(identifier)), message_(std::move(message)), number_(number) {}
Error::~Error() = default;
const char* Error::what() const noexcept { return message_.c_str(); }

void raise(const std::string& identifier, const std::string& message) {
  throw Error(identifier, message);
}

namespace detail {
namespace {

struct BlockInfo {
  Data* owner = nullptr;  // null: a loose block of the krMalloc family
  Slot slot = kReal;
  std::size_t bytes = 0;
  ScopeStateImpl* scope = nullptr;
};

std::unordered_map<void*, BlockInfo>& registry() {
  static auto* r = new std::unordered_map<void*, BlockInfo>();
  return *r;
}

std::atomic<std::size_t> looseBlocks{0};
std::atomic<int> errorMode{0};

ScopeStateImpl* innermostScope() noexcept;

std::vector<Warning>& warningLog() {
  static auto* w = new std::vector<Warning>();
  return *w;
}

// The log's length, set under the lock with every change to the log: a
// host asks it before and after every call, and a call that warned nothing
// (nearly every one) is told so without the lock.
std::atomic<std::size_t> warningLogLength{0};

// The injected failure counts down once per allocation attempt.
bool injectedFailure() {
  std::size_t c = failCountdown.load();
  while (c > 0 && !failCountdown.compare_exchange_weak(c, c - 1)) {
  }
  return c == 1;
}

// A block is measured against the memory there is (the machine's, or less
// under an address-space or control group limit). Asking costs a few system
// calls, so only blocks the size of those the cache maps ask; no smaller one
// could be more than there is. The blocks the cache keeps count as used, so
// they are given back before a block is refused.
bool overLimit(std::size_t bytes) {
  std::size_t limit = allocationLimit.load();
  if (limit != 0 && bytes > limit) return true;
  if (bytes < kLargeBlock || bytes <= korvel::platform::memoryRoom().bytes) return false;
  systemDropKept();
  return bytes > korvel::platform::memoryRoomFor((long double)bytes).bytes;
}

std::string vformat(const char* fmt, va_list args) {
  if (!fmt) return {};
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, args);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct Numbered {
  int number;
  const char* identifier;
  const char* text;
};

// The texts of the numbered messages. Roles are fixed by the callers; the
// wording is this library's.
constexpr Numbered kNumbered[] = {
    {1, "KORVEL:tooManyInputs", "Too many input arguments."},
    {2, "KORVEL:notEnoughInputs", "Not enough input arguments."},
    {3, "KORVEL:tooManyOutputs", "Too many output arguments."},
    {4, "KORVEL:notEnoughOutputs", "Not enough output arguments."},
    {6, "KORVEL:square", "Matrix must be square."},
    {7, "KORVEL:singularMatrix", "Matrix is singular to working precision."},
    {8, "KORVEL:eigNoConvergence", "The eigenvalue iteration did not converge."},
    {10, "KORVEL:dimensionMismatch", "Matrix dimensions must agree."},
    {11, "KORVEL:posdef", "Matrix must be positive definite."},
    {12, "KORVEL:innerdim", "Inner matrix dimensions must agree."},
    {14, "KORVEL:complexNotSupported", "Complex input is not supported."},
    {15, "KORVEL:unknownOption", "Unknown option or keyword."},
    {18, "KORVEL:outOfMemory", "Out of memory: the array is too large or memory is exhausted."},
    {19, "KORVEL:sparseTooLarge", "The problem is too large for the sparse solvers."},
    {74, "KORVEL:sizeTooLarge", "An array dimension exceeds the largest supported integer (2147483647)."},
};

const Numbered* findNumbered(int number) {
  for (const auto& n : kNumbered)
    if (n.number == number) return &n;
  return nullptr;
}

void eraseFromScope(ScopeStateImpl* s, void* p) {
  if (!s) return;
  s->blocks.erase(p);
  s->countBlocks();
}

// Bookkeeping may itself run out of memory; the block is then given back
// and the allocation fails like any other (the Ex forms must not throw).
bool registerLoose(void* p, std::size_t bytes, ScopeStateImpl* scope) noexcept {
  BlockInfo info;
  info.bytes = bytes;
  info.scope = scope;
  try {
    registry().emplace(p, info);
  } catch (...) {
    return false;
  }
  if (scope) {
    try {
      scope->blocks.insert(p);
      scope->countBlocks();
    } catch (...) {
      registry().erase(p);
      return false;
    }
  }
  ++looseBlocks;
  return true;
}

void* looseAllocate(std::size_t bytes, bool zero) noexcept {
  if (bytes == 0) bytes = 1;
  void* p = rawAllocate(bytes, zero);
  if (!p) return nullptr;
  std::lock_guard lock(registryMutex());
  if (registerLoose(p, bytes, innermostScope())) return p;
  rawFree(p);
  return nullptr;
}

void looseFree(void* p) noexcept {
  if (!p) return;
  std::lock_guard lock(registryMutex());
  auto it = registry().find(p);
  // A pointer this library did not hand out (or already took back) is left
  // alone: freeing it twice or freeing foreign memory would corrupt the heap.
  if (it == registry().end()) return;
  BlockInfo info = it->second;
  registry().erase(it);
  if (info.owner) {
    info.owner->block[info.slot] = nullptr;
    info.owner->bytes[info.slot] = 0;
  } else {
    eraseFromScope(info.scope, p);
    --looseBlocks;
  }
  rawFree(p);
}

// Hands p's registration, its owner's slot or its scope's entry to q, which
// now holds the block's first `bytes`. Each moves with its own node, so that
// nothing here allocates, and nothing can fail once p is being let go.
void moveRegistration(std::unordered_map<void*, BlockInfo>::iterator it, void* q, std::size_t bytes) {
  void* const p = it->first;
  const BlockInfo info = it->second;
  auto node = registry().extract(it);
  node.key() = q;
  node.mapped().bytes = bytes;
  registry().insert(std::move(node));
  if (info.owner) {
    info.owner->block[info.slot] = q;
    info.owner->bytes[info.slot] = bytes;
  } else if (info.scope && q != p) {
    auto member = info.scope->blocks.extract(p);
    member.value() = q;
    info.scope->blocks.insert(std::move(member));
  }
}

// Moves the block to one of the given size; a failure leaves the old block
// and its owner as they were. A block inside an array stays with that array
// (the sparse code grows an array's blocks this way). A block that shrinks
// stays where it is when its source can cut it short: a sparse result sized
// for the most entries it could have keeps only those it got, without a
// copy.
void* looseReallocate(void* p, std::size_t bytes, bool* foreign) noexcept {
  *foreign = false;
  if (!p) return looseAllocate(bytes, false);
  if (bytes == 0) bytes = 1;
  std::lock_guard lock(registryMutex());
  auto it = registry().find(p);
  if (it == registry().end()) {
    *foreign = true;
    return nullptr;
  }
  const std::size_t had = it->second.bytes;
  if (bytes <= had) {
    if (void* q = systemShrink(p, bytes)) {
      moveRegistration(it, q, bytes);
      return q;
    }
  }
  void* q = rawAllocate(bytes, false);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(bytes, had));
  moveRegistration(it, q, bytes);
  rawFree(p);
  return q;
}

bool fits(std::size_t m, std::size_t n, std::size_t size, std::size_t* count) {
  std::size_t mn = 0, total = 0;
  if (__builtin_mul_overflow(m, n, &mn) || __builtin_mul_overflow(mn, size, &total)) return false;
  if (total > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())) return false;
  if (overLimit(total)) return false;
  if (count) *count = mn;
  return true;
}

}  // namespace

void RegistryLock::lock() noexcept {
  // The thread's own pointer (one register read; what pthread_self answers).
  const auto self = reinterpret_cast<unsigned long>(__builtin_thread_pointer());
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return;
  }
  int seen = 0;
  if (!state_.compare_exchange_strong(seen, 1, std::memory_order_acquire)) waitForRelease(seen);
  owner_.store(self, std::memory_order_relaxed);
  depth_ = 1;
  takes_.store(takes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void RegistryLock::unlock() noexcept {
  if (--depth_ > 0) return;
  owner_.store(0, std::memory_order_relaxed);
  if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
}

// Marks the lock as waited for and sleeps until a release; whoever takes it
// from here on keeps that mark, so its release wakes the next sleeper.
void RegistryLock::waitForRelease(int seen) noexcept {
  if (seen != 2) seen = state_.exchange(2, std::memory_order_acquire);
  while (seen != 0) {
    state_.wait(2, std::memory_order_relaxed);
    seen = state_.exchange(2, std::memory_order_acquire);
  }
}

// Made before anything runs and never unmade (it has nothing to free), so
// an array destroyed by an exit handler still finds it.
constinit RegistryLock theRegistryLock;

std::atomic<std::size_t> failCountdown{0};
std::atomic<std::size_t> allocationLimit{0};

bool allocationRefusedSlowly(std::size_t bytes) { return injectedFailure() || overLimit(bytes); }

void* rawAllocate(std::size_t bytes, bool zero) {
  if (bytes == 0) bytes = 1;
  if (allocationRefused(bytes)) return nullptr;
  return systemAllocate(bytes, zero);
}

void rawFree(void* p) { systemFree(p); }

Data::~Data() {
  for (int s = 0; s < kSlots; ++s) releaseSlot(*this, static_cast<Slot>(s));
}

void* allocateSlot(Data& d, Slot slot, std::size_t bytes, bool zero) {
  void* p = rawAllocate(bytes, zero);
  if (!p) raiseNumbered(18);
  std::lock_guard lock(registryMutex());
  releaseSlot(d, slot);
  BlockInfo info;
  info.owner = &d;
  info.slot = slot;
  info.bytes = bytes == 0 ? 1 : bytes;
  try {
    registry().emplace(p, info);
  } catch (...) {
    rawFree(p);
    raiseNumbered(18);
  }
  d.block[slot] = p;
  d.bytes[slot] = bytes == 0 ? 1 : bytes;
  return p;
}

void releaseSlot(Data& d, Slot slot) {
  void* p = d.block[slot];
  if (!p) return;
  std::lock_guard lock(registryMutex());
  registry().erase(p);
  d.block[slot] = nullptr;
  d.bytes[slot] = 0;
  rawFree(p);
}

void adoptSlot(Data& d, Slot slot, void* p) {
  std::lock_guard lock(registryMutex());
  if (p == d.block[slot]) return;  // already there (e.g. after krRealloc)
  if (p) {
    auto it = registry().find(p);
    if (it == registry().end())
      raiseId("KORVEL:foreignBlock", "Array data must be allocated with krMalloc, krCalloc or krRealloc.");
    if (it->second.owner)
      raiseId("KORVEL:blockInUse", "The block already holds the data of another array.");
  }
  releaseSlot(d, slot);
  if (!p) return;
  auto& info = registry()[p];
  eraseFromScope(info.scope, p);
  info.scope = nullptr;
  info.owner = &d;
  info.slot = slot;
  --looseBlocks;
  d.block[slot] = p;
  d.bytes[slot] = info.bytes;
}

// ------------------------------------------------------ thread records
constinit thread_local ThreadState threadState{};

// Arrays made or dropped by a thread that has no record (one that never
// opened a call scope): the live count is this plus every record's part.
std::atomic<std::size_t> liveArraysWithoutRecord{0};

namespace {

ThreadRecord* allRecords = nullptr;  // under the lock
std::uint64_t recordsMade = 0;       // under the lock

// Takes the emptied places out of the list, under the lock.
void sweepEmptied(ThreadRecord& r) noexcept {
  for (RecordNode* n = r.arrays.next; n != &r.arrays;) {
    RecordNode* const next = n->next;
    if (!n->array && !n->scope) releaseNode(r, n);
    n = next;
  }
  r.emptied.store(0, std::memory_order_relaxed);
}

// Frees the thread's small arrays kept for reuse and closes its state at
// the thread's exit; gives its record up for the next thread to take,
// unless a scope of it is still open. What the record counted joins the
// count of threads without one.
struct ThreadStateGuard {
  ~ThreadStateGuard() {
    ThreadState& ts = threadState;
    ts.closed = true;
    while (ts.spareArrayCount > 0) delete ts.spareArrays[--ts.spareArrayCount];
    ThreadRecord* const r = ts.record;
    if (!r) return;
    std::lock_guard lock(registryMutex());
    if (r->arrays.next != &r->arrays) return;
    liveArraysWithoutRecord.fetch_add(static_cast<std::size_t>(r->live.load(std::memory_order_relaxed)));
    r->live.store(0, std::memory_order_relaxed);
    while (RecordNode* n = r->spareNodes) {
      r->spareNodes = n->next;
      delete n;
    }
    r->spareCount = 0;
    r->vacant = true;
    ts.record = nullptr;
  }
};
thread_local ThreadStateGuard threadStateGuard;

// The calling thread's record, taken the first time it opens a scope.
[[gnu::noinline]] ThreadRecord& takeRecord(ThreadState& ts) {
  {
    std::lock_guard lock(registryMutex());
    ThreadRecord* r = allRecords;
    while (r && !r->vacant) r = r->nextRecord;
    if (!r) {
      r = new ThreadRecord;
      // Serials of scopes: each record counts in a range of its own.
      r->nextSerial = ++recordsMade << 40;
      r->nextRecord = allRecords;
      allRecords = r;
    }
    r->vacant = false;
    ts.record = r;
  }
  // (A thread at its exit keeps the record it takes now.)
  guardThreadState(ts);
  return *ts.record;
}

ScopeStateImpl* innermostScope() noexcept {
  ThreadRecord* const r = threadState.record;
  return r ? r->current : nullptr;
}

}  // namespace

void guardThreadState(ThreadState& t) noexcept {
  if (t.guarded || t.closed) return;
  (void)&threadStateGuard;
  t.guarded = true;
}

// A place when none is kept: the emptied ones swept out first when they
// are half the list (sweeping costs what they free), else a new one.
void spareNewNode(ThreadRecord& r) {
  if (r.emptied.load(std::memory_order_relaxed) > r.placesInUse / 2) {
    std::lock_guard lock(registryMutex());
    sweepEmptied(r);
  }
  if (r.spareNodes) return;
  RecordNode* const n = new (std::nothrow) RecordNode;
  if (!n) raiseNumbered(18);
  n->next = nullptr;
  r.spareNodes = n;
  r.spareCount = 1;
}

void unlistForeign(Array* a) noexcept {
  std::lock_guard lock(registryMutex());
  // (Its owner's outermost scope may have ended since it was looked at.)
  ThreadRecord* const now = a->listedBy.load(std::memory_order_relaxed);
  if (!now) return;
  a->node->array = nullptr;
  now->emptied.store(now->emptied.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  a->node = nullptr;
  a->listedBy.store(nullptr, std::memory_order_relaxed);
}

void raiseNumbered(int number) {
  const Numbered* n = findNumbered(number);
  if (n) throw Error(n->identifier, n->text, number);
  char text[64];
  std::snprintf(text, sizeof text, "Error number %d.", number);
  throw Error("KORVEL:unknownMessage", text, number);
}

void raiseId(const char* id, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  throw Error(id ? id : "", std::move(text));
}

}  // namespace detail

// ----------------------------------------------------------- host seams
using namespace detail;

void recordWarning(const std::string& identifier, const std::string& message) {
  std::lock_guard lock(registryMutex());
  warningLog().push_back({identifier, message});
  warningLogLength.store(warningLog().size());
}

std::vector<Warning> warnings() {
  std::lock_guard lock(registryMutex());
  return warningLog();
}

std::size_t warningCount() { return warningLogLength.load(); }

std::vector<Warning> warningsSince(std::size_t first) {
  if (first == warningLogLength.load()) return {};
  std::lock_guard lock(registryMutex());
  const std::vector<Warning>& log = warningLog();
  if (first > log.size()) return log;
  return {log.begin() + static_cast<std::ptrdiff_t>(first), log.end()};
}

std::vector<Warning> takeWarnings() {
  std::lock_guard lock(registryMutex());
  std::vector<Warning> out;
  out.swap(warningLog());
  warningLogLength.store(0);
  return out;
}

void clearWarnings() {
  std::lock_guard lock(registryMutex());
  warningLog().clear();
  warningLogLength.store(0);
}

struct CallScope::State : ScopeStateImpl {};

namespace {

CallScope::State* takeScopeRecord(ThreadRecord& r) {
  if (r.spareScopeCount == 0) return new CallScope::State;
  return static_cast<CallScope::State*>(r.spareScopes[--r.spareScopeCount]);
}

// Records whose sets grew large are not kept, so that one big call does
// not pin its bookkeeping.
constexpr std::size_t kSmallScopeSet = 64;
void giveScopeRecord(ThreadRecord& r, CallScope::State* s) noexcept {
  if (s->blocks.bucket_count() > kSmallScopeSet || r.spareScopeCount == ThreadRecord::kSpareScopes) {
    delete s;
    return;
  }
  // (The next scope sets its parent, thread and serial anew.)
  if (!s->blocks.empty()) {
    s->blocks.clear();
    s->blockCount.store(0, std::memory_order_relaxed);
  }
  r.spareScopes[r.spareScopeCount++] = s;
}

// The arrays a scope records: from its mark to the next scope's or the end.
template <typename Visit>
void forEachRecorded(const ScopeStateImpl& s, Visit visit) {
  const RecordNode* const end = &s.thread->arrays;
  for (const RecordNode* n = s.mark.next; n != end && !n->scope; n = n->next)
    if (n->array) visit(n->array);
}

}  // namespace

namespace {

// A scope begun with a record made (and the thread's record taken, the
// first time).
[[gnu::noinline]] CallScope::State* beginScope(ThreadState& t) {
  ThreadRecord& r = t.record ? *t.record : takeRecord(t);
  CallScope::State* const s = takeScopeRecord(r);
  s->thread = &r;
  s->mark.scope = s;
  s->serial = ++r.nextSerial;
  s->parent = r.current;
  addLast(r, &s->mark);
  r.current = s;
  return s;
}

// The general end of a scope: the outermost one's, one that recorded loose
// blocks, one ended before a scope it encloses.
[[gnu::noinline]] void endScope(CallScope::State* s) noexcept {
  ScopeStateImpl* const parent = s->parent;
  ThreadRecord& r = *s->thread;
  if (parent) {
    // Its arrays follow the caller's mark once its own is out: they are
    // the caller's, which now holds them, with no change to any of them.
    // (What it kept, its caller does not: a kept mark names this scope.)
    if (s->blockCount.load(std::memory_order_relaxed) != 0) {
      std::lock_guard lock(registryMutex());
      for (void* p : s->blocks) {
        auto it = registry().find(p);
        if (it != registry().end()) it->second.scope = parent;
        parent->blocks.insert(p);
      }
      parent->countBlocks();
    }
    unlink(&s->mark);
  } else {
    // The outermost call ends: what it still records is forgotten, and the
    // thread's list is empty again.
    if (s->mark.next != &r.arrays || s->blockCount.load(std::memory_order_relaxed) != 0) {
      std::lock_guard lock(registryMutex());
      for (RecordNode* n = s->mark.next; n != &r.arrays && !n->scope;) {
        RecordNode* const next = n->next;
        if (Array* const a = n->array) {
          a->node = nullptr;
          a->listedBy.store(nullptr, std::memory_order_release);
        }
        releaseNode(r, n);
        n = next;
      }
      r.emptied.store(0, std::memory_order_relaxed);
      for (void* p : s->blocks) {
        auto it = registry().find(p);
        if (it != registry().end()) it->second.scope = nullptr;
      }
    }
    unlink(&s->mark);
  }
  if (r.current == s) r.current = parent;
  giveScopeRecord(r, s);
}

}  // namespace

CallScope::CallScope() {
  // No lock: the record and the list are the calling thread's own. A
  // record kept for reuse is this thread's record's, and its mark its own.
  ThreadState& t = ownThreadState();
  ThreadRecord* const r = t.record;
  if (!r || r->spareScopeCount == 0) {
    state_ = beginScope(t);
    return;
  }
  ScopeStateImpl* const s = r->spareScopes[--r->spareScopeCount];
  s->serial = ++r->nextSerial;
  s->parent = r->current;
  addLast(*r, &s->mark);
  r->current = s;
  state_ = static_cast<State*>(s);
}

CallScope::~CallScope() {
  // A nested call's end, as a rule: no loose block recorded, its arrays
  // (they follow the caller's mark once its own is out) the caller's with
  // no change to any of them, its record kept for the next.
  ScopeStateImpl* const s = state_;
  ScopeStateImpl* const parent = s->parent;
  ThreadRecord& r = *s->thread;
  if (parent && r.current == s && s->blockCount.load(std::memory_order_relaxed) == 0 &&
      r.spareScopeCount < ThreadRecord::kSpareScopes && s->blocks.bucket_count() <= kSmallScopeSet) {
    unlink(&s->mark);
    r.current = parent;
    r.spareScopes[r.spareScopeCount++] = s;
    return;
  }
  endScope(state_);
}

void CallScope::keep(const krArray* a) {
  if (!a) return;
  impl(const_cast<krArray*>(a))->keptBy.store(state_->serial, std::memory_order_relaxed);
}

std::size_t CallScope::reclaim() {
  std::vector<Array*> arrays;
  std::vector<void*> blocks;
  {
    std::lock_guard lock(registryMutex());
    forEachRecorded(*state_, [&](Array* a) {
      if (a->keptBy.load(std::memory_order_relaxed) != state_->serial) arrays.push_back(a);
    });
    blocks.assign(state_->blocks.begin(), state_->blocks.end());
  }
  for (Array* a : arrays) krDestroyArray(a);
  for (void* p : blocks) looseFree(p);
  return arrays.size() + blocks.size();
}

std::size_t CallScope::recordedArrays() const {
  std::lock_guard lock(registryMutex());
  std::size_t count = 0;
  forEachRecorded(*state_, [&](Array*) { ++count; });
  return count;
}

std::size_t CallScope::recordedBlocks() const {
  std::lock_guard lock(registryMutex());
  return state_->blocks.size();
}

std::size_t liveArrayCount() {
  std::lock_guard lock(registryMutex());
  std::size_t count = liveArraysWithoutRecord.load();
  for (const ThreadRecord* r = allRecords; r; r = r->nextRecord)
    count += static_cast<std::size_t>(r->live.load(std::memory_order_relaxed));
  return count;
}
std::size_t liveBlockCount() { return looseBlocks.load(); }
std::size_t registryLockTakes() { return registryMutex().takes(); }
void failNthAllocation(std::size_t n) { failCountdown.store(n); }
void setAllocationLimit(std::size_t bytes) { allocationLimit.store(bytes); }

}  // namespace korvel::kr

using namespace korvel::kr;
using namespace korvel::kr::detail;

// ------------------------------------------------------------- C interface
void* krMalloc(size_t n) {
  void* p = looseAllocate(n, false);
  if (!p) raiseNumbered(18);
  return p;
}

void* krCalloc(size_t count, size_t size) {
  std::size_t total = 0;
  if (!fits(count, 1, size, &total)) raiseNumbered(18);
  void* p = looseAllocate(count * size, true);
  if (!p) raiseNumbered(18);
  return p;
}

void* krRealloc(void* p, size_t n) {
  bool foreign = false;
  void* q = looseReallocate(p, n, &foreign);
  if (foreign) raiseId("KORVEL:foreignBlock", "krRealloc was given a block that krMalloc, krCalloc or krRealloc did not make.");
  if (!q) raiseNumbered(18);
  return q;
}

void krFree(void* p) { looseFree(p); }

void* krMallocEx(size_t n) { return looseAllocate(n, false); }

void* krCallocEx(size_t count, size_t size) {
  if (!fits(count, 1, size, nullptr)) return nullptr;
  return looseAllocate(count * size, true);
}

void* krReallocEx(void* p, size_t n) {
  bool foreign = false;
  return looseReallocate(p, n, &foreign);
}
void krFreeEx(void* p) { looseFree(p); }
void* krMallocExCheck(size_t n) { return krMalloc(n); }
void* krCallocExCheck(size_t count, size_t size) { return krCalloc(count, size); }
void* krReallocExCheck(void* p, size_t n) { return krRealloc(p, n); }

void krCheckMN(size_t m, size_t n, size_t size) {
  if (!fits(m, n, size, nullptr)) raiseNumbered(18);
}

bool krCheckMN_nothrow(size_t m, size_t n, size_t size, size_t* count) { return fits(m, n, size, count); }

int krSetErrorMode(int mode) { return errorMode.exchange(mode); }

double krGetEps(void) { return std::numeric_limits<double>::epsilon(); }
double krGetInf(void) { return std::numeric_limits<double>::infinity(); }
double krGetNaN(void) { return std::numeric_limits<double>::quiet_NaN(); }
bool krIsInf(double x) { return std::isinf(x); }
bool krIsNaN(double x) { return std::isnan(x); }
bool krIsFinite(double x) { return std::isfinite(x); }

const char* krErrorMessage(int number) {
  const Numbered* n = findNumbered(number);
  return n ? n->text : "Unknown error.";
}

const char* krErrorIdentifier(int number) {
  const Numbered* n = findNumbered(number);
  return n ? n->identifier : "KORVEL:unknownMessage";
}

void krErrMsg(int number) { raiseNumbered(number); }

void krErrMsgIdAndTxt(const char* id, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  throw Error(id ? id : "", std::move(text));
}

void krErrMsgTxt(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  throw Error("", std::move(text));
}

void krVErrMsgIdAndTxt(const char* id, const char* fmt, va_list args) {
  std::string text = vformat(fmt, args);
  throw Error(id ? id : "", std::move(text));
}

void krWarningMsgIdAndTxt(const char* id, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  recordWarning(id ? id : "", text);
}

void krWarningIdAndMsg(const char* id, int number) {
  recordWarning(id ? id : krErrorIdentifier(number), krErrorMessage(number));
}
