#include "cdf_runs.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>

namespace cdfimpl {

namespace {

// Counted without a locked instruction: the library's calls are not made
// on several threads at once, and a count only tests read need not be exact
// if they were.
std::atomic<long> lookups{0};
std::atomic<long> chunksMoved{0};

void countOne(std::atomic<long>& count, long by = 1) {
    count.store(count.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

}  // namespace

long runLookups() { return lookups.load(std::memory_order_relaxed); }
long runChunksMoved() { return chunksMoved.load(std::memory_order_relaxed); }

RecordRun::RecordRun(long first, long last, const uint8_t* bytes, uint32_t source)
    : first_(int32_t(first)), last_(int32_t(last)), source_(source) {
    data_.borrowed = bytes;
}

RecordRun RecordRun::owned(long first, long last, std::size_t room) {
    RecordRun r;
    r.first_ = int32_t(first);
    r.last_ = int32_t(last);
    r.regrow(room, 0);
    return r;
}

RecordRun::RecordRun(RecordRun&& o) noexcept : first_(o.first_), last_(o.last_), source_(o.source_), room_(o.room_) {
    std::memcpy(&data_, &o.data_, sizeof data_);
    o.source_ = 0;
    o.room_ = 0;
    o.data_.heap = nullptr;
}

RecordRun& RecordRun::operator=(RecordRun&& o) noexcept {
    if (this != &o) {
        release();
        first_ = o.first_;
        last_ = o.last_;
        source_ = o.source_;
        room_ = o.room_;
        std::memcpy(&data_, &o.data_, sizeof data_);
        o.source_ = 0;
        o.room_ = 0;
        o.data_.heap = nullptr;
    }
    return *this;
}

namespace {

// Owned runs of 128 KiB and more lie in mappings of their own, which ask
// the kernel for huge pages: a run growing by doubling as records are put
// one at a time moves its pages (mremap) instead of copying every record
// before, and touches a fresh page every 2 MiB instead of every 4 KiB where
// the kernel has huge pages (a fault of a small page is most of what such
// a record costs on a machine whose faults are slow).
constexpr std::size_t kMappedRoom = std::size_t(1) << 17;
// A huge page: mappings of at least this length start at a multiple of it,
// so that huge pages back them from their first byte.
constexpr std::size_t kHugePage = std::size_t(1) << 21;

bool inMapping(std::size_t room) { return room >= kMappedRoom; }

std::size_t mappingLength(std::size_t room) { return (room + 4095) & ~std::size_t(4095); }

uint8_t* mapRoom(std::size_t room) {
    const std::size_t length = mappingLength(room);
    const std::size_t slack = length >= kHugePage ? kHugePage : 0;
    void* p = ::mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto* bytes = static_cast<uint8_t*>(p);
    if (slack) {
        // The part before the first multiple of a huge page goes, and what
        // is left over after the length.
        auto* start = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(bytes) + slack - 1) & ~uintptr_t(slack - 1));
        if (start > bytes) ::munmap(bytes, std::size_t(start - bytes));
        ::munmap(start + length, std::size_t(bytes + slack - start));
        bytes = start;
    }
    ::madvise(bytes, length, MADV_HUGEPAGE);
    return bytes;
}

// One mapping of room the process keeps when the run holding it lets it go
// (its file closed), for the next run that needs a mapping: a program
// writing file after file then puts its records in pages faulted once,
// where each fresh page costs more than the records it holds on a machine
// whose faults are slow (25 to 45 us a fault where a put takes 40 to 60
// ns). The run it is lent to grows in it with no call to the kernel and
// counts only the room it asked for; the mapping comes back when that run
// lets it go, and leaves the keeping when the run outgrows it (moved as any
// mapping is). At most kKeptRoomMost lies idle, the largest given back.
class KeptRoom {
public:
    static constexpr std::size_t kKeptRoomMost = std::size_t(8) << 20;

