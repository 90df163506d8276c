// A variable's stored records: how a reader sees them, and every change of
// them, each made whole or not at all (memory that runs out part way leaves
// the variable as it was).
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "cdf_model.h"

namespace cdfimpl {

namespace {

// A record of `size` bytes holding `one` value after another.
Bytes valuesOf(const Bytes& one, std::size_t size) {
    Bytes rec(size);
    if (one.empty()) return rec;
    for (std::size_t at = 0; at + one.size() <= size; at += one.size()) std::memcpy(rec.data() + at, one.data(), one.size());
    return rec;
}

// The room an owned run grows to for `needed` bytes: by doubling, so that
// records written one call each do not copy the run once per record.
std::size_t grownRoom(std::size_t room, std::size_t needed) {
    if (needed > UINT32_MAX) fail(BAD_MALLOC);
    return std::max(needed, std::min<std::size_t>(2 * room, UINT32_MAX));
}

RunList::iterator after(RunList::iterator it) { return ++it; }

// Fills `records` records of `size` bytes at `out` with the first, already
// there, by copying what is filled so far: doubling up to a piece of 64 KiB,
// which stays in the cache, then a piece at a time.
void repeatFirstRecord(uint8_t* out, std::size_t size, std::size_t records) {
    const std::size_t total = records * size;
    const std::size_t piece = std::max<std::size_t>(1, (std::size_t(1) << 16) / std::max<std::size_t>(size, 1)) * size;
    for (std::size_t done = size; done < total;) {
        const std::size_t n = std::min({done, total - done, piece});
        std::memcpy(out + done, out, n);
        done += n;
    }
}

// Fills `records` records at `out` with `record`.
void fillWithRecord(uint8_t* out, const Bytes& record, long records) {
    if (records <= 0) return;
    std::memcpy(out, record.data(), record.size());
    repeatFirstRecord(out, record.size(), std::size_t(records));
}

}  // namespace

long Variable::recordSize() const {
    long n = valueSize();
    for (std::size_t d = 0; d < dimSizes.size(); ++d) {
        if (dimVarys[d] != 0 && (__builtin_mul_overflow(n, dimSizes[d], &n) || n > long(kMaxModelBytes))) return -1;
    }
    return n;
}

namespace {

// Counted without a locked instruction, as the run look-ups are.
std::atomic<long> charged{0};

}  // namespace

long variablesCharged() { return charged.load(std::memory_order_relaxed); }

uint64_t Variable::chargedRecordBytes(bool fileCompressed) const {
    return compression == GZIP_COMPRESSION || fileCompressed ? uint64_t(std::max<long>(recordSize(), 0)) : 0;
}

uint64_t Variable::charge(bool fileCompressed) const {
    charged.store(charged.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return uint64_t(runs.size()) * kRunOverhead + runs.heapRoom() + uint64_t(runs.records()) * chargedRecordBytes(fileCompressed);
}

const uint8_t* Variable::recordBytes(long recNum, RecordScratch& scratch, bool* isVirtual) const {
    if (recVary == NOVARY) recNum = 0;
    const std::size_t recSize = std::size_t(recordSize());
    // The run holding it, or for previous sparse records below the last
    // one stored, the run it follows.
    const auto next = runs.upperBound(recNum);
    RunList::const_iterator it = runs.end();
    bool stored = false;
    if (next != runs.begin()) {
        auto before = next;
        --before;
        stored = before->last() >= recNum;
        if (stored || (sparseRecords == PREV_SPARSERECORDS && next != runs.end())) {
            it = before;
            recNum = std::min(recNum, before->last());
        }
    }
    if (isVirtual) *isVirtual = !stored;
    if (it != runs.end()) {
        const uint8_t* p = it->data() + std::size_t(recNum - it->first()) * recSize;
        if (!bigEndian(*it)) return p;
        scratch.record.assign(p, p + recSize);
        swapRecordValues(scratch.record.data(), recSize, dataType);
        return scratch.record.data();
    }
    if (scratch.pad.size() != recSize) scratch.pad = valuesOf(padValue(), recSize);
    return scratch.pad.data();
}

bool Variable::readRecords(long first, long count, uint8_t* out) const {
    const std::size_t recSize = std::size_t(recordSize());
    const long last = first + count - 1;
    // The runs are walked in order from the last one starting at or
    // before `first`: `before` the last run starting at or before the
    // record reached, `next` the one after it.
    auto next = runs.upperBound(first);
    auto before = runs.end();
    if (next != runs.begin()) {
        before = next;
        --before;
    }
    bool anyVirtual = false;
    Bytes pad;
    for (long r = first; r <= last;) {
        for (; next != runs.end() && next->first() <= r; ++next) before = next;
        if (before != runs.end() && before->last() >= r) {
            const long upTo = std::min(last, before->last());
            const std::size_t bytes = std::size_t(upTo - r + 1) * recSize;
            std::memcpy(out, before->data() + std::size_t(r - before->first()) * recSize, bytes);
            if (bigEndian(*before)) swapRecordValues(out, bytes, dataType);
            out += bytes;
            r = upTo + 1;
            continue;
        }
        // A gap, up to the next run or the end of the read: every record of
        // it reads as one record, made once and repeated.
        const long gapLast = next == runs.end() ? last : std::min(last, next->first() - 1);
        if (before != runs.end() && sparseRecords == PREV_SPARSERECORDS && next != runs.end()) {
            std::memcpy(out, before->data() + std::size_t(before->count() - 1) * recSize, recSize);
            if (bigEndian(*before)) swapRecordValues(out, recSize, dataType);
        } else {
            if (pad.size() != recSize) pad = valuesOf(padValue(), recSize);
            std::memcpy(out, pad.data(), recSize);
        }
        const std::size_t records = std::size_t(gapLast - r + 1);
        repeatFirstRecord(out, recSize, records);
        out += records * recSize;
        r = gapLast + 1;
        anyVirtual = true;
    }
    return anyVirtual;
}

RecordRun Variable::piece(const RecordRun& run, long from, long to) const {
    const std::size_t recSize = std::size_t(recordSize());
    const uint8_t* bytes = run.data() + std::size_t(from - run.first()) * recSize;
    if (!run.isOwned()) return RecordRun(from, to, bytes, run.source());
    const std::size_t n = std::size_t(to - from + 1) * recSize;
    RecordRun p = RecordRun::owned(from, to, n);
    std::memcpy(p.ownedData(), bytes, n);
    return p;
}

uint8_t* Variable::ownStoredRecord(RunList::iterator it, long recNum) {
    const std::size_t recSize = std::size_t(recordSize());
    if (it->isOwned()) return it->ownedData() + std::size_t(recNum - it->first()) * recSize;
    // Copied out of the borrowed bytes, which stay as they are.
    const uint8_t* from = it->data() + std::size_t(recNum - it->first()) * recSize;
    const bool swap = bigEndian(*it);
    if (recNum == it->first() && it != runs.begin()) {
        // It joins an owned run just before it, so records changed one
        // after another make one run, not one each.
        auto before = it;
        --before;
        if (before->isOwned() && before->last() == recNum - 1) {
            const std::size_t used = std::size_t(before->count()) * recSize;
            if (used + recSize > before->room()) runs.regrow(before, grownRoom(before->room(), used + recSize), used);
            // From here on nothing allocates: the borrowed run gives up its
            // first record, or goes.
            uint8_t* at = before->ownedData() + used;
            std::memcpy(at, from, recSize);
            if (swap) swapRecordValues(at, recSize, dataType);
            runs.setLast(before, recNum);
            if (it->count() == 1) {
                runs.replace(it, after(it), {});
            } else {
                runs.dropFront(it, 1, recSize);
            }
            auto joined = runs.holding(recNum);
            return joined->ownedData() + used;
        }
    }
    // The run splits around it.
    std::vector<RecordRun> pieces;
    pieces.reserve(3);
    if (recNum > it->first()) pieces.push_back(piece(*it, it->first(), recNum - 1));
    RecordRun own = RecordRun::owned(recNum, recNum, recSize);
    std::memcpy(own.ownedData(), from, recSize);
    if (swap) swapRecordValues(own.ownedData(), recSize, dataType);
    pieces.push_back(std::move(own));
    if (recNum < it->last()) pieces.push_back(piece(*it, recNum + 1, it->last()));
    runs.replace(it, after(it), std::move(pieces));
    return runs.holding(recNum)->ownedData();
}

uint8_t* Variable::writableRecord(long recNum) {
    if (recVary == NOVARY) recNum = 0;
    if (recNum < 0 || recNum > kMaxFileNumber) fail(BAD_REC_NUM);
    auto held = runs.holding(recNum);
    if (held != runs.end()) return ownStoredRecord(held, recNum);
    // Without sparse records the gap after the last stored record is pad;
    // a gap a file left below it stays one.
    const long firstAdded = sparseRecords == NO_SPARSERECORDS ? std::min(recNum, maxRec() + 1) : recNum;
    const std::size_t recSize = std::size_t(recordSize());
    const uint64_t added = uint64_t(recNum - firstAdded + 1);
    if (recordsCost(added, recSize) > kMaxModelBytes) fail(BAD_MALLOC);
    // The new record as a reader saw it (pad, or the one before it for
    // previous sparse records); the gap before it is pad.
    RecordScratch scratch;
    const uint8_t* seen = recordBytes(recNum, scratch);
    const Bytes fresh(seen, seen + recSize);
    const Bytes padRecord = firstAdded < recNum ? valuesOf(padValue(), recSize) : Bytes{};
    auto next = runs.upperBound(firstAdded);
    uint8_t* at = nullptr;
    if (next != runs.begin()) {
        auto before = next;
        --before;
        if (before->isOwned() && before->last() == firstAdded - 1) {
            const std::size_t used = std::size_t(before->count()) * recSize;
            const std::size_t needed = used + std::size_t(added) * recSize;
            if (needed > before->room()) runs.regrow(before, grownRoom(before->room(), needed), used);
            at = before->ownedData() + used;
            runs.setLast(before, recNum);
        }
    }
    if (!at) {
        std::vector<RecordRun> made;
        made.push_back(RecordRun::owned(firstAdded, recNum, std::size_t(added) * recSize));
        runs.replace(next, next, std::move(made));
        at = runs.holding(recNum)->ownedData();
    }
    fillWithRecord(at, padRecord, recNum - firstAdded);
    at += std::size_t(recNum - firstAdded) * recSize;
    std::memcpy(at, fresh.data(), recSize);
    maxAllocRec = std::max(maxAllocRec, recNum);
    return at;
}

void Variable::reserveThrough(long lastRec) {
    if (runs.empty()) return;
    auto last = runs.end();
    --last;
    if (!last->isOwned() || lastRec <= last->last()) return;
    const std::size_t recSize = std::size_t(recordSize());
    const std::size_t needed = std::size_t(lastRec - last->first() + 1) * recSize;
    if (needed > last->room()) runs.regrow(last, grownRoom(last->room(), needed), std::size_t(last->count()) * recSize);
}

void Variable::putRecords(long first, long last, const uint8_t* data) {
    const std::size_t recSize = std::size_t(recordSize());
    // Without sparse records the gap after the last stored record is pad.
    const long start = sparseRecords == NO_SPARSERECORDS ? std::min(first, maxRec() + 1) : first;
    const Bytes padRecord = start < first ? valuesOf(padValue(), recSize) : Bytes{};
    const std::size_t bytes = std::size_t(last - first + 1) * recSize;
    // The run the records join: one holding `first` or ending just before
    // `start` (none holds a record of [start, first) otherwise).
    auto holder = runs.upperBound(first);
    if (holder == runs.begin()) {
        holder = runs.end();
    } else {
        --holder;
        if (holder->last() < start - 1) holder = runs.end();
    }
    const bool join = holder != runs.end() && holder->isOwned();
    const bool holds = holder != runs.end() && holder->last() >= first;
    // The runs the records replace: from the holder when it is borrowed and
    // holds `first`, else from the first run after it, up to the last run
    // starting within them, whose records past `last` stay.
    auto from = holder != runs.end() && !(holds && !join) ? after(holder) : holder;
    if (holder == runs.end()) from = runs.upperBound(start - 1);
    // Up to the first run starting past `last`: walked, as each run passed
    // is one replaced (and a write of a record or a few passes none).
    auto to = from;
    while (to != runs.end() && to->first() <= last) ++to;
    // A write that only grows an owned run (records put one after another)
    // makes no list of runs.
    std::vector<RecordRun> put;
    if (!join || to != from) put.reserve(3);
    if (holds && !join && holder->first() < first) put.push_back(piece(*holder, holder->first(), first - 1));
    if (!join) {
        RecordRun own = RecordRun::owned(start, last, std::size_t(first - start) * recSize + bytes);
        uint8_t* at = own.ownedData();
        fillWithRecord(at, padRecord, first - start);
        std::memcpy(at + std::size_t(first - start) * recSize, data, bytes);
        put.push_back(std::move(own));
    }
    if (to != from) {
        auto lastHit = to;
        --lastHit;
        if (lastHit->last() > last) put.push_back(piece(*lastHit, last + 1, lastHit->last()));
    }
    if (!join) {
        runs.replace(from, to, std::move(put));
        maxAllocRec = std::max(maxAllocRec, last);
        return;
    }
    // Joining: the run grows first, then the runs after it go; a failure of
    // either leaves the records as they were (the run merely has more room).
    const long holderFirst = holder->first();
    const long newLast = std::max(last, holder->last());
    const std::size_t used = std::size_t(holder->count()) * recSize;
    const std::size_t needed = std::size_t(newLast - holderFirst + 1) * recSize;
    if (needed > holder->room()) runs.regrow(holder, grownRoom(holder->room(), needed), used);
    if (to != from) {
        runs.replace(from, to, std::move(put));
        holder = runs.holding(holderFirst);
    }
    // From here on nothing allocates.
    uint8_t* base = holder->ownedData();
    fillWithRecord(base + std::size_t(start - holderFirst) * recSize, padRecord, first - start);
    std::memcpy(base + std::size_t(first - holderFirst) * recSize, data, bytes);
    runs.setLast(holder, newLast);
    maxAllocRec = std::max(maxAllocRec, last);
}

void Variable::deleteRecords(long first, long last) {
    if (first < 0 || last < first) fail(BAD_REC_NUM);
    // Without sparse records, later records move down to close the gap.
    const long shift = sparseRecords == NO_SPARSERECORDS ? last - first + 1 : 0;
    // The runs holding any of them give way to what they keep before and
    // after them.
    auto from = runs.upperBound(first);
    if (from != runs.begin()) {
        --from;
        if (from->last() < first) ++from;
    }
    const auto to = runs.upperBound(last);
    std::vector<RecordRun> kept;
    for (auto it = from; it != to; ++it) {
        if (it->first() < first) kept.push_back(piece(*it, it->first(), first - 1));
        if (it->last() > last) {
            RecordRun rest = piece(*it, last + 1, it->last());
            rest.setFirst(last + 1 - shift);
            rest.setLast(it->last() - shift);
            kept.push_back(std::move(rest));
        }
    }
    auto later = runs.replace(from, to, std::move(kept));
    // Nothing allocates in moving the rest down.
    if (shift) {
        for (; later != runs.end(); ++later) RunList::shift(later, -shift);
    }
    maxAllocRec = maxRec();
}

void Variable::addBorrowedRun(long first, long last, const uint8_t* data, const Keeper& keep, bool bigEndianBytes) {
    if (sources.empty() || sources.back().keep != keep || sources.back().bigEndian != bigEndianBytes) {
        sources.push_back({keep, bigEndianBytes});
    }
    runs.append(RecordRun(first, last, data, uint32_t(sources.size())));
}

void Variable::ownRecordsOf(const void* keeper) {
    const std::size_t recSize = std::size_t(recordSize());
    for (auto it = runs.begin(); it != runs.end(); ++it) {
        if (it->isOwned() || sources[it->source() - 1].keep.get() != keeper) continue;
        const std::size_t n = std::size_t(it->count()) * recSize;
        RecordRun own = RecordRun::owned(it->first(), it->last(), n);
        std::memcpy(own.ownedData(), it->data(), n);
        if (bigEndian(*it)) swapRecordValues(own.ownedData(), n, dataType);
        runs.assign(it, std::move(own));
    }
    for (RecordSource& s : sources) {
        if (s.keep.get() == keeper) s.keep.reset();
    }
}

}  // namespace cdfimpl
