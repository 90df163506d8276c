// The Motion JPEG 2000 plug-in through the video reader core's factory, on
// movies written by make_mj2_fixtures.py (lossless frames of known
// patterns): ffprobe's container values and ffmpeg's decoded frames are the
// reference.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>

#include "framepull.h"
#include "jp2kit.h"
#include "libkr_host.h"
#include "platform/memory.h"
#include "test_support.h"
#include "threads_created.h"

namespace {

using framepull::FileReaderFactory;
using framepull::IFileReader;
namespace fs = std::filesystem;

class Jp2Frames : public ::testing::Test {
protected:
    void SetUp() override {
        std::list<ZLString> plugins = {ZLString(JP2FRAMES_PLUGIN)};
        FileReaderFactory::getInstance().initPlugins(plugins);
        ASSERT_EQ(FileReaderFactory::getInstance().getNumPlugins(), 1u);
    }
    void TearDown() override { FileReaderFactory::destroyInstance(); }

    // Writes the named video fixtures plus the audio-only movie and the JP2 still.
    void writeFixtures(const std::vector<std::string>& videos) {
        std::vector<std::string> argv = {"/usr/bin/python3", std::getenv("MJ2_FIXTURE_WRITER"), dir.path().string()};
        argv.insert(argv.end(), videos.begin(), videos.end());
        const auto run = korvel::test::runProcess(argv);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    }

    std::unique_ptr<IFileReader> open(const fs::path& file) {
        return std::unique_ptr<IFileReader>(FileReaderFactory::getInstance().create(file.string()));
    }

    // "<identifier>|<message>" of what opening and reading every frame
    // raises, or "read <n>" with the frames read.
    std::string outcome(const fs::path& file) {
        try {
            auto reader = open(file);
            if (!reader) return "null";
            const std::int64_t n = reader->getNumFrames();
            std::vector<std::uint8_t> frames(std::size_t(n) * reader->getWidth() * reader->getHeight() * 3);
            return "read " + std::to_string(reader->readFrames(0, n - 1, frames.data()));
        } catch (const ZLException& e) {
            return e.getIdentifier().str() + "|" + e.getMessage().str();
        }
    }

    korvel::test::TempDir dir;
};

// The computational thread count the readers made meanwhile take, put
// back as it was afterwards.
class ComputationalThreads {
public:
    explicit ComputationalThreads(const char* count) {
        if (const char* setting = std::getenv(kName)) before_ = setting;
        setenv(kName, count, 1);
    }
    ~ComputationalThreads() {
        if (before_) {
            setenv(kName, before_->c_str(), 1);
        } else {
            unsetenv(kName);
        }
    }
    ComputationalThreads(const ComputationalThreads&) = delete;
    ComputationalThreads& operator=(const ComputationalThreads&) = delete;

private:
    static constexpr const char* kName = "KORVEL_COMPUTATIONAL_THREADS";
    std::optional<std::string> before_;
};

struct Probed {
    std::string name;
    double rate, duration;
    std::int64_t frames;
    std::uint32_t width, height;
};

// ffmpeg's frames (row by row, RGB interleaved) in the environment's layout:
// per frame a height x width x 3 array in column order.
std::vector<std::uint8_t> columnMajor(const std::string& rgb, const Probed& p) {
    const std::size_t h = p.height, w = p.width, frame = h * w * 3;
    std::vector<std::uint8_t> out(rgb.size());
    for (std::size_t f = 0; f < rgb.size() / frame; ++f)
        for (std::size_t r = 0; r < h; ++r)
            for (std::size_t c = 0; c < w; ++c)
                for (std::size_t k = 0; k < 3; ++k)
                    out[f * frame + k * h * w + c * h + r] = std::uint8_t(rgb[f * frame + (r * w + c) * 3 + k]);
    return out;
}

TEST_F(Jp2Frames, EveryFrameAndPropertyAgreesWithFfmpeg) {
    writeFixtures({});
    std::ifstream manifest(dir / "manifest.txt");
    std::string line;
    int movies = 0;
    while (std::getline(manifest, line)) {
        std::istringstream fields(line);
        Probed probed, written;
        fields >> probed.name >> probed.rate >> probed.duration >> probed.frames >> probed.width >> probed.height >>
            written.rate >> written.duration >> written.frames >> written.width >> written.height;
        SCOPED_TRACE(probed.name);
        ++movies;
        auto reader = open(dir / (probed.name + ".mj2"));
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->getNumFrames(), written.frames);
        EXPECT_EQ(reader->getNumFrames(), probed.frames);
        EXPECT_EQ(reader->getNumFramesAvailable(), probed.frames);
        EXPECT_EQ(reader->getWidth(), probed.width);
        EXPECT_EQ(reader->getHeight(), probed.height);
        EXPECT_EQ(reader->getWidth(), written.width);
        EXPECT_EQ(reader->getHeight(), written.height);
        EXPECT_DOUBLE_EQ(reader->getFrameRate(), written.rate);
        EXPECT_NEAR(reader->getFrameRate(), probed.rate, 1e-9);
        EXPECT_DOUBLE_EQ(reader->getDuration(), written.duration);
        EXPECT_NEAR(reader->getDuration(), probed.duration, 1e-6);
        EXPECT_TRUE(reader->hasVideo());
        EXPECT_FALSE(reader->hasAudio());
        EXPECT_EQ(reader->getBitDepth(), 24u);
        EXPECT_EQ(reader->getNumColorChannels(), 3u);
        EXPECT_EQ(reader->getVideoFormat().str(), "RGB24");
        EXPECT_EQ(reader->getVideoCodec().str(), "Motion JPEG 2000");
        EXPECT_EQ(reader->getAudioFormat().str(), "");

        const std::vector<std::uint8_t> expected = columnMajor(korvel::test::readFile(dir / (probed.name + ".rgb")), probed);
        const std::size_t frame = std::size_t(probed.width) * probed.height * 3;
        std::vector<std::uint8_t> got(expected.size() + frame, 0x5A);
        ASSERT_EQ(reader->readFrames(0, probed.frames - 1, got.data()), probed.frames);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin())) << "frames differ from ffmpeg's";
        EXPECT_EQ(got.back(), 0x5A) << "wrote past the frames asked for";

        // Past the end: only the frames before the first failed seek; then
        // an empty range, which leaves the destination alone.
        std::fill(got.begin(), got.end(), 0x5A);
        ASSERT_EQ(reader->readFrames(probed.frames - 2, probed.frames + 3, got.data()), 2);
        EXPECT_TRUE(std::equal(expected.end() - long(2 * frame), expected.end(), got.begin()));
        EXPECT_EQ(got[2 * frame], 0x5A);
        // Ranges that hold no frame: empty ones (also at the end), and one
        // that starts past the last frame; each leaves the destination alone.
        for (const auto& [first, last] : std::vector<std::pair<std::int64_t, std::int64_t>>{
                 {5, 4}, {probed.frames, probed.frames - 1}, {probed.frames, probed.frames + 2}}) {
            std::fill(got.begin(), got.end(), 0x5A);
            EXPECT_EQ(reader->readFrames(first, last, got.data()), 0) << first << ".." << last;
            EXPECT_EQ(std::count(got.begin(), got.end(), 0x5A), long(got.size())) << first << ".." << last;
        }
    }
    EXPECT_EQ(movies, 4);
}

