#pragma once
// The stored records of one variable, as runs of consecutive records kept
// in record order. A file may hold millions of runs of one record each (a
// sparse variable written every other record, a file of a block per
// record), so a run takes 24 bytes and holds up to 8 bytes of its own
// records in itself: records cost a small multiple of their bytes, not a
// tree node and an allocation each. The runs lie in chunks of a few
// hundred, found by a binary search of the chunks and then of the chunk,
// so a run is found, added or removed in logarithmic time plus a chunk's
// move, in whatever order records come.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace cdfimpl {

// Records [first, last] laid one after another: borrowed from bytes one of
// the variable's sources holds (in that source's byte order), or owned (in
// the host's), in the run itself up to kInlineBytes, else on the heap.
class RecordRun {
public:
    static constexpr std::size_t kInlineBytes = 8;

    RecordRun() { data_.heap = nullptr; }
    // A borrowed run; `source` counts from 1.
    RecordRun(long first, long last, const uint8_t* bytes, uint32_t source);
    // An owned run with room for `room` bytes (nothing in them yet).
    static RecordRun owned(long first, long last, std::size_t room);
    RecordRun(RecordRun&& o) noexcept;
    RecordRun& operator=(RecordRun&& o) noexcept;
    RecordRun(const RecordRun&) = delete;
    RecordRun& operator=(const RecordRun&) = delete;
    ~RecordRun() { release(); }

    long first() const { return first_; }
    long last() const { return last_; }
    long count() const { return long(last_) - first_ + 1; }
    void setFirst(long first) { first_ = int32_t(first); }
    void setLast(long last) { last_ = int32_t(last); }
    bool isOwned() const { return source_ == 0; }
    uint32_t source() const { return source_; }
    // Bytes of room an owned run holds on the heap (0 in itself or borrowed).
    std::size_t heapRoom() const { return isOwned() && room_ > kInlineBytes ? room_ : 0; }
    std::size_t room() const { return isOwned() ? room_ : 0; }
    const uint8_t* data() const;
    uint8_t* ownedData();
    // Moves where a borrowed run's bytes start (records dropped at its front).
    void advanceBorrowed(std::size_t bytes) { data_.borrowed += bytes; }
    // Gives an owned run `room` bytes, keeping its first `keep`; strong:
    // memory that runs out leaves it as it was.
    void regrow(std::size_t room, std::size_t keep);

private:
    void release();

    int32_t first_ = 0, last_ = -1;
    uint32_t source_ = 0;
    uint32_t room_ = 0;
    union {
        const uint8_t* borrowed;
        uint8_t* heap;
        uint8_t inlined[kInlineBytes];
    } data_;
};

// What the run lists of one file hold together, kept as each list changes,
// so that what the file takes of the library's bound is read without a walk
// of its variables (CdfFile::charge). Arithmetic is modulo 2^64, so a list
// taking back what it added leaves the sums exact.
struct RunTally {
    uint64_t runs = 0;
    uint64_t heapRoom = 0;
    // Each list's records times the list's weight (bytes a record counts).
    uint64_t weightedRecords = 0;
};

class RunList {
    using Chunk = std::vector<RecordRun>;

public:
    RunList() = default;
    // A list moved keeps being counted where it was (its tally and weight
    // go with it); one moved over gives up what it held, and its tally
    // takes the records moved in. A list moved from holds nothing.
    RunList(RunList&& o) noexcept;
    RunList& operator=(RunList&& o) noexcept;
    RunList(const RunList&) = delete;
    RunList& operator=(const RunList&) = delete;
    ~RunList() { count(-1); }

    // Counts what the list holds in `tally` (none: nowhere), each record
    // `recordWeight` times; from then on every change of the list is.
    void tallyIn(RunTally* tally, uint64_t recordWeight) noexcept;
    // Counts each record `recordWeight` times from now on.
    void setRecordWeight(uint64_t recordWeight) noexcept { tallyIn(tally_, recordWeight); }

    // A position: chunk and place in it; the end is (chunks, 0).
    template <class List, class Run>
    class Position {
    public:
        Position() = default;
        Position(List* list, std::size_t chunk, std::size_t at) : list_(list), chunk_(chunk), at_(at) {}
        Run& operator*() const { return list_->chunks_[chunk_][at_]; }
        Run* operator->() const { return &**this; }
        Position& operator++() {
            if (++at_ == list_->chunks_[chunk_].size()) {
                ++chunk_;
                at_ = 0;
            }
            return *this;
        }
        Position& operator--() {
            if (at_ == 0) {
                --chunk_;
                at_ = list_->chunks_[chunk_].size();
            }
            --at_;
            return *this;
        }
        bool operator==(const Position& o) const { return chunk_ == o.chunk_ && at_ == o.at_; }
        bool operator!=(const Position& o) const { return !(*this == o); }
        std::size_t chunk() const { return chunk_; }
        std::size_t at() const { return at_; }
        operator Position<const RunList, const RecordRun>() const { return {list_, chunk_, at_}; }

