// A whole RGB-D session of the synthetic room through the public API, the way
// a user meshes a room: colour and depth frames of the same size (640 x 480,
// 20 Hz, addRGBDFrameSameSize) and exact 200 Hz IMU samples, fed at the data's
// pace, with SLAM, a mapper callback that keeps the latest output (and so the
// latest mesh), and the session's end writing the final mesh (OBJ, MTL, PNG).
// Three runs, each in a process of its own so that each has its own peak:
//   0: no mesh (the reference), 1: the untextured mesh, 2: the textured mesh.
// Per run: the process's peak resident memory (ru_maxrss), the resident memory
// at each quarter of the run, the process's CPU seconds (every thread; the
// rendering of the frames excluded), and the mesh and map sizes; the mesh runs
// also as ratios to the reference run measured in the same program run
// (peak_rss_ratio, cpu_ratio) and as the difference (mesh_rss_mb, mesh_cpu_s,
// and per mesh that reached the mapper outputs: the worker rebuilds whenever a
// newer key-frame set waits, so a faster build makes more of them).
//
// LUMORIX_MESH_BENCH_SECONDS sets the length (45 s by default; the smoke test
// runs 3 s, fed as fast as the session takes them, on frames rendered once
// for its three runs, so its peaks include them), LUMORIX_MESH_BENCH_FAST=1
// feeds as fast as the session takes the data instead of at the data's pace,
// LUMORIX_MESH_BENCH_IN_PROCESS=1 runs the sessions in the program's own
// process (for heaptrack and perf; the peak is then the largest so far).

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "lumorix/mapping.hpp"
#include "lumorix/vio.hpp"
#include "odometry/session/vio_test_support.hpp"
#include "testing/depth_sensor.hpp"
#include "testing/world.hpp"

namespace {

constexpr double kImuRate = 200.0, kFrameRate = 20.0, kRest = 2.0;
constexpr int kWidth = 640, kHeight = 480;
constexpr double kFocal = 400.0, kDepthScale = 0.001;

double runSeconds() {
    if (bench::smokeRun()) return 3.0;
    if (const char *seconds = std::getenv("LUMORIX_MESH_BENCH_SECONDS")) return std::atof(seconds);
    return 45.0;
}

bool livePace() {
    const char *fast = std::getenv("LUMORIX_MESH_BENCH_FAST");
    return !bench::smokeRun() && !(fast && std::atoi(fast) != 0);
}

double threadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

double residentMb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0.0;
}

std::string calibrationOf(const synthetic::Rig &rig) {
    nlohmann::json cameras = nlohmann::json::array();
    for (const synthetic::RigCamera &rigCamera : rig.cameras) {
        int width = 0, height = 0;
        rigCamera.camera->getImageSize(width, height);
        const api::CameraIntrinsics intrinsics = rigCamera.camera->getParameters();
        nlohmann::json matrix = nlohmann::json::array();
        for (int r = 0; r < 4; ++r) {
            nlohmann::json row = nlohmann::json::array();
            for (int c = 0; c < 4; ++c) row.push_back(rigCamera.imuToCamera(r, c));
            matrix.push_back(row);
        }
        cameras.push_back({{"model", "pinhole"},
                           {"focalLengthX", intrinsics.focalLengthX},
                           {"focalLengthY", intrinsics.focalLengthY},
                           {"principalPointX", intrinsics.principalPointX},
                           {"principalPointY", intrinsics.principalPointY},
                           {"imageWidth", width},
                           {"imageHeight", height},
                           {"imuToCamera", matrix}});
    }
    return nlohmann::json({{"cameras", cameras}}).dump();
}

/// What one run reports from its process (plain numbers through a pipe).
struct RunFigures {
    double renderCpu = 0.0;
    double quarterRss[4] = {0, 0, 0, 0};
    double seconds = 0.0;
    int outputs = 0;
    /// Distinct meshes the outputs carried: the builds that reached the user.
    int meshUpdates = 0;
    int keyFrames = 0;
    std::uint64_t vertices = 0;
    std::uint64_t faces = 0;
    double fileMb = 0.0;
    /// Wall seconds of the feeding and of the session's end.
    double feedWall = 0.0;
    double endWall = 0.0;
};

odometry_test::SequenceOptions sequenceOptions() {
    odometry_test::SequenceOptions options;
    options.duration = runSeconds() + 0.25;
    options.restDuration = kRest;
    options.frameRate = kFrameRate;
    options.imuRate = kImuRate;
    options.seed = 3;
    options.stereo = false;
    return options;
}

/// The room seen along the sequence: the colour and 16-bit depth image of
/// each frame, as the RGB-D camera gives them.
struct RoomFrames {
    const odometry_test::SyntheticSequence sequence{sequenceOptions()};
    const synthetic::Scene scene = synthetic::Scene::room();
    const std::shared_ptr<const tracker::Camera> camera =
        synthetic::makeCamera(synthetic::pinholeIntrinsics(kWidth, kHeight, kFocal), kWidth, kHeight);
    const synthetic::Rig rig = synthetic::Rig::rgbd(camera);
    synthetic::Renderer renderer{scene, camera};
    const synthetic::DepthSensorModel depthModel;
    synthetic::RenderOptions options = [] {
        synthetic::RenderOptions render;
        render.noiseStd = 1.0;
        render.colour = true;
        return synthetic::depthRenderOptions(render);
    }();
    synthetic::RenderResult result;

