#include "util/file.hpp"
#include "util/string.hpp"
#include "util/test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <thread>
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
    // A process that ignores SIGCHLD has its children reaped by the system.
    struct sigaction ignore = {}, previous;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &previous);
    const bool found = util::commandExists("ffmpeg");
    const bool missing = util::commandExists("lumorix-no-such-program");
    sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_TRUE(found);
    EXPECT_FALSE(missing);
}

// ---- files written whole ------------------------------------------------------

/// The names in `folder`.
std::set<std::string> namesIn(const std::string &folder) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

/// A writer of `text` for util::writeFileWhole that records the path it was given.
std::function<std::string(const std::string &)> writerOf(const std::string &text, std::string *given = nullptr) {
    return [text, given](const std::string &path) {
        if (given) *given = path;
        std::ofstream out(path);
        out << text;
        out.close();
        return out ? std::string() : std::string("cannot write");
    };
}

TEST_F(TempDir, AFileWrittenWholeReplacesThePreviousOneOrLeavesIt) {
    const std::string path = root + "/map.bin";
    // A new file; the temporary one was beside it, named by the process and the call.
    std::string first, second;
    EXPECT_EQ(util::writeFileWhole(path, writerOf("old", &first)), "");
    EXPECT_EQ(util::readFile(path), "old");
    EXPECT_EQ(util::writeFileWhole(path, writerOf("new", &second)), "");
    EXPECT_EQ(util::readFile(path), "new");
    const std::string prefix = path + "." + std::to_string(getpid()) + ".";
    EXPECT_EQ(first.rfind(prefix, 0), 0u) << first;
    EXPECT_EQ(second.rfind(prefix, 0), 0u) << second;
    EXPECT_NE(first, second);
    EXPECT_EQ(namesIn(root), std::set<std::string>{"map.bin"});

    // A failing writer: its error, the previous file kept, nothing left beside it.
    const auto failing = [](const std::string &temporary) {
        std::ofstream(temporary) << "half";
        return std::string("disk full");
    };
    EXPECT_EQ(util::writeFileWhole(path, failing), "disk full");
    EXPECT_EQ(util::readFile(path), "new");
    EXPECT_EQ(namesIn(root), std::set<std::string>{"map.bin"});
    // A writer that wrote nothing and failed: the same.
    EXPECT_EQ(util::writeFileWhole(path, [](const std::string &) { return std::string("no"); }), "no");
    EXPECT_EQ(util::readFile(path), "new");
    EXPECT_EQ(namesIn(root), std::set<std::string>{"map.bin"});
    // A folder that does not exist: the writer's own open fails.
    EXPECT_EQ(util::writeFileWhole(root + "/missing/map.bin", writerOf("x")), "cannot write");
    // A writer that reports success without a file: the flush fails and names the path.
    EXPECT_EQ(util::writeFileWhole(path, [](const std::string &) { return std::string(); })
                  .rfind("cannot flush " + path + ": ", 0),
              0u);
    EXPECT_EQ(util::readFile(path), "new");

    // The permission bits of the file replaced are kept.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(util::writeFileWhole(path, writerOf("private")), "");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A symbolic link: the file it names is replaced, the link stays.
    const std::string link = root + "/link.bin";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(util::writeFileWhole(link, writerOf("through the link")), "");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(util::readFile(path), "through the link");

    // Not a regular file: written in place, never replaced.
    std::string given;
    EXPECT_EQ(util::writeFileWhole("/dev/null", writerOf("nothing", &given)), "");
    EXPECT_EQ(given, "/dev/null");
    struct stat null {};
    ASSERT_EQ(stat("/dev/null", &null), 0);
    EXPECT_TRUE(S_ISCHR(null.st_mode));
    // A relative path (the current folder) too.
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(root);
    EXPECT_EQ(util::writeFileWhole("here.txt", writerOf("here")), "");
    std::filesystem::current_path(previous);
    EXPECT_EQ(util::readFile(root + "/here.txt"), "here");
}

/// A process id that no process has: a child that has ended and been reaped.
pid_t deadProcess() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// A save killed by SIGKILL leaves its temporary file beside the path, which
// only the next save can remove: it removes those of processes no longer
// running, and keeps those of running ones (this process's own, pid 1's),
// other files and other paths' temporaries.
TEST_F(TempDir, ASaveRemovesTheTemporariesThatEndedProcessesLeftBesideItsPath) {
    const std::string path = root + "/map.bin";
    const std::string dead = std::to_string(deadProcess());
    const std::string mine = std::to_string(getpid());
    const std::vector<std::string> stale = {"map.bin." + dead + ".0.tmp", "map.bin." + dead + ".17.tmp"};
    const std::vector<std::string> kept = {"map.bin." + mine + ".99.tmp", "map.bin.1.0.tmp",
                                           "other.bin." + dead + ".0.tmp", "map.bin." + dead + ".tmp",
                                           "map.bin." + dead + ".x.tmp", "map.bin.x" + dead + ".0.tmp",
                                           "map.1.bin", "map.bin." + dead + ".0.tmp.keep"};
    for (const std::string &name : stale) write(root + "/" + name, "partial map");
    for (const std::string &name : kept) write(root + "/" + name, "kept");
    EXPECT_EQ(util::writeFileWhole(path, writerOf("new")), "");
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert("map.bin");
    EXPECT_EQ(namesIn(root), expected);
    EXPECT_EQ(util::readFile(path), "new");
}

