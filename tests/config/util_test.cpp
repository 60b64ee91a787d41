// Process helpers: text splitting, path tests, whole-file reads, path slots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GlobalPathCfg.h"
#include "filebuffer.h"
#include "helper.h"
#include "test_support.h"

using Pieces = std::vector<std::string>;

TEST(Helpers, SplitCutsAtEveryWholeDelimiter) {
    struct Case {
        std::string text, delim;
        bool skipEmpty;
        Pieces expected;
    };
    const Case cases[] = {
        {"photo.raw.yuv", ".", false, {"photo", "raw", "yuv"}},
        {"a..b.", ".", false, {"a", "", "b", ""}},
        {"a..b.", ".", true, {"a", "b"}},
        {"", ".", false, {""}},
        {"", ".", true, {}},
        {"a::b:c", "::", false, {"a", "b:c"}},
        {"abc", "", false, {"abc"}},
        {"/dir/x.y/file", ".", false, {"/dir/x", "y/file"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(helper::split(c.text, c.delim, c.skipEmpty), c.expected)
            << "'" << c.text << "' at '" << c.delim << "'";
    }
}

TEST(Helpers, FilesAndPathSlots) {
    const std::string dir = testsupport::TestDir();
    testsupport::WriteFile(dir + "/f.bin", std::string("\0\1\2x", 4));
    EXPECT_TRUE(helper::path_exists(dir));
    EXPECT_TRUE(helper::path_exists(dir + "/f.bin"));
    EXPECT_FALSE(helper::path_exists(dir + "/absent"));
    EXPECT_FALSE(helper::path_exists(""));

    auto data = filebuffer::read(dir + "/f.bin");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(*data, (std::vector<uint8_t>{0, 1, 2, 'x'}));
    auto none = filebuffer::read(dir + "/absent");
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->empty());

    GlobalPathCfg::set(3, "/some/root");
    EXPECT_EQ(GlobalPathCfg::get(3), "/some/root");
    EXPECT_EQ(GlobalPathCfg::get(4), "");
    EXPECT_DEATH(GlobalPathCfg::set(GlobalPathCfg::kSlots, "x"), "path slot out of range: 8");
    EXPECT_DEATH(GlobalPathCfg::get(-1), "path slot out of range: -1");
}