    // The kept mapping, lent whole, when it holds `length` bytes; else null.
    uint8_t* lend(std::size_t length) {
        std::lock_guard<std::mutex> hold(m_);
        if (!bytes_ || lent_ || length_ < length) return nullptr;
        lent_ = true;
        return bytes_;
    }
    // The length of the mapping at `bytes` when it is the one lent, else 0.
    std::size_t lentLength(const uint8_t* bytes) {
        std::lock_guard<std::mutex> hold(m_);
        return isLent(bytes) ? length_ : 0;
    }
    // The lent mapping was moved: it is no longer kept.
    void moved(const uint8_t* bytes) {
        std::lock_guard<std::mutex> hold(m_);
        if (!isLent(bytes)) return;
        bytes_ = nullptr;
        length_ = 0;
        lent_ = false;
    }
    // A mapping of `length` a run lets go: kept, or unmapped.
    void giveBack(uint8_t* bytes, std::size_t length) {
        std::lock_guard<std::mutex> hold(m_);
        if (isLent(bytes)) {
            lent_ = false;
            return;
        }
        if (length <= kKeptRoomMost && !lent_ && length > length_) {
            std::swap(bytes, bytes_);
            std::swap(length, length_);
        }
        if (bytes) ::munmap(bytes, length);
    }

private:
    bool isLent(const uint8_t* bytes) const { return lent_ && bytes == bytes_; }

