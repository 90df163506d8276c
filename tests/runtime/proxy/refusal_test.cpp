// The runtime refusing its own initialisation, and the next attempt: the
// whole sequence (binding, six macros, the runtime's initialise) is repeated
// until one succeeds, and not after.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vdpksn_state.h"
#include "vdpksnrt713.h"

namespace {

namespace st = korvel::vdpksn::state;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(RuntimeRefusesInitialisation, AnswersFalseAndTheNextCallRepeatsEverything) {
    st::setInitializeResult(false);
    EXPECT_FALSE(vdpksnInitialize_proxy());
    EXPECT_FALSE(vdpInitializeApplication_proxy(1, 2));
    auto first = st::events();
    ASSERT_EQ(first.size(), 14u);
    EXPECT_EQ(first[6], "initialize refused depth=0");

    st::clearEvents();
    st::setInitializeResult(true);
    EXPECT_TRUE(vdpksnInitialize_proxy());
    auto second = st::events();
    ASSERT_EQ(second.size(), 7u);
    EXPECT_THAT(second[0], StartsWith("macro $MODULEDIR="));
    EXPECT_THAT(second[5], StartsWith("macro $TOOLBOXDEPLOYDIR="));
    EXPECT_EQ(second[6], "initialize depth=0");

    st::clearEvents();
    EXPECT_TRUE(vdpksnInitialize_proxy());
    EXPECT_THAT(st::events(), IsEmpty());
}

}  // namespace
