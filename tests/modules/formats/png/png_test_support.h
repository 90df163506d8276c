/*
 * Turns a test's C++ values into module arguments and hands back what the module answers. The
 * array makers wrap host arrays in Array, WriteArgs keeps one set of them alive, and the fixture
 * passes their raw pointers, after a command text, to the module loaded for that test. The
 * CallResult that comes back is checked with raised(), or its text outputs read with str(). RawPng
 * works without the module: it appends bytes in the order its methods are called, so header()
 * comes before grayData(), and save() puts the result where read() or info() can be pointed at it.
 */
#pragma once
// Calling the PNG module through the host: array makers, the 17 arguments
// of write with empty defaults, and raw PNG files built byte by byte.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host.h"
#include "test_support.h"

namespace pngtest {

using korvel::host::Array;
using korvel::host::CallResult;
using korvel::host::Module;

inline Array text(const std::string& s) { return Array(krCreateString(s.c_str())); }
inline Array num(double x) { return Array(krCreateDoubleScalar(x)); }
inline Array empty() { return Array(krCreateDoubleMatrix_730(0, 0, krREAL)); }
// The copy is bounded by v alone, so v must hold no more than m * n values.
inline Array doubles(std::size_t m, std::size_t n, const std::vector<double>& v) {
    Array a(krCreateDoubleMatrix_730(m, n, krREAL));
    std::copy(v.begin(), v.end(), krGetPr(a.get()));
    return a;
}
inline Array row(const std::vector<double>& v) { return doubles(1, v.size(), v); }
inline Array numeric(krClassID cls, const std::vector<std::size_t>& dims) {
    return Array(krCreateNumericArray_730(dims.size(), dims.data(), cls, krREAL));
}
// Two columns, filled by linear index: with rows = 3, entries 0 to 2 make the first column and 3
// to 5 the second. More than 2 * rows entries would not fit.
inline Array cellOfTexts(std::size_t rows, const std::vector<std::string>& columnMajor) {
    Array c(krCreateCellMatrix_730(rows, 2));
    for (std::size_t i = 0; i < columnMajor.size(); ++i) krSetCell_730(c.get(), i, krCreateString(columnMajor[i].c_str()));
    return c;
}

// A null or non-char array gives a marker text, so a comparison fails readably. The host's buffer
// is copied before it is freed, and the copy ends at the first NUL.
inline std::string str(const krArray* a) {
    if (!a || !krIsChar(a)) return "<not char>";
    char* t = krArrayToString(a);
    std::string s = t;
    krFree(t);
    return s;
}

// The write command's arguments after the option, empty unless set.
struct WriteArgs {
    // The three members without a default are set by the constructor.
    Array image, colormap = empty(), fileName, colourType, bitDepth, sigBits = empty(), alpha = empty(),
                 interlace = empty(), transparency = empty(), background = empty(), gamma = empty(),
                 chroma = empty(), xRes = empty(), yRes = empty(), resUnit = empty(), textChunks = empty(),
                 modTime = empty();
    WriteArgs(Array img, const std::filesystem::path& file, int type, int depth)
        : image(std::move(img)), fileName(text(file.string())), colourType(num(type)), bitDepth(num(depth)) {}
};

class PngModuleTest : public testing::Test {
protected:
    void SetUp() override { module = Module::load(korvel::test::stageBin() / "png.dll"); }

    CallResult call(int nlhs, const std::vector<const krArray*>& args) { return module->call(nlhs, args); }
    CallResult write(const WriteArgs& w) {
        Array option = text("write");
        // The module takes these by position, so unset ones still go in as empty arrays to hold
        // their place.
        return call(0, {option.get(), w.image.get(), w.colormap.get(), w.fileName.get(), w.colourType.get(),
                        w.bitDepth.get(), w.sigBits.get(), w.alpha.get(), w.interlace.get(), w.transparency.get(),
                        w.background.get(), w.gamma.get(), w.chroma.get(), w.xRes.get(), w.yRes.get(),
                        w.resUnit.get(), w.textChunks.get(), w.modTime.get()});
    }
    CallResult read(const std::filesystem::path& file, const krArray* background, int nlhs = 1) {
        Array option = text("read"), name = text(file.string());
        return call(nlhs, {option.get(), name.get(), background});
    }
    CallResult info(const std::filesystem::path& file) {
        Array option = text("info"), name = text(file.string());
        return call(1, {option.get(), name.get()});
    }

    std::unique_ptr<Module> module;
    korvel::test::TempDir dir;
};

// An empty message means that only the identifier is compared.
inline ::testing::AssertionResult raised(const CallResult& r, const std::string& id, const std::string& message = "") {
    if (r.ok()) return ::testing::AssertionFailure() << "no error, expected " << id;
    if (r.error->identifier != id) return ::testing::AssertionFailure() << r.error->identifier << ": " << r.error->message;
    if (!message.empty() && r.error->message != message) return ::testing::AssertionFailure() << r.error->message;
    return ::testing::AssertionSuccess();
}

// A PNG put together chunk by chunk, so a test can break it where it wants.
class RawPng {
public:
    // The length counts the data alone, while the CRC covers type and data, hence start is taken
    // after the length is written. An empty chunk thus adds 12 bytes. The type must be four
    // characters, which is not checked here.
    void chunk(const std::string& type, const std::vector<std::uint8_t>& data) {
        be32(static_cast<std::uint32_t>(data.size()));
        const std::size_t start = bytes.size();
        bytes.insert(bytes.end(), type.begin(), type.end());
        bytes.insert(bytes.end(), data.begin(), data.end());
        be32(static_cast<std::uint32_t>(crc32(0, bytes.data() + start, static_cast<uInt>(bytes.size() - start))));
    }
    void header(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t type) {
        std::vector<std::uint8_t> d;
        for (std::uint32_t v : {width, height}) {
            for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<std::uint8_t>(v >> s));
        }
        // The three zeros are the compression, filter and interlace methods, bringing the data to
        // 13 bytes.
        d.insert(d.end(), {depth, type, 0, 0, 0});
        chunk("IHDR", d);
    }
    // Gray 8-bit image data of width x height, every row filter 0.
    void grayData(std::uint32_t width, std::uint32_t height) {
        std::vector<std::uint8_t> raw;
        for (std::uint32_t y = 0; y < height; ++y) {
            raw.push_back(0);
            // Values wrap at 256: x = 40, y = 3 gives 283, stored as 27.
            for (std::uint32_t x = 0; x < width; ++x) raw.push_back(static_cast<std::uint8_t>(x * 7 + y));
        }
        // Goes in as the buffer's capacity and comes out as the packed length, to which the buffer
        // is then cut.
        uLongf size = compressBound(static_cast<uLong>(raw.size()));
        std::vector<std::uint8_t> packed(size);
        compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
        packed.resize(size);
        chunk("IDAT", packed);
    }
    // Nothing adds the closing IEND chunk, so a test that wants a complete file appends it first.
    void save(const std::filesystem::path& p) const {
        korvel::test::writeFile(p, std::string(bytes.begin(), bytes.end()));
    }

    static constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    // Starts with the signature, so chunks follow it. A byte changed here after chunk() leaves
    // that chunk's CRC as it was.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(std::begin(kSignature), std::end(kSignature));

private:
    // Most significant byte first, as PNG stores integers: 300 becomes 0, 0, 1, 44.
    void be32(std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<std::uint8_t>(v >> s));
    }
};

}  // namespace pngtest
