// jp2encode (and jp2decode) as the environment calls them; files are
// checked with OpenJPEG's own tools.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "host.h"
#include "test_support.h"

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

class Jp2Modules : public ::testing::Test {
protected:
    void SetUp() override {
        encoder = Module::load(stageBin() / "jp2encode.dll");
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
    std::unique_ptr<Module> encoder;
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

struct RoundTrip {
    krClassID cls;
    size_t channels;
    const char* format;
};

TEST_F(Jp2Modules, LosslessRoundTripsAreExactThroughOpenJpeg) {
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
        const fs::path raw = dir / "rt.raw";
        auto decoded = runProcess({"/usr/bin/opj_decompress", "-i", file.string(), "-o", raw.string()});
        ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
        EXPECT_EQ(readFile(raw), expectedRaw(image.get()));
        if (std::string(c.format) == "jp2") {
            EXPECT_EQ(readFile(file).substr(4, 8), std::string("jP  \r\n\x87\n"));
        }
    }
}

// Levels, layers, order, tiles, markers and comments as asked; a large
// image gets tile-part lengths, one empty comment warns once.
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

}  // namespace
