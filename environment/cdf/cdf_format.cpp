// CDF version 3 single files on disk: reading every internal record into the
// model with each offset, size and list checked against the file (the
// records' data stays in the file's mapping), and writing the model back as
// one fresh, gap-free layout.
#include <fcntl.h>
#include <sys/mman.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <new>
#include <memory>
#include <set>

#include "cdf_model.h"
#include "platform/failure_cause.h"
#include "platform/file.h"

namespace cdfimpl {

namespace {

enum RecordType : int32_t {
    kCDR = 1, kGDR = 2, krVDR = 3, kADR = 4, kAgrEDR = 5, kVXR = 6, kVVR = 7,
    kzVDR = 8, kAzEDR = 9, kCCR = 10, kCPR = 11, kCVVR = 13,
};
constexpr uint32_t kMagic1 = 0xCDF30001u;
constexpr uint32_t kMagicPlain = 0x0000FFFFu;
constexpr uint32_t kMagicCompressed = 0xCCCC0001u;
constexpr int32_t kVxrEntries = 7;
constexpr int32_t kLeapSecondLastUpdated = 20170101;
// No expanded file or block above this is taken: the library holds it in
// memory whole. A sound file that needs more of the library's memory is
// refused with BAD_MALLOC, whose text names the bound, never as damaged.
constexpr uint64_t kMaxBytes = kMaxModelBytes;
constexpr uint64_t kMinAdrSize = 324;
// CDR flags: a checksum follows the records (bit 2), and it is MD5 (bit 3).
constexpr int32_t kMd5ChecksumFlags = 4 | 8;
constexpr std::size_t kDigestSize = 16;

bool bigEndianEncoding(long e) { return e == 1 || e == 2 || e == 5 || e == 7 || e == 9 || e == 11 || e == 12 || e == 18; }
bool littleEndianEncoding(long e) { return e == 6 || e == 4 || e == 13 || e == 16 || e == 17 || e == 19; }

// The unit whose bytes an encoding reverses: an EPOCH16 is two doubles.
std::size_t swapUnit(long dataType) {
    if (dataType == CDF_EPOCH16) return 8;
    return static_cast<std::size_t>(dataTypeSize(dataType));
}

void swapValues(uint8_t* p, std::size_t n, long dataType) {
    const std::size_t u = swapUnit(dataType);
    if (u <= 1) return;
    for (std::size_t i = 0; i + u <= n; i += u) std::reverse(p + i, p + i + u);
}

using Digest = std::array<uint8_t, kDigestSize>;

Digest md5(const uint8_t* data, std::size_t size) {
    Digest d{};
    unsigned int length = 0;
    if (EVP_Digest(data, size, d.data(), &length, EVP_md5(), nullptr) != 1 || length != kDigestSize) {
        fail(CDF_INTERNAL_ERROR);
    }
    return d;
}

// The trailer of a file whose checksum is MD5: the digest of every byte
// before it, right after the last record.
void appendDigest(Bytes& file) {
    const Digest d = md5(file.data(), file.size());
    file.insert(file.end(), d.begin(), d.end());
}

// The trailer at `covered` must hold the digest of the bytes before it.
void verifyDigest(const uint8_t* file, std::size_t size, uint64_t covered) {
    if (covered > size || size - covered < kDigestSize) fail(CHECKSUM_ERROR);
    const Digest d = md5(file, std::size_t(covered));
    if (!std::equal(d.begin(), d.end(), file + covered)) fail(CHECKSUM_ERROR);
}

// ------------------------------------------------------------ reading

// Bytes the library expands (a compressed block or file) in a mapping of
// their own, whose pages only the expansion touches: a size a damaged file
// claims costs no memory until data backs it.
class FileBytes {
public:
    FileBytes() = default;
    explicit FileBytes(std::size_t n) : size(n), mapped_(std::max<std::size_t>(n, 1)) {
        void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) failOutOfMemory(mapped_);
        bytes_ = static_cast<uint8_t*>(p);
    }
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() {
        if (bytes_) ::munmap(bytes_, mapped_);
    }
    uint8_t* data() const { return bytes_; }

    std::size_t size = 0;

private:
    uint8_t* bytes_ = nullptr;
    std::size_t mapped_ = 0;
};

// A file named from outside, mapped read-only as it was when opened: its
// records are read where they lie, so opening costs what the structure
// takes, whatever the size of the data.
class MappedFile {
public:
    explicit MappedFile(const std::string& filePath) {
        // Only a regular file is opened, and without waiting: a pipe nobody
        // writes, a device or a folder is refused at once. Its size is bound
        // by the address space only, as nothing of it is copied.
        fd_ = korvel::platform::openOutsideFile(filePath, uint64_t(INT64_MAX), nullptr);
        if (fd_ < 0) fail(korvel::platform::pathExists(filePath) ? CDF_OPEN_ERROR : NO_SUCH_CDF);
        struct stat st {};
        if (::fstat(fd_, &st) != 0) fail(CDF_OPEN_ERROR);
        identity = identityOf(st);
        size = std::size_t(st.st_size);
        if (size == 0) return;
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (p == MAP_FAILED && errno == ENOMEM) failOutOfMemory(size);
        if (p == MAP_FAILED) fail(CDF_OPEN_ERROR);
        bytes_ = static_cast<const uint8_t*>(p);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
        if (bytes_) ::munmap(const_cast<uint8_t*>(bytes_), size);
        closeDescriptor();
    }
    const uint8_t* data() const { return bytes_; }

    // A file written while it was read holds no state of itself the library
    // could believe: one whose length or time of change moved meanwhile is
    // refused. The descriptor is not needed after that.
    void checkUnchangedAndClose() {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) fail(CDF_OPEN_ERROR);
        const CdfFile::FileIdentity now = identityOf(st);
        if (now.size != identity.size || now.modifiedSeconds != identity.modifiedSeconds ||
            now.modifiedNanoseconds != identity.modifiedNanoseconds) {
            fail(CDF_OPEN_ERROR);
        }
        closeDescriptor();
    }

    static CdfFile::FileIdentity identityOf(const struct stat& st) { return korvel::platform::identityOf(st); }

    std::size_t size = 0;
    CdfFile::FileIdentity identity;

private:
    void closeDescriptor() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    const uint8_t* bytes_ = nullptr;
};

// A view of a file's bytes up to its end of file; the bytes belong to the
// caller, so a file is held once however many views read it.
class Image {
public:
    Image(const uint8_t* bytes, std::size_t eof) : b_(bytes), eof_(eof), unclaimed_(eof) {}

    // The internal records of a sound file lie apart, so those its lists
    // and indexes name hold no more bytes together than the file: records
    // laid over each other to be read many times (every entry's value
    // spanning the entries after it) are refused before their copies add up.
    void take(uint64_t recordSize) const {
        if (recordSize > unclaimed_) fail(CORRUPTED_V3_CDF);
        unclaimed_ -= recordSize;
    }

    int32_t i4(uint64_t off) const {
        need(off, 4);
        return int32_t(uint32_t(b_[off]) << 24 | uint32_t(b_[off + 1]) << 16 | uint32_t(b_[off + 2]) << 8 | b_[off + 3]);
    }
    int64_t i8(uint64_t off) const { return int64_t(uint64_t(uint32_t(i4(off))) << 32 | uint32_t(i4(off + 4))); }
    const uint8_t* at(uint64_t off, uint64_t n) const {
        need(off, n);
        return b_ + off;
    }
    std::string name(uint64_t off) const {
        const uint8_t* p = at(off, 256);
        return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), 256));
    }
    // Checks a pointer to an internal record of the expected type and size;
    // gives the record's size.
    uint64_t record(int64_t off, int32_t type, uint64_t minSize) const {
        if (off < 8 || uint64_t(off) + 12 > eof_) fail(CORRUPTED_V3_CDF);
        const int64_t size = i8(off);
        if (i4(off + 8) != type || size < int64_t(minSize) || uint64_t(size) > eof_ - uint64_t(off)) fail(CORRUPTED_V3_CDF);
        return uint64_t(size);
    }
    std::size_t eof() const { return eof_; }

