// What reading a file of many small chunks costs: the work the file's bytes
// need, not a system call or a fresh inflater for every chunk, and memory for
// what info returns, not for every chunk of the file.
#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <fstream>
#include <string>

#include "png_test_support.h"

using namespace pngtest;
using korvel::test::runInChild;

namespace {

// Every inflater set up and every seek asked of the C library in this
// process, the module's and libpng's alike: both call zlib and the C
// library through their exported entries, which this program stands in
// front of (the test's link exports these names).
std::atomic<long> inflaterInits{0}, seeks{0};

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

enum class TextKind { plain, compressed, international, internationalCompressed };

// Appends a zlib stream of `text` in one stored block, as deflate leaves
// text it cannot shrink. Made by hand, a stream costs no compressor set up
// and torn down: for half a million texts those were most of what building
// the file took. An inflater reads it as it reads any other.
void appendStoredZlibStream(std::vector<std::uint8_t>& to, const std::string& text) {
    const auto length = static_cast<std::uint16_t>(text.size());
    const auto inverse = static_cast<std::uint16_t>(~length);
    to.insert(to.end(), {0x78, 0x01,  // deflate, a 32 KiB window; the header's check
                         0x01,        // the final block, stored
                         static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                         static_cast<std::uint8_t>(inverse), static_cast<std::uint8_t>(inverse >> 8)});
    to.insert(to.end(), text.begin(), text.end());
    const uLong check =
        adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    for (int shift = 24; shift >= 0; shift -= 8) to.push_back(static_cast<std::uint8_t>(check >> shift));
}

// A gray 8 x 2 image with `count` text chunks of the kind before its image
// data, keyed "k0", "k1", ... and holding "text 0", "text 1", ... They
// follow a private chunk longer than any buffer a reader would hold. One
// buffer holds each chunk's data in turn.
RawPng manyTexts(TextKind kind, int count) {
    RawPng png;
    png.header(8, 2, 8, 0);
    png.chunk("prIv", std::vector<std::uint8_t>(300'000, 'p'));
    const bool compressed = kind == TextKind::compressed || kind == TextKind::internationalCompressed;
    const char* const type = kind == TextKind::plain ? "tEXt" : kind == TextKind::compressed ? "zTXt" : "iTXt";
    std::vector<std::uint8_t> data;
    for (int i = 0; i < count; ++i) {
        const std::string key = "k" + std::to_string(i), value = "text " + std::to_string(i);
        data.assign(key.begin(), key.end());
        data.push_back(0);
        switch (kind) {
            case TextKind::plain: break;
            case TextKind::compressed: data.push_back(0); break;  // deflate
            case TextKind::international:
            case TextKind::internationalCompressed:
                data.insert(data.end(), {static_cast<std::uint8_t>(compressed ? 1 : 0), 0, 0, 0});  // no language
                break;
        }
        if (compressed) {
            appendStoredZlibStream(data, value);
        } else {
            data.insert(data.end(), value.begin(), value.end());
        }
        png.chunk(type, data);
    }
    png.grayData(8, 2);
    png.chunk("IEND", {});
    return png;
}

bool pngcheckPasses(const std::filesystem::path& file) {
    auto r = korvel::test::runProcess({"/usr/bin/pngcheck", "-q", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r.exitCode == 0;
}

// Whether info's other texts are the file's first texts, in its order:
// "k<i>" holding "text <i>" for i from 0, as many as libpng keeps of a
// file of more (its cache of a thousand chunks, less two), with libpng's
// one warning of the rest.
::testing::AssertionResult firstTextsInOrder(const CallResult& r) {
    constexpr std::size_t kTextsLibpngKeeps = 998;
    if (!r.ok()) return ::testing::AssertionFailure() << r.error->identifier << ": " << r.error->message;
    const krArray* other = krGetField_730(r.output(0), 0, "OtherText");
    if (!other || !krIsCell(other)) return ::testing::AssertionFailure() << "no OtherText";
    const std::size_t rows = krGetM(other);
    if (rows != kTextsLibpngKeeps) return ::testing::AssertionFailure() << rows << " texts";
    for (std::size_t i = 0; i < rows; ++i) {
        const std::string key = str(krGetCell_730(other, i)), value = str(krGetCell_730(other, rows + i));
        if (key != "k" + std::to_string(i) || value != "text " + std::to_string(i)) {
            return ::testing::AssertionFailure() << "row " << i << ": " << key << " = " << value;
        }
    }
    if (r.warnings.size() != 1 || r.warnings[0].message.find("no space in chunk cache") == std::string::npos) {
        return ::testing::AssertionFailure() << r.warnings.size() << " warnings";
    }
    return ::testing::AssertionSuccess() << rows << " texts";
}

// Starts the count of the most memory this process holds at once afresh
// from what it holds now, so that what was freed before (and is no longer
// resident) hides nothing that follows.
bool restartPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

}  // namespace

// Built with hidden symbols, this program names these for the module's
// libraries to find.
#define KORVEL_STANDS_IN __attribute__((visibility("default")))

extern "C" {
KORVEL_STANDS_IN int inflateInit_(z_streamp stream, const char* version, int size) {
    static const auto call = next<int (*)(z_streamp, const char*, int)>("inflateInit_");
    ++inflaterInits;
    return call(stream, version, size);
}
KORVEL_STANDS_IN int inflateInit2_(z_streamp stream, int windowBits, const char* version, int size) {
    static const auto call = next<int (*)(z_streamp, int, const char*, int)>("inflateInit2_");
    ++inflaterInits;
    return call(stream, windowBits, version, size);
}
KORVEL_STANDS_IN int fseek(FILE* file, long offset, int whence) {
    static const auto call = next<int (*)(FILE*, long, int)>("fseek");
    ++seeks;
    return call(file, offset, whence);
}
KORVEL_STANDS_IN int fseeko(FILE* file, off_t offset, int whence) {
    static const auto call = next<int (*)(FILE*, off_t, int)>("fseeko");
    ++seeks;
    return call(file, offset, whence);
}
KORVEL_STANDS_IN int fseeko64(FILE* file, off64_t offset, int whence) {
    static const auto call = next<int (*)(FILE*, off64_t, int)>("fseeko64");
    ++seeks;
    return call(file, offset, whence);
}
KORVEL_STANDS_IN void rewind(FILE* file) {
    static const auto call = next<void (*)(FILE*)>("rewind");
    ++seeks;
    call(file);
}
KORVEL_STANDS_IN off_t lseek(int fd, off_t offset, int whence) {
    static const auto call = next<off_t (*)(int, off_t, int)>("lseek");
    ++seeks;
    return call(fd, offset, whence);
}
KORVEL_STANDS_IN off64_t lseek64(int fd, off64_t offset, int whence) {
    static const auto call = next<off64_t (*)(int, off64_t, int)>("lseek64");
    ++seeks;
    return call(fd, offset, whence);
}
}

// info walks the chunks through one buffer and one inflater: no seek for a
// chunk, read system calls that follow the file's bytes (a few for every
// buffer's worth) and inflaters set up once, however many chunks hold the
// bytes. read walks the same chunks for what they claim, the same way.
TEST_F(PngModuleTest, ManySmallTextChunksCostReadsForTheBytesAndOneInflater) {
    constexpr int kChunks = 40'000;
    const std::pair<const char*, TextKind> kinds[] = {
        {"tEXt", TextKind::plain},
        {"zTXt", TextKind::compressed},
        {"iTXt", TextKind::international},
        {"iTXt compressed", TextKind::internationalCompressed},
    };
    for (const auto& [label, kind] : kinds) {
        SCOPED_TRACE(label);
        const auto file = dir / "many.png";
        manyTexts(kind, kChunks).save(file);
        ASSERT_TRUE(pngcheckPasses(file));
        auto r = runInChild([&] {
            const long readsBefore = korvel::test::readSystemCalls(), seeksBefore = seeks, initsBefore = inflaterInits;
            const CallResult i = info(file);
            const long reads = korvel::test::readSystemCalls() - readsBefore, infoSeeks = seeks - seeksBefore,
                       inits = inflaterInits - initsBefore;
            const auto texts = firstTextsInOrder(i);
            Array none = text("none");
            const long readsBeforeRead = korvel::test::readSystemCalls(), seeksBeforeRead = seeks;
            const CallResult rd = read(file, none.get());
            const long readReads = korvel::test::readSystemCalls() - readsBeforeRead, readSeeks = seeks - seeksBeforeRead;
            std::printf("info: %ld reads, %ld seeks, %ld inflaters, %s; read: %ld reads, %ld seeks\n", reads,
                        infoSeeks, inits, texts.message(), readReads, readSeeks);
            const bool few = reads >= 0 && (reads + infoSeeks) * 16 < kChunks &&
                             (readReads + readSeeks) * 16 < kChunks && inits <= 4;
            return texts && rd.ok() && few ? 0 : 1;
        });
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
}

// A file of half a million compressed texts (17 MB) costs info a few
// megabytes for the thousand texts libpng keeps and info returns (2 MB,
// 7 under the address sanitizer, whose quarantine holds on to what libpng
// frees while it gathers them), not 50 for a record of every chunk; in a
// child whose address space has room for little more where the build
// allows a cap, the resident growth judged in both.
TEST_F(PngModuleTest, ManyTextChunksCostMemoryForWhatInfoReturnsNotForEveryChunk) {
    constexpr int kChunks = 500'000;
    const auto file = dir / "manyz.png";
    manyTexts(TextKind::compressed, kChunks).save(file);
    ASSERT_TRUE(pngcheckPasses(file));
    auto r = runInChild([&] {
        Array option = text("info"), name = text(file.string());
        malloc_trim(0);  // memory freed by earlier tests would serve the call unseen
        korvel::test::limitAddressSpace(32L << 20);
        if (!restartPeakResident()) return 2;
        const long before = korvel::test::peakResidentBytes();
        const CallResult i = call(1, {option.get(), name.get()});
        const long grown = korvel::test::peakResidentBytes() - before;
        const auto texts = firstTextsInOrder(i);
        std::printf("grew %ld KiB, %s\n", grown >> 10, texts.message());
        return texts && grown < (16L << 20) ? 0 : 1;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}
