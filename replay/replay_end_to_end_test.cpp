// A live processing session records the synthetic room (stereo 640x480 at
// 20 Hz, 2 s standstill then handheld, noisy 200 Hz IMU, 1 Hz GNSS from the
// truth); replaying the recording gives the same outputs bit for bit, the
// frame-set roads and an x264 copy of the recording stay close to them, and
// the extended output hands back the recorded frames unchanged.
//
// The full recording is 30 s long (LUMORIX_REPLAY_E2E_SECONDS=30, about
// 2.5 minutes); the suite records a 6 s cut, builds with AddressSanitizer a
// 4 s cut, to stay within a minute, and ThreadSanitizer a 3 s cut: there the
// replays' threads (reader, session, delivery) are checked, and they run the
// same way for every record of the cut, which still holds over 45 outputs.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "api/internal_api.hpp"
#include "lumorix/replay.hpp"
#include "odometry/records/gnss_accuracy.hpp"
#include "recorder/recorder_test_support.hpp"
#include "replay/internal_replay.hpp"
#include "testing/world.hpp"
#include "util/gnss_converter.hpp"
#include "util/sanitizers.hpp"
#include "util/string.hpp"
#include "util/subprocess.hpp"
#include "util/test_support.hpp"

namespace {

using util::kSanitized;
constexpr double kDefaultReplaySeconds = util::kThreadSanitizer ? 3.0 : kSanitized ? 4.0 : 6.0;

double replayDurationSeconds() {
    const char *text = std::getenv("LUMORIX_REPLAY_E2E_SECONDS");
    return text ? std::atof(text) : kDefaultReplaySeconds;
}

// How close other roads to the same recording stay to the live run: the RMS
// position difference over the live path length. 0.5 % holds on the 30 s
// recording (measured 0.33 % for the frame-set roads, 0.36 % for x264); the
// short cuts have 1 to 4 m of motion, where the few centimetres the roads
// differ by are 1 to 2 % (measured 1.9 % and 1.0 % at 6 s), so they are held
// to 3 %.
double closeFraction() { return replayDurationSeconds() >= 20.0 ? 0.005 : 0.03; }

std::size_t hashOf(const void *data, std::size_t bytes) {
    return std::hash<std::string_view>()(std::string_view(static_cast<const char *>(data), bytes));
}

struct Position {
    double time;
    double x, y, z;
};

/// ReplayOutputs as their JSON lines and positions.
struct ReplayOutputs {
    std::mutex mutex;
    std::vector<std::string> json;
    std::vector<Position> positions;
    void add(const lumorix::VioOutput &output) { addJson(output.asJson()); }
    void addJson(const std::string &line) {
        const nlohmann::json value = nlohmann::json::parse(line);
        const nlohmann::json &p = value.at("position");
        std::lock_guard<std::mutex> lock(mutex);
        json.push_back(line);
        positions.push_back({value.at("time").get<double>(), p.at("x").get<double>(), p.at("y").get<double>(),
                             p.at("z").get<double>()});
    }
};

std::string replayCalibrationOf(const synthetic::Rig &rig) {
    nlohmann::json cameras = nlohmann::json::array();
    for (const api::CameraCalibration &camera : rig.calibration()) {
        nlohmann::json matrix = nlohmann::json::array();
        for (int r = 0; r < 4; ++r) {
            nlohmann::json row = nlohmann::json::array();
            for (int c = 0; c < 4; ++c) row.push_back(camera.imuToCamera(r, c));
            matrix.push_back(row);
        }
        cameras.push_back({{"model", "pinhole"},
                           {"focalLengthX", camera.intrinsics.focalLengthX},
                           {"focalLengthY", camera.intrinsics.focalLengthY},
                           {"principalPointX", camera.intrinsics.principalPointX},
                           {"principalPointY", camera.intrinsics.principalPointY},
                           {"imageWidth", 640},
                           {"imageHeight", 480},
                           {"imuToCamera", matrix}});
    }
    return nlohmann::json({{"cameras", cameras}}).dump();
}

/// The recording and what the live session delivered, made once.
class ReplayEndToEnd : public testing::Test {
protected:
    // The recording, the live outputs and the frames' hashes are made once per
    // test binary and duration, in the test cache (util_test::testCacheDir;
    // each test runs in a process of its own), and reused by the other tests:
    // a lock makes the tests CTest starts side by side wait for the first
    // one's recording instead of each recording its own. A rebuilt binary
    // records anew.
    static void SetUpTestSuite() {
        live = new ReplayOutputs();
        frameHashes = new std::vector<std::array<std::size_t, 2>>();
        struct stat binary {};
        ::stat("/proc/self/exe", &binary);
        const std::string key = util::formatString("%gs-%lld-%ld", replayDurationSeconds(), (long long)binary.st_mtim.tv_sec,
                                                   long(binary.st_mtim.tv_nsec));
        const std::filesystem::path root = util_test::testCacheDir("replay_e2e_cache");
        const util_test::CacheLock lock(root.parent_path() / "replay_e2e_cache.lock");
        for (const auto &entry : std::filesystem::directory_iterator(root)) {
            if (entry.path().filename().string().rfind(key, 0) != 0) {
                std::error_code ignored;
                std::filesystem::remove_all(entry.path(), ignored);
            }
        }
        const std::filesystem::path cache = root / key;
        if (!std::filesystem::exists(cache / "complete")) {
            const std::filesystem::path partial = root / (key + ".partial-" + std::to_string(::getpid()));
            std::filesystem::create_directories(partial / "recording");
            ReplayOutputs made;
            std::vector<std::array<std::size_t, 2>> hashes;
            record((partial / "recording").string(), replayDurationSeconds(), made, hashes);
            std::ofstream outputs(partial / "live.jsonl");
            for (const std::string &line : made.json) outputs << line << "\n";
            std::ofstream frames(partial / "frames.txt");
            for (const auto &pair : hashes) frames << pair[0] << " " << pair[1] << "\n";
            outputs.close();
            frames.close();
            std::ofstream(partial / "complete") << "1\n";
            std::error_code raced;
            std::filesystem::rename(partial, cache, raced);
            if (raced) std::filesystem::remove_all(partial, raced);
        }
        for (const std::string &line : recorder_test::readLines((cache / "live.jsonl").string())) live->addJson(line);
        std::ifstream frames(cache / "frames.txt");
        for (std::array<std::size_t, 2> pair; frames >> pair[0] >> pair[1];) frameHashes->push_back(pair);
        recordingPath = new std::string((cache / "recording").string());
    }
    static void TearDownTestSuite() {
        delete live;
        delete frameHashes;
        delete recordingPath;
    }