    void render(int frame, double time, cv::Mat &image, cv::Mat &depth) {
        const util::SE3 pose = rig.cameraToWorld(sequence.trajectory().at(time), 0);
        options.noiseSeed = std::uint64_t(4 * frame + 1);
        renderer.render(pose, options, result);
        image = result.image;
        depth = synthetic::sensorDepth(result, scene, pose.translation, depthModel, std::uint64_t(frame * 4 + 1000));
    }
};

/// The smoke run's frames, rendered once in the program's process before the
/// first run (each run's child process inherits them), instead of once per run.
std::vector<std::pair<cv::Mat, cv::Mat>> &smokeFrames() {
    static std::vector<std::pair<cv::Mat, cv::Mat>> frames;
    return frames;
}

void renderSmokeFrames() {
    if (!smokeFrames().empty()) return;
    RoomFrames room;
    const std::vector<synthetic::ImuSample> &imu = room.sequence.imu();
    for (std::size_t frame = 0; frame < room.sequence.frameSamples().size(); ++frame) {
        std::pair<cv::Mat, cv::Mat> &images = smokeFrames().emplace_back();
        room.render(int(frame), imu[room.sequence.frameSamples()[frame]].time, images.first, images.second);
        images.first = images.first.clone();
        images.second = images.second.clone();
    }
}

/// The session of one run; in the child process.
RunFigures runSession(int mode, const std::string &folder) {
    RunFigures figures;
    const double duration = runSeconds();
    const std::vector<std::pair<cv::Mat, cv::Mat>> &rendered = smokeFrames();
    RoomFrames room;
    const odometry_test::SyntheticSequence &sequence = room.sequence;
    const synthetic::Rig &rig = room.rig;

    std::string yaml = "vioThread: false\nuseStereo: true\ninitialAccelerometerBiasUncertainty: 1e-6\n"
                       "useSlam: true\ncolorizeDepthPointCloud: true\n";
    if (mode >= 1) yaml += "meshEnabled: true\nmeshSavePath: \"" + folder + "/room.obj\"\n";
    if (mode >= 2) yaml += "texturizeMesh: true\n";

    struct Seen {
        std::mutex mutex;
        int outputs = 0;
        int meshes = 0;
        const void *mesh = nullptr;
        std::shared_ptr<const lumorix::mapping::MapperOutput> last;
    } seen;
    std::unique_ptr<lumorix::Vio> vio =
        lumorix::Vio::builder()
            .setConfigurationYAML(yaml)
            .setCalibrationJSON(calibrationOf(rig))
            .setMapperCallback([&](std::shared_ptr<const lumorix::mapping::MapperOutput> output) {
                std::lock_guard<std::mutex> lock(seen.mutex);
                ++seen.outputs;
                if (output->mesh && output->mesh.get() != seen.mesh) {
                    seen.mesh = output->mesh.get();
                    ++seen.meshes;
                }
                seen.last = std::move(output);
            })
            .build();
    vio->setOutputCallback([](std::shared_ptr<const lumorix::VioOutput>) {});

    const std::vector<synthetic::ImuSample> &imu = sequence.imu();
    const std::vector<std::size_t> &frameSamples = sequence.frameSamples();
    cv::Mat image, depth;
    std::size_t nextFrame = 0;
    int quarter = 0;
    const bool live = livePace();
    const auto wallStart = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < imu.size(); ++k) {
        const synthetic::ImuSample &s = imu[k];
        const double t = s.time - imu.front().time;
        if (live) {
            std::this_thread::sleep_until(wallStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(t)));
        }
        vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
        vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
        if (nextFrame < frameSamples.size() && frameSamples[nextFrame] == k) {
            const int frame = int(nextFrame++);
            const double start = threadCpuSeconds();
            if (std::size_t(frame) < rendered.size()) {
                image = rendered[std::size_t(frame)].first;
                depth = rendered[std::size_t(frame)].second;
            } else {
                room.render(frame, s.time, image, depth);
            }
            figures.renderCpu += threadCpuSeconds() - start;
            vio->addRGBDFrameSameSize(s.time, kWidth, kHeight, image.data, depth.data, lumorix::ColorFormat::RGB,
                                      lumorix::ColorFormat::GRAY16, kDepthScale, frame);
            figures.seconds = t;
        }
        while (quarter < 4 && t >= duration * double(quarter + 1) / 4.0 - 1e-9) figures.quarterRss[quarter++] = residentMb();
    }
    while (quarter < 4) figures.quarterRss[quarter++] = residentMb();
    const auto fed = std::chrono::steady_clock::now();
    figures.feedWall = std::chrono::duration<double>(fed - wallStart).count();
    // The session's end: final SLAM rounds, the final map's mesh and its files.
    vio.reset();
    figures.endWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - fed).count();
    std::lock_guard<std::mutex> lock(seen.mutex);
    figures.outputs = seen.outputs;
    figures.meshUpdates = seen.meshes;
    if (seen.last) {
        figures.keyFrames = int(seen.last->map ? seen.last->map->keyFrames.size() : 0);
        if (seen.last->mesh) {
            figures.vertices = seen.last->mesh->vertexCount();
            figures.faces = seen.last->mesh->faceCount();
        }
    }
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error))
        figures.fileMb += double(std::filesystem::file_size(entry.path(), error)) / (1024.0 * 1024.0);
    return figures;
}

