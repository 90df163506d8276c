// jp2encode (and jp2decode) as the environment calls them; files are
// checked with OpenJPEG's own tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "consistent_codestream.h"
#include "host.h"
#include "test_support.h"
#include "threads_created.h"
#include "writer_cases.h"

using namespace std::string_literals;

namespace {

namespace fs = std::filesystem;
using korvel::host::Array;
using korvel::host::CallResult;
using korvel::host::Module;
using korvel::test::readFile;
using korvel::test::runProcess;
using korvel::test::stageBin;
using korvel::test::TempDir;

Array makeString(const std::string& s) { return Array(krCreateString(s.c_str())); }

// Option values for makeOptions, which takes them over.
krArray* text(const std::string& s) { return krCreateString(s.c_str()); }
krArray* number(double v) { return krCreateDoubleScalar(v); }
krArray* cell(const std::vector<std::string>& texts) {
    krArray* c = krCreateCellMatrix_730(1, texts.size());
    for (size_t i = 0; i < texts.size(); ++i) krSetCell_730(c, i, krCreateString(texts[i].c_str()));
    return c;
}

using Fields = std::vector<std::pair<std::string, krArray*>>;

Fields resilientMode() { return {{"useResilientMode", krCreateLogicalScalar(true)}}; }

// A 1-by-1 structure of the given fields.
Array makeOptions(const Fields& fields) {
    std::vector<const char*> names;
    for (auto& f : fields) names.push_back(f.first.c_str());
    Array s(krCreateStructMatrix_730(1, 1, int(names.size()), names.data()));
    for (auto& f : fields) krSetField_730(s.get(), 0, f.first.c_str(), f.second);
    return s;
}

size_t sampleBytes(krClassID cls) { return cls == krINT16_CLASS || cls == krUINT16_CLASS ? 2 : 1; }

// An image whose samples run through the class's whole range, with both ends.
Array makeImage(krClassID cls, size_t rows, size_t cols, size_t channels) {
    const size_t dims[3] = {rows, cols, channels};
    Array a(cls == krLOGICAL_CLASS ? krCreateLogicalArray_730(channels == 1 ? 2 : 3, dims)
                                   : krCreateNumericArray_730(channels == 1 ? 2 : 3, dims, cls, krREAL));
    const size_t n = rows * cols * channels;
    auto* bytes = static_cast<uint8_t*>(krGetData(a.get()));
    uint32_t state = 12345;
    for (size_t i = 0; i < n; ++i) {
        state = state * 1103515245u + 12345u;
        const uint32_t v = (i % 7 == 0) ? 0xFFFFFFFFu : (i % 11 == 0 ? 0 : (state >> 8));
        if (cls == krLOGICAL_CLASS) {
            bytes[i] = (v >> 3) & 1;
        } else if (sampleBytes(cls) == 2) {
            std::memcpy(bytes + 2 * i, &v, 2);
        } else {
            bytes[i] = uint8_t(v);
        }
    }
    if (cls == krINT8_CLASS || cls == krINT16_CLASS) {  // the most negative value too
        bytes[sampleBytes(cls) - 1] = 0x80;
        if (sampleBytes(cls) == 2) bytes[0] = 0;
    }
    return a;
}

// One component as OpenJPEG's decoder writes it to a PGX file: 8-bit
// samples, rows in order.
struct Plane {
    int width = 0, height = 0;
    std::vector<int> samples;
    int at(int row, int col) const { return samples[size_t(row) * size_t(width) + size_t(col)]; }
};

Plane readPgx(const fs::path& file) {
    const std::string bytes = readFile(file);
    const size_t end = bytes.find('\n');
    std::istringstream header(bytes.substr(0, end));
    std::string magic, order, sign;
    int depth = 0;
    Plane p;
    header >> magic >> order >> sign >> depth >> p.width >> p.height;
    const size_t count = size_t(std::max(p.width, 0)) * size_t(std::max(p.height, 0));
    if (magic != "PG" || depth != 8 || end == std::string::npos || bytes.size() - end - 1 != count) {
        ADD_FAILURE() << "not an 8-bit PGX file: " << file << ": " << bytes.substr(0, end);
        return {};
    }
    for (size_t i = 0; i < count; ++i) p.samples.push_back(static_cast<unsigned char>(bytes[end + 1 + i]));
    return p;
}

std::vector<long> samples(const krArray* a);

class Jp2Modules : public ::testing::Test {
protected:
    void SetUp() override {
        encoder = Module::load(stageBin() / "jp2encode.dll");
        decoder = Module::load(stageBin() / "jp2decode.dll");
    }
    // jp2decode with "useResilientMode" false unless the fields give it.
    CallResult decode(const fs::path& file, Fields fields = {}) {
        bool resilient = false;
        for (auto& f : fields) resilient = resilient || f.first == "useResilientMode";
        if (!resilient) fields.emplace_back("useResilientMode", krCreateLogicalScalar(false));
        Array name = makeString(file.string());
        Array options = makeOptions(fields);
        return decoder->call(1, {name.get(), options.get()});
    }
    // A file made by OpenJPEG's own encoder from an input it reads.
    fs::path opjCompress(const std::string& input, const std::string& output, std::vector<std::string> args) {
        std::vector<std::string> argv = {"/usr/bin/opj_compress", "-i", (dir / input).string(), "-o", (dir / output).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = runProcess(argv);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return dir / output;
    }
    // OpenJPEG's own decoder's raw output for the file (see expectedRaw), or
    // nothing when it refuses the file.
    std::optional<std::string> opjDecompress(const fs::path& file, const std::vector<std::string>& args = {}) {
        const fs::path raw = dir / "opj.raw";
        fs::remove(raw);
        std::vector<std::string> argv = {"/usr/bin/opj_decompress", "-i", file.string(), "-o", raw.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        if (runProcess(argv).exitCode != 0 || !fs::exists(raw)) return std::nullopt;
        return readFile(raw);
    }
    // OpenJPEG's own decoder's components, each at its own size (none when
    // it refuses the file).
    std::vector<Plane> opjComponents(const fs::path& file, const std::vector<std::string>& args) {
        const auto component = [this](int c) { return dir / ("opj_" + std::to_string(c) + ".pgx"); };
        for (int c = 0; fs::exists(component(c)); ++c) fs::remove(component(c));
        std::vector<std::string> argv = {"/usr/bin/opj_decompress", "-i", file.string(), "-o", (dir / "opj.pgx").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<Plane> planes;
        if (runProcess(argv).exitCode != 0) return planes;
        for (int c = 0; fs::exists(component(c)); ++c) planes.push_back(readPgx(component(c)));
        return planes;
    }
    // Decodes the file in a child, where UBSan reads a logical result as the
    // array's own logical type: the class and the samples, column by column,
    // must be these.
    void expectDecodedInChild(const fs::path& file, krClassID cls, const std::vector<long>& expected) {
        const korvel::test::ProcessResult child = korvel::test::runInChild([&] {
            CallResult r = decode(file);
            if (!r.ok()) {
                std::printf("%s\n", r.error->message.c_str());
                return 2;
            }
            const krArray* image = r.output(0);
            if (krGetClassID(image) != cls) {
                std::printf("class %d\n", int(krGetClassID(image)));
                return 3;
            }
            std::vector<long> held = samples(image);
            if (cls == krLOGICAL_CLASS)
                for (size_t i = 0; i < held.size(); ++i) held[i] = krGetLogicals(image)[i] ? 1 : 0;
            for (long v : held) std::printf("%ld ", v);
            return held == expected ? 0 : 4;
        });
        EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    }
    CallResult encode(const krArray* image, const fs::path& file, const krArray* options) {
        Array name = makeString(file.string());
        return encoder->call(0, {image, name.get(), options});
    }
    static std::string dump(const fs::path& file, int flags = 0) {
        std::vector<std::string> argv = {"/usr/bin/opj_dump", "-i", file.string()};
        if (flags) argv.insert(argv.end(), {"-f", std::to_string(flags)});
        return runProcess(argv).out;
    }
    std::unique_ptr<Module> encoder, decoder;
    TempDir dir;
};

void expectError(const CallResult& r, const std::string& identifier) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->identifier, identifier) << r.error->message;
}

// OpenJPEG's decoder gives back exactly what was written (its raw output:
// component after component, rows in order, 16-bit samples little-endian).
std::string expectedRaw(const krArray* image) {
    const size_t* d = krGetDimensions_730(image);
    const size_t rows = d[0], cols = d[1], channels = krGetNumberOfDimensions_730(image) > 2 ? d[2] : 1;
    const size_t bytes = sampleBytes(krGetClassID(image));
    const auto* data = static_cast<const char*>(krGetData(image));
    std::string raw;
    for (size_t c = 0; c < channels; ++c)
        for (size_t r = 0; r < rows; ++r)
            for (size_t k = 0; k < cols; ++k) raw.append(data + bytes * (c * rows * cols + k * rows + r), bytes);
    return raw;
}

void expectSameArray(const krArray* got, const krArray* want) {
    ASSERT_EQ(krGetClassID(got), krGetClassID(want));
    const size_t channels = krGetNumberOfDimensions_730(want) > 2 ? krGetDimensions_730(want)[2] : 1;
    const size_t* g = krGetDimensions_730(got);
    ASSERT_EQ(krGetNumberOfElements(got), krGetNumberOfElements(want));
    EXPECT_EQ(g[0], krGetDimensions_730(want)[0]);
    EXPECT_EQ(g[1], krGetDimensions_730(want)[1]);
    if (channels > 1) {
        EXPECT_EQ(g[2], channels);
    }
    EXPECT_EQ(std::memcmp(krGetData(got), krGetData(want), krGetNumberOfElements(want) * krGetElementSize(want)), 0);
}

// The samples of a result as numbers, column-major.
std::vector<long> samples(const krArray* a) {
    std::vector<long> v;
    for (size_t i = 0; i < krGetNumberOfElements(a); ++i) {
        switch (krGetClassID(a)) {
            case krINT16_CLASS: v.push_back(static_cast<const int16_t*>(krGetData(a))[i]); break;
            case krUINT16_CLASS: v.push_back(static_cast<const uint16_t*>(krGetData(a))[i]); break;
            case krINT8_CLASS: v.push_back(static_cast<const int8_t*>(krGetData(a))[i]); break;
            default: v.push_back(static_cast<const uint8_t*>(krGetData(a))[i]); break;
        }
    }
    return v;
}

struct RoundTrip {
    krClassID cls;
    size_t channels;
    const char* format;
};

TEST_F(Jp2Modules, LosslessRoundTripsAreExactThroughOpenJpegAndTheReader) {
    const RoundTrip cases[] = {{krUINT8_CLASS, 1, "j2c"}, {krUINT8_CLASS, 3, "jp2"}, {krINT8_CLASS, 1, "jp2"},
                               {krINT8_CLASS, 3, "j2c"},  {krUINT16_CLASS, 3, "j2c"}, {krINT16_CLASS, 1, "jp2"},
                               {krLOGICAL_CLASS, 1, "j2c"}};
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(std::to_string(c.cls) + " x" + std::to_string(c.channels) + " " + c.format);
        Array image = makeImage(c.cls, 37, 53, c.channels);
        const fs::path file = dir / (std::string("rt.") + c.format);
        Array options = makeOptions({{"format", text(c.format)}, {"mode", text("lossless")},
                                     {"tilewidth", number(32)}, {"tileheight", number(16)}});
        CallResult r = encode(image.get(), file, options.get());
        ASSERT_TRUE(r.ok()) << r.error->message;
        EXPECT_EQ(opjDecompress(file), expectedRaw(image.get()));
        CallResult back = decode(file);
        ASSERT_TRUE(back.ok()) << back.error->message;
        expectSameArray(back.output(0), image.get());
        if (std::string(c.format) == "jp2") {
            EXPECT_EQ(readFile(file).substr(4, 8), std::string("jP  \r\n\x87\n"));
        }
    }
}

// Levels, layers, order, tiles, markers and comments as asked; a large
// image gets tile-part lengths, one empty comment warns once.
// OpenJPEG starts a pool of threads for each image it codes and ends it
// with the image: with eight computational threads, writing a 16 x 16
// image started eight threads, whose start and end took many times the
// coding. An image is coded on the threads its samples keep busy: a small
// one on the calling thread alone, one of 512 x 512 x 3 on threads (at most
// the eight), and it reads back as it was.
TEST_F(Jp2Modules, ImagesStartNoMoreThreadsThanTheirSamplesKeepBusy) {
    setenv("KORVEL_COMPUTATIONAL_THREADS", "8", 1);
    const struct {
        size_t side;
        long least, most;
    } cases[] = {{16, 0, 0}, {512, 2, 8}};
    for (const auto& c : cases) {
        Array image = makeImage(krUINT8_CLASS, c.side, c.side, 3);
        const fs::path file = dir / "threads.j2c";
        const long before = korvel::test::threadsCreated;
        ASSERT_TRUE(encode(image.get(), file, makeOptions({}).get()).ok());
        const long started = korvel::test::threadsCreated - before;
        EXPECT_GE(started, c.least) << c.side << " x " << c.side << " x 3";
        EXPECT_LE(started, c.most) << c.side << " x " << c.side << " x 3";
        CallResult r = decode(file);
        ASSERT_TRUE(r.ok());
        expectSameArray(r.output(0), image.get());
    }
    unsetenv("KORVEL_COMPUTATIONAL_THREADS");
}

TEST_F(Jp2Modules, CodestreamCarriesTheAskedParameters) {
    Array image = makeImage(krUINT8_CLASS, 2048, 2048, 1);
    const fs::path file = dir / "big.j2k";
    Array options = makeOptions({{"format", text("j2c")}, {"mode", text("lossy")},
                                 {"cratio", number(40)}, {"porder", text("rpcl")},
                                 {"qlayers", number(3)}, {"rlevels", number(4.7)},
                                 {"tilewidth", number(1000)}, {"tileheight", number(1024)},
                                 {"comment", cell({"first note", "", "second", ""})}});
    CallResult r = encode(image.get(), file, options.get());
    ASSERT_TRUE(r.ok()) << r.error->message;
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].identifier, "KORVEL:jp2encode:emptyComment");
    const std::string info = dump(file);
    EXPECT_NE(info.find("tdx=1000, tdy=1024"), std::string::npos) << info;
    EXPECT_NE(info.find("tw=3, th=2"), std::string::npos);
    EXPECT_NE(info.find("prg=0x2"), std::string::npos);
    EXPECT_NE(info.find("numlayers=3"), std::string::npos);
    EXPECT_NE(info.find("numresolutions=5"), std::string::npos);
    EXPECT_NE(info.find("qmfbid=0"), std::string::npos);  // irreversible
    const std::string markers = dump(file, 16);
    EXPECT_NE(markers.find("type=0xff55"), std::string::npos) << markers;
    const std::string bytes = readFile(file);
    EXPECT_NE(bytes.find("first note"), std::string::npos);
    EXPECT_NE(bytes.find("second"), std::string::npos);
    EXPECT_EQ(bytes.find("OpenJPEG"), std::string::npos);
    EXPECT_LE(bytes.size(), 2048u * 2048u / 40u);
    EXPECT_GT(bytes.size(), 2048u * 2048u / 80u);
}

TEST_F(Jp2Modules, SmallImagesAndDefaults) {
    struct Case {
        size_t rows, cols;
        double rlevels;
        const char* resolutions;
    } cases[] = {{20, 20, -1, "numresolutions=2"}, {100, 400, 0, "numresolutions=3"}, {300, 200, 0, "numresolutions=4"}};
    for (const Case& c : cases) {
        Array image = makeImage(krINT16_CLASS, c.rows, c.cols, 1);
        const fs::path file = dir / "levels.JP2";
        Array options = makeOptions({{"format", text("JP2")}, {"rlevels", number(c.rlevels)}});
        CallResult r = encode(image.get(), file, options.get());
        ASSERT_TRUE(r.ok()) << r.error->message;
        const std::string info = dump(file);
        EXPECT_NE(info.find(c.resolutions), std::string::npos) << c.rows << "x" << c.cols << info;
        EXPECT_NE(info.find("prec=16"), std::string::npos);
        EXPECT_NE(info.find("sgnd=1"), std::string::npos);
        EXPECT_EQ(dump(file, 16).find("type=0xff55"), std::string::npos);
    }
    // Options left out take their defaults: lossless, one layer, one tile.
    Array image = makeImage(krUINT8_CLASS, 30, 40, 3);
    Array none = makeOptions({});
    ASSERT_TRUE(encode(image.get(), dir / "plain.j2c", none.get()).ok());
    const std::string info = dump(dir / "plain.j2c");
    EXPECT_NE(info.find("numlayers=1"), std::string::npos);
    EXPECT_NE(info.find("tw=1, th=1"), std::string::npos);
    EXPECT_NE(info.find("qmfbid=1"), std::string::npos);
}

