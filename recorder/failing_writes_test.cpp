// Recordings whose files cannot be written whole (a full device, a file size
// limit), and recordings during which the caller forks.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recorder/recorder.hpp"
#include "recorder/recorder_test_support.hpp"
#include "recorder/video_recorder.hpp"
#include "util/test_support.hpp"

namespace {

using lumorix::ColorFormat;
using recorder::Recorder;
using recorder::VideoRecorder;
using recorder_test::readLines;
using recorder_test::readText;
using recorder_test::TempFolder;

TEST(EncoderFailure, ReasonFromStatusAndErrorOutput) {
    const std::string progress = "frame=   30 fps=0.0 q=-1.0 Lsize=    1267kB time=00:00:00.90 bitrate=1.0kbits/s\r";
    struct Case {
        int status;
        std::string errors;
        std::string reason;
    };
    const Case cases[] = {
        {0, "", ""},
        {0, progress + progress + "\n", ""},
        {-1, "", ""},  // reaped elsewhere (SIGCHLD ignored): nothing says it failed
        {-1, "Error closing file a.mkv: Input/output error\n",
         "Input/output error (ffmpeg's exit status is unknown, saying \"Error closing file a.mkv: Input/output error\")"},
        {0, "[swscaler @ 0x1] deprecated pixel format used\n", ""},
        // ffmpeg 5 exits with 0 when the trailer or the file's close fails.
        {0,
         "frame=    1 fps=0.0\rError writing trailer of a.mkv: No space left on device\n" + progress +
             "\nError closing file a.mkv: No space left on device\n",
         "No space left on device (ffmpeg exited with status 0, saying \"Error closing file a.mkv: No space left on "
         "device\")"},
        {1, "av_interleaved_write_frame(): File too large\n    Last message repeated 51 times\n" + progress,
         "File too large (ffmpeg exited with status 1, saying \"av_interleaved_write_frame(): File too large\")"},
        {1, "", "ffmpeg exited with status 1"},
        {2, "Unknown encoder 'libnothing'\n", "ffmpeg exited with status 2, saying \"Unknown encoder 'libnothing'\""},
        {128 + SIGKILL, "", "ffmpeg was ended by signal 9 (Killed)"},
        {128 + SIGXFSZ, progress, "ffmpeg was ended by signal 25 (File size limit exceeded)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(VideoRecorder::encoderFailure(c.status, c.errors), c.reason) << c.status << " " << c.errors;
    }
}

// A file size limit for this process and the encoders it starts, with
// SIGXFSZ ignored here (a write past the limit fails with EFBIG); the
// encoders start with the default disposition, which ends them at the limit.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        previous = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previous);
    }

private:
    rlimit saved;
    sighandler_t previous;
};

// One row per output of a recording that fails part-way: close() names the
// file and the system's reason, and so did a warning.
TEST(FailingWrites, RecordingsReportTheFileAndTheReason) {
    struct Row {
        const char *name;
        bool raw;
        bool frames;             // camera frames besides the IMU lines
        rlim_t limit;            // 0: none
        const char *devFull;     // a file of the folder made a link to /dev/full
        const char *file;        // the file named
        std::string reason;      // what close() says of it
    };
    const Row rows[] = {
        {"lines, file size limit", true, false, 20000, nullptr, "data.jsonl", "File too large ("},
        {"raw video, file size limit", true, true, 200000, nullptr, "data.bin", "File too large"},
        {"video, file size limit", false, true, 200000, nullptr, "data.mkv",
         "ffmpeg was ended by signal 25 (File size limit exceeded)"},
        {"video, full device", false, true, 0, "data.mkv", "data.mkv",
         "No space left on device (ffmpeg exited with status "},
    };
    std::mt19937 random(5);
    std::vector<std::uint8_t> noise(320 * 240);
    for (const Row &row : rows) {
        TempFolder folder;
        if (row.devFull) {
            ASSERT_EQ(symlink("/dev/full", (folder.path + "/" + row.devFull).c_str()), 0);
        }
        odometry::Parameters parameters = row.raw ? recorder_test::rawParameters() : odometry::Parameters();
        std::vector<std::string> failures;
        testing::internal::CaptureStderr();
        {
            std::unique_ptr<FileSizeLimit> limit(row.limit ? new FileSizeLimit(row.limit) : nullptr);
            auto recorder = Recorder::build(folder.path, parameters);
            for (int i = 0; i < 40; ++i) {
                for (int k = 0; k < 20; ++k) recorder->recordAcc(i + k / 20.0, {0.1, 9.8, -0.2});
                if (!row.frames) continue;
                for (auto &value : noise) value = std::uint8_t(random());  // frames the encoder cannot shrink
                recorder->recordMonoFrame(i, 320, 240, noise.data(), nullptr, ColorFormat::GRAY, 30);
            }
            failures = recorder->close();
            EXPECT_TRUE(recorder->close().empty()) << row.name;  // reported once
        }
        const std::string warnings = testing::internal::GetCapturedStderr();
        ASSERT_EQ(failures.size(), 1u) << row.name << ": " << warnings;
        const std::string path = folder.path + "/" + row.file;
        EXPECT_EQ(failures[0].rfind("Couldn't write " + path + ": " + row.reason, 0), 0u)
            << row.name << ": " << failures[0];
        // The warning said as much, before close() returned.
        const std::string said = failures[0].substr(0, failures[0].find(" (", failures[0].find(": ")));
        EXPECT_NE(warnings.find(said), std::string::npos) << row.name << ": " << warnings;
        // data.jsonl keeps whole lines only, also when it is what failed.
        const std::string lines = readText(folder.path + "/data.jsonl");
        ASSERT_FALSE(lines.empty()) << row.name;
        EXPECT_EQ(lines.back(), '\n') << row.name;
        for (const std::string &line : readLines(folder.path + "/data.jsonl")) {
            EXPECT_TRUE(nlohmann::json::accept(line)) << row.name << ": " << line;
        }
    }
}

// A child forked during a recording (an encoder running) holds nothing the
// recording waits for: close() returns while the child lives on, and the
// video has every frame.
TEST(RecordingFork, CloseDoesNotWaitForAForkedChild) {
    TempFolder folder;
    std::vector<std::uint8_t> grey(64 * 48, 100);
    auto recorder = Recorder::build(folder.path, odometry::Parameters());
    for (int i = 0; i < 5; ++i) recorder->recordMonoFrame(i, 64, 48, grey.data(), nullptr, ColorFormat::GRAY, 30);
    util_test::ParkedChild child;
    for (int i = 5; i < 10; ++i) recorder->recordMonoFrame(i, 64, 48, grey.data(), nullptr, ColorFormat::GRAY, 30);
    EXPECT_TRUE(recorder->close().empty());
    EXPECT_TRUE(child.alive()) << "close() waited for the forked child";
    EXPECT_TRUE(child.release());
    EXPECT_EQ(recorder_test::decodeVideo(folder.path + "/data.mkv", "gray").size(), std::size_t(10 * 64 * 48));
}

}  // namespace
