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
        if (p == MAP_FAILED) throw std::bad_alloc();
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
        if (p == MAP_FAILED) fail(errno == ENOMEM ? BAD_MALLOC : CDF_OPEN_ERROR);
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
// buffer it expands into. dataBlocks: the data blocks the file's variables
// have read so far.
void loadRecords(const Image& img, const Keeper& keeper, long encoding, DescribedVariable& d,
                 std::set<int64_t>& dataBlocks, Inflater& inflater, ExpansionArena& arena) {
    Variable& v = d.v;
    const uint64_t recSize = uint64_t(v.recordSize());
    const bool bigEndian = bigEndianEncoding(encoding);
    for (const Leaf& leaf : d.leaves) {
        if (leaf.first > d.maxRec) break;
        // A block holds one run of one variable's records: index entries
        // sharing one would read it once for each.
        if (!dataBlocks.insert(leaf.offset).second) fail(CORRUPTED_V3_CDF);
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

class Writer {
public:
    Bytes out;

    void magic(uint32_t second) {
        i4(int32_t(kMagic1));
        i4(int32_t(second));
    }
    std::size_t begin(int32_t type) {
        const std::size_t at = out.size();
        i8(0);
        i4(type);
        return at;
    }
    void end(std::size_t at) { patch8(at, int64_t(out.size() - at)); }
    void i4(int32_t v) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(uint32_t(v) >> s));
    }
    void i8(int64_t v) {
        for (int s = 56; s >= 0; s -= 8) out.push_back(uint8_t(uint64_t(v) >> s));
    }
    void patch4(std::size_t at, int32_t v) {
        for (int k = 0; k < 4; ++k) out[at + k] = uint8_t(uint32_t(v) >> (24 - 8 * k));
    }
    void patch8(std::size_t at, int64_t v) {
        for (int k = 0; k < 8; ++k) out[at + k] = uint8_t(uint64_t(v) >> (56 - 8 * k));
    }
    void text(const std::string& s, std::size_t width) {
        const std::size_t n = std::min(s.size(), width);
        out.insert(out.end(), s.begin(), s.begin() + long(n));
        out.insert(out.end(), width - n, 0);
    }
    // A CPR naming GZIP at a level; gives its offset.
    std::size_t gzipParameters(long level) {
        const std::size_t at = begin(kCPR);
        i4(GZIP_COMPRESSION);
        i4(0);
        i4(1);
        i4(int32_t(level));
        end(at);
        return at;
    }
    void values(const Bytes& v, long dataType, long encoding) {
        const std::size_t at = out.size();
        out.insert(out.end(), v.begin(), v.end());
        if (bigEndianEncoding(encoding)) swapValues(out.data() + at, v.size(), dataType);
    }
};