    static void record(const std::string &folder, double duration, ReplayOutputs &delivered,
                       std::vector<std::array<std::size_t, 2>> &frameHashes) {
        const double hold = 2.0;
        const synthetic::Scene scene = synthetic::Scene::room();
        const synthetic::Trajectory motion = synthetic::Trajectory::handheld(3);
        const auto camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400), 640, 480);
        const synthetic::Rig rig = synthetic::Rig::stereo(camera, camera, 0.1);
        const auto stateAt = [&](double t) {
            synthetic::TrajectoryState state = motion.at(std::max(0.0, t - hold));
            if (t < hold) {
                state.velocity.setZero();
                state.acceleration.setZero();
                state.angularVelocity.setZero();
            }
            return state;
        };
        synthetic::ImuNoise noise;
        noise.gyroscopeNoise = 0.002;
        noise.accelerometerNoise = 0.02;
        noise.gyroscopeBias = Eigen::Vector3d(0.002, -0.001, 0.003);
        noise.accelerometerBias = Eigen::Vector3d(0.02, -0.01, 0.015);
        noise.seed = 3;
        const auto moving = synthetic::simulateImu(motion, 0.0, duration, 200.0, noise);
        const auto resting =
            synthetic::simulateImu(synthetic::Trajectory::standstill(motion.at(0).position, motion.at(0).imuToWorld),
                                   0.0, duration, 200.0, noise);

