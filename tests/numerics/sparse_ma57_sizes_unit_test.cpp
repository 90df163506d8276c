// The sizes handed to the symmetric indefinite solver (compiled into this
// test): exact where they fit a signed 32-bit integer, numbered message 19
// where they would not, before any call of the solver.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "ma57_support.h"
#include "numeric_test_support.h"

namespace korvel::test::num {
namespace {

namespace nf = korvel::numfactor;

CallResult inCall(const std::function<void()>& fn) {
    return korvel::host::runCall(1, [&](krArray**) { fn(); });
}

TEST(Ma57Sizes, ExactOrRefusedWithMessage19) {
    nf::Ma57Sizes s{};
    ASSERT_TRUE(inCall([&] { s = nf::ma57Sizes(100, 500); }).ok());
    EXPECT_EQ(s.lkeep, 7 * 106 + 500 + 500);
    EXPECT_EQ(s.liwork, 500);
    ASSERT_TRUE(inCall([&] { s = nf::ma57Sizes(1000, 10); }).ok());
    EXPECT_EQ(s.lkeep, 7 * 1006 + 1000 + 10);
    struct Case {
        std::size_t n, nz;
    };
    for (Case c : {Case{std::size_t(1) << 31, 1}, Case{10, std::size_t(1) << 31},
                   Case{200000000, 800000000},   // LKEEP above the range
                   Case{429496730, 1}}) {        // IWORK (5n) above the range
        EXPECT_EQ(errorId(inCall([&] { nf::ma57Sizes(c.n, c.nz); })), numbered(19)) << c.n << " " << c.nz;
    }
    EXPECT_EQ(errorId(inCall([&] { nf::ma57Length(std::int64_t(1) << 31); })), numbered(19));
    EXPECT_TRUE(inCall([&] { nf::ma57Length(2147483647); }).ok());
}

}  // namespace
}  // namespace korvel::test::num
