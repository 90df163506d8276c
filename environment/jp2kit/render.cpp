// Channel mappings and the region decompressor: a region of the codestream
// decoded by OpenJPEG and written into the caller's planes.
#include <algorithm>
#include <cmath>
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

// OpenJPEG decodes every component of the codestream over the area, 4 bytes
// a sample, into a tile's buffers and then into the image they are copied
// to, and it lays out the code-blocks of every tile the area meets whole
// (taken here at no less than a byte a sample). A few kilobytes may claim
// thousands of components of many megapixels: what the machine's memory
// (physical and swap) could never hold is refused before OpenJPEG allocates
// and fills it page by page.
using GridArea = std::tuple<kdu_long, kdu_long, kdu_long, kdu_long>;

// `area` is what is decoded, `tiles` the whole tiles it meets.
void refuseDecodeBeyondMemory(kdu_codestream::State& state, const GridArea& area, const GridArea& tiles, int discard) {
    const opj_image_t& im = *state.header;
    const auto [x0, y0, x1, y1] = area;
    const auto [tx0, ty0, tx1, ty1] = tiles;
    const auto samples = [discard](kdu_long from, kdu_long to, OPJ_UINT32 sub) {
        const kdu_long scale = kdu_long(std::max<OPJ_UINT32>(sub, 1)) << discard;
        return (long double)std::max<kdu_long>(ceilDiv(to, scale) - ceilDiv(from, scale), 0);
    };
    long double bytes = 0;
    for (OPJ_UINT32 c = 0; c < im.numcomps; ++c) {
        const OPJ_UINT32 dx = im.comps[c].dx, dy = im.comps[c].dy;
        bytes += 8 * samples(x0, x1, dx) * samples(y0, y1, dy) + samples(tx0, tx1, dx) * samples(ty0, ty1, dy);
    }
    const std::size_t memory = korvel::platform::machineMemoryBytes();
    if (bytes > (long double)memory)
        jp2kit::raiseError("Decoding the codestream's " + std::to_string(im.numcomps) + " components takes at least " +
                           std::to_string(std::uint64_t(std::min<long double>(bytes, 1.8e19L))) +
                           " bytes, more than the machine's memory (" + std::to_string(memory) + " bytes).");
}

}  // namespace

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

bool kdu_region_decompressor::start(kdu_codestream codestream, kdu_channel_mapping* mapping, int single_component,
                                    int discard_levels, int max_layers, kdu_dims region, kdu_coords num,
                                    kdu_coords den, bool, int, bool, kdu_thread_env* env, void*) {
    delete job_;
    job_ = nullptr;
    kdu_codestream::State* state = codestream.state();
    if (!state || !state->header) jp2kit::raiseError("The region decompressor needs a codestream opened for input.");
    if (state->decoded) jp2kit::raiseError("The codestream has been decoded already; restart it first.");
    if (num.x < 1 || num.y < 1 || den.x < 1 || den.y < 1) jp2kit::raiseError("Expansion factors must be positive.");
    auto job = std::make_unique<Job>();
    job->codestream = codestream;
    if (single_component >= 0 || !mapping) {
        kdu_channel_mapping one;
        one.num_channels = one.num_colour_channels = 1;
        one.source_components = {std::max(single_component, 0)};
        one.palette_lut = {-1};
        one.default_rendering_precision = {codestream.get_bit_depth(one.source_components[0])};
        one.default_rendering_signed = {codestream.get_signed(one.source_components[0])};
        job->mapping = one;
    } else {
        job->mapping = *mapping;
    }
    for (int c : job->mapping.source_components)
        if (c < 0 || c >= int(state->header->numcomps)) jp2kit::raiseError("A channel names a component the codestream lacks.");
    job->discard = discard_levels;
    job->region = region;
    job->num = num;
    job->den = den;
    // The reference-grid area that holds every sample the region takes from
    // each channel's component. It is wider than the region where a
    // subsampled component's sample begins before the region's first pixel,
    // and OpenJPEG refuses an area that holds no sample of a component at
    // all, as a region narrower than one such sample would.
    const opj_image_t& im = *state->header;
    const opj_image_comp_t& first = im.comps[job->mapping.source_components[0]];
    const RenderAxis across{num.x, den.x, first.dx}, down{num.y, den.y, first.dy};
    std::vector<OPJ_UINT32> subsX, subsY;
    for (int c : job->mapping.source_components) subsX.push_back(im.comps[c].dx), subsY.push_back(im.comps[c].dy);
    // The clamp keeps the shifts below defined whatever level was asked for;
    // OpenJPEG refuses a level outside its range when it is set below.
    const int discard = std::clamp(discard_levels, 0, 32);
    const auto [gx0, gx1] = across.gridSpan(region.pos.x, region.size.x, subsX, im.x0, im.x1, discard);
    const auto [gy0, gy1] = down.gridSpan(region.pos.y, region.size.y, subsY, im.y0, im.y1, discard);
    const bool empty = region.is_empty() || gx0 >= gx1 || gy0 >= gy1;
    // The whole image needs no area (OpenJPEG then decodes tiles whole).
    const bool whole = !empty && gx0 == im.x0 && gy0 == im.y0 && gx1 == im.x1 && gy1 == im.y1;
    // Read resiliently, the codestream is laid out for the decode and its
    // header read afresh (im goes with the old one). At full resolution the
    // tiles the region meets are decoded whole and the region taken from
    // them, so that OpenJPEG's partial decoding skips no packet; a reduced
    // resolution skips packets.
    if (state->resilient && !empty) state->readConsistently(discard_levels > 0);
    kdu_long ax0 = gx0, ay0 = gy0, ax1 = gx1, ay1 = gy1;
    if (!empty) {
        const GridArea tiles = tilesMet(*state, gx0, gy0, gx1, gy1);
        if (!whole && state->partial) std::tie(ax0, ay0, ax1, ay1) = tiles;
        refuseDecodeBeyondMemory(*state, {ax0, ay0, ax1, ay1}, tiles, discard);
    }
    opj_codec_t* codec = state->codec.get();
    bool ok = opj_decoder_set_strict_mode(codec, state->partial ? OPJ_FALSE : OPJ_TRUE);
    if (ok && env && env->get_num_threads() > 1) opj_codec_set_threads(codec, env->get_num_threads());
    ok = ok && opj_set_decoded_resolution_factor(codec, OPJ_UINT32(discard_levels));
    const opj_image_t& decodedHeader = *state->header;
    const bool wholeArea = ax0 == decodedHeader.x0 && ay0 == decodedHeader.y0 && ax1 == decodedHeader.x1 &&
                           ay1 == decodedHeader.y1;
    if (!empty && !whole && !wholeArea)
        ok = ok && opj_set_decode_area(codec, state->header.get(), OPJ_INT32(ax0), OPJ_INT32(ay0), OPJ_INT32(ax1), OPJ_INT32(ay1));
    (void)max_layers;
    state->messages.deliver(!ok, "Unable to set up the decompression.");
    job->done = empty;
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
