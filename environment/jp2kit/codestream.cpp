// Codestreams on OpenJPEG: creation from size parameters and stripe
// compression, creation on a compressed source and region rendering
// through a channel mapping, and the thread environment.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <thread>

#include "kit_internal.h"
#include "platform/failure_cause.h"
#include "platform/memory.h"

namespace {

const char* const progressionNames[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};

int ceilDiv(kdu_long a, kdu_long b) { return int((a + b - 1) / b); }

// ------------------------------------------------- OpenJPEG stream callbacks
// They run inside OpenJPEG: nothing may throw out of them.
OPJ_SIZE_T sourceRead(void* buffer, OPJ_SIZE_T bytes, void* user) {
    try {
        const size_t got = static_cast<jp2kit::SourceReader*>(user)->read(static_cast<kdu_byte*>(buffer), bytes);
        return got == 0 ? OPJ_SIZE_T(-1) : got;
    } catch (...) {
        return OPJ_SIZE_T(-1);
    }
}

OPJ_BOOL sourceSeek(OPJ_OFF_T offset, void* user) {
    try {
        return static_cast<jp2kit::SourceReader*>(user)->seek(offset) ? OPJ_TRUE : OPJ_FALSE;
    } catch (...) {
        return OPJ_FALSE;
    }
}

OPJ_OFF_T sourceSkip(OPJ_OFF_T bytes, void* user) {
    auto* reader = static_cast<jp2kit::SourceReader*>(user);
    try {
        const kdu_long pos = reader->position();
        return pos >= 0 && reader->seek(pos + bytes) ? bytes : -1;
    } catch (...) {
        return -1;
    }
}

// The encoder writes into memory (it seeks back to fill in markers).
struct MemoryOutput {
    std::vector<kdu_byte> bytes;
    size_t pos = 0;
};

OPJ_SIZE_T memoryWrite(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* out = static_cast<MemoryOutput*>(user);
    try {
        const auto* bytes = static_cast<const kdu_byte*>(buffer);
        const size_t overlap = std::min<size_t>(n, out->bytes.size() - std::min(out->pos, out->bytes.size()));
        std::memcpy(out->bytes.data() + out->pos, bytes, overlap);
        out->bytes.insert(out->bytes.end(), bytes + overlap, bytes + n);
        out->pos += n;
        return n;
    } catch (...) {
        return OPJ_SIZE_T(-1);
    }
}

OPJ_BOOL memorySeek(OPJ_OFF_T offset, void* user) {
    auto* out = static_cast<MemoryOutput*>(user);
    if (offset < 0 || size_t(offset) > out->bytes.size()) return OPJ_FALSE;
    out->pos = size_t(offset);
    return OPJ_TRUE;
}

OPJ_OFF_T memorySkip(OPJ_OFF_T n, void* user) {
    auto* out = static_cast<MemoryOutput*>(user);
    const OPJ_OFF_T target = OPJ_OFF_T(out->pos) + n;
    if (target < 0) return -1;
    try {
        if (size_t(target) > out->bytes.size()) out->bytes.resize(size_t(target));
    } catch (...) {
        return -1;
    }
    out->pos = size_t(target);
    return n;
}

// Writes the codestream with its main header's comment segments replaced
// by exactly the caller's comments, placed just before the first tile-part.
bool writeWithComments(kdu_compressed_target& target, const std::vector<kdu_byte>& cs,
                       const std::deque<std::string>& comments) {
    const auto put = [&target](const kdu_byte* bytes, size_t n) {
        for (size_t at = 0; at < n; at += size_t(INT_MAX))
            if (!target.write(bytes + at, int(std::min<size_t>(n - at, INT_MAX)))) return false;
        return true;
    };
    bool ok = put(cs.data(), std::min<size_t>(2, cs.size()));
    size_t at = 2;
    while (ok && at + 4 <= cs.size() && !(cs[at] == 0xFF && cs[at + 1] == 0x90)) {
        const size_t segment = std::min(2 + (size_t(cs[at + 2]) << 8 | cs[at + 3]), cs.size() - at);
        if (!(cs[at] == 0xFF && cs[at + 1] == 0x64)) ok = put(cs.data() + at, segment);
        at += segment;
    }
    for (const std::string& text : comments) {
        const size_t length = text.size() + 4;
        const kdu_byte head[6] = {0xFF, 0x64, kdu_byte(length >> 8), kdu_byte(length), 0x00, 0x01};
        ok = ok && put(head, 6) && put(reinterpret_cast<const kdu_byte*>(text.data()), text.size());
    }
    return ok && (at >= cs.size() || put(cs.data() + at, cs.size() - at));
}

// While it reads the main header, before anything can be checked, OpenJPEG
// lays out and fills coding parameters for every tile and, within it, for
// every component (jp2kit::headerBytes): a size segment of 50 KB may claim
// 16384 components in thousands of tiles, tens of gigabytes. They are spent
// before the decode's peak, of which they are part, can be counted, so a
// header whose parameters alone the memory there is (platform/memory.h)
// could never hold is refused before OpenJPEG sees it; any other is read,
// however large, as OpenJPEG itself reads it where memory allows.
//
// A front that is no whole size segment is left to OpenJPEG, which refuses
// it before it lays out any tile, and so is a tiling of more tiles than
// OpenJPEG reads.
void refuseHeaderBeyondMemory(const jp2kit::CodestreamGrid& grid) {
    if (!grid.valid || grid.tiles > jp2kit::mostTiles) return;
    const long double bytes = jp2kit::headerBytes(grid.tiles, grid.subsampling.size());
    const korvel::platform::MemoryRoom memory = korvel::platform::memoryRoomFor(bytes);
    if (bytes > (long double)memory.bytes)
        throw kdu_memory_exception("Reading the codestream's main header takes about " +
                                   std::to_string(std::uint64_t(bytes)) + " bytes for the coding parameters of its " +
                                   std::to_string(grid.tiles) + " tiles of " + std::to_string(grid.subsampling.size()) +
                                   " components, more than " + memory.name() + " (" + std::to_string(memory.bytes) +
                                   " bytes).");
}

// The size segment at the front of the codestream (not valid when there is
// none whole); the reader goes back to where it started.
jp2kit::CodestreamGrid readSizeFront(jp2kit::SourceReader& reader) {
    const kdu_long start = reader.position();
    std::vector<kdu_byte> front(6);
    front.resize(reader.read(front.data(), front.size()));
    jp2kit::CodestreamGrid grid;
    if (front.size() == 6 && front[0] == 0xFF && front[1] == 0x4F && front[2] == 0xFF && front[3] == 0x51) {
        const size_t length = size_t(front[4]) << 8 | front[5];
        if (length > 2) {
            front.resize(4 + length);
            front.resize(6 + reader.read(front.data() + 6, length - 2));
            grid = jp2kit::readSizeSegment(front, 2, 2 + length);
        }
    }
    if (start < 0 || !reader.seek(start)) jp2kit::raiseError("The codestream cannot be read again from its start.");
    return grid;
}

// The samples of every component on the grid, at full resolution.
long double gridSamples(const jp2kit::CodestreamGrid& grid) {
    const auto extent = [](std::uint64_t from, std::uint64_t to, unsigned step) {
        return (long double)((to + step - 1) / step - (from + step - 1) / step);
    };
    long double samples = 0;
    for (const auto& [dx, dy] : grid.subsampling)
        samples += extent(grid.x0, grid.x1, dx) * extent(grid.y0, grid.y1, dy);
    return samples;
}

}  // namespace