struct Measured {
    RunFigures figures;
    double peakRssMb = 0.0;
    double cpuSeconds = 0.0;
};

double cpuOf(const rusage &usage) {
    return double(usage.ru_utime.tv_sec) + 1e-6 * double(usage.ru_utime.tv_usec) + double(usage.ru_stime.tv_sec) +
           1e-6 * double(usage.ru_stime.tv_usec);
}

bool inProcess() {
    const char *value = std::getenv("LUMORIX_MESH_BENCH_IN_PROCESS");
    return value && std::atoi(value) != 0;
}

/// Runs one session in a child process; the peak and the CPU are the child's.
Measured measure(int mode) {
    std::string folder = "/tmp/lumorix-session-mesh-bench-XXXXXX";
    if (!mkdtemp(folder.data())) std::abort();
    if (inProcess()) {
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        Measured m;
        m.figures = runSession(mode, folder);
        getrusage(RUSAGE_SELF, &after);
        std::filesystem::remove_all(folder);
        m.peakRssMb = double(after.ru_maxrss) / 1024.0;
        m.cpuSeconds = cpuOf(after) - cpuOf(before) - m.figures.renderCpu;
        return m;
    }
    int channel[2];
    if (pipe(channel) != 0) std::abort();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) std::abort();
    if (child == 0) {
        close(channel[0]);
        const RunFigures figures = runSession(mode, folder);
        const char *bytes = reinterpret_cast<const char *>(&figures);
        std::size_t written = 0;
        while (written < sizeof(figures)) {
            const ssize_t n = write(channel[1], bytes + written, sizeof(figures) - written);
            if (n <= 0) _exit(3);
            written += std::size_t(n);
        }
        _exit(0);
    }
    close(channel[1]);
    Measured m;
    char *bytes = reinterpret_cast<char *>(&m.figures);
    std::size_t got = 0;
    while (got < sizeof(m.figures)) {
        const ssize_t n = read(channel[0], bytes + got, sizeof(m.figures) - got);
        if (n <= 0) break;
        got += std::size_t(n);
    }
    close(channel[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    std::filesystem::remove_all(folder);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != sizeof(m.figures)) {
        std::fprintf(stderr, "session run %d failed (status %d)\n", mode, status);
        std::abort();
    }
    m.peakRssMb = double(usage.ru_maxrss) / 1024.0;
    m.cpuSeconds = cpuOf(usage) - m.figures.renderCpu;
    return m;
}

std::map<int, Measured> &measuredRuns() {
    static std::map<int, Measured> runs;
    return runs;
}

void BM_RoomSession(benchmark::State &state) {
    const int mode = int(state.range(0));
    Measured m;
    if (bench::smokeRun()) renderSmokeFrames();
    for (auto _ : state) {
        m = measure(mode);
        if (mode == 0) measuredRuns()[0] = m;
    }
    state.counters["peak_rss_mb"] = m.peakRssMb;
    state.counters["cpu_s"] = m.cpuSeconds;
    for (int q = 0; q < 4; ++q) state.counters["rss_q" + std::to_string(q + 1) + "_mb"] = m.figures.quarterRss[q];
    state.counters["seconds_fed"] = m.figures.seconds;
    state.counters["render_cpu_s"] = m.figures.renderCpu;
    state.counters["feed_wall_s"] = m.figures.feedWall;
    state.counters["end_wall_s"] = m.figures.endWall;
    state.counters["mapper_outputs"] = m.figures.outputs;
    state.counters["key_frames"] = m.figures.keyFrames;
    if (mode > 0) {
        state.counters["mesh_updates"] = m.figures.meshUpdates;
        state.counters["vertices"] = double(m.figures.vertices);
        state.counters["faces"] = double(m.figures.faces);
        state.counters["files_mb"] = m.figures.fileMb;
        // The ratios against the reference run of this program run (none
        // when a filter left it out).
        if (!measuredRuns().count(0)) return;
        const Measured &r = measuredRuns()[0];
        state.counters["mesh_rss_mb"] = m.peakRssMb - r.peakRssMb;
        state.counters["mesh_cpu_s"] = m.cpuSeconds - r.cpuSeconds;
        if (m.figures.meshUpdates > 0)
            state.counters["mesh_cpu_s_per_update"] = (m.cpuSeconds - r.cpuSeconds) / m.figures.meshUpdates;
        state.counters["peak_rss_ratio"] = m.peakRssMb / r.peakRssMb;
        state.counters["cpu_ratio"] = m.cpuSeconds / r.cpuSeconds;
    }
}
BENCHMARK(BM_RoomSession)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
