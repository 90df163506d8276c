// Large blocks of the array library are kept for reuse: a block freed and
// made again must not go back to the system and fault in afresh, and one cut
// short is not copied.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "libkr.h"
#include "test_support.h"

namespace {

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void touchPages(void* p, std::size_t bytes, unsigned char value) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto* c = static_cast<unsigned char*>(p);
  for (std::size_t i = 0; i < bytes; i += page) c[i] = value;
}

bool allZero(const void* p, std::size_t bytes) {
  const auto* c = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < bytes; ++i)
    if (c[i] != 0) return false;
  return true;
}

// The sanitizer's allocator decides itself when freed memory goes back, so
// there only the zero fill is checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFaultsCounted = false;
#else
constexpr bool kFaultsCounted = true;
#endif

// A mid-size block lives in the heap, a large one in the library's own
// mappings; both must come back without a fault per page, and a zero-filled
// block made from a dirty freed one must read as zeros.
TEST(LargeBlocks, FreedBlockIsReusedWithoutFaultsAndZeroFillHolds) {
  for (std::size_t bytes : {std::size_t{1} << 20, std::size_t{40} << 20}) {
    SCOPED_TRACE(bytes);
    const std::size_t pages = bytes / static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* first = krMalloc(bytes);
    touchPages(first, bytes, 0xAB);
    krFree(first);

    const long before = minorFaults();
    void* again = krCalloc(bytes, 1);
    EXPECT_TRUE(allZero(again, bytes));
    touchPages(again, bytes, 0xCD);
    const long faults = minorFaults() - before;
    if (kFaultsCounted) {
      EXPECT_LT(faults, static_cast<long>(pages / 16)) << "the freed block went back to the system";
    }
    krFree(again);

    krArray* zeros = krCreateDoubleMatrix_730(bytes / sizeof(double), 1, krREAL);
    EXPECT_TRUE(allZero(krGetPr(zeros), bytes));
    krDestroyArray(zeros);
  }
}

// A block cut short keeps its first bytes and, outside the sanitizer, its
// place: no copy. A loose block and an array's own block both stay usable:
// the array's data pointer follows, and both free cleanly.
TEST(LargeBlocks, ShrunkBlockKeepsItsBytesInPlace) {
  for (std::size_t bytes : {std::size_t{1} << 20, std::size_t{40} << 20}) {
    SCOPED_TRACE(bytes);
    const std::size_t kept = bytes / 3 + 5;
    auto* loose = static_cast<unsigned char*>(krMalloc(bytes));
    for (std::size_t i = 0; i < bytes; ++i) loose[i] = static_cast<unsigned char>(i % 251);
    auto* cut = static_cast<unsigned char*>(krRealloc(loose, kept));
    if (kFaultsCounted) {
      EXPECT_EQ(cut, loose);
    }
    bool same = true;
    for (std::size_t i = 0; i < kept; ++i) same = same && cut[i] == static_cast<unsigned char>(i % 251);
    EXPECT_TRUE(same);
    krFree(cut);

    krArray* column = krCreateDoubleMatrix_730(bytes / sizeof(double), 1, krREAL);
    krGetPr(column)[1] = 7.5;
    auto* data = static_cast<double*>(krRealloc(krGetPr(column), kept));
    EXPECT_EQ(krGetPr(column), data);
    EXPECT_EQ(data[1], 7.5);
    krDestroyArray(column);
  }
}

// Kept blocks count against a limit of the process's own like any other:
// a block that the memory left refuses while they are kept is granted once
// they are given back, as it was when the kernel refused its mapping.
TEST(LargeBlocks, KeptBlocksGiveWayToABlockTheLimitWouldRefuse) {
  if (!korvel::test::kAddressSpaceCanBeCapped) GTEST_SKIP() << "the sanitizer's shadow memory rules a cap out";
  const korvel::test::ProcessResult child = korvel::test::runInChild([] {
    constexpr std::size_t MiB = std::size_t{1} << 20;
    krFree(krMalloc(150 * MiB));
    if (!korvel::test::limitAddressSpace(200 * MiB)) return 4;
    void* block = krMallocEx(300 * MiB);
    if (!block) return 1;
    krFree(block);
    return 0;
  });
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

}  // namespace
