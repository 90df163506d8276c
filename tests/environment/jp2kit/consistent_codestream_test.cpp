// The consistent layout that resilient reading gives OpenJPEG, on
// codestreams OpenJPEG's own encoder wrote and then cut or damaged: each
// expected layout is spelled out from the original's bytes, and OpenJPEG's
// own decoder must take every padded layout in its strict mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consistent_codestream.h"
#include "test_support.h"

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
// image's samples would take decoded (4 bytes each) and 64 KiB; a last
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

}  // namespace