private:
    void need(uint64_t off, uint64_t n) const {
        if (off > eof_ || n > eof_ - off) fail(CORRUPTED_V3_CDF);
    }
    const uint8_t* b_;
    std::size_t eof_;
    mutable uint64_t unclaimed_;
};

// Follows a linked list from head through the next-pointer at nextField,
// refusing cycles and lists longer than their recorded count.
template <typename Visit>
void walkList(const Image& img, int64_t head, int32_t type, uint64_t minSize, uint64_t nextField, int64_t count,
              Visit visit) {
    std::set<int64_t> seen;
    int64_t n = 0;
    for (int64_t off = head; off != 0; off = img.i8(off + nextField)) {
        if (!seen.insert(off).second || ++n > count) fail(CORRUPTED_V3_CDF);
        const uint64_t size = img.record(off, type, minSize);
        img.take(size);
        visit(off, size);
    }
    if (n != count) fail(CORRUPTED_V3_CDF);
}

// A product of sizes the file gives, refused with `status` past `bound`:
// a damaged file where the file bounds it, BAD_MALLOC where the library's
// memory does.
uint64_t checkedProduct(uint64_t a, uint64_t b, uint64_t bound, CDFstatus status) {
    if (b != 0 && a > bound / b) fail(status);
    return a * b;
}

struct Leaf {
    int64_t first, last, offset;
};

// The data blocks an index names, walked without recursion (a file's
// index may nest as deep as its records allow); each costs the model a
// run, counted against `runsLeft` as it is found, so an index of more
// blocks than the library would keep is refused before the list of them
// outgrows it.
void collectLeaves(const Image& img, int64_t head, std::set<int64_t>& seen, std::vector<Leaf>& out,
                   uint64_t& runsLeft) {
    std::vector<int64_t> chains = {head};
    while (!chains.empty()) {
        const int64_t chain = chains.back();
        chains.pop_back();
        for (int64_t off = chain; off != 0; off = img.i8(off + 12)) {
            if (!seen.insert(off).second) fail(CORRUPTED_V3_CDF);
            const uint64_t size = img.record(off, kVXR, 28);
            img.take(size);
            const int32_t n = img.i4(off + 20), used = img.i4(off + 24);
            if (n < 0 || used < 0 || used > n || size != 28 + 16 * uint64_t(n)) fail(CORRUPTED_V3_CDF);
            for (int32_t i = 0; i < used; ++i) {
                const int64_t first = img.i4(off + 28 + 4 * i), last = img.i4(off + 28 + 4 * (n + i));
                const int64_t target = img.i8(off + 28 + 8 * uint64_t(n) + 8 * i);
                if (first < 0 || last < first) fail(CORRUPTED_V3_CDF);
                if (target < 8 || uint64_t(target) + 12 > img.eof()) fail(CORRUPTED_V3_CDF);
                if (img.i4(target + 8) == kVXR) {
                    chains.push_back(target);
                } else {
                    if (runsLeft == 0) fail(BAD_MALLOC);
                    --runsLeft;
                    out.push_back({first, last, target});
                }
            }
        }
    }
}

long checkedDataType(int32_t t) {
    if (dataTypeSize(t) == 0) fail(CORRUPTED_V3_CDF);
    return t;
}

Bytes readValues(const Image& img, uint64_t off, long dataType, uint64_t count, long encoding) {
    const uint64_t n = checkedProduct(uint64_t(dataTypeSize(dataType)), count, kMaxBytes, BAD_MALLOC);
    const uint8_t* p = img.at(off, n);
    Bytes v(p, p + n);
    if (bigEndianEncoding(encoding)) swapValues(v.data(), v.size(), dataType);
    return v;
}

// Expands gzip members (not raw deflate): one inflater for all the blocks
// of a file, reset between them, as a file may hold a compressed block for
// every record.
class Inflater {
public:
    Inflater() {
        if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) fail(BAD_MALLOC);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() { inflateEnd(&z_); }

    // Expands the member into `out`, which has room for one byte more than
    // expected: that byte sees a stream that runs long, and the expansion
    // stops there.
    void expand(const uint8_t* data, std::size_t size, uint8_t* out, std::size_t expected) {
        if (inflateReset(&z_) != Z_OK) fail(CORRUPTED_V3_CDF);
        z_.next_in = const_cast<uint8_t*>(data);
        z_.avail_in = uInt(size);
        z_.next_out = out;
        z_.avail_out = uInt(expected + 1);
        int rc = Z_OK;
        while (rc == Z_OK && z_.avail_out > 0) rc = inflate(&z_, Z_NO_FLUSH);
        if (rc != Z_STREAM_END || z_.total_out != expected) fail(CORRUPTED_V3_CDF);
    }

private:
    z_stream z_{};
};

// Deflate makes at most 1032 bytes of one (a length of 258 in two bits):
// a size no stream of this length could reach marks a damaged file.
bool streamCouldReach(uint64_t size, uint64_t expected) {
    constexpr uint64_t kMaxDeflateRatio = 1032;
    return expected / kMaxDeflateRatio + (expected % kMaxDeflateRatio != 0) <= size;
}

// A claimed expansion, judged before even address space is taken for it:
// one no stream could reach is damage, and so is a stream past 4 GiB for
// at most 2 GiB (zlib counts a call's input in 32 bits; only empty blocks
// could pad a stream so); one past what the library holds is a limit of the
// library's.
void checkExpansion(std::size_t size, uint64_t expected) {
    if (!streamCouldReach(size, expected)) fail(CORRUPTED_V3_CDF);
    if (expected > kMaxBytes) fail(BAD_MALLOC);
    if (size > UINT32_MAX) fail(CORRUPTED_V3_CDF);
}

// Expands a gzip member of `expected` bytes after those of prefix into
// pages only the stream's bytes touch: a size a damaged file claims costs
// no memory until data backs it, and the buffer never grows by copies.
std::shared_ptr<FileBytes> gunzip(Inflater& inflater, const uint8_t* data, std::size_t size, std::size_t expected,
                                  std::initializer_list<uint8_t> prefix = {}) {
    checkExpansion(size, expected);
    refuseBeyondMemory(expected);
    auto out = std::make_shared<FileBytes>(prefix.size() + expected + 1);
    std::copy(prefix.begin(), prefix.end(), out->data());
    inflater.expand(data, size, out->data() + prefix.size(), expected);
    out->size = prefix.size() + expected;
    return out;
}

// Where a file's compressed blocks expand, one after another: a block of a
// record costs its record's bytes, not a page and a mapping of its own.
// Each piece is a mapping whose pages only expansions touch, so the room
// a damaged block claims costs nothing until data backs it.
class ExpansionArena {
public:
    // The expansion of a block of `expected` bytes, and what keeps it.
    std::pair<const uint8_t*, Keeper> expand(Inflater& inflater, const uint8_t* data, std::size_t size,
                                             std::size_t expected) {
        checkExpansion(size, expected);
        if (!piece_ || piece_->size - used_ < expected + 1) {
            piece_ = std::make_shared<FileBytes>(std::max<std::size_t>(expected + 1, kPieceBytes));
            used_ = 0;
        }
        uint8_t* at = piece_->data() + used_;
        inflater.expand(data, size, at, expected);
        used_ += expected;
        return {at, piece_};
    }

private:
    static constexpr std::size_t kPieceBytes = std::size_t(1) << 20;
    std::shared_ptr<FileBytes> piece_;
    std::size_t used_ = 0;
};

// A variable as its descriptor and index give it, before any record is
// taken: its records are counted against the model's bound first.
struct DescribedVariable {
    long number = 0;
    Variable v;
    int64_t maxRec = -1;
    std::vector<Leaf> leaves;  // by first record, apart

