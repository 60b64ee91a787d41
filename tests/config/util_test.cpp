// Process helpers: text splitting, path tests, whole-file reads and
// replacement, path slots.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "GlobalPathCfg.h"
#include "filebuffer.h"
#include "helper.h"
#include "test_support.h"

using Pieces = std::vector<std::string>;

// Each case gives text, delimiter, whether to drop empty pieces, and the expected pieces: "a..b."
// at "." keeps the empty piece between the dots and the trailing one (four pieces), while
// skipEmpty leaves two; "a::b:c" at "::" shows a lone ':' is no cut; an empty delimiter returns
// the text whole.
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
    // The content starts with a NUL byte, so the read below must go by length, not by text end.
    testsupport::WriteFile(dir + "/f.bin", std::string("\0\1\2x", 4));
    EXPECT_TRUE(helper::path_exists(dir));
    EXPECT_TRUE(helper::path_exists(dir + "/f.bin"));
    EXPECT_FALSE(helper::path_exists(dir + "/absent"));
    // An empty path counts as absent.
    EXPECT_FALSE(helper::path_exists(""));

    auto data = filebuffer::read(dir + "/f.bin");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(*data, (std::vector<uint8_t>{0, 1, 2, 'x'}));
    // A missing file yields a buffer that is empty, not a null pointer.
    auto none = filebuffer::read(dir + "/absent");
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->empty());

    // An unset slot reads as an empty string; an index of kSlots or below zero ends the process
    // with a message naming that index.
    GlobalPathCfg::set(3, "/some/root");
    EXPECT_EQ(GlobalPathCfg::get(3), "/some/root");
    EXPECT_EQ(GlobalPathCfg::get(4), "");
    EXPECT_DEATH(GlobalPathCfg::set(GlobalPathCfg::kSlots, "x"), "path slot out of range: 8");
    EXPECT_DEATH(GlobalPathCfg::get(-1), "path slot out of range: -1");
}

TEST(Helpers, OnlyRegularFilesAreReadAndAPipeNeverBlocks) {
    const std::string dir = testsupport::TestDir();
    // Each special path has a kind, which read_regular must report as its reason; the bytes preset
    // to "old" must be cleared on failure.
    for (const auto& p : testsupport::MakeSpecialPaths(dir)) {
        std::string bytes = "old", why;
        EXPECT_FALSE(filebuffer::read_regular(p.path, &bytes, &why)) << p.path;
        EXPECT_EQ(why, p.kind) << p.path;
        EXPECT_TRUE(bytes.empty()) << p.path;
        EXPECT_TRUE(filebuffer::read(p.path)->empty()) << p.path;
        EXPECT_EQ(filebuffer::open_regular(p.path, &why), -1) << p.path;
    }
    std::string why;
    // A missing file gives the system's error text as the reason.
    EXPECT_EQ(filebuffer::open_regular(dir + "/absent", &why), -1);
    EXPECT_EQ(why, "No such file or directory");
}

TEST(Helpers, ReplacingAFileLeavesTheOldOneOrTheWholeNewOne) {
    const std::string dir = testsupport::TestDir();
    const std::string path = dir + "/out.bin";
    std::string why;
    const std::string first(100000, 'a');
    ASSERT_TRUE(filebuffer::replace_file(path, first.data(), first.size(), &why)) << why;
    EXPECT_EQ(testsupport::ReadFile(path), first);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0666 & ~[] {
            const mode_t m = umask(0);
            umask(m);
            return m;
        }());

    // An existing file is replaced whole and keeps its permission bits.
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    ASSERT_TRUE(filebuffer::replace_file(path, "xyz", 3, &why)) << why;
    EXPECT_EQ(testsupport::ReadFile(path), "xyz");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    // Only out.bin is left, so the replacement leaves no extra file in the folder.
    EXPECT_EQ(testsupport::Entries(dir), std::vector<std::string>{"out.bin"});

    // A folder in the file's place and a missing folder fail with the
    // system's reason and leave nothing behind.
    ASSERT_TRUE(std::filesystem::create_directory(dir + "/sub"));
    EXPECT_FALSE(filebuffer::replace_file(dir + "/sub", "xyz", 3, &why));
    EXPECT_EQ(why, "Is a directory");
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/sub"));
    EXPECT_FALSE(filebuffer::replace_file(dir + "/absent/out.bin", "xyz", 3, &why));
    EXPECT_EQ(why, "No such file or directory");
    // Just out.bin and sub remain: neither failed attempt added a file.
    EXPECT_EQ(testsupport::Entries(dir).size(), 2u);
}