// ---------------------------------------------------------- source reader
jp2kit::SourceReader::SourceReader(kdu_compressed_source* source) : source_(source) {
    const kdu_long here = source->get_pos();
    seekable_ = here >= 0 && source->seek(here);
}

size_t jp2kit::SourceReader::readSource(kdu_byte* buffer, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
        const int got = source_->read(buffer + done, int(std::min<size_t>(bytes - done, INT_MAX)));
        if (got <= 0) break;
        done += size_t(got);
    }
    return done;
}

// Grows in steps, so a damaged length far beyond the data costs no more
// memory than the data itself. A source that knows its length (no source
// gives more) is read no further: a movie frame of a few hundred bytes is
// not given a megabyte, cleared, for every frame.
void jp2kit::SourceReader::keepUpTo(size_t offset) {
    const kdu_long length = source_->get_length();
    while (kept_.size() < offset) {
        const size_t before = kept_.size();
        size_t step = size_t(1) << 20;
        if (length >= 0) step = size_t(std::clamp<kdu_long>(length - kdu_long(before), 0, kdu_long(step)));
        if (step == 0) return;
        kept_.resize(before + step);
        kept_.resize(before + readSource(kept_.data() + before, step));
        if (kept_.size() == before) return;
    }
}

size_t jp2kit::SourceReader::read(kdu_byte* buffer, size_t bytes) {
    if (consistent_) {
        const size_t n = consistent_->read(pos_, buffer, bytes);
        pos_ += n;
        return n;
    }
    if (seekable_) return readSource(buffer, bytes);
    keepUpTo(pos_ + bytes);
    if (pos_ >= kept_.size()) return 0;
    const size_t n = std::min(bytes, kept_.size() - pos_);
    std::memcpy(buffer, kept_.data() + pos_, n);
    pos_ += n;
    return n;
}

