// Where the bytes of array storage come from.
//
// A builtin called in a loop makes and drops full-size outputs and work
// copies on every call. Handed straight back to the system, each of those
// blocks is mapped afresh on the next call and page-faults through every
// page again, which costs more than the arithmetic for middle sizes. So:
// - blocks of kLargeBlock bytes and more are mapped by this cache, aligned
//   for huge pages and advised to use them; a freed one is kept (up to a
//   total) and handed out again for a request of about its size;
// - smaller blocks come from malloc, told once at load to keep freed memory
//   in its heap instead of trimming it, and to serve blocks from the heap up
//   to the largest size it allows (where its own adaptive threshold would
//   climb anyway, but only after a block of that size was mapped and freed).
// A fresh mapping is zero already, so zero-filled requests only clear a
// block that is being reused.
//
// Under AddressSanitizer every block goes to malloc, so that the sanitizer
// still sees each one freed and reused.

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "platform/memory.h"

namespace korvel::kr::detail {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCacheLargeBlocks = false;
#else
constexpr bool kCacheLargeBlocks = true;
#endif

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// malloc's largest mapping threshold on 64-bit systems, and the free memory
// it keeps at the top of its heap before trimming (twice that, as its own
// adaptive setting would make it).
constexpr std::size_t kHeapServed = std::size_t{32} << 20;
constexpr std::size_t kHeapKeep = 2 * kHeapServed;

std::size_t roundUp(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

class LargeBlockCache {
public:
  // Keeps an eighth of the memory there is at most: kept blocks stay
  // resident and count as used against a control group's limit.
  LargeBlockCache() : keepLimit_(std::min(kMaxKept, korvel::platform::memoryRoom().bytes / 8)) {}

  // Null when the system has no memory to give.
  void* allocate(std::size_t bytes, bool zero) {
    const std::size_t length = roundUp(bytes, kHugePage);
    {
      std::lock_guard lock(mutex_);
      auto best = kept_.end();
      for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->length >= length && it->length - length <= length / 4 &&
            (best == kept_.end() || it->length < best->length))
          best = it;
      if (best != kept_.end()) {
        Block block = *best;
        kept_.erase(best);
        keptBytes_ -= block.length;
        live_.emplace(block.start, block.length);
        if (zero) std::memset(block.start, 0, bytes);
        return block.start;
      }
    }
    void* start = mapAligned(length);
    if (!start) {
      // Kept blocks of other sizes give way before a request fails.
      dropKept(0);
      start = mapAligned(length);
      if (!start) return nullptr;
    }
    std::lock_guard lock(mutex_);
    try {
      live_.emplace(start, length);
    } catch (...) {
      munmap(start, length);
      return nullptr;
    }
    return start;
  }

  // False when p is not a block of this cache.
  bool release(void* p) {
    std::size_t length = 0;
    {
      std::lock_guard lock(mutex_);
      auto it = live_.find(p);
      if (it == live_.end()) return false;
      length = it->second;
      live_.erase(it);
      if (length <= keepLimit_) {
        try {
          kept_.push_back({p, length});
          keptBytes_ += length;
          p = nullptr;
        } catch (...) {
        }
      }
    }
    if (p) munmap(p, length);
    dropKept(keepLimit_);
    return true;
  }

  // A block handed out keeps its mapping, so that it is reused whole; the
  // huge pages past its first bytes are given back lazily (pages never
  // touched cost nothing, and reclaimed ones fault in again on reuse).
  // False when p is not a block of this cache.
  bool shrink(void* p, std::size_t bytes) {
    std::size_t length = 0;
    {
      std::lock_guard lock(mutex_);
      auto it = live_.find(p);
      if (it == live_.end()) return false;
      length = it->second;
    }
    const std::size_t kept = roundUp(std::max<std::size_t>(bytes, 1), kHugePage);
    if (kept < length) madvise(static_cast<char*>(p) + kept, length - kept, MADV_FREE);
    return true;
  }

  void dropAllKept() { dropKept(0); }

private:
  struct Block {
    void* start;
    std::size_t length;
  };
  // Enough to keep a 1 GiB array between two calls that each make one.
  static constexpr std::size_t kMaxKept = std::size_t{1} << 30;

  // Anonymous memory whose start is a huge-page boundary, advised to be
  // backed by huge pages before anything touches it.
  static void* mapAligned(std::size_t length) {
    const std::size_t reserve = length + kHugePage;
    void* raw = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = roundUp(base, kHugePage);
    if (aligned > base) munmap(raw, aligned - base);
    const std::uintptr_t tail = aligned + length, end = base + reserve;
    if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
    void* start = reinterpret_cast<void*>(aligned);
    madvise(start, length, MADV_HUGEPAGE);
    return start;
  }

  // Gives the oldest kept blocks back until at most limit bytes are kept.
  void dropKept(std::size_t limit) {
    std::vector<Block> dropped;
    {
      std::lock_guard lock(mutex_);
      std::size_t n = 0;
      while (n < kept_.size() && keptBytes_ > limit) {
        keptBytes_ -= kept_[n].length;
        ++n;
      }
      dropped.assign(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
      kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    for (const Block& b : dropped) munmap(b.start, b.length);
  }

  std::mutex mutex_;
  std::unordered_map<void*, std::size_t> live_;  // handed out: start -> mapped length
  std::vector<Block> kept_;                      // freed, oldest first
  std::size_t keptBytes_ = 0;
  std::size_t keepLimit_ = 0;
};

LargeBlockCache& largeBlocks() {
  static auto* cache = new LargeBlockCache();
  return *cache;
}

[[gnu::constructor]] void keepHeapMemory() {
  if (!kCacheLargeBlocks) return;
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapServed));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeep));
}

}  // namespace

void* systemAllocate(std::size_t bytes, bool zero) {
  if (kCacheLargeBlocks && bytes >= kLargeBlock) return largeBlocks().allocate(bytes, zero);
  return zero ? std::calloc(1, bytes) : std::malloc(bytes);
}

void* systemShrink(void* p, std::size_t bytes) {
  if (!kCacheLargeBlocks) return nullptr;  // the sanitizer sees a moved block instead
  const bool aligned = reinterpret_cast<std::uintptr_t>(p) % kHugePage == 0;
  if (aligned && largeBlocks().shrink(p, bytes)) return p;
  // malloc cuts a heap block in place and keeps the rest.
  return std::realloc(p, std::max<std::size_t>(bytes, 1));
}

void systemDropKept() {
  if (kCacheLargeBlocks) largeBlocks().dropAllKept();
}

void systemFree(void* p) {
  if (!p) return;
  // The cache's blocks start on a huge-page boundary; a malloc block hardly
  // ever does, so most frees skip the cache's lock.
  const bool aligned = reinterpret_cast<std::uintptr_t>(p) % kHugePage == 0;
  if (kCacheLargeBlocks && aligned && largeBlocks().release(p)) return;
  std::free(p);
}

}  // namespace korvel::kr::detail
