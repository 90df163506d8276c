// The TIFF module against libtiff called directly: a 4096 x 4096 RGB image
// of 8-bit samples written and read as strips (64 rows) and as tiles
// (256 x 256), uncompressed and with LZW. The module's figures include its
// conversion between the environment's column-major arrays and libtiff's
// interleaved blocks; the arrays it is given are made before timing. Both
// sides do the same output work: every block lands in memory the caller
// gets (libtiff's one reused buffer; the module's result arrays, whose
// memory the array library hands out again warm, so neither side faults in
// fresh pages per block), after a warm-up, in alternating trials.
//
// "alone" measures the conversion by itself against a copy of the same
// bytes, for each register width this processor runs.
#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "block_transpose.h"
#include "host.h"

using korvel::host::Array;
using korvel::host::Module;

namespace {

constexpr uint32_t kSize = 4096, kRows = 64, kTile = 256;

struct Shape {
    bool tiled;
    uint16_t compression;
    const char* name;
    uint32_t blockWidth() const { return tiled ? kTile : kSize; }
    uint32_t blockHeight() const { return tiled ? kTile : kRows; }
    uint32_t blocks() const { return (kSize / blockWidth()) * (kSize / blockHeight()); }
};

uint8_t sample(uint32_t row, uint32_t column, uint32_t k) {
    return static_cast<uint8_t>((row * 7 + column * 3 + k * 101 + (row * column >> 9)) & 0xFF);
}

// Block b of the image, interleaved row-major as libtiff takes it.
std::vector<uint8_t> interleavedBlock(const Shape& s, uint32_t b) {
    const uint32_t across = kSize / s.blockWidth();
    const uint32_t r0 = b / across * s.blockHeight(), c0 = b % across * s.blockWidth();
    std::vector<uint8_t> out(std::size_t{s.blockWidth()} * s.blockHeight() * 3);
    std::size_t p = 0;
    for (uint32_t i = 0; i < s.blockHeight(); ++i)
        for (uint32_t j = 0; j < s.blockWidth(); ++j)
            for (uint32_t k = 0; k < 3; ++k) out[p++] = sample(r0 + i, c0 + j, k);
    return out;
}

// The same block as an n-by-m-by-3 uint8 array.
Array arrayBlock(const Shape& s, uint32_t b) {
    const uint32_t across = kSize / s.blockWidth();
    const uint32_t r0 = b / across * s.blockHeight(), c0 = b % across * s.blockWidth();
    const size_t n = s.blockHeight(), m = s.blockWidth(), dims[3] = {n, m, 3};
    Array a(krCreateNumericArray_730(3, dims, krUINT8_CLASS, krREAL));
    uint8_t* d = static_cast<uint8_t*>(krGetData(a.get()));
    for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t j = 0; j < m; ++j)
            for (uint32_t i = 0; i < n; ++i) d[i + j * n + k * n * m] = sample(r0 + i, c0 + j, k);
    return a;
}

void setLayout(TIFF* tif, const Shape& s) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSize);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSize);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
    if (s.tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, kTile);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kRows);
    }
}

void writeDirect(const std::string& path, const Shape& s, const std::vector<std::vector<uint8_t>>& blocks) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    setLayout(tif, s);
    for (uint32_t b = 0; b < s.blocks(); ++b) {
        void* data = const_cast<uint8_t*>(blocks[b].data());
        const tmsize_t size = static_cast<tmsize_t>(blocks[b].size());
        if (s.tiled) TIFFWriteEncodedTile(tif, b, data, size);
        else TIFFWriteEncodedStrip(tif, b, data, size);
    }
    TIFFClose(tif);
}

std::size_t readDirect(const std::string& path, const Shape& s) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    std::vector<uint8_t> buffer(s.tiled ? TIFFTileSize(tif) : TIFFStripSize(tif));
    std::size_t sum = 0;
    for (uint32_t b = 0; b < s.blocks(); ++b) {
        if (s.tiled) TIFFReadEncodedTile(tif, b, buffer.data(), static_cast<tmsize_t>(buffer.size()));
        else TIFFReadEncodedStrip(tif, b, buffer.data(), -1);
        sum += buffer[b % buffer.size()];
    }
    TIFFClose(tif);
    return sum;
}

class ModuleRun {
public:
    explicit ModuleRun(Module& m) : module_(m) {}
    Array call(const char* command, std::vector<const krArray*> args, int nlhs = 1) {
        Array name(krCreateString(command));
        args.insert(args.begin(), name.get());
        auto r = module_.call(nlhs, args);
        if (!r.ok()) {
            std::fprintf(stderr, "%s: %s\n", r.error->identifier.c_str(), r.error->message.c_str());
            std::exit(1);
        }
        return r.outputs.empty() ? Array() : std::move(r.outputs[0]);
    }

private:
    Module& module_;
};

void writeModule(Module& m, const std::string& path, const Shape& s, const std::vector<Array>& blocks) {
    ModuleRun run(m);
    Array file(krCreateString(path.c_str())), mode(krCreateString("w"));
    Array id = run.call("open", {file.get(), mode.get()});
    const std::vector<std::pair<double, double>> tags = {
        {256, kSize}, {257, kSize}, {262, 2}, {258, 8}, {277, 3}, {284, 1}, {259, s.compression},
        {s.tiled ? 322.0 : 278.0, s.tiled ? kTile : kRows}, {323, kTile}};
    for (const auto& [tag, value] : tags) {
        if (tag == 323 && !s.tiled) continue;
        Array t(krCreateDoubleScalar(tag)), v(krCreateDoubleScalar(value));
        run.call("setField", {id.get(), t.get(), v.get()}, 0);
    }
    for (uint32_t b = 0; b < s.blocks(); ++b) {
        Array n(krCreateDoubleScalar(b + 1));
        run.call(s.tiled ? "writeEncodedTile" : "writeEncodedStrip", {id.get(), n.get(), blocks[b].get()}, 0);
    }
    run.call("close", {id.get()}, 0);
}