    // What the records up to maxRec take of the library's own memory: a
    // run each, and the bytes of a compressed block, which is expanded
    // whole (a few bytes of gzip may stand for gigabytes). Records of a
    // plain block stay in the file's mapping. Each block is known to hold
    // its records.
    uint64_t recordsCost(const Image& img) const {
        const uint64_t recSize = uint64_t(v.recordSize());
        uint64_t cost = 0;
        for (const Leaf& leaf : leaves) {
            if (leaf.first > maxRec) break;
            const uint64_t count = uint64_t(leaf.last - leaf.first + 1);
            cost += img.i4(leaf.offset + 8) == kCVVR ? cdfimpl::recordsCost(count, recSize) : kRunOverhead;
            if (cost > kMaxModelBytes) return cost;
        }
        return cost;
    }
};

// The bytes of one record as a descriptor claims them, up to the largest
// number (Variable::recordSize stops at what the library holds).
uint64_t claimedRecordBytes(const Variable& v) {
    uint64_t n = uint64_t(v.valueSize());
    for (std::size_t d = 0; d < v.dimSizes.size(); ++d) {
        if (v.dimVarys[d] != 0 && __builtin_mul_overflow(n, uint64_t(v.dimSizes[d]), &n)) return UINT64_MAX;
    }
    return n;
}

// Whether the data block a leaf names can hold its records of
// `recordBytes`: a plain block their bytes, a compressed one a stream that
// could expand to them. One that cannot marks a damaged file, whatever the
// library could hold.
bool blockHoldsItsRecords(const Image& img, const Leaf& leaf, uint64_t recordBytes) {
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(uint64_t(leaf.last - leaf.first + 1), recordBytes, &bytes)) return false;
    const int32_t type = img.i4(leaf.offset + 8);
    if (type == kVVR) return img.record(leaf.offset, kVVR, 12) - 12 >= bytes;
    if (type != kCVVR) return false;
    const uint64_t size = img.record(leaf.offset, kCVVR, 24);
    const int64_t cSize = img.i8(leaf.offset + 16);
    return cSize >= 0 && uint64_t(cSize) <= size - 24 && streamCouldReach(uint64_t(cSize), bytes);
}

