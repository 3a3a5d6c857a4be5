#include "util/file.hpp"
#include "util/string.hpp"
#include "util/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// A fresh temporary directory, removed afterwards.
class TempDir : public util_test::TempDirTest {
protected:
    void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }
};

TEST(File, JoinPath) {
    struct Case {
        const char *dir, *name, *expected;
    };
    const Case cases[] = {
        {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a//", "b", "a//b"},
        {"/", "b", "/b"},  {"", "b", "b"},     {"rec/run1", "data.jsonl", "rec/run1/data.jsonl"},
    };
    for (const Case &c : cases) EXPECT_EQ(util::joinPath(c.dir, c.name), c.expected) << c.dir;
}

TEST_F(TempDir, ReadFileExistsIsDirectory) {
    const std::string file = root + "/f.txt";
    write(file, "line 1\nline 2\n");
    EXPECT_TRUE(util::fileExists(file));
    EXPECT_EQ(util::readFile(file), "line 1\nline 2\n");
    EXPECT_FALSE(util::isDirectory(file));
    EXPECT_TRUE(util::isDirectory(root));
    EXPECT_FALSE(util::fileExists(root));
    EXPECT_EQ(util::readFile(root), "");
    EXPECT_FALSE(util::fileExists(root + "/missing"));
    EXPECT_EQ(util::readFile(root + "/missing"), "");
    EXPECT_FALSE(util::isDirectory(root + "/missing"));
}

TEST_F(TempDir, CreateDirectories) {
    const std::string nested = root + "/a/b/c";
    EXPECT_TRUE(util::createDirectories(nested));
    EXPECT_TRUE(util::isDirectory(nested));
    EXPECT_TRUE(util::createDirectories(nested));  // already there
    // A trailing "/" with missing parents: the retry meets EEXIST, yet the
    // directory exists afterwards.
    EXPECT_TRUE(util::createDirectories(root + "/x/y/"));
    EXPECT_TRUE(util::isDirectory(root + "/x/y"));

    write(root + "/file", "x");
    EXPECT_FALSE(util::createDirectories(root + "/file"));
    EXPECT_FALSE(util::createDirectories(root + "/file/sub"));
    EXPECT_FALSE(util::createDirectories(""));
}

TEST_F(TempDir, FindFileInParentDirectories) {
    ASSERT_TRUE(util::createDirectories(root + "/x/y"));
    const std::string wanted = root + "/x/y/f.txt";
    // Neither the file nor its parent's copy exist.
    EXPECT_EQ(util::findFileInParentDirectories(wanted, 1), "");
    write(root + "/f.txt", "top");
    EXPECT_EQ(util::findFileInParentDirectories(wanted, 1), "");  // two levels up
    EXPECT_EQ(util::findFileInParentDirectories(wanted, 2), root + "/f.txt");
    write(root + "/x/f.txt", "parent");
    EXPECT_EQ(util::findFileInParentDirectories(wanted, 1), root + "/x/f.txt");
    write(wanted, "own");
    EXPECT_EQ(util::findFileInParentDirectories(wanted, 1), wanted);
    EXPECT_EQ(util::findFileInParentDirectories(wanted, 0), wanted);
    EXPECT_EQ(util::findFileInParentDirectories(root + "/x/g.txt", 0), "");

    // Relative paths fall back to the bare file name in the working directory.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
    EXPECT_EQ(util::findFileInParentDirectories("y/f.txt", 1), "f.txt");
    EXPECT_EQ(util::findFileInParentDirectories("y/g.txt", 1), "");
    EXPECT_EQ(util::findFileInParentDirectories("f.txt", 3), "f.txt");
    EXPECT_EQ(util::findFileInParentDirectories("g.txt", 3), "");
    EXPECT_EQ(util::findFileInParentDirectories("x/y/f.txt", 5), "x/y/f.txt");
    ASSERT_EQ(chdir(previous), 0);
}

TEST_F(TempDir, CommandExistsNeverUsesAShell) {
    EXPECT_TRUE(util::commandExists("ffmpeg"));
    EXPECT_FALSE(util::commandExists("lumorix-no-such-program"));
    EXPECT_FALSE(util::commandExists(""));
    EXPECT_FALSE(util::commandExists("false"));
    const std::string marker = root + "/marker";
    EXPECT_FALSE(util::commandExists("true; touch " + marker));
    EXPECT_FALSE(util::commandExists("touch " + marker + " &&"));
    EXPECT_FALSE(util::commandExists("$(touch " + marker + ")"));
    EXPECT_FALSE(util::fileExists(marker));
    EXPECT_FALSE(util::fileExists("NUL"));
}

TEST(String, Split) {
    struct Case {
        const char *text;
        char delimiter;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"a,,b,", ',', {"a", "", "b"}},
        {"", ',', {}},
        {",", ',', {""}},
        {"one", ',', {"one"}},
        {" x y ", ' ', {"", "x", "y"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> out{"kept"};
        util::split(c.text, out, c.delimiter);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, expected) << '"' << c.text << '"';
    }
}

TEST(String, ToUpper) {
    EXPECT_EQ(util::toUpper("exhaustive_Prosac-2"), "EXHAUSTIVE_PROSAC-2");
    // Bytes of UTF-8 text are at or above 0x80 (negative as char): left alone.
    EXPECT_EQ(util::toUpper("caf\xc3\xa9"), "CAF\xc3\xa9");
    EXPECT_EQ(util::toUpper(""), "");
}

TEST(String, FormatString) {
    EXPECT_EQ(util::formatString("%s/freak%zu", "rec", size_t(2)), "rec/freak2");
    EXPECT_EQ(util::formatString("%s/%08zu.bin", "d", size_t(42)), "d/00000042.bin");
    EXPECT_EQ(util::formatString("%s", ""), "");
    const std::string longText(100000, 'z');
    EXPECT_EQ(util::formatString("<%s>", longText.c_str()), "<" + longText + ">");
}

}  // namespace
