// Time of writing and reading a 4096 x 4096 RGBA image (8 bits a sample)
// through the PNG module against libpng called directly with the same
// settings, measured in the same run. The module's figures include what it
// does beyond libpng: reordering the environment's column-major planes into
// rows and back, and the temporary file renamed into place. Then writes of
// wide images (16 bits a sample, smooth ramps that deflate quickly), whose
// rows lie far apart in the environment's planes: 6000 x 6000 and 20000 x
// H, H the first argument (20000 when not given: 3.2 GB of image, held
// twice, once in each layout).
//
// Then info of files of many small zTXt chunks against libpng's
// png_read_info with its text handling, on the same file in the same run:
// processor time, and the peak resident memory each adds, measured in a
// child of its own. info does more than png_read_info (it walks the chunks
// first, counting what the compressed texts inflate to, and reads the
// image and the chunks after it), so the ratio shows what that costs.
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <malloc.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_children.h"
#include "host.h"
#include "libkr.h"

namespace {

constexpr std::size_t kChannels = 4;

// One RGBA image in both layouts: the rows libpng takes (16-bit samples in
// the machine's order, swapped by libpng as the module has it) and the
// environment's column-major planes the module takes.
struct TestImage {
    std::size_t width = 0, height = 0;
    int bitDepth = 8;
    std::vector<png_byte> rows;
    korvel::host::Array planes;
};

// Smooth colour ramps, with a little noise (compresses like a photograph)
// or without (deflate has least to do, so what the module adds shows most).
TestImage makeImage(std::size_t width, std::size_t height, int bitDepth, bool noisy) {
    TestImage im;
    im.width = width;
    im.height = height;
    im.bitDepth = bitDepth;
    const std::size_t bytes = bitDepth == 16 ? 2 : 1;
    im.rows.resize(width * height * kChannels * bytes);
    const std::size_t dims[] = {height, width, kChannels};
    im.planes = korvel::host::Array(
        krCreateNumericArray_730(3, dims, bitDepth == 16 ? krUINT16_CLASS : krUINT8_CLASS, krREAL));
    void* planes = krGetData(im.planes.get());
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> noise(noisy ? -3 : 0, noisy ? 3 : 0);
    const int top = bitDepth == 16 ? 65535 : 255, scale = bitDepth == 16 ? 1 : 32;
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            for (std::size_t c = 0; c < kChannels; ++c) {
                const std::size_t base = c == 3 ? top - (x + y) / scale % (top + 1) : (x * (c + 1) + y * (3 - c)) / scale;
                const int v = std::clamp(int(base % (top + 1)) + noise(gen), 0, top);
                const std::size_t row = (y * width + x) * kChannels + c, plane = y + height * x + height * width * c;
                if (bitDepth == 16) {
                    reinterpret_cast<png_uint_16*>(im.rows.data())[row] = png_uint_16(v);
                    static_cast<png_uint_16*>(planes)[plane] = png_uint_16(v);
                } else {
                    im.rows[row] = png_byte(v);
                    static_cast<png_byte*>(planes)[plane] = png_byte(v);
                }
            }
        }
    }
    return im;
}

// Processor time of the calling thread: both sides run on it alone, and on a
// shared machine its time is not swollen by the waits for a processor that
// wall-clock time would count.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Best times of the two, each run in turn with the other and each going
// first every other time, so that a busy spell of the machine and what one
// run leaves behind (freed memory, the file in the page cache) hit both
// alike.
template <class F, class G>
std::pair<double, double> bestOfAlternating(int trials, F&& first, G&& second) {
    auto seconds = [](auto& f) {
        const double start = threadSeconds();
        f();
        return threadSeconds() - start;
    };
    double a = 1e300, b = 1e300;
    for (int trial = 0; trial < trials; ++trial) {
        if (trial % 2 == 0) {
            a = std::min(a, seconds(first));
            b = std::min(b, seconds(second));
        } else {
            b = std::min(b, seconds(second));
            a = std::min(a, seconds(first));
        }
    }
    return {a, b};
}