DescribedVariable describeVariable(const Image& img, long encoding, int64_t off, uint64_t size, bool zVariable,
                                   const std::vector<long>& rDims, uint64_t& runsLeft) {
    DescribedVariable d;
    Variable& v = d.v;
    v.dataType = checkedDataType(img.i4(off + 20));
    d.maxRec = img.i4(off + 24);
    const int64_t vxrHead = img.i8(off + 28);
    const int32_t flags = img.i4(off + 44);
    v.sparseRecords = img.i4(off + 48);
    if (v.sparseRecords < 0 || v.sparseRecords > 2) fail(CORRUPTED_V3_CDF);
    v.numElems = img.i4(off + 64);
    // As the library makes variables and as every caller sizes their
    // values: a number is one element, a text at most 16 Mi characters
    // (a longer one is sound, but more than this library takes).
    if (v.numElems < 1 || (!isTextType(v.dataType) && v.numElems != 1)) fail(CORRUPTED_V3_CDF);
    if (v.numElems > (1 << 24)) fail(BAD_NUM_ELEMS);
    const int64_t cprOffset = img.i8(off + 72);
    v.blockingFactor = img.i4(off + 80);
    v.name = img.name(off + 84);
    uint64_t pos = off + 340;
    if (zVariable) {
        const int32_t nd = img.i4(pos);
        if (nd < 0 || nd > CDF_MAX_DIMS) fail(CORRUPTED_V3_CDF);
        pos += 4;
        for (int32_t i = 0; i < nd; ++i, pos += 4) v.dimSizes.push_back(img.i4(pos));
    } else {
        v.dimSizes = rDims;
    }
    for (long s : v.dimSizes) {
        if (s < 1) fail(CORRUPTED_V3_CDF);
    }
    for (std::size_t i = 0; i < v.dimSizes.size(); ++i, pos += 4) v.dimVarys.push_back(img.i4(pos) != 0 ? VARY : NOVARY);
    v.recVary = (flags & 1) ? VARY : NOVARY;
    if (pos > uint64_t(off) + size) fail(CORRUPTED_V3_CDF);
    // Without a stored pad the default is made only when asked for: a text
    // value may claim 16 MiB that no byte of the file backs.
    if (flags & 2) {
        if (pos + v.valueSize() > uint64_t(off) + size) fail(CORRUPTED_V3_CDF);
        v.pad = readValues(img, pos, v.dataType, uint64_t(v.numElems), encoding);
    }
    if (flags & 4) {
        img.record(cprOffset, kCPR, 28);
        v.compression = img.i4(cprOffset + 12);
        if (v.compression != GZIP_COMPRESSION) fail(UNSUPPORTED_COMPRESSION);
        v.compressionLevel = img.i4(cprOffset + 24);
    }
    std::set<int64_t> seen;
    if (vxrHead != 0) collectLeaves(img, vxrHead, seen, d.leaves, runsLeft);
    std::sort(d.leaves.begin(), d.leaves.end(), [](const Leaf& a, const Leaf& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < d.leaves.size(); ++i) {
        if (d.leaves[i].first <= d.leaves[i - 1].last) fail(CORRUPTED_V3_CDF);
    }
    // Damage first, then what the library holds: a sound file may have
    // records past 2 GiB each, which the library does not take.
    const uint64_t recordBytes = claimedRecordBytes(v);
    for (const Leaf& leaf : d.leaves) {
        if (leaf.first > d.maxRec) break;
        if (!blockHoldsItsRecords(img, leaf, recordBytes)) fail(CORRUPTED_V3_CDF);
    }
    if (v.recordSize() <= 0) fail(BAD_MALLOC);
    v.maxAllocRec = d.leaves.empty() ? -1 : long(d.leaves.back().last);
    return d;
}

// Gives the variable its records as runs borrowed from where they lie: a
// plain block in the image (held by `keeper`), a compressed one in the
// buffer it expands into. dataBlocks: the offsets of the data blocks the
// file's variables read (checked for one read twice once all are read).
void loadRecords(const Image& img, const Keeper& keeper, long encoding, DescribedVariable& d,
                 std::vector<int64_t>& dataBlocks, Inflater& inflater, ExpansionArena& arena) {
    Variable& v = d.v;
    const uint64_t recSize = uint64_t(v.recordSize());
    const bool bigEndian = bigEndianEncoding(encoding);
    for (const Leaf& leaf : d.leaves) {
        if (leaf.first > d.maxRec) break;
        dataBlocks.push_back(leaf.offset);
        const uint64_t count = uint64_t(leaf.last - leaf.first + 1);
        const long last = long(std::min<int64_t>(leaf.last, d.maxRec));
        const int32_t type = img.i4(leaf.offset + 8);
        if (type == kVVR) {
            // Bound by the file, which holds the block whole.
            const uint64_t blockBytes = checkedProduct(count, recSize, img.eof(), CORRUPTED_V3_CDF);
            img.take(img.record(leaf.offset, kVVR, 12 + blockBytes));
            v.addBorrowedRun(long(leaf.first), last, img.at(leaf.offset + 12, blockBytes), keeper, bigEndian);
        } else if (type == kCVVR) {
            const uint64_t blockBytes = checkedProduct(count, recSize, kMaxBytes, BAD_MALLOC);
            const uint64_t rs = img.record(leaf.offset, kCVVR, 24);
            img.take(rs);
            const int64_t cSize = img.i8(leaf.offset + 16);
            if (cSize < 0 || uint64_t(cSize) > rs - 24) fail(CORRUPTED_V3_CDF);
            auto [data, expanded] = arena.expand(inflater, img.at(leaf.offset + 24, uint64_t(cSize)), uint64_t(cSize),
                                                 blockBytes);
            v.addBorrowedRun(long(leaf.first), last, data, std::move(expanded), bigEndian);
        } else {
            fail(CORRUPTED_V3_CDF);
        }
    }
    v.maxAllocRec = std::max<long>(v.maxRec(), v.maxAllocRec);
}

// The expanded image of a whole-file compressed CDF, magic numbers included.
std::shared_ptr<FileBytes> expandWholeFile(const Image& img, CdfFile& f) {
    const uint64_t ccrSize = img.record(8, kCCR, 32);
    const int64_t cprOffset = img.i8(8 + 12);
    const int64_t uSize = img.i8(8 + 20);
    img.record(cprOffset, kCPR, 28);
    f.compression = img.i4(cprOffset + 12);
    if (f.compression != GZIP_COMPRESSION) fail(UNSUPPORTED_COMPRESSION);
    f.compressionLevel = img.i4(cprOffset + 24);
    if (uSize < 0) fail(CORRUPTED_V3_CDF);
    // Expanded straight after the magic numbers: one buffer, no copy of it.
    Inflater inflater;
    return gunzip(inflater, img.at(8 + 32, ccrSize - 32), ccrSize - 32, uint64_t(uSize),
                  {0xCD, 0xF3, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF});
}

// ------------------------------------------------------------ writing

bool writeAll(int fd, const uint8_t* p, std::size_t n) {
    if (fd < 0) return false;
    for (std::size_t done = 0; done < n;) {
        const ssize_t k = ::write(fd, p + done, n - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += std::size_t(k);
    }
    return true;
}

bool writeAllAt(int fd, const uint8_t* p, std::size_t n, uint64_t at) {
    for (std::size_t done = 0; done < n;) {
        const ssize_t k = ::pwrite(fd, p + done, n - done, off_t(at + done));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += std::size_t(k);
    }
    return true;
}

// The bytes of a file as they are made: kept in memory, or, given a
// descriptor, written out a piece at a time, so that a file of any size
// costs a piece of memory beside the model. A field of a record already
// written (a size, a link, an offset known only later) is patched where it
// lies.
class Writer {
public:
    // Through a descriptor, bytes gather in a piece of room taken once, so
    // its pages are touched once, and records lie there only when their
    // bytes are reversed: otherwise they go to the file from where they lie.
    explicit Writer(int fd = -1) : fd_(fd) {
        if (fd_ >= 0) out_.reserve(kPieceBytes);
    }

    // Where the next byte goes.
    uint64_t size() const { return base_ + out_.size(); }
    // The whole file, for a writer without a descriptor.
    Bytes& memory() { return out_; }

    void magic(uint32_t second) {
        i4(int32_t(kMagic1));
        i4(int32_t(second));
    }
    uint64_t begin(int32_t type) {
        const uint64_t at = size();
        i8(0);
        i4(type);
        return at;
    }
    void end(uint64_t at) { patch8(at, int64_t(size() - at)); }
    void i4(int32_t v) {
        uint8_t b[4];
        for (int k = 0; k < 4; ++k) b[k] = uint8_t(uint32_t(v) >> (24 - 8 * k));
        put(b, 4);
    }
    void i8(int64_t v) {
        uint8_t b[8];
        for (int k = 0; k < 8; ++k) b[k] = uint8_t(uint64_t(v) >> (56 - 8 * k));
        put(b, 8);
    }
    void patch8(uint64_t at, int64_t v) {
        uint8_t b[8];
        for (int k = 0; k < 8; ++k) b[k] = uint8_t(uint64_t(v) >> (56 - 8 * k));
        // A field is put whole before a piece is written out, so it lies
        // either in the piece at hand or in the file.
        if (at >= base_) {
            std::memcpy(out_.data() + (at - base_), b, 8);
        } else if (!writeAllAt(fd_, b, 8, at)) {
            failWriting(CDF_WRITE_ERROR, errno);
        }
    }
    void text(const std::string& s, std::size_t width) {
        const std::size_t n = std::min(s.size(), width);
        put(reinterpret_cast<const uint8_t*>(s.data()), n);
        static const uint8_t zeros[256] = {};
        for (std::size_t left = width - n; left > 0;) {
            const std::size_t k = std::min(left, sizeof zeros);
            put(zeros, k);
            left -= k;
        }
    }
    // A CPR naming GZIP at a level; gives its offset.
    uint64_t gzipParameters(long level) {
        const uint64_t at = begin(kCPR);
        i4(GZIP_COMPRESSION);
        i4(0);
        i4(1);
        i4(int32_t(level));
        end(at);
        return at;
    }
    void values(const Bytes& v, long dataType, long encoding) {
        putValues(v.data(), v.size(), dataType, bigEndianEncoding(encoding));
    }
    // Values of a data type, their bytes reversed as they are laid down
    // when `swap`. What is put at once is never split between the piece
    // and the file, so a field lies whole in one of them.
    void putValues(const uint8_t* p, std::size_t n, long dataType, bool swap) {
        if (fd_ >= 0 && !swap && n >= kDirectBytes) {
            flush();
            if (!writeAll(fd_, p, n)) failWriting(CDF_WRITE_ERROR, errno);
            base_ += n;
            return;
        }
        for (std::size_t done = 0; done < n;) {
            const std::size_t k = std::min(n - done, kPieceBytes);
            if (fd_ >= 0 && out_.size() + k > kPieceBytes) flush();
            const std::size_t at = out_.size();
            out_.insert(out_.end(), p + done, p + done + k);
            if (swap) swapValues(out_.data() + at, k, dataType);
            done += k;
        }
    }
    void put(const uint8_t* p, std::size_t n) { putValues(p, n, 0, false); }
    // Writes out what is left.
    void finish() {
        if (fd_ >= 0) flush();
    }

private:
    void flush() {
        if (!writeAll(fd_, out_.data(), out_.size())) failWriting(CDF_WRITE_ERROR, errno);
        base_ += out_.size();
        out_.clear();
    }

    // A multiple of every unit values are swapped in.
    static constexpr std::size_t kPieceBytes = std::size_t(1) << 20;
    // Bytes that are written from where they lie rather than gathered.
    static constexpr std::size_t kDirectBytes = std::size_t(1) << 16;
    int fd_ = -1;
    uint64_t base_ = 0;
    Bytes out_;
};

void writeEntries(Writer& w, const std::map<long, Entry>& entries, int32_t type, long attrNum, long encoding,
                  uint64_t headField) {
    uint64_t link = headField;
    for (const auto& [num, e] : entries) {
        const uint64_t at = w.begin(type);
        w.patch8(link, int64_t(at));
        link = w.size();
        w.i8(0);
        w.i4(int32_t(attrNum));
        w.i4(int32_t(e.dataType));
        w.i4(int32_t(num));
        w.i4(int32_t(e.numElems));
        w.i4(0);
        w.i4(0);
        w.i4(0);
        w.i4(-1);
        w.i4(-1);
        w.values(e.value, e.dataType, encoding);
        w.end(at);
    }
}

int32_t maxKey(const std::map<long, Entry>& m) { return m.empty() ? -1 : int32_t(m.rbegin()->first); }

// The blocks a variable's records are written in, one after another: its
// consecutive stored records (however the model holds them) cut every
// blocking factor's records, compressed or not, or whole when the factor is
// 0; never a block past kMaxBlockBytes, which a peer could not index, nor
// one below `leastBytes` of records but at the end of a run (see
// CdfFile::leastBlockBytes). Without sparse records the records from the
// first to the last are written, a gap a file's index left among them as
// the pad values it is read as.
class BlockCutter {
public:
    BlockCutter(const Variable& v, uint64_t leastBytes) : v_(v), next_(v.runs.begin()) {
        const uint64_t recSize = uint64_t(std::max<long>(v.recordSize(), 1));
        const long most = long(std::max<uint64_t>(kMaxBlockBytes / recSize, 1));
        const long factor = v.blockingFactor > 0 ? std::min(v.blockingFactor, most) : most;
        const long least = long(std::min<uint64_t>((leastBytes + recSize - 1) / recSize, uint64_t(most)));
        block_ = std::max(factor, least);
        wholeRange_ = v.sparseRecords == NO_SPARSERECORDS;
    }
    // The next block's first and last records; false after the last.
    bool next(long& first, long& last) {
        if (r_ > rangeLast_ && !nextRange()) return false;
        first = r_;
        last = rangeLast_ - r_ < block_ ? rangeLast_ : r_ + block_ - 1;
        r_ = last + 1;
        return true;
    }

private:
    bool nextRange() {
        if (wholeRange_) {
            if (rangeTaken_ || v_.maxRec() < 0) return false;
            rangeTaken_ = true;
            r_ = 0;
            rangeLast_ = v_.maxRec();
            return true;
        }
        if (next_ == v_.runs.end()) return false;
        r_ = next_->first();
        rangeLast_ = next_->last();
        for (++next_; next_ != v_.runs.end() && next_->first() == rangeLast_ + 1; ++next_) rangeLast_ = next_->last();
        return true;
    }

    const Variable& v_;
    RunList::const_iterator next_;
    long block_ = 1;
    bool wholeRange_ = false, rangeTaken_ = false;
    long r_ = 0, rangeLast_ = -1;
};

// Gives `sink` records [first, last] in the file's byte order, a piece at a
// time: stored records where they lie, the pad value for those not stored.
template <class Sink>
void eachRecordPiece(const Variable& v, long first, long last, bool bigEndian, Sink sink) {
    const std::size_t recSize = std::size_t(v.recordSize());
    auto it = v.runs.upperBound(first);
    if (it != v.runs.begin()) {
        --it;
        if (it->last() < first) ++it;
    }
    Bytes pads;
    for (long r = first; r <= last;) {
        if (it != v.runs.end() && it->first() <= r) {
            const long upTo = std::min(last, it->last());
            sink(it->data() + std::size_t(r - it->first()) * recSize, std::size_t(upTo - r + 1) * recSize,
                 v.bigEndian(*it) != bigEndian);
            r = upTo + 1;
            ++it;
            continue;
        }
        const long gapLast = it == v.runs.end() ? last : std::min(last, it->first() - 1);
        if (pads.empty()) {
            const Bytes one = v.padValue();
            const std::size_t perPiece = std::max<std::size_t>(1, (std::size_t(1) << 16) / recSize);
            for (std::size_t k = 0; k < perPiece * recSize / std::max<std::size_t>(one.size(), 1); ++k) {
                pads.insert(pads.end(), one.begin(), one.end());
            }
            if (pads.empty()) pads.assign(recSize, 0);
        }
        const long perPiece = long(pads.size() / recSize);
        for (; r <= gapLast;) {
            const long n = std::min(perPiece, gapLast - r + 1);
            sink(pads.data(), std::size_t(n) * recSize, bigEndian);
            r += n;
        }
    }
}

void writeVariable(Writer& w, const Variable& v, long num, long encoding, uint64_t link, uint64_t leastBlockBytes) {
    const uint64_t at = w.begin(kzVDR);
    w.patch8(link, int64_t(at));
    w.i8(0);  // VDRnext
    w.i4(int32_t(v.dataType));
    w.i4(int32_t(v.maxRec()));
    const uint64_t vxrHeadField = w.size();
    w.i8(0);
    w.i8(0);
    const bool compressed = v.compression == GZIP_COMPRESSION;
    w.i4((v.recVary == VARY ? 1 : 0) | 2 | (compressed ? 4 : 0));
    w.i4(int32_t(v.sparseRecords));
    w.i4(0);
    w.i4(-1);
    w.i4(-1);
    w.i4(int32_t(v.numElems));
    w.i4(int32_t(num));
    const uint64_t cprField = w.size();
    w.i8(-1);
    w.i4(int32_t(v.blockingFactor));
    w.text(v.name, 256);
    w.i4(int32_t(v.dimSizes.size()));
    for (long s : v.dimSizes) w.i4(int32_t(s));
    for (long d : v.dimVarys) w.i4(d != 0 ? -1 : 0);
    w.values(v.padValue(), v.dataType, encoding);
    w.end(at);
    if (compressed) {
        w.patch8(cprField, int64_t(w.gzipParameters(zlibLevel(v.compressionLevel))));
    }
    const bool bigEndian = bigEndianEncoding(encoding);
    const std::size_t recSize = std::size_t(v.recordSize());
    BlockCutter cutter(v, leastBlockBytes);
    std::pair<long, long> group[kVxrEntries];
    uint64_t prevVxrNext = 0, lastVxr = 0;
    for (;;) {
        std::size_t n = 0;
        while (n < std::size_t(kVxrEntries) && cutter.next(group[n].first, group[n].second)) ++n;
        if (n == 0) break;
        const uint64_t vxr = w.begin(kVXR);
        w.patch8(prevVxrNext ? prevVxrNext : vxrHeadField, int64_t(vxr));
        lastVxr = vxr;
        prevVxrNext = w.size();
        w.i8(0);
        w.i4(kVxrEntries);
        w.i4(int32_t(n));
        for (int32_t i = 0; i < kVxrEntries; ++i) w.i4(std::size_t(i) < n ? int32_t(group[i].first) : -1);
        for (int32_t i = 0; i < kVxrEntries; ++i) w.i4(std::size_t(i) < n ? int32_t(group[i].second) : -1);
        const uint64_t offsets = w.size();
        for (int32_t i = 0; i < kVxrEntries; ++i) w.i8(-1);
        w.end(vxr);
        for (std::size_t i = 0; i < n; ++i) {
            const auto [firstRec, lastRec] = group[i];
            const uint64_t block = w.begin(compressed ? kCVVR : kVVR);
            w.patch8(offsets + 8 * i, int64_t(block));
            if (!compressed) {
                // Records go straight into the file's bytes.
                eachRecordPiece(v, firstRec, lastRec, bigEndian, [&](const uint8_t* p, std::size_t k, bool swap) {
                    w.putValues(p, k, v.dataType, swap);
                });
            } else {
                // A block to be compressed is gathered first.
                w.i4(0);
                Bytes gathered;
                gathered.reserve(recSize * std::size_t(lastRec - firstRec + 1));
                eachRecordPiece(v, firstRec, lastRec, bigEndian, [&](const uint8_t* p, std::size_t k, bool swap) {
                    const std::size_t from = gathered.size();
                    gathered.insert(gathered.end(), p, p + k);
                    if (swap) swapValues(gathered.data() + from, k, v.dataType);
                });
                const Packed packed = gzipBytes(gathered.data(), gathered.size(), v.compressionLevel);
                w.i8(int64_t(packed.size));
                w.put(packed.data.get(), packed.size);
            }
            w.end(block);
        }
    }
    if (lastVxr) w.patch8(vxrHeadField + 8, int64_t(lastVxr));
}

// A whole-file compressed CDF holding the plain one: a CCR of everything
// after the magic numbers, and its CPR.
Bytes compressWholeFile(const Bytes& plain, long level) {
    const std::size_t bodySize = plain.size() - 8;
    const Packed packed = gzipBytes(plain.data() + 8, bodySize, level);
    Writer c;
    c.memory().reserve(packed.size + 128);
    c.magic(kMagicCompressed);
    const uint64_t ccr = c.begin(kCCR);
    const uint64_t cprField = c.size();
    c.i8(0);
    c.i8(int64_t(bodySize));
    c.i4(0);
    c.put(packed.data.get(), packed.size);
    c.end(ccr);
    c.patch8(cprField, int64_t(c.gzipParameters(zlibLevel(level))));
    return std::move(c.memory());
}

// The MD5 of the first `size` bytes of the file a descriptor writes, read
// back a piece at a time.
Digest md5OfFile(int fd, uint64_t size) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) fail(CDF_INTERNAL_ERROR);
    Bytes piece(std::size_t(1) << 20);
    for (uint64_t at = 0; at < size;) {
        const ssize_t k = ::pread(fd, piece.data(), std::size_t(std::min<uint64_t>(piece.size(), size - at)), off_t(at));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) fail(CDF_WRITE_ERROR);
        if (EVP_DigestUpdate(ctx.get(), piece.data(), std::size_t(k)) != 1) fail(CDF_INTERNAL_ERROR);
        at += uint64_t(k);
    }
    Digest d{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), d.data(), &length) != 1 || length != kDigestSize) fail(CDF_INTERNAL_ERROR);
    return d;
}

