// The consistent layout of a damaged codestream: its main header checked
// segment by segment, its tile-parts walked by their recorded lengths.
#include "consistent_codestream.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

using Bytes = std::vector<kdu_byte>;

constexpr unsigned startOfCodestream = 0xFF4F;
constexpr unsigned imageAndTileSize = 0xFF51;
constexpr unsigned tilePartLengths = 0xFF55;
constexpr unsigned startOfTilePart = 0xFF90;
constexpr unsigned startOfData = 0xFF93;
constexpr unsigned endOfCodestream = 0xFFD9;
// The start-of-tile-part segment: marker, length 10, tile index, tile-part
// length, tile-part index, number of tile-parts.
constexpr size_t tilePartHeaderBytes = 12;
constexpr size_t tilePartLengthField = 6;
// Zeros beyond a cut tile-part's recorded length: a packet header the cut
// leaves incomplete reads on into them (a run of zero bits counts missing
// bit-planes, up to 999 for one code-block) and must end before the data
// does, or strict decoding refuses the packet even where it only skips it.
// The headers of a small image fit in them as well.
constexpr std::uint64_t headerRoom = 1 << 16;

unsigned be16(const Bytes& b, size_t at) { return unsigned(b[at]) << 8 | b[at + 1]; }
std::uint32_t be32(const Bytes& b, size_t at) { return std::uint32_t(be16(b, at)) << 16 | be16(b, at + 2); }

// A marker segment, marker included.
struct Segment {
    size_t at;
    size_t bytes;
};

struct TilePart {
    size_t at;
    size_t present;  // bytes of it in the original
    size_t zeros = 0;
    unsigned tile;
    bool cut = false;
    size_t length() const { return present + zeros; }
};

// The main header's marker segments up to the first tile-part; false when
// it ends or goes wrong before one.
bool readMainHeader(const Bytes& b, std::vector<Segment>& segments, size_t& end) {
    if (b.size() < 2 || be16(b, 0) != startOfCodestream) return false;
    size_t at = 2;
    for (;;) {
        if (at + 4 > b.size() || b[at] != 0xFF) return false;
        if (be16(b, at) == startOfTilePart) break;
        const size_t bytes = 2 + size_t(be16(b, at + 2));
        if (bytes < 4 || bytes > b.size() - at) return false;
        segments.push_back({at, bytes});
        at += bytes;
    }
    end = at;
    return true;
}

std::uint64_t saturatedProduct(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a ? std::numeric_limits<std::uint64_t>::max()
                                                                       : a * b;
}

using jp2kit::CodestreamGrid;

CodestreamGrid readGrid(const Bytes& b, const std::vector<Segment>& segments) {
    return segments.empty() ? CodestreamGrid() : jp2kit::readSizeSegment(b, segments[0].at, segments[0].bytes);
}

// The most bytes a tile-part is read or padded to: what its tile's samples
// take in OpenJPEG's decoded image (4 bytes each), plus the header room. No
// sound tile-part holds more, and a damaged length is followed no further
// than decoding the tile costs anyway. A tile the grid does not have, or a
// grid that cannot be read, gets the header room alone.
std::uint64_t tileBound(const CodestreamGrid& g, unsigned tile) {
    if (!g.valid || tile >= g.tiles) return headerRoom;
    const std::uint64_t across = tile % g.tilesAcross, down = tile / g.tilesAcross;
    const std::uint64_t tx0 = std::max(g.x0, g.tileX0 + across * g.tileWidth);
    const std::uint64_t ty0 = std::max(g.y0, g.tileY0 + down * g.tileHeight);
    const std::uint64_t tx1 = std::min(g.x1, g.tileX0 + (across + 1) * g.tileWidth);
    const std::uint64_t ty1 = std::min(g.y1, g.tileY0 + (down + 1) * g.tileHeight);
    const auto extent = [](std::uint64_t from, std::uint64_t to, std::uint64_t step) {
        return (to + step - 1) / step - (from + step - 1) / step;
    };
    std::uint64_t samples = 0;
    for (const auto& [dx, dy] : g.subsampling)
        samples = std::min(samples + saturatedProduct(extent(tx0, tx1, dx), extent(ty0, ty1, dy)),
                           std::numeric_limits<std::uint64_t>::max() / 8);
    return 4 * samples + headerRoom;
}