// The tile size asked for is recorded as it is, also where it is the
// image's own size or larger. OpenJPEG sizes a tile's room for compressed
// data from it: busy 1-bit content fits a tile larger than the image, and
// where it cannot fit, the writer says why.
TEST_F(Jp2Modules, TileSizesAsAskedAlsoBeyondTheImage) {
    Array image = makeImage(krUINT8_CLASS, 48, 64, 1);
    struct Case {
        double height, width;
        const char* tiles;
    } cases[] = {{48, 64, "tdx=64, tdy=48"}, {1024, 1024, "tdx=1024, tdy=1024"}, {100, 70, "tdx=70, tdy=100"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tiles);
        const fs::path file = dir / "tiles.j2c";
        Array options = makeOptions({{"tilewidth", number(c.width)}, {"tileheight", number(c.height)}});
        CallResult r = encode(image.get(), file, options.get());
        ASSERT_TRUE(r.ok()) << r.error->message;
        const std::string info = dump(file);
        EXPECT_NE(info.find(c.tiles), std::string::npos) << info;
        EXPECT_NE(info.find("tw=1, th=1"), std::string::npos);
        CallResult back = decode(file);
        ASSERT_TRUE(back.ok()) << back.error->message;
        expectSameArray(back.output(0), image.get());
    }
    Array bits = makeImage(krLOGICAL_CLASS, 256, 256, 1);
    const fs::path file = dir / "bits.j2c";
    Array large = makeOptions({{"mode", text("lossless")}, {"tilewidth", number(1024)}, {"tileheight", number(1024)}});
    CallResult r = encode(bits.get(), file, large.get());
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_NE(dump(file).find("tdx=1024, tdy=1024"), std::string::npos);
    EXPECT_EQ(opjDecompress(file), expectedRaw(bits.get()));
    Array own = makeOptions({{"mode", text("lossless")}, {"tilewidth", number(256)}, {"tileheight", number(256)}});
    r = encode(bits.get(), file, own.get());
    expectError(r, "KORVEL:jp2encode:libraryError");
    std::string why = r.error->message;  // broken into lines by the kit's formatter
    std::replace(why.begin(), why.end(), '\n', ' ');
    EXPECT_NE(why.find("the image is too busy for its bit depth"), std::string::npos) << why;
}

// Bad images and options are refused before the output file exists.
TEST_F(Jp2Modules, WriterRefusesBadInputWithoutCreatingTheFile) {
    const size_t fourD[4] = {4, 4, 1, 2};
    struct Case {
        Array image;
        std::vector<std::pair<std::string, double>> numbers;
        const char* identifier;
    };
    std::vector<Case> cases;
    cases.push_back({makeImage(krUINT8_CLASS, 8, 8, 1), {{"cratio", 2}}, "KORVEL:jp2encode:badCompressionRatio"});
    cases.push_back({makeImage(krUINT8_CLASS, 8, 8, 4), {}, "KORVEL:jp2encode:unsupportedNumChannels"});
    cases.push_back({Array(krCreateDoubleMatrix_730(8, 8, krREAL)), {}, "KORVEL:jp2encode:invalidInputImage"});
    cases.push_back({Array(krCreateNumericArray_730(4, fourD, krUINT8_CLASS, krREAL)), {}, "KORVEL:jp2encode:invalidImageNDims"});
    cases.push_back({makeImage(krUINT8_CLASS, 8, 8, 1), {{"tilewidth", 0}}, "KORVEL:jp2encode:invalidTileSize"});
    for (Case& c : cases) {
        Fields fields = {{"mode", text("lossless")}};
        for (auto& [name, value] : c.numbers) fields.emplace_back(name, number(value));
        Array options = makeOptions(fields);
        const fs::path file = dir / "refused.j2c";
        expectError(encode(c.image.get(), file, options.get()), c.identifier);
        EXPECT_FALSE(fs::exists(file)) << c.identifier;
    }
    const CallResult r = encode(cases[4].image.get(), dir / "no-such-folder" / "x.j2c", makeOptions({}).get());
    expectError(r, "KORVEL:jp2encode:libraryError");
    EXPECT_NE(r.error->message.find("Unable to open compressed data file"), std::string::npos);
    // More levels than the image can hold: the codec's refusal comes back as the kit's error.
    Array options = makeOptions({{"rlevels", number(12)}});
    expectError(encode(cases[4].image.get(), dir / "deep.j2c", options.get()), "KORVEL:jp2encode:libraryError");
}

// "porder" keeps its first 5 characters and "format" its first 4, each
// character whole: a progression order the kit does not know is named in
// its error as given, never with a character cut in two.
TEST_F(Jp2Modules, OptionTextsKeepWholeCharacters) {
    Array image = makeImage(krUINT8_CLASS, 8, 8, 1);
    const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC";
    const struct Case {
        std::string order, named;
    } cases[] = {{e + e + e, e + e + e}, {"lr" + euro + "pxyz", "LR" + euro + "PX"}, {e + e + e + e + e + e, e + e + e + e + e}};
    for (const Case& c : cases) {
        const CallResult r = encode(image.get(), dir / "order.j2c", makeOptions({{"porder", text(c.order)}}).get());
        expectError(r, "KORVEL:jp2encode:libraryError");
        EXPECT_EQ(r.error->message, "Illegal progression order (Corder) \"" + c.named + "\".");
    }
    // Four characters of a format: "jp2" and a fourth make a JP2 file.
    const fs::path file = dir / "formatted.j2c";
    ASSERT_TRUE(encode(image.get(), file, makeOptions({{"format", text("jp2" + e + "x")}}).get()).ok());
    EXPECT_EQ(readFile(file).substr(4, 4), "jP  ");
}

// A file name holding a NUL would name another file, and an unpaired
// surrogate has no UTF-8: both are refused before anything is read or
// written, and an option word holding a NUL matches no word.
TEST_F(Jp2Modules, FileNamesAndOptionWordsAreTakenWhole) {
    Array image = makeImage(krUINT8_CLASS, 8, 8, 1);
    const fs::path file = dir / "a.j2c";
    ASSERT_TRUE(encode(image.get(), file, makeOptions({}).get()).ok());
    const std::string sound = readFile(file);
    Array options = makeOptions({});
    for (const std::u16string& name : {file.u16string() + u'\0' + u"x", file.u16string() + u'\xD800'}) {
        Array bad = korvel::host::charArray(name);
        expectError(decoder->call(1, {bad.get(), options.get()}), "KORVEL:jp2decode:invalidFileName");
        expectError(encoder->call(0, {image.get(), bad.get(), options.get()}), "KORVEL:jp2encode:invalidFileName");
    }
    EXPECT_EQ(readFile(file), sound);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);

    // "lossy" cut at its NUL would have made a lossy file: the word is
    // whole, matches nothing, and the file is lossless like the default.
    const fs::path plain = dir / "plain.j2c";
    ASSERT_TRUE(encode(image.get(), plain, makeOptions({{"mode", korvel::host::charArray(u"lossy\0x"s).release()}}).get()).ok());
    EXPECT_EQ(readFile(plain), sound);
}

// The comment marker segments of a codestream's main header, whole.
std::vector<std::string> commentSegments(const std::string& cs) {
    std::vector<std::string> segments;
    for (size_t at = 2; at + 4 <= cs.size() && !(uint8_t(cs[at]) == 0xFF && uint8_t(cs[at + 1]) == 0x90);) {
        const size_t length = size_t(uint8_t(cs[at + 2])) << 8 | uint8_t(cs[at + 3]);
        if (uint8_t(cs[at + 1]) == 0x64) segments.push_back(cs.substr(at, 2 + length));
        at += 2 + length;
    }
    return segments;
}

// A comment marker of registration value 1 holds ISO 8859-15 text: the
// writer's segment is byte for byte what OpenJPEG's encoder writes for the
// same bytes, and OpenJPEG reads the file. A character without a byte there
// is refused before the file is touched.
TEST_F(Jp2Modules, CommentsAreLatinTextAsOpenJpegWritesThem) {
    const std::string latin9 = "Gr\xF6\xDF" "e \xA4 \xBC";
    std::string pgm = "P5\n16 8\n255\n";
    for (int i = 0; i < 16 * 8; ++i) pgm += char(i * 2);
    korvel::test::writeFile(dir / "in.pgm", pgm);
    const fs::path reference = opjCompress("in.pgm", "reference.j2k", {"-n", "2", "-C", latin9});
    const std::vector<std::string> expected = commentSegments(readFile(reference));
    ASSERT_EQ(expected.size(), 1u);
    ASSERT_EQ(expected[0], "\xFF\x64\x00"s + char(4 + latin9.size()) + "\x00\x01"s + latin9);

    Array image = makeImage(krUINT8_CLASS, 8, 16, 1);
    const fs::path file = dir / "commented.j2c";
    CallResult r = encode(image.get(), file,
                          makeOptions({{"format", text("j2c")}, {"comment", cell({"Größe € Œ", "plain"})}}).get());
    ASSERT_TRUE(r.ok()) << r.error->message;
    const std::vector<std::string> written = commentSegments(readFile(file));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], expected[0]);
    EXPECT_EQ(written[1], "\xFF\x64\x00\x09\x00\x01plain"s);
    EXPECT_NE(dump(file, 16).find("type=0xff64"), std::string::npos);
    EXPECT_EQ(opjDecompress(file), expectedRaw(image.get()));

    // Beyond ISO 8859-15: CJK, and the currency sign that Latin-9 gave up for the euro.
    for (const char* refused : {"日本", "¤"}) {
        SCOPED_TRACE(refused);
        const std::string before = readFile(file);
        const CallResult no =
            encode(image.get(), file, makeOptions({{"comment", cell({"fine", refused})}}).get());
        ASSERT_FALSE(no.ok());
        expectError(no, "KORVEL:jp2encode:invalidComment");
        EXPECT_NE(no.error->message.find("Comment 2 "), std::string::npos) << no.error->message;
        EXPECT_EQ(readFile(file), before);
    }
}

// ---------------------------------------------------------------- reader

// Samples for OpenJPEG's raw input: bytes, or 16-bit little-endian above 8
// bits; component after component, rows in order.
void writeRawl(const fs::path& file, const std::vector<int>& values, bool wide = true) {
    std::string bytes;
    for (int v : values) {
        bytes += char(v & 0xFF);
        if (wide) bytes += char((v >> 8) & 0xFF);
    }
    korvel::test::writeFile(file, bytes);
}

std::string u32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string u16(unsigned v) { return {char(v >> 8), char(v)}; }
std::string box(const char* type, const std::string& contents) { return u32(uint32_t(contents.size() + 8)) + type + contents; }
const std::string signatureBox = box("jP  ", "\r\n\x87\n");
const std::string fileTypeBox = box("ftyp", "jp2 " + u32(0) + "jp2 ");

// A JP2 file around a codestream with the given header boxes after the image header.
std::string jp2Around(const std::string& codestream, uint32_t rows, uint32_t cols, unsigned components,
                      const std::string& moreHeader) {
    const std::string ihdr = box("ihdr", u32(rows) + u32(cols) + u16(components) + "\x07\x07\x00\x00"s);
    const std::string colr = box("colr", "\x01\x00\x00"s + u32(16));
    return signatureBox + fileTypeBox + box("jp2h", ihdr + colr + moreHeader) + box("jp2c", codestream);
}

// Fixtures made by OpenJPEG's encoder: precisions, signedness and component
// counts the writer never makes.
TEST_F(Jp2Modules, ReaderTakesWhatOpenJpegWrote) {
    const int rows = 5, cols = 7;
    // Row-major input, column-major result.
    const auto columnMajor = [&](const std::vector<int>& v, int planes) {
        std::vector<long> out;
        for (int p = 0; p < planes; ++p)
            for (int k = 0; k < cols; ++k)
                for (int r = 0; r < rows; ++r) out.push_back(v[size_t(p * rows * cols + r * cols + k)]);
        return out;
    };
    for (bool isSigned : {false, true}) {
        std::vector<int> values;
        for (int i = 0; i < rows * cols; ++i) values.push_back((i * 997) % 4096 - (isSigned ? 2048 : 0));
        values[0] = isSigned ? -2048 : 0, values[1] = isSigned ? 2047 : 4095;
        writeRawl(dir / "twelve.rawl", values);
        const fs::path file = opjCompress("twelve.rawl", "twelve.j2k", {"-n", "1", "-F", "7,5,1,12," + std::string(isSigned ? "s" : "u")});
        CallResult r = decode(file);
        ASSERT_TRUE(r.ok()) << r.error->message;
        EXPECT_EQ(krGetClassID(r.output(0)), isSigned ? krINT16_CLASS : krUINT16_CLASS);
        EXPECT_EQ(samples(r.output(0)), columnMajor(values, 1));
    }
    // Four 8-bit components in a raw codestream: three channels and a warning.
    std::vector<int> four;
    for (int i = 0; i < 4 * rows * cols; ++i) four.push_back((i * 37) % 256);
    writeRawl(dir / "four.rawl", four, false);
    const fs::path quad = opjCompress("four.rawl", "four.j2k", {"-n", "2", "-F", "7,5,4,8,u"});
    CallResult r = decode(quad);
    ASSERT_TRUE(r.ok()) << r.error->message;
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].identifier, "KORVEL:jp2decode:numberOfComponents");
    EXPECT_EQ(r.warnings[0].message, "The image has 4 components.  Some may be ignored.");
    EXPECT_EQ(krGetDimensions_730(r.output(0))[2], 3u);
    std::vector<long> firstThree = columnMajor(four, 3);
    EXPECT_EQ(samples(r.output(0)), firstThree);
    // The same codestream in a JP2 file whose channel definition puts blue
    // first and opacity last: the channels come in colour order, then alpha.
    const std::string cdef = box("cdef", u16(4) + u16(0) + u16(0) + u16(3) + u16(1) + u16(0) + u16(2) + u16(2) + u16(0) +
                                             u16(1) + u16(3) + u16(1) + u16(0));
    korvel::test::writeFile(dir / "defined.jp2", jp2Around(readFile(quad), rows, cols, 4, cdef));
    r = decode(dir / "defined.jp2");
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_TRUE(r.warnings.empty());
    const std::vector<long> all = columnMajor(four, 4), got = samples(r.output(0));
    const size_t plane = size_t(rows * cols);
    ASSERT_EQ(got.size(), 4 * plane);
    const int order[4] = {2, 1, 0, 3};
    for (int ch = 0; ch < 4; ++ch)
        EXPECT_TRUE(std::equal(got.begin() + long(ch * plane), got.begin() + long((ch + 1) * plane),
                               all.begin() + long(order[ch] * plane))) << "channel " << ch;
}

// An sYCC file gives its raw components, or RGB when "v79compatible" is 1.
TEST_F(Jp2Modules, ColourConversionOnlyWhenAsked) {
    writeRawl(dir / "ycc.rawl", {100, 100, 128, 128, 128, 200}, false);
    const std::string codestream = readFile(opjCompress("ycc.rawl", "ycc.j2k", {"-n", "1", "-mct", "0", "-F", "2,1,3,8,u"}));
    std::string file = jp2Around(codestream, 1, 2, 3, "");
    const size_t space = file.find("colr") + 7;
    file.replace(space, 4, u32(18));
    korvel::test::writeFile(dir / "ycc.jp2", file);
    CallResult r = decode(dir / "ycc.jp2");
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_EQ(samples(r.output(0)), (std::vector<long>{100, 100, 128, 128, 128, 200}));
    r = decode(dir / "ycc.jp2", {{"v79compatible", number(1)}});
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_EQ(samples(r.output(0)), (std::vector<long>{100, 201, 100, 49, 100, 100}));
}

// The "pixelregion" structure: rows and columns, each from start to stop.
krArray* pixelRegion(double r0, double r1, double c0, double c1) {
    const char* names[] = {"start", "stop"};
    krArray* s = krCreateStructMatrix_730(1, 2, 2, names);
    krSetField_730(s, 0, "start", krCreateDoubleScalar(r0));
    krSetField_730(s, 0, "stop", krCreateDoubleScalar(r1));
    krSetField_730(s, 1, "start", krCreateDoubleScalar(c0));
    krSetField_730(s, 1, "stop", krCreateDoubleScalar(c1));
    return s;
}