// A file just written, mapped read-only: the model's records move there
// when the file they were borrowed from was changed by a save that failed.
class WrittenFile {
public:
    explicit WrittenFile(int fd) {
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) fail(CDF_WRITE_ERROR);
        size = std::size_t(st.st_size);
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) fail(CDF_WRITE_ERROR);
        bytes = static_cast<const uint8_t*>(p);
    }
    WrittenFile(const WrittenFile&) = delete;
    WrittenFile& operator=(const WrittenFile&) = delete;
    ~WrittenFile() { ::munmap(const_cast<uint8_t*>(bytes), size); }

    const uint8_t* bytes = nullptr;
    std::size_t size = 0;
};

}  // namespace

void swapRecordValues(uint8_t* p, std::size_t n, long dataType) { swapValues(p, n, dataType); }

long dataTypeSize(long t) {
    switch (t) {
        case CDF_INT1: case CDF_UINT1: case CDF_BYTE: case CDF_CHAR: case CDF_UCHAR: return 1;
        case CDF_INT2: case CDF_UINT2: return 2;
        case CDF_INT4: case CDF_UINT4: case CDF_REAL4: case CDF_FLOAT: return 4;
        case CDF_INT8: case CDF_REAL8: case CDF_EPOCH: case CDF_TIME_TT2000: case CDF_DOUBLE: return 8;
        case CDF_EPOCH16: return 16;
        default: return 0;
    }
}

