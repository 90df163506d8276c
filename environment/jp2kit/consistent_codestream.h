#pragma once
// A damaged or cut codestream laid out again so that its markers agree with
// the bytes present, for resilient reading. OpenJPEG trusts a tile-part's
// length while it reads packets: when the data ends early and packets are
// skipped (a reduced resolution, a region), its partial decoding reads past
// the tile-part's buffer. Given a stream whose lengths hold, it never has to
// guess.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "jp2kit.h"

namespace jp2kit {

// The image and tile grid a codestream's size segment records; valid only
// when the segment is whole and describes at least one sample and one tile.
struct CodestreamGrid {
    bool valid = false;
    std::uint64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::uint64_t tileX0 = 0, tileY0 = 0, tileWidth = 0, tileHeight = 0;
    std::uint64_t tilesAcross = 0, tiles = 0;
    std::vector<std::pair<unsigned, unsigned>> subsampling;  // per component
};

// The grid of the size segment that starts at `at` (its marker) and takes
// `bytes` (marker included).
CodestreamGrid readSizeSegment(const std::vector<kdu_byte>& bytes, size_t at, size_t segmentBytes);

// What a tile-part that the data ends inside of becomes.
enum class CutTilePart {
    // Cut back to the bytes present, for OpenJPEG's partial decoding, which
    // drops the code-blocks the cut leaves incomplete.
    clip,
    // Filled with zero bytes up to its recorded length and some way beyond,
    // for strict decoding: a zero packet header is an empty packet, so the
    // packets the cut took away decode as absent.
    padWithZeros,
};

// The stream as OpenJPEG is to read it: the main header as it is (less a
// tile-part index that no longer agrees with the tile-parts); the tile-parts
// that are whole; the one the data ends inside of, clipped or padded; then
// the end-of-codestream marker. What follows a tile-part that is not another
// tile-part (a damaged length, stray bytes) is left out. A stream whose main
// header is incomplete or damaged is served as it is: OpenJPEG refuses it
// while it reads the header. A sound codestream comes out byte for byte as it
// went in (up to its end-of-codestream marker).
//
// The original bytes are not copied: the layout refers to them, and they
// must outlive it.
class ConsistentCodestream {
public:
    ConsistentCodestream(const std::vector<kdu_byte>& original, CutTilePart form);
    size_t size() const { return size_; }
    // Copies up to `bytes` from `offset` on; bytes copied (fewer at the end).
    size_t read(size_t offset, kdu_byte* buffer, size_t bytes) const;
    // What was changed, one sentence each (none for a sound codestream).
    const std::vector<std::string>& repairs() const { return repairs_; }

private:
    // A stretch of the new stream: original bytes, bytes of its own
    // (rewritten marker fields, the end marker), or zeros.
    struct Piece {
        enum Kind { original, own, zeros } kind;
        size_t at;      // where it starts in the new stream
        size_t from;    // where its bytes start in the original or in own_
        size_t length;
    };
    void append(Piece::Kind kind, size_t from, size_t length);
    void appendOwn(const std::vector<kdu_byte>& bytes);

    const std::vector<kdu_byte>& original_;
    std::vector<std::string> repairs_;
    std::vector<kdu_byte> own_;
    std::vector<Piece> pieces_;
    size_t size_ = 0;
};

// How far from its start the codestream reaches, as far as the bytes at
// hand tell: its main header, then each tile-part up to its recorded length
// (no further than its tile can hold, which is also how far one that runs
// to the end is taken), up to the end-of-codestream marker or bytes that
// are neither. A value beyond the bytes at hand asks for more of them; one
// within them says that no more are needed for the layout.
size_t codestreamExtent(const std::vector<kdu_byte>& bytes);

// The same, for bytes that arrive bit by bit: asked again once more bytes
// have been added at the end, it goes on from the last segment or tile-part
// it had found whole, so keeping a codestream of millions of small
// tile-parts costs time in proportion to its length, not to its square.
class CodestreamExtent {
public:
    size_t of(const std::vector<kdu_byte>& bytes);

private:
    size_t at_ = 2;            // the first segment or tile-part not yet found whole
    bool inTileParts_ = false;
    bool haveFirstSegment_ = false;  // the size segment, when the header starts with it
    size_t firstSegmentAt_ = 0, firstSegmentBytes_ = 0;
};

// The tile-parts that every walk of this process for a codestream's extent
// has stepped over so far: what keeping codestreams has cost, counted, so
// that a test can tell a walk that goes on from one that starts over.
KORVEL_EXPORT std::uint64_t extentTilePartsWalked();

}  // namespace jp2kit