TEST_F(Jp2Modules, ReductionAndPixelRegions) {
    Array image = makeImage(krUINT8_CLASS, 37, 53, 3);
    const fs::path file = dir / "levels.jp2";
    Array options = makeOptions({{"format", text("jp2")}, {"rlevels", number(2)}});
    ASSERT_TRUE(encode(image.get(), file, options.get()).ok());
    CallResult r = decode(file, {{"reductionlevel", number(3)}});
    expectError(r, "KORVEL:jp2decode:badReductionLevel");
    EXPECT_EQ(r.error->message, "Specified reduction level (3) exceeds the number of levels (2) present in the image.");
    // One level less: what OpenJPEG's own decoder gives at that reduction.
    r = decode(file, {{"reductionlevel", number(1.9)}});
    ASSERT_TRUE(r.ok()) << r.error->message;
    const size_t* d = krGetDimensions_730(r.output(0));
    EXPECT_EQ(d[0], 19u);
    EXPECT_EQ(d[1], 27u);
    EXPECT_EQ(opjDecompress(file, {"-r", "1"}), expectedRaw(r.output(0)));

    // A region from row 30 and column 10 to the ends (Inf), and one closed one.
    const std::vector<long> whole = samples(image.get());
    struct Case {
        double r0, r1, c0, c1;
        size_t rows, cols;
    } cases[] = {{30, INFINITY, 10, INFINITY, 7, 43}, {2, 4, 50, 60, 3, 3}, {0, 0, 0, 0, 1, 1}};
    for (const Case& c : cases) {
        r = decode(file, {{"pixelregion", pixelRegion(c.r0, c.r1, c.c0, c.c1)}});
        ASSERT_TRUE(r.ok()) << r.error->message;
        const size_t* dims = krGetDimensions_730(r.output(0));
        ASSERT_EQ(dims[0], c.rows);
        ASSERT_EQ(dims[1], c.cols);
        const std::vector<long> got = samples(r.output(0));
        for (size_t ch = 0; ch < 3; ++ch)
            for (size_t k = 0; k < c.cols; ++k)
                for (size_t row = 0; row < c.rows; ++row)
                    ASSERT_EQ(got[ch * c.rows * c.cols + k * c.rows + row],
                              whole[ch * 37 * 53 + (size_t(c.c0) + k) * 37 + size_t(c.r0) + row]);
    }
    r = decode(file, {{"pixelregion", pixelRegion(37, INFINITY, 0, INFINITY)}});
    expectError(r, "KORVEL:jp2decode:regionMinTooLarge");
    EXPECT_EQ(r.error->message, "The minimum row in the region (38) exceeds the number of rows in the image (37).");
    r = decode(file, {{"pixelregion", pixelRegion(0, INFINITY, 53, INFINITY)}});
    EXPECT_EQ(r.error->message, "The minimum column in the region (54) exceeds the number of columns in the image (53).");
}

// The area of the full-resolution grid under a region of the image reduced
// by the given levels, as OpenJPEG's decoder takes it ("-d x0,y0,x1,y1").
std::string gridArea(int reduction, double r0, double r1, double c0, double c1, int rows, int cols) {
    const auto grid = [reduction](double v, int extent) {
        return std::to_string(std::isinf(v) ? extent : std::min(int(v) << reduction, extent));
    };
    return grid(c0, cols) + "," + grid(r0, rows) + "," + grid(c1 + 1, cols) + "," + grid(r1 + 1, rows);
}

// Samples with detail at every scale, component after component, rows in order.
std::vector<int> busySamples(int count) {
    std::vector<int> v;
    for (int i = 0; i < count; ++i) v.push_back((i * 131 + (i / 7) * 29 + (i * i) % 17) % 256);
    return v;
}

// Regions of reduced images, odd sizes and starts, plain, tiled and in JP2
// files made by OpenJPEG: what its own decoder gives for the same area of
// the full-resolution grid at the same reduction.
TEST_F(Jp2Modules, RegionsOfReducedImagesMatchOpenJpeg) {
    const int rows = 53, cols = 77;
    writeRawl(dir / "odd.rawl", busySamples(3 * rows * cols), false);
    const std::string format = "77,53,3,8,u";
    const fs::path files[] = {opjCompress("odd.rawl", "odd.j2k", {"-n", "5", "-F", format}),
                              opjCompress("odd.rawl", "tiled.jp2", {"-n", "4", "-t", "24,20", "-F", format}),
                              opjCompress("odd.rawl", "layers.j2k", {"-n", "4", "-r", "30,10,1", "-p", "RPCL", "-F", format})};
    struct Case {
        int reduction;
        double r0, r1, c0, c1;  // at the reduced resolution
    } cases[] = {{1, 3, 20, 5, 33}, {1, 7, INFINITY, 11, INFINITY}, {2, 1, 8, 3, 15},
                 {2, 5, 5, 0, INFINITY}, {3, 1, 5, 3, 8}, {3, 3, INFINITY, 1, INFINITY}};
    for (const fs::path& file : files)
        for (const Case& c : cases) {
            SCOPED_TRACE(file.filename().string() + " at reduction " + std::to_string(c.reduction) + " from row " +
                         std::to_string(c.r0) + ", column " + std::to_string(c.c0));
            const std::string area = gridArea(c.reduction, c.r0, c.r1, c.c0, c.c1, rows, cols);
            const std::optional<std::string> want =
                opjDecompress(file, {"-r", std::to_string(c.reduction), "-d", area});
            ASSERT_TRUE(want.has_value()) << area;
            CallResult r = decode(file, {{"reductionlevel", number(c.reduction)},
                                         {"pixelregion", pixelRegion(c.r0, c.r1, c.c0, c.c1)}});
            ASSERT_TRUE(r.ok()) << r.error->message;
            EXPECT_EQ(expectedRaw(r.output(0)), *want);
        }
}

// ------------------------------------------------- subsampled components

// A colour image as OpenJPEG's encoder writes it from raw input: luma and
// two chroma components subsampled by (dx, dy) against it, every component
// also subsampled by `grid` on the reference grid, with the image offset and
// tiling asked. The codestream has a fourth, full-size component, so that
// OpenJPEG's decoder gives back the chroma samples as they are instead of
// converting them to RGB; the JP2 file has the three colour components alone.
struct Subsampled {
    const char* name;
    int width, height;  // luma samples
    int dx, dy;
    int grid;
    int x0, y0;  // image offset
    std::vector<std::string> tiling;

    // A component's subsampling on the reference grid along one axis.
    int sub(int component, bool vertical) const {
        return grid * (component == 1 || component == 2 ? (vertical ? dy : dx) : 1);
    }
    long start(bool vertical) const { return vertical ? y0 : x0; }
    long end(bool vertical) const { return start(vertical) + long(vertical ? height - 1 : width - 1) * grid + 1; }
    // Where the rendered image begins at a reduction: luma's first sample,
    // on the reduced grid.
    long rendered(bool vertical, int reduction) const {
        const long scale = long(grid) << reduction;
        return (start(vertical) + scale - 1) / scale * grid;
    }
};

const Subsampled subsampledLayouts[] = {
    {"4:2:0", 29, 23, 2, 2, 1, 0, 0, {}},
    {"4:2:0 at an odd image offset", 29, 23, 2, 2, 1, 3, 5, {}},
    {"4:2:0 in tiles at a tile offset", 29, 23, 2, 2, 1, 3, 5, {"-t", "16,12", "-T", "1,2"}},
    {"4:2:2 in tiles at a tile offset", 31, 21, 2, 1, 1, 5, 2, {"-t", "12,8", "-T", "2,1"}},
    {"4:1:1 at an image offset", 31, 21, 4, 1, 1, 6, 3, {}},
    {"4:2:0 on a grid subsampled by 2", 27, 19, 2, 2, 2, 3, 1, {}},
};

// The index of the sample that the rendered position p takes from a
// component subsampled by `sub`, among `count` samples decoded from grid
// position `from` on: the sample at floor(p / sub) on the reduced grid, or
// the nearest one where the image's offset leaves none there.
int sampleIndex(long p, int sub, int reduction, long from, int count) {
    const long scale = long(sub) << reduction;
    return int(std::clamp(p / sub - (from + scale - 1) / scale, 0L, long(count) - 1));
}

// Every channel of a rendered result (whose first pixel sits at the reduced
// grid position (px, py)) against the components that OpenJPEG decoded from
// the grid position (gx, gy) on.
void expectRenderedFrom(const krArray* got, long px, long py, const std::vector<Plane>& planes, const Subsampled& s,
                        int reduction, long gx, long gy) {
    ASSERT_EQ(planes.size(), 4u);
    ASSERT_EQ(krGetNumberOfDimensions_730(got), 3u);
    const size_t* d = krGetDimensions_730(got);
    ASSERT_EQ(d[2], 3u);
    const std::vector<long> values = samples(got);
    for (int ch = 0; ch < 3; ++ch) {
        const Plane& plane = planes[size_t(ch)];
        size_t wrong = 0;
        std::string first;
        for (size_t k = 0; k < d[1]; ++k)
            for (size_t r = 0; r < d[0]; ++r) {
                const int row = sampleIndex(py + long(r), s.sub(ch, true), reduction, gy, plane.height);
                const int col = sampleIndex(px + long(k), s.sub(ch, false), reduction, gx, plane.width);
                const long have = values[(size_t(ch) * d[1] + k) * d[0] + r], want = plane.at(row, col);
                if (have != want && wrong++ == 0)
                    first = "row " + std::to_string(r) + ", column " + std::to_string(k) + ": " + std::to_string(have) +
                            " instead of " + std::to_string(want);
            }
        EXPECT_EQ(wrong, 0u) << "channel " << ch << ", first at " << first;
    }
}

// Rows r0 on and columns c0 on of a three-channel result's samples
// (column-major, channel after channel).
std::vector<long> cut(const std::vector<long>& whole, size_t rows, size_t cols, size_t r0, size_t c0, size_t height,
                      size_t width) {
    std::vector<long> part;
    for (size_t ch = 0; ch < 3; ++ch)
        for (size_t k = 0; k < width; ++k)
            for (size_t r = 0; r < height; ++r) part.push_back(whole[(ch * cols + c0 + k) * rows + r0 + r]);
    return part;
}

class Jp2Subsampled : public Jp2Modules {
protected:
    // The four-component codestream and the three-component JP2 file of a layout.
    std::pair<fs::path, fs::path> make(const Subsampled& s) {
        const int luma = s.width * s.height, chroma = luma / (s.dx * s.dy);  // what the encoder reads of each
        const std::vector<int> values = busySamples(2 * luma + 2 * chroma);
        writeRawl(dir / "four.rawl", values, false);
        writeRawl(dir / "three.rawl", std::vector<int>(values.begin(), values.end() - luma), false);
        const std::string size = std::to_string(s.width) + "," + std::to_string(s.height);
        const std::string chromaSub = std::to_string(s.dx) + "x" + std::to_string(s.dy);
        std::vector<std::string> args = {"-n", "4", "-mct", "0"};
        if (s.grid > 1) args.insert(args.end(), {"-s", std::to_string(s.grid) + "," + std::to_string(s.grid)});
        if (s.x0 || s.y0) args.insert(args.end(), {"-d", std::to_string(s.x0) + "," + std::to_string(s.y0)});
        args.insert(args.end(), s.tiling.begin(), s.tiling.end());
        std::vector<std::string> four = args, three = args;
        four.insert(four.end(), {"-F", size + ",4,8,u@1x1:" + chromaSub + ":" + chromaSub + ":1x1"});
        three.insert(three.end(), {"-F", size + ",3,8,u@1x1:" + chromaSub + ":" + chromaSub});
        return {opjCompress("four.rawl", "four.j2k", four), opjCompress("three.rawl", "three.jp2", three)};
    }
    CallResult decodeRegion(const fs::path& file, int reduction, double r0, double r1, double c0, double c1) {
        return decode(file, {{"reductionlevel", number(reduction)}, {"pixelregion", pixelRegion(r0, r1, c0, c1)}});
    }
};

// The grid span that holds every sample the rendered positions p0..p1 take
// from any component, inside the image: what OpenJPEG's decoder is asked for.
std::pair<long, long> gridSpan(const Subsampled& s, bool vertical, int reduction, long p0, long p1) {
    long lo = s.end(vertical), hi = s.start(vertical);
    for (int c = 0; c < 3; ++c) {
        const int sub = s.sub(c, vertical);
        const long scale = long(sub) << reduction;
        const long first = (s.start(vertical) + scale - 1) / scale, last = (s.end(vertical) + scale - 1) / scale - 1;
        lo = std::min(lo, std::clamp(p0 / sub, first, last) * scale);
        hi = std::max(hi, std::clamp(p1 / sub, first, last) * scale + 1);
    }
    return {std::max(lo, s.start(vertical)), std::min(hi, s.end(vertical))};
}

// Whole images and a few regions at every reduction, sample by sample
// against what OpenJPEG's own decoder gives for the same reduction and area:
// luma as it is, and each chroma sample repeated over the pixels it covers.
TEST_F(Jp2Subsampled, ComponentsAreOpenJpegsSamples) {
    std::mt19937 random(20251215);
    for (const Subsampled& s : subsampledLayouts) {
        const fs::path file = make(s).first;
        for (int reduction = 0; reduction < 4; ++reduction) {
            SCOPED_TRACE(std::string(s.name) + " at reduction " + std::to_string(reduction));
            const CallResult whole = decode(file, {{"reductionlevel", number(reduction)}});
            ASSERT_TRUE(whole.ok()) << whole.error->message;
            const std::vector<Plane> planes = opjComponents(file, {"-r", std::to_string(reduction)});
            ASSERT_EQ(planes.size(), 4u);
            const size_t* d = krGetDimensions_730(whole.output(0));
            EXPECT_EQ(d[0], size_t(planes[0].height * s.grid));
            EXPECT_EQ(d[1], size_t(planes[0].width * s.grid));
            const long px = s.rendered(false, reduction), py = s.rendered(true, reduction);
            expectRenderedFrom(whole.output(0), px, py, planes, s, reduction, s.x0, s.y0);
            for (int i = 0; i < 3; ++i) {  // one pixel, then two boxes
                const long r0 = long(random() % d[0]), c0 = long(random() % d[1]);
                const long r1 = i == 0 ? r0 : r0 + long(random() % (d[0] - size_t(r0)));
                const long c1 = i == 0 ? c0 : c0 + long(random() % (d[1] - size_t(c0)));
                SCOPED_TRACE("rows " + std::to_string(r0) + ".." + std::to_string(r1) + ", columns " +
                             std::to_string(c0) + ".." + std::to_string(c1));
                const auto [gx0, gx1] = gridSpan(s, false, reduction, px + c0, px + c1);
                const auto [gy0, gy1] = gridSpan(s, true, reduction, py + r0, py + r1);
                const std::string area = std::to_string(gx0) + "," + std::to_string(gy0) + "," + std::to_string(gx1) +
                                         "," + std::to_string(gy1);
                const std::vector<Plane> part = opjComponents(file, {"-r", std::to_string(reduction), "-d", area});
                ASSERT_EQ(part.size(), 4u) << area;
                const CallResult r = decodeRegion(file, reduction, double(r0), double(r1), double(c0), double(c1));
                ASSERT_TRUE(r.ok()) << r.error->message;
                expectRenderedFrom(r.output(0), px + c0, py + r0, part, s, reduction, gx0, gy0);
            }
        }
    }
}

// Regions from a seeded table at every reduction (single pixels, single rows
// and columns, boxes, and regions to the last row and column) are the same
// pixels of the whole image in every channel.
TEST_F(Jp2Subsampled, RegionsAreCutsOfTheWholeImage) {
    std::mt19937 random(4207);
    for (const Subsampled& s : subsampledLayouts) {
        const auto [codestream, jp2] = make(s);
        for (int reduction = 0; reduction < 4; ++reduction) {
            SCOPED_TRACE(std::string(s.name) + " at reduction " + std::to_string(reduction));
            const CallResult whole = decode(jp2, {{"reductionlevel", number(reduction)}});
            ASSERT_TRUE(whole.ok()) << whole.error->message;
            // The same components as the codestream checked against OpenJPEG.
            const CallResult checked = decode(codestream, {{"reductionlevel", number(reduction)}});
            ASSERT_TRUE(checked.ok()) << checked.error->message;
            const std::vector<long> all = samples(whole.output(0));
            ASSERT_TRUE(all == samples(checked.output(0)));
            const size_t rows = krGetDimensions_730(whole.output(0))[0], cols = krGetDimensions_730(whole.output(0))[1];
            for (int i = 0; i < 12; ++i) {
                size_t r0 = random() % rows, c0 = random() % cols, height = 1, width = 1;
                double r1 = double(r0), c1 = double(c0);
                switch (i % 4) {
                    case 0:  // a box
                        height = 1 + random() % (rows - r0), width = 1 + random() % (cols - c0);
                        r1 = double(r0 + height - 1), c1 = double(c0 + width - 1);
                        break;
                    case 1:  // one pixel
                        break;
                    case 2:  // one whole column, or one whole row
                        if (i % 8 == 2) {
                            r0 = 0, r1 = INFINITY, height = rows;
                        } else {
                            c0 = 0, c1 = INFINITY, width = cols;
                        }
                        break;
                    default:  // to the last row and column
                        r1 = c1 = INFINITY, height = rows - r0, width = cols - c0;
                }
                SCOPED_TRACE("rows from " + std::to_string(r0) + ", " + std::to_string(height) + " high, columns from " +
                             std::to_string(c0) + ", " + std::to_string(width) + " wide");
                const CallResult r = decodeRegion(jp2, reduction, double(r0), r1, double(c0), c1);
                ASSERT_TRUE(r.ok()) << r.error->message;
                const std::vector<long> got = samples(r.output(0)), want = cut(all, rows, cols, r0, c0, height, width);
                ASSERT_EQ(got.size(), want.size());
                size_t wrong = 0;
                for (size_t j = 0; j < got.size(); ++j) wrong += got[j] != want[j];
                EXPECT_EQ(wrong, 0u);
            }
        }
    }
}

