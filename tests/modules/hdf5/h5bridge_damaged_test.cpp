// Damaged files, each read in a child process of its own (the reader beside
// this test): the read must end with the module's error, and the process
// must exit cleanly afterwards, with no abort from a damaged heap and no
// kill for memory a file only claims.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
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

// Reads the datasets in turn in a child process; each line of its output
// must start with the line expected.
void expectCleanReads(const char* file, const std::vector<std::string>& datasets,
                      const std::vector<std::string>& expected) {
    std::vector<std::string> argv{KORVEL_DAMAGED_READER};
    // Room for the process, not for what the files claim.
    if (!kSanitized) argv.push_back("--address-space=" + std::to_string(512u << 20));
    argv.push_back(KORVEL_H5BRIDGE);
    argv.push_back(std::string(KORVEL_H5_FIXTURES) + "/" + file);
    argv.insert(argv.end(), datasets.begin(), datasets.end());
    const korvel::test::ProcessResult r = korvel::test::runProcess(argv, childEnvironment());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.err, testing::Not(HasSubstr("free")));
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(r.out.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), expected.size()) << r.out;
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
