#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/env.h"
#include "test_support.h"

using namespace korvel::platform;

// The home is the effective user's: a program that has dropped its
// effective identity must not be handed the folder of the real one.
TEST(Environment, HomeOfTheEffectiveUser) {
    if (geteuid() != 0) GTEST_SKIP() << "changing the effective user takes root";
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no account named nobody";
    const uid_t id = nobody->pw_uid;
    const std::string expected = nobody->pw_dir;
    auto r = korvel::test::runInChild([&] {
        if (seteuid(id) != 0) return 3;
        const auto home = homeFromUserDatabase();
        return home && *home == expected ? 0 : 1;
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(Environment, TemporaryFolderIgnoresEmptyAndRelativeValues) {
    const auto saved = getEnv("TMPDIR");
    const struct {
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {{std::nullopt, "/tmp"}, {"", "/tmp"}, {"relative/tmp", "/tmp"}, {"/var/tmp", "/var/tmp"}};
    for (const auto& c : cases) {
        setEnv("TMPDIR", c.value);
        EXPECT_EQ(temporaryFolder(), c.expected) << c.value.value_or("(unset)");
    }
    setEnv("TMPDIR", saved);
}
