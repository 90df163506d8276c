// Damaged files, each read in a child process of its own (the reader beside
// this test): the read must end with the module's error, and the process
// must exit cleanly afterwards, with no abort from a damaged heap and no
// kill for memory a file only claims.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The sanitizer reserves terabytes of shadow memory, so an address-space
// limit cannot be set under it: its own allocation limit stands in, with a
// failed allocation answered by null as the system's would be. The library
// leaks by design once its exit clean-up is off, so leaks are not looked
// for.
std::vector<std::string> childEnvironment() {
    if (!kSanitized) return {};
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string options = inherited ? std::string(inherited) + ":" : "";
    return {"ASAN_OPTIONS=" + options + "allocator_may_return_null=1:max_allocation_size_mb=1024:detect_leaks=0"};
}

// Reads the datasets of `path` in turn in a child process (with the reader's
// `options` first), which must exit cleanly; the lines it printed.
std::vector<std::string> readInChild(const std::vector<std::string>& options, const std::string& path,
                                     const std::vector<std::string>& datasets) {
    std::vector<std::string> argv{KORVEL_DAMAGED_READER};
    // Room for the process, not for what the files claim.
    if (!kSanitized) argv.push_back("--address-space=" + std::to_string(512u << 20));
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(KORVEL_H5BRIDGE);
    argv.push_back(path);
    argv.insert(argv.end(), datasets.begin(), datasets.end());
    const korvel::test::ProcessResult r = korvel::test::runProcess(argv, childEnvironment());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.err, testing::Not(HasSubstr("free")));
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(r.out.substr(at, end - at));
    }
    return lines;
}

// Reads the datasets of a fixture in turn in a child process; each line of
// its output must start with the line expected.
void expectCleanReads(const char* file, const std::vector<std::string>& datasets,
                      const std::vector<std::string>& expected) {
    const std::vector<std::string> lines = readInChild({}, std::string(KORVEL_H5_FIXTURES) + "/" + file, datasets);
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], StartsWith(expected[i]));
}

}  // namespace

// The chunked dataset's rank was changed from 2 to 1: libhdf5 1.10.8 makes
// chunk-map entries until memory runs out, and once the file is used again
// after that, its exit clean-up frees a block twice. What the library
// answers to that use is its own business.
TEST(H5bridgeDamagedFiles, ChunkMapWithoutBoundEndsInTheReadsError) {
    // Nothing but a limit on all memory stops the library, and under the
    // sanitizer a limit on its allocations makes the module's own next
    // allocation fatal.
    if (kSanitized) GTEST_SKIP() << "no address-space limit under the sanitizer";
    expectCleanReads("chunked-rank1.h5", {"/contiguous", "/lzf", "/contiguous"},
                     {"read: 60", "error: KORVEL:h5bridge:H5Dread:failure: ", ""});
}

// An array member claims 268435458x3 doubles: the 10 KB file asks for a
// 19 GB transfer buffer. The next dataset is read as usual.
TEST(H5bridgeDamagedFiles, ClaimedTransferBufferEndsInOutOfMemory) {
    expectCleanReads("compound-huge-array.h5", {"/compound", "/compound_vlen"},
                     {"error: KORVEL:h5bridge:outOfMemory: Out of memory.", "read: 1"});
}

// A split file h5py wrote (fixtures split-m.h5 and split-r.h5, a dataset
// /d of six integers), its driver block in the superblock changed. libhdf5
// files each stored member name template under the first type of data the
// stored member map sends to the member, and opens a member it has no
// template for by sprintf with a null format (under the sanitizers a crash
// in H5FD_sb_load); the module refuses such a map, and a size word that
// claims more than the block's map, addresses and templates, before the
// library reads the superblock. A block larger than the module reads is
// refused too, as such, not as damaged.
TEST(H5bridgeDamagedFiles, DamagedStoredDriverInformationIsRefused) {
    // Offsets from the driver's name, "NCSAmult": the size word is the
    // four bytes before it, the map's byte for a type the byte type - 1
    // after its eight.
    constexpr int kSizeWord = -4, kMap = 7;
    struct Case {
        const char* label;
        std::vector<std::pair<int, uint8_t>> bytes;  // written at offsets from the name
        const char* refusal;                           // what the refusal says; null: read
    };
    constexpr char kDamaged[] = "the driver information stored in it (the member map and name templates of its "
                                "multi-file driver) is damaged";
    const Case cases[] = {
        {"as h5py wrote it", {}, nullptr},
        // B-tree data to the global heap's member, which has no template,
        // and the block 24 bytes longer: what follows it reads as a third
        // address and template.
        {"a map byte and the size word", {{kMap + H5FD_MEM_BTREE, H5FD_MEM_GHEAP}, {kSizeWord, 56 + 24}}, kDamaged},
        // All metadata to the global heap's member: two members as before,
        // the block's size right, no template for the member.
        {"a member with no template",
         {{kMap + H5FD_MEM_SUPER, H5FD_MEM_GHEAP},
          {kMap + H5FD_MEM_BTREE, H5FD_MEM_GHEAP},
          {kMap + H5FD_MEM_LHEAP, H5FD_MEM_GHEAP},
          {kMap + H5FD_MEM_OHDR, H5FD_MEM_GHEAP}},
         kDamaged},
        {"a size word past the templates", {{kSizeWord, 56 + 8}}, kDamaged},
        {"a size word past what the module reads", {{kSizeWord + 2, 0x20}},
         "is larger than the module reads, 1048576 bytes in at most 64 parts"},
    };
    const korvel::test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string meta = korvel::test::readFile(std::string(KORVEL_H5_FIXTURES) + "/split-m.h5");
        const size_t name = meta.find("NCSAmult");
        ASSERT_NE(name, std::string::npos);
        ASSERT_EQ(meta[name + kSizeWord], 56);  // a map, two addresses and ends, two templates
        for (const auto& [offset, byte] : c.bytes) meta[name + offset] = char(byte);
        korvel::test::writeFile(dir / "split-m.h5", meta);
        std::filesystem::copy_file(std::string(KORVEL_H5_FIXTURES) + "/split-r.h5", dir / "split-r.h5",
                                   std::filesystem::copy_options::overwrite_existing);
        const std::vector<std::string> lines = readInChild({"--split"}, (dir / "split").string(), {"/d"});
        ASSERT_EQ(lines.size(), 1u);
        if (!c.refusal) {
            EXPECT_EQ(lines[0], "read: 6");
            continue;
        }
        EXPECT_THAT(lines[0], StartsWith("error: KORVEL:h5bridge:H5Fopen:badFileNameTemplate: The file \""));
        EXPECT_THAT(lines[0], HasSubstr(c.refusal));
    }
}