        const std::string yaml =
            "videoRecordingEncoder: ffv1\nvioThread: false\noutputQueueOverwrite: false\nuseStereo: true\n";
        std::unique_ptr<lumorix::Vio> vio = lumorix::Vio::builder()
                                                .setConfigurationYAML(yaml)
                                                .setCalibrationJSON(replayCalibrationOf(rig))
                                                .setRecordingFolder(folder)
                                                .build();
        vio->setOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> output) { delivered.add(*output); });

        std::unique_ptr<util::GnssConverter> converter = util::GnssConverter::create();
        converter->toEnu({60.17, 24.94, 15.0}, -1.0, -1.0);
        std::vector<std::unique_ptr<synthetic::Renderer>> renderers;
        for (int c = 0; c < 2; ++c) {
            renderers.push_back(std::make_unique<synthetic::Renderer>(scene, rig.cameras[std::size_t(c)].camera));
        }
        const std::size_t holdSamples = std::size_t(std::llround(hold * 200.0));
        const double frameInterval = 0.05;
        int frame = 0;
        double nextFrame = 0.0025;  // frames between IMU samples
        double nextFix = 0.0;
        for (std::size_t k = 0; k < resting.size(); ++k) {
            const double t = double(k) / 200.0;
            const bool held = k < holdSamples;
            if (!held && k - holdSamples >= moving.size()) break;
            const synthetic::ImuSample &s = held ? resting[k] : moving[k - holdSamples];
            vio->addGyro(t, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio->addAcc(t, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
            if (t >= nextFix) {
                const synthetic::TrajectoryState truth = stateAt(t);
                vio->addGnss(t, converter->toWgs(truth.position), api::gnssCovarianceFromAccuracy(1.5, 1.5));
                nextFix += 1.0;
            }
            while (nextFrame <= t + 0.005 && nextFrame < duration - 0.01) {
                const synthetic::TrajectoryState state = stateAt(nextFrame);
                cv::Mat images[2];
                std::array<std::size_t, 2> hashes{};
                for (int c = 0; c < 2; ++c) {
                    synthetic::RenderOptions options = rig.renderOptions(c);
                    options.noiseStd = 1.0;
                    options.noiseSeed = std::uint64_t(frame * 2 + c);
                    synthetic::RenderResult result;
                    renderers[std::size_t(c)]->render(rig.cameraToWorld(state, c), options, result);
                    images[c] = result.image.isContinuous() ? result.image : result.image.clone();
                    hashes[std::size_t(c)] = hashOf(images[c].data, images[c].total());
                }
                vio->addStereoFrame(nextFrame, 640, 480, images[0].data, images[1].data, lumorix::ColorFormat::GRAY,
                                    frame);
                frameHashes.push_back(hashes);
                ++frame;
                nextFrame += frameInterval;
            }
        }
        // Every output made is delivered before the session goes.
        auto &impl = static_cast<api::InternalAPI &>(*vio);
        for (int i = 0; i < 30000; ++i) {
            {
                std::lock_guard<std::mutex> lock(delivered.mutex);
                if (delivered.json.size() >= impl.outputsQueued()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        vio.reset();
    }

    static std::unique_ptr<ReplayOutputs> replayOf(const std::string &recording,
                                             const std::vector<std::string> &arguments = {}) {
        auto outputs = std::make_unique<ReplayOutputs>();
        std::vector<std::string> text = {"replay"};
        text.insert(text.end(), arguments.begin(), arguments.end());
        std::vector<char *> argv;
        for (std::string &a : text) argv.push_back(a.data());
        lumorix::Replay::Builder builder = lumorix::Replay::builder(recording, lumorix::Vio::builder());
        auto &data = static_cast<replay::ReplayBuilderData &>(*builder.data());
        data.argc = int(argv.size());
        data.argv = argv.data();
        std::unique_ptr<lumorix::Replay> replay = builder.build();
        replay->setPlaybackSpeed(-1.0);
        replay->setOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> output) { outputs->add(*output); });
        replay->runReplay();
        return outputs;
    }

    /// The root-mean-square and the largest distance between the live and a
    /// replayed run's positions at the same output times, over the length of
    /// the live path.
    struct Difference {
        double rms = 0.0;
        double max = 0.0;
    };
    static Difference differenceToLive(const ReplayOutputs &replayed) {
        double path = 0.0;
        for (std::size_t i = 1; i < live->positions.size(); ++i) {
            const Position &a = live->positions[i - 1], &b = live->positions[i];
            path += std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
        }
        std::map<double, Position> byTime;
        for (const Position &p : replayed.positions) byTime[p.time] = p;
        double sumSquares = 0.0, worst = 0.0;
        std::size_t matched = 0;
        for (const Position &a : live->positions) {
            const auto found = byTime.find(a.time);
            if (found == byTime.end()) continue;
            const Position &b = found->second;
            const double d2 = (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z);
            ++matched;
            sumSquares += d2;
            worst = std::max(worst, std::sqrt(d2));
        }
        EXPECT_GE(matched, live->positions.size() * 9 / 10);
        EXPECT_GT(path, 0.2);
        Difference out;
        if (matched == 0 || path <= 0.0) return out;
        out.rms = std::sqrt(sumSquares / double(matched)) / path;
        out.max = worst / path;
        std::printf("difference to the live run over a %.2f m path: rms %.3f %%, largest %.3f %%\n", path,
                    100.0 * out.rms, 100.0 * out.max);
        return out;
    }

    static std::string *recordingPath;
    static ReplayOutputs *live;
    static std::vector<std::array<std::size_t, 2>> *frameHashes;
};

std::string *ReplayEndToEnd::recordingPath = nullptr;
ReplayOutputs *ReplayEndToEnd::live = nullptr;
std::vector<std::array<std::size_t, 2>> *ReplayEndToEnd::frameHashes = nullptr;

TEST_F(ReplayEndToEnd, ReplayedOutputsEqualTheLiveOnes) {
    ASSERT_GT(live->json.size(), std::size_t(replayDurationSeconds() * 15));
    // The recording holds every output the live session made.
    std::vector<std::string> recorded;
    for (const std::string &line : recorder_test::readLines(*recordingPath + "/data.jsonl")) {
        const nlohmann::json value = nlohmann::json::parse(line);
        if (value.contains("status") && value.contains("velocity")) recorded.push_back(line);
    }
    EXPECT_EQ(recorded, live->json);
    const std::unique_ptr<ReplayOutputs> replayed = replayOf(*recordingPath);
    ASSERT_EQ(replayed->json.size(), live->json.size());
    for (std::size_t i = 0; i < live->json.size(); ++i) ASSERT_EQ(replayed->json[i], live->json[i]) << i;
}

TEST_F(ReplayEndToEnd, FrameSetRoadsStayClose) {
    for (const char *road : {"-useInputFrameSets=true", "-useFrameSets=true"}) {
        SCOPED_TRACE(road);
        EXPECT_LT(differenceToLive(*replayOf(*recordingPath, {road})).rms, closeFraction());
    }
}

TEST_F(ReplayEndToEnd, AnX264CopyStaysClose) {
    // The replay reads an x264 video through the same code as an ffv1 one;
    // under sanitizers only the odometry would differ, at a high cost (a long
    // test: the plain phase runs it).
    if (kSanitized) GTEST_SKIP() << "run without sanitizers";
    recorder_test::TempFolder copy;
    for (const char *file : {"data.jsonl", "calibration.json", "vio_config.yaml"}) {
        std::filesystem::copy_file(*recordingPath + "/" + file, copy.path + "/" + file);
    }
    for (const auto &[from, to] :
         {std::pair<std::string, std::string>{"data.mkv", "data.mp4"}, {"data2.mkv", "data2.mp4"}}) {
        util::Subprocess::Options options;
        options.quiet = true;
        util::Subprocess transcode(
            {"ffmpeg", "-nostdin", "-y", "-v", "error", "-i", "file:" + *recordingPath + "/" + from, "-c:v", "libx264",
             "-crf", "15", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "file:" + copy.path + "/" + to},
            options);
        ASSERT_EQ(transcode.close(), 0);
    }
    EXPECT_LT(differenceToLive(*replayOf(copy.path)).rms, closeFraction());
}

TEST_F(ReplayEndToEnd, ExtendedFramesAreTheRecordedImages) {
    std::unique_ptr<lumorix::Replay> replay = lumorix::Replay::builder(*recordingPath, lumorix::Vio::builder()).build();
    replay->setPlaybackSpeed(-1.0);
    std::size_t outputs = 0, checked = 0, mismatches = 0;
    replay->setExtendedOutputCallback([&](std::shared_ptr<const lumorix::VioOutput> output,
                                          const std::vector<std::shared_ptr<const lumorix::Frame>> &frames) {
        ++outputs;
        if (frames.empty()) return;
        // Tags count frames from 1.
        const std::size_t frame = std::size_t(output->tag - 1);
        if (frames.size() != 2 || frame >= frameHashes->size()) {
            ++mismatches;
            return;
        }
        for (int c = 0; c < 2; ++c) {
            const lumorix::Frame &f = *frames[std::size_t(c)];
            const bool same = f.index == c && f.image && f.image->getWidth() == 640 &&
                              hashOf(f.image->constData(), 640 * 480) == (*frameHashes)[frame][std::size_t(c)];
            if (!same && mismatches == 0) {
                ADD_FAILURE() << "frame " << frame << " camera " << c << " index " << f.index << " size "
                              << (f.image ? f.image->getWidth() : -1) << "x" << (f.image ? f.image->getHeight() : -1)
                              << " format " << (f.image ? int(f.image->getColorFormat()) : -1);
            }
            mismatches += same ? 0 : 1;
            ++checked;
        }
    });
    replay->runReplay();
    EXPECT_EQ(outputs, live->json.size());
    EXPECT_GT(checked, live->json.size());
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