// Resilient reading decodes every sound file exactly as plain reading does:
// raw codestreams and JP2 files, tiled, 16-bit and layered, from the writer
// and from OpenJPEG, lossless and not, whole and as a region of the full or
// a reduced image.
TEST_F(Jp2Modules, ResilientReadingOfSoundFilesEqualsPlainReading) {
    Array colour = makeImage(krUINT8_CLASS, 37, 53, 3);
    Array wide = makeImage(krINT16_CLASS, 40, 33, 1);
    ASSERT_TRUE(encode(colour.get(), dir / "writer.j2c", makeOptions({}).get()).ok());
    Array tiled = makeOptions({{"format", text("jp2")}, {"tilewidth", number(16)}, {"tileheight", number(12)},
                               {"qlayers", number(3)}, {"rlevels", number(2)}});
    ASSERT_TRUE(encode(wide.get(), dir / "writer.jp2", tiled.get()).ok());
    std::vector<int> deep;
    for (int i = 0; i < 45 * 31; ++i) deep.push_back((i * 2654435761u) >> 16);
    writeRawl(dir / "deep.rawl", deep);
    const fs::path files[] = {dir / "writer.j2c", dir / "writer.jp2",
                              opjCompress("deep.rawl", "layers.jp2", {"-n", "3", "-r", "40,10,1", "-F", "45,31,1,16,u"}),
                              opjCompress("deep.rawl", "tiles.j2k", {"-n", "2", "-t", "16,8", "-SOP", "-EPH", "-F", "45,31,1,16,u"}),
                              opjCompress("deep.rawl", "lossy.j2k", {"-n", "3", "-I", "-t", "24,16", "-F", "45,31,1,16,u"})};
    // Whole, a region at full resolution, and a region of the reduced image.
    const auto options = [](int region, bool sturdy) {
        Fields f = sturdy ? resilientMode() : Fields{};
        if (region) f.insert(f.end(), {{"reductionlevel", number(region - 1)}, {"pixelregion", pixelRegion(3, 11, 5, INFINITY)}});
        return f;
    };
    for (const fs::path& file : files)
        for (int region : {0, 1, 2}) {
            SCOPED_TRACE(file.filename().string() + (region ? " (region at reduction " + std::to_string(region - 1) + ")" : ""));
            CallResult plain = decode(file, options(region, false));
            ASSERT_TRUE(plain.ok()) << plain.error->message;
            CallResult sturdy = decode(file, options(region, true));
            ASSERT_TRUE(sturdy.ok()) << sturdy.error->message;
            expectSameArray(sturdy.output(0), plain.output(0));
        }
}

// A palette that names three channels over a two-component codestream:
// only as many channels as components come back (and the kit is asked for
// no more planes than the result has), looked up in the palette.
TEST_F(Jp2Modules, PaletteChannelsBeyondTheComponents) {
    writeRawl(dir / "two.rawl", {0, 1, 2, 3, 9, 9, 9, 9}, false);
    const std::string codestream = readFile(opjCompress("two.rawl", "two.j2k", {"-n", "1", "-F", "2,2,2,8,u"}));
    const std::string palette = box("pclr", u16(4) + "\x03\x07\x07\x07"s + "\x0A\x32\x01\x14\x3C\x02\x1E\x46\x03\x28\x50\x04"s);
    const std::string mapping = box("cmap", u16(0) + "\x01\x00"s + u16(0) + "\x01\x01"s + u16(0) + "\x01\x02"s);
    korvel::test::writeFile(dir / "two.jp2", jp2Around(codestream, 2, 2, 2, palette + mapping));
    CallResult r = decode(dir / "two.jp2");
    ASSERT_TRUE(r.ok()) << r.error->message;
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].message, "The image has 2 components.  Some may be ignored.");
    EXPECT_EQ(samples(r.output(0)), (std::vector<long>{10, 30, 20, 40, 50, 70, 60, 80}));
}

// A grey JP2 file of 2 x 4 pixels whose one channel is the codestream's one
// component looked up in `palette`.
std::string greyPaletteImage(const std::string& codestream, const std::string& palette) {
    const std::string mapping = box("cmap", u16(0) + "\x01\x00"s);
    const std::string grey = box("colr", "\x01\x00\x00"s + u32(17));
    std::string file = jp2Around(codestream, 2, 4, 1, palette + mapping);
    file.replace(file.find("colr") - 4, grey.size(), grey);
    return file;
}