Bytes defaultPad(long t, long numElems) {
    Bytes one(std::size_t(dataTypeSize(t)), 0);
    auto put = [&](auto value) { std::memcpy(one.data(), &value, sizeof value); };
    switch (t) {
        case CDF_INT1: case CDF_BYTE: put(int8_t(-127)); break;
        case CDF_INT2: put(int16_t(-32767)); break;
        case CDF_INT4: put(int32_t(-2147483647)); break;
        case CDF_INT8: case CDF_TIME_TT2000: put(int64_t(-9223372036854775807LL)); break;
        case CDF_UINT1: put(uint8_t(254)); break;
        case CDF_UINT2: put(uint16_t(65534)); break;
        case CDF_UINT4: put(uint32_t(4294967294u)); break;
        case CDF_REAL4: case CDF_FLOAT: put(float(-1.0e30)); break;
        case CDF_REAL8: case CDF_DOUBLE: put(double(-1.0e30)); break;
        case CDF_CHAR: case CDF_UCHAR: one[0] = ' '; break;
        default: break;  // EPOCH and EPOCH16: zeros
    }
    if (one.empty()) return {};
    Bytes all(one.size() * std::size_t(std::max<long>(numElems, 0)));
    for (std::size_t at = 0; at < all.size(); at += one.size()) std::memcpy(all.data() + at, one.data(), one.size());
    return all;
}

void CdfFile::load(const std::string& filePath, bool verifyChecksum) {
    auto file = std::make_shared<MappedFile>(filePath);
    path = filePath;
    loadImage(file->data(), file->size, file, verifyChecksum);
    file->checkUnchangedAndClose();
    opened = file->identity;
    // A compressed file's records lie in its expanded image; its own bytes
    // served the checksum only.
    if (compression == GZIP_COMPRESSION) return;
    mapped = file->identity;
    mapping = file;
}

