// Channel mappings and the region decompressor: a region of the codestream
// decoded by OpenJPEG and written into the caller's planes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit_internal.h"
#include "platform/memory.h"

namespace {
kdu_long ceilDiv(kdu_long a, kdu_long b) { return (a + b - 1) / b; }
kdu_long floorDiv(kdu_long a, kdu_long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
OPJ_UINT32 ceilDivPow2(OPJ_UINT32 a, OPJ_UINT32 power) {
    return power >= 32 ? (a > 0) : OPJ_UINT32((std::uint64_t(a) + (std::uint64_t(1) << power) - 1) >> power);
}
// A row gap of 0 means rows packed one after the other across the region.
int tightRowGap(int row_gap, int pixel_gap, const kdu_dims& incomplete) {
    return row_gap != 0 ? row_gap : pixel_gap * incomplete.size.x;
}
}  // namespace

// ------------------------------------------------------- channel mapping
void kdu_channel_mapping::clear() { *this = kdu_channel_mapping(); }

bool kdu_channel_mapping::configure(kdu_codestream codestream) {
    clear();
    const int n = codestream.get_num_components();
    if (n < 1) return false;
    num_channels = num_colour_channels = n < 3 ? 1 : 3;
    for (int c = 0; c < num_channels; ++c) {
        source_components.push_back(c);
        palette_lut.push_back(-1);
        default_rendering_precision.push_back(codestream.get_bit_depth(c));
        default_rendering_signed.push_back(codestream.get_signed(c));
    }
    return true;
}

// Colour channels in the order of their colour association, then, unless
// alpha is ignored, the opacity channels.
bool kdu_channel_mapping::configure(const jp2_colour& colour, const jp2_channels& channels, const jp2_palette& pal,
                                    const jp2_dimensions& dimensions, bool ignore_alpha) {
    clear();
    std::vector<const jp2_channels::channel*> chosen;
    for (int colourIndex = 1; colourIndex <= channels.get_num_colours(); ++colourIndex) {
        const jp2_channels::channel* found = nullptr;
        for (const auto& ch : channels.channels)
            if (ch.type == 0 && ch.association == colourIndex && !found) found = &ch;
        if (!found) return false;
        chosen.push_back(found);
    }
    num_colour_channels = int(chosen.size());
    if (!ignore_alpha)
        for (const auto& ch : channels.channels)
            if (ch.type == 1 || ch.type == 2) chosen.push_back(&ch);
    for (const auto* ch : chosen) {
        if (ch->component < 0 || ch->component >= dimensions.get_num_components()) return false;
        source_components.push_back(ch->component);
        palette_lut.push_back(ch->lut);
        default_rendering_precision.push_back(ch->lut >= 0 ? pal.lut_precision[size_t(ch->lut)]
                                                           : dimensions.get_bit_depth(ch->component));
        default_rendering_signed.push_back(ch->lut >= 0 ? bool(pal.lut_signed[size_t(ch->lut)])
                                                        : dimensions.get_signed(ch->component));
    }
    num_channels = int(chosen.size());
    palette = pal;
    colour_converter = colour.get_space() == JP2_sYCC_SPACE && num_colour_channels == 3;
    return num_channels > 0;
}

bool kdu_channel_mapping::configure(jp2_source* src, bool ignore_alpha) {
    return configure(src->access_colour(), src->access_channels(), src->access_palette(), src->access_dimensions(),
                     ignore_alpha);
}

// ------------------------------------------------------ region decompressor
namespace {

// sYCC to RGB (the ITU-R BT.601 matrix), in place, for unsigned samples of
// the given precision.
template <class T>
void convertYccToRgb(T* planes[3], kdu_coords size, int pixel_gap, int row_gap, int precision) {
    using U = std::make_unsigned_t<T>;
    const double half = std::ldexp(1.0, precision - 1), top = std::ldexp(1.0, precision) - 1;
    const auto store = [top](double v) { return T(U(std::lround(std::clamp(v, 0.0, top)))); };
    for (int k = 0; k < size.x; ++k)
        for (int r = 0; r < size.y; ++r) {
            const long at = long(k) * pixel_gap + long(r) * row_gap;
            const double y = U(planes[0][at]), cb = U(planes[1][at]) - half, cr = U(planes[2][at]) - half;
            planes[0][at] = store(y + 1.402 * cr);
            planes[1][at] = store(y - 0.344136 * cb - 0.714136 * cr);
            planes[2][at] = store(y + 1.772 * cb);
        }
}

// One axis of a rendering. Rendered positions are the samples of the first
// channel's component at the reduced resolution, scaled by the expansion
// num / den; every other component is subsampled by its own factor against
// the same reference grid.
struct RenderAxis {
    kdu_long num, den;
    OPJ_UINT32 subFirst;

    // The sample (on the component's reduced grid) that the rendered
    // position takes from a component subsampled by `sub`: the one whose
    // area covers it.
    kdu_long sample(kdu_long position, OPJ_UINT32 sub) const {
        return floorDiv(position * den * subFirst, num * sub);
    }