// Whether a tile-part's own header segments reach its start-of-data marker
// before the data ends.
bool tilePartHeaderComplete(const Bytes& b, size_t at) {
    for (at += tilePartHeaderBytes; at + 2 <= b.size() && b[at] == 0xFF; ) {
        if (be16(b, at) == startOfData) return true;
        if (at + 4 > b.size() || be16(b, at + 2) < 2) return false;
        at += 2 + size_t(be16(b, at + 2));
    }
    return false;
}

// The tile-parts as their recorded lengths lead from one to the next, up to
// the first that is damaged or that the data ends inside of; what was left
// out or changed goes to the repairs.
std::vector<TilePart> walkTileParts(const Bytes& b, size_t at, jp2kit::CutTilePart form, const CodestreamGrid& grid,
                                    std::vector<std::string>& repairs) {
    std::vector<TilePart> parts;
    const size_t n = b.size();
    const auto where = [](size_t offset) { return "the tile-part at byte " + std::to_string(offset); };
    while (at + 2 <= n && be16(b, at) == startOfTilePart) {
        if (at + tilePartHeaderBytes > n) {
            repairs.push_back("The codestream ends inside the header of " + where(at) + ", which is left out.");
            return parts;
        }
        if (be16(b, at + 2) != 10) break;
        TilePart part{at, 0, 0, be16(b, at + 4)};
        const size_t recorded = be32(b, at + tilePartLengthField), rest = n - at;
        if (recorded == 0) {
            // The last tile-part, running up to the end-of-codestream marker.
            const bool endMarker = rest >= tilePartHeaderBytes + 2 && be16(b, n - 2) == endOfCodestream;
            if (!endMarker) repairs.push_back("The codestream ends without its end-of-codestream marker.");
            part.present = endMarker ? rest - 2 : rest;
            parts.push_back(part);
            return parts;
        }
        if (recorded < tilePartHeaderBytes + 2) {
            repairs.push_back("The codestream records a length of " + std::to_string(recorded) + " bytes for " +
                              where(at) + ", too short for its own header: it and what follows are left out.");
            return parts;
        }
        if (recorded <= rest) {
            part.present = recorded;
            parts.push_back(part);
            at += recorded;
            continue;
        }
        // The data ends inside it: kept when its header is whole.
        if (!tilePartHeaderComplete(b, at)) {
            repairs.push_back("The codestream ends inside the header of " + where(at) + ", which is left out.");
            return parts;
        }
        part.present = rest;
        part.cut = true;
        std::string repair = "The codestream ends inside " + where(at) + ": " + std::to_string(rest) + " of its " +
                             std::to_string(recorded) + " bytes are present";
        if (form == jp2kit::CutTilePart::padWithZeros) {
            // The repaired length must fit its 32-bit field, so that it
            // still agrees with the bytes.
            const std::uint64_t room = std::min<std::uint64_t>(tileBound(grid, part.tile), 0xFFFFFFFFu - rest);
            part.zeros = size_t(std::min<std::uint64_t>(recorded - rest + headerRoom, room));
            repair += "; " + std::to_string(part.zeros) +
                      " zero bytes follow them, so that the packets missing are read as empty.";
        } else {
            repair += ", and it is read as far as they go.";
        }
        repairs.push_back(repair);
        parts.push_back(part);
        return parts;
    }
    if (at + 2 <= n && be16(b, at) == endOfCodestream) return parts;
    if (at == n) {
        repairs.push_back("The codestream ends without its end-of-codestream marker.");
    } else {
        repairs.push_back(n - at == 1 ? "The last byte neither begins a tile-part nor ends the codestream, and is left out."
                                      : "The " + std::to_string(n - at) + " bytes from byte " + std::to_string(at) +
                                            " on neither begin a tile-part nor end the codestream, and are left out.");
    }
    return parts;
}