std::size_t threadsAlive() {
    return std::size_t(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// OpenJPEG starts a pool of threads for each codestream it decodes and ends
// it with the codestream, so a movie's every frame would start and end one:
// with eight computational threads, 200 frames of 16 x 16 started 3 600
// threads (the processor time of reading them grew seventy-fold). A frame
// is decoded on the threads its samples keep busy, a small one on the
// calling thread alone: reading the 200 small frames starts no more threads
// than one pool of the environment's, and frames of 256 x 256 x 3 are
// decoded on threads, no more than one pool's for each, to the frames
// ffmpeg decodes. Once the readers are gone, so are their threads.
TEST_F(Jp2Frames, FramesStartNoMoreThreadsThanTheirSamplesKeepBusy) {
    writeFixtures({"threaded"});
    const ComputationalThreads eight("8");
    const long pool = 9;  // the calling thread and eight workers
    const std::size_t aliveBefore = threadsAlive();
    const char* const writer = R"(
import os, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import make_mj2_fixtures as m
m.table_movie(sys.argv[2], 200, "wide-offsets")
)";
    const fs::path small = dir / "small.mj2";
    const auto made = korvel::test::runProcess({"/usr/bin/python3", "-c", writer, std::getenv("MJ2_FIXTURE_WRITER"), small.string()});
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;

    long before = korvel::test::threadsCreated;
    {
        auto reader = open(small);
        ASSERT_TRUE(reader);
        std::vector<std::uint8_t> frames(200 * 16 * 16 * 3);
        ASSERT_EQ(reader->readFrames(0, 199, frames.data()), 200);
    }
    EXPECT_LE(korvel::test::threadsCreated - before, pool) << "threads started for 200 frames of 16 x 16";

    before = korvel::test::threadsCreated;
    {
        auto reader = open(dir / "threaded.mj2");
        ASSERT_TRUE(reader);
        const Probed size{"threaded", 0, 0, 3, 256, 256};
        const std::vector<std::uint8_t> expected = columnMajor(korvel::test::readFile(dir / "threaded.rgb"), size);
        std::vector<std::uint8_t> got(expected.size());
        ASSERT_EQ(reader->readFrames(0, 2, got.data()), 3);
        EXPECT_TRUE(got == expected) << "frames differ from ffmpeg's";
    }
    const long started = korvel::test::threadsCreated - before;
    EXPECT_GT(started, 0) << "frames of 256 x 256 x 3 were decoded on the calling thread alone";
    EXPECT_LE(started, pool * (1 + 3)) << "threads started for 3 frames of 256 x 256 x 3 (and the reader's first look)";
    EXPECT_EQ(threadsAlive(), aliveBefore);
}

// A first component coarser than the others: the frame is rendered at the
// finest component's size, the coarse one repeated over its pixels.
TEST_F(Jp2Frames, CoarseFirstComponentIsExpandedToTheFinest) {
    writeFixtures({"subsampled"});
    auto reader = open(dir / "subsampled.mj2");
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->getWidth(), 32u);
    ASSERT_EQ(reader->getHeight(), 24u);
    ASSERT_EQ(reader->getNumFrames(), 3);
    const std::vector<std::uint8_t> expected =
        columnMajor(korvel::test::readFile(dir / "subsampled.rgb"), Probed{"subsampled", 0, 0, 3, 32, 24});
    std::vector<std::uint8_t> got(expected.size());
    ASSERT_EQ(reader->readFrames(0, 2, got.data()), 3);
    EXPECT_TRUE(got == expected);
}

TEST_F(Jp2Frames, FilesWithoutMotionVideoRaiseTheirIdentifiers) {
    writeFixtures({"none"});
    fs::copy_file(dir / "still.jp2", dir / "still.mj2");
    korvel::test::writeFile(dir / "text.mj2", "not a movie at all");
    const std::string noVideo = "KORVEL:vidreel:mj2000novideo|The file " + (dir / "audio_only.mj2").string() +
                                " does not appear to have any video data.";
    const auto notMotion = [&](const char* name) {
        return "KORVEL:vidreel:openmj2000|The file " + (dir / name).string() +
               " does not appear to be a valid Motion JPEG 2000 file.";
    };
    EXPECT_EQ(outcome(dir / "audio_only.mj2"), noVideo);
    EXPECT_EQ(outcome(dir / "empty_video.mj2"), "KORVEL:vidreel:mj2000novideo|The file " + (dir / "empty_video.mj2").string() +
                                                     " does not appear to have any video data.");
    EXPECT_EQ(outcome(dir / "unrenderable.mj2"), "KORVEL::vidreel:mj2000colorconvert|Unable to create a color conversion to RGB for the file " +
                                                      (dir / "unrenderable.mj2").string() + ".");
    EXPECT_EQ(outcome(dir / "still.mj2"), notMotion("still.mj2"));
    EXPECT_EQ(outcome(dir / "text.mj2"), notMotion("text.mj2"));
    // The factory drops a failure for an extension the plug-in does not claim.
    EXPECT_EQ(outcome(dir / "still.jp2"), "null");
    EXPECT_EQ(outcome(dir / "missing.mj2").rfind("KORVEL:vidreel:unexpectederror|File could not be read due to an unexpected error. Reason: ", 0), 0u);

    std::vector<std::string> formats;
    for (const auto& f : FileReaderFactory::getInstance().getSupportedFormats())
        formats.push_back(f.getFileExtension().str() + ":" + f.getDescription().str());
    EXPECT_EQ(formats, std::vector<std::string>{"mj2:Motion JPEG2000"});
}