void writeEntries(Writer& w, const std::map<long, Entry>& entries, int32_t type, long attrNum, long encoding,
                  std::size_t headField) {
    std::size_t link = headField;
    for (const auto& [num, e] : entries) {
        const std::size_t at = w.begin(type);
        w.patch8(link, int64_t(at));
        link = w.out.size();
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

// The blocks a variable's records are written in: its consecutive stored
// records (however the model holds them) cut every blocking factor's
// records, compressed or not, or whole when the factor is 0; and never a
// block past kMaxBlockBytes, which a peer could not index.
std::vector<std::pair<long, long>> recordBlocks(const Variable& v) {
    const uint64_t recSize = uint64_t(std::max<long>(v.recordSize(), 1));
    const long most = long(std::max<uint64_t>(kMaxBlockBytes / recSize, 1));
    const long block = v.blockingFactor > 0 ? std::min(v.blockingFactor, most) : most;
    std::vector<std::pair<long, long>> blocks;
    for (const auto& [first, run] : v.runs) {
        long r = first;
        if (!blocks.empty() && blocks.back().second == r - 1) {
            const long room = block - (blocks.back().second - blocks.back().first + 1);
            const long n = std::min(room, run.last - r + 1);
            blocks.back().second += n;
            r += n;
        }
        while (r <= run.last) {
            const long n = std::min(block, run.last - r + 1);
            blocks.push_back({r, r + n - 1});
            r += n;
        }
    }
    return blocks;
}

// Appends records [first, last], all stored, in the file's byte order.
void appendRecords(const Variable& v, long first, long last, bool bigEndian, Bytes& out) {
    const std::size_t recSize = std::size_t(v.recordSize());
    auto it = v.runHolding(first);
    for (long r = first; r <= last; ++it) {
        const long upTo = std::min(last, it->second.last);
        const std::size_t at = out.size(), n = std::size_t(upTo - r + 1) * recSize;
        const uint8_t* p = it->second.data() + std::size_t(r - it->first) * recSize;
        out.insert(out.end(), p, p + n);
        const bool stored = it->second.borrowed ? it->second.bigEndian : false;
        if (stored != bigEndian) swapValues(out.data() + at, n, v.dataType);
        r = upTo + 1;
    }
}

void writeVariable(Writer& w, const Variable& v, long num, long encoding, std::size_t link) {
    const std::size_t at = w.begin(kzVDR);
    w.patch8(link, int64_t(at));
    w.i8(0);  // VDRnext
    w.i4(int32_t(v.dataType));
    w.i4(int32_t(v.maxRec()));
    const std::size_t vxrHeadField = w.out.size();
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
    const std::size_t cprField = w.out.size();
    w.i8(-1);
    w.i4(int32_t(v.blockingFactor));
    w.text(v.name, 256);
    w.i4(int32_t(v.dimSizes.size()));
    for (long s : v.dimSizes) w.i4(int32_t(s));
    for (long d : v.dimVarys) w.i4(d != 0 ? -1 : 0);
    w.values(v.padValue(), v.dataType, encoding);
    w.end(at);
    if (compressed) {
        w.patch8(cprField, int64_t(w.gzipParameters(v.compressionLevel)));
    }
    const auto blocks = recordBlocks(v);
    const long recSize = v.recordSize();
    std::size_t prevVxrNext = 0;
    for (std::size_t first = 0; first < blocks.size(); first += kVxrEntries) {
        const std::size_t n = std::min<std::size_t>(kVxrEntries, blocks.size() - first);
        const std::size_t vxr = w.begin(kVXR);
        if (prevVxrNext) w.patch8(prevVxrNext, int64_t(vxr)); else w.patch8(vxrHeadField, int64_t(vxr));
        w.patch8(vxrHeadField + 8, int64_t(vxr));
        prevVxrNext = w.out.size();
        w.i8(0);
        w.i4(kVxrEntries);
        w.i4(int32_t(n));
        for (int32_t i = 0; i < kVxrEntries; ++i) w.i4(std::size_t(i) < n ? int32_t(blocks[first + i].first) : -1);
        for (int32_t i = 0; i < kVxrEntries; ++i) w.i4(std::size_t(i) < n ? int32_t(blocks[first + i].second) : -1);
        const std::size_t offsets = w.out.size();
        for (int32_t i = 0; i < kVxrEntries; ++i) w.i8(-1);
        w.end(vxr);
        for (std::size_t i = 0; i < n; ++i) {
            const long firstRec = blocks[first + i].first, lastRec = blocks[first + i].second;
            const std::size_t block = compressed ? w.begin(kCVVR) : w.begin(kVVR);
            w.patch8(offsets + 8 * i, int64_t(block));
            // Records go straight into the file's bytes; only a block to be
            // compressed is gathered first.
            Bytes gathered;
            Bytes& data = compressed ? gathered : w.out;
            if (compressed) {
                w.i4(0);
                data.reserve(std::size_t(recSize) * std::size_t(lastRec - firstRec + 1));
            }
            appendRecords(v, firstRec, lastRec, bigEndianEncoding(encoding), data);
            if (compressed) {
                const Packed packed = gzipBytes(gathered.data(), gathered.size(), v.compressionLevel);
                w.i8(int64_t(packed.size));
                w.out.insert(w.out.end(), packed.data.get(), packed.data.get() + packed.size);
            }
            w.end(block);
        }
    }
}

// A whole-file compressed CDF holding the plain one: a CCR of everything
// after the magic numbers, and its CPR.
Bytes compressWholeFile(const Bytes& plain, long level) {
    const std::size_t bodySize = plain.size() - 8;
    const Packed packed = gzipBytes(plain.data() + 8, bodySize, level);
    Writer c;
    c.out.reserve(packed.size + 128);
    c.magic(kMagicCompressed);
    const std::size_t ccr = c.begin(kCCR);
    const std::size_t cprField = c.out.size();
    c.i8(0);
    c.i8(int64_t(bodySize));
    c.i4(0);
    c.out.insert(c.out.end(), packed.data.get(), packed.data.get() + packed.size);
    c.end(ccr);
    c.patch8(cprField, int64_t(c.gzipParameters(level)));
    return std::move(c.out);
}

// At least the bytes serialize writes for f, the checksum trailer included:
// the records and values, and room for every internal record around them.
std::size_t serializedSizeBound(const CdfFile& f) {
    std::size_t n = 8 + 312 + 84 + 16 + 4096;
    for (const Attribute& a : f.attributes) {
        n += 324 + 256;
        for (const auto* entries : {&a.gEntries, &a.zEntries}) {
            for (const auto& [num, e] : *entries) n += 56 + e.value.size();
        }
    }
    for (const Variable& v : f.variables) {
        n += 344 + 256 + 8 * v.dimSizes.size() + std::size_t(std::max<long>(v.valueSize(), 0)) + 28;
        // Each block: its bytes, its header (a compressed block may come out
        // a little larger) and its index entry, with a share of the index.
        const std::size_t recSize = std::size_t(std::max<long>(v.recordSize(), 0));
        for (const auto& [first, last] : recordBlocks(v)) {
            const std::size_t bytes = std::size_t(last - first + 1) * recSize;
            n += bytes + bytes / 512 + 128;
        }
    }
    return n;
}

bool writeAll(int fd, const Bytes& bytes) {
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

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

long Variable::recordSize() const {
    long n = valueSize();
    for (std::size_t d = 0; d < dimSizes.size(); ++d) {
        if (dimVarys[d] != 0 && (__builtin_mul_overflow(n, dimSizes[d], &n) || n > long(kMaxModelBytes))) return -1;
    }
    return n;
}

// A record of `size` bytes holding `one` value after another.
Bytes valuesOf(const Bytes& one, std::size_t size) {
    Bytes rec(size);
    if (one.empty()) return rec;
    for (std::size_t at = 0; at + one.size() <= size; at += one.size()) std::memcpy(rec.data() + at, one.data(), one.size());
    return rec;
}

std::map<long, RecordRun>::const_iterator Variable::runHolding(long recNum) const {
    auto it = runs.upper_bound(recNum);
    if (it == runs.begin()) return runs.end();
    --it;
    return it->second.last >= recNum ? it : runs.end();
}

long Variable::numRecords() const {
    long n = 0;
    for (const auto& [first, run] : runs) n += run.last - first + 1;
    return n;
}

bool Variable::hasRecord(long recNum) const { return runHolding(recVary == NOVARY ? 0 : recNum) != runs.end(); }

const uint8_t* Variable::recordBytes(long recNum, Bytes& scratch) const {
    if (recVary == NOVARY) recNum = 0;
    const std::size_t recSize = std::size_t(recordSize());
    auto it = runHolding(recNum);
    if (it == runs.end() && sparseRecords == PREV_SPARSERECORDS && recNum <= maxRec()) {
        // The last record stored before it.
        it = runs.upper_bound(recNum);
        if (it != runs.begin()) {
            --it;
            recNum = it->second.last;
        } else {
            it = runs.end();
        }
    }
    if (it != runs.end()) {
        const uint8_t* p = it->second.data() + std::size_t(recNum - it->first) * recSize;
        if (!it->second.borrowed || !it->second.bigEndian) return p;
        scratch.assign(p, p + recSize);
        swapValues(scratch.data(), recSize, dataType);
        return scratch.data();
    }
    scratch = valuesOf(padValue(), recSize);
    return scratch.data();
}

uint8_t* Variable::ownStoredRecord(std::map<long, RecordRun>::iterator it, long recNum) {
    const std::size_t recSize = std::size_t(recordSize());
    const long first = it->first;
    RecordRun& run = it->second;
    if (!run.borrowed) return run.owned.data() + std::size_t(recNum - first) * recSize;
    // Copied out of the borrowed bytes, which stay as they are: the run
    // splits around it, and it joins an owned run just before it.
    const long last = run.last;
    const uint8_t* base = run.borrowed;
    Bytes rec(base + std::size_t(recNum - first) * recSize, base + std::size_t(recNum - first + 1) * recSize);
    if (run.bigEndian) swapValues(rec.data(), recSize, dataType);
    auto rest = runs.end();
    if (recNum < last) {
        rest = runs.emplace_hint(std::next(it), recNum + 1,
                                 RecordRun{last, base + std::size_t(recNum + 1 - first) * recSize, run.keep, run.bigEndian, {}});
    }
    try {
        if (recNum > first) {
            run.last = recNum - 1;
            try {
                auto own = runs.emplace_hint(rest, recNum, RecordRun{recNum, nullptr, nullptr, false, std::move(rec)});
                return own->second.owned.data();
            } catch (...) {
                run.last = last;
                throw;
            }
        }
        if (it != runs.begin()) {
            RecordRun& before = std::prev(it)->second;
            if (!before.borrowed && before.last == recNum - 1) {
                const std::size_t at = before.owned.size();
                before.owned.insert(before.owned.end(), rec.begin(), rec.end());
                before.last = recNum;
                runs.erase(it);
                return before.owned.data() + at;
            }
        }
        run = RecordRun{recNum, nullptr, nullptr, false, std::move(rec)};
        return run.owned.data();
    } catch (...) {
        if (rest != runs.end()) runs.erase(rest);
        throw;
    }
}

uint8_t* Variable::writableRecord(long recNum) {
    if (recVary == NOVARY) recNum = 0;
    if (recNum < 0 || recNum > kMaxFileNumber) fail(BAD_REC_NUM);
    {
        auto it = runs.upper_bound(recNum);
        if (it != runs.begin() && std::prev(it)->second.last >= recNum) return ownStoredRecord(std::prev(it), recNum);
    }
    const long firstAdded = sparseRecords == NO_SPARSERECORDS ? maxRec() + 1 : recNum;
    const std::size_t recSize = std::size_t(recordSize());
    if (recordsCost(uint64_t(recNum - firstAdded + 1), recSize) > kMaxModelBytes) fail(BAD_MALLOC);
    // The new record as a reader saw it (pad, or the one before it for
    // previous sparse records); the gap before it is pad.
    Bytes scratch;
    const uint8_t* seen = recordBytes(recNum, scratch);
    Bytes fresh(seen, seen + recSize);
    const Bytes padRecord = firstAdded < recNum ? valuesOf(padValue(), recSize) : Bytes{};
    // Added at the end of an owned run just before, or as a run of its own.
    auto before = runs.upper_bound(firstAdded);
    RecordRun* target = nullptr;
    bool made = false;
    if (before != runs.begin() && !std::prev(before)->second.borrowed && std::prev(before)->second.last == firstAdded - 1) {
        target = &std::prev(before)->second;
    } else {
        target = &runs.emplace_hint(before, firstAdded, RecordRun{firstAdded - 1, nullptr, nullptr, false, {}})->second;
        made = true;
    }
    const std::size_t kept = target->owned.size();
    try {
        // Memory that runs out part way leaves the variable as it was; a
        // run written record after record grows by doubling.
        const std::size_t needed = kept + std::size_t(recNum - firstAdded + 1) * recSize;
        if (needed > target->owned.capacity()) target->owned.reserve(std::max(needed, 2 * target->owned.capacity()));
    } catch (...) {
        if (made) runs.erase(firstAdded);
        throw;
    }
    for (long r = firstAdded; r < recNum; ++r) target->owned.insert(target->owned.end(), padRecord.begin(), padRecord.end());
    target->owned.insert(target->owned.end(), fresh.begin(), fresh.end());
    target->last = recNum;
    maxAllocRec = std::max(maxAllocRec, recNum);
    return target->owned.data() + kept + std::size_t(recNum - firstAdded) * recSize;
}

void Variable::reserveThrough(long lastRec) {
    if (runs.empty()) return;
    auto& [first, run] = *runs.rbegin();
    if (run.borrowed || lastRec <= run.last) return;
    // By doubling: records written one call each must not copy the run
    // once per record.
    const std::size_t needed = std::size_t(lastRec - first + 1) * std::size_t(recordSize());
    if (needed > run.owned.capacity()) run.owned.reserve(std::max(needed, 2 * run.owned.capacity()));
}

void Variable::putRecords(long first, long last, const uint8_t* data) {
    const std::size_t recSize = std::size_t(recordSize());
    // Without sparse records the gap after the last stored record is pad.
    const long start = sparseRecords == NO_SPARSERECORDS ? std::min(first, maxRec() + 1) : first;
    const Bytes padRecord = start < first ? valuesOf(padValue(), recSize) : Bytes{};
    const std::size_t bytes = std::size_t(last - first + 1) * recSize;
    auto appendAll = [&](Bytes& to) {
        for (long r = start; r < first; ++r) to.insert(to.end(), padRecord.begin(), padRecord.end());
        to.insert(to.end(), data, data + bytes);
    };
    // The run the records join: an owned one holding `first` or ending
    // just before `start`; otherwise a run of their own.
    auto holder = runs.upper_bound(first);
    holder = holder == runs.begin() ? runs.end() : std::prev(holder);
    if (holder != runs.end() && holder->second.last < start - 1) holder = runs.end();
    const bool join = holder != runs.end() && !holder->second.borrowed;
    const bool holds = holder != runs.end() && holder->second.last >= first;
    // Everything that can fail comes first: the room, and the runs made.
    std::map<long, RecordRun> made;
    if (join) {
        RecordRun& run = holder->second;
        const std::size_t needed = std::size_t(std::max(last, run.last) - holder->first + 1) * recSize;
        if (needed > run.owned.capacity()) run.owned.reserve(std::max(needed, 2 * run.owned.capacity()));
    } else {
        RecordRun own{last, nullptr, nullptr, false, {}};
        own.owned.reserve(std::size_t(first - start) * recSize + bytes);
        appendAll(own.owned);
        made.emplace(start, std::move(own));
        // A borrowed run holding them keeps the records after them.
        if (holds && holder->second.last > last) {
            const RecordRun& b = holder->second;
            made.emplace(last + 1, RecordRun{b.last, b.borrowed + std::size_t(last + 1 - holder->first) * recSize,
                                             b.keep, b.bigEndian, {}});
        }
    }
    // From here on nothing allocates.
    if (join) {
        RecordRun& run = holder->second;
        const std::size_t at = std::size_t(first - holder->first) * recSize;
        if (at >= run.owned.size()) {
            appendAll(run.owned);
        } else {
            const std::size_t over = std::min(run.owned.size() - at, bytes);
            std::memcpy(run.owned.data() + at, data, over);
            run.owned.insert(run.owned.end(), data + over, data + bytes);
        }
        run.last = std::max(run.last, last);
    } else if (holds) {
        if (holder->first < first) {
            holder->second.last = first - 1;
        } else {
            runs.erase(holder);
        }
    }
    // Later runs the records reach go, or keep what lies after them.
    for (auto it = runs.upper_bound(first); it != runs.end() && it->first <= last;) {
        if (it->second.last <= last) {
            it = runs.erase(it);
            continue;
        }
        const std::size_t skip = std::size_t(last + 1 - it->first) * recSize;
        auto node = runs.extract(it);
        node.key() = last + 1;
        RecordRun& rest = node.mapped();
        if (rest.borrowed) {
            rest.borrowed += skip;
        } else {
            rest.owned.erase(rest.owned.begin(), rest.owned.begin() + long(skip));
        }
        runs.insert(std::move(node));
        break;
    }
    while (!made.empty()) runs.insert(made.extract(made.begin()));
    maxAllocRec = std::max(maxAllocRec, last);
}

void Variable::deleteRecords(long first, long last) {
    if (first < 0 || last < first) fail(BAD_REC_NUM);
    const std::size_t recSize = std::size_t(recordSize());
    const long removed = last - first + 1;
    // The records from `from` to `to` of a run starting at `start`.
    auto piece = [&](const RecordRun& run, long start, long from, long to) {
        RecordRun p{to, nullptr, run.keep, run.bigEndian, {}};
        const std::size_t skip = std::size_t(from - start) * recSize, n = std::size_t(to - from + 1) * recSize;
        if (run.borrowed) {
            p.borrowed = run.borrowed + skip;
        } else {
            p.owned.assign(run.owned.begin() + long(skip), run.owned.begin() + long(skip + n));
        }
        return p;
    };
    std::map<long, RecordRun> kept;
    for (const auto& [start, run] : runs) {
        if (start < first) {
            const long to = std::min(run.last, first - 1);
            kept.emplace(start, piece(run, start, start, to));
        }
        if (run.last > last) {
            // Without sparse records, later records move down to close the gap.
            const long from = std::max(start, last + 1);
            const long shift = sparseRecords == NO_SPARSERECORDS ? removed : 0;
            RecordRun p = piece(run, start, from, run.last);
            p.last -= shift;
            kept.emplace(from - shift, std::move(p));
        }
    }
    runs = std::move(kept);
    maxAllocRec = maxRec();
}

void Variable::addBorrowedRun(long first, long last, const uint8_t* data, Keeper keep, bool bigEndian) {
    runs.emplace(first, RecordRun{last, data, std::move(keep), bigEndian, {}});
}

void Variable::ownRecordsOf(const void* keeper) {
    const std::size_t recSize = std::size_t(recordSize());
    for (auto& [first, run] : runs) {
        if (!run.borrowed || run.keep.get() != keeper) continue;
        const std::size_t n = std::size_t(run.last - first + 1) * recSize;
        Bytes own(run.borrowed, run.borrowed + n);
        if (run.bigEndian) swapValues(own.data(), n, dataType);
        run = RecordRun{run.last, nullptr, nullptr, false, std::move(own)};
    }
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
    std::set<int64_t> dataBlocks;
    Inflater inflater;
    ExpansionArena arena;
    variables.reserve(described.size());
    for (std::size_t i = 0; i < described.size(); ++i) {
        loadRecords(img, imageKeeper, encoding, described[i], dataBlocks, inflater, arena);
        variables.push_back(std::move(described[i].v));
    }

    // Entries are copied into the model, each a map node and a vector
    // (~112 bytes) beside its value: a file of more than the library would
    // hold of them is refused, now that a file's size bounds them no more.
    constexpr uint64_t kEntryOverhead = 112;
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
    indexNames();
}

Bytes CdfFile::serialize() const {
    // Compressed records are read back by expanding them whole, so no more
    // is written compressed than the library would expand.
    uint64_t compressedBytes = 0;
    for (const Variable& v : variables) {
        if (v.compression == GZIP_COMPRESSION) compressedBytes += recordsCost(uint64_t(v.numRecords()), uint64_t(v.recordSize()), 0);
    }
    if (compressedBytes > kMaxModelBytes) fail(COMPRESSION_ERROR);
    Writer w;
    // The whole size at once: a buffer doubling as it grew would for a
    // moment hold the file twice.
    w.out.reserve(serializedSizeBound(*this));
    w.magic(kMagicPlain);
    const std::size_t cdr = w.begin(kCDR);
    const std::size_t gdrField = w.out.size();
    w.i8(0);
    w.i4(3);
    w.i4(int32_t(release));
    w.i4(int32_t(encoding));
    w.i4((majority == ROW_MAJOR ? 1 : 0) | 2 | (checksum == MD5_CHECKSUM ? kMd5ChecksumFlags : 0));
    w.i4(0);
    w.i4(0);
    w.i4(int32_t(increment));
    w.i4(-1);
    w.i4(-1);
    w.text(copyright, 256);
    w.end(cdr);
    const std::size_t gdr = w.begin(kGDR);
    w.patch8(gdrField, int64_t(gdr));
    w.i8(0);
    const std::size_t zHeadField = w.out.size();
    w.i8(0);
    const std::size_t aHeadField = w.out.size();
    w.i8(0);
    const std::size_t eofField = w.out.size();
    w.i8(0);
    w.i4(0);
    w.i4(int32_t(attributes.size()));
    w.i4(-1);
    w.i4(0);
    w.i4(int32_t(variables.size()));
    w.i8(0);
    w.i4(0);
    w.i4(kLeapSecondLastUpdated);
    w.i4(-1);
    w.end(gdr);
    std::size_t link = aHeadField;
    for (std::size_t num = 0; num < attributes.size(); ++num) {
        const Attribute& a = attributes[num];
        const std::size_t adr = w.begin(kADR);
        w.patch8(link, int64_t(adr));
        link = w.out.size();
        w.i8(0);
        const std::size_t grHead = w.out.size();
        w.i8(0);
        w.i4(int32_t(a.scope));
        w.i4(int32_t(num));
        w.i4(int32_t(a.gEntries.size()));
        w.i4(maxKey(a.gEntries));
        w.i4(0);
        const std::size_t zHead = w.out.size();
        w.i8(0);
        w.i4(int32_t(a.zEntries.size()));
        w.i4(maxKey(a.zEntries));
        w.i4(-1);
        w.text(a.name, 256);
        w.end(adr);
        writeEntries(w, a.gEntries, kAgrEDR, long(num), encoding, grHead);
        writeEntries(w, a.zEntries, kAzEDR, long(num), encoding, zHead);
    }
    std::size_t vdrLink = zHeadField;
    for (std::size_t num = 0; num < variables.size(); ++num) {
        const std::size_t at = w.out.size();
        writeVariable(w, variables[num], long(num), encoding, vdrLink);
        vdrLink = at + 12;
    }
    w.patch8(eofField, int64_t(w.out.size()));
    if (compression == GZIP_COMPRESSION && w.out.size() > kMaxBytes) fail(COMPRESSION_ERROR);
    Bytes file = compression == GZIP_COMPRESSION ? compressWholeFile(w.out, compressionLevel) : std::move(w.out);
    if (checksum == MD5_CHECKSUM) appendDigest(file);
    return file;
}

void CdfFile::save() {
    Bytes bytes = serialize();
    korvel::platform::ReplacementFile out(path);
    // Another program's save since this model read the file is never
    // written over: that save stays whole and this one is refused.
    out.requireUnchangedSince(opened);
    if (writeAll(out.descriptor(), bytes) && out.commit(nullptr)) return;
    // A file the writer copies over in place (one of several names, say)
    // may be left partly rewritten: records still borrowed from it would be
    // read back changed. They move to the bytes just made, which hold them
    // all; a failure that never reached the file keeps the mapping.
    struct stat st {};
    const bool touched = ::stat(path.c_str(), &st) != 0 ||
                         (uint64_t(st.st_dev) == mapped.device && uint64_t(st.st_ino) == mapped.inode &&
                          (uint64_t(st.st_size) != mapped.size || int64_t(st.st_mtim.tv_sec) != mapped.modifiedSeconds ||
                           int64_t(st.st_mtim.tv_nsec) != mapped.modifiedNanoseconds));
    if (mapping && touched) {
        auto image = std::make_shared<Bytes>(std::move(bytes));
        CdfFile written;
        written.loadImage(image->data(), image->size(), image, false);
        if (written.variables.size() != variables.size()) fail(CDF_INTERNAL_ERROR);
        for (std::size_t i = 0; i < variables.size(); ++i) variables[i].runs = std::move(written.variables[i].runs);
        mapping.reset();
    }
    fail(CDF_WRITE_ERROR);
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
    const Bytes bytes = serialize();
    // The finished file takes the name only while no other file has it: a
    // file made meanwhile, or a link standing there, is never replaced.
    korvel::platform::ReplacementFile out(path, korvel::platform::ReplacementFile::Mode::createOnly);
    if (out.nameTaken()) fail(CDF_EXISTS);
    if (!writeAll(out.descriptor(), bytes) || !out.commit(nullptr)) fail(out.nameTaken() ? CDF_EXISTS : CDF_CREATE_ERROR);
    return out.committedIdentity();
}

Packed gzipBytes(const uint8_t* data, std::size_t size, long level) {
    z_stream z{};
    if (deflateInit2(&z, int(level), Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail(COMPRESSION_ERROR);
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