    private:
        List* list_ = nullptr;
        std::size_t chunk_ = 0, at_ = 0;
    };
    using iterator = Position<RunList, RecordRun>;
    using const_iterator = Position<const RunList, const RecordRun>;

    iterator begin() { return {this, 0, 0}; }
    iterator end() { return {this, chunks_.size(), 0}; }
    const_iterator begin() const { return {this, 0, 0}; }
    const_iterator end() const { return {this, chunks_.size(), 0}; }
    bool empty() const { return chunks_.empty(); }
    std::size_t size() const { return size_; }
    const RecordRun& back() const { return chunks_.back().back(); }
    RecordRun& back() { return chunks_.back().back(); }
    // The first run starting after `rec`: the list's one look-up, which
    // holding() makes too; each search is counted (runLookups), and a
    // record at or past the last run's first takes none.
    iterator upperBound(long rec);
    const_iterator upperBound(long rec) const { return const_cast<RunList*>(this)->upperBound(rec); }
    // The run holding `rec`, or end().
    iterator holding(long rec);
    const_iterator holding(long rec) const { return const_cast<RunList*>(this)->holding(rec); }

    // Replaces the runs [from, to) by `runs` (in order, fitting between
    // the runs around them); strong: memory that runs out changes nothing.
    // Gives the position of the first run after those put in.
    iterator replace(const_iterator from, const_iterator to, std::vector<RecordRun>&& runs);
    // Adds a run after every other one.
    void append(RecordRun&& run);
    void clear();

    // Changes of one run in place, the counts below kept with them.
    void setLast(iterator it, long last) {
        changed(0, 0, std::size_t(last) - std::size_t(it->last()));
        it->setLast(last);
    }
    // Moves the run's records to other numbers, `by` away.
    static void shift(iterator it, long by) {
        it->setFirst(it->first() + by);
        it->setLast(it->last() + by);
    }
    // Drops the run's first `n` records of `recordBytes` each.
    void dropFront(iterator it, long n, std::size_t recordBytes);
    // regrow of the run (strong).
    void regrow(iterator it, std::size_t room, std::size_t keep) {
        const std::size_t before = it->heapRoom();
        it->regrow(room, keep);
        changed(0, it->heapRoom() - before, 0);
    }
    void assign(iterator it, RecordRun&& run) {
        changed(0, run.heapRoom() - it->heapRoom(), std::size_t(run.count()) - std::size_t(it->count()));
        *it = std::move(run);
    }

    // Bytes of room owned runs hold on the heap, and records held.
    std::size_t heapRoom() const { return heapRoom_; }
    std::size_t records() const { return records_; }

private:
    static constexpr std::size_t kChunkRuns = 256;
    // Splits a chunk grown past twice its size; a split memory refuses
    // leaves it whole, which is as sound, only slower.
    void split(std::size_t chunk) noexcept;
    // Every change of the counts, in the list and its tally; a count going
    // down is given as its two's complement.
    void changed(std::size_t runs, std::size_t heapRoom, std::size_t records) noexcept {
        size_ += runs;
        heapRoom_ += heapRoom;
        records_ += records;
        if (tally_) {
            tally_->runs += runs;
            tally_->heapRoom += heapRoom;
            tally_->weightedRecords += uint64_t(records) * recordWeight_;
        }
    }
    // Adds what the list holds to its tally (+1) or takes it away (-1).
    void count(int sign) noexcept {
        if (!tally_) return;
        const uint64_t k = uint64_t(int64_t(sign));
        tally_->runs += k * size_;
        tally_->heapRoom += k * heapRoom_;
        tally_->weightedRecords += k * records_ * recordWeight_;
    }

    std::vector<Chunk> chunks_;
    std::size_t size_ = 0;
    std::size_t heapRoom_ = 0;
    std::size_t records_ = 0;
    RunTally* tally_ = nullptr;
    uint64_t recordWeight_ = 0;
};

// The look-ups of runs (RunList::upperBound) made so far in the process,
// which tests read to show what a read or a write costs in look-ups.
long runLookups();
// The chunks moved to new room as lists of chunks grew, so far in the
// process: what tests read to show that a list grows in linear work.
long runChunksMoved();

}  // namespace cdfimpl
