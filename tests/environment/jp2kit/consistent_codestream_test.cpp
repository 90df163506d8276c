// The consistent layout that resilient reading gives OpenJPEG, on
// codestreams OpenJPEG's own encoder wrote and then cut or damaged: each
// expected layout is spelled out from the original's bytes, and OpenJPEG's
// own decoder must take every padded layout in its strict mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "consistent_codestream.h"
#include "test_support.h"

using namespace std::string_literals;

namespace {

using jp2kit::ConsistentCodestream;
using jp2kit::CutTilePart;
using korvel::test::readFile;
using korvel::test::runProcess;
using korvel::test::writeFile;
using testing::HasSubstr;

const std::string endMarker("\xFF\xD9", 2);

unsigned big32(const std::string& s, size_t at) {
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(s[at + k]);
    return v;
}

void putBig32(std::string& s, size_t at, unsigned v) {
    for (size_t k = 0; k < 4; ++k) s[at + k] = char(v >> (24 - 8 * k));
}

struct Laid {
    std::string bytes;
    std::vector<std::string> repairs;
};

Laid layOut(const std::string& stream, CutTilePart form) {
    const std::vector<kdu_byte> original(stream.begin(), stream.end());
    const ConsistentCodestream laid(original, form);
    std::string bytes(laid.size(), '\0');
    EXPECT_EQ(laid.read(0, reinterpret_cast<kdu_byte*>(bytes.data()), bytes.size()), bytes.size());
    return {bytes, laid.repairs()};
}

class ConsistentCodestreams : public ::testing::Test {
protected:
    // A 64 x 48 grey image written by opj_compress with the given options.
    std::string compress(const std::string& name, const std::vector<std::string>& options) {
        std::string pgm = "P5\n64 48\n255\n";
        for (int i = 0; i < 64 * 48; ++i) pgm += char((i * 37 + i / 64 * 11) % 251);
        writeFile(dir / "image.pgm", pgm);
        std::vector<std::string> argv = {"/usr/bin/opj_compress", "-i", (dir / "image.pgm").string(), "-o",
                                         (dir / name).string()};
        argv.insert(argv.end(), options.begin(), options.end());
        const auto r = runProcess(argv);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return readFile(dir / name);
    }
    // Whether OpenJPEG's decoder, strict as it is by default, takes the stream.
    bool openJpegDecodes(const std::string& stream, const std::vector<std::string>& options) {
        writeFile(dir / "laid.j2k", stream);
        std::vector<std::string> argv = {"/usr/bin/opj_decompress", "-i", (dir / "laid.j2k").string(), "-o",
                                         (dir / "laid.pgm").string()};
        argv.insert(argv.end(), options.begin(), options.end());
        return runProcess(argv).exitCode == 0;
    }
    korvel::test::TempDir dir;
};

// Where each tile-part starts, following the recorded lengths of a sound stream.
std::vector<size_t> tilePartStarts(const std::string& s) {
    std::vector<size_t> starts;
    for (size_t at = s.find("\xFF\x90\x00\x0A"); at + 12 <= s.size() && s.compare(at, 2, "\xFF\x90") == 0;
         at += big32(s, at + 6))
        starts.push_back(at);
    return starts;
}

TEST_F(ConsistentCodestreams, SoundStreamsComeOutByteForByte) {
    std::string lastRunsToTheEnd = compress("one.j2k", {"-n", "3", "-r", "20,5,1", "-SOP", "-EPH"});
    putBig32(lastRunsToTheEnd, tilePartStarts(lastRunsToTheEnd).back() + 6, 0);
    for (const std::string& stream :
         {compress("tiled.j2k", {"-t", "32,24", "-TLM", "-TP", "R", "-n", "3"}), compress("plt.j2k", {"-PLT", "-p", "RPCL"}),
          lastRunsToTheEnd})
        for (CutTilePart form : {CutTilePart::clip, CutTilePart::padWithZeros}) {
            const Laid laid = layOut(stream, form);
            EXPECT_TRUE(laid.bytes == stream);
            EXPECT_THAT(laid.repairs, testing::IsEmpty());
        }
}

// Four tiles of three tile-parts each, indexed in the main header; the data
// ends inside the eighth tile-part. Clipped, it ends where the data does;
// padded, its missing bytes are zeros, and 64 KiB more for a packet header
// the cut leaves incomplete. Either way the index goes.
TEST_F(ConsistentCodestreams, TilePartTheDataEndsInside) {
    const std::string tiled = compress("tiled.j2k", {"-t", "32,24", "-TLM", "-TP", "R", "-n", "3"});
    const std::vector<size_t> starts = tilePartStarts(tiled);
    ASSERT_EQ(starts.size(), 12u);
    const size_t index = tiled.find("\xFF\x55"), indexEnd = index + 2 + (size_t(uint8_t(tiled[index + 2])) << 8 | uint8_t(tiled[index + 3]));
    ASSERT_LT(indexEnd, starts[0]);
    const std::string mainHeader = tiled.substr(0, index) + tiled.substr(indexEnd, starts[0] - indexEnd);
    const size_t seventh = starts[7], recorded = big32(tiled, seventh + 6), cut = seventh + recorded / 2;
    const std::string damaged = tiled.substr(0, cut);

    std::string clipped = tiled.substr(starts[0], cut - starts[0]);
    putBig32(clipped, seventh - starts[0] + 6, unsigned(cut - seventh));
    Laid laid = layOut(damaged, CutTilePart::clip);
    EXPECT_TRUE(laid.bytes == mainHeader + clipped + endMarker);
    const std::string present = std::to_string(cut - seventh) + " of its " + std::to_string(recorded) + " bytes are present";
    EXPECT_THAT(laid.repairs, testing::ElementsAre(HasSubstr("inside the tile-part at byte " + std::to_string(seventh) + ": " + present),
                                                   HasSubstr("length index")));

    const size_t zeros = seventh + recorded - cut + 65536;
    std::string padded = tiled.substr(starts[0], cut - starts[0]) + std::string(zeros, '\0');
    putBig32(padded, seventh - starts[0] + 6, unsigned(recorded + 65536));
    laid = layOut(damaged, CutTilePart::padWithZeros);
    EXPECT_TRUE(laid.bytes == mainHeader + padded + endMarker);
    EXPECT_THAT(laid.repairs, testing::Contains(HasSubstr(present + "; " + std::to_string(zeros) + " zero bytes")));
    for (const auto& options : {std::vector<std::string>{}, {"-r", "1"}, {"-d", "8,4,40,30"}})
        EXPECT_TRUE(openJpegDecodes(laid.bytes, options)) << testing::PrintToString(options);
}

// Damage at or before the eighth tile-part: the seven before it are kept
// whole, and the stream ends after them.
TEST_F(ConsistentCodestreams, DamagedTilePartEndsTheStream) {
    const std::string tiled = compress("tiled.j2k", {"-t", "32,24", "-TLM", "-PLT", "-TP", "R", "-n", "3"});
    const std::vector<size_t> starts = tilePartStarts(tiled);
    ASSERT_EQ(starts.size(), 12u);
    const size_t seventh = starts[7];
    ASSERT_EQ(tiled.compare(seventh + 12, 2, "\xFF\x58"), 0);  // its packet lengths, then its data
    std::string tooShort = tiled, wrongSegmentLength = tiled, stray = tiled;
    putBig32(tooShort, seventh + 6, 13);
    wrongSegmentLength[seventh + 3] = 11;
    stray.insert(seventh, "\x01\x02\x03\x04");
    struct Case {
        const char* name;
        std::string stream;
        std::string repair;
    } cases[] = {
        {"cut in its start segment", tiled.substr(0, seventh + 8), "inside the header of the tile-part at byte " + std::to_string(seventh)},
        {"cut in its packet lengths", tiled.substr(0, seventh + 15), "inside the header of the tile-part at byte " + std::to_string(seventh)},
        {"cut before it", tiled.substr(0, seventh), "without its end-of-codestream marker"},
        {"recorded length below its header", tooShort, "length of 13 bytes for the tile-part at byte " + std::to_string(seventh)},
        {"start segment of another length", wrongSegmentLength, "from byte " + std::to_string(seventh) + " on neither begin"},
        {"stray bytes before it", stray, "The " + std::to_string(stray.size() - seventh) + " bytes from byte"},
    };
    const size_t index = tiled.find("\xFF\x55"), indexEnd = index + 2 + (size_t(uint8_t(tiled[index + 2])) << 8 | uint8_t(tiled[index + 3]));
    const std::string expected = tiled.substr(0, index) + tiled.substr(indexEnd, seventh - indexEnd) + endMarker;
    for (const Case& c : cases)
        for (CutTilePart form : {CutTilePart::clip, CutTilePart::padWithZeros}) {
            SCOPED_TRACE(c.name);
            const Laid laid = layOut(c.stream, form);
            EXPECT_TRUE(laid.bytes == expected);
            EXPECT_THAT(laid.repairs, testing::ElementsAre(HasSubstr(c.repair), HasSubstr("length index")));
        }
}

// A main header that ends or goes wrong before the first tile-part is
// OpenJPEG's to refuse: it is served as it is.
TEST_F(ConsistentCodestreams, DamagedMainHeaderIsServedAsItIs) {
    const std::string tiled = compress("tiled.j2k", {"-t", "32,24", "-TLM", "-TP", "R", "-n", "3"});
    std::string wrongLength = tiled;
    wrongLength[3] = char(0xF0);  // the size segment reaches past the data
    for (const std::string& stream : {tiled.substr(0, 60), tiled.substr(0, 1), wrongLength}) {
        const Laid laid = layOut(stream, CutTilePart::padWithZeros);
        EXPECT_TRUE(laid.bytes == stream);
        EXPECT_THAT(laid.repairs, testing::IsEmpty());
    }
}

// A recorded length far beyond the data is padded no further than the
// tile's samples would take decoded (4 bytes each) and 64 KiB; a last
// tile-part that runs to the end marker has no length to pad to.
TEST_F(ConsistentCodestreams, PaddingHasABound) {
    std::string stream = compress("one.j2k", {"-n", "3"});
    const size_t start = tilePartStarts(stream).front();
    putBig32(stream, start + 6, 0xFFFFFFF0u);
    const size_t present = stream.size() - start, budget = 4 * 64 * 48 + 65536;
    const Laid padded = layOut(stream, CutTilePart::padWithZeros);
    ASSERT_EQ(padded.bytes.size(), stream.size() + budget + 2);
    EXPECT_EQ(big32(padded.bytes, start + 6), present + budget);
    EXPECT_EQ(padded.bytes.find_first_not_of('\0', stream.size()), stream.size() + budget);
    EXPECT_EQ(big32(layOut(stream, CutTilePart::clip).bytes, start + 6), present);

    putBig32(stream, start + 6, 0);
    const std::string cut = stream.substr(0, stream.size() / 2);
    for (CutTilePart form : {CutTilePart::clip, CutTilePart::padWithZeros}) {
        const Laid laid = layOut(cut, form);
        EXPECT_TRUE(laid.bytes == cut + endMarker);
        EXPECT_THAT(laid.repairs, testing::ElementsAre(HasSubstr("without its end-of-codestream marker")));
    }
}

std::string big16(unsigned v) { return {char(v >> 8), char(v)}; }
std::string big32s(unsigned v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A main header for a grey 8-bit image of the given size and tile size,
// five levels, no quantisation.
std::string mainHeader(unsigned width, unsigned height, unsigned tileWidth, unsigned tileHeight) {
    std::string h = "\xFF\x4F\xFF\x51"s + big16(41) + big16(0) + big32s(width) + big32s(height) + big32s(0) + big32s(0) +
                    big32s(tileWidth) + big32s(tileHeight) + big32s(0) + big32s(0) + big16(1) + "\x07\x01\x01"s;
    h += "\xFF\x52"s + big16(12) + "\x00\x00"s + big16(1) + "\x00\x05\x04\x04\x00\x01"s;
    h += "\xFF\x5C"s + big16(19) + "\x40"s + std::string(16, char(0x50));
    return h;
}

// A tile-part header with the given recorded length, its data starting.
std::string tilePartHeader(unsigned tile, unsigned recorded) {
    return "\xFF\x90"s + big16(10) + big16(tile) + big32s(recorded) + "\x00\x01\xFF\x93"s;
}

// The length a laid-out stream records for its first tile-part, and the
// bytes that tile-part takes in it (up to the end marker).
std::pair<std::uint64_t, std::uint64_t> firstTilePartLengths(const ConsistentCodestream& laid, size_t start) {
    kdu_byte field[4];
    EXPECT_EQ(laid.read(start + 6, field, 4), 4u);
    const std::uint64_t recorded = std::uint64_t(field[0]) << 24 | field[1] << 16 | field[2] << 8 | field[3];
    return {recorded, laid.size() - 2 - start};
}

// A cut tile-part is padded within what its own tile holds decoded, not
// the whole image: a 40000 x 40000 image of 1024 x 1024 tiles whose first
// tile-part records 0xFFFF0000 bytes gets 4 MiB and 64 KiB of zeros, the
// narrow last tile of a row less. However long the tile may be, the
// repaired length fits its 32-bit field and agrees with the bytes.
TEST_F(ConsistentCodestreams, PaddingStaysWithinTheCutTile) {
    struct Case {
        unsigned tileSize, tile, recorded;
        std::uint64_t zeros;
    } cases[] = {
        {1024, 0, 0xFFFF0000u, 4ull * 1024 * 1024 + 65536},
        {1024, 39, 0xFFFF0000u, 4ull * 64 * 1024 + 65536},  // 40000 = 39 x 1024 + 64
        {1024, 0, 5000, 0},  // what is missing, and the header room
        {40000, 0, 0xFFFF0000u, 0xFFFFFFFFull - 2000 + mainHeader(1, 1, 1, 1).size()},
        {40000, 0, 0xFFFFFFF0u, 0xFFFFFFFFull - 2000 + mainHeader(1, 1, 1, 1).size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tileSize) + " " + std::to_string(c.tile) + " " + std::to_string(c.recorded));
        const std::string header = mainHeader(40000, 40000, c.tileSize, c.tileSize);
        std::string stream = header + tilePartHeader(c.tile, c.recorded);
        stream.resize(2000, '\0');
        const std::vector<kdu_byte> original(stream.begin(), stream.end());
        const ConsistentCodestream laid(original, CutTilePart::padWithZeros);
        const auto [recorded, bytes] = firstTilePartLengths(laid, header.size());
        const std::uint64_t present = 2000 - header.size();
        EXPECT_EQ(recorded, bytes);
        EXPECT_EQ(bytes, present + (c.zeros ? c.zeros : c.recorded - present + 65536));
        EXPECT_LE(recorded, 0xFFFFFFFFull);
    }
}

// Resilient reading keeps a codestream only as far as it reaches: a sound
// one up to its end marker whatever follows it; a cut one asks for the rest
// of the tile-part it ends inside, but never for more than its tile holds.
TEST_F(ConsistentCodestreams, ExtentIsWhatTheCodestreamReaches) {
    const std::string tiled = compress("tiled.j2k", {"-t", "32,24", "-TLM", "-TP", "R", "-n", "3"});
    EXPECT_EQ(jp2kit::codestreamExtent(std::vector<kdu_byte>(tiled.begin(), tiled.end())), tiled.size());
    const std::string followed = tiled + std::string(1 << 16, '\x5A');
    EXPECT_EQ(jp2kit::codestreamExtent(std::vector<kdu_byte>(followed.begin(), followed.end())), tiled.size());
    for (size_t cut : {size_t(1), size_t(40), tilePartStarts(tiled)[3] + 5, tiled.size() / 2, tiled.size() - 1}) {
        const std::vector<kdu_byte> prefix(tiled.begin(), tiled.begin() + std::ptrdiff_t(cut));
        const size_t extent = jp2kit::codestreamExtent(prefix);
        EXPECT_GT(extent, cut) << cut;
        EXPECT_LE(extent, tiled.size()) << cut;
    }
    const std::string header = mainHeader(40000, 40000, 1024, 1024);
    for (unsigned recorded : {0xFFFF0000u, 0u}) {
        std::string stream = header + tilePartHeader(0, recorded);
        stream.resize(2000, '\0');
        EXPECT_EQ(jp2kit::codestreamExtent(std::vector<kdu_byte>(stream.begin(), stream.end())),
                  header.size() + 4 * 1024 * 1024 + 65536) << recorded;
    }
}

// Asked again as bytes arrive, the walk goes on from where it stopped and
// answers at every length what a walk from the start answers.
TEST_F(ConsistentCodestreams, ExtentOfBytesArrivingAnswersAsAFreshWalk) {
    const std::string tiled = compress("tiled.j2k", {"-t", "32,24", "-TLM", "-TP", "R", "-n", "3"});
    const std::string followed = tiled + std::string(64, '\x5A');
    jp2kit::CodestreamExtent extent;
    std::vector<kdu_byte> arrived;
    for (size_t length = 0; length <= followed.size(); ++length) {
        arrived.assign(followed.begin(), followed.begin() + std::ptrdiff_t(length));
        ASSERT_EQ(extent.of(arrived), jp2kit::codestreamExtent(arrived)) << length;
    }
    EXPECT_EQ(extent.of(arrived), tiled.size());
}

}  // namespace