bool jp2kit::SourceReader::seek(kdu_long offset) {
    if (offset < 0) return false;
    if (seekable_) return source_->seek(offset);
    if (!consistent_) keepUpTo(size_t(offset));
    pos_ = size_t(offset);
    return true;
}

kdu_long jp2kit::SourceReader::position() { return seekable_ ? source_->get_pos() : kdu_long(pos_); }

std::vector<std::string> jp2kit::SourceReader::repairs() const {
    return consistent_ ? consistent_->repairs() : std::vector<std::string>();
}

kdu_long jp2kit::SourceReader::length() {
    return consistent_ ? kdu_long(consistent_->size()) : source_->get_length();
}

void jp2kit::SourceReader::serveConsistently(CutTilePart form) {
    if (!consistent_) {
        // The codestream is kept; a source that seeks is read again from
        // its front, and from here on only the kept bytes serve.
        if (seekable_ && !source_->seek(0)) raiseError("The codestream cannot be read again from its start.");
        seekable_ = false;
        // Kept as far as the codestream itself reaches (its tile-parts'
        // lengths, each within what its tile can hold) and at most one
        // reading step beyond: the file after it is never kept.
        CodestreamExtent extent;
        for (size_t want = extent.of(kept_); want > kept_.size(); want = extent.of(kept_)) {
            const size_t before = kept_.size();
            keepUpTo(want);
            if (kept_.size() == before) break;
        }
    }
    consistent_.emplace(kept_, form);
    pos_ = 0;
}

// ----------------------------------------------------------- codestreams
void kdu_codestream::State::openInput(kdu_compressed_source* src, kdu_thread_env* env) {
    source = src;
    threads = env ? env->get_num_threads() : 0;
    reader = std::make_unique<jp2kit::SourceReader>(src);
    partial = false;
    // Read resiliently, the codestream is decoded by the decoder that reads
    // its consistent layout, never by this one.
    readHeader(true, !resilient);
}

void kdu_codestream::State::readConsistently(bool skipsPackets) {
    partial = !skipsPackets;
    reader->serveConsistently(skipsPackets ? jp2kit::CutTilePart::padWithZeros : jp2kit::CutTilePart::clip);
    for (const std::string& repair : reader->repairs()) jp2kit::issueWarning(repair);
    readHeader(false, true);
}

