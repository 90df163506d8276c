/*
 * Checks how the data block reader turns the end of an archive into a size, header fields and two
 * messages, and what it leaves when the block is malformed. Blocks are built in memory, written to
 * a file in a temporary folder and read back through the constructor, after which the tests look
 * at the public fields. The variable that turns tracing on belongs to the whole process, so the
 * fixture clears it around each test. When the build names a packer program, its output goes
 * through the same reader.
 */
#include "datablock.h"

#include <cstdlib>
#include <vector>
#include <gtest/gtest.h>

#include "test_support.h"

using korvel::RPK_DataBlock;
using korvel::test::TempDir;
using korvel::test::writeFile;

namespace {

// Gives a field as the reader keeps it, zero bytes up to its width. A text longer than the width
// would be cut, since resize works both ways.
std::string padded(const std::string& text, std::size_t width) {
    std::string s = text;
    s.resize(width, '\0');
    return s;
}

// Stores the low byte first: 8192 is 0x2000 and becomes 00 20 00 00. The cast to unsigned comes
// before the shift so that negative values give their two's complement bytes. The string must
// already reach at + 4.
void putWord(std::string& block, std::size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) block[at + i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff);
}

// A standard 8192-byte block with the given message offsets; messages are
// written where the offsets point (a zero offset writes nothing).
struct Block {
    std::string bytes = std::string(8192, '\0');
    Block(int32_t completeOff, int32_t startOff, const std::string& complete = "done", const std::string& start = "go") {
        putWord(bytes, 0, 8192);
        bytes.replace(4, 4, "7.13");
        bytes.replace(36, 1, "7");
        bytes.replace(40, 2, "13");
        bytes.replace(44, 8, "uuid-123");
        putWord(bytes, 224, startOff);
        putWord(bytes, 228, completeOff);
        // The offset word is written whatever its value, the text only where it fits. The test
        // against 1024 comes first, so a negative offset never reaches the unsigned sum, and an
        // offset of 100 cannot overwrite header fields. With equal offsets only the start text is
        // written.
        if (completeOff >= 1024 && completeOff != startOff && completeOff + complete.size() < 8188) bytes.replace(completeOff, complete.size(), complete);
        if (startOff >= 1024 && startOff + start.size() < 8188) bytes.replace(startOff, start.size(), start);
        // The length is repeated in the last four bytes, 8188 to 8191, which is why no message may
        // reach past 8188.
        putWord(bytes, 8188, 8192);
    }
};

class DataBlockTest : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("RPKX_VERBOSE"); }
    void TearDown() override { unsetenv("RPKX_VERBOSE"); }
    // Every call uses the same file name, so a reader must be built before the next archive is
    // written.
    std::string archive(const std::string& content) {
        auto p = (dir / "a.rpkx").string();
        writeFile(p, content);
        return p;
    }
    // Reads the archive with tracing on and returns what went to stdout.
    std::string traced(const std::string& path, RPK_DataBlock** out) {
        setenv("RPKX_VERBOSE", "", 1);
        // Capturing has to begin before the constructor runs, because the trace is written during
        // construction. The new reader belongs to the caller.
        testing::internal::CaptureStdout();
        *out = new RPK_DataBlock(path);
        return testing::internal::GetCapturedStdout();
    }
    // The size must be 0 as well, even where the length word was good and only an offset was
    // refused.
    static void expectEmpty(const RPK_DataBlock& b) {
        EXPECT_FALSE(b.valid());
        EXPECT_EQ(b.size, 0);
        for (const std::string* f : {&b.versionText, &b.runtimeMajor, &b.runtimeMinor, &b.uuid, &b.startMessage,
                                     &b.completeMessage})
            EXPECT_TRUE(f->empty());
    }
    TempDir dir;
};

struct OffsetCase {
    const char* name;
    int32_t completeOff, startOff;
    std::size_t completeLen, startLen;  // whole extents, padding included
    const char* complete;
    const char* start;
};