void CdfFile::loadImage(const uint8_t* bytes, std::size_t size, const Keeper& keeper, bool verifyChecksum) {
    if (size < 8) fail(NOT_A_CDF);
    const Image head(bytes, size);
    if (uint32_t(head.i4(0)) != kMagic1) fail(NOT_A_CDF);
    const uint32_t magic2 = uint32_t(head.i4(4));
    const bool compressed = magic2 == kMagicCompressed;
    if (!compressed && magic2 != kMagicPlain) fail(NOT_A_CDF);
    // The file's own bytes stay for the checksum, which covers them as
    // stored (compressed, for a whole-file compressed CDF); the records are
    // borrowed from the expanded image then.
    std::shared_ptr<FileBytes> expanded = compressed ? expandWholeFile(head, *this) : nullptr;
    const Keeper imageKeeper = compressed ? Keeper(expanded) : keeper;
    const Image full(compressed ? expanded->data() : bytes, compressed ? expanded->size : size);
    full.record(8, kCDR, 312);
    const int64_t gdrOffset = full.i8(8 + 12);
    version = full.i4(8 + 20);
    release = full.i4(8 + 24);
    encoding = full.i4(8 + 28);
    const int32_t flags = full.i4(8 + 32);
    increment = full.i4(8 + 44);
    copyright = full.name(8 + 56);
    if (version != 3) fail(UNSUPPORTED_FORMAT);
    if (!(flags & 2)) fail(MULTI_FILE_FORMAT);
    if (!bigEndianEncoding(encoding) && !littleEndianEncoding(encoding)) fail(UNSUPPORTED_ENCODING);
    majority = (flags & 1) ? ROW_MAJOR : COLUMN_MAJOR;
    checksum = (flags & 4) ? ((flags & 8) ? MD5_CHECKSUM : OTHER_CHECKSUM) : NO_CHECKSUM;
    full.record(gdrOffset, kGDR, 84);
    const int64_t eof = full.i8(gdrOffset + 36);
    if (eof < 8 + 312 + 84 || uint64_t(eof) > full.eof()) fail(CORRUPTED_V3_CDF);
    if (verifyChecksum && (flags & kMd5ChecksumFlags) == kMd5ChecksumFlags) {
        // After the records: the image's for a plain file, the stored ones
        // (a CCR and a CPR, so the file's last bytes) for a compressed one.
        verifyDigest(bytes, size, compressed ? size - kDigestSize : uint64_t(eof));
    }
    const Image img(compressed ? expanded->data() : bytes, std::size_t(eof));
    const uint64_t gdrSize = img.record(gdrOffset, kGDR, 84);
    const int64_t rHead = img.i8(gdrOffset + 12), zHead = img.i8(gdrOffset + 20), aHead = img.i8(gdrOffset + 28);
    const int32_t nrVars = img.i4(gdrOffset + 44), numAttr = img.i4(gdrOffset + 48);
    const int32_t rNumDims = img.i4(gdrOffset + 56), nzVars = img.i4(gdrOffset + 60);
    // The attribute table is made before its list is walked: a count no
    // file of this size could hold is refused first.
    if (nrVars < 0 || numAttr < 0 || nzVars < 0 || rNumDims < 0 || rNumDims > CDF_MAX_DIMS ||
        gdrSize < 84 + 4 * uint64_t(rNumDims) || uint64_t(numAttr) > img.eof() / kMinAdrSize) {
        fail(CORRUPTED_V3_CDF);
    }
    std::vector<long> rDims;
    for (int32_t i = 0; i < rNumDims; ++i) rDims.push_back(img.i4(gdrOffset + 84 + 4 * i));

    // Variables: rVariables come first in the numbering every variable is
    // presented under, zVariables after them.
    // Each variable is placed at its number as its descriptor is read (a
    // count no file of this size could hold is refused first); each list
    // holds exactly its count, so every number is filled once.
    if (uint64_t(nrVars) + uint64_t(nzVars) > img.eof() / 340) fail(CORRUPTED_V3_CDF);
    std::vector<DescribedVariable> described(std::size_t(nrVars) + std::size_t(nzVars));
    std::vector<bool> placed(described.size(), false);
    uint64_t runsLeft = kMaxModelBytes / kRunOverhead;
    auto readKind = [&](int64_t head, int32_t type, int32_t count, bool z, long base) {
        walkList(img, head, type, z ? 344 : 340, 12, count, [&](int64_t off, uint64_t size) {
            const int32_t num = img.i4(off + 68);
            if (num < 0 || num >= count || placed[std::size_t(base + num)]) fail(CORRUPTED_V3_CDF);
            placed[std::size_t(base + num)] = true;
            DescribedVariable& d = described[std::size_t(base + num)];
            d = describeVariable(img, encoding, off, size, z, rDims, runsLeft);
            d.number = base + num;
        });
    };
    readKind(rHead, krVDR, nrVars, false, 0);
    readKind(zHead, kzVDR, nzVars, true, nrVars);
    // Every variable's records are counted before any is taken or
    // expanded: compressed blocks that together expand past what the
    // library holds are refused without a page of them made.
    uint64_t recordsCost = 0;
    for (const DescribedVariable& d : described) {
        recordsCost += d.recordsCost(img);
        if (recordsCost > kMaxModelBytes) fail(BAD_MALLOC);
    }
    // And against the memory the process has, the limit named.
    refuseBeyondMemory(recordsCost);
    std::vector<int64_t> dataBlocks;
    Inflater inflater;
    ExpansionArena arena;
    variables.reserve(described.size());
    for (std::size_t i = 0; i < described.size(); ++i) {
        loadRecords(img, imageKeeper, encoding, described[i], dataBlocks, inflater, arena);
        variables.push_back(std::move(described[i].v));
        variables.back().runs.tallyIn(&recordTally, variables.back().chargedRecordBytes(compression == GZIP_COMPRESSION));
    }
    // A block holds one run of one variable's records: index entries
    // sharing one would read it once for each.
    std::sort(dataBlocks.begin(), dataBlocks.end());
    if (std::adjacent_find(dataBlocks.begin(), dataBlocks.end()) != dataBlocks.end()) fail(CORRUPTED_V3_CDF);
    std::vector<int64_t>().swap(dataBlocks);

    // Entries are copied into the model, each a map node and a vector
    // (~112 bytes) beside its value: a file of more than the library would
    // hold of them is refused, now that a file's size bounds them no more.
    uint64_t entriesCost = 0;
    attributes.assign(std::size_t(numAttr), Attribute{});
    std::vector<bool> seenAttr(std::size_t(numAttr), false);
    walkList(img, aHead, kADR, kMinAdrSize, 12, numAttr, [&](int64_t off, uint64_t) {
        const int32_t num = img.i4(off + 32);
        if (num < 0 || num >= numAttr || seenAttr[std::size_t(num)]) fail(CORRUPTED_V3_CDF);
        seenAttr[std::size_t(num)] = true;
        Attribute& a = attributes[std::size_t(num)];
        a.name = img.name(off + 68);
        a.scope = img.i4(off + 28);
        if (a.scope == 3 || a.scope == 4) a.scope -= 2;
        if (a.scope != GLOBAL_SCOPE && a.scope != VARIABLE_SCOPE) fail(CORRUPTED_V3_CDF);
        auto readEntries = [&](int64_t head, int32_t type, int32_t count, long base, std::map<long, Entry>& into) {
            walkList(img, head, type, 56, 12, count, [&](int64_t e, uint64_t size) {
                if (img.i4(e + 20) != num) fail(CORRUPTED_V3_CDF);
                Entry entry;
                entry.dataType = checkedDataType(img.i4(e + 24));
                const int32_t entryNum = img.i4(e + 28);
                entry.numElems = img.i4(e + 32);
                if (entryNum < 0 || entry.numElems < 1) fail(CORRUPTED_V3_CDF);
                // Below 2^31 elements of 16 bytes at most: no overflow.
                const uint64_t valueBytes = uint64_t(entry.numElems) * uint64_t(dataTypeSize(entry.dataType));
                if (56 + valueBytes > size) fail(CORRUPTED_V3_CDF);
                entriesCost += kEntryOverhead + valueBytes;
                if (entriesCost > kMaxModelBytes) fail(BAD_MALLOC);
                entry.value = readValues(img, e + 56, entry.dataType, uint64_t(entry.numElems), encoding);
                if (!into.emplace(base + entryNum, std::move(entry)).second) fail(CORRUPTED_V3_CDF);
            });
        };
        const int64_t grHead = img.i8(off + 20), zEHead = img.i8(off + 48);
        const int32_t nGr = img.i4(off + 36), nZ = img.i4(off + 56);
        if (nGr < 0 || nZ < 0) fail(CORRUPTED_V3_CDF);
        if (a.scope == GLOBAL_SCOPE) {
            readEntries(grHead, kAgrEDR, nGr, 0, a.gEntries);
        } else {
            readEntries(grHead, kAgrEDR, nGr, 0, a.zEntries);
        }
        readEntries(zEHead, kAzEDR, nZ, a.scope == GLOBAL_SCOPE ? 0 : nrVars, a.scope == GLOBAL_SCOPE ? a.gEntries : a.zEntries);
    });
    entriesCharge = entriesCost;
    indexNames();
}

uint64_t CdfFile::charge() const {
    return entriesCharge + recordTally.runs * kRunOverhead + recordTally.heapRoom + recordTally.weightedRecords;
}

uint64_t CdfFile::recountCharge() const {
    uint64_t c = countEntriesCharge();
    for (const Variable& v : variables) c += v.charge(compression == GZIP_COMPRESSION);
    return c;
}

uint64_t CdfFile::countEntriesCharge() const {
    uint64_t c = 0;
    for (const Attribute& a : attributes) {
        for (const auto* m : {&a.gEntries, &a.zEntries}) {
            for (const auto& [num, e] : *m) c += entryCharge(e);
        }
    }
    return c;
}

void CdfFile::weighRecords() {
    for (Variable& v : variables) v.runs.setRecordWeight(v.chargedRecordBytes(compression == GZIP_COMPRESSION));
}

uint64_t CdfFile::savedCost(uint64_t leastBlockBytes) const {
    // What reading the file back takes (see loadImage): each block a run,
    // a compressed one its bytes too, and each attribute entry; a
    // whole-file compressed one expands its whole image, here bounded from
    // above.
    uint64_t cost = entriesCharge, image = 8 + 312 + 84 + 4096;
    for (const Attribute& a : attributes) {
        image += 324;
        for (const auto* entries : {&a.gEntries, &a.zEntries}) {
            for (const auto& [num, e] : *entries) image += 56 + e.value.size();
        }
    }
    for (const Variable& v : variables) {
        const uint64_t recSize = uint64_t(std::max<long>(v.recordSize(), 0));
        image += 344 + 8 * v.dimSizes.size() + uint64_t(std::max<long>(v.valueSize(), 0)) + 28;
        BlockCutter cutter(v, leastBlockBytes);
        for (long first = 0, last = 0; cutter.next(first, last);) {
            const uint64_t bytes = uint64_t(last - first + 1) * recSize;
            cost += kRunOverhead + (v.compression == GZIP_COMPRESSION ? bytes : 0);
            // The block's header and its index entry with a share of the index.
            image += 24 + 16 + 4 + bytes + bytes / 512 + 32;
        }
    }
    return compression == GZIP_COMPRESSION ? cost + image : cost;
}

uint64_t CdfFile::leastBlockBytes() const {
    // The blocking factor is kept unless the file written so would be more
    // than the library reads: then blocks are made larger until it is not.
    // The model's charge counts at least one block for each run, so a
    // layout within the bound is always found.
    for (uint64_t least = 1; least <= kMaxBlockBytes; least *= 2) {
        if (savedCost(least) <= kMaxModelBytes) return least;
    }
    fail(BAD_MALLOC);
}

