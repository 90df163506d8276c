// JPEG 2000 encode and decode of a 4096 x 4096 RGB uint8 image through
// jp2encode and jp2decode (loaded through the host) against OpenJPEG
// called directly with the same coding parameters, on the same image and
// thread count, in the same run. Both sides start from the environment's
// column-major array and end with a file, or with such an array. Then a
// codestream of millions of tiny tile-parts read resiliently; then Motion
// JPEG 2000 movies against ffmpeg (jp2_bench_movie.cpp).
#include <openjpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "jp2_bench_movie.h"
#include "libkr.h"

namespace {

namespace fs = std::filesystem;
using korvel::host::Array;
using korvel::host::Module;

// directEncode, options and main take the picture's size from these constants and not from the
// array they are given, so makeImage and they have to change together.
constexpr int kRows = 4096, kCols = 4096, kChannels = 3;
constexpr int kLevels = 8;  // what the writer computes for 4096 x 4096

// Measures one call in wall-clock seconds on the steady clock, which a change of the system's time
// does not move.
double seconds(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best times of the module and of the peer, run in turn so that both meet
// the same load on a shared machine.
std::pair<double, double> bestInTurn(const std::function<void()>& module, const std::function<void()>& peer) {
    // Both start far above any real time, so the first round replaces them. Three rounds run
    // module then peer, and each side keeps its own minimum, which may come from different rounds.
    double m = 1e300, p = 1e300;
    for (int i = 0; i < 3; ++i) {
        m = std::min(m, seconds(module));
        p = std::min(p, seconds(peer));
    }
    return {m, p};
}

// A smooth picture with some noise, as photographs have.
Array makeImage() {
    const size_t dims[3] = {kRows, kCols, kChannels};
    Array a(krCreateNumericArray_730(3, dims, krUINT8_CLASS, krREAL));
    // The loops below run channel, then column, then row, which is the array's column-major order,
    // so p only has to advance by one.
    auto* p = static_cast<uint8_t*>(krGetData(a.get()));
    // A fixed seed gives the same picture in every run, and the unsigned arithmetic wraps without
    // undefined behaviour.
    uint32_t state = 1;
    for (int c = 0; c < kChannels; ++c)
        for (int k = 0; k < kCols; ++k)
            for (int r = 0; r < kRows; ++r) {
                state = state * 1664525u + 1013904223u;
                // The top three bits of state add noise of 0 to 7, so v stays between 68 and 195
                // and the clamp is only a guard for other amplitudes.
                const double v = 128 + 60 * std::sin(r * 0.01 * (c + 1)) * std::cos(k * 0.013) + double(state >> 29);
                *p++ = uint8_t(std::clamp(v, 0.0, 255.0));
            }
    return a;
}

// ------------------------------------------------------- OpenJPEG directly
// The peer converts between the column-major array and OpenJPEG's
// row-major planes as a careful caller would: in blocks, so that the
// strided side stays in cache.
template <class Visit>
void inBlocks(size_t rows, size_t cols, Visit visit) {
    // Visits each (r, k) pair exactly once, in tiles of 64 x 64; the minima below cut the last
    // tiles short when a side is no multiple of 64. Within a tile the inner loop follows a column,
    // contiguous in the array and strided in OpenJPEG's plane.
    constexpr size_t block = 64;
    for (size_t r0 = 0; r0 < rows; r0 += block)
        for (size_t k0 = 0; k0 < cols; k0 += block) {
            const size_t r1 = std::min(rows, r0 + block), k1 = std::min(cols, k0 + block);
            for (size_t k = k0; k < k1; ++k)
                for (size_t r = r0; r < r1; ++r) visit(r, k);
        }
}

OPJ_SIZE_T fileWrite(void* b, OPJ_SIZE_T n, void* f) { return std::fwrite(b, 1, n, static_cast<FILE*>(f)); }
OPJ_SIZE_T fileRead(void* b, OPJ_SIZE_T n, void* f) {
    const size_t got = std::fread(b, 1, n, static_cast<FILE*>(f));
    // OpenJPEG takes -1, not 0, as the end of the stream, so an empty read has to be translated.
    return got ? got : OPJ_SIZE_T(-1);
}
OPJ_OFF_T fileSkip(OPJ_OFF_T n, void* f) { return std::fseek(static_cast<FILE*>(f), long(n), SEEK_CUR) == 0 ? n : -1; }
OPJ_BOOL fileSeek(OPJ_OFF_T n, void* f) { return std::fseek(static_cast<FILE*>(f), long(n), SEEK_SET) == 0; }

opj_stream_t* fileStream(FILE* f, bool input) {
    opj_stream_t* s = opj_stream_create(1 << 20, input);
    // The null destructor leaves the FILE with the caller, which closes it after destroying the
    // stream that still refers to it.
    opj_stream_set_user_data(s, f, nullptr);
    if (input) {
        opj_stream_set_read_function(s, fileRead);
    } else {
        opj_stream_set_write_function(s, fileWrite);
    }
    opj_stream_set_skip_function(s, fileSkip);
    opj_stream_set_seek_function(s, fileSeek);
    return s;
}

// Takes the array all the way to a closed file, so the conversion to planes and the file writing
// count in the peer's time as they do in the module's. A rate of 0 means lossless; a larger one is
// the compression ratio asked for.
void directEncode(const krArray* image, const fs::path& file, int threads, double rate) {
    opj_image_cmptparm_t parts[kChannels];
    std::memset(parts, 0, sizeof parts);
    for (auto& p : parts) p.dx = p.dy = 1, p.w = kCols, p.h = kRows, p.prec = 8, p.sgnd = 0;
    opj_image_t* im = opj_image_create(kChannels, parts, OPJ_CLRSPC_SRGB);
    // opj_image_create sets up the components but not the image's own extent, which the encoder
    // reads from here; x0 and y0 stay 0.
    im->x1 = kCols, im->y1 = kRows;
    const auto* src = static_cast<const uint8_t*>(krGetData(image));
    for (int c = 0; c < kChannels; ++c) {
        const uint8_t* plane = src + size_t(c) * kRows * kCols;
        OPJ_INT32* data = im->comps[c].data;
        // Transposes one plane: for r = 1, k = 2 the sample goes from plane[8193] to data[4098].
        inBlocks(kRows, kCols, [&](size_t r, size_t k) { data[r * kCols + k] = plane[k * kRows + r]; });
    }
    opj_cparameters_t p;
    opj_set_default_encoder_parameters(&p);
    // OpenJPEG counts resolutions, which are one more than the decomposition levels: 8 levels give
    // 9.
    p.numresolution = kLevels + 1;
    p.tcp_numlayers = 1;
    p.tcp_rates[0] = float(rate);
    p.cp_disto_alloc = 1;
    // Lossy coding uses the irreversible wavelet; lossless needs the reversible one, or the
    // samples would not come back exactly.
    p.irreversible = rate > 0;
    p.tcp_mct = 1;
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    opj_setup_encoder(codec, &p, im);
    // The option list ends at the null pointer. It is handed over after opj_setup_encoder and
    // before opj_start_compress, which begins writing the headers.
    const char* tlm[] = {"TLM=YES", nullptr};
    opj_encoder_set_extra_options(codec, tlm);
    if (threads > 1) opj_codec_set_threads(codec, threads);
    FILE* f = std::fopen(file.c_str(), "wb");
    opj_stream_t* s = fileStream(f, false);
    opj_start_compress(codec, im, s);
    opj_encode(codec, s);
    opj_end_compress(codec, s);
    opj_stream_destroy(s);
    std::fclose(f);
    opj_destroy_codec(codec);
    opj_image_destroy(im);
}

// The mirror of directEncode, from file to column-major array. The caller owns the result and has
// to destroy it. No thread count is set here, unlike in directEncode.
krArray* directDecode(const fs::path& file) {
    FILE* f = std::fopen(file.c_str(), "rb");
    opj_stream_t* s = fileStream(f, true);
    // OpenJPEG works out the bytes left in the stream from this length and checks tile-part
    // lengths against them, so it has to be set before reading.
    opj_stream_set_user_data_length(s, fs::file_size(file));
    opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
    opj_dparameters_t p;
    opj_set_default_decoder_parameters(&p);
    opj_setup_decoder(codec, &p);
    opj_image_t* im = nullptr;
    opj_read_header(s, codec, &im);
    opj_decode(codec, s, im);
    opj_end_decompress(codec, s);
    const size_t dims[3] = {im->comps[0].h, im->comps[0].w, im->numcomps};
    // The array can start uninitialised because inBlocks writes every element, given that all
    // components have the size of the first, from which dims is taken.
    krArray* out = krCreateUninitNumericArray(3, dims, krUINT8_CLASS, krREAL);
    auto* dst = static_cast<uint8_t*>(krGetData(out));
    for (OPJ_UINT32 c = 0; c < im->numcomps; ++c) {
        const size_t rows = im->comps[c].h, cols = im->comps[c].w;
        const OPJ_INT32* data = im->comps[c].data;
        uint8_t* plane = dst + size_t(c) * rows * cols;
        inBlocks(rows, cols, [&](size_t r, size_t k) { plane[k * rows + r] = uint8_t(data[r * cols + k]); });
    }
    opj_image_destroy(im);
    opj_destroy_codec(codec);
    opj_stream_destroy(s);
    std::fclose(f);
    return out;
}

// Builds the module's write options to match directEncode: one quality layer, and a tile as large
// as the picture, since the peer sets no tile size and so codes a single tile. The 9 must equal
// the number of names.
krArray* options(const char* mode, double cratio) {
    const char* names[] = {"format", "mode", "cratio", "porder", "qlayers", "rlevels", "tilewidth", "tileheight", "comment"};
    krArray* o = krCreateStructMatrix_730(1, 1, 9, names);
    krSetField_730(o, 0, "format", krCreateString("j2c"));
    krSetField_730(o, 0, "mode", krCreateString(mode));
    krSetField_730(o, 0, "cratio", krCreateDoubleScalar(cratio));
    krSetField_730(o, 0, "porder", krCreateString("LRCP"));
    krSetField_730(o, 0, "qlayers", krCreateDoubleScalar(1));
    krSetField_730(o, 0, "rlevels", krCreateDoubleScalar(0));
    krSetField_730(o, 0, "tilewidth", krCreateDoubleScalar(kCols));
    krSetField_730(o, 0, "tileheight", krCreateDoubleScalar(kRows));
    krSetField_730(o, 0, "comment", krCreateCellMatrix_730(0, 0));
    return o;
}

// A 16 x 16 image's main header, then tile-parts of 14 bytes (start of
// tile-part and start of data alone) up to 160 MiB: 11 million of them.
// Read resiliently, the codestream is kept whole and walked before OpenJPEG
// refuses its first tile-part (read plainly, OpenJPEG refuses it at once),
// so the peer is what keeping it costs at least: reading the file whole.
void manyTileParts(Module& encoder, Module& decoder, const fs::path& dir) {
    const size_t dims[2] = {16, 16};
    Array grey(krCreateNumericArray_730(2, dims, krUINT8_CLASS, krREAL));
    const fs::path small = dir / "grey.j2c", many = dir / "many-tile-parts.j2c";
    Array smallName(krCreateString(small.c_str()));
    Array smallOptions(options("lossless", 1));
    if (!encoder.call(0, {grey.get(), smallName.get(), smallOptions.get()}).ok()) {
        std::printf("(module call failed)\n");
        return;
    }
    const auto readWhole = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string stream = readWhole(small);
    // Cuts the stream before its first tile-part and keeps the main header alone. The marker has
    // to be there: without it find returns npos and resize throws.
    stream.resize(stream.find("\xFF\x90"));
    // The explicit length keeps the zero bytes; built from the literal alone, the string would end
    // after two bytes.
    const std::string part("\xFF\x90\x00\x0A\x00\x00\x00\x00\x00\x0E\x00\x00\xFF\x93", 14);
    while (stream.size() < (size_t(160) << 20)) stream += part;
    // The loop stops at 160 MiB or just above, so these two bytes make the file strictly larger
    // than 160 MiB, which the peer's size test relies on.
    stream += "\xFF\xD9";
    std::ofstream(many, std::ios::binary).write(stream.data(), std::streamsize(stream.size()));
    // Asks for the memory back before the timing, so that the stream is not held alongside the
    // copies being measured.
    stream.clear();
    stream.shrink_to_fit();
    const char* fields[] = {"useResilientMode"};
    Array resilient(krCreateStructMatrix_730(1, 1, 1, fields));
    krSetField_730(resilient.get(), 0, "useResilientMode", krCreateLogicalScalar(true));
    Array name(krCreateString(many.c_str()));
    // Here success means that the module's call fails. Once this turns false, the short-circuit
    // skips the work on both sides, so the times of a row marked as unexpected tell nothing.
    bool refused = true;
    const auto [tm, tr] = bestInTurn(
        [&] { refused = refused && !decoder.call(1, {name.get(), resilient.get()}).ok(); },
        [&] { refused = refused && readWhole(many).size() > (size_t(160) << 20); });
    std::printf("%-28s %8d %12.3f %12.3f %8.3f  (peer: reading the file whole)%s\n", "decode many tile-parts", 1, tm,
                tr, tr / tm, refused ? "" : "  (the call did not end as expected)");
}

}  // namespace

// With the argument "movies", only the movie rows.
int main(int argc, char** argv) {
    // Line buffering shows each finished row at once, even when the output goes to a pipe or a
    // file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path dir = fs::temp_directory_path() / ("jp2_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    if (argc > 1 && std::strcmp(argv[1], "movies") == 0) {
        movieRows(KORVEL_BENCH_STAGE, dir);
        fs::remove_all(dir);
        return 0;
    }
    const fs::path bin = fs::path(KORVEL_BENCH_STAGE) / "bin/win32";
    auto encoder = Module::load(bin / "jp2encode.dll");
    auto decoder = Module::load(bin / "jp2decode.dll");
    Array image = makeImage();
    // hardware_concurrency may return 0 when the count is unknown.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // For this picture raw is 50331648 bytes, so the lossy target below is 5033164 - 520 = 5032644
    // bytes and the rate about 10.001.
    const double raw = double(kRows) * kCols * kChannels;
    // The writer's last-layer target for ratio 10 (reserve 4*1*1+4 = 8),
    // as a rate for OpenJPEG.
    const double lossyRate = raw / (std::floor(raw / 10) - 8 - 512);

