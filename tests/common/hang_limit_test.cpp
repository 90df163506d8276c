// Every child a test makes carries the one hang limit: a forked copy of the
// test, and a program run from it, whose alarm outlives its exec.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "test_support.h"

TEST(HangLimit, EveryKindOfChildEndsByTheOneLimit) {
    // alarm(0) answers the seconds that were left of the alarm it ends.
    const struct {
        const char* what;
        korvel::test::ProcessResult told;
    } children[] = {
        {"a forked copy", korvel::test::runInChild([] {
             std::printf("%u\n", alarm(0));
             return 0;
         })},
        {"a program", korvel::test::runProcess({"/usr/bin/python3", "-c", "import signal; print(signal.alarm(0))"})},
    };
    const long limit = long(korvel::test::kHangSeconds);
    for (const auto& c : children) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.told.exitCode, 0) << c.told.err;
        const long left = std::stol(c.told.out);
        EXPECT_LE(left, limit);
        // Far more than starting a child takes at any load.
        EXPECT_GT(left, limit - 120);
    }
}
