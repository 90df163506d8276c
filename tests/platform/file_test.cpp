#include <gtest/gtest.h>

#include "platform/file.h"
#include "test_support.h"

using namespace korvel::platform;

TEST(FileStatus, KindsSizesAndMissing) {
    korvel::test::TempDir dir;
    const std::string file = (dir / "data.bin").string();
    korvel::test::writeFile(file, std::string(1234, 'x'));

    auto s = fileStatus(file);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind, FileKind::Regular);
    EXPECT_EQ(s->size, 1234u);
    EXPECT_TRUE(s->readable);
    EXPECT_GT(s->modifiedSeconds, 0);
    EXPECT_TRUE(isRegularFile(file));
    EXPECT_FALSE(isFolder(file));

    EXPECT_TRUE(isFolder(dir.path().string()));
    EXPECT_FALSE(isRegularFile(dir.path().string()));

    for (const std::string& missing : {(dir / "nope").string(), std::string(), (dir / "data.bin/x").string()}) {
        EXPECT_FALSE(fileStatus(missing)) << missing;
        EXPECT_FALSE(pathExists(missing)) << missing;
    }
}