    std::printf("JPEG 2000, %d x %d x %d uint8; best of 3 runs taken in turn; ratio = OpenJPEG time / module time (>= 0.95 wanted)\n",
                kRows, kCols, kChannels);
    std::printf("%-28s %8s %12s %12s %8s\n", "case", "threads", "module s", "openjpeg s", "ratio");
    // The module is given mode and cratio, the peer only rate, so the two have to describe the
    // same coding.
    struct Mode {
        const char* name;
        const char* mode;
        double cratio, rate;
    } modes[] = {{"lossless", "lossless", 1, 0}, {"lossy cratio 10", "lossy", 10, lossyRate}};
    for (const Mode& m : modes) {
        const fs::path viaModule = dir / "module.j2c", direct = dir / "direct.j2c";
        Array opts(options(m.mode, m.cratio));
        Array name(krCreateString(viaModule.c_str()));
        for (unsigned threads : {1u, std::min(cores, 4u)}) {
            // The module gets its thread count through the environment and the peer as an
            // argument, so this has to precede the timed calls. On a single-core machine both
            // passes use 1.
            setenv("KORVEL_COMPUTATIONAL_THREADS", std::to_string(threads).c_str(), 1);
            bool ok = true;
            const auto [tm, td] = bestInTurn([&] { ok = ok && encoder->call(0, {image.get(), name.get(), opts.get()}).ok(); },
                                             [&] { directEncode(image.get(), direct, int(threads), m.rate); });
            std::printf("%-28s %8u %12.3f %12.3f %8.3f%s\n", (std::string("encode ") + m.name).c_str(), threads, tm, td,
                        td / tm, ok ? "" : "  (module call failed)");
        }
        // Compares the files left by the last thread count; the decoding below reads the same two
        // files, each side its own.
        std::printf("%-28s %8s %12s %12s   (%ju vs %ju bytes)\n", "", "", "", "",
                    uintmax_t(fs::file_size(viaModule)), uintmax_t(fs::file_size(direct)));
        Array decodeOptions(krCreateStructMatrix_730(1, 1, 0, nullptr));
        bool same = true;
        const auto [tm, td] = bestInTurn(
            [&] {
                // The result is destroyed inside the timed function, as the peer's array is, so
                // both times include the release. The call comes before the test of same, so it
                // runs even after a failure.
                auto r = decoder->call(1, {name.get(), decodeOptions.get()});
                same = same && r.ok();
            },
            [&] { krDestroyArray(directDecode(direct)); });
        std::printf("%-28s %8d %12.3f %12.3f %8.3f%s\n", (std::string("decode ") + m.name).c_str(), 1, tm, td, td / tm,
                    same ? "" : "  (module call failed)");
    }
    manyTileParts(*encoder, *decoder, dir);
    movieRows(KORVEL_BENCH_STAGE, dir);
    fs::remove_all(dir);
    return 0;
}
