// jp2decode and jp2encode under a limit of the process's own (ulimit -v or
// -d, as batch schedulers and containers set them): work the memory left
// could never hold ends in the module's out-of-memory error, naming the
// limit, before OpenJPEG decodes a tile or the kit lays out an image to
// code, and coding that fits the data but not a thread for every core
// runs on fewer threads.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openjpeg.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "host.h"
#include "test_support.h"

using namespace std::string_literals;

namespace {

// Every decode OpenJPEG is asked for and every image laid out for it to
// code, counted in front of the library (the test's link exports these
// names, so the kit's calls reach them first).
std::atomic<int> decodes{0}, imagesLaidOut{0};

template <typename Function>
Function openjpeg(const char* name) {
    void* next = ::dlsym(RTLD_NEXT, name);
    if (!next) {
        // The library is the kit's, loaded with the module.
        void* library = ::dlopen("libopenjp2.so.7", RTLD_LAZY | RTLD_NOLOAD);
        next = library ? ::dlsym(library, name) : nullptr;
    }
    if (!next) std::abort();
    return reinterpret_cast<Function>(next);
}

}  // namespace

extern "C" OPJ_BOOL OPJ_CALLCONV opj_decode(opj_codec_t* codec, opj_stream_t* stream, opj_image_t* image) {
    ++decodes;
    static const auto real = openjpeg<OPJ_BOOL(OPJ_CALLCONV*)(opj_codec_t*, opj_stream_t*, opj_image_t*)>("opj_decode");
    return real(codec, stream, image);
}

extern "C" opj_image_t* OPJ_CALLCONV opj_image_create(OPJ_UINT32 components, opj_image_cmptparm_t* parameters,
                                                      OPJ_COLOR_SPACE space) {
    ++imagesLaidOut;
    static const auto real = openjpeg<opj_image_t*(OPJ_CALLCONV*)(OPJ_UINT32, opj_image_cmptparm_t*, OPJ_COLOR_SPACE)>(
        "opj_image_create");
    return real(components, parameters, space);
}

namespace {

namespace fs = std::filesystem;
using korvel::host::Array;
using korvel::host::CallResult;
using korvel::host::Module;

std::string u32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string u16(unsigned v) { return {char(v >> 8), char(v)}; }
std::string segment(unsigned marker, const std::string& body) { return u16(marker) + u16(unsigned(body.size() + 2)) + body; }

// A codestream of a few hundred bytes for an image of side x side x 3
// 8-bit samples in one tile, every packet empty (a grey image): decoding it
// holds 4 bytes a sample in the codec, and the output array 1 more.
std::string emptyImage(uint32_t side) {
    std::string siz = u16(0) + u32(side) + u32(side) + u32(0) + u32(0) + u32(side) + u32(side) + u32(0) + u32(0) + u16(3);
    for (int c = 0; c < 3; ++c) siz += "\x07\x01\x01"s;
    const std::string cod = "\x00\x00"s + u16(1) + "\x00"s + "\x00\x04\x04\x00\x01"s;
    const std::string packets(3, '\0');
    return "\xFF\x4F"s + segment(0xFF51, siz) + segment(0xFF52, cod) + segment(0xFF5C, "\x40\x40"s) + u16(0xFF90) +
           u16(10) + u16(0) + u32(uint32_t(14 + packets.size())) + "\x00\x01"s + "\xFF\x93"s + packets + "\xFF\xD9"s;
}

// A limit of the process's own at what it holds now and `more` bytes.
struct Limit {
    const char* label;
    int resource;
    const char* named;  // how a refusal names what is left
};
const Limit kLimits[] = {
    {"ulimit -v", RLIMIT_AS, "the address space left to the process ("},
    {"ulimit -d", RLIMIT_DATA, "the data size left to the process ("},
};

bool limitTo(const Limit& limit, std::size_t more) {
    std::size_t pages[6] = {};
    std::ifstream statm("/proc/self/statm");
    for (std::size_t& p : pages) statm >> p;
    const std::size_t held = (limit.resource == RLIMIT_AS ? pages[0] : pages[5]) * std::size_t(sysconf(_SC_PAGESIZE));
    const rlimit cap{rlim_t(held + more), RLIM_INFINITY};
    return held > 0 && setrlimit(limit.resource, &cap) == 0;
}

Array text(const std::string& s) { return Array(krCreateString(s.c_str())); }

Array noOptions() { return Array(krCreateStructMatrix_730(1, 1, 0, nullptr)); }

// An RGB image of 8-bit ramps.
Array rampImage(std::size_t side) {
    const std::size_t dims[] = {side, side, 3};
    Array image(krCreateNumericArray_730(3, dims, krUINT8_CLASS, krREAL));
    auto* samples = static_cast<uint8_t*>(krGetData(image.get()));
    for (std::size_t i = 0; i < side * side * 3; ++i) samples[i] = uint8_t(i % side + i / (side * side) * 40);
    return image;
}

class Jp2MemoryLimits : public ::testing::Test {
protected:
    void SetUp() override {
        // Limits of the process's own count the address space the
        // sanitizer's shadow reserves (terabytes), so no child can be held
        // to a few hundred megabytes beyond it; the answer that the modules
        // measure against is tested with supplied limits in the platform
        // tests.
        if (!korvel::test::kAddressSpaceCanBeCapped)
            GTEST_SKIP() << "AddressSanitizer's shadow memory counts against an address-space or data limit";
        encoder = Module::load(korvel::test::stageBin() / "jp2encode.dll");
        decoder = Module::load(korvel::test::stageBin() / "jp2decode.dll");
    }
    CallResult decode(const fs::path& file, bool resilient) {
        const char* field = "useResilientMode";
        Array options(krCreateStructMatrix_730(1, 1, 1, &field));
        krSetField_730(options.get(), 0, field, krCreateLogicalScalar(resilient));
        return decoder->call(1, {text(file.string()).get(), options.get()});
    }
    CallResult encode(const krArray* image, const fs::path& file) {
        return encoder->call(0, {image, text(file.string()).get(), noOptions().get()});
    }