void kdu_codestream::State::readHeader(bool warn, bool decodes) {
    decoded = false;
    precincts.clear();
    tileData.clear();
    walked = false;
    header.reset();
    stream.reset();
    codec.reset();
    const jp2kit::CodestreamGrid grid = readSizeFront(*reader);
    refuseHeaderBeyondMemory(grid);
    stream.reset(opj_stream_create(1 << 20, OPJ_TRUE));
    opj_stream_set_user_data(stream.get(), reader.get(), nullptr);
    opj_stream_set_read_function(stream.get(), sourceRead);
    opj_stream_set_skip_function(stream.get(), sourceSkip);
    opj_stream_set_seek_function(stream.get(), sourceSeek);
    const kdu_long length = reader->length();
    if (length >= 0) opj_stream_set_user_data_length(stream.get(), OPJ_UINT64(length));
    codec.reset(opj_create_decompress(OPJ_CODEC_J2K));
    messages.attach(codec.get());
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    bool ok = opj_setup_decoder(codec.get(), &parameters);
    // OpenJPEG takes its threads before it reads the header, and only a
    // decoder that decodes makes use of them.
    const int working = decodes && grid.valid ? jp2kit::codingThreads(threads, gridSamples(grid)) : 1;
    if (ok && working > 1) opj_codec_set_threads(codec.get(), working);
    opj_image_t* image = nullptr;
    ok = ok && opj_read_header(stream.get(), codec.get(), &image);
    header.reset(image);
    if (!warn) messages.dropWarnings();
    messages.deliver(!ok, "Unable to read the codestream's main header.");
    jp2kit::toCoordinate(image->x1);
    jp2kit::toCoordinate(image->y1);
    // The size and coding parameters the codestream records.
    params = siz_params();
    params.set("Sdims", 0, 0, int(image->y1 - image->y0));
    params.set("Sdims", 0, 1, int(image->x1 - image->x0));
    params.set("Scomponents", 0, 0, int(image->numcomps));
    for (OPJ_UINT32 c = 0; c < image->numcomps; ++c) {
        params.set("Sprecision", int(c), 0, int(image->comps[c].prec));
        params.set("Ssigned", int(c), 0, image->comps[c].sgnd != 0);
    }
    if (opj_codestream_info_v2_t* info = opj_get_cstr_info(codec.get())) {
        params.set("Stiles", 0, 0, int(info->tdy));
        params.set("Stiles", 0, 1, int(info->tdx));
        const opj_tile_info_v2_t& tile = info->m_default_tile_info;
        if (tile.tccp_info) params.set("Clevels", 0, 0, int(tile.tccp_info[0].numresolutions) - 1);
        params.set("Clayers", 0, 0, int(tile.numlayers));
        if (tile.prg >= 0 && tile.prg <= 4) params.set("Corder", 0, 0, progressionNames[tile.prg]);
        params.set("Creversible", 0, 0, tile.tccp_info && tile.tccp_info[0].qmfbid == 1);
        opj_destroy_cstr_info(&info);
    }
}

int jp2kit::toCoordinate(kdu_long v) {
    if (v < INT_MIN || v > INT_MAX) raiseError("The image lies beyond the coordinates the kit can address.");
    return int(v);
}

// A comment is one comment segment: its text is never cut to fit.
bool kdu_codestream_comment::put_text(const char* text) {
    if (!text_) return false;
    const size_t bytes = text_->size() + std::strlen(text);
    if (bytes > jp2kit::longestComment)
        jp2kit::raiseError("A comment of " + std::to_string(bytes) + " bytes is longer than a comment segment holds (" +
                           std::to_string(jp2kit::longestComment) + " bytes).");
    *text_ += text;
    return true;
}

void kdu_codestream::create(siz_params* siz, kdu_compressed_target* target, kdu_dims*, int, kdu_long,
                            kdu_thread_env* env) {
    auto state = std::make_unique<State>();
    state->params = *siz;
    state->params.finalize_all();
    state->target = target;
    state->threads = env ? env->get_num_threads() : 0;
    state_ = state.release();
}

void kdu_codestream::create(kdu_compressed_source* source, kdu_thread_env* env) {
    auto state = std::make_unique<State>();
    state->openInput(source, env);
    state_ = state.release();
}

void kdu_codestream::set_resilient(bool) {
    if (state_) state_->resilient = true;
}

void kdu_codestream::enable_restart() {
    if (state_) state_->restartable = true;
}

void kdu_codestream::restart(kdu_compressed_source* source, kdu_thread_env* env) {
    if (!state_ || !state_->restartable) jp2kit::raiseError("The codestream was not enabled for restarting.");
    state_->openInput(source, env);
}

siz_params* kdu_codestream::access_siz() { return state_ ? &state_->params : nullptr; }

kdu_codestream_comment kdu_codestream::add_comment() {
    kdu_codestream_comment comment;
    if (state_ && state_->target) comment.text_ = &state_->comments.emplace_back();
    return comment;
}

int kdu_codestream::get_num_components(bool) {
    int n = 0;
    if (state_) state_->params.get("Scomponents", 0, 0, n);
    return n;
}