std::size_t readModule(Module& m, const std::string& path, const Shape& s) {
    ModuleRun run(m);
    Array file(krCreateString(path.c_str())), mode(krCreateString("r"));
    Array id = run.call("open", {file.get(), mode.get()});
    std::size_t sum = 0;
    for (uint32_t b = 0; b < s.blocks(); ++b) {
        Array n(krCreateDoubleScalar(b + 1));
        Array block = run.call(s.tiled ? "readEncodedTile" : "readEncodedStrip", {id.get(), n.get()});
        sum += static_cast<uint8_t*>(krGetData(block.get()))[b];
    }
    run.call("close", {id.get()}, 0);
    return sum;
}

// The module's speed as a fraction of libtiff's (direct time / module
// time): the median of alternating trials and its range.
void printRow(const char* layout, const char* op, const korvel::bench::Comparison& c) {
    std::printf("%-16s %-6s %10.6f %10.6f %8.3f  [%5.3f-%5.3f] x%d\n", layout, op, c.rawSeconds, c.builtinSeconds,
                1 / c.ratio, 1 / c.ratioHigh, 1 / c.ratioLow, c.trials);
    std::fflush(stdout);
}

// The conversion alone against a copy of the same bytes, block after block
// through the whole image (the sources do not stay in cache), in both
// directions, with each square kernel.
template <typename Squares>
void transposeAlone(const Shape& s, const char* kernel) {
    using tiffgate::transpose::moveSamplesWith;
    const std::size_t n = s.blockHeight(), m = s.blockWidth(), bytes = n * m * 3;
    std::vector<std::vector<uint8_t>> blocks(s.blocks(), std::vector<uint8_t>(bytes, 1));
    std::vector<uint8_t> target(bytes);
    std::size_t b = 0;
    const auto next = [&]() -> std::vector<uint8_t>& { return blocks[b++ % blocks.size()]; };
    const auto toArray = [&] {
        moveSamplesWith<true, uint8_t, 3, Squares>(next().data(), m * 3, target.data(), n, m, 3, n, m * 3);
    };
    const auto toBlock = [&] {
        moveSamplesWith<false, uint8_t, 3, Squares>(target.data(), m * 3, next().data(), n, m, 3, n, m * 3);
    };
    const auto copy = [&] { std::memcpy(target.data(), next().data(), bytes); };
    const std::string name = std::string(s.tiled ? "tiles " : "strips ") + kernel;
    printRow(name.c_str(), "toArr", korvel::bench::compare(toArray, copy, 1.0));
    printRow(name.c_str(), "toBlk", korvel::bench::compare(toBlock, copy, 1.0));
}

}  // namespace

// An argument, if given, keeps only the layouts whose name contains it
// ("none", "LZW", "tiles"; the conversion alone goes with the uncompressed
// layouts, or by itself with "alone").
int main(int argc, char** argv) {
    const char* only = argc > 1 ? argv[1] : "";
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bench-tiff-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto module = Module::load(std::filesystem::path(KORVEL_BENCH_STAGE) / "bin/win32/tiffgate.dll");
    std::printf("TIFF 4096x4096 RGB uint8: module vs libtiff direct\n"
                "(median seconds of alternating trials after a warm-up; ratio = direct / module, median and range)\n");
    std::printf("%-16s %-6s %10s %10s %8s\n", "layout", "op", "libtiff", "module", "ratio");
    const Shape shapes[] = {{false, COMPRESSION_NONE, "strips, none"},
                            {true, COMPRESSION_NONE, "tiles, none"},
                            {false, COMPRESSION_LZW, "strips, LZW"},
                            {true, COMPRESSION_LZW, "tiles, LZW"}};
    constexpr double kBudgetSeconds = 3;
    for (const Shape& s : {shapes[0], shapes[1]}) {
        if (!std::strstr(s.name, only) && !std::strstr("alone", only)) continue;
        transposeAlone<tiffgate::transpose::Sse2Squares<uint8_t>>(s, "sse2");
        if (tiffgate::transpose::haveAvx2()) transposeAlone<tiffgate::transpose::Avx2Squares<uint8_t>>(s, "avx2");
    }
    for (const Shape& s : shapes) {
        if (!std::strstr(s.name, only)) continue;
        std::vector<std::vector<uint8_t>> raw;
        std::vector<Array> arrays;
        for (uint32_t b = 0; b < s.blocks(); ++b) {
            raw.push_back(interleavedBlock(s, b));
            arrays.push_back(arrayBlock(s, b));
        }
        const std::string direct = (dir / "direct.tif").string(), viaModule = (dir / "module.tif").string();
        printRow(s.name, "write",
                 korvel::bench::compare([&] { writeModule(*module, viaModule, s, arrays); },
                                        [&] { writeDirect(direct, s, raw); }, kBudgetSeconds));
        std::size_t sink = 0;
        printRow(s.name, "read",
                 korvel::bench::compare([&] { sink += readModule(*module, viaModule, s); },
                                        [&] { sink += readDirect(direct, s); }, kBudgetSeconds));
        if (sink == 1) std::printf(" ");
    }
    module.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