// Whether the tile-part length segments list exactly the tile-parts kept,
// in their order, with their tile indices and lengths.
bool indexAgrees(const Bytes& b, const std::vector<Segment>& segments, const std::vector<TilePart>& parts) {
    size_t k = 0;
    bool indexed = false;
    for (const Segment& s : segments) {
        if (be16(b, s.at) != tilePartLengths) continue;
        indexed = true;
        if (s.bytes < 6) return false;
        const unsigned style = b[s.at + 5];
        const size_t tileBytes = (style >> 4) & 3, lengthBytes = (style >> 6) & 1 ? 4 : 2;
        const size_t entry = tileBytes + lengthBytes;
        if (tileBytes == 3 || (s.bytes - 6) % entry != 0) return false;
        for (size_t at = s.at + 6; at < s.at + s.bytes; at += entry, ++k) {
            if (k >= parts.size()) return false;
            const size_t tile = tileBytes == 0 ? k : (tileBytes == 1 ? b[at] : be16(b, at));
            const size_t length = lengthBytes == 2 ? be16(b, at + tileBytes) : be32(b, at + tileBytes);
            if (tile != parts[k].tile || length != parts[k].length()) return false;
        }
    }
    return !indexed || k == parts.size();
}

}  // namespace

namespace jp2kit {

CodestreamGrid readSizeSegment(const std::vector<kdu_byte>& b, size_t siz, size_t bytes) {
    CodestreamGrid g;
    if (bytes < 40 || siz > b.size() || bytes > b.size() - siz || be16(b, siz) != imageAndTileSize) return g;
    g.x1 = be32(b, siz + 6), g.y1 = be32(b, siz + 10), g.x0 = be32(b, siz + 14), g.y0 = be32(b, siz + 18);
    g.tileWidth = be32(b, siz + 22), g.tileHeight = be32(b, siz + 26);
    g.tileX0 = be32(b, siz + 30), g.tileY0 = be32(b, siz + 34);
    const size_t components = be16(b, siz + 38);
    if (bytes < 40 + 3 * components || components == 0 || g.x0 >= g.x1 || g.y0 >= g.y1 || g.tileWidth == 0 ||
        g.tileHeight == 0 || g.tileX0 > g.x0 || g.tileY0 > g.y0)
        return g;
    for (size_t c = 0; c < components; ++c) {
        const unsigned dx = b[siz + 41 + 3 * c], dy = b[siz + 42 + 3 * c];
        if (dx == 0 || dy == 0) return g;
        g.subsampling.emplace_back(dx, dy);
    }
    g.tilesAcross = (g.x1 - g.tileX0 + g.tileWidth - 1) / g.tileWidth;
    g.tiles = g.tilesAcross * ((g.y1 - g.tileY0 + g.tileHeight - 1) / g.tileHeight);
    g.valid = true;
    return g;
}

ConsistentCodestream::ConsistentCodestream(const std::vector<kdu_byte>& original, CutTilePart form)
    : original_(original) {
    std::vector<Segment> segments;
    size_t mainEnd = 0;
    if (!readMainHeader(original, segments, mainEnd)) {
        append(Piece::original, 0, original.size());
        return;
    }
    const std::vector<TilePart> parts =
        walkTileParts(original, mainEnd, form, readGrid(original, segments), repairs_);
    // An index that no longer agrees with the tile-parts is left out: they
    // are found by walking them, and a later OpenJPEG would trust it.
    const bool keepIndex = indexAgrees(original, segments, parts);
    if (!keepIndex) repairs_.push_back("The tile-part length index no longer agrees with the tile-parts and is left out.");
    size_t copied = 0;
    for (const Segment& s : segments) {
        if (keepIndex || be16(original, s.at) != tilePartLengths) continue;
        append(Piece::original, copied, s.at - copied);
        copied = s.at + s.bytes;
    }
    append(Piece::original, copied, mainEnd - copied);
    for (const TilePart& part : parts) {
        if (!part.cut) {
            append(Piece::original, part.at, part.present);
            continue;
        }
        std::vector<kdu_byte> header(original.begin() + std::ptrdiff_t(part.at),
                                     original.begin() + std::ptrdiff_t(part.at + tilePartHeaderBytes));
        const std::uint32_t length = std::uint32_t(part.length());
        for (int k = 0; k < 4; ++k) header[tilePartLengthField + size_t(k)] = kdu_byte(length >> (24 - 8 * k));
        appendOwn(header);
        append(Piece::original, part.at + tilePartHeaderBytes, part.present - tilePartHeaderBytes);
        append(Piece::zeros, 0, part.zeros);
    }
    appendOwn({kdu_byte(endOfCodestream >> 8), kdu_byte(endOfCodestream)});
}

namespace {
std::atomic<std::uint64_t> tilePartsWalked{0};
}  // namespace

std::uint64_t extentTilePartsWalked() { return tilePartsWalked.load(std::memory_order_relaxed); }

size_t codestreamExtent(const std::vector<kdu_byte>& bytes) { return CodestreamExtent().of(bytes); }

size_t CodestreamExtent::of(const std::vector<kdu_byte>& b) {
    const size_t n = b.size();
    if (n < 2) return 2;
    if (be16(b, 0) != startOfCodestream) return 0;
    while (!inTileParts_) {
        if (at_ + 4 > n) return at_ + 4;
        if (b[at_] != 0xFF) return at_;
        if (be16(b, at_) == startOfTilePart) {
            inTileParts_ = true;
            break;
        }
        const size_t bytes = 2 + size_t(be16(b, at_ + 2));
        if (bytes < 4) return at_;
        if (bytes > n - at_) return at_ + bytes;
        if (!haveFirstSegment_) haveFirstSegment_ = true, firstSegmentAt_ = at_, firstSegmentBytes_ = bytes;
        at_ += bytes;
    }
    std::vector<Segment> sizeSegment;
    if (haveFirstSegment_) sizeSegment.push_back({firstSegmentAt_, firstSegmentBytes_});
    const CodestreamGrid grid = readGrid(b, sizeSegment);
    const auto capped = [](std::uint64_t v) { return size_t(std::min<std::uint64_t>(v, std::numeric_limits<size_t>::max())); };
    for (;;) {
        if (at_ + 2 > n) return at_ + 2;
        if (be16(b, at_) == endOfCodestream) return at_ + 2;
        if (be16(b, at_) != startOfTilePart) return at_;
        if (at_ + tilePartHeaderBytes > n) return at_ + tilePartHeaderBytes;
        if (be16(b, at_ + 2) != 10) return at_;
        const std::uint64_t recorded = be32(b, at_ + tilePartLengthField), bound = tileBound(grid, be16(b, at_ + 4));
        if (recorded == 0) return capped(at_ + bound);
        if (recorded < tilePartHeaderBytes + 2) return at_;
        // One longer than its tile holds is read no further than that.
        if (recorded > bound) return capped(at_ + bound);
        if (recorded > n - at_) return capped(at_ + recorded);
        at_ += size_t(recorded);
        tilePartsWalked.fetch_add(1, std::memory_order_relaxed);
    }
}

void ConsistentCodestream::append(Piece::Kind kind, size_t from, size_t length) {
    if (length == 0) return;
    if (!pieces_.empty()) {
        Piece& last = pieces_.back();
        if (last.kind == kind && (kind == Piece::zeros || last.from + last.length == from)) {
            last.length += length;
            size_ += length;
            return;
        }
    }
    pieces_.push_back({kind, size_, from, length});
    size_ += length;
}

void ConsistentCodestream::appendOwn(const std::vector<kdu_byte>& bytes) {
    const size_t from = own_.size();
    own_.insert(own_.end(), bytes.begin(), bytes.end());
    append(Piece::own, from, bytes.size());
}

size_t ConsistentCodestream::read(size_t offset, kdu_byte* buffer, size_t bytes) const {
    size_t done = 0;
    auto piece = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                  [](size_t at, const Piece& p) { return at < p.at; });
    if (piece != pieces_.begin()) --piece;
    for (; piece != pieces_.end() && done < bytes; ++piece) {
        const size_t skip = offset + done - piece->at;
        if (skip >= piece->length) continue;
        const size_t n = std::min(bytes - done, piece->length - skip);
        switch (piece->kind) {
            case Piece::original: std::memcpy(buffer + done, original_.data() + piece->from + skip, n); break;
            case Piece::own: std::memcpy(buffer + done, own_.data() + piece->from + skip, n); break;
            case Piece::zeros: std::memset(buffer + done, 0, n); break;
        }
        done += n;
    }
    return done;
}

}  // namespace jp2kit