int kdu_codestream::get_bit_depth(int c, bool) {
    int p = 0;
    if (state_ && c >= 0 && c < get_num_components() && !state_->params.get("Sprecision", c, 0, p))
        state_->params.get("Sprecision", 0, 0, p);
    return p;
}

bool kdu_codestream::get_signed(int c, bool) {
    bool s = false;
    if (state_ && c >= 0 && c < get_num_components() && !state_->params.get("Ssigned", c, 0, s))
        state_->params.get("Ssigned", 0, 0, s);
    return s;
}

void kdu_codestream::get_subsampling(int c, kdu_coords& subs, bool) {
    subs = kdu_coords(1, 1);
    if (state_ && state_->header) subs = kdu_coords(int(state_->component(c).dx), int(state_->component(c).dy));
}

void kdu_codestream::get_dims(int c, kdu_dims& dims, bool) {
    dims = kdu_dims();
    if (!state_ || !state_->header) return;
    const opj_image_t& im = *state_->header;
    const opj_image_comp_t& comp = state_->component(c);
    dims.pos = kdu_coords(ceilDiv(im.x0, comp.dx), ceilDiv(im.y0, comp.dy));
    dims.size = kdu_coords(ceilDiv(im.x1, comp.dx) - dims.pos.x, ceilDiv(im.y1, comp.dy) - dims.pos.y);
}

void kdu_codestream::destroy() {
    delete state_;
    state_ = nullptr;
}

// ------------------------------------------------------------- threads
void kdu_thread_env::create(int) {
    exists_ = true;
    threads_ = 1;
}

bool kdu_thread_env::add_thread(int) {
    const int most = opj_has_thread_support() ? int(std::max(1u, std::thread::hardware_concurrency())) * 2 : 1;
    if (!exists_ || threads_ >= most) return false;
    ++threads_;
    return true;
}

void kdu_thread_env::terminate(void*, bool) {}

void kdu_thread_env::destroy() {
    exists_ = false;
    threads_ = 0;
}

// ------------------------------------------------------ stripe compressor
struct kdu_stripe_compressor::Job {
    kdu_codestream codestream;
    jp2kit::Image image;
    std::vector<int> rowsPushed;
    std::vector<kdu_long> layerBytes;
    int threads = 0;
    bool written = false;
};

kdu_stripe_compressor::~kdu_stripe_compressor() { delete job_; }

void kdu_stripe_compressor::start(kdu_codestream codestream, int num_layer_specs, const kdu_long* layer_sizes,
                                  const kdu_uint16*, kdu_uint16, bool, bool, bool, double, int, bool,
                                  kdu_thread_env* env, void*, int) {
    delete job_;
    job_ = nullptr;
    if (!codestream.exists() || !codestream.state()->target)
        jp2kit::raiseError("The stripe compressor needs a codestream created for output.");
    auto job = std::make_unique<Job>();
    job->codestream = codestream;
    const siz_params& p = codestream.state()->params;
    int rows = 0, cols = 0, components = 0;
    p.get("Sdims", 0, 0, rows);
    p.get("Sdims", 0, 1, cols);
    p.get("Scomponents", 0, 0, components);
    std::vector<opj_image_cmptparm_t> parts(static_cast<size_t>(components));
    for (int c = 0; c < components; ++c) {
        opj_image_cmptparm_t& part = parts[size_t(c)];
        std::memset(&part, 0, sizeof part);
        part.dx = part.dy = 1;
        part.w = OPJ_UINT32(cols);
        part.h = OPJ_UINT32(rows);
        part.prec = OPJ_UINT32(codestream.get_bit_depth(c));
        part.sgnd = codestream.get_signed(c) ? 1 : 0;
    }
    job->image.reset(opj_image_create(OPJ_UINT32(components), parts.data(),
                                      components == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY));
    if (!job->image) jp2kit::raiseError("Not enough memory for the image to compress.");
    job->image->x1 = OPJ_UINT32(cols);
    job->image->y1 = OPJ_UINT32(rows);
    job->rowsPushed.assign(size_t(components), 0);
    int layers = 1;
    p.get("Clayers", 0, 0, layers);
    job->layerBytes.assign(size_t(layers), 0);
    for (int l = 0; l < std::min(layers, num_layer_specs) && layer_sizes; ++l) job->layerBytes[size_t(l)] = layer_sizes[l];
    job->threads = env ? env->get_num_threads() : codestream.state()->threads;
    job_ = job.release();
}

