// Time of writing and reading a 4096 x 4096 RGBA image (8 bits a sample)
// through the PNG module against libpng called directly with the same
// settings, measured in the same run. The module's figures include what it
// does beyond libpng: reordering the environment's column-major planes into
// rows and back, and the temporary file renamed into place.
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
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host.h"
#include "libkr.h"

namespace {

constexpr std::size_t kSide = 4096, kChannels = 4;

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

void writeDirect(const std::string& file, const std::vector<png_byte>& pixels) {
    FILE* f = std::fopen(file.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        std::fprintf(stderr, "libpng failed writing\n");
        std::exit(1);
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, kSide, kSide, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::size_t y = 0; y < kSide; ++y) {
        png_bytep row = const_cast<png_bytep>(pixels.data() + y * kSide * kChannels);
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
    return added;
}

}  // namespace

int main() {
    using korvel::host::Array;
    auto module = korvel::host::Module::load(std::string(KORVEL_BENCH_STAGE) + "/bin/win32/png.dll");
    const auto folder = std::filesystem::temp_directory_path() / ("png_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string viaModule = (folder / "module.png").string(), direct = (folder / "direct.png").string();

    // Smooth colour ramps with a little noise: compresses like a photograph.
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> noise(-3, 3);
    std::vector<png_byte> pixels(kSide * kSide * kChannels);
    const std::size_t dims[] = {kSide, kSide, kChannels};
    Array image(krCreateNumericArray_730(3, dims, krUINT8_CLASS, krREAL));
    auto* planes = static_cast<png_byte*>(krGetData(image.get()));
    for (std::size_t y = 0; y < kSide; ++y) {
        for (std::size_t x = 0; x < kSide; ++x) {
            for (std::size_t c = 0; c < kChannels; ++c) {
                const int base = c == 3 ? 255 - int((x + y) / 32) : int((x * (c + 1) + y * (3 - c)) / 32);
                const png_byte v = static_cast<png_byte>(std::clamp(base % 256 + noise(gen), 0, 255));
                pixels[(y * kSide + x) * kChannels + c] = v;
                planes[y + kSide * x + kSide * kSide * c] = v;
            }
        }
    }

    Array write = Array(krCreateString("write")), read = Array(krCreateString("read")),
          name = Array(krCreateString(viaModule.c_str())), type = Array(krCreateDoubleScalar(6)),
          depth = Array(krCreateDoubleScalar(8)), none = Array(krCreateString("none")),
          empty = Array(krCreateDoubleMatrix_730(0, 0, krREAL));
    std::vector<const krArray*> writeArgs = {write.get(), image.get(), empty.get(), name.get(), type.get(),
                                             depth.get()};
    writeArgs.resize(18, empty.get());

    const auto [moduleWrite, directWrite] = bestOfAlternating(
        4,
        [&] {
            auto r = module->call(0, writeArgs);
            if (!r.ok()) std::fprintf(stderr, "module write failed: %s\n", r.error->message.c_str());
        },
        [&] { writeDirect(direct, pixels); });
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
                std::uintmax_t(std::filesystem::file_size(viaModule)), std::uintmax_t(std::filesystem::file_size(direct)));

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