// One component looked up in a grey palette of 8-bit entries through one
// channel: the image is the palette's entries, and its class is theirs
// whatever depth the codestream's samples have (a 1-bit codestream is no
// logical image: a logical array cannot hold 16 or 240). Under UBSan a
// logical array holding other values than 0 and 1 is a report.
TEST_F(Jp2Modules, PaletteImagesComeBackInTheClassOfTheirEntries) {
    struct Case {
        const char* name;
        int depth;  // of the codestream's samples
        std::vector<int> indices;
        std::string entries;  // one 8-bit column
        std::vector<long> expected;
    } cases[] = {
        {"one bit", 1, {0, 1, 1, 0, 1, 0, 0, 1}, "\x10\xF0"s, {16, 240, 240, 16, 240, 16, 16, 240}},
        {"eight bits", 8, {0, 1, 2, 3, 3, 2, 1, 0}, "\x05\x32\x64\xFA"s, {5, 250, 50, 100, 100, 50, 250, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeRawl(dir / "indices.rawl", c.indices, false);
        const std::string codestream =
            readFile(opjCompress("indices.rawl", "indices.j2k", {"-n", "1", "-F", "4,2,1," + std::to_string(c.depth) + ",u"}));
        const std::string palette = box("pclr", u16(uint16_t(c.entries.size())) + "\x01\x07"s + c.entries);
        std::string file = greyPaletteImage(codestream, palette);
        file[file.find("ihdr") + 14] = char(c.depth - 1);
        korvel::test::writeFile(dir / "palette.jp2", file);
        const korvel::test::ProcessResult child = korvel::test::runInChild([&] {
            CallResult r = decode(dir / "palette.jp2");
            if (!r.ok()) {
                std::printf("%s\n", r.error->message.c_str());
                return 2;
            }
            if (krGetClassID(r.output(0)) != krUINT8_CLASS) return 3;
            return samples(r.output(0)) == c.expected ? 0 : 4;
        });
        EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    }
}

// A palette entry fills whole bytes, but its value is its declared depth
// alone: bits a writer left above it are padding, and a signed entry's sign
// is its top declared bit. The class follows the declared depth and sign
// (a 1-bit unsigned palette is logical, a 1-bit signed one int8), so every
// entry must fit it: the logical cases are read as the array's own logical
// type, which UBSan reports holding anything but 0 or 1. Each palette has
// four entries looked up by an 8-bit codestream of indices 0 1 2 3 / 3 2 1 0.
TEST_F(Jp2Modules, PaletteEntriesAreReducedToTheirDeclaredDepth) {
    writeRawl(dir / "indices.rawl", {0, 1, 2, 3, 3, 2, 1, 0}, false);
    const std::string codestream = readFile(opjCompress("indices.rawl", "indices.j2k", {"-n", "1", "-F", "4,2,1,8,u"}));
    struct Case {
        const char* name;
        char depthByte;        // the palette's: depth - 1, and 0x80 for signed
        std::string entries;   // four, each in (depth + 7) / 8 bytes
        krClassID cls;
        std::vector<long> values;  // the four entries as the image holds them
    } cases[] = {
        {"1 bit over 8-bit values", '\x00', "\x05\x32\x64\xFA"s, krLOGICAL_CLASS, {1, 0, 0, 0}},
        {"1 bit, an entry of 240", '\x00', "\x00\xF0\x01\x00"s, krLOGICAL_CLASS, {0, 0, 1, 0}},
        {"1 bit signed", '\x80', "\x00\x01\xFF\xFE"s, krINT8_CLASS, {0, -1, -1, 0}},
        {"4 bits", '\x03', "\x1F\xF7\x00\x10"s, krUINT8_CLASS, {15, 7, 0, 0}},
        {"4 bits signed", '\x83', "\x07\x08\xFF\x29"s, krINT8_CLASS, {7, -8, -1, -7}},
        {"7 bits signed", '\x86', "\x3F\x40\xFF\x80"s, krINT8_CLASS, {63, -64, -1, 0}},
        {"8 bits signed", '\x87', "\x7F\x80\xFF\x00"s, krINT8_CLASS, {127, -128, -1, 0}},
        {"9 bits", '\x08', "\xFE\x01\x01\xFF\x00\x00\xFF\xFF"s, krUINT16_CLASS, {1, 511, 0, 511}},
        {"12 bits signed", '\x8B', "\x0F\xFF\x08\x00\x07\xFF\xF0\x01"s, krINT16_CLASS, {-1, -2048, 2047, 1}},
        {"16 bits", '\x0F', "\xFF\xFF\x80\x00\x00\x01\x12\x34"s, krUINT16_CLASS, {65535, 32768, 1, 0x1234}},
        {"16 bits signed", '\x8F', "\x80\x00\x7F\xFF\xFF\xFF\x00\x00"s, krINT16_CLASS, {-32768, 32767, -1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string palette = box("pclr", u16(4) + "\x01"s + c.depthByte + c.entries);
        korvel::test::writeFile(dir / "palette.jp2", greyPaletteImage(codestream, palette));
        // Column by column: the indices down each column are k, 3 - k.
        std::vector<long> expected;
        for (int k = 0; k < 4; ++k) expected.insert(expected.end(), {c.values[size_t(k)], c.values[size_t(3 - k)]});
        expectDecodedInChild(dir / "palette.jp2", c.cls, expected);
    }
}

// A channel whose image header states another sign than its codestream
// component: the kit renders the samples in the header's sign (moved by
// half the header's range), and the class follows what is written, so a
// 1-bit codestream under a header that calls it signed is an int8 image
// of -1 and 0, never a logical or uint8 array holding 255. The header's
// depth byte is the only byte changed from a file whose header agrees
// (the first case, a logical image read as such under UBSan).
TEST_F(Jp2Modules, AChannelComesBackInTheClassOfWhatTheKitWritesWhereHeaderAndCodestreamDisagreeOnItsSign) {
    struct Case {
        const char* name;
        const char* format;  // the codestream's depth and sign, as opj_compress takes them
        char headerDepth;    // the image header's depth byte: depth - 1, and 0x80 for signed
        std::vector<int> values;  // the codestream's, row by row
        krClassID cls;
        std::vector<long> expected;  // column by column
    } cases[] = {
        {"1 bit unsigned, as the header says", "1,u", '\x00', {0, 1, 1, 0, 1, 1, 0, 0}, krLOGICAL_CLASS,
         {0, 1, 1, 1, 1, 0, 0, 0}},
        {"1 bit unsigned, the header signed", "1,u", '\x80', {0, 1, 1, 0, 1, 1, 0, 0}, krINT8_CLASS,
         {-1, 0, 0, 0, 0, -1, -1, -1}},
        {"8 bits unsigned, the header signed", "8,u", '\x87', {0, 255, 128, 127, 1, 2, 3, 4}, krINT8_CLASS,
         {-128, -127, 127, -126, 0, -125, -1, -124}},
        {"8 bits signed, the header unsigned", "8,s", '\x07', {-128, 127, 0, -1, 1, 2, 3, 4}, krUINT8_CLASS,
         {0, 129, 255, 130, 128, 131, 127, 132}},
        {"8 bits unsigned, the header 12 bits signed", "8,u", '\x8B', {0, 255, 1, 2, 3, 4, 5, 6}, krINT16_CLASS,
         {-2048, -2045, -1793, -2044, -2047, -2043, -2046, -2042}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeRawl(dir / "values.rawl", c.values, false);
        const std::string codestream =
            readFile(opjCompress("values.rawl", "values.j2k", {"-n", "1", "-F", "4,2,1," + std::string(c.format)}));
        std::string file = jp2Around(codestream, 2, 4, 1, "");
        const std::string grey = box("colr", "\x01\x00\x00"s + u32(17));
        file.replace(file.find("colr") - 4, grey.size(), grey);
        file[file.find("ihdr") + 14] = c.headerDepth;
        korvel::test::writeFile(dir / "disagreeing.jp2", file);
        expectDecodedInChild(dir / "disagreeing.jp2", c.cls, c.expected);
    }
}

// Each refusal of the reader, from files that show it.
TEST_F(Jp2Modules, ReaderRefusals) {
    Array grey = makeImage(krUINT8_CLASS, 16, 16, 1);
    ASSERT_TRUE(encode(grey.get(), dir / "grey.j2c", makeOptions({}).get()).ok());
    const std::string codestream = readFile(dir / "grey.j2c");
    const std::string palette = box("pclr", u16(2) + "\x03\x07\x07\x07"s + "\x00\x01\x02\x03\x04\x05"s);
    const std::string mapping = box("cmap", u16(0) + "\x01\x00"s + u16(0) + "\x01\x01"s + u16(0) + "\x01\x02"s);
    korvel::test::writeFile(dir / "palette.jp2", jp2Around(codestream, 16, 16, 1, palette + mapping));
    korvel::test::writeFile(dir / "video.mj2", signatureBox + box("ftyp", "mjp2" + u32(0) + "mjp2") + box("moov", ""));
    korvel::test::writeFile(dir / "nofiletype.jp2", signatureBox + box("free", "") + box("jp2c", codestream));
    korvel::test::writeFile(dir / "noheader.jp2", signatureBox + fileTypeBox + box("jp2c", codestream));
    // Bit depths beyond 38 bits (signed, so that rendering would offset by them).
    std::string deep = jp2Around(codestream, 16, 16, 1, "");
    deep[deep.find("ihdr") + 14] = char(0xFE);
    korvel::test::writeFile(dir / "deep.jp2", deep);
    std::string deepPerComponent = jp2Around(codestream, 16, 16, 1, box("bpcc", "\xFE"s));
    deepPerComponent[deepPerComponent.find("ihdr") + 14] = char(0xFF);
    korvel::test::writeFile(dir / "deepPerComponent.jp2", deepPerComponent);
    // Sixteen columns that start just short of 2^31: the image ends past it.
    std::string farOff = codestream;
    const size_t sizSegment = farOff.find("\xFF\x51"s);
    ASSERT_NE(sizSegment, std::string::npos);
    farOff.replace(sizSegment + 6, 4, u32(0x80000008u));  // Xsiz
    farOff.replace(sizSegment + 14, 4, u32(0x7FFFFFF8u));  // XOsiz
    farOff.replace(sizSegment + 22, 4, u32(64));          // XTsiz
    farOff.replace(sizSegment + 30, 4, u32(0x7FFFFFF0u));  // XTOsiz
    korvel::test::writeFile(dir / "farOff.j2c", farOff);
    struct Case {
        const char* file;
        Fields fields;
        const char* identifier;
        const char* message;
    } cases[] = {
        {"palette.jp2", {}, "KORVEL:jp2decode:colorPaletteNotSupported", "Indexed JPEG2000 images are not supported."},
        {"video.mj2", {}, "KORVEL:jp2decode:mj2File", "Motion JPEG 2000 (MJ2) files are not supported."},
        {"video.mj2", {{"useResilientMode", krCreateLogicalScalar(true)}}, "KORVEL:jp2decode:badHeader",
         "Could not read the JPEG 2000 file header."},
        {"nofiletype.jp2", {}, "KORVEL:jp2decode:noBoxes",
         "The input file has JP2 markers but does not contain the required metadata."},
        {"noheader.jp2", {}, "KORVEL:jp2decode:badHeader", "Could not read the JPEG 2000 file header."},
        {"deep.jp2", {}, "KORVEL:jp2decode:badHeader", "Could not read the JPEG 2000 file header."},
        {"deepPerComponent.jp2", {}, "KORVEL:jp2decode:badHeader", "Could not read the JPEG 2000 file header."},
        {"farOff.j2c", {}, "KORVEL:jp2decode:libraryError", "The image lies beyond the coordinates the kit can address."},
        {"grey.j2c", {{"useResilientMode", krCreateDoubleScalar(1)}}, "KORVEL:jp2decode:resilientModeNotLogicalScalar",
         "The resilient mode must be a logical scalar."},
        {"missing.j2c", {}, "KORVEL:jp2decode:libraryError", nullptr},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.file);
        CallResult r = decode(dir / c.file, c.fields);
        expectError(r, c.identifier);
        if (c.message) {
            EXPECT_EQ(r.error->message, c.message);
        }
    }
    std::vector<int> wide(35, 70000 & 0xFFFF);
    writeRawl(dir / "wide.rawl", wide);
    // OpenJPEG reads at most 16 bits from raw input: a 20-bit codestream is
    // made by raising the precision field of a 16-bit one's size segment.
    std::string sixteen = readFile(opjCompress("wide.rawl", "sixteen.j2k", {"-n", "1", "-F", "7,5,1,16,u"}));
    const size_t siz = sixteen.find("\xFF\x51"s);
    ASSERT_NE(siz, std::string::npos);
    sixteen[siz + 40] = char(19);  // Ssiz of the first component: 20 bits, unsigned
    korvel::test::writeFile(dir / "twenty.j2k", sixteen);
    expectError(decode(dir / "twenty.j2k"), "KORVEL:jp2decode:unsupportedBitDepth");
}

// A damaged packet header (EPH marker overwritten) is told apart unless
// resilient; truncated codestreams fail cleanly.
TEST_F(Jp2Modules, DamagedAndTruncatedCodestreams) {
    std::vector<int> values;
    for (int i = 0; i < 64 * 64; ++i) values.push_back((i * 131) % 256);
    writeRawl(dir / "eph.rawl", values);
    std::string bytes = readFile(opjCompress("eph.rawl", "eph.j2k", {"-n", "3", "-EPH", "-F", "64,64,1,8,u"}));
    const size_t data = bytes.find("\xFF\x93"s);
    const size_t eph = bytes.find("\xFF\x92"s, data);
    ASSERT_NE(eph, std::string::npos);
    bytes[eph + 1] = char(0x91);
    korvel::test::writeFile(dir / "damaged.j2k", bytes);
    CallResult r = decode(dir / "damaged.j2k");
    expectError(r, "KORVEL:jp2decode:libraryError:ephMarkerNotFollowingPacketHeader");
    EXPECT_NE(r.error->message.find("Expected to find EPH marker following packet header."), std::string::npos);
    // Read resiliently, a damaged file gives what OpenJPEG's own decoder
    // makes of it when it takes partial codestreams, and is refused with
    // the library error where that decoder refuses it too.
    const auto expectAsOpenJpegPartial = [this](const fs::path& file) {
        const CallResult r = decode(file, resilientMode());
        if (const std::optional<std::string> want = opjDecompress(file, {"-allow-partial"})) {
            ASSERT_TRUE(r.ok()) << r.error->message;
            EXPECT_EQ(expectedRaw(r.output(0)), *want);
        } else {
            expectError(r, "KORVEL:jp2decode:libraryError");
        }
    };
    expectAsOpenJpegPartial(dir / "damaged.j2k");

    // Files cut short, as an interrupted copy leaves them; a JP2 file's
    // codestream box then runs past the end of the file.
    const std::string whole = readFile(dir / "eph.j2k");
    const std::string layered = readFile(opjCompress("eph.rawl", "layers.jp2", {"-n", "3", "-r", "20,5,1", "-F", "64,64,1,8,u"}));
    for (const std::string& stream : {whole, layered})
        for (size_t cut : {size_t(300), stream.size() / 2, stream.size() - 3, stream.size() - 2}) {
            const fs::path file = dir / (&stream == &whole ? "cut.j2k" : "cut.jp2");
            SCOPED_TRACE(file.filename().string() + " cut at " + std::to_string(cut));
            korvel::test::writeFile(file, stream.substr(0, cut));
            expectError(decode(file), "KORVEL:jp2decode:libraryError");
            expectAsOpenJpegPartial(file);
        }
    for (size_t cut : {size_t(2), size_t(20), size_t(80)}) {
        korvel::test::writeFile(dir / "cut.j2k", whole.substr(0, cut));
        expectError(decode(dir / "cut.j2k"), "KORVEL:jp2decode:libraryError");
        expectError(decode(dir / "cut.j2k", resilientMode()), "KORVEL:jp2decode:libraryError");
    }
}

// Files cut inside the tile-part that holds the last tile's finest
// resolution: every packet of the coarser resolutions is there, so read
// resiliently at a reduced resolution, whole or as a region, they give what
// OpenJPEG's own decoder gives for the sound file; so does a region of a
// tile the cut leaves whole. The reader warns of the cut.
TEST_F(Jp2Modules, CutFilesReadAtAReducedResolutionAsTheSoundFile) {
    const int rows = 53, cols = 77;
    writeRawl(dir / "odd.rawl", busySamples(3 * rows * cols), false);
    const std::string format = "77,53,3,8,u";
    const fs::path files[] = {
        opjCompress("odd.rawl", "whole.j2k", {"-n", "3", "-TP", "R", "-F", format}),
        opjCompress("odd.rawl", "tiled.jp2", {"-n", "3", "-t", "40,28", "-TP", "R", "-F", format}),
        opjCompress("odd.rawl", "layers.j2k", {"-n", "3", "-r", "30,10,1", "-p", "RPCL", "-TP", "R", "-F", format})};
    struct Case {
        int reduction;
        double r0, r1, c0, c1;  // at the reduced resolution
        bool tiledOnly;
    } cases[] = {{1, 0, INFINITY, 0, INFINITY, false}, {2, 0, INFINITY, 0, INFINITY, false},
                 {1, 3, 20, 5, 33, false}, {0, 2, 25, 4, 37, true}};
    for (const fs::path& sound : files) {
        const std::string bytes = readFile(sound);
        const size_t last = bytes.rfind("\xFF\x90\x00\x0A"s);
        ASSERT_NE(last, std::string::npos);
        const fs::path cut = dir / ("cut-" + sound.filename().string());
        korvel::test::writeFile(cut, bytes.substr(0, last + (bytes.size() - last) / 2));
        for (const Case& c : cases) {
            if (c.tiledOnly && sound.filename() != "tiled.jp2") continue;
            SCOPED_TRACE(cut.filename().string() + " at reduction " + std::to_string(c.reduction) + " from row " +
                         std::to_string(c.r0) + ", column " + std::to_string(c.c0));
            const std::optional<std::string> want = opjDecompress(
                sound, {"-r", std::to_string(c.reduction), "-d", gridArea(c.reduction, c.r0, c.r1, c.c0, c.c1, rows, cols)});
            ASSERT_TRUE(want.has_value());
            Fields fields = resilientMode();
            fields.emplace_back("reductionlevel", number(c.reduction));
            fields.emplace_back("pixelregion", pixelRegion(c.r0, c.r1, c.c0, c.c1));
            const CallResult r = decode(cut, fields);
            ASSERT_TRUE(r.ok()) << r.error->message;
            EXPECT_EQ(expectedRaw(r.output(0)), *want);
            ASSERT_FALSE(r.warnings.empty());
            EXPECT_EQ(r.warnings[0].identifier, "KORVEL:jp2decode:libraryWarning");
            EXPECT_NE(r.warnings[0].message.find("The codestream ends inside the tile-part at byte"), std::string::npos)
                << r.warnings[0].message;
        }
    }
}

// Cut at every byte of its finest resolution, a small image with subsampled
// colour reads at half resolution as the sound file does, also where the cut
// leaves a packet header incomplete: the header then reads on into the
// zeros that stand for the missing data.
TEST_F(Jp2Modules, CutAnywhereInTheFinestResolution) {
    writeRawl(dir / "yuv.rawl", busySamples(32 * 24 + 2 * 16 * 12), false);
    const std::string bytes = readFile(opjCompress("yuv.rawl", "yuv.j2k", {"-n", "3", "-F", "32,24,3,8,u@1x1:2x2:2x2"}));
    const auto reduced = [this](const fs::path& file) {
        Fields fields = resilientMode();
        fields.emplace_back("reductionlevel", number(1));
        return decode(file, fields);
    };
    const CallResult sound = reduced(dir / "yuv.j2k");
    ASSERT_TRUE(sound.ok()) << sound.error->message;
    // Its one tile-part holds the resolutions in turn; the finest takes
    // more than its last half.
    const size_t data = bytes.find("\xFF\x93"s);
    ASSERT_NE(data, std::string::npos);
    for (size_t at = data + (bytes.size() - data) / 2; at < bytes.size(); ++at) {
        korvel::test::writeFile(dir / "cut.j2k", bytes.substr(0, at));
        const CallResult r = reduced(dir / "cut.j2k");
        ASSERT_TRUE(r.ok()) << "cut at " << at << ": " << r.error->message;
        expectSameArray(r.output(0), sound.output(0));
    }
}

// Damaged files on which OpenJPEG 2.5.0's partial decoding reads past a
// tile-part's data while it skips packets (for a reduced resolution or a
// region), among them files simply cut short. Each reading runs in a child
// of its own, which must end with an image or the reader's error: never a
// signal, nor a report of the address sanitizer.
TEST_F(Jp2Modules, DamagedFilesEndWithAnImageOrTheReadersError) {
    struct Reading {
        const char* name;
        std::function<Fields()> fields;
    } readings[] = {
        {"resilient", [] { return resilientMode(); }},
        {"resilient at reduction 1",
         [] {
             Fields f = resilientMode();
             f.emplace_back("reductionlevel", number(1));
             return f;
         }},
        {"resilient region",
         [] {
             Fields f = resilientMode();
             f.emplace_back("pixelregion", pixelRegion(2, 9, 3, INFINITY));
             return f;
         }},
        {"resilient region at reduction 1",
         [] {
             Fields f = resilientMode();
             f.emplace_back("reductionlevel", number(1));
             f.emplace_back("pixelregion", pixelRegion(1, 5, 2, INFINITY));
             return f;
         }},
        {"plain at reduction 1", [] { return Fields{{"reductionlevel", number(1)}}; }},
    };
    std::vector<fs::path> fixtures;
    for (const auto& entry : fs::directory_iterator(KORVEL_JP2_DAMAGED))
        if (entry.path().extension() != ".md") fixtures.push_back(entry.path());
    std::sort(fixtures.begin(), fixtures.end());
    ASSERT_EQ(fixtures.size(), 19u);
    for (const fs::path& file : fixtures)
        for (const Reading& reading : readings) {
            const korvel::test::ProcessResult child = korvel::test::runInChild(
                [&] {
                    const CallResult r = decode(file, reading.fields());
                    if (r.ok()) return 0;
                    std::printf("%s: %s\n", r.error->identifier.c_str(), r.error->message.c_str());
                    return r.error->identifier.rfind("KORVEL:jp2decode:", 0) == 0 ? 0 : 3;
                });
            EXPECT_EQ(child.exitCode, 0) << file.filename().string() << ", " << reading.name << ":\n"
                                         << child.out << child.err;
        }
}

// ---------------------------------------------------------- hostile input

#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitized = true;
#else
constexpr bool addressSanitized = false;
#endif

// The address space the calling process holds now, in bytes.
rlim_t addressSpaceInUse() {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    return rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
}

// In a child: at most `more` bytes of address space beyond what it holds.
// The sanitizer's shadow reserves far more than any such limit, so there
// the resident size alone bounds a call.
void limitAddressSpace(rlim_t more) {
    if (addressSanitized) return;
    const rlim_t limit = addressSpaceInUse() + more;
    const rlimit r{limit, limit};
    setrlimit(RLIMIT_AS, &r);
}

// What a refusal in such a child names as the memory there is.
const std::string cappedMemory =
    addressSanitized ? "the machine's memory (" : "the address space left to the process (";

// The resident size a child's peak is measured from: a forked child starts
// with its parent's peak, which must not hide what the call makes resident.
long residentPeakFromNow() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return korvel::test::peakResidentBytes();
}

// What a child prints about one call: "image RxC" or the error.
std::string outcome(const CallResult& r) {
    if (!r.ok()) return r.error->identifier + ": " + r.error->message;
    const size_t* d = krGetDimensions_730(r.output(0));
    return "image " + std::to_string(d[0]) + "x" + std::to_string(d[1]);
}

// A JP2 file whose codestream box runs to the end of the file (length 0).
std::string jp2OpenEnded(const std::string& codestream) {
    std::string file = jp2Around(codestream, 16, 16, 1, "");
    const size_t box = file.find("jp2c") - 4;
    file.replace(box, 4, u32(0));
    return file;
}

// A box whose 64-bit length is the largest there is (signed or unsigned,
// or 2^63), or passes the largest file position once added to where the
// box starts: the codestream box
// (last in the file) is read up to the file's end, as one cut short is,
// and gives the image; the header box is a damaged header. Plain and
// resilient, each in a child (any overflow is a sanitizer report there).
TEST_F(Jp2Modules, BoxLengthsUpToTheLargestEndWithTheImageOrADamagedHeader) {
    Array grey = makeImage(krUINT8_CLASS, 16, 16, 1);
    ASSERT_TRUE(encode(grey.get(), dir / "grey.j2c", makeOptions({}).get()).ok());
    const std::string sound = jp2Around(readFile(dir / "grey.j2c"), 16, 16, 1, "");
    constexpr uint64_t largest = uint64_t(std::numeric_limits<int64_t>::max());
    for (const char* type : {"jp2c", "jp2h"}) {
        const size_t at = sound.find(type) - 4;
        for (const uint64_t length : {largest, largest - at + 1, largest + 1, ~uint64_t(0)}) {
            std::string file = sound.substr(0, at) + u32(1) + type;
            for (int k = 7; k >= 0; --k) file += char(length >> (8 * k));
            korvel::test::writeFile(dir / "long.jp2", file + sound.substr(at + 8));
            for (const bool resilient : {false, true}) {
                const korvel::test::ProcessResult child = korvel::test::runInChild([&] {
                    const CallResult r = decode(dir / "long.jp2", resilient ? resilientMode() : Fields{});
                    std::printf("%s\n", outcome(r).c_str());
                    if (std::string(type) == "jp2h") return r.ok() ? 3 : 0;
                    return r.ok() && samples(r.output(0)) == samples(grey.get()) ? 0 : 3;
                });
                EXPECT_EQ(child.exitCode, 0) << type << " of " << length << (resilient ? ", resilient:\n" : ", plain:\n")
                                             << child.out << child.err;
                if (std::string(type) == "jp2h") {
                    EXPECT_EQ(child.out, "KORVEL:jp2decode:badHeader: Could not read the JPEG 2000 file header.\n");
                }
            }
        }
    }
}

// A Motion JPEG 2000 movie of `frames` frames whose chunk offset table
// lists every frame (8 bytes each, all at the one codestream given), written
// as it goes so that the table is never held whole.
void writeMovieListingEveryFrame(const fs::path& file, const std::string& codestream, uint32_t frames) {
    const std::string head = signatureBox + box("ftyp", "mjp2" + u32(0) + "mjp2");
    const std::string sample = box("jp2c", codestream);
    const uint64_t sampleAt = head.size() + 8;
    const std::string ihdr = box("ihdr", u32(16) + u32(16) + u16(1) + "\x07\x07\x00\x00"s);
    const std::string entry = box("mjp2", std::string(78, '\0') + box("jp2h", ihdr + box("colr", "\x01\x00\x00"s + u32(17))));
    const std::string mdhd = box("mdhd", u32(0) + u32(0) + u32(0) + u32(25) + u32(frames));
    const std::string hdlr = box("hdlr", u32(0) + u32(0) + "vide" + std::string(13, '\0'));
    const std::string before = box("stsd", u32(0) + u32(1) + entry) + box("stsz", u32(0) + u32(uint32_t(sample.size())) + u32(frames));
    const std::string after = box("stsc", u32(0) + u32(1) + u32(1) + u32(1) + u32(1)) + box("stts", u32(0) + u32(1) + u32(frames) + u32(1));
    const uint32_t co64 = 16 + 8 * frames, stbl = 8 + uint32_t(before.size() + after.size()) + co64, minf = 8 + stbl,
                   mdia = 8 + uint32_t(mdhd.size() + hdlr.size()) + minf, trak = 8 + mdia, moov = 8 + trak;
    std::ofstream out(file, std::ios::binary);
    out << head << box("mdat", sample) << u32(moov) << "moov" << u32(trak) << "trak" << u32(mdia) << "mdia" << mdhd << hdlr
        << u32(minf) << "minf" << u32(stbl) << "stbl" << before << u32(co64) << "co64" << u32(0) << u32(frames);
    const std::string offset = u32(uint32_t(sampleAt >> 32)) + u32(uint32_t(sampleAt));
    std::string piece;
    for (int k = 0; k < 1 << 16; ++k) piece += offset;
    for (uint32_t k = 0; k < frames; k += 1 << 16) out.write(piece.data(), std::streamsize(8 * std::min<uint32_t>(frames - k, 1 << 16)));
    out << after;
}

// A movie is told by its first two boxes: its sample tables, which the kit
// reads into memory as the file has them when it opens the movie (16 Mi
// 64-bit offsets: 130 MB), are not read only to refuse it. The reader
// grows by none of them, plain (the movie's error) or resilient (where it
// looks for a JP2 header, as docs/jpeg2000.md says).
TEST_F(Jp2Modules, AMovieIsRefusedWithoutReadingItsSampleTables) {
    Array grey = makeImage(krUINT8_CLASS, 16, 16, 1);
    ASSERT_TRUE(encode(grey.get(), dir / "grey.j2c", makeOptions({}).get()).ok());
    const uint32_t frames = 1u << 24;
    const fs::path file = dir / "every-frame.mj2";
    writeMovieListingEveryFrame(file, readFile(dir / "grey.j2c"), frames);
    // The kit's own reading of the movie holds the table: the movie is sound
    // and its tables cost what the test says they do.
    const korvel::test::ProcessResult opened = korvel::test::runInChild(
        [&] {
            const long before = residentPeakFromNow();
            jp2_family_src src;
            src.open(file.c_str());
            mj2_source movie;
            const bool open = movie.open(&src) == 1;
            mj2_video_source* video = movie.access_video_track(1);
            const long grown = korvel::test::peakResidentBytes() - before;
            std::printf("%d frames, %ld bytes more resident\n", open && video ? video->get_num_frames() : -1, grown);
            return open && video && video->get_num_frames() == int(frames) && grown > long(8) * frames ? 0 : 3;
        });
    EXPECT_EQ(opened.exitCode, 0) << opened.out << opened.err;
    for (const bool resilient : {false, true}) {
        const korvel::test::ProcessResult child = korvel::test::runInChild(
            [&] {
                limitAddressSpace(rlim_t(1) << 30);
                const long before = residentPeakFromNow();
                const CallResult r = decode(file, resilient ? resilientMode() : Fields{});
                const long grown = korvel::test::peakResidentBytes() - before;
                std::printf("%s\n%ld bytes more resident\n", outcome(r).c_str(), grown);
                return grown < (16L << 20) ? 0 : 3;
            });
        EXPECT_EQ(child.exitCode, 0) << (resilient ? "resilient:\n" : "plain:\n") << child.out << child.err;
        EXPECT_EQ(child.out.substr(0, child.out.find('\n')),
                  resilient ? "KORVEL:jp2decode:badHeader: Could not read the JPEG 2000 file header."
                            : "KORVEL:jp2decode:mj2File: Motion JPEG 2000 (MJ2) files are not supported.");
    }
}

// Names that are no regular file end the call at once with the reader's
// error, JP2 or not, plain or resilient; a file that keeps growing behind
// a whole codestream is read as far as the codestream (not the file) goes.
TEST_F(Jp2Modules, ReaderEndsInTimeOnFilesThatAreNoRegularFileOrKeepGrowing) {
    Array grey = makeImage(krUINT8_CLASS, 16, 16, 1);
    ASSERT_TRUE(encode(grey.get(), dir / "grey.j2c", makeOptions({}).get()).ok());
    const std::string codestream = readFile(dir / "grey.j2c");
    std::vector<korvel::test::HostileName> names = korvel::test::hostileNames(dir);
    const korvel::test::GrowingFile growingRaw(dir / "growing.j2c", codestream);
    const korvel::test::GrowingFile growingJp2(dir / "growing.jp2", jp2OpenEnded(codestream));
    const size_t regularFrom = names.size();
    names.push_back({"growing codestream", growingRaw.path().string()});
    names.push_back({"growing JP2 file", growingJp2.path().string()});
    for (size_t n = 0; n < names.size(); ++n)
        for (bool resilient : {false, true}) {
            const std::string label = names[n].label + (resilient ? ", resilient" : ", plain");
            const korvel::test::ProcessResult child = korvel::test::runInChild(
                [&] {
                    limitAddressSpace(rlim_t(2) << 30);
                    const CallResult r = decode(names[n].path, resilient ? resilientMode() : Fields{});
                    std::printf("%s\n", outcome(r).c_str());
                    return r.ok() || r.error->identifier.rfind("KORVEL:jp2decode:", 0) == 0 ? 0 : 3;
                });
            EXPECT_EQ(child.exitCode, 0) << label << ":\n" << child.out << child.err;
            if (n < regularFrom) {
                EXPECT_EQ(child.out.rfind("KORVEL:jp2decode:libraryError: Unable to open input file: ", 0), 0u)
                    << label << ": " << child.out;
            } else {
                EXPECT_EQ(child.out, "image 16x16\n") << label;
            }
        }
}

// Read resiliently, a codestream is kept only as far as it reaches: a
// small one in front of a large sparse file (256 MiB, 8 GiB) costs what the
// small one costs, as a raw codestream, as a JP2 codestream box that runs to
// the end of the file, and where its tile-part claims the file's rest.
TEST_F(Jp2Modules, ResilientReadingKeepsOnlyWhatTheCodestreamReaches) {
    Array grey = makeImage(krUINT8_CLASS, 16, 16, 1);
    ASSERT_TRUE(encode(grey.get(), dir / "grey.j2c", makeOptions({}).get()).ok());
    const std::string codestream = readFile(dir / "grey.j2c");
    const CallResult sound = decode(dir / "grey.j2c");
    ASSERT_TRUE(sound.ok());
    // Also when its tile-part's length claims the rest of the file, as far
    // as the 32-bit length reaches.
    std::string claimsRest = codestream;
    const size_t sot = claimsRest.find("\xFF\x90"s);
    for (const std::uintmax_t size : {std::uintmax_t(256) << 20, std::uintmax_t(8) << 30})
        for (const int form : {0, 1, 2}) {
            const bool jp2 = form == 1;
            const fs::path file = dir / (jp2 ? "sparse.jp2" : "sparse.j2c");
            claimsRest.replace(sot + 6, 4, u32(uint32_t(std::min<std::uintmax_t>(size - sot, 0xFFFFFFFF))));
            korvel::test::writeFile(file, form == 2 ? claimsRest : jp2 ? jp2OpenEnded(codestream) : codestream);
            fs::resize_file(file, size);
            const korvel::test::ProcessResult child = korvel::test::runInChild(
                [&] {
                    limitAddressSpace(rlim_t(1) << 30);
                    const long before = residentPeakFromNow();
                    const CallResult r = decode(file, resilientMode());
                    const long grown = korvel::test::peakResidentBytes() - before;
                    std::printf("%s, %ld bytes more resident\n", outcome(r).c_str(), grown);
                    if (!r.ok()) return 3;
                    if (std::memcmp(krGetData(r.output(0)), krGetData(sound.output(0)), 256) != 0) return 4;
                    return grown < (32L << 20) ? 0 : 5;
                });
            EXPECT_EQ(child.exitCode, 0) << file.filename() << " of " << size << " bytes:\n" << child.out << child.err;
            fs::remove(file);
        }
}

// A 2000-byte file whose size segment claims 40000 x 40000 in 1024 x 1024
// tiles and whose first tile-part records 0xFFFF0000 bytes: read
// resiliently at a reduced resolution, its cut tile-part is padded within
// what its own tile holds, so a region of that tile comes back at the cost
// of one tile (the packets the zeros stand for are empty).
TEST_F(Jp2Modules, ResilientPaddingStaysWithinTheCutTile) {
    std::string stream = "\xFF\x4F\xFF\x51"s + u16(41) + u16(0) + u32(40000) + u32(40000) + u32(0) + u32(0) +
                         u32(1024) + u32(1024) + u32(0) + u32(0) + u16(1) + "\x07\x01\x01"s;
    stream += "\xFF\x52"s + u16(12) + "\x00\x00"s + u16(1) + "\x00\x05\x04\x04\x00\x01"s;
    stream += "\xFF\x5C"s + u16(19) + "\x40"s + std::string(16, char(0x50));
    stream += "\xFF\x90"s + u16(10) + u16(0) + u32(0xFFFF0000u) + "\x00\x01\xFF\x93"s;
    stream.resize(2000, '\0');
    const fs::path file = dir / "claims.j2c";
    korvel::test::writeFile(file, stream);
    expectError(decode(file, {{"reductionlevel", number(1)}, {"pixelregion", pixelRegion(0, 9, 0, 9)}}),
                "KORVEL:jp2decode:libraryError");
    const korvel::test::ProcessResult child = korvel::test::runInChild(
        [&] {
            limitAddressSpace(rlim_t(1) << 30);
            const long before = residentPeakFromNow();
            Fields fields = resilientMode();
            fields.emplace_back("reductionlevel", number(1));
            fields.emplace_back("pixelregion", pixelRegion(0, 9, 0, 9));
            const CallResult r = decode(file, fields);
            const long grown = korvel::test::peakResidentBytes() - before;
            std::printf("%s, %ld bytes more resident\n", outcome(r).c_str(), grown);
            // A tile is 4 MiB of samples; the image's would be gigabytes.
            return r.ok() && grown < (128L << 20) ? 0 : 3;
        });
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("image 10x10"), std::string::npos) << child.out;
}

// A sound codestream whose size segment is rewritten to claim `components`
// 8-bit components on a grid of 16 x 16 in tiles of 2 x 2 (64 tiles), or
// of the width and height given in tiles of 1 x 1; its other segments and
// tile-parts stay as they were.
std::string claimComponents(const std::string& codestream, unsigned components, uint32_t width = 16,
                            uint32_t height = 16) {
    const size_t sizeEnd = 4 + ((unsigned char)codestream[4] << 8 | (unsigned char)codestream[5]);
    const uint32_t tile = width == 16 && height == 16 ? 2 : 1;
    std::string siz = u16(0) + u32(width) + u32(height) + u32(0) + u32(0) + u32(tile) + u32(tile) + u32(0) + u32(0) +
                      u16(components);
    for (unsigned c = 0; c < components; ++c) siz += "\x07\x01\x01"s;
    return "\xFF\x4F\xFF\x51"s + u16(unsigned(siz.size() + 2)) + siz + codestream.substr(sizeEnd);
}

// A 50 KB codestream whose size segment claims 16384 components in 65535
// tiles (255 x 257 tiles of 1 x 1): OpenJPEG would lay out 1.2 TB of coding
// parameters while it reads the main header, more than the machine's
// memory. It is refused as memory the machine lacks before OpenJPEG reads
// it, raw or in a JP2 file, plain or resilient, at the cost of its size
// segment.
TEST_F(Jp2Modules, HeaderClaimingTooManyTileComponentsIsRefusedBeforeItIsRead) {
    Array grey = makeImage(krUINT8_CLASS, 16, 16, 1);
    ASSERT_TRUE(encode(grey.get(), dir / "grey.j2c", makeOptions({}).get()).ok());
    const std::string hostile = claimComponents(readFile(dir / "grey.j2c"), 16384, 255, 257);
    ASSERT_LT(hostile.size(), size_t(64) << 10);
    korvel::test::writeFile(dir / "claims.j2c", hostile);
    korvel::test::writeFile(dir / "claims.jp2", jp2Around(hostile, 257, 255, 16384, ""));
    // A claim the memory admits is read by OpenJPEG.
    korvel::test::writeFile(dir / "four.j2c", claimComponents(readFile(dir / "grey.j2c"), 4));
    const CallResult admitted = decode(dir / "four.j2c");
    EXPECT_TRUE(admitted.ok()) << admitted.error->message;
    for (const char* name : {"claims.j2c", "claims.jp2"})
        for (const bool resilient : {false, true}) {
            const korvel::test::ProcessResult child = korvel::test::runInChild(
                [&] {
                    limitAddressSpace(rlim_t(2) << 30);
                    const long before = residentPeakFromNow();
                    const CallResult r = decode(dir / name, resilient ? resilientMode() : Fields{});
                    const long grown = korvel::test::peakResidentBytes() - before;
                    std::printf("%s\n%ld bytes more resident\n", outcome(r).c_str(), grown);
                    return grown < (64L << 20) ? 0 : 3;
                });
            EXPECT_EQ(child.exitCode, 0) << name << (resilient ? ", resilient:\n" : ", plain:\n") << child.out << child.err;
            const std::string said = child.out.substr(0, child.out.find('\n'));
            EXPECT_EQ(said.rfind("KORVEL:jp2decode:outOfMemory: Reading the codestream's main header takes about ", 0), 0u)
                << name << ": " << said;
            EXPECT_NE(said.find(" bytes for the coding parameters of its 65535 tiles of 16384 components, more than " +
                                cappedMemory),
                      std::string::npos)
                << name << ": " << said;
        }
}

// A sound image of many small tiles (1024 tiles of three 16-bit
// components) is well within the bound on coding parameters and reads back
// as it was written.
TEST_F(Jp2Modules, ImageOfManyTilesReadsBack) {
    Array image = makeImage(krUINT16_CLASS, 64, 64, 3);
    const fs::path file = dir / "tiles.j2c";
    ASSERT_TRUE(encode(image.get(), file,
                       makeOptions({{"mode", text("lossless")}, {"rlevels", number(1)}, {"tilewidth", number(2)},
                                    {"tileheight", number(2)}})
                           .get())
                    .ok());
    const CallResult r = decode(file);
    ASSERT_TRUE(r.ok()) << r.error->message;
    expectSameArray(r.output(0), image.get());
}

// A small region of a large tiled image read resiliently at full
// resolution decodes the tiles it meets, not the whole image, and gives
// what plain reading gives.
TEST_F(Jp2Modules, ResilientRegionDecodesOnlyTheTilesItMeets) {
    const size_t side = 4000;
    const size_t dims[2] = {side, side};
    Array image(krCreateNumericArray_730(2, dims, krUINT8_CLASS, krREAL));
    auto* pixels = static_cast<uint8_t*>(krGetData(image.get()));
    for (size_t k = 0; k < side; ++k)
        for (size_t r = 0; r < side; ++r) pixels[k * side + r] = uint8_t((r / 3 + k / 5) & 0xFF);
    const fs::path file = dir / "large.j2c";
    ASSERT_TRUE(encode(image.get(), file, makeOptions({{"tilewidth", number(500)}, {"tileheight", number(500)}}).get()).ok());
    image.reset();
    const korvel::test::ProcessResult child = korvel::test::runInChild(
        [&] {
            const long before = residentPeakFromNow();
            Fields fields = resilientMode();
            fields.emplace_back("pixelregion", pixelRegion(1995, 2004, 2995, 3004));
            const CallResult r = decode(file, fields);
            const long grown = korvel::test::peakResidentBytes() - before;
            std::printf("%s, %ld bytes more resident\n", outcome(r).c_str(), grown);
            if (!r.ok()) return 3;
            const CallResult plain = decode(file, {{"pixelregion", pixelRegion(1995, 2004, 2995, 3004)}});
            if (!plain.ok() || samples(r.output(0)) != samples(plain.output(0))) return 4;
            // Four tiles of 500 x 500; the whole image's samples take 61 MiB.
            return grown < (32L << 20) ? 0 : 5;
        });
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

// A codestream of many tile-parts (a main header, then tile-parts of 14
// bytes each, start of tile-part and start of data alone, up to `bytes`).
std::string manyTileParts(const std::string& codestream, size_t bytes) {
    const size_t first = codestream.find("\xFF\x90"s);
    std::string stream = codestream.substr(0, first);
    const std::string part = "\xFF\x90"s + u16(10) + u16(0) + u32(14) + "\x00\x00\xFF\x93"s;
    stream.reserve(bytes + part.size() + 2);
    while (stream.size() < bytes) stream += part;
    return stream + "\xFF\xD9"s;
}

// Read resiliently, a codestream is kept in time that grows with its
// length: finding how far it reaches walks each tile-part once, going on
// after each step of reading (a mebibyte) instead of walking them all again
// (160 MiB of them took minutes that way). 8 MiB of tile-parts of 14 bytes
// each, 600 000 of them over eight steps, are each walked once; read
// plainly or resiliently, the call ends with the reader's error.
TEST_F(Jp2Modules, ResilientReadingOfManyTilePartsTakesTimeInProportion) {
    Array grey = makeImage(krUINT8_CLASS, 16, 16, 1);
    ASSERT_TRUE(encode(grey.get(), dir / "grey.j2c", makeOptions({}).get()).ok());
    const std::string codestream = readFile(dir / "grey.j2c");
    const std::string stream = manyTileParts(codestream, size_t(8) << 20);
    // The main header, the tile-parts, the end-of-codestream marker.
    const std::uint64_t tileParts = (stream.size() - codestream.find("\xFF\x90"s) - 2) / 14;
    const fs::path file = dir / "many-tile-parts.j2c";
    korvel::test::writeFile(file, stream);
    for (const bool resilient : {false, true}) {
        const korvel::test::ProcessResult child = korvel::test::runInChild(
            [&] {
                const std::uint64_t before = jp2kit::extentTilePartsWalked();
                const CallResult r = decode(file, resilient ? resilientMode() : Fields{});
                const std::uint64_t walked = jp2kit::extentTilePartsWalked() - before;
                std::printf("%llu\n%s\n", static_cast<unsigned long long>(walked), outcome(r).c_str());
                return !r.ok() && r.error->identifier == "KORVEL:jp2decode:libraryError" ? 0 : 3;
            });
        ASSERT_EQ(child.exitCode, 0) << (resilient ? "resilient:\n" : "plain:\n") << child.out << child.err;
        const std::uint64_t walked = std::stoull(child.out);
        if (resilient) {
            EXPECT_EQ(walked, tileParts) << tileParts << " tile-parts";
        } else {
            EXPECT_EQ(walked, 0u);
        }
    }
}

// ---------------------------------------------------------- writing safely

// A write that fails (1-bit noise codes to more than OpenJPEG 2.5.0 gives a
// tile) leaves the existing file byte for byte and nothing beside it; one
// that succeeds replaces it and keeps its permissions.
TEST_F(Jp2Modules, AFailedWriteLeavesTheExistingFileAsItWas) {
    Array noise = makeImage(krLOGICAL_CLASS, 256, 256, 1);
    Array grey = makeImage(krUINT8_CLASS, 16, 16, 1);
    for (const char* format : {"j2c", "jp2"}) {
        SCOPED_TRACE(format);
        const fs::path file = dir / (std::string("existing.") + format);
        const std::string before = "what was there before\n";
        korvel::test::writeFile(file, before);
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        expectError(encode(noise.get(), file, makeOptions({{"format", text(format)}}).get()),
                    "KORVEL:jp2encode:libraryError");
        EXPECT_EQ(readFile(file), before);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
        const CallResult r = encode(grey.get(), file, makeOptions({{"format", text(format)}}).get());
        ASSERT_TRUE(r.ok()) << r.error->message;
        EXPECT_NE(readFile(file), before);
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        const CallResult back = decode(file);
        ASSERT_TRUE(back.ok()) << back.error->message;
        expectSameArray(back.output(0), grey.get());
        fs::remove(file);
    }
}

// A write that the file size limit stops half-way (the codestream is
// written, the file cannot take it) leaves the existing file as it was and
// nothing beside it, in either format.
TEST_F(Jp2Modules, AWriteStoppedByTheFileSizeLimitLeavesTheExistingFile) {
    Array image = makeImage(krUINT8_CLASS, 64, 64, 3);
    for (const char* format : {"j2c", "jp2"}) {
        SCOPED_TRACE(format);
        const fs::path file = dir / (std::string("existing.") + format);
        const std::string before(3000, 'b');
        korvel::test::writeFile(file, before);
        const korvel::test::ProcessResult child = korvel::test::runInChild(
            [&] {
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit r{1000, 1000};
                setrlimit(RLIMIT_FSIZE, &r);
                std::printf("%s\n", outcome(encode(image.get(), file, makeOptions({{"format", text(format)}}).get())).c_str());
                return 0;
            });
        EXPECT_EQ(child.exitCode, 0) << child.err;
        EXPECT_EQ(child.out.rfind("KORVEL:jp2encode:libraryError: ", 0), 0u) << child.out;
        EXPECT_EQ(readFile(file), before);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
        fs::remove(file);
    }
}

// A target that is no regular file is refused at once with the writer's
// error and left as it was: never replaced by the coded file, never waited
// on. The device is a node of the test's own where the test may make one
// (the system's devices are not put at risk).
TEST_F(Jp2Modules, WriterRefusesTargetsThatAreNoRegularFile) {
    Array grey = makeImage(krUINT8_CLASS, 16, 16, 1);
    std::vector<korvel::test::HostileName> names;
    for (auto& name : korvel::test::hostileNames(dir))
        if (name.path.rfind(dir.path().string(), 0) == 0) names.push_back(name);
    const fs::path device = dir / "zero-device";
    if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0) names.push_back({"device", device.string()});
    for (const auto& name : names) {
        const bool wasLink = fs::is_symlink(name.path);
        const fs::file_type type = fs::symlink_status(name.path).type();
        const korvel::test::ProcessResult child = korvel::test::runInChild(
            [&] {
                const CallResult r = encode(grey.get(), name.path, makeOptions({{"format", text("j2c")}}).get());
                std::printf("%s\n", outcome(r).c_str());
                return !r.ok() && r.error->identifier == "KORVEL:jp2encode:libraryError" ? 0 : 3;
            });
        EXPECT_EQ(child.exitCode, 0) << name.label << ":\n" << child.out << child.err;
        EXPECT_EQ(child.out.rfind("KORVEL:jp2encode:libraryError: Unable to open compressed data file: ", 0), 0u)
            << child.out;
        EXPECT_EQ(fs::symlink_status(name.path).type(), type) << name.label;
        EXPECT_EQ(fs::is_symlink(name.path), wasLink) << name.label;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), std::ptrdiff_t(names.size() + 1));
}

// The encoder as a writer of named files, judged by OpenJPEG's decoder.
class Jp2Writer : public Jp2Modules {
protected:
    korvel::test::WriterUnderTest writer() {
        return {".jp2", "old contents\n",
                [this](const std::string& name) {
                    Array grey = makeImage(krUINT8_CLASS, 16, 16, 1);
                    return encode(grey.get(), name, makeOptions({{"format", text("jp2")}}).get()).ok();
                },
                [this](const fs::path& file) {
                    Array grey = makeImage(krUINT8_CLASS, 16, 16, 1);
                    return opjDecompress(file) == expectedRaw(grey.get());
                }};
    }
};

// A write goes as far as a plain write by the same user would go, and keeps
// the file's owner, its other names and its mode.
TEST_F(Jp2Writer, GoesAsFarAsAPlainWriteAndKeepsWhatTheFileIs) {
    korvel::test::expectWriterKeepsTheFileSystemsRules(writer());
}

TEST_F(Jp2Writer, RefusesALinkAnotherUserPlantedInASharedFolder) {
    korvel::test::expectWriterRefusesAPlantedLink(writer());
}

// A comment is one comment segment of ISO 8859-15 text: a NUL, which that
// text has not, and more than the 65531 bytes a segment holds are refused
// before the output is touched; 65531 bytes are written whole, as OpenJPEG
// reads them.
TEST_F(Jp2Modules, CommentsWithANulOrLongerThanASegmentAreRefused) {
    Array image = makeImage(krUINT8_CLASS, 8, 16, 1);
    const fs::path file = dir / "commented.j2c";
    const std::string before = "what was there before\n";
    krArray* withNul = krCreateCellMatrix_730(1, 2);
    krSetCell_730(withNul, 0, krCreateString("fine"));
    krSetCell_730(withNul, 1, krCreateStringFromNChars_730("a\0b", 3));
    struct Case {
        const char* name;
        krArray* comments;
        const char* identifier;
        const char* message;
    } cases[] = {
        {"NUL", withNul, "KORVEL:jp2encode:invalidComment", "Comment 2 holds a NUL character"},
        {"too long", cell({std::string(70000, 'x')}), "KORVEL:jp2encode:commentTooLong",
         "Comment 1 is 70000 characters long; a JPEG 2000 comment holds at most 65531."},
        {"one too many", cell({"short", std::string(65532, 'x')}), "KORVEL:jp2encode:commentTooLong", "Comment 2 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        korvel::test::writeFile(file, before);
        const CallResult r = encode(image.get(), file, makeOptions({{"comment", c.comments}}).get());
        ASSERT_FALSE(r.ok());
        expectError(r, c.identifier);
        EXPECT_EQ(r.error->message.rfind(c.message, 0), 0u) << r.error->message;
        EXPECT_EQ(readFile(file), before);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
    const std::string longest(65531, 'y');
    const CallResult r = encode(image.get(), file, makeOptions({{"comment", cell({longest})}}).get());
    ASSERT_TRUE(r.ok()) << r.error->message;
    const std::vector<std::string> written = commentSegments(readFile(file));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], "\xFF\x64\xFF\xFF\x00\x01"s + longest);
    EXPECT_NE(dump(file, 16).find("type=0xff64"), std::string::npos);
    EXPECT_EQ(opjDecompress(file), expectedRaw(image.get()));
}

// A JP2 file whose colour box claims `bytes` (a sparse file).
void vastColourBox(const fs::path& file, uint32_t bytes) {
    const std::string ihdr = box("ihdr", u32(16) + u32(16) + u16(1) + "\x07\x07\x00\x00"s);
    const std::string colourHead = u32(bytes) + "colr";
    const std::string head = signatureBox + fileTypeBox + u32(uint32_t(8 + ihdr.size()) + bytes) + "jp2h" + ihdr + colourHead;
    korvel::test::writeFile(file, head);
    fs::resize_file(file, head.size() + bytes);
}

// A box the reader takes whole is read only as far as the file holds it
// and the format lets it be: a signature or file type box that claims more
// of a sparse file than the reader's address space is refused, and a
// colour box that claims more than its file holds is a damaged header,
// before anything is allocated for it, plain and resilient. A colour box
// the file does hold (a profile is bounded by nothing but its box) is read
// as far as memory holds it: with 1 GiB of address space, 3 GiB of it end
// in the reader's out-of-memory error before a page is touched. The file
// type box claims 320 MiB and its reader has 256 MiB: read plain, its
// compatible brands are looked through to the box's end for a movie's (a
// read in proportion to the box, which the format does not bound), and at
// 3 GiB that read was most of the test (15 s of the kernel's time).
TEST_F(Jp2Modules, HeaderBoxesClaimingGigabytesAreReadOnlyAsFarAsTheFileAndMemoryHoldThem) {
    const fs::path vastColour = dir / "vast-colour.jp2";
    vastColourBox(vastColour, 0xC0000000u);
    const fs::path shortColour = dir / "short-colour.jp2";
    vastColourBox(shortColour, 0xC0000000u);
    fs::resize_file(shortColour, 4096);
    const std::string tail = std::string(64, '\0');
    const fs::path vastSignature = dir / "vast-signature.jp2";
    korvel::test::writeFile(vastSignature, u32(0xC0000000u) + "jP  \r\n\x87\n" + tail);
    fs::resize_file(vastSignature, 0xC0000000ull + 100);
    constexpr std::uint32_t kFileTypeClaim = 320u << 20;
    const fs::path vastFileType = dir / "vast-filetype.jp2";
    korvel::test::writeFile(vastFileType, signatureBox + u32(kFileTypeClaim) + "ftypjp2 " + tail);
    fs::resize_file(vastFileType, kFileTypeClaim + 100ull);
    const std::string noBoxes = "KORVEL:jp2decode:noBoxes: The input file has JP2 markers but does not contain the "
                                "required metadata.",
                      badHeader = "KORVEL:jp2decode:badHeader: Could not read the JPEG 2000 file header.",
                      outOfMemory = "KORVEL:jp2decode:outOfMemory: Out of memory.";
    struct Case {
        fs::path file;
        bool resilient;
        std::string expected;
        rlim_t addressSpace = rlim_t(1) << 30;  // beyond what the child holds
    } cases[] = {
        {vastSignature, false, noBoxes}, {vastSignature, true, noBoxes},
        {vastFileType, false, badHeader, rlim_t(256) << 20}, {vastFileType, true, badHeader, rlim_t(256) << 20},
        {shortColour, false, badHeader}, {shortColour, true, badHeader},
        {vastColour, false, outOfMemory}, {vastColour, true, outOfMemory},
    };
    for (const Case& c : cases) {
        // The sanitizer's shadow does not fit an address-space limit: there
        // a box the file holds would really be read.
        if (addressSanitized && c.file == vastColour) continue;
        const korvel::test::ProcessResult child = korvel::test::runInChild(
            [&] {
                limitAddressSpace(c.addressSpace);
                const long before = residentPeakFromNow();
                const CallResult r = decode(c.file, c.resilient ? resilientMode() : Fields{});
                const long grown = korvel::test::peakResidentBytes() - before;
                std::string said = outcome(r);
                std::replace(said.begin(), said.end(), '\n', ' ');  // the kit's messages come in lines
                std::printf("%s\n%ld bytes more resident\n", said.c_str(), grown);
                return grown < (16L << 20) ? 0 : 3;
            });
        EXPECT_EQ(child.exitCode, 0) << c.file.filename() << (c.resilient ? ", resilient:\n" : ", plain:\n") << child.out
                                     << child.err;
        EXPECT_EQ(child.out.substr(0, child.out.find('\n')), c.expected)
            << c.file.filename() << (c.resilient ? ", resilient" : ", plain");
    }
}

// An allocation that fails inside the reader is its "Out of memory."
// error: a colour box of 48 MiB in a child with 32 MiB of address space to
// spare.
TEST_F(Jp2Modules, AnAllocationThatFailsIsTheReadersOutOfMemoryError) {
    if (addressSanitized) GTEST_SKIP() << "an address-space limit cannot hold the sanitizer's shadow";
    const fs::path file = dir / "large-colour.jp2";
    vastColourBox(file, 48u << 20);
    const korvel::test::ProcessResult reader = korvel::test::runInChild(
        [&] {
            limitAddressSpace(rlim_t(32) << 20);
            std::printf("%s\n", outcome(decode(file)).c_str());
            return 0;
        });
    EXPECT_EQ(reader.exitCode, 0) << reader.err;
    EXPECT_EQ(reader.out, "KORVEL:jp2decode:outOfMemory: Out of memory.\n");
}

// An allocation that fails inside the writer is its "Out of memory." error,
// and the existing target is left as it was: 4000 comments of the longest a
// segment holds (262 MB of text, more than the test's own process may have
// freed and kept) in a child with 32 MiB of address space to spare.
TEST_F(Jp2Modules, AnAllocationThatFailsIsTheWritersOutOfMemoryError) {
    if (addressSanitized) GTEST_SKIP() << "an address-space limit cannot hold the sanitizer's shadow";
    Array image = makeImage(krUINT8_CLASS, 8, 8, 1);
    const fs::path file = dir / "existing.j2c";
    const std::string before = "what was there before\n";
    korvel::test::writeFile(file, before);
    // One comment's text shared by every element of the cell: the parent
    // holds it once, the writer makes each one's bytes.
    Array longest(krCreateString(std::string(65531, 'c').c_str()));
    krArray* comments = krCreateCellMatrix_730(1, 4000);
    for (size_t i = 0; i < 4000; ++i) krSetCell_730(comments, i, krDuplicateArray(longest.get()));
    Array options = makeOptions({{"comment", comments}});
    const korvel::test::ProcessResult writer = korvel::test::runInChild(
        [&] {
            limitAddressSpace(rlim_t(32) << 20);
            std::printf("%s\n", outcome(encode(image.get(), file, options.get())).c_str());
            return 0;
        });
    EXPECT_EQ(writer.exitCode, 0) << writer.err;
    EXPECT_EQ(writer.out, "KORVEL:jp2encode:outOfMemory: Out of memory.\n");
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The kit's messages are broken into lines of 79 bytes, and a target's name
// in them is UTF-8: no line break falls inside one of its characters, and
// the name comes back whole once the breaks are taken out.
TEST_F(Jp2Modules, KitMessagesNeverSplitACharacterOfAName) {
    Array image = makeImage(krUINT8_CLASS, 8, 8, 1);
    for (const std::string character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        std::string name;
        while (name.size() < 160) name += character;
        const fs::path file = dir / "missing-folder" / (name + ".j2c");
        const CallResult r = encode(image.get(), file, makeOptions({}).get());
        expectError(r, "KORVEL:jp2encode:libraryError");
        const std::string& message = r.error->message;
        for (size_t at = message.find('\n'); at != std::string::npos; at = message.find('\n', at + 1))
            EXPECT_FALSE(at + 1 < message.size() && (static_cast<unsigned char>(message[at + 1]) & 0xC0) == 0x80)
                << "a line break inside a character at byte " << at;
        std::string joined = message;
        joined.erase(std::remove(joined.begin(), joined.end(), '\n'), joined.end());
        EXPECT_NE(joined.find(file.string()), std::string::npos) << message;
    }
}

// A codestream of 64 KiB: one tile of side x side samples in each of 16384
// 8-bit components, every packet empty.
std::string manyComponents(uint32_t side) {
    const auto segment = [](unsigned marker, const std::string& body) { return u16(marker) + u16(unsigned(body.size() + 2)) + body; };
    const unsigned components = 16384;
    std::string siz = u16(0) + u32(side) + u32(side) + u32(0) + u32(0) + u32(side) + u32(side) + u32(0) + u32(0) + u16(components);
    for (unsigned c = 0; c < components; ++c) siz += "\x07\x01\x01"s;
    const std::string cod = "\x00\x00"s + u16(1) + "\x00"s + "\x00\x04\x04\x00\x01"s;
    const std::string qcd = "\x40\x40"s;
    const std::string data(components, '\0');
    return "\xFF\x4F"s + segment(0xFF51, siz) + segment(0xFF52, cod) + segment(0xFF5C, qcd) + u16(0xFF90) + u16(10) +
           u16(0) + u32(uint32_t(14 + data.size())) + "\x00\x01"s + "\xFF\x93"s + data + "\xFF\xD9"s;
}

// OpenJPEG decodes every component of a codestream, whichever the reader
// renders: 64 KiB that claim 16384 components of 16384 x 16384 samples
// (terabytes to decode) are refused as memory the machine lacks before
// OpenJPEG allocates and fills a page of them, plain and resilient, whole
// and as a region; one of 64 x 64 samples in each component decodes.
TEST_F(Jp2Modules, ComponentsBeyondTheMemoryAreRefusedBeforeDecoding) {
    korvel::test::writeFile(dir / "vast-components.j2c", manyComponents(16384));
    korvel::test::writeFile(dir / "many-components.j2c", manyComponents(64));
    for (const bool resilient : {false, true})
        for (const bool region : {false, true}) {
            const std::string label = std::string(resilient ? "resilient" : "plain") + (region ? ", region" : "");
            const korvel::test::ProcessResult child = korvel::test::runInChild(
                [&] {
                    limitAddressSpace(rlim_t(4) << 30);
                    const long before = residentPeakFromNow();
                    Fields fields = resilient ? resilientMode() : Fields{};
                    if (region) fields.emplace_back("pixelregion", pixelRegion(0, 9, 0, 9));
                    std::string said = outcome(decode(dir / "vast-components.j2c", fields));
                    std::replace(said.begin(), said.end(), '\n', ' ');
                    const long grown = korvel::test::peakResidentBytes() - before;
                    std::printf("%s\n%ld bytes more resident\n", said.c_str(), grown);
                    // OpenJPEG's reading of the header's 16384 components' parameters alone takes some 80 MB.
                    return grown < (256L << 20) ? 0 : 3;
                });
            EXPECT_EQ(child.exitCode, 0) << label << ":\n" << child.out << child.err;
            EXPECT_EQ(child.out.rfind("KORVEL:jp2decode:outOfMemory: Decoding the image takes about ", 0), 0u)
                << label << ": " << child.out;
            EXPECT_NE(child.out.find("more than " + cappedMemory), std::string::npos) << label << ": " << child.out;
        }
    const CallResult r = decode(dir / "many-components.j2c");
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_EQ(outcome(r), "image 64x64");
    EXPECT_EQ(samples(r.output(0)), std::vector<long>(64 * 64 * 3, 128));
}

}  // namespace

namespace {

// A codestream of which every packet is empty (it decodes to mid-grey): the
// grid (with the first tile at the origin), its tiling, the wavelet levels
// and each component's subsampling are what a test of the decoder's memory
// needs, at the cost of a few bytes a tile.
// A tile's own code-block exponents (each 2 less than the exponent of the
// size), given in its tile-part header, replace the main header's 4, 4.
std::string emptyCodestream(uint32_t width, uint32_t height, uint32_t tileWidth, uint32_t tileHeight, unsigned levels,
                            const std::vector<std::pair<unsigned, unsigned>>& subsampling, unsigned depth = 8,
                            std::optional<unsigned> tileCodeBlocks = {}) {
    const auto segment = [](unsigned marker, const std::string& body) { return u16(marker) + u16(unsigned(body.size() + 2)) + body; };
    const auto ceilDiv = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
    std::string siz = u16(0) + u32(width) + u32(height) + u32(0) + u32(0) + u32(tileWidth) + u32(tileHeight) + u32(0) +
                      u32(0) + u16(unsigned(subsampling.size()));
    for (const auto& [dx, dy] : subsampling) siz += char(depth - 1) + std::string{char(dx), char(dy)};
    const auto codingStyle = [&](unsigned blocks) {
        return "\x00\x00"s + u16(1) + "\x00"s + char(levels) + char(blocks) + char(blocks) + "\x00\x01"s;
    };
    const std::string cod = codingStyle(4);
    const std::string tileCod = tileCodeBlocks ? segment(0xFF52, codingStyle(*tileCodeBlocks)) : "";
    const std::string qcd = "\x40"s + std::string(3 * levels + 1, '\x48');
    std::string stream = "\xFF\x4F"s + segment(0xFF51, siz) + segment(0xFF52, cod) + segment(0xFF5C, qcd);
    const uint64_t across = ceilDiv(width, tileWidth), down = ceilDiv(height, tileHeight);
    for (uint64_t t = 0; t < across * down; ++t) {
        const uint64_t x0 = t % across * tileWidth, y0 = t / across * tileHeight;
        const uint64_t x1 = std::min<uint64_t>(x0 + tileWidth, width), y1 = std::min<uint64_t>(y0 + tileHeight, height);
        size_t packets = 0;  // one layer: one a precinct (of 2^15) of every resolution of every component
        for (const auto& [dx, dy] : subsampling)
            for (unsigned r = 0; r <= levels; ++r) {
                const uint64_t scaleX = uint64_t(dx) << (levels - r), scaleY = uint64_t(dy) << (levels - r);
                const uint64_t rx0 = ceilDiv(x0, scaleX), rx1 = ceilDiv(x1, scaleX), ry0 = ceilDiv(y0, scaleY), ry1 = ceilDiv(y1, scaleY);
                if (rx1 > rx0 && ry1 > ry0) packets += (ceilDiv(rx1, 32768) - rx0 / 32768) * (ceilDiv(ry1, 32768) - ry0 / 32768);
            }
        stream += u16(0xFF90) + u16(10) + u16(unsigned(t)) + u32(uint32_t(14 + tileCod.size() + packets)) + "\x00\x01"s +
                  tileCod + "\xFF\x93"s + std::string(packets, '\0');
    }
    return stream + "\xFF\xD9"s;
}

// What the kit counts for the reader's decode of a raw codestream, whole or
// the region of rendered rows and columns [r0, r1] x [c0, c1].
long double kitPeakBytes(const fs::path& file, int reduction, std::optional<std::array<int, 4>> rows_cols = {}) {
    kdu_simple_file_source source(file.c_str());
    kdu_codestream codestream;
    codestream.create(&source);
    kdu_channel_mapping mapping;
    mapping.configure(codestream);
    kdu_coords expansion;
    codestream.get_subsampling(mapping.source_components[0], expansion);
    kdu_region_decompressor decompressor;
    kdu_dims region = decompressor.get_rendered_image_dims(codestream, &mapping, -1, reduction, expansion);
    if (rows_cols) {
        const auto [r0, r1, c0, c1] = *rows_cols;
        region.pos = kdu_coords(region.pos.x + c0, region.pos.y + r0);
        region.size = kdu_coords(c1 - c0 + 1, r1 - r0 + 1);
    }
    const long double bytes = decompressor.get_peak_bytes(codestream, &mapping, -1, reduction, region, expansion);
    codestream.destroy();
    return bytes;
}

struct PeakCase {
    const char* name;
    uint32_t width, height, tileWidth, tileHeight;
    unsigned levels;
    std::vector<std::pair<unsigned, unsigned>> subsampling;
    int reduction;
    std::optional<std::array<int, 4>> region;  // rows r0..r1, columns c0..c1
    std::optional<unsigned> tileCodeBlocks;
};

}  // namespace

// What a decode holds at its peak, counted before anything is allocated,
// is what it really holds: the reader's resident growth in a child, for
// codestreams in one tile and many, whole, reduced, as regions (which
// OpenJPEG decodes through windows) and with a component subsampled onto a
// grid the output is rendered on, lies within the count and no more than a
// tenth (and the few mebibytes of the stream's buffers) below it.
TEST_F(Jp2Modules, DecodePeakIsCountedAsItIsHeld) {
    const PeakCase cases[] = {
        {"one tile, whole", 4096, 4096, 4096, 4096, 5, {{1, 1}}, 0, {}, {}},
        {"three components in 64 tiles, whole", 2048, 2048, 256, 256, 5, {{1, 1}, {1, 1}, {1, 1}}, 0, {}, {}},
        {"one tile, reduced", 8192, 8192, 8192, 8192, 5, {{1, 1}}, 2, {}, {}},
        {"one tile, a region", 4096, 4096, 4096, 4096, 5, {{1, 1}}, 0, std::array<int, 4>{100, 1999, 100, 1999}, {}},
        {"three components in tiles, a region across them", 4096, 4096, 1024, 1024, 5, {{1, 1}, {1, 1}, {1, 1}}, 0,
         std::array<int, 4>{1000, 2999, 1000, 2999}, {}},
        {"a row across 256 tall tiles", 1 << 20, 1 << 16, 4096, 1 << 16, 5, {{1, 1}}, 0,
         std::array<int, 4>{0, 0, 0, (1 << 20) - 1}, {}},
        {"a component subsampled 32 times rendered on its grid", 8192, 8192, 8192, 8192, 5, {{32, 32}}, 0, {}, {}},
        // Code-blocks of 4 x 4, 25 bytes of layout a sample, where the main header says 64 x 64.
        {"a tile-part header's own code-blocks", 2048, 2048, 2048, 2048, 5, {{1, 1}}, 0, {}, 0},
    };
    for (const PeakCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "peak.j2c";
        korvel::test::writeFile(file, emptyCodestream(c.width, c.height, c.tileWidth, c.tileHeight, c.levels, c.subsampling, 8,
                                                      c.tileCodeBlocks));
        const korvel::test::ProcessResult child = korvel::test::runInChild(
            [&] {
                limitAddressSpace(rlim_t(2) << 30);
                const long before = residentPeakFromNow();
                Fields fields = {{"reductionlevel", number(c.reduction)}};
                if (c.region) {
                    const auto [r0, r1, c0, c1] = *c.region;
                    fields.emplace_back("pixelregion", pixelRegion(r0, r1, c0, c1));
                }
                const CallResult r = decode(file, fields);
                const long grown = korvel::test::peakResidentBytes() - before;
                if (!r.ok()) {
                    std::printf("%s\n", outcome(r).c_str());
                    return 3;
                }
                // Counted once the peak is measured: the count reads the header again.
                const long double kit = kitPeakBytes(file, c.reduction, c.region);
                // The output array, and the rendering's tables: a column's sample index for
                // each channel (4 bytes), a row's and its start (12).
                const size_t* d = krGetDimensions_730(r.output(0));
                const size_t channels = krGetNumberOfDimensions_730(r.output(0)) > 2 ? d[2] : 1;
                const long double output = (long double)krGetNumberOfElements(r.output(0)) * krGetElementSize(r.output(0)) +
                                           (long double)channels * (12.0L * d[0] + 4.0L * d[1]);
                std::printf("%s, %ld bytes more resident, %.0Lf counted (%.0Lf in the kit)\n", outcome(r).c_str(), grown,
                            kit + output, kit);
                if (addressSanitized) return 0;  // the sanitizer's allocator keeps freed blocks and pads each one
                return grown <= kit + output && kit + output <= 1.1L * grown + (8 << 20) ? 0 : 4;
            });
        EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
        std::printf("%s: %s", c.name, child.out.c_str());
    }
}

// The reader renders every component on the reference grid, so a file of a
// few kilobytes whose components are subsampled 255 times asks for an
// output array 65 025 times their samples: three 16-bit components of
// 3000 x 3000 samples on a grid of 765 000 x 765 000 make 3.5 TB, refused
// as memory the machine lacks before the array (or anything OpenJPEG
// decodes) is allocated, whole and as a region of rows, plain and resilient.
TEST_F(Jp2Modules, AnOutputEnlargedBySubsamplingBeyondTheMemoryIsRefusedBeforeItIsMade) {
    const fs::path file = dir / "enlarged.j2c";
    korvel::test::writeFile(file, emptyCodestream(765000, 765000, 765000, 765000, 5, {{255, 255}, {255, 255}, {255, 255}}, 16));
    ASSERT_LT(fs::file_size(file), size_t(4) << 10);
    for (const bool resilient : {false, true})
        for (const bool region : {false, true}) {
            const std::string label = std::string(resilient ? "resilient" : "plain") + (region ? ", region" : "");
            const korvel::test::ProcessResult child = korvel::test::runInChild(
                [&] {
                    limitAddressSpace(rlim_t(2) << 30);
                    const long before = residentPeakFromNow();
                    Fields fields = resilient ? resilientMode() : Fields{};
                    // Rows 0 to 299 999 of every column: 1.4 TB.
                    if (region) fields.emplace_back("pixelregion", pixelRegion(0, 299999, 0, INFINITY));
                    std::string said = outcome(decode(file, fields));
                    std::replace(said.begin(), said.end(), '\n', ' ');
                    const long grown = korvel::test::peakResidentBytes() - before;
                    std::printf("%s\n%ld bytes more resident\n", said.c_str(), grown);
                    return grown < (64L << 20) ? 0 : 3;
                });
            EXPECT_EQ(child.exitCode, 0) << label << ":\n" << child.out << child.err;
            EXPECT_EQ(child.out.rfind("KORVEL:jp2decode:outOfMemory: Decoding the image takes about ", 0), 0u)
                << label << ": " << child.out;
        }
}

// A component subsampled 255 times is rendered on the reference grid as
// OpenJPEG decodes it: each of its samples covers 255 x 255 pixels of the
// output (1000 x 1000 on the grid, four samples a side, 1020 rendered).
TEST_F(Jp2Modules, AComponentSubsampled255TimesIsRenderedOnTheGridAsOpenJpegDecodesIt) {
    std::string raw;
    for (int i = 0; i < 16; ++i) raw += char(i * 37 + 11);
    korvel::test::writeFile(dir / "sub255.raw", raw);
    const fs::path file = opjCompress("sub255.raw", "sub255.j2k", {"-F", "1000,1000,1,8,u@255x255", "-n", "2"});
    const std::vector<Plane> planes = opjComponents(file, {});
    ASSERT_EQ(planes.size(), 1u);
    ASSERT_EQ(planes[0].width, 4);
    const CallResult r = decode(file);
    ASSERT_TRUE(r.ok()) << r.error->message;
    const size_t* d = krGetDimensions_730(r.output(0));
    ASSERT_EQ(d[0], 1020u);
    ASSERT_EQ(d[1], 1020u);
    const std::vector<long> values = samples(r.output(0));
    size_t wrong = 0;
    for (size_t k = 0; k < d[1]; ++k)
        for (size_t row = 0; row < d[0]; ++row) wrong += values[k * d[0] + row] != planes[0].at(int(row / 255), int(k / 255));
    EXPECT_EQ(wrong, 0u);
}

// A region is decoded tile by tile through windows: one row across 16
// tiles of 4096 x 65536 samples holds each tile's code-block layout in turn
// (some 30 MB) and the row, not the 4 gigasamples of the tiles it meets,
// which the count once took a byte each of and refused within the child's
// 2 GiB of address space. Each tile costs the same whatever their number,
// so 16 show what more would.
TEST_F(Jp2Modules, ARegionAcrossManyTallTilesDecodesThroughWindows) {
    const fs::path file = dir / "tall-tiles.j2c";
    constexpr uint32_t kWidth = 16 * 4096;
    korvel::test::writeFile(file, emptyCodestream(kWidth, 1 << 16, 4096, 1 << 16, 5, {{1, 1}}));
    const korvel::test::ProcessResult child = korvel::test::runInChild(
        [&] {
            limitAddressSpace(rlim_t(2) << 30);
            const long before = residentPeakFromNow();
            const CallResult r = decode(file, {{"pixelregion", pixelRegion(0, 0, 0, INFINITY)}});
            const long grown = korvel::test::peakResidentBytes() - before;
            std::printf("%s, %ld bytes more resident\n", outcome(r).c_str(), grown);
            if (!r.ok()) return 3;
            // Some 41 MB (390 MB under the sanitizer, which keeps what each
            // tile freed); one tile decoded whole would take 1 GiB.
            return samples(r.output(0)) == std::vector<long>(kWidth, 128) && grown < (1L << 30) ? 0 : 4;
        });
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}
