#pragma once
// What the kit's own files share: raising errors and warnings through the
// installed sinks, and the collector that stands between OpenJPEG's
// callbacks and those sinks.
#include <openjpeg.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "consistent_codestream.h"
#include "jp2kit.h"

namespace jp2kit {

constexpr size_t longestComment = kdu_codestream_comment::max_text_bytes;

// Delivers the text to the error sink and never returns.
[[noreturn]] void raiseError(const std::string& text);
void issueWarning(const std::string& text);
// A coordinate as the kit's dimensions hold it; one beyond their range is an error.
int toCoordinate(kdu_long v);

// What OpenJPEG 2.5.0 allocates for a codestream's coding parameters while
// it reads the main header, before anything can be checked: a tile's
// parameters and a copy of every component's within each tile, and a few
// per component beside them. Measured (allocated bytes, which all become
// resident as the defaults are copied into every tile) with 1 to 1000
// components in 256 to 16384 tiles: 8 911 bytes a tile, 1 083 a
// tile-component and about 2 000 a component; counted here a few per cent
// above that. The parameters stay while the codestream is decoded.
constexpr std::uint64_t headerBytesPerTile = 9216;
constexpr std::uint64_t headerBytesPerTileComponent = 1152;
constexpr std::uint64_t headerBytesPerComponent = 2048;
inline long double headerBytes(long double tiles, long double components) {
    return tiles * (headerBytesPerTile + headerBytesPerTileComponent * components) + components * headerBytesPerComponent;
}
// OpenJPEG refuses a tiling of more tiles than this before it lays out any.
constexpr std::uint64_t mostTiles = 65535;

// OpenJPEG gives each codec a pool of threads of its own, started when the
// codec is given them and ended with it, and a codec codes one codestream:
// every frame of a movie starts and ends a pool. A thread's start and end
// cost about as much as decoding 4 000 samples (0.6 ms a thread against
// 0.15 us a sample, measured with OpenJPEG 2.5.0 on a busy machine: 16 x 16
// RGB frames took 70 times the processor time with 9 threads as without).
// A codestream is therefore coded by no more of the environment's threads
// than its samples keep busy, one for every 65 536 of them; one of fewer
// than twice that many is coded by the calling thread alone, which starts
// no thread.
constexpr long double samplesPerThread = 65536;
inline int codingThreads(int available, long double samples) {
    const long double busy = samples / samplesPerThread;
    return busy < 2 || available < 2 ? 1 : int(std::min<long double>(busy, available));
}

// Reads a JP2 header box (image header first); false when it is damaged.
bool readHeaderBox(jp2_input_box& header, jp2_dimensions& dims, jp2_colour& colour, jp2_palette& palette,
                   jp2_channels& channels);

// Collects what OpenJPEG reports while one of its calls runs (its callbacks
// must not throw); deliver() hands it to the sinks afterwards.
class OpjMessages {
public:
    void attach(opj_codec_t* codec);
    bool hasError() const { return !errors_.empty(); }
    // Whether a warning or error containing the text was reported.
    bool mentions(const char* text) const {
        return warnings_.find(text) != std::string::npos || errors_.find(text) != std::string::npos;
    }
    void clear() { warnings_.clear(), errors_.clear(); }
    void dropWarnings() { warnings_.clear(); }
    // Issues the warnings; raises the errors (with fallback when OpenJPEG
    // failed without saying why).
    void deliver(bool failed, const char* fallback);

private:
    static void onError(const char* text, void* self);
    static void onWarning(const char* text, void* self);
    std::string errors_;
    std::string warnings_;
};

struct CodecDeleter {
    void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamDeleter {
    void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageDeleter {
    void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using Codec = std::unique_ptr<opj_codec_t, CodecDeleter>;
using Stream = std::unique_ptr<opj_stream_t, StreamDeleter>;
using Image = std::unique_ptr<opj_image_t, ImageDeleter>;

// A compressed source as OpenJPEG reads it. OpenJPEG seeks back while it
// reads (to count tile-parts, among others), so a source that cannot seek
// is read once, front to back, and what has been read is kept to serve
// those seeks from memory.
class SourceReader {
public:
    explicit SourceReader(kdu_compressed_source* source);
    // Bytes read (fewer at the end of the data).
    size_t read(kdu_byte* buffer, size_t bytes);
    // Offset from the start of the codestream; false when negative. As in
    // a file, a position past the end may be taken; reading there gives nothing.
    bool seek(kdu_long offset);
    kdu_long position();
    // Length of the codestream, or -1 when unknown.
    kdu_long length();
    // From now on the whole codestream is served from memory, laid out so
    // that its markers agree with the bytes present, and reading starts
    // again at its front.
    void serveConsistently(CutTilePart form);
    // What the consistent layout changed (nothing before it is served).
    std::vector<std::string> repairs() const;

private:
    size_t readSource(kdu_byte* buffer, size_t bytes);
    // Keeps reading until the kept bytes reach the offset or the source ends.
    void keepUpTo(size_t offset);
    kdu_compressed_source* source_;
    bool seekable_;
    std::vector<kdu_byte> kept_;
    size_t pos_ = 0;
    std::optional<ConsistentCodestream> consistent_;  // refers to kept_
};

}  // namespace jp2kit

// What a codestream handle reaches: its parameters and, for input, the
// OpenJPEG decoder with the main header read.
struct kdu_codestream::State {
    siz_params params;
    // output
    kdu_compressed_target* target = nullptr;
    std::deque<std::string> comments;
    int threads = 0;  // of the thread environment given, for output and input (see codingThreads)
    // input
    kdu_compressed_source* source = nullptr;
    std::unique_ptr<jp2kit::SourceReader> reader;  // outlives the stream that calls it
    jp2kit::Codec codec;
    jp2kit::Stream stream;
    jp2kit::Image header;
    jp2kit::OpjMessages messages;
    bool resilient = false;
    bool restartable = false;
    bool decoded = false;
    // OpenJPEG's partial decoding, which takes what it can from packets the
    // data ends inside of; otherwise it refuses them.
    bool partial = false;
    // What the kit reads of the codestream itself once a header is read
    // (see render.cpp): each component's precinct sizes by resolution (as
    // the codestream gives them: width exponent below, height above), and
    // each tile's compressed bytes, as its tile-parts' lengths give them.
    // Where a tile-part's length gives out (none, or one that runs to the
    // end or past it), the rest of the codestream goes to its tile.
    std::vector<std::array<kdu_byte, 33>> precincts;
    // The smallest code-blocks (exponents of their width and height) and
    // precincts that any tile-part header's own coding style gives.
    kdu_byte tileCodeBlockWidth = 0xFF, tileCodeBlockHeight = 0xFF;
    std::array<kdu_byte, 33> tilePrecincts{};
    std::vector<kdu_long> tileData;
    kdu_long walkEnd = 0, rest = 0;
    long restTile = -1;
    bool walked = false;

    void openInput(kdu_compressed_source* src, kdu_thread_env* env);
    // Resilient reading: the codestream laid out again (see
    // ConsistentCodestream) and its main header read afresh. A decode that
    // skips packets (a reduced resolution, a region of one) reads it
    // strictly, with cut tile-parts padded: OpenJPEG 2.5.0's partial
    // decoding reads past a tile-part's data while it skips packets. A
    // decode of every packet takes the partial decoding on the clipped
    // stream, which drops what a cut leaves incomplete instead of decoding
    // zeros in its place.
    void readConsistently(bool skipsPackets);
    // A new decoder on the reader, which reads the main header; warnings
    // about it are dropped when it was read before. Only a decoder that
    // `decodes` the codestream is given threads of the environment.
    void readHeader(bool warn, bool decodes);
    // What OpenJPEG and the kit hold at the peak of decoding the
    // reference-grid area [x0, x1) x [y0, y1) at `discard` levels fewer
    // (the whole image when it is that area); see render.cpp.
    long double decodePeakBytes(kdu_long x0, kdu_long y0, kdu_long x1, kdu_long y1, int discard);
    const opj_image_comp_t& component(int c) const {
        if (!header || c < 0 || c >= int(header->numcomps)) jp2kit::raiseError("Component index out of range.");
        return header->comps[c];
    }
};