void writeDirect(const std::string& file, const TestImage& im) {
    FILE* f = std::fopen(file.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        std::fprintf(stderr, "libpng failed writing\n");
        std::exit(1);
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(im.width), png_uint_32(im.height), im.bitDepth, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (im.bitDepth == 16) png_set_swap(png);
    const std::size_t rowBytes = im.width * kChannels * (im.bitDepth == 16 ? 2 : 1);
    for (std::size_t y = 0; y < im.height; ++y) {
        png_bytep row = const_cast<png_bytep>(im.rows.data() + y * rowBytes);
        png_write_rows(png, &row, 1);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// Into a new buffer each time, as the module makes a new array each time.
std::unique_ptr<png_byte[]> readDirect(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        std::fprintf(stderr, "libpng failed reading\n");
        std::exit(1);
    }
    png_init_io(png, f);
    png_read_info(png, info);
    png_read_update_info(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    std::unique_ptr<png_byte[]> pixels(new png_byte[rowBytes * png_get_image_height(png, info)]);
    std::vector<png_bytep> rows(png_get_image_height(png, info));
    for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = pixels.get() + y * rowBytes;
    png_read_image(png, rows.data());
    png_read_end(png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return pixels;
}

// A gray 8 x 2 image with `count` zTXt chunks before its image data, each
// a keyword and a few compressed letters: about 30 bytes a chunk.
void writeManyTexts(const std::string& file, int count) {
    std::vector<unsigned char> bytes = {137, 80, 78, 71, 13, 10, 26, 10};
    auto chunk = [&bytes](const char* type, const std::vector<unsigned char>& data) {
        const auto length = static_cast<std::uint32_t>(data.size());
        for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<unsigned char>(length >> s));
        const std::size_t start = bytes.size();
        bytes.insert(bytes.end(), type, type + 4);
        bytes.insert(bytes.end(), data.begin(), data.end());
        const auto crc = static_cast<std::uint32_t>(crc32(0, bytes.data() + start, static_cast<uInt>(bytes.size() - start)));
        for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<unsigned char>(crc >> s));
    };
    chunk("IHDR", {0, 0, 0, 8, 0, 0, 0, 2, 8, 0, 0, 0, 0});
    for (int i = 0; i < count; ++i) {
        const std::string key = "k" + std::to_string(i), value = "text " + std::to_string(i);
        uLongf size = compressBound(static_cast<uLong>(value.size()));
        std::vector<unsigned char> packed(size);
        compress(packed.data(), &size, reinterpret_cast<const Bytef*>(value.data()), static_cast<uLong>(value.size()));
        std::vector<unsigned char> data(key.begin(), key.end());
        data.insert(data.end(), {0, 0});
        data.insert(data.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(size));
        chunk("zTXt", data);
    }
    std::vector<unsigned char> raw(2 * 9, 0);  // two rows of filter 0 and eight samples
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> packed(size);
    compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    packed.resize(size);
    chunk("IDAT", packed);
    chunk("IEND", {});
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// libpng's header and texts, as an application reading a file's texts asks
// for them; gives the number of texts it kept.
int readInfoDirect(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, [](png_structp, png_const_charp) {});
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        std::fprintf(stderr, "libpng failed reading\n");
        std::exit(1);
    }
    png_set_benign_errors(png, 1);
    png_init_io(png, f);
    png_read_info(png, info);
    png_textp text = nullptr;
    const int texts = png_get_text(png, info, &text, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return texts;
}

// The most memory `run` adds to what a process holds, in a child of its own
// whose peak is counted afresh from the start of the run.
long peakResidentAdded(const std::function<void()>& run) {
    int pipe[2];
    if (::pipe(pipe) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        run();
        getrusage(RUSAGE_SELF, &after);
        const long added = (after.ru_maxrss - before.ru_maxrss) * 1024L;
        _exit(::write(pipe[1], &added, sizeof added) == sizeof added ? 0 : 1);
    }
    ::close(pipe[1]);
    long added = -1;
    if (::read(pipe[0], &added, sizeof added) != sizeof added) added = -1;
    ::close(pipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // The next row's timings meet this process as it was before the copy.
    korvel::bench::claimPagesAfterCopy();
    return added;
}

// Best processor times of writing `im` through the module and through
// libpng, in turn.
std::pair<double, double> compareWrites(korvel::host::Module& module, const TestImage& im, const std::string& viaModule,
                                        const std::string& direct, int trials) {
    using korvel::host::Array;
    Array write = Array(krCreateString("write")), name = Array(krCreateString(viaModule.c_str())),
          type = Array(krCreateDoubleScalar(6)), depth = Array(krCreateDoubleScalar(im.bitDepth)),
          empty = Array(krCreateDoubleMatrix_730(0, 0, krREAL));
    std::vector<const krArray*> args = {write.get(), im.planes.get(), empty.get(), name.get(), type.get(), depth.get()};
    args.resize(18, empty.get());
    return bestOfAlternating(
        trials,
        [&] {
            auto r = module.call(0, args);
            if (!r.ok()) std::fprintf(stderr, "module write failed: %s\n", r.error->message.c_str());
        },
        [&] { writeDirect(direct, im); });
}

}  // namespace

int main(int argc, char** argv) {
    using korvel::host::Array;
    auto module = korvel::host::Module::load(std::string(KORVEL_BENCH_STAGE) + "/bin/win32/png.dll");
    const auto folder = std::filesystem::temp_directory_path() / ("png_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string viaModule = (folder / "module.png").string(), direct = (folder / "direct.png").string();
    const std::size_t wideRows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;

    {
        const TestImage image = makeImage(4096, 4096, 8, true);
        const auto [moduleWrite, directWrite] = compareWrites(*module, image, viaModule, direct, 4);
        Array read = Array(krCreateString("read")), name = Array(krCreateString(viaModule.c_str())),
              none = Array(krCreateString("none"));
        // Both read the same file.
        const auto [moduleRead, directRead] = bestOfAlternating(
            9,
            [&] {
                auto r = module->call(1, {read.get(), name.get(), none.get()});
                if (!r.ok()) std::fprintf(stderr, "module read failed: %s\n", r.error->message.c_str());
            },
            [&] { readDirect(viaModule); });

        std::printf("PNG 4096 x 4096 RGBA, 8 bits (processor time, best of 4 writes and 9 reads, in turn)\n");
        std::printf("%-6s %12s %12s %18s\n", "", "module [s]", "libpng [s]", "libpng/module");
        std::printf("%-6s %12.3f %12.3f %17.3fx\n", "write", moduleWrite, directWrite, directWrite / moduleWrite);
        std::printf("%-6s %12.3f %12.3f %17.3fx\n", "read", moduleRead, directRead, directRead / moduleRead);
        std::printf("file sizes: module %ju bytes, libpng %ju bytes\n",
                    std::uintmax_t(std::filesystem::file_size(viaModule)),
                    std::uintmax_t(std::filesystem::file_size(direct)));
    }

    std::printf("\nPNG writes of wide RGBA images of smooth ramps, 16 bits (processor time, best of 2, in turn)\n");
    std::printf("%-16s %12s %12s %14s\n", "image", "module [s]", "libpng [s]", "module/libpng");
    std::vector<std::pair<std::size_t, std::size_t>> wide = {{6000, 6000}};
    if (wideRows > 0) wide.emplace_back(20000, wideRows);
    for (const auto& [width, height] : wide) {
        const TestImage image = makeImage(width, height, 16, false);
        const auto [moduleWrite, directWrite] = compareWrites(*module, image, viaModule, direct, 2);
        const std::string label = std::to_string(width) + " x " + std::to_string(height);
        std::printf("%-16s %12.3f %12.3f %13.3fx\n", label.c_str(), moduleWrite, directWrite, moduleWrite / directWrite);
        if (std::filesystem::file_size(viaModule) != std::filesystem::file_size(direct))
            std::printf("(files differ in size: module %ju bytes, libpng %ju bytes)\n",
                        std::uintmax_t(std::filesystem::file_size(viaModule)),
                        std::uintmax_t(std::filesystem::file_size(direct)));
    }
    std::fflush(stdout);
    std::printf("\nPNG info of many zTXt chunks against libpng's png_read_info with texts, same file\n");
    std::printf("(processor time, best of 3 in turn; peak resident added, each alone in a child)\n");
    std::printf("%10s %10s %12s %12s %13s %13s %13s\n", "chunks", "file [MB]", "module [s]", "libpng [s]",
                "module/libpng", "module [MiB]", "libpng [MiB]");
    Array info = Array(krCreateString("info"));
    for (const int chunks : {100'000, 1'000'000}) {
        const std::string many = (folder / "many.png").string();
        writeManyTexts(many, chunks);
        Array manyName = Array(krCreateString(many.c_str()));
        auto viaModule = [&] {
            auto r = module->call(1, {info.get(), manyName.get()});
            if (!r.ok()) std::fprintf(stderr, "module info failed: %s\n", r.error->message.c_str());
        };
        auto viaLibpng = [&] { readInfoDirect(many); };
        const auto [moduleInfo, directInfo] = bestOfAlternating(3, viaModule, viaLibpng);
        const long moduleResident = peakResidentAdded(viaModule), directResident = peakResidentAdded(viaLibpng);
        std::printf("%10d %10.1f %12.3f %12.3f %12.2fx %13.1f %13.1f\n", chunks,
                    double(std::filesystem::file_size(many)) / 1e6, moduleInfo, directInfo, moduleInfo / directInfo,
                    double(moduleResident) / (1 << 20), double(directResident) / (1 << 20));
    }
    std::filesystem::remove_all(folder);
    return 0;
}