    std::mutex m_;
    uint8_t* bytes_ = nullptr;
    std::size_t length_ = 0;
    bool lent_ = false;
};

KeptRoom kept;

uint8_t* roomFor(std::size_t room) {
    if (uint8_t* lent = kept.lend(mappingLength(room))) return lent;
    return mapRoom(room);
}

void freeRoom(uint8_t* bytes, std::size_t room) {
    if (inMapping(room)) {
        kept.giveBack(bytes, mappingLength(room));
    } else {
        delete[] bytes;
    }
}

}  // namespace

void RecordRun::release() {
    if (isOwned() && room_ > kInlineBytes) freeRoom(data_.heap, room_);
    room_ = 0;
    data_.heap = nullptr;
}

const uint8_t* RecordRun::data() const {
    if (!isOwned()) return data_.borrowed;
    return room_ > kInlineBytes ? data_.heap : data_.inlined;
}

uint8_t* RecordRun::ownedData() { return room_ > kInlineBytes ? data_.heap : data_.inlined; }

void RecordRun::regrow(std::size_t room, std::size_t keep) {
    if (room <= kInlineBytes && room_ <= kInlineBytes) {
        room_ = uint32_t(room);
        return;
    }
    if (room <= kInlineBytes) {
        uint8_t* old = data_.heap;
        std::memcpy(data_.inlined, old, std::min(keep, room));
        freeRoom(old, room_);
        room_ = uint32_t(room);
        return;
    }
    const std::size_t lent = inMapping(room_) ? kept.lentLength(data_.heap) : 0;
    if (inMapping(room) && mappingLength(room) <= lent) {
        // Room within the kept mapping lent to the run.
        room_ = uint32_t(room);
        return;
    }
    const std::size_t length = lent ? lent : mappingLength(room_);
    if (inMapping(room) && inMapping(room_) && (length >= kHugePage || mappingLength(room) < kHugePage)) {
        // The pages move; a refusal leaves the mapping as it was. Small
        // pages growing past a huge page's length are copied instead, into
        // a mapping huge pages back: moved, the small ones would take the
        // first huge page's place, and each fresh page after them would be
        // a small one faulted alone (256 of them to the first 2 MiB).
        void* moved = ::mremap(data_.heap, length, mappingLength(room), MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) throw std::bad_alloc();
        kept.moved(data_.heap);
        data_.heap = static_cast<uint8_t*>(moved);
        room_ = uint32_t(room);
        return;
    }
    uint8_t* bytes = inMapping(room) ? roomFor(room) : new uint8_t[room];
    std::memcpy(bytes, ownedData(), std::min(keep, room));
    release();
    data_.heap = bytes;
    room_ = uint32_t(room);
}

RunList::iterator RunList::upperBound(long rec) {
    // Records written one after another each come at or past the last run:
    // that takes no search.
    if (chunks_.empty() || rec >= chunks_.back().back().first()) return end();
    countOne(lookups);
    const auto chunk = std::upper_bound(chunks_.begin(), chunks_.end(), rec,
                                        [](long r, const Chunk& c) { return r < c.front().first(); });
    if (chunk == chunks_.begin()) return begin();
    const Chunk& c = *std::prev(chunk);
    const auto at = std::upper_bound(c.begin(), c.end(), rec, [](long r, const RecordRun& run) { return r < run.first(); });
    const std::size_t k = std::size_t(std::prev(chunk) - chunks_.begin());
    if (at == c.end()) return {this, k + 1, 0};
    return {this, k, std::size_t(at - c.begin())};
}

RunList::iterator RunList::holding(long rec) {
    iterator it = upperBound(rec);
    if (it == begin()) return end();
    --it;
    return it->last() >= rec ? it : end();
}

RunList::iterator RunList::replace(const_iterator from, const_iterator to, std::vector<RecordRun>&& runs) {
    std::size_t c0 = from.chunk(), i0 = from.at(), c1 = to.chunk(), i1 = to.at();
    if (chunks_.empty()) {
        if (runs.empty()) return end();
        chunks_.reserve(1);
        Chunk made;
        made.reserve(runs.size());
        for (RecordRun& r : runs) made.push_back(std::move(r));
        std::size_t room = 0, records = 0;
        for (const RecordRun& r : made) {
            room += r.heapRoom();
            records += std::size_t(r.count());
        }
        changed(made.size(), room, records);
        chunks_.push_back(std::move(made));
        split(0);
        return {this, chunks_.size(), 0};
    }
    // Positions at a chunk's end are kept in that chunk, so both name one.
    if (c0 == chunks_.size()) {
        c0 = chunks_.size() - 1;
        i0 = chunks_[c0].size();
    }
    if (c1 == chunks_.size()) {
        c1 = chunks_.size() - 1;
        i1 = chunks_[c1].size();
    }
    std::size_t removedRoom = 0, removedRecords = 0, removed = 0, addedRoom = 0, addedRecords = 0;
    for (std::size_t c = c0; c <= c1; ++c) {
        const std::size_t hi = c == c1 ? i1 : chunks_[c].size();
        for (std::size_t k = c == c0 ? i0 : 0; k < hi; ++k) {
            removedRoom += chunks_[c][k].heapRoom();
            removedRecords += std::size_t(chunks_[c][k].count());
            ++removed;
        }
    }
    for (const RecordRun& r : runs) {
        addedRoom += r.heapRoom();
        addedRecords += std::size_t(r.count());
    }
    const std::size_t added = runs.size();
    Chunk& first = chunks_[c0];
    if (c0 == c1 && first.size() - (i1 - i0) + added <= first.capacity()) {
        // Within one chunk that has the room: moves only, nothing allocates.
        first.erase(first.begin() + long(i0), first.begin() + long(i1));
        first.insert(first.begin() + long(i0), std::make_move_iterator(runs.begin()), std::make_move_iterator(runs.end()));
    } else {
        // A chunk growing a run at a time grows by doubling, up to where
        // it splits.
        const std::size_t total = i0 + added + (chunks_[c1].size() - i1);
        const std::size_t grown = std::min(2 * first.capacity(), 2 * kChunkRuns + 1);
        Chunk merged;
        merged.reserve(c0 == c1 && total <= 2 * kChunkRuns ? std::max(total, grown) : total);
        // From here on nothing allocates.
        for (std::size_t k = 0; k < i0; ++k) merged.push_back(std::move(first[k]));
        for (RecordRun& r : runs) merged.push_back(std::move(r));
        for (std::size_t k = i1; k < chunks_[c1].size(); ++k) merged.push_back(std::move(chunks_[c1][k]));
        chunks_[c0] = std::move(merged);
        chunks_.erase(chunks_.begin() + long(c0) + 1, chunks_.begin() + long(c1) + 1);
    }
    changed(added - removed, addedRoom - removedRoom, addedRecords - removedRecords);
    std::size_t at = i0 + added;
    if (chunks_[c0].empty()) {
        chunks_.erase(chunks_.begin() + long(c0));
        return {this, c0, 0};
    }
    if (chunks_[c0].size() > 2 * kChunkRuns) {
        split(c0);
        c0 += at / kChunkRuns;
        at %= kChunkRuns;
    }
    if (c0 < chunks_.size() && at == chunks_[c0].size()) return {this, c0 + 1, 0};
    return {this, c0, at};
}

void RunList::append(RecordRun&& run) {
    if (!chunks_.empty() && chunks_.back().size() < kChunkRuns) {
        changed(1, run.heapRoom(), std::size_t(run.count()));
        chunks_.back().push_back(std::move(run));
        return;
    }
    replace(end(), end(), [&] {
        std::vector<RecordRun> one;
        one.push_back(std::move(run));
        return one;
    }());
}

void RunList::dropFront(iterator it, long n, std::size_t recordBytes) {
    const std::size_t skip = std::size_t(n) * recordBytes;
    if (it->isOwned()) {
        uint8_t* p = it->ownedData();
        std::memmove(p, p + skip, std::size_t(it->count() - n) * recordBytes);
    } else {
        it->advanceBorrowed(skip);
    }
    it->setFirst(it->first() + n);
    changed(0, 0, std::size_t(0) - std::size_t(n));
}

void RunList::clear() {
    count(-1);
    chunks_.clear();
    size_ = 0;
    heapRoom_ = 0;
    records_ = 0;
}

RunList::RunList(RunList&& o) noexcept
    : chunks_(std::move(o.chunks_)),
      size_(o.size_),
      heapRoom_(o.heapRoom_),
      records_(o.records_),
      tally_(o.tally_),
      recordWeight_(o.recordWeight_) {
    o.chunks_.clear();
    o.size_ = o.heapRoom_ = o.records_ = 0;
}

RunList& RunList::operator=(RunList&& o) noexcept {
    if (this == &o) return *this;
    count(-1);
    o.count(-1);
    chunks_ = std::move(o.chunks_);
    size_ = o.size_;
    heapRoom_ = o.heapRoom_;
    records_ = o.records_;
    recordWeight_ = o.recordWeight_;
    count(+1);
    o.chunks_.clear();
    o.size_ = o.heapRoom_ = o.records_ = 0;
    return *this;
}

void RunList::tallyIn(RunTally* tally, uint64_t recordWeight) noexcept {
    count(-1);
    tally_ = tally;
    recordWeight_ = recordWeight;
    count(+1);
}

void RunList::split(std::size_t chunk) noexcept {
    if (chunks_[chunk].size() <= 2 * kChunkRuns) return;
    try {
        // Pieces of kChunkRuns, each in room of its own size: a chunk that
        // grew by doubling gives its slack back.
        const std::size_t runs = chunks_[chunk].size(), pieces = (runs + kChunkRuns - 1) / kChunkRuns;
        std::vector<Chunk> made(pieces);
        for (std::size_t p = 0; p < pieces; ++p) made[p].reserve(std::min(kChunkRuns, runs - p * kChunkRuns));
        // The list of chunks grows by doubling: room of the exact size
        // would move every chunk at every split, the whole list again for
        // each 256 runs added.
        const std::size_t needed = chunks_.size() + pieces - 1;
        if (needed > chunks_.capacity()) {
            const Chunk* was = chunks_.data();
            const std::size_t moved = chunks_.size();
            chunks_.reserve(std::max(needed, 2 * chunks_.capacity()));
            if (chunks_.data() != was) countOne(chunksMoved, long(moved));
        }
        // From here on nothing allocates.
        Chunk& whole = chunks_[chunk];
        for (std::size_t k = 0; k < whole.size(); ++k) made[k / kChunkRuns].push_back(std::move(whole[k]));
        whole = std::move(made[0]);
        chunks_.insert(chunks_.begin() + long(chunk) + 1, std::make_move_iterator(made.begin() + 1),
                       std::make_move_iterator(made.end()));
    } catch (...) {
        // Left whole.
    }
}

}  // namespace cdfimpl