// Copies the stripe into the components (row-major), converting each sample
// between the pushed form and the component's signedness; column-major
// input is walked in blocks so that reads and writes both stay in cache.
template <class T>
bool kdu_stripe_compressor::push(const T* buffer, const int* heights, const int* offsets, const int* gaps,
                                 const int* rowGaps, const bool* isSigned) {
    if (!job_ || job_->written) return false;
    opj_image_t& image = *job_->image;
    const int components = int(image.numcomps);
    const int width = int(image.comps[0].w);
    for (int c = 0; c < components; ++c) {
        opj_image_comp_t& comp = image.comps[c];
        const int first = job_->rowsPushed[size_t(c)];
        const int height = std::min(heights[c], int(comp.h) - first);
        if (height <= 0) continue;
        const long gap = gaps ? gaps[c] : components;
        const long rowGap = rowGaps ? rowGaps[c] : long(width) * gap;
        const long offset = offsets ? offsets[c] : c;
        const bool pushedSigned = isSigned ? isSigned[c] : false;
        using Unsigned = std::make_unsigned_t<T>;
        using Signed = std::make_signed_t<T>;
        const OPJ_INT32 half = comp.prec > 0 ? OPJ_INT32(1) << (comp.prec - 1) : 0;
        const OPJ_INT32 shift = comp.sgnd && !pushedSigned ? -half : (!comp.sgnd && pushedSigned ? half : 0);
        constexpr int block = 64;
        for (int r0 = 0; r0 < height; r0 += block)
            for (int k0 = 0; k0 < width; k0 += block) {
                const int r1 = std::min(height, r0 + block), k1 = std::min(width, k0 + block);
                for (int k = k0; k < k1; ++k) {
                    const T* src = buffer + offset + k * gap + r0 * rowGap;
                    OPJ_INT32* dst = comp.data + size_t(first + r0) * size_t(width) + size_t(k);
                    for (int r = r0; r < r1; ++r, src += rowGap, dst += width)
                        *dst = (pushedSigned ? OPJ_INT32(Signed(*src)) : OPJ_INT32(Unsigned(*src))) + shift;
                }
            }
        job_->rowsPushed[size_t(c)] = first + height;
    }
    for (int c = 0; c < components; ++c)
        if (job_->rowsPushed[size_t(c)] < int(image.comps[c].h)) return true;
    // The whole image is in: compress it now, while errors can still be raised.
    kdu_codestream::State& state = *job_->codestream.state();
    const siz_params& p = state.params;
    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    int th = 0, tw = 0, levels = 5;
    // The tile size asked for is recorded as it is, also where it reaches
    // past the image (OpenJPEG sizes a tile's output room from it).
    if (p.get("Stiles", 0, 0, th) && p.get("Stiles", 0, 1, tw) && th > 0 && tw > 0) {
        parameters.tile_size_on = OPJ_TRUE;
        parameters.cp_tdx = tw;
        parameters.cp_tdy = th;
    }
    p.get("Clevels", 0, 0, levels);
    parameters.numresolution = levels + 1;
    std::string order;
    if (p.get("Corder", 0, 0, order))
        for (int o = 0; o < 5; ++o)
            if (order == progressionNames[o]) parameters.prog_order = OPJ_PROG_ORDER(o);
    bool reversible = true, flag = false;
    p.get("Creversible", 0, 0, reversible);
    parameters.irreversible = reversible ? 0 : 1;
    // Three like components are coded through the colour transform.
    parameters.tcp_mct = components >= 3 && image.comps[0].prec == image.comps[1].prec &&
                                 image.comps[1].prec == image.comps[2].prec
                             ? 1
                             : 0;
    if (p.get("Cuse_sop", 0, 0, flag) && flag) parameters.csty |= 0x02;
    if (p.get("Cuse_eph", 0, 0, flag) && flag) parameters.csty |= 0x04;
    // Byte targets become ratios to the raw size; a layer left to the kit
    // gets twice the ratio of the layer above it, the last one all there is.
    const int layers = int(job_->layerBytes.size());
    double raw = 0;
    for (int c = 0; c < components; ++c) raw += double(image.comps[c].w) * image.comps[c].h * image.comps[c].prec / 8.0;
    parameters.tcp_numlayers = layers;
    parameters.cp_disto_alloc = 1;
    for (int l = layers - 1; l >= 0; --l) {
        const kdu_long bytes = job_->layerBytes[size_t(l)];
        float rate = bytes > 0 ? float(raw / double(bytes)) : 0.f;
        if (bytes <= 0 && l < layers - 1) rate = std::max(2.f, parameters.tcp_rates[l + 1]) * 2.f;
        if (l < layers - 1 && rate <= parameters.tcp_rates[l + 1]) rate = parameters.tcp_rates[l + 1] * 1.01f;
        parameters.tcp_rates[l] = rate;
    }
    jp2kit::Codec codec(opj_create_compress(OPJ_CODEC_J2K));
    jp2kit::OpjMessages& messages = state.messages;
    messages.attach(codec.get());
    MemoryOutput output;
    output.bytes.reserve(size_t(raw) + (1 << 20));
    jp2kit::Stream stream(opj_stream_create(1 << 20, OPJ_FALSE));
    opj_stream_set_user_data(stream.get(), &output, nullptr);
    opj_stream_set_write_function(stream.get(), memoryWrite);
    opj_stream_set_seek_function(stream.get(), memorySeek);
    opj_stream_set_skip_function(stream.get(), memorySkip);
    bool ok = opj_setup_encoder(codec.get(), &parameters, &image);
    bool tlm = false;
    if (ok && p.get("ORGgen_tlm", 0, 0, tlm) && tlm) {
        const char* options[] = {"TLM=YES", nullptr};
        ok = opj_encoder_set_extra_options(codec.get(), options);
    }
    long double samples = 0;
    for (int c = 0; c < components; ++c) samples += (long double)image.comps[c].w * image.comps[c].h;
    const int working = jp2kit::codingThreads(job_->threads, samples);
    if (ok && working > 1) opj_codec_set_threads(codec.get(), working);
    ok = ok && opj_start_compress(codec.get(), &image, stream.get());
    ok = ok && opj_encode(codec.get(), stream.get());
    ok = ok && opj_end_compress(codec.get(), stream.get());
    stream.reset();
    codec.reset();
    // OpenJPEG gives each tile a fixed room for its compressed data, a
    // little more than the tile's raw samples; data that codes to more
    // (noise at a low bit depth) cannot be written with these settings.
    if (!ok && messages.mentions("remaining in output buffer")) {
        messages.clear();
        jp2kit::raiseError(
            "A tile's compressed data would be larger than the room the codec gives it (a little more than "
            "the tile's raw samples): the image is too busy for its bit depth to be coded with these settings. "
            "Lossy coding, fewer resolution levels or other tile sizes may let it through.");
    }
    messages.deliver(!ok, "Unable to compress the image.");
    job_->written = true;
    errno = 0;
    if (!writeWithComments(*state.target, output.bytes, state.comments))
        jp2kit::raiseError(korvel::platform::withFailureCause("Unable to write compressed data.", errno));
    return true;
}

bool kdu_stripe_compressor::push_stripe(kdu_byte* buffer, int stripe_heights[], int* sample_offsets,
                                        int* sample_gaps, int* row_gaps, int*, bool* is_signed) {
    return push(buffer, stripe_heights, sample_offsets, sample_gaps, row_gaps, is_signed);
}

bool kdu_stripe_compressor::push_stripe(kdu_int16* buffer, int stripe_heights[], int* sample_offsets,
                                        int* sample_gaps, int* row_gaps, int*, bool* is_signed) {
    return push(buffer, stripe_heights, sample_offsets, sample_gaps, row_gaps, is_signed);
}

// Never raises: it also runs while an error is on its way to the caller.
bool kdu_stripe_compressor::finish() {
    const bool complete = job_ && job_->written;
    delete job_;
    job_ = nullptr;
    return complete;
}