TEST_F(DataBlockTest, OffsetCombinationsGiveExtentsAndTrace) {
    // The complete message runs up to the start message, or to 8188 when there is none: 2000 -
    // 1024 = 976 bytes, against 8188 - 1024 = 7164. A start offset of exactly 8188 is still
    // accepted and gives an empty message.
    const OffsetCase cases[] = {
        {"both", 1024, 2000, 2000 - 1024, 8188 - 2000, "done", "go"},
        {"complete only", 1024, 0, 8188 - 1024, 0, "done", ""},
        {"start only", 0, 3000, 0, 8188 - 3000, "", "go"},
        {"neither", 0, 0, 0, 0, "", ""},
        {"complete right at start", 4000, 4000, 0, 8188 - 4000, "", "go"},
        {"start at the very end", 1024, 8188, 8188 - 1024, 0, "done", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Block block(c.completeOff, c.startOff);
        // The 14 payload bytes in front show that the block is found from the end of the file, not
        // from its beginning.
        auto path = archive("payload bytes\n" + block.bytes);
        RPK_DataBlock* raw = nullptr;
        const std::string out = traced(path, &raw);
        // Ownership is taken before the first ASSERT, which returns from the test when it fails.
        std::unique_ptr<RPK_DataBlock> b(raw);

        ASSERT_TRUE(b->valid());
        EXPECT_EQ(b->size, 8192);
        EXPECT_EQ(b->versionText, padded("7.13", 32));
        EXPECT_EQ(b->runtimeMajor, padded("7", 4));
        EXPECT_EQ(b->runtimeMinor, padded("13", 4));
        EXPECT_EQ(b->uuid, padded("uuid-123", 128));
        EXPECT_EQ(b->completeMessage.size(), c.completeLen);
        EXPECT_EQ(b->startMessage.size(), c.startLen);
        EXPECT_EQ(RPK_DataBlock::text(b->completeMessage), c.complete);
        EXPECT_EQ(RPK_DataBlock::text(b->startMessage), c.start);

        // The trace writes each field at its whole width, padding included.
        const std::string expected = "RPK_DataBlock:\nData block size = 8192 bytes\nversion str=" + padded("7.13", 32) +
                                     "\nKSN Major Version:" + padded("7", 4) + "\nKSN Minor Version:" +
                                     padded("13", 4) + "\nUUID:" + padded("uuid-123", 128) +
                                     "\nStart message:" + padded(c.start, c.startLen) +
                                     "\nComplete message:" + padded(c.complete, c.completeLen) + "\n";
        // Both sides are std::string, so the zero bytes inside the fields count in the comparison.
        // The start message is traced first although it lies second in the block.
        EXPECT_EQ(out, expected);
    }
}

TEST_F(DataBlockTest, NoTraceWithoutVerbose) {
    auto path = archive(Block(1024, 0).bytes);
    testing::internal::CaptureStdout();
    RPK_DataBlock b(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Shows that the silence comes from tracing being off and not from a refused block.
    EXPECT_EQ(RPK_DataBlock::text(b.completeMessage), "done");
}

TEST_F(DataBlockTest, TenCharacterMessageKeepsPaddingInField) {
    Block block(1024, 0, "0123456789");
    RPK_DataBlock b(archive(block.bytes));
    EXPECT_EQ(RPK_DataBlock::text(b.completeMessage), "0123456789");
    EXPECT_EQ(b.completeMessage.size(), 8188u - 1024u);
}

TEST_F(DataBlockTest, ShorterAndLongerBlocksKeepMessagesInsideTheBlock) {
    // A 4096-byte block: its messages end where its length word begins.
    std::string small(4096, '\0');
    putWord(small, 0, 4096);
    small.replace(36, 1, "7");
    putWord(small, 228, 1024);
    small.replace(1024, 5, "small");
    putWord(small, 4092, 4096);
    // The two bytes in front put the block at an odd place in the file, so offsets must count from
    // the block and not from the file.
    RPK_DataBlock s(archive("xx" + small));
    ASSERT_TRUE(s.valid());
    EXPECT_EQ(s.completeMessage.size(), 4092u - 1024u);
    EXPECT_EQ(RPK_DataBlock::text(s.completeMessage), "small");

    // A longer block is read from its start; messages still end at 8188.
    std::string big = Block(1024, 0).bytes;
    // The old length word stays at 8188, now in the middle of the block. The message must still
    // stop before it, at 7164 bytes, while the new length is read from 9996.
    big.resize(10000, '\0');
    putWord(big, 9996, 10000);
    RPK_DataBlock g(archive(big));
    ASSERT_TRUE(g.valid());
    EXPECT_EQ(g.completeMessage.size(), 8188u - 1024u);
    EXPECT_EQ(RPK_DataBlock::text(g.uuid), "uuid-123");
}

TEST_F(DataBlockTest, MalformedBlocksLeaveReaderEmptyAndSilent) {
    struct Hostile {
        const char* name;
        std::string content;
    };
    // Changes only the closing length word; the one at the front still says 8192. The file is 8192
    // bytes long, so 8193 is too long by a single byte.
    auto withLength = [](int32_t len) {
        Block b(1024, 0);
        putWord(b.bytes, 8188, len);
        return b.bytes;
    };
    // Several cases sit just past a limit: 8189 is one more than the last accepted start offset,
    // and 1020 is one word short of the 1024 where messages may begin. Complete at 3000 with start
    // at 2000 would give an extent of -1000.
    const Hostile cases[] = {
        {"length beyond the file", withLength(8193)},
        {"huge length", withLength(0x7fffffff)},
        {"negative length", withLength(-8192)},
        {"length shorter than the header", withLength(1020)},
        {"zero length", withLength(0)},
        {"start offset past the message area", Block(0, 8189).bytes},
        {"complete offset past the message area", Block(9000, 0).bytes},
        {"negative offset", Block(-4, 0).bytes},
        {"offset inside the header", Block(100, 0).bytes},
        {"complete after start", Block(3000, 2000).bytes},
        {"file shorter than the length word", std::string("\x01\x02", 2)},
        {"empty file", std::string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RPK_DataBlock* raw = nullptr;
        const std::string out = traced(archive(c.content), &raw);
        std::unique_ptr<RPK_DataBlock> b(raw);
        expectEmpty(*b);
        // Tracing is on here, so a reader that printed fields before it had finished checking them
        // would fail.
        EXPECT_EQ(out, "");
    }
}

TEST_F(DataBlockTest, UnreadablePathsLeaveReaderEmptyAndSilent) {
    // The second path is the temporary folder itself, which exists but holds no bytes to read as a
    // file.
    for (const std::string& path : {(dir / "missing.rpkx").string(), dir.path().string()}) {
        SCOPED_TRACE(path);
        RPK_DataBlock* raw = nullptr;
        const std::string out = traced(path, &raw);
        std::unique_ptr<RPK_DataBlock> b(raw);
        expectEmpty(*b);
        EXPECT_EQ(out, "");
    }
}

// A name that is no regular file is refused at once: a pipe without a
// writer, a device, a folder or a link loop leaves the reader empty. Each
// read runs in a child with a time limit, so a reader that waits fails.
TEST_F(DataBlockTest, NamesThatAreNoRegularFileLeaveReaderEmptyAtOnce) {
    for (const auto& name : korvel::test::hostileNames(dir)) {
        SCOPED_TRACE(name.label);
        const auto r = korvel::test::runInChild(
            [&] {
                const RPK_DataBlock block(name.path);
                // The child reports through its exit code: 1 if the block counts as valid or a
                // field was filled, 0 if the reader stayed empty.
                return block.valid() || !block.runtimeMajor.empty() ? 1 : 0;
            });
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
}

}  // namespace

#ifdef KORVEL_TEST_PACK
namespace {

// The archive writer's output, read back by the reader.
class ArchiveWriterTest : public DataBlockTest {
protected:
    // The options follow the output and payload arguments, so each test gives only what goes into
    // the block.
    korvel::test::ProcessResult pack(const std::vector<std::string>& options) {
        writeFile(dir / "payload.txt", "print x\n");
        std::vector<std::string> argv = {KORVEL_TEST_PACK, "-o", (dir / "out.rpkx").string(), "--payload",
                                         (dir / "payload.txt").string()};
        argv.insert(argv.end(), options.begin(), options.end());
        return korvel::test::runProcess(argv);
    }
};

TEST_F(ArchiveWriterTest, WritesWhatTheReaderDecodes) {
    auto r = pack({"--id", "{1234-abcd}", "--runtime", "8.21", "--start", "Hello", "--complete", "Bye"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string bytes = korvel::test::readFile(dir / "out.rpkx");
    // The 8 payload bytes come first and unchanged, then one standard block.
    EXPECT_EQ(bytes.size(), 8u + 8192u);
    EXPECT_EQ(bytes.substr(0, 8), "print x\n");
    RPK_DataBlock b((dir / "out.rpkx").string());
    ASSERT_TRUE(b.valid());
    EXPECT_EQ(b.size, 8192);
    EXPECT_EQ(RPK_DataBlock::text(b.versionText), "8.21");
    EXPECT_EQ(RPK_DataBlock::text(b.runtimeMajor), "8");
    EXPECT_EQ(RPK_DataBlock::text(b.runtimeMinor), "21");
    EXPECT_EQ(RPK_DataBlock::text(b.uuid), "{1234-abcd}");
    EXPECT_EQ(RPK_DataBlock::text(b.startMessage), "Hello");
    EXPECT_EQ(RPK_DataBlock::text(b.completeMessage), "Bye");
}

TEST_F(ArchiveWriterTest, RefusesWhatTheBlockCannotHold) {
    // The identifier of 128 letters would fill its 128-byte field with no zero byte left, and
    // 12345 is longer than the 4 bytes of the major version. The two messages need 8000 bytes
    // where the message area has 7164.
    const std::vector<std::vector<std::string>> cases = {
        {"--id", std::string(128, 'a')},
        {"--id", "x", "--runtime", "12345.1"},
        {"--id", "x", "--runtime", "713"},
        {"--id", "x", "--complete", std::string(4000, 'c'), "--start", std::string(4000, 's')},
        {"--id", "x", "--unknown", "y"},
        {"--start", "no identifier"},
    };
    for (const auto& c : cases) {
        // Cuts the label to 20 characters, so the 128-letter identifier does not swamp a failure
        // report.
        SCOPED_TRACE(c.size() > 1 ? c[1].substr(0, 20) : c[0]);
        auto r = pack(c);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_FALSE(r.err.empty());
    }
}

}  // namespace
#endif