    // The reference-grid span [first, second) that holds every sample the
    // rendered positions pos .. pos + size - 1 take from the components
    // subsampled by `subs`. A component that has no sample there gives its
    // nearest (an image offset can leave the first pixels before a
    // subsampled component's first sample).
    std::pair<kdu_long, kdu_long> gridSpan(kdu_long pos, kdu_long size, const std::vector<OPJ_UINT32>& subs,
                                           kdu_long imageStart, kdu_long imageEnd, int discard) const {
        kdu_long lo = imageEnd, hi = imageStart;
        for (OPJ_UINT32 sub : subs) {
            const kdu_long scale = kdu_long(sub) << discard;
            const kdu_long first = ceilDiv(imageStart, scale), last = ceilDiv(imageEnd, scale) - 1;
            if (first > last) continue;  // none at this resolution: OpenJPEG says so when it decodes
            lo = std::min(lo, std::clamp(sample(pos, sub), first, last) * scale);
            hi = std::max(hi, std::clamp(sample(pos + size - 1, sub), first, last) * scale + 1);
        }
        return {std::max(lo, imageStart), std::min(hi, imageEnd)};
    }
};

// The reference-grid area of the tiles that the area [x0, x1) x [y0, y1)
// meets, within the image: decoding it takes every packet of those tiles.
std::tuple<kdu_long, kdu_long, kdu_long, kdu_long> tilesMet(kdu_codestream::State& state, kdu_long x0, kdu_long y0,
                                                            kdu_long x1, kdu_long y1) {
    const opj_image_t& im = *state.header;
    opj_codestream_info_v2_t* info = opj_get_cstr_info(state.codec.get());
    if (!info) return {im.x0, im.y0, im.x1, im.y1};
    const kdu_long tx0 = info->tx0, ty0 = info->ty0, tw = std::max<kdu_long>(info->tdx, 1),
                   th = std::max<kdu_long>(info->tdy, 1);
    opj_destroy_cstr_info(&info);
    const auto down = [](kdu_long v, kdu_long origin, kdu_long step) { return origin + floorDiv(v - origin, step) * step; };
    return {std::max<kdu_long>(im.x0, down(x0, tx0, tw)), std::max<kdu_long>(im.y0, down(y0, ty0, th)),
            std::min<kdu_long>(im.x1, down(x1 - 1, tx0, tw) + tw), std::min<kdu_long>(im.y1, down(y1 - 1, ty0, th) + th)};
}

using GridArea = std::tuple<kdu_long, kdu_long, kdu_long, kdu_long>;

// A codestream of a few kilobytes may claim thousands of components of many
// megapixels: a decode whose peak (kdu_codestream::State::decodePeakBytes)
// the memory there is (platform/memory.h) could never hold is refused
// before OpenJPEG allocates and fills it page by page.
void refuseDecodeBeyondMemory(kdu_codestream::State& state, const GridArea& area, int discard) {
    const auto [x0, y0, x1, y1] = area;
    const long double bytes = state.decodePeakBytes(x0, y0, x1, y1, discard);
    const korvel::platform::MemoryRoom memory = korvel::platform::memoryRoomFor(bytes);
    if (bytes > (long double)memory.bytes)
        jp2kit::raiseError("Decoding the codestream's " + std::to_string(state.header->numcomps) + " components takes about " +
                           std::to_string(std::uint64_t(std::min<long double>(bytes, 1.8e19L))) + " bytes at its peak, more than " +
                           memory.name() + " (" + std::to_string(memory.bytes) + " bytes).");
}

kdu_long ceilShift(kdu_long v, unsigned n) { return n >= 62 ? (v > 0) : (v + (kdu_long(1) << n) - 1) >> n; }
kdu_long floorShift(kdu_long v, unsigned n) { return n >= 62 ? 0 : v >> n; }

// One axis of a tile on the reference grid, or on a component's own:
// [from, to) is the tile within the image, [winFrom, winTo) the part of it
// decoded.
struct TileAxis {
    kdu_long from, to, winFrom, winTo;
    // Whether the window is all of the tile at `discard` levels fewer.
    bool wholeAt(unsigned discard) const {
        return ceilShift(winFrom, discard) == ceilShift(from, discard) && ceilShift(winTo, discard) == ceilShift(to, discard);
    }
    TileAxis onComponent(kdu_long sub) const {
        return {ceilDiv(from, sub), ceilDiv(to, sub), ceilDiv(winFrom, sub), ceilDiv(winTo, sub)};
    }
};

// The code-blocks OpenJPEG lays out for a tile-component, at every
// resolution whatever is decoded: a band's code-blocks sit on its own grid
// of 2^cb, and never cross a precinct (half the precinct's size above the
// lowest resolution).
long double codeBlocks(const TileAxis& x, const TileAxis& y, OPJ_UINT32 resolutions, OPJ_UINT32 cblkw,
                       OPJ_UINT32 cblkh, const std::array<kdu_byte, 33>& precincts) {
    const unsigned levels = std::max<OPJ_UINT32>(resolutions, 1) - 1;
    long double blocks = 0;
    for (unsigned r = 0; r <= levels && r < OPJ_J2K_MAXRLVLS; ++r) {
        const unsigned level = levels - r;
        const auto count = [&](const TileAxis& a, OPJ_UINT32 cblk, OPJ_UINT32 prc) {
            const unsigned cb = unsigned(std::min<OPJ_UINT32>(cblk, r > 0 && prc > 0 ? prc - 1 : prc));
            // A band above the lowest resolution spans half of its resolution.
            const kdu_long lo = r == 0 ? ceilShift(a.from, level) : floorShift(ceilShift(a.from, level), 1);
            const kdu_long hi = r == 0 ? ceilShift(a.to, level) : ceilShift(ceilShift(a.to, level), 1);
            return hi > lo ? (long double)(ceilShift(hi, cb) - floorShift(lo, cb)) : 0.0L;
        };
        blocks += (r == 0 ? 1 : 3) * count(x, cblkw, precincts[r] & 0x0F) * count(y, cblkh, precincts[r] >> 4);
    }
    return blocks;
}

// The samples (4 bytes each) OpenJPEG 2.5.0 holds while it decodes part of
// a tile-component through a window rather than all of it: the code-blocks
// the window needs keep their decoded samples, a sparse array of 64 x 64
// blocks takes those and what the wavelet levels make of them (measured
// together: 6.1 to 6.5 times the bands' windows, counted 6.75), and the window's
// own samples are gathered before they go to the image. On each level the
// window widens by the filter's reach and out to whole blocks.
long double windowSamples(const TileAxis& x, const TileAxis& y, int levels, unsigned discard) {
    const auto extent = [](const TileAxis& a, unsigned level) {
        const kdu_long origin = ceilShift(a.from, level), band = ceilShift(a.to, level) - origin;
        const kdu_long lo = std::max<kdu_long>(floorShift(a.winFrom, level) - 4 - origin, 0);
        const kdu_long hi = std::min<kdu_long>(ceilShift(a.winTo, level) + 4 - origin, band);
        return hi > lo ? (long double)(std::min<kdu_long>(band, (hi + 63) / 64 * 64) - lo / 64 * 64) : 0.0L;
    };
    long double bands = 0;
    for (int level = int(discard) + 1; level <= levels; ++level)
        bands += extent(x, unsigned(level)) * extent(y, unsigned(level));
    const unsigned lowest = unsigned(std::max(levels, int(discard)));
    const long double window = (long double)(ceilShift(x.winTo, discard) - ceilShift(x.winFrom, discard)) *
                               (ceilShift(y.winTo, discard) - ceilShift(y.winFrom, discard));
    return 6.75L * bands + extent(x, lowest) * extent(y, lowest) + window;
}

// Reads the codestream at absolute positions through a window of 1 KiB,
// so that walking many small tile-parts costs few reads and large ones
// little reading.
class WindowedReader {
public:
    explicit WindowedReader(jp2kit::SourceReader& reader) : reader_(reader) {}
    bool read(kdu_long at, kdu_byte* out, size_t bytes) {
        if (at < start_ || at + kdu_long(bytes) > start_ + kdu_long(window_.size())) {
            if (!reader_.seek(at)) return false;
            window_.resize(size_t(1) << 10);
            window_.resize(reader_.read(window_.data(), window_.size()));
            start_ = at;
            if (window_.size() < bytes) return false;
        }
        std::memcpy(out, window_.data() + (at - start_), bytes);
        return true;
    }

private:
    jp2kit::SourceReader& reader_;
    std::vector<kdu_byte> window_;
    kdu_long start_ = 0;
};

// Walks the codestream from its front, and puts the reader back where
// OpenJPEG left it. The main header gives each component's precinct sizes
// (OpenJPEG's own account of them gives only the first few resolutions'):
// the coding style default's, or a component's own. Then the tile-parts are
// walked along their recorded lengths for each tile's compressed bytes:
// OpenJPEG reads a tile's tile-parts into memory whole before it decodes
// the tile, and lets them go after it; one whose length runs to the end, or
// past it, it reads to the end.
//
// Read resiliently, the codestream is kept as the walk reads it, so a
// tile-part is followed no further than `follow` bytes, as far as the kept
// layout follows one (see SourceReader::serveConsistently): a longer one
// counts as the rest.
void walkCodestream(kdu_codestream::State& state, OPJ_UINT32 components, OPJ_UINT32 tiles, kdu_long follow) {
    jp2kit::SourceReader& reader = *state.reader;
    const kdu_long back = reader.position(), length = reader.length();
    std::array<kdu_byte, 33> defaults;
    defaults.fill(0xFF);
    std::vector<std::array<kdu_byte, 33>> own(components);
    std::vector<bool> hasOwn(components, false);
    WindowedReader in(reader);
    kdu_byte m[12];
    kdu_long at = 2;
    // A coding style segment (COD, or COC for one component) at `at`: its
    // style byte, then (from `from`) its levels, code-block exponents and two
    // more bytes, then its precincts when the style says it gives them.
    struct Style {
        OPJ_UINT32 component = 0;
        bool forComponent = false;
        kdu_byte cblkw = 0xFF, cblkh = 0xFF;
        std::array<kdu_byte, 33> precincts;
    };
    const auto readStyle = [&](kdu_long segment, kdu_long end, bool coc, Style& style) {
        style.precincts.fill(0xFF);
        const bool wide = components > 256;
        kdu_byte b[4];
        kdu_long from = segment + 4;
        if (coc) {
            if (!in.read(from, b, wide ? 2 : 1)) return false;
            style.component = wide ? OPJ_UINT32(b[0]) << 8 | b[1] : b[0];
            style.forComponent = true;
            from += wide ? 2 : 1;
        }
        if (!in.read(from, b, 1)) return false;
        const bool givesPrecincts = b[0] & 1;
        from += coc ? 1 : 5;
        if (!in.read(from, b, 3)) return false;
        style.cblkw = kdu_byte(std::min(b[1] + 2, 255)), style.cblkh = kdu_byte(std::min(b[2] + 2, 255));
        for (unsigned r = 0; givesPrecincts && r <= std::min<unsigned>(b[0], 32) && from + 5 + kdu_long(r) < end; ++r)
            if (in.read(from + 5 + r, b, 1)) style.precincts[r] = b[0];
        return true;
    };
    while (in.read(at, m, 4) && m[0] == 0xFF && m[1] != 0x90) {
        const kdu_long end = at + 2 + (kdu_long(m[2]) << 8 | m[3]);
        Style style;
        if ((m[1] == 0x52 || m[1] == 0x53) && readStyle(at, end, m[1] == 0x53, style)) {
            if (!style.forComponent) {
                defaults = style.precincts;
            } else if (style.component < components) {
                hasOwn[style.component] = true;
                own[style.component] = style.precincts;
            }
        }
        at = end;
    }
    // A tile-part header may give a tile its own coding style: the smallest
    // code-blocks and precincts any gives are counted for every tile.
    state.tileCodeBlockWidth = state.tileCodeBlockHeight = 0xFF;
    state.tilePrecincts.fill(0xFF);
    const auto readTilePartHeader = [&](kdu_long from, kdu_long end) {
        kdu_byte h[4];
        while (from + 4 <= end && in.read(from, h, 4) && h[0] == 0xFF && h[1] != 0x93) {
            const kdu_long next = from + 2 + (kdu_long(h[2]) << 8 | h[3]);
            Style style;
            if ((h[1] == 0x52 || h[1] == 0x53) && readStyle(from, next, h[1] == 0x53, style)) {
                state.tileCodeBlockWidth = std::min(state.tileCodeBlockWidth, style.cblkw);
                state.tileCodeBlockHeight = std::min(state.tileCodeBlockHeight, style.cblkh);
                for (size_t r = 0; r < style.precincts.size(); ++r)
                    state.tilePrecincts[r] = kdu_byte(std::min(state.tilePrecincts[r] & 0x0F, style.precincts[r] & 0x0F) |
                                                      std::min(state.tilePrecincts[r] & 0xF0, style.precincts[r] & 0xF0));
            }
            if (next <= from + 3) break;
            from = next;
        }
    };
    state.precincts.assign(components, defaults);
    for (OPJ_UINT32 c = 0; c < components; ++c)
        if (hasOwn[c]) state.precincts[c] = own[c];
    state.tileData.assign(tiles, 0);
    state.rest = 0;
    state.restTile = -1;
    while (in.read(at, m, 12) && m[0] == 0xFF && m[1] == 0x90) {
        const OPJ_UINT32 tile = OPJ_UINT32(m[4]) << 8 | m[5];
        const kdu_long psot = kdu_long(m[6]) << 24 | kdu_long(m[7]) << 16 | kdu_long(m[8]) << 8 | m[9];
        if (tile >= tiles) break;
        const bool whole = psot >= 14 && psot <= follow && (length < 0 || at + psot <= length);
        kdu_long reach = length >= 0 ? length : std::numeric_limits<kdu_long>::max();
        if (follow < reach - at) reach = at + follow;
        readTilePartHeader(at + 12, whole ? at + psot : reach);
        if (!whole) {
            state.restTile = long(tile);
            state.rest = std::max<kdu_long>(length - at, 0);
            break;
        }
        state.tileData[tile] += psot;
        at += psot;
    }
    state.walkEnd = at;
    if (back < 0 || !reader.seek(back)) jp2kit::raiseError("The codestream cannot be read again where it was.");
    state.walked = true;
}

}  // namespace

// OpenJPEG 2.5.0 decodes every component of the codestream, whichever
// channels are rendered, tile by tile. Measured against its peak (allocated
// bytes, counted through a malloc hook, and peak resident size of
// opj_decompress, on codestreams of 1 to 3 components and 4096^2 to 40000^2
// samples, in one tile and in many, whole, reduced and as regions), what it
// holds at once is:
// - the coding parameters read with the main header (jp2kit::headerBytes);
// - the image it returns: 4 bytes a sample of every component over the area
//   at the decoded resolution;
// - the tile it is decoding: 4 bytes a sample when the tile is decoded
//   whole (the only tile of a codestream, decoded whole, hands its buffers
//   to the image instead), or for a tile the area cuts, what windowed
//   decoding keeps (windowSamples);
// - the largest tile's code-block layout, at every resolution whatever is
//   decoded: 416 bytes a code-block (measured 393 to 414), so 0.1 byte a
//   sample with code-blocks of 64 x 64 and 25 with 4 x 4;
// - a tile's compressed data, read into memory whole (walkCodestream);
// - 6 MiB for the stream's buffer (1 MiB), the block coder's own and the
//   code and tables a first decode brings in.
// Our reader's peak on the same files is this and its output array; both
// come out 0.2 to 8 % above what was measured (0.6 % for one tile of
// 10240^2 x 3 samples decoded whole, 1.29 GB; 8 % for a row across 256
// tiles of 4096 x 65536, 48 MB).
long double kdu_codestream::State::decodePeakBytes(kdu_long x0, kdu_long y0, kdu_long x1, kdu_long y1, int discard) {
    const opj_image_t& im = *header;
    opj_codestream_info_v2_t* info = opj_get_cstr_info(codec.get());
    if (!info) jp2kit::raiseError("The codestream's coding parameters cannot be read.");
    const std::unique_ptr<opj_codestream_info_v2_t, void (*)(opj_codestream_info_v2_t*)> owned(
        info, [](opj_codestream_info_v2_t* i) { opj_destroy_cstr_info(&i); });
    if (!info->m_default_tile_info.tccp_info) jp2kit::raiseError("The codestream's coding parameters cannot be read.");
    const unsigned d = unsigned(std::clamp(discard, 0, 32));
    // The tiles the area meets that differ in what their decoding holds:
    // the first and the last on each axis, which the area may cut, and one
    // between them, which it covers.
    struct Span {
        OPJ_UINT32 first, last;
        std::vector<TileAxis> tiles;
    };
    const auto span = [](kdu_long a0, kdu_long a1, kdu_long origin, kdu_long step, OPJ_UINT32 count, kdu_long imageFrom,
                         kdu_long imageTo) {
        const auto index = [&](kdu_long v) {
            return OPJ_UINT32(std::clamp<kdu_long>(floorDiv(v - origin, step), 0, kdu_long(count) - 1));
        };
        const auto tile = [&](OPJ_UINT32 t) {
            const kdu_long from = std::max(imageFrom, origin + kdu_long(t) * step);
            const kdu_long to = std::min(imageTo, origin + kdu_long(t + 1) * step);
            return TileAxis{from, to, std::max(from, a0), std::min(to, a1)};
        };
        Span s{index(a0), index(a1 - 1), {}};
        s.tiles.push_back(tile(s.first));
        if (s.last != s.first) s.tiles.push_back(tile(s.last));
        if (s.last > s.first + 1) s.tiles.push_back(tile(s.first + 1));
        return s;
    };
    const Span across = span(x0, x1, info->tx0, std::max<kdu_long>(info->tdx, 1), std::max<OPJ_UINT32>(info->tw, 1), im.x0, im.x1);
    const Span down = span(y0, y1, info->ty0, std::max<kdu_long>(info->tdy, 1), std::max<OPJ_UINT32>(info->th, 1), im.y0, im.y1);
    const OPJ_UINT32 tilesAcross = std::max<OPJ_UINT32>(info->tw, 1), tilesDown = std::max<OPJ_UINT32>(info->th, 1);
    const auto samples = [d](kdu_long from, kdu_long to) {
        return (long double)std::max<kdu_long>(ceilShift(to, d) - ceilShift(from, d), 0);
    };
    long double tileSamples = 0;  // of a whole tile, every component
    for (OPJ_UINT32 c = 0; c < im.numcomps; ++c)
        tileSamples += (long double)ceilDiv(std::min<kdu_long>(info->tdx, kdu_long(im.x1) - im.x0), std::max<OPJ_UINT32>(im.comps[c].dx, 1)) *
                       ceilDiv(std::min<kdu_long>(info->tdy, kdu_long(im.y1) - im.y0), std::max<OPJ_UINT32>(im.comps[c].dy, 1));
    const kdu_long follow = resilient ? kdu_long(std::min<long double>(4 * tileSamples + (64 << 10), 9e18L))
                                      : std::numeric_limits<kdu_long>::max();
    if (!walked) walkCodestream(*this, im.numcomps, tilesAcross * tilesDown, follow);
    long double image = 0, tile = 0, layout = 0;
    for (OPJ_UINT32 c = 0; c < im.numcomps; ++c) {
        const kdu_long dx = std::max<OPJ_UINT32>(im.comps[c].dx, 1), dy = std::max<OPJ_UINT32>(im.comps[c].dy, 1);
        image += samples(ceilDiv(x0, dx), ceilDiv(x1, dx)) * samples(ceilDiv(y0, dy), ceilDiv(y1, dy));
    }
    for (const TileAxis& ax : across.tiles)
        for (const TileAxis& ay : down.tiles) {
            // A tile whose every component the window covers at the decoded
            // resolution is decoded whole; a codestream's only tile decoded
            // whole hands its buffers to the image.
            bool tileWhole = true;
            for (OPJ_UINT32 c = 0; c < im.numcomps && tileWhole; ++c)
                tileWhole = ax.onComponent(std::max<OPJ_UINT32>(im.comps[c].dx, 1)).wholeAt(d) &&
                            ay.onComponent(std::max<OPJ_UINT32>(im.comps[c].dy, 1)).wholeAt(d);
            long double held = 0, blocks = 0;
            for (OPJ_UINT32 c = 0; c < im.numcomps; ++c) {
                const TileAxis x = ax.onComponent(std::max<OPJ_UINT32>(im.comps[c].dx, 1));
                const TileAxis y = ay.onComponent(std::max<OPJ_UINT32>(im.comps[c].dy, 1));
                const opj_tccp_info_t& tccp = info->m_default_tile_info.tccp_info[c];
                std::array<kdu_byte, 33> smallest;
                for (size_t r = 0; r < smallest.size(); ++r)
                    smallest[r] = kdu_byte(std::min(precincts[c][r] & 0x0F, tilePrecincts[r] & 0x0F) |
                                           std::min(precincts[c][r] & 0xF0, tilePrecincts[r] & 0xF0));
                blocks += codeBlocks(x, y, tccp.numresolutions, std::min<OPJ_UINT32>(tccp.cblkw, tileCodeBlockWidth),
                                     std::min<OPJ_UINT32>(tccp.cblkh, tileCodeBlockHeight), smallest);
                if (!tileWhole)
                    held += windowSamples(x, y, int(std::max<OPJ_UINT32>(tccp.numresolutions, 1)) - 1, d);
                else if (tilesAcross * tilesDown > 1)
                    held += samples(x.from, x.to) * samples(y.from, y.to);
            }
            tile = std::max(tile, held);
            layout = std::max(layout, blocks);
        }
    // Read resiliently, the codestream is kept as far as it reaches (a
    // tile-part whose length gives out followed no further than its tile's
    // samples take, 4 bytes each, and 64 KiB, and at most one reading step
    // of 1 MiB beyond) and OpenJPEG reads its tiles from that.
    const kdu_long rest = std::min(this->rest, follow);
    long double data = 0;
    for (OPJ_UINT32 ty = down.first; ty <= down.last; ++ty)
        for (OPJ_UINT32 tx = across.first; tx <= across.last; ++tx) {
            const size_t t = size_t(ty) * tilesAcross + tx;
            data = std::max<long double>(data, tileData[t] + (long(t) == restTile ? rest : 0));
        }
    if (resilient) data += walkEnd + rest + (1 << 20);
    return jp2kit::headerBytes((long double)tilesAcross * tilesDown, im.numcomps) + 4 * (image + tile) + 416 * layout + data +
           (6 << 20);
}

struct kdu_region_decompressor::Job {
    kdu_codestream codestream;
    kdu_channel_mapping mapping;
    int discard = 0;
    kdu_dims region;
    kdu_coords num, den;
    bool done = false;
};

kdu_region_decompressor::~kdu_region_decompressor() { delete job_; }

// The rendered image is the first channel's component at the reduced
// resolution, scaled by the expansion.
kdu_dims kdu_region_decompressor::get_rendered_image_dims(kdu_codestream codestream, kdu_channel_mapping* mapping,
                                                          int single_component, int discard_levels,
                                                          kdu_coords num, kdu_coords den, int) {
    const int c = single_component >= 0 ? single_component
                                         : (mapping && mapping->num_channels > 0 ? mapping->source_components[0] : 0);
    kdu_dims d;
    codestream.get_dims(c, d);
    // Negative discard levels ask for the codestream's own resolution.
    const kdu_long scale = kdu_long(1) << std::max(discard_levels, 0);
    const kdu_long x0 = ceilDiv(d.pos.x, scale), y0 = ceilDiv(d.pos.y, scale);
    const kdu_long x1 = ceilDiv(kdu_long(d.pos.x) + d.size.x, scale), y1 = ceilDiv(kdu_long(d.pos.y) + d.size.y, scale);
    // An expansion may carry the far edge past what the coordinates hold.
    const auto scaled = [](kdu_long v, int n, int d) { return jp2kit::toCoordinate(v * n / d); };
    kdu_dims r;
    r.pos = kdu_coords(scaled(x0, num.x, den.x), scaled(y0, num.y, den.y));
    r.size = kdu_coords(scaled(x1, num.x, den.x) - r.pos.x, scaled(y1, num.y, den.y) - r.pos.y);
    return r;
}

namespace {

// The channels a decode renders: the mapping, or the one component asked for.
kdu_channel_mapping renderedChannels(kdu_codestream codestream, kdu_channel_mapping* mapping, int single_component) {
    kdu_codestream::State* state = codestream.state();
    if (!state || !state->header) jp2kit::raiseError("The region decompressor needs a codestream opened for input.");
    kdu_channel_mapping chosen;
    if (single_component >= 0 || !mapping) {
        chosen.num_channels = chosen.num_colour_channels = 1;
        chosen.source_components = {std::max(single_component, 0)};
        chosen.palette_lut = {-1};
        chosen.default_rendering_precision = {codestream.get_bit_depth(chosen.source_components[0])};
        chosen.default_rendering_signed = {codestream.get_signed(chosen.source_components[0])};
    } else {
        chosen = *mapping;
    }
    if (chosen.source_components.empty()) jp2kit::raiseError("The channel mapping has no channels.");
    for (int c : chosen.source_components)
        if (c < 0 || c >= int(state->header->numcomps)) jp2kit::raiseError("A channel names a component the codestream lacks.");
    return chosen;
}

// The reference-grid area that holds every sample the region takes from
// each channel's component. It is wider than the region where a subsampled
// component's sample begins before the region's first pixel, and OpenJPEG
// refuses an area that holds no sample of a component at all, as a region
// narrower than one such sample would.
struct RegionArea {
    kdu_long x0, y0, x1, y1;
    bool empty, whole;  // the whole image needs no area (OpenJPEG then decodes tiles whole)
};

RegionArea regionArea(const opj_image_t& im, const kdu_channel_mapping& mapping, int discard_levels, kdu_dims region,
                      kdu_coords num, kdu_coords den) {
    if (num.x < 1 || num.y < 1 || den.x < 1 || den.y < 1) jp2kit::raiseError("Expansion factors must be positive.");
    const opj_image_comp_t& first = im.comps[mapping.source_components[0]];
    const RenderAxis across{num.x, den.x, first.dx}, down{num.y, den.y, first.dy};
    std::vector<OPJ_UINT32> subsX, subsY;
    for (int c : mapping.source_components) subsX.push_back(im.comps[c].dx), subsY.push_back(im.comps[c].dy);
    // The clamp keeps the shifts below defined whatever level was asked for;
    // OpenJPEG refuses a level outside its range when it is set below.
    const int discard = std::clamp(discard_levels, 0, 32);
    const auto [gx0, gx1] = across.gridSpan(region.pos.x, region.size.x, subsX, im.x0, im.x1, discard);
    const auto [gy0, gy1] = down.gridSpan(region.pos.y, region.size.y, subsY, im.y0, im.y1, discard);
    const bool empty = region.is_empty() || gx0 >= gx1 || gy0 >= gy1;
    return {gx0, gy0, gx1, gy1, empty, !empty && gx0 == im.x0 && gy0 == im.y0 && gx1 == im.x1 && gy1 == im.y1};
}

// What OpenJPEG is asked to decode: the region's area, or, in its partial
// decoding, the whole tiles the area meets.
GridArea decodedArea(kdu_codestream::State& state, const RegionArea& area, bool partial) {
    if (!area.whole && partial) return tilesMet(state, area.x0, area.y0, area.x1, area.y1);
    return {area.x0, area.y0, area.x1, area.y1};
}

}  // namespace

kdu_long kdu_region_decompressor::get_peak_bytes(kdu_codestream codestream, kdu_channel_mapping* mapping,
                                                 int single_component, int discard_levels, kdu_dims region,
                                                 kdu_coords num, kdu_coords den) {
    const kdu_channel_mapping channels = renderedChannels(codestream, mapping, single_component);
    kdu_codestream::State& state = *codestream.state();
    const RegionArea area = regionArea(*state.header, channels, discard_levels, region, num, den);
    if (area.empty) return 0;
    // As start() will read it: resiliently at full resolution, OpenJPEG's partial decoding.
    const auto [x0, y0, x1, y1] = decodedArea(state, area, state.resilient && discard_levels <= 0);
    const long double bytes = state.decodePeakBytes(x0, y0, x1, y1, std::clamp(discard_levels, 0, 32));
    return kdu_long(std::min<long double>(bytes, 9e18L));
}

bool kdu_region_decompressor::start(kdu_codestream codestream, kdu_channel_mapping* mapping, int single_component,
                                    int discard_levels, int max_layers, kdu_dims region, kdu_coords num,
                                    kdu_coords den, bool, int, bool, kdu_thread_env*, void*) {
    delete job_;
    job_ = nullptr;
    kdu_codestream::State* state = codestream.state();
    if (!state || !state->header) jp2kit::raiseError("The region decompressor needs a codestream opened for input.");
    if (state->decoded) jp2kit::raiseError("The codestream has been decoded already; restart it first.");
    auto job = std::make_unique<Job>();
    job->codestream = codestream;
    job->mapping = renderedChannels(codestream, mapping, single_component);
    job->discard = discard_levels;
    job->region = region;
    job->num = num;
    job->den = den;
    const RegionArea area = regionArea(*state->header, job->mapping, discard_levels, region, num, den);
    // Read resiliently, the codestream is laid out for the decode and its
    // header read afresh (the old header goes). At full resolution the
    // tiles the region meets are decoded whole and the region taken from
    // them, so that OpenJPEG's partial decoding skips no packet; a reduced
    // resolution skips packets.
    if (state->resilient && !area.empty) state->readConsistently(discard_levels > 0);
    kdu_long ax0 = area.x0, ay0 = area.y0, ax1 = area.x1, ay1 = area.y1;
    if (!area.empty) {
        std::tie(ax0, ay0, ax1, ay1) = decodedArea(*state, area, state->partial);
        refuseDecodeBeyondMemory(*state, {ax0, ay0, ax1, ay1}, std::clamp(discard_levels, 0, 32));
    }
    opj_codec_t* codec = state->codec.get();
    // The decoder took its threads when it read the header (codingThreads).
    bool ok = opj_decoder_set_strict_mode(codec, state->partial ? OPJ_FALSE : OPJ_TRUE);
    ok = ok && opj_set_decoded_resolution_factor(codec, OPJ_UINT32(discard_levels));
    const opj_image_t& decodedHeader = *state->header;
    const bool wholeArea = ax0 == decodedHeader.x0 && ay0 == decodedHeader.y0 && ax1 == decodedHeader.x1 &&
                           ay1 == decodedHeader.y1;
    if (!area.empty && !area.whole && !wholeArea)
        ok = ok && opj_set_decode_area(codec, state->header.get(), OPJ_INT32(ax0), OPJ_INT32(ay0), OPJ_INT32(ax1), OPJ_INT32(ay1));
    (void)max_layers;
    state->messages.deliver(!ok, "Unable to set up the decompression.");
    job->done = area.empty;
    job_ = job.release();
    return true;
}

// Decodes the region (once) and writes every channel: sample positions are
// found through per-row and per-column tables, and the planes are filled in
// blocks so that strided writes stay in cache.
template <class T>
bool kdu_region_decompressor::render(T** bufs, int pixel_gap, kdu_coords origin, int row_gap, kdu_dims& incomplete,
                                     kdu_dims& fresh, int precision_bits) {
    if (!job_ || job_->done) {
        fresh = kdu_dims();
        incomplete.size = kdu_coords(0, 0);
        return false;
    }
    job_->done = true;
    kdu_codestream::State& state = *job_->codestream.state();
    opj_image_t* image = state.header.get();
    state.decoded = true;
    bool ok = opj_decode(state.codec.get(), state.stream.get(), image);
    ok = ok && opj_end_decompress(state.codec.get(), state.stream.get());
    // A packet header without its EPH marker is the kit's own error unless
    // the codestream is read resiliently.
    if (state.messages.mentions("Expected EPH marker") && !state.resilient) {
        state.messages.clear();
        jp2kit::raiseError("Expected to find EPH marker following packet header.");
    }
    state.messages.deliver(!ok, "Unable to decompress the codestream.");
    const kdu_dims region = job_->region;
    const kdu_channel_mapping& m = job_->mapping;
    const opj_image_comp_t& first = image->comps[m.source_components[0]];
    for (int ch = 0; ch < m.num_channels; ++ch) {
        const opj_image_comp_t& comp = image->comps[m.source_components[size_t(ch)]];
        if (!comp.data || comp.w == 0 || comp.h == 0) jp2kit::raiseError("The codestream gave no samples for a channel.");
        // Rendered position -> index of the decoded sample; the decoded
        // area holds every sample the region takes, except where the image
        // has none, and there the nearest stands in.
        const auto table = [](const RenderAxis& axis, int pos, int count, OPJ_UINT32 sub, kdu_long decodedFirst,
                              OPJ_UINT32 extent) {
            std::vector<int> index(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) {
                const kdu_long at = axis.sample(kdu_long(pos) + i, sub) - decodedFirst;
                index[size_t(i)] = int(std::clamp<kdu_long>(at, 0, kdu_long(extent) - 1));
            }
            return index;
        };
        // OpenJPEG keeps a component's origin at full resolution while its
        // samples are at the reduced one.
        const kdu_long x0 = ceilDivPow2(comp.x0, comp.factor), y0 = ceilDivPow2(comp.y0, comp.factor);
        const RenderAxis across{job_->num.x, job_->den.x, first.dx}, down{job_->num.y, job_->den.y, first.dy};
        const std::vector<int> cols = table(across, region.pos.x, region.size.x, comp.dx, x0, comp.w);
        const std::vector<int> rows = table(down, region.pos.y, region.size.y, comp.dy, y0, comp.h);
        const int lut = m.palette_lut[size_t(ch)];
        const int native = m.default_rendering_precision[size_t(ch)];
        const bool wantSigned = m.default_rendering_signed[size_t(ch)];
        const bool isSigned = lut >= 0 ? bool(m.palette.lut_signed[size_t(lut)]) : comp.sgnd != 0;
        const int shift = precision_bits > 0 ? native - precision_bits : 0;
        // In 64 bits: a header may describe channels up to 38 bits deep.
        const kdu_long offset = isSigned == wantSigned ? 0 : (isSigned ? 1 : -1) * (kdu_long(1) << (native - 1));
        const auto value = [&](OPJ_INT32 sample) -> T {
            kdu_long v = lut >= 0 ? m.palette.lut[size_t(lut)][size_t(std::clamp<OPJ_INT32>(sample, 0, m.palette.num_entries - 1))]
                                  : sample;
            v += offset;
            v = shift > 0 ? v >> shift : (shift < 0 ? kdu_long(std::uint64_t(v) << -shift) : v);
            return T(v);
        };
        T* plane = bufs[ch] + (long(region.pos.y) - origin.y) * row_gap + (long(region.pos.x) - origin.x) * pixel_gap;
        const bool plain = lut < 0 && shift == 0 && offset == 0;
        std::vector<const OPJ_INT32*> rowStart(rows.size());
        for (size_t r = 0; r < rows.size(); ++r) rowStart[r] = comp.data + size_t(rows[r]) * comp.w;
        constexpr int block = 64;
        for (int r0 = 0; r0 < region.size.y; r0 += block)
            for (int k0 = 0; k0 < region.size.x; k0 += block) {
                const int r1 = std::min(region.size.y, r0 + block), k1 = std::min(region.size.x, k0 + block);
                for (int k = k0; k < k1; ++k) {
                    const int col = cols[size_t(k)];
                    T* dst = plane + long(k) * pixel_gap + long(r0) * row_gap;
                    if (plain) {
                        for (int r = r0; r < r1; ++r, dst += row_gap) *dst = T(rowStart[size_t(r)][col]);
                    } else {
                        for (int r = r0; r < r1; ++r, dst += row_gap) *dst = value(rowStart[size_t(r)][col]);
                    }
                }
            }
    }
    if (m.colour_converter && m.num_colour_channels == 3 && m.num_channels >= 3) {
        const int precision = precision_bits > 0 ? precision_bits : m.default_rendering_precision[0];
        T* planes[3];
        for (int c = 0; c < 3; ++c)
            planes[c] = bufs[c] + (long(region.pos.y) - origin.y) * row_gap + (long(region.pos.x) - origin.x) * pixel_gap;
        convertYccToRgb(planes, region.size, pixel_gap, row_gap, precision);
    }
    fresh = region;
    incomplete.size = kdu_coords(0, 0);
    return true;
}

bool kdu_region_decompressor::process(kdu_byte** bufs, bool, int pixel_gap, kdu_coords origin, int row_gap, int,
                                      int, kdu_dims& incomplete, kdu_dims& fresh, int precision_bits) {
    return render(bufs, pixel_gap, origin, tightRowGap(row_gap, pixel_gap, incomplete), incomplete, fresh, precision_bits);
}

bool kdu_region_decompressor::process(kdu_int16** bufs, bool, int pixel_gap, kdu_coords origin, int row_gap, int,
                                      int, kdu_dims& incomplete, kdu_dims& fresh, int precision_bits) {
    return render(bufs, pixel_gap, origin, tightRowGap(row_gap, pixel_gap, incomplete), incomplete, fresh, precision_bits);
}

bool kdu_region_decompressor::finish() {
    delete job_;
    job_ = nullptr;
    return true;
}