// Offsets of the box headers of a movie, down through its container boxes.
void collectBoxes(const std::string& bytes, std::size_t from, std::size_t to, std::vector<std::size_t>& at) {
    static const std::vector<std::string> containers = {"moov", "trak", "mdia", "minf", "stbl", "dinf"};
    while (from + 8 <= to) {
        const auto u8 = [&](std::size_t k) { return std::size_t(std::uint8_t(bytes[from + k])); };
        std::size_t size = u8(0) << 24 | u8(1) << 16 | u8(2) << 8 | u8(3);
        std::size_t header = 8;
        if (size == 1) {
            size = 0;
            for (std::size_t k = 8; k < 16; ++k) size = size << 8 | u8(k);
            header = 16;
        }
        if (size < header || from + size > to) return;
        at.push_back(from);
        const std::string type = bytes.substr(from + 4, 4);
        for (const auto& c : containers)
            if (type == c) collectBoxes(bytes, from + header, from + size, at);
        from += size;
    }
}

std::uint32_t getBig32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) value = value << 8 | std::uint8_t(bytes[at + k]);
    return value;
}

void putBig32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes[at + std::size_t(k)] = char(value >> (24 - 8 * k));
}

// Damaged movies end in a clear error, never a crash or a wild read (the
// asan preset watches); the container's checks name what they found.
TEST_F(Jp2Frames, TruncatedAndBoxCorruptedMoviesFailCleanly) {
    writeFixtures({"grey_ntsc", "audio_then_video"});
    // The container's checks are the subject here: the frames decode on the
    // calling thread alone, which keeps the many cases quick.
    const ComputationalThreads callerAlone("0");
    const std::string unexpected = "KORVEL:vidreel:unexpectederror|File could not be read due to an unexpected error. Reason: ";
    const auto clean = [&](const std::string& result) {
        return result.rfind("read ", 0) == 0 || result.rfind(unexpected, 0) == 0 ||
               result.rfind("KORVEL:vidreel:openmj2000|", 0) == 0 || result.rfind("KORVEL:vidreel:mj2000novideo|", 0) == 0;
    };
    const fs::path damaged = dir / "damaged.mj2";
    for (const char* name : {"grey_ntsc.mj2", "audio_then_video.mj2"}) {
        const std::string good = korvel::test::readFile(dir / name);
        for (std::size_t length = 0; length < good.size(); length += length < 64 ? 7 : good.size() / 16) {
            korvel::test::writeFile(damaged, good.substr(0, length));
            const std::string result = outcome(damaged);
            EXPECT_TRUE(clean(result)) << name << " cut to " << length << ": " << result;
            EXPECT_NE(result.rfind("read ", 0), 0u) << name << " cut to " << length;
        }
        std::vector<std::size_t> boxes;
        collectBoxes(good, 0, good.size(), boxes);
        ASSERT_GE(boxes.size(), 20u);
        for (std::size_t at : boxes)
            for (std::uint32_t size : {0u, 9u, 0xFFFFFFFFu}) {
                std::string bytes = good;
                putBig32(bytes, at, size);
                korvel::test::writeFile(damaged, bytes);
                const std::string result = outcome(damaged);
                EXPECT_TRUE(clean(result)) << name << " box at " << at << " size " << size << ": " << result;
            }
    }
    // The movie box comes first in this one, so a cut inside the last
    // frame leaves its sample outside the file.
    const std::string grey = korvel::test::readFile(dir / "grey_ntsc.mj2");
    korvel::test::writeFile(damaged, grey.substr(0, grey.size() - 10));
    EXPECT_EQ(outcome(damaged), unexpected + "The Motion JPEG 2000 file is damaged: sample outside the file.");
}