    std::unique_ptr<Module> encoder, decoder;
    korvel::test::TempDir dir;
};

// A 10240 x 10240 RGB codestream of 300 bytes decodes to 1.6 GB; with 512
// MiB left it is refused before OpenJPEG decodes anything, plain and
// resilient, where OpenJPEG would fail to allocate the tile part way and
// say "Size of tile data exceeds system limits".
TEST_F(Jp2MemoryLimits, DecodeBeyondTheLimitIsOutOfMemoryBeforeATileIsDecoded) {
    const fs::path file = dir / "grey.j2c";
    korvel::test::writeFile(file, emptyImage(10240));
    for (const Limit& limit : kLimits)
        for (const bool resilient : {false, true}) {
            const std::string label = limit.label + (resilient ? ", resilient"s : ", plain"s);
            const korvel::test::ProcessResult child = korvel::test::runInChild(
                [&] {
                    if (!limitTo(limit, std::size_t(512) << 20)) return 4;
                    const CallResult r = decode(file, resilient);
                    std::printf("%s\n%d decodes\n", r.ok() ? "decoded" : (r.error->identifier + ": " + r.error->message).c_str(),
                                decodes.load());
                    return r.ok() ? 3 : 0;
                });
            ASSERT_EQ(child.exitCode, 0) << label << ":\n" << child.out << child.err;
            EXPECT_EQ(child.out.rfind("KORVEL:jp2decode:outOfMemory: Decoding the image takes about ", 0), 0u)
                << label << ": " << child.out;
            EXPECT_NE(child.out.find("more than "s + limit.named), std::string::npos) << label << ": " << child.out;
            EXPECT_NE(child.out.find("\n0 decodes"), std::string::npos) << label << ": " << child.out;
        }
}

// Coding a 2048 x 2048 RGB image takes about 148 MB; with 64 MiB left it is
// refused before the kit lays out the image to code (where the kit or
// OpenJPEG would fail part way with a library error), and nothing is left
// where the file would go. With 250 MiB left, which holds the data and one
// thread's stack and malloc arena but not eight, the image is coded on
// fewer threads and reads back whole.
TEST_F(Jp2MemoryLimits, EncodeBeyondTheLimitIsOutOfMemoryBeforeTheImageIsLaidOut) {
    const Array image = rampImage(2048);
    for (const Limit& limit : kLimits) {
        const fs::path refused = dir / (std::string("refused-") + std::to_string(limit.resource) + ".j2c");
        const korvel::test::ProcessResult child = korvel::test::runInChild(
            [&] {
                if (!limitTo(limit, std::size_t(64) << 20)) return 4;
                const CallResult r = encode(image.get(), refused);
                std::printf("%s\n%d images laid out\n",
                            r.ok() ? "coded" : (r.error->identifier + ": " + r.error->message).c_str(), imagesLaidOut.load());
                return r.ok() ? 3 : 0;
            });
        ASSERT_EQ(child.exitCode, 0) << limit.label << ":\n" << child.out << child.err;
        EXPECT_EQ(child.out.rfind("KORVEL:jp2encode:outOfMemory: Coding the image takes about ", 0), 0u)
            << limit.label << ": " << child.out;
        EXPECT_NE(child.out.find("more than "s + limit.named), std::string::npos) << limit.label << ": " << child.out;
        EXPECT_NE(child.out.find("\n0 images laid out"), std::string::npos) << limit.label << ": " << child.out;
        EXPECT_TRUE(fs::is_empty(dir.path())) << limit.label;

        const fs::path coded = dir / (std::string("coded-") + std::to_string(limit.resource) + ".j2c");
        const korvel::test::ProcessResult fewer = korvel::test::runInChild(
            [&] {
                ::setenv("KORVEL_COMPUTATIONAL_THREADS", "8", 1);
                if (!limitTo(limit, std::size_t(250) << 20)) return 4;
                const CallResult r = encode(image.get(), coded);
                std::printf("%s\n", r.ok() ? "coded" : (r.error->identifier + ": " + r.error->message).c_str());
                return r.ok() ? 0 : 3;
            });
        ASSERT_EQ(fewer.exitCode, 0) << limit.label << ":\n" << fewer.out << fewer.err;
        const CallResult back = decode(coded, false);
        ASSERT_TRUE(back.ok()) << back.error->message;
        ASSERT_EQ(krGetNumberOfElements(back.output(0)), krGetNumberOfElements(image.get()));
        EXPECT_EQ(std::memcmp(krGetData(back.output(0)), krGetData(image.get()), krGetNumberOfElements(image.get())), 0)
            << limit.label;
        fs::remove(coded);
    }
}

// A control group (a container's limit) counts what the process freed but
// its allocator keeps as the group's own until it is given back: a decode
// that fits is not refused because an earlier one left freed heap behind.
// One 2048 x 2048 x 3 image decoded three times in one child of a group of
// 120 MiB (a decode holds some 70 MiB at its peak), each whole and alike.
TEST(Jp2MemoryGroup, OneImageDecodedThreeTimesInOneProcessUnderAGroupLimit) {
    if (korvel::test::kBuiltWithAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer's quarantine keeps up to 256 MiB of freed memory resident, past the group's limit";
    korvel::test::TempDir dir;
    auto encoder = Module::load(korvel::test::stageBin() / "jp2encode.dll");
    auto decoder = Module::load(korvel::test::stageBin() / "jp2decode.dll");
    const std::size_t side = 2048;
    const Array image = rampImage(side);
    const fs::path file = dir / "large.j2c";
    const CallResult coded = encoder->call(0, {image.get(), text(file.string()).get(), noOptions().get()});
    ASSERT_TRUE(coded.ok()) << coded.error->message;
    korvel::test::MemoryGroup group(std::size_t(120) << 20);
    if (!group.made()) GTEST_SKIP() << group.whyNot();
    const korvel::test::ProcessResult child = korvel::test::runInChild(
        [&] {
            if (!group.join()) return 2;
            const char* field = "useResilientMode";
            for (int k = 1; k <= 3; ++k) {
                Array options(krCreateStructMatrix_730(1, 1, 1, &field));
                krSetField_730(options.get(), 0, field, krCreateLogicalScalar(false));
                const CallResult r = decoder->call(1, {text(file.string()).get(), options.get()});
                if (!r.ok()) {
                    std::printf("decode %d: %s: %s\n", k, r.error->identifier.c_str(), r.error->message.c_str());
                    return 3;
                }
                if (krGetNumberOfElements(r.output(0)) != side * side * 3 ||
                    std::memcmp(krGetData(r.output(0)), krGetData(image.get()), side * side * 3) != 0)
                    return 4;
            }
            std::printf("group peak %zu bytes\n", group.peakBytes());
            return 0;
        });
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

}  // namespace