namespace {

// The file as it is written, plain.
void writePlain(const CdfFile& f, Writer& w, uint64_t leastBlockBytes) {
    w.magic(kMagicPlain);
    const uint64_t cdr = w.begin(kCDR);
    const uint64_t gdrField = w.size();
    w.i8(0);
    w.i4(3);
    w.i4(int32_t(f.release));
    w.i4(int32_t(f.encoding));
    w.i4((f.majority == ROW_MAJOR ? 1 : 0) | 2 | (f.checksum == MD5_CHECKSUM ? kMd5ChecksumFlags : 0));
    w.i4(0);
    w.i4(0);
    w.i4(int32_t(f.increment));
    w.i4(-1);
    w.i4(-1);
    w.text(f.copyright, 256);
    w.end(cdr);
    const uint64_t gdr = w.begin(kGDR);
    w.patch8(gdrField, int64_t(gdr));
    w.i8(0);
    const uint64_t zHeadField = w.size();
    w.i8(0);
    const uint64_t aHeadField = w.size();
    w.i8(0);
    const uint64_t eofField = w.size();
    w.i8(0);
    w.i4(0);
    w.i4(int32_t(f.attributes.size()));
    w.i4(-1);
    w.i4(0);
    w.i4(int32_t(f.variables.size()));
    w.i8(0);
    w.i4(0);
    w.i4(kLeapSecondLastUpdated);
    w.i4(-1);
    w.end(gdr);
    uint64_t link = aHeadField;
    for (std::size_t num = 0; num < f.attributes.size(); ++num) {
        const Attribute& a = f.attributes[num];
        const uint64_t adr = w.begin(kADR);
        w.patch8(link, int64_t(adr));
        link = w.size();
        w.i8(0);
        const uint64_t grHead = w.size();
        w.i8(0);
        w.i4(int32_t(a.scope));
        w.i4(int32_t(num));
        w.i4(int32_t(a.gEntries.size()));
        w.i4(maxKey(a.gEntries));
        w.i4(0);
        const uint64_t zHead = w.size();
        w.i8(0);
        w.i4(int32_t(a.zEntries.size()));
        w.i4(maxKey(a.zEntries));
        w.i4(-1);
        w.text(a.name, 256);
        w.end(adr);
        writeEntries(w, a.gEntries, kAgrEDR, long(num), f.encoding, grHead);
        writeEntries(w, a.zEntries, kAzEDR, long(num), f.encoding, zHead);
    }
    uint64_t vdrLink = zHeadField;
    for (std::size_t num = 0; num < f.variables.size(); ++num) {
        const uint64_t at = w.size();
        writeVariable(w, f.variables[num], long(num), f.encoding, vdrLink, leastBlockBytes);
        vdrLink = at + 12;
    }
    w.patch8(eofField, int64_t(w.size()));
}

}  // namespace

void CdfFile::writeFile(int fd) const {
    const uint64_t leastBytes = leastBlockBytes();
    if (compression == GZIP_COMPRESSION) {
        // Compressed whole, so made whole in memory first: a reader expands
        // it whole too.
        Writer plain;
        writePlain(*this, plain, leastBytes);
        if (plain.size() > kMaxBytes) fail(COMPRESSION_ERROR);
        Bytes file = compressWholeFile(plain.memory(), compressionLevel);
        Bytes().swap(plain.memory());
        if (checksum == MD5_CHECKSUM) appendDigest(file);
        if (!writeAll(fd, file.data(), file.size())) failWriting(CDF_WRITE_ERROR, errno);
        return;
    }
    Writer w(fd);
    writePlain(*this, w, leastBytes);
    w.finish();
    if (checksum == MD5_CHECKSUM) {
        const Digest d = md5OfFile(fd, w.size());
        if (!writeAll(fd, d.data(), d.size())) failWriting(CDF_WRITE_ERROR, errno);
    }
}

void CdfFile::save() {
    korvel::platform::ReplacementFile out(path);
    // A file that cannot be written whole leaves the old one as it was.
    if (out.descriptor() < 0) failWriting(CDF_WRITE_ERROR, korvel::platform::failureCauseIn(out.failure()));
    // Another program's save since this model read the file is never
    // written over: that save stays whole and this one is refused.
    out.requireUnchangedSince(opened);
    writeFile(out.descriptor());
    std::string why;
    if (out.commit(&why)) return;
    // A commit that left the file as this save found it (put back after a
    // failed folder sync, say) gave it a new time of change: the next
    // close requires that, not the time it was opened with.
    if (out.keptIdentity().known()) opened = out.keptIdentity();
    // A file the writer copies over in place (one of several names, say)
    // may be left partly rewritten: records still borrowed from it would be
    // read back changed. They move to the file just written, which holds
    // them all; a failure that never reached the file keeps the mapping.
    struct stat st {};
    const bool touched = ::stat(path.c_str(), &st) != 0 ||
                         (uint64_t(st.st_dev) == mapped.device && uint64_t(st.st_ino) == mapped.inode &&
                          (uint64_t(st.st_size) != mapped.size || int64_t(st.st_mtim.tv_sec) != mapped.modifiedSeconds ||
                           int64_t(st.st_mtim.tv_nsec) != mapped.modifiedNanoseconds));
    if (mapping && touched) {
        auto image = std::make_shared<WrittenFile>(out.descriptor());
        CdfFile written;
        written.loadImage(image->bytes, image->size, image, false);
        if (written.variables.size() != variables.size()) fail(CDF_INTERNAL_ERROR);
        for (std::size_t i = 0; i < variables.size(); ++i) {
            variables[i].runs = std::move(written.variables[i].runs);
            variables[i].sources = std::move(written.variables[i].sources);
        }
        mapping.reset();
    }
    failWriting(CDF_WRITE_ERROR, korvel::platform::failureCauseIn(why));
}

bool CdfFile::mapsFileAt(const std::string& filePath) const {
    struct stat st {};
    return mapping && ::stat(filePath.c_str(), &st) == 0 && uint64_t(st.st_dev) == mapped.device &&
           uint64_t(st.st_ino) == mapped.inode;
}

void CdfFile::letGoOfMapping() {
    if (!mapping) return;
    for (Variable& v : variables) v.ownRecordsOf(mapping.get());
    mapping.reset();
}

CdfFile::FileIdentity CdfFile::saveNew() const {
    // The finished file takes the name only while no other file has it: a
    // file made meanwhile, or a link standing there, is never replaced.
    korvel::platform::ReplacementFile out(path, korvel::platform::ReplacementFile::Mode::createOnly);
    if (out.nameTaken()) fail(CDF_EXISTS);
    if (out.descriptor() < 0) failWriting(CDF_CREATE_ERROR, korvel::platform::failureCauseIn(out.failure()));
    try {
        writeFile(out.descriptor());
    } catch (const StatusError& e) {
        failWriting(e.status == CDF_WRITE_ERROR ? CDF_CREATE_ERROR : e.status, e.cause);
    }
    std::string why;
    if (!out.commit(&why)) {
        if (out.nameTaken()) fail(CDF_EXISTS);
        failWriting(CDF_CREATE_ERROR, korvel::platform::failureCauseIn(why));
    }
    return out.committedIdentity();
}

long zlibLevel(long level) { return std::clamp(level, 0L, 9L); }

Packed gzipBytes(const uint8_t* data, std::size_t size, long level) {
    z_stream z{};
    if (deflateInit2(&z, int(zlibLevel(level)), Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail(COMPRESSION_ERROR);
    // Room for the worst case, of which only what the stream fills is ever
    // touched: data that packs well costs what it packs to.
    const std::size_t room = deflateBound(&z, uLong(size)) + 32;
    Packed out;
    try {
        out.data.reset(new uint8_t[room]);
    } catch (...) {
        deflateEnd(&z);
        throw;
    }
    z.next_in = const_cast<uint8_t*>(data);
    z.avail_in = uInt(size);
    z.next_out = out.data.get();
    z.avail_out = uInt(room);
    const int rc = deflate(&z, Z_FINISH);
    out.size = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) fail(COMPRESSION_ERROR);
    return out;
}

}  // namespace cdfimpl