// Frame headers whose values would carry rendering past what it can hold
// are refused with the container's error, before any frame is read.
TEST_F(Jp2Frames, FrameHeadersBeyondWhatRenderingHolds) {
    writeFixtures({"grey_ntsc"});
    const std::string good = korvel::test::readFile(dir / "grey_ntsc.mj2");
    const std::size_t depth = good.find("ihdr") + 14;  // past the height, width and component count
    ASSERT_EQ(good[depth], 7);
    const std::string damagedHeader =
        "KORVEL:vidreel:unexpectederror|File could not be read due to an unexpected error. Reason: "
        "The Motion JPEG 2000 file is damaged: JP2 header.";
    struct Case {
        const char* what;
        char depthByte;
    } cases[] = {
        {"128-bit samples", char(0x7F)},
        {"39-bit signed samples", char(0xA6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = good;
        bytes[depth] = c.depthByte;
        korvel::test::writeFile(dir / "deep.mj2", bytes);
        EXPECT_EQ(outcome(dir / "deep.mj2"), damagedHeader);
    }
}

// The byte offset of frame k's codestream box in a movie (frames in order).
std::size_t codestreamBox(const std::string& movie, int k) {
    std::size_t at = 0;
    for (int i = 0; i <= k; ++i) at = movie.find(std::string("jp2c\xff\x4f", 6), at + 1);
    return at - 4;
}

// Boxes whose 64-bit length is the largest there is (signed or unsigned,
// or 2^63), or passes the largest file position once added to where the box starts, are measured against
// the room their container has left: such a box does not fit, so a walk
// that looks for a box after it (the movie box among the file's, a frame's
// codestream box in its sample) finds the movie damaged, and one the
// reader never walks past changes nothing. Each of the movie's boxes, down
// through its containers, and a frame's codestream box is made so in turn
// and read in a child, where an overflow would be a sanitizer report.
TEST_F(Jp2Frames, BoxLengthsUpToTheLargestDoNotFit) {
    writeFixtures({"grey_ntsc"});
    const ComputationalThreads callerAlone("0");
    const std::string good = korvel::test::readFile(dir / "grey_ntsc.mj2");
    std::vector<std::size_t> boxes;
    collectBoxes(good, 0, good.size(), boxes);
    const std::size_t frame = codestreamBox(good, 0);
    boxes.push_back(frame);
    const std::string damaged = "KORVEL:vidreel:unexpectederror|File could not be read due to an unexpected error. "
                                "Reason: The Motion JPEG 2000 file is damaged: ";
    constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
    for (const std::size_t at : boxes)
        for (const std::uint64_t length : {largest, largest - at + 1, largest + 1, ~std::uint64_t(0)}) {
            std::string bytes = good;
            putBig32(bytes, at, 1);
            putBig32(bytes, at + 8, std::uint32_t(length >> 32));
            putBig32(bytes, at + 12, std::uint32_t(length));
            korvel::test::writeFile(dir / "long.mj2", bytes);
            const auto child = korvel::test::runInChild([&] {
                std::printf("%s\n", outcome(dir / "long.mj2").c_str());
                return 0;
            });
            const std::string type = good.substr(at + 4, 4), result = child.out.substr(0, child.out.find('\n'));
            SCOPED_TRACE(type + " at " + std::to_string(at) + " of " + std::to_string(length) + " bytes");
            EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
            EXPECT_TRUE(result == "read 7" || result.rfind("KORVEL:vidreel:", 0) == 0) << result;
            if (type == "moov") {
                EXPECT_EQ(result, damaged + "missing movie box.");
            }
            if (at == frame) {
                EXPECT_EQ(result, damaged + "codestream box.");
            }
        }
}

// A control group (a container's limit) counts what the reader freed but
// the allocator keeps as the group's own until it is given back, and the
// frame the reader has made room for once as held already: a movie of four
// 2048 x 2048 frames is read frame by frame in one child of a group of
// 160 MiB (each read peaks near 90 MB), every frame whole, and what the
// group held at its most grows by less than 4 MiB from the first frame's
// read to the last. Whatever a read leaves held builds up read after read,
// so that bound finds a build-up of 1.4 MiB a read in three reads, where the
// group's limit alone needed some 4 MiB a read over ten.
TEST_F(Jp2Frames, LargeFramesReadOneByOneUnderAGroupLimit) {
    if (korvel::test::kBuiltWithAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer's quarantine keeps up to 256 MiB of freed memory resident, past the group's limit";
    writeFixtures({"large"});
    const std::vector<std::uint8_t> expected =
        columnMajor(korvel::test::readFile(dir / "large.rgb"), Probed{"large", 0, 0, 1, 2048, 2048});
    ASSERT_EQ(expected.size(), std::size_t(2048) * 2048 * 3);
    korvel::test::MemoryGroup group(std::size_t(160) << 20);
    if (!group.made()) GTEST_SKIP() << group.whyNot();
    const auto child = korvel::test::runInChild(
        [&] {
            if (!group.join()) return 2;
            try {
                auto reader = open(dir / "large.mj2");
                if (!reader || reader->getNumFrames() != 4) return 3;
                std::vector<std::uint8_t> frame(expected.size());
                std::size_t firstPeak = 0;
                for (std::int64_t k = 0; k < 4; ++k) {
                    if (reader->readFrames(k, k, frame.data()) != 1) return 4;
                    if (std::memcmp(frame.data(), expected.data(), frame.size()) != 0) return 5;
                    if (k == 0) firstPeak = group.peakBytes();
                }
                std::printf("group peak %zu bytes after the first frame, %zu after the last\n", firstPeak,
                            group.peakBytes());
                if (group.peakBytes() - firstPeak >= (std::size_t(4) << 20)) return 7;
            } catch (const ZLException& e) {
                std::printf("%s|%s\n", e.getIdentifier().str().c_str(), e.getMessage().str().c_str());
                return 6;
            }
            return 0;
        });
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

// Kit errors end the read with their text (kept, so the next error repeats
// it); kit warnings reach the environment only when asked for.
TEST_F(Jp2Frames, KitErrorsAndWarningsWhileReading) {
    writeFixtures({"grey_ntsc"});
    std::string movie = korvel::test::readFile(dir / "grey_ntsc.mj2");
    // Frame 2 loses its end marker, frame 4 its image size.
    const std::size_t two = codestreamBox(movie, 2), four = codestreamBox(movie, 4);
    putBig32(movie, two, getBig32(movie, two) - 2);
    movie[four + 12] = 0;  // the image size segment's length, after the start and size markers
    movie[four + 13] = 2;
    korvel::test::writeFile(dir / "flawed.mj2", movie);
    const std::vector<std::uint8_t> expected =
        columnMajor(korvel::test::readFile(dir / "grey_ntsc.rgb"), Probed{"grey_ntsc", 0, 0, 7, 33, 17});

    for (const bool ask : {false, true}) {
        SCOPED_TRACE(ask ? "warnings asked for" : "warnings silent");
        if (ask) setenv("OUTPUT_KAKADU_WARNING", "", 1);
        korvel::kr::clearWarnings();
        auto reader = open(dir / "flawed.mj2");
        ASSERT_TRUE(reader);
        const std::size_t frame = std::size_t(reader->getWidth()) * reader->getHeight() * 3;
        std::vector<std::uint8_t> got(frame * 4);
        EXPECT_EQ(reader->readFrames(0, 3, got.data()), 4);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
        const auto warnings = korvel::kr::takeWarnings();
        if (ask) {
            ASSERT_FALSE(warnings.empty());
            EXPECT_EQ(warnings[0].identifier, "KORVEL:vidreel:unexpectedwarning");
            EXPECT_EQ(warnings[0].message.rfind("An unexpected warning was generated.  The message was:\n\n", 0), 0u);
        } else {
            EXPECT_TRUE(warnings.empty());
        }
        std::string reasons[2];
        for (std::string& reason : reasons) {
            try {
                reader->readFrames(3, 6, got.data());
                ADD_FAILURE() << "frame 4 was read";
            } catch (const ZLException& e) {
                EXPECT_EQ(e.getIdentifier().str(), "KORVEL:vidreel:unexpectederror");
                reason = e.getMessage().str();
            }
        }
        const std::string prefix = "File could not be read due to an unexpected error. Reason: ";
        ASSERT_EQ(reasons[0].rfind(prefix, 0), 0u);
        EXPECT_GT(reasons[0].size(), prefix.size());
        EXPECT_EQ(reasons[1], reasons[0] + reasons[0].substr(prefix.size()));
        // The reader goes on after an error.
        std::vector<std::uint8_t> last(frame);
        EXPECT_EQ(reader->readFrames(6, 6, last.data()), 1);
        EXPECT_TRUE(std::equal(last.begin(), last.end(), expected.begin() + long(6 * frame)));
        unsetenv("OUTPUT_KAKADU_WARNING");
    }
}

// What the probe child answers for reading frames first..last of the file,
// and the most memory it held at once; it is killed at the tests' hang limit,
// so an open that blocks fails the test instead of hanging it. The child
// has `limitBytes` of address space (none when 0); under the address
// sanitizer, which needs a large address space, any one allocation beyond
// 512 megabytes fails in its place.
struct ProbeRun {
    std::string outcome;
    long peakResident = 0;
};

ProbeRun probe(const fs::path& file, std::int64_t first, std::int64_t last, std::uint64_t limitBytes) {
    std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", std::to_string(korvel::test::kHangSeconds)};
    std::vector<std::string> env;
#if defined(__SANITIZE_ADDRESS__)
    const char* asan = std::getenv("ASAN_OPTIONS");
    if (limitBytes) {
        env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                      ":max_allocation_size_mb=512:allocator_may_return_null=1");
    }
#else
    if (limitBytes) argv.insert(argv.end(), {"/usr/bin/prlimit", "--as=" + std::to_string(limitBytes), "--"});
#endif
    argv.insert(argv.end(), {JP2FRAMES_PROBE, JP2FRAMES_PLUGIN, file.string(), std::to_string(first), std::to_string(last)});
    const auto run = korvel::test::runProcess(argv, env);
    if (run.exitCode != 0) return {"child ended with " + std::to_string(run.exitCode) + ": " + run.err};
    std::istringstream lines(run.out);
    ProbeRun probed;
    std::getline(lines, probed.outcome);
    lines >> probed.peakResident;
    return probed;
}

std::string probeOutcome(const fs::path& file, std::int64_t first, std::int64_t last) {
    return probe(file, first, last, 0).outcome;
}

// Places a frame size in the movie's header and in every frame's codestream
// (image and tile size alike, so the one tile covers the frame).
std::string claimFrameSize(std::string movie, std::uint32_t width, std::uint32_t height) {
    const std::size_t ihdr = movie.find("ihdr");
    putBig32(movie, ihdr + 4, height);
    putBig32(movie, ihdr + 8, width);
    const std::string siz("jp2c\xff\x4f\xff\x51", 8);
    for (std::size_t at = movie.find(siz); at != std::string::npos; at = movie.find(siz, at + 1)) {
        const std::size_t fields = at + 4 + 8;  // past the start and size markers, the length and capabilities
        putBig32(movie, fields, width);
        putBig32(movie, fields + 4, height);
        putBig32(movie, fields + 16, width);
        putBig32(movie, fields + 20, height);
    }
    return movie;
}

// A few kilobytes may claim frames of many gigabytes: beyond what a frame
// may hold the movie is refused as it opens; a range that holds no frame
// (empty, or past the last frame) answers none without allocating for one;
// a frame that the memory cannot give is the reader's error, raised before
// any page of its buffers is touched (the child's address space leaves room
// for the decode planes but not for the frame object besides, in the last
// case).
TEST_F(Jp2Frames, ClaimedFrameSizesBeyondTheLimitOrTheMemory) {
    writeFixtures({"grey_ntsc"});
    const std::string movie = korvel::test::readFile(dir / "grey_ntsc.mj2");
    const std::string unexpected = "KORVEL:vidreel:unexpectederror|File could not be read due to an unexpected error. Reason: ";
    const std::uint64_t gigabyte = 1ull << 30;
    struct Case {
        std::uint32_t width, height;
        std::int64_t first, last;
        std::uint64_t limit;
        std::string expected;
    } cases[] = {
        {60000, 60000, 1, 0, gigabyte, unexpected + "The frames are 60000 x 60000 pixels; a frame may have at most 2147483647 pixels."},
        {65535, 32769, 1, 0, gigabyte, unexpected + "The frames are 65535 x 32769 pixels; a frame may have at most 2147483647 pixels."},
        {65535, 32768, 1, 0, gigabyte, "read 0"},
        {65535, 32768, 6, 5, gigabyte, "read 0"},
        {65535, 32768, 7, 9, gigabyte, "read 0"},
        {65535, 32768, 0, 0, gigabyte, unexpected + "Out of memory."},
        {16000, 14600, 6, 6, 2 * gigabyte, unexpected + "Out of memory."},
        // The movie of many gigabytes with no limit at all.
        {20000, 20000, 1, 0, 0, "read 0"},
        {20000, 20000, 7, 7, 0, "read 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " frames " + std::to_string(c.first) +
                     ".." + std::to_string(c.last));
        const fs::path file = dir / "claims.mj2";
        korvel::test::writeFile(file, claimFrameSize(movie, c.width, c.height));
        const ProbeRun probed = probe(file, c.first, c.last, c.limit);
        EXPECT_EQ(probed.outcome, c.expected);
        EXPECT_GT(probed.peakResident, 0);
        EXPECT_LT(probed.peakResident, 256L << 20);
    }
}

// The video tracks of a movie have at most 16 Mi frames together, and a
// sample table box is no longer than an entry for each of them makes it: a
// sparse file that claims more, in one track or in many, or a table box
// beyond its bound, is refused as it opens, before anything is allocated
// for the claim. Tracks of exactly the most frames open and read, and one
// size and one chunk for every frame cost the track next to nothing.
TEST_F(Jp2Frames, SampleTablesAndFrameCountsBeyondWhatTheKitReads) {
    writeFixtures({"colour25", "grey_ntsc"});
    const std::string unexpected = "KORVEL:vidreel:unexpectederror|File could not be read due to an unexpected error. Reason: ";
    const std::uint64_t gigabyte = 1ull << 30;
    const std::uint32_t vast = 0xC0000000u;

    // The chunk offset table, the last box of the movie box (which ends the
    // file), and every box around it claim 3 GiB more.
    std::string colour = korvel::test::readFile(dir / "colour25.mj2");
    std::vector<std::size_t> boxes;
    collectBoxes(colour, 0, colour.size(), boxes);
    for (std::size_t at : boxes)
        for (const char* type : {"moov", "trak", "mdia", "minf", "stbl", "stco"})
            if (colour.compare(at + 4, 4, type) == 0) putBig32(colour, at, getBig32(colour, at) + vast);
    korvel::test::writeFile(dir / "vast-offsets.mj2", colour);
    fs::resize_file(dir / "vast-offsets.mj2", colour.size() + vast);
    const std::size_t offsetTableBytes = getBig32(colour, colour.find("stco") - 4) - 8;

    // The sample size table gives one size for all frames and claims `count`
    // of them; the time-to-sample table, the one chunk and the file (sparse)
    // agree with it, the first frame's own size standing for every frame.
    // The video track is repeated `tracks` times at the end of the movie box
    // (which ends the file in the first movie, and the copies share the chunk).
    const auto claimFrames = [&](const char* from, const char* name, std::uint32_t count, int tracks) {
        std::string movie = korvel::test::readFile(dir / from);
        const std::size_t stsz = movie.find("stsz"), stts = movie.find("stts"), stsc = movie.find("stsc"),
                          stco = movie.find("stco");
        const std::uint32_t frameBytes = getBig32(movie, stsz + 16);
        putBig32(movie, stsz + 8, frameBytes);
        putBig32(movie, stsz + 12, count);
        putBig32(movie, stts + 12, count);
        putBig32(movie, stsc + 8, 1);
        putBig32(movie, stsc + 16, count);
        const std::uint64_t first = getBig32(movie, stco + 12);
        const std::size_t moov = movie.find("moov") - 4, trak = movie.find("trak") - 4;
        const std::string track = movie.substr(trak, getBig32(movie, trak));
        for (int k = 1; k < tracks; ++k) movie += track;
        putBig32(movie, moov, std::uint32_t(getBig32(movie, moov) + (tracks - 1) * track.size()));
        korvel::test::writeFile(dir / name, movie);
        fs::resize_file(dir / name, std::max<std::uint64_t>(movie.size(), first + std::uint64_t(count) * frameBytes));
    };
    claimFrames("grey_ntsc.mj2", "all-frames.mj2", 0x7FFFFFFFu, 1);
    claimFrames("grey_ntsc.mj2", "most-frames-and-one.mj2", (1u << 24) + 1, 1);
    claimFrames("grey_ntsc.mj2", "most-frames.mj2", 1u << 24, 1);
    claimFrames("colour25.mj2", "tracks-of-most-frames.mj2", 1u << 23, 2);
    claimFrames("colour25.mj2", "tracks-beyond-most-frames.mj2", 1u << 23, 8);

    struct Case {
        const char* file;
        std::string expected;
        long mostResident;
    } cases[] = {
        {"vast-offsets.mj2",
         unexpected + "A box of " + std::to_string(offsetTableBytes) + " bytes is larger than the 67108872 bytes the kit reads of one chunk offset table.",
         64L << 20},
        {"all-frames.mj2",
         unexpected + "The Motion JPEG 2000 movie has 2147483647 frames in its video tracks; the kit reads movies of at most 16777216 frames.",
         64L << 20},
        {"most-frames-and-one.mj2",
         unexpected + "The Motion JPEG 2000 movie has 16777217 frames in its video tracks; the kit reads movies of at most 16777216 frames.",
         64L << 20},
        // 8 bytes every 64 frames, 2 MiB at the most frames.
        {"most-frames.mj2", "read 1", 64L << 20},
        {"tracks-of-most-frames.mj2", "read 1", 64L << 20},
        // Refused at the third track, with two tracks' tables kept.
        {"tracks-beyond-most-frames.mj2",
         unexpected + "The Motion JPEG 2000 movie has 25165824 frames in its video tracks; the kit reads movies of at most 16777216 frames.",
         896L << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const ProbeRun probed = probe(dir / c.file, 0, 0, gigabyte);
        EXPECT_EQ(probed.outcome, c.expected);
        EXPECT_GT(probed.peakResident, 0);
        EXPECT_LT(probed.peakResident, c.mostResident);
        fs::remove(dir / c.file);
    }
}

// Sample tables that list every frame, up to the most frames a movie may
// have, are read and held much as the file has them: a frame's size 4
// bytes, a 64-bit chunk offset 8, a 32-bit one 4, a sample-to-chunk run and
// a time entry 8 each, and 8 bytes every 64 frames (and every 64 runs) to
// find a frame. The reader opens each movie, reads its first and last
// frame, and grows by what the tables cost, within 10 %, with a gigabyte of
// address space. ffprobe reads the movie of the most frames (it holds some
// 590 MB for it), and of the other kinds a movie of a few thousand frames,
// which the writer lays out as it does their large ones: the peer judges
// the layout, the reader's own test is at the most.
TEST_F(Jp2Frames, SampleTablesListingEveryFrameUpToTheMostAreRead) {
    writeFixtures({"grey_ntsc"});
    const std::int64_t most = 1 << 24;
    const auto marks = [](std::int64_t n) { return 8 * ((n + 63) / 64); };
    struct Case {
        const char* kind;
        std::int64_t frames;  // beyond what a 64 MiB box held for the table that lists them
        std::int64_t heldBytes;
    } cases[] = {
        {"sizes", most - 2, 4 * (most - 2) + marks(most - 2)},
        {"wide-offsets", most, 8 * most + marks(most)},
        {"runs", most / 2, (4 + 8 + 8) * (most / 2) + 3 * marks(most / 2)},
    };
    const long base = probe(dir / "grey_ntsc.mj2", 0, 0, 1ull << 30).peakResident;
    ASSERT_GT(base, 0);
#if defined(__SANITIZE_ADDRESS__)
    const double shadow = 1.125;  // the sanitizer's shadow of every byte held
#else
    const double shadow = 1.0;
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const fs::path file = dir / (std::string(c.kind) + ".mj2");
        const auto make = [&](std::int64_t frames) {
            const char* const writer = R"(
import os, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import make_mj2_fixtures as m
m.table_movie(sys.argv[2], int(sys.argv[3]), sys.argv[4])
)";
            return korvel::test::runProcess({"/usr/bin/python3", "-c", writer, std::getenv("MJ2_FIXTURE_WRITER"),
                                             file.string(), std::to_string(frames), c.kind});
        };
        const auto peerReads = [&](std::int64_t frames) {
            const auto peer = korvel::test::runProcess({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                                        "-show_entries", "stream=nb_frames,width,height", "-of",
                                                        "csv=p=0", file.string()});
            EXPECT_EQ(peer.out, "16,16," + std::to_string(frames) + "\n") << peer.err;
        };
        const std::int64_t few = 4099;
        if (c.frames != most) {
            const auto made = make(few);
            ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
            peerReads(few);
        }
        const auto made = make(c.frames);
        ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
        if (c.frames == most) peerReads(c.frames);
        for (const std::int64_t frame : {std::int64_t(0), c.frames - 1}) {
            const ProbeRun probed = probe(file, frame, frame, 1ull << 30);
            EXPECT_EQ(probed.outcome, "read 1") << "frame " << frame;
            const double grown = double(probed.peakResident - base);
            EXPECT_GT(grown, 0.9 * double(c.heldBytes)) << "frame " << frame;
            EXPECT_LT(grown, 1.1 * shadow * double(c.heldBytes)) << "frame " << frame;
        }
        fs::remove(file);
    }
}

// A frame's own codestream may claim a size beyond the first frame's (which
// sized the reader): the reader counts what its decode holds at its peak
// and refuses it with its own error before OpenJPEG allocates for the
// claim, and the frames before it come back.
TEST_F(Jp2Frames, AFrameClaimingMoreThanTheMemoryIsRefusedBeforeItIsDecoded) {
    writeFixtures({"grey_ntsc"});
    std::string movie = korvel::test::readFile(dir / "grey_ntsc.mj2");
    const std::size_t fields = codestreamBox(movie, 3) + 16;  // past the box header, start and size markers, length and capabilities
    for (const std::size_t at : {fields, fields + 16}) {
        putBig32(movie, at, 1000000);
        putBig32(movie, at + 4, 1000000);
    }
    korvel::test::writeFile(dir / "vast-frame.mj2", movie);
    const ProbeRun probed = probe(dir / "vast-frame.mj2", 0, 6, 1ull << 30);
    EXPECT_EQ(probed.outcome,
              "KORVEL:vidreel:unexpectederror|File could not be read due to an unexpected error. Reason: Out of memory.");
    EXPECT_GT(probed.peakResident, 0);
    EXPECT_LT(probed.peakResident, 128L << 20);
    auto reader = open(dir / "vast-frame.mj2");
    ASSERT_TRUE(reader);
    std::vector<std::uint8_t> frames(std::size_t(reader->getWidth()) * reader->getHeight() * 3 * 3);
    EXPECT_EQ(reader->readFrames(0, 2, frames.data()), 3);
}

// Each frame is counted with what the reader holds beside the codec: a
// frame whose codec peak alone (as the kit counts it) fits the machine's
// memory, but not together with the decode planes and the frame object
// (frames of 1000 x 1000: 6 MB), is refused with the reader's error before
// anything is allocated for it, where the kit's own check of the codec
// alone would hand it to OpenJPEG (the child's address space, or the
// sanitizer's largest allocation, stops what that sets out to allocate).
// The frame claims two tiles side by side, of which the frame's area meets
// the first, each below the 4 GiB of samples OpenJPEG decodes in a tile:
// the count holds that tile twice, in the image and as the tile decoded.
TEST_F(Jp2Frames, AFrameIsCountedWithThePlanesAndTheFrameObject) {
    writeFixtures({"grey_ntsc"});
    const std::string grey = korvel::test::readFile(dir / "grey_ntsc.mj2");
    const std::size_t first = codestreamBox(grey, 0);
    const std::string sound = grey.substr(first + 8, getBig32(grey, first) - 8);
    const std::uint64_t memory = korvel::platform::machineMemoryBytes();
    const std::uint32_t side = 1000, tileWidth = 4096;
    const unsigned components = 8;
    // The sound codestream with its size segment claiming `n` 8-bit
    // components of w x h in tiles of tw x h.
    const auto claim = [&](std::uint32_t w, std::uint32_t h, std::uint32_t tw, unsigned n) {
        const std::size_t sizeEnd = 4 + (std::size_t(std::uint8_t(sound[4])) << 8 | std::uint8_t(sound[5]));
        std::string siz(34, '\0');
        putBig32(siz, 2, w);
        putBig32(siz, 6, h);
        putBig32(siz, 18, tw);
        putBig32(siz, 22, h);
        siz += char(n >> 8);
        siz += char(n);
        for (unsigned c = 0; c < n; ++c) siz += "\x07\x01\x01";
        return std::string("\xFF\x4F\xFF\x51", 4) + char((siz.size() + 2) >> 8) + char(siz.size() + 2) + siz +
               sound.substr(sizeEnd);
    };
    // What the reader's count takes of the codec for frame 1, as the reader
    // asks the kit for it.
    const auto codecPeak = [&](std::uint32_t height) {
        korvel::test::writeFile(dir / "frame1.j2c", claim(2 * tileWidth, height, tileWidth, components));
        kdu_simple_file_source source((dir / "frame1.j2c").c_str());
        kdu_codestream codestream;
        codestream.create(&source);
        codestream.set_resilient();
        kdu_channel_mapping mapping;
        mapping.configure(codestream);
        mapping.num_channels = mapping.num_colour_channels = 1;  // the movie's grey channel
        mapping.source_components.resize(1);
        kdu_dims region;
        region.size = kdu_coords(int(side), int(side));
        kdu_region_decompressor decompressor;
        const kdu_long peak = decompressor.get_peak_bytes(codestream, &mapping, -1, 0, region, kdu_coords(1, 1));
        codestream.destroy();
        return std::uint64_t(peak);
    };
    // The tallest frame whose codec peak fits the memory, of tiles of at most 4 GiB of samples.
    std::uint32_t fits = 1, beyond = std::uint32_t(((1ull << 32) - 1) / (std::uint64_t(tileWidth) * components));
    if (codecPeak(beyond) <= memory) GTEST_SKIP() << "the machine's memory holds any frame of such tiles";
    while (beyond - fits > 1) {
        const std::uint32_t middle = fits + (beyond - fits) / 2;
        (codecPeak(middle) <= memory ? fits : beyond) = middle;
    }
    const std::uint64_t codec = codecPeak(fits), readerHolds = 6ull * side * side;
    ASSERT_LE(codec, memory);
    ASSERT_GT(codec + readerHolds, memory) << "a row of the claimed frame costs more than the reader's planes";
    korvel::test::writeFile(dir / "frame0.j2c", claim(side, side, side, 1));
    korvel::test::writeFile(dir / "frame1.j2c", claim(2 * tileWidth, fits, tileWidth, components));
    const char* const writer = R"(
import os, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import make_mj2_fixtures as m
samples = [m.box(b"jp2c", open(f, "rb").read()) for f in sys.argv[3:5]]
m.write_movie(sys.argv[2], [m.Track(b"vide", 25, 1, samples, m.mjp2_entry(1000, 1000, 1), 1, 1000, 1000)])
)";
    const fs::path file = dir / "tall-frame.mj2";
    const auto made = korvel::test::runProcess({"/usr/bin/python3", "-c", writer, std::getenv("MJ2_FIXTURE_WRITER"),
                                                file.string(), (dir / "frame0.j2c").string(), (dir / "frame1.j2c").string()});
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    const ProbeRun probed = probe(file, 1, 1, 2ull << 30);
    EXPECT_EQ(probed.outcome,
              "KORVEL:vidreel:unexpectederror|File could not be read due to an unexpected error. Reason: Out of memory.");
    EXPECT_GT(probed.peakResident, 0);
    EXPECT_LT(probed.peakResident, 128L << 20);
}

// A frame whose size segment (50 KB) claims 16384 components in 65535
// tiles, for which OpenJPEG would lay out 1.2 TB of coding parameters while
// it reads the frame's main header: the frame is refused as memory the
// machine lacks before OpenJPEG reads it, and the frames before it come back.
TEST_F(Jp2Frames, AFrameHeaderClaimingTooManyTileComponentsIsRefusedBeforeItIsRead) {
    const fs::path file = dir / "claims.mj2";
    // Three sound 16 x 16 frames, then the first of them with its size
    // segment claiming the components on a grid of 255 x 257 in tiles of 1 x 1.
    const char* const writer = R"(
import os, struct, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import make_mj2_fixtures as m
streams = m.compress_frames(sys.argv[2] + ".work", [m.pattern(i, 16, 16, 1) for i in range(3)])
sound = streams[0]
components = 16384
siz = struct.pack(">HIIIIIIIIH", 0, 255, 257, 0, 0, 1, 1, 0, 0, components) + b"\x07\x01\x01" * components
claims = b"\xff\x4f\xff\x51" + struct.pack(">H", len(siz) + 2) + siz + sound[4 + struct.unpack(">H", sound[4:6])[0]:]
samples = [m.box(b"jp2c", s) for s in streams + [claims]]
m.write_movie(sys.argv[2], [m.Track(b"vide", 30000, 1001, samples, m.mjp2_entry(16, 16, 1), 1, 16, 16)])
)";
    const auto made = korvel::test::runProcess({"/usr/bin/python3", "-c", writer, std::getenv("MJ2_FIXTURE_WRITER"), file.string()});
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    const ProbeRun probed = probe(file, 0, 3, 2ull << 30);
    EXPECT_EQ(probed.outcome,
              "KORVEL:vidreel:unexpectederror|File could not be read due to an unexpected error. Reason: Out of memory.");
    EXPECT_GT(probed.peakResident, 0);
    EXPECT_LT(probed.peakResident, 128L << 20);
    auto reader = open(file);
    ASSERT_TRUE(reader);
    std::vector<std::uint8_t> frames(std::size_t(reader->getWidth()) * reader->getHeight() * 3 * 3);
    EXPECT_EQ(reader->readFrames(0, 2, frames.data()), 3);
}

// Only a regular file is opened: a pipe, a folder or a device named like a
// movie is refused at once, as a missing file is; and a name is taken whole,
// so one holding a NUL is not the movie its start names (the plug-in refuses
// it, and as its extension is not the plug-in's, no reader is made).
TEST_F(Jp2Frames, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
    writeFixtures({"subsampled"});
    EXPECT_EQ(outcome(dir / "subsampled.mj2"), "read 3");
    EXPECT_EQ(outcome(dir.path().string() + "/subsampled.mj2" + std::string("\0x", 2)), "null");
    ASSERT_EQ(mkfifo((dir / "pipe.mj2").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.mj2");
    fs::create_symlink("/dev/zero", dir / "zeros.mj2");
    for (const char* name : {"pipe.mj2", "folder.mj2", "zeros.mj2"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(probeOutcome(dir / name, 0, 0),
                  "KORVEL:vidreel:unexpectederror|File could not be read due to an unexpected error. Reason: "
                  "Unable to open input file: " + (dir / name).string() + " is not a regular file.");
    }
}

}  // namespace