// What a handler of a second Ctrl+C calls before it ends the program: the
// temporary file of the save in progress goes, the save then fails (its
// rename finds nothing) and the path keeps its previous file. A save that
// ended releases its name: a later call removes nothing of it.
TEST_F(TempDir, RemovingTheTemporariesInProgressLeavesThePreviousFileAndNoTemporary) {
    const std::string path = root + "/map.bin";
    write(path, "previous");
    std::string temporary;
    const std::string error = util::writeFileWhole(path, [&](const std::string &given) {
        temporary = given;
        std::ofstream out(given);
        out << "half a map";
        out.flush();
        util::removeTemporariesInProgress();
        EXPECT_FALSE(std::filesystem::exists(given));
        out << " and the rest";
        out.close();
        return out ? std::string() : std::string("cannot write");
    });
    EXPECT_NE(error, "");
    EXPECT_EQ(util::readFile(path), "previous");
    EXPECT_EQ(namesIn(root), std::set<std::string>{"map.bin"});
    // Ended saves are forgotten: this removes nothing, and a new save works.
    write(temporary, "not a save in progress");
    util::removeTemporariesInProgress();
    EXPECT_TRUE(std::filesystem::exists(temporary));
    std::filesystem::remove(temporary);
    EXPECT_EQ(util::writeFileWhole(path, writerOf("new")), "");
    EXPECT_EQ(util::readFile(path), "new");
}

// A process killed while it writes a file whole, at several moments: at the
// path, the previous file or the complete new one, never a part. The writer
// writes 4 MB in 64 pieces; a pipe says when it is halfway.
TEST_F(TempDir, AProcessKilledWhileItWritesAFileWholeLeavesThePreviousOrTheNewFile) {
    const std::string path = root + "/map.bin";
    const std::string previous(1 << 20, 'o');
    const std::string piece(1 << 16, 'n');
    constexpr int kPieces = 64;
    struct Row {
        const char *name;
        double afterMs;  // after the start; negative: once halfway
    };
    const Row rows[] = {{"halfway", -1.0}, {"at once", 0.0}, {"1 ms", 1.0},   {"3 ms", 3.0},
                        {"10 ms", 10.0},   {"30 ms", 30.0},  {"100 ms", 100.0}, {"unkilled", 1e9}};
    int olds = 0, news = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream(path) << previous;
        int halfway[2];
        ASSERT_EQ(pipe(halfway), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(halfway[0]);
            const std::string error = util::writeFileWhole(path, [&](const std::string &temporary) {
                std::ofstream out(temporary, std::ios::binary);
                for (int i = 0; i < kPieces; ++i) {
                    out << piece;
                    out.flush();
                    // The reader stays until the child has ended.
                    if (i == kPieces / 2 && ::write(halfway[1], "h", 1) != 1) return std::string("pipe");
                }
                out.close();
                return out ? std::string() : std::string("cannot write");
            });
            _exit(error.empty() ? 0 : 1);
        }
        ::close(halfway[1]);
        if (row.afterMs < 0) {
            char byte = 0;
            ASSERT_EQ(::read(halfway[0], &byte, 1), 1);
            kill(child, SIGKILL);
        } else if (row.afterMs < 1e6) {
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(row.afterMs));
            kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ::close(halfway[0]);
        if (row.afterMs >= 1e6) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        if (row.afterMs < 0) {
            EXPECT_TRUE(WIFSIGNALED(status));
        }
        const std::string text = util::readFile(path);
        const bool old = text == previous, whole = text.size() == piece.size() * kPieces &&
                                                     text.find_first_not_of('n') == std::string::npos;
        EXPECT_TRUE(old || whole) << text.size() << " bytes";
        if (row.afterMs < 0) {
            EXPECT_TRUE(old);
        }
        if (row.afterMs >= 1e6) {
            EXPECT_TRUE(whole);
        }
        olds += old;
        news += whole;
    }
    std::printf("killed while writing: %d rows kept the previous file, %d had the new one\n", olds, news);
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
