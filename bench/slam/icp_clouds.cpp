// Writes the clouds the ICP benchmark registers in its hall layout
// (bench/slam/icp_scene.hpp), the initial guess, the registration limits and
// lumorix's refineVioTransform results into a folder, for comparisons with
// other registration systems (bench/slam/open3d_icp_compare.py):
//  - reference.txt: the merged, octree-filtered cloud of key frames 1-10 in
//    key frame 10's coordinates; reading.txt: key frame 11's cloud in its own
//    coordinates; one point a line, "x y z nx ny nz";
//  - initial_guess.txt, truth.txt: key frame 11 relative to key frame 10
//    (maps 11's coordinates into 10's), 4 x 4, the guess off by 5 cm / 2 deg;
//  - limits.txt: "key value" lines of the registration limits in use;
//  - lumorix.txt: "<name> call_ms call_cpu_ms registration_ms
//    registration_cpu_ms iterations t00 ... t33" lines for the default 4-DoF
//    run and a 6-DoF run: the time of one refineVioTransform call (cloud
//    assembly included), the time of the registration alone on the same
//    clouds as refineVioTransform places them (IcpRegistration::run in the map
//    frame) and its chain iterations, and refineVioTransform's transform.
// Times are medians of 21 calls after a first one that fills the caches, wall
// and the thread's CPU time (which leaves out the time other processes hold
// the core).
//
//   slam_icp_clouds <folder> [room]

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <string>
#include <vector>

#include "bench/slam/icp_scene.hpp"
#include "slam/icp/icp.hpp"
#include "slam/icp/icp_clouds.hpp"
#include "slam/icp/icp_registration.hpp"
#include "util/file.hpp"

namespace {

void writeCloud(const std::string &path, const pm::DataPoints &cloud) {
    std::ofstream out(path);
    out << std::setprecision(9);
    for (std::size_t i = 0; i < cloud.size(); ++i) {
        const auto p = cloud.features.col(Eigen::Index(i));
        const auto n = cloud.normals.col(Eigen::Index(i));
        out << p(0) << ' ' << p(1) << ' ' << p(2) << ' ' << n(0) << ' ' << n(1) << ' ' << n(2) << '\n';
    }
}

/// Medians of 21 calls of f, in milliseconds: wall time and the thread's CPU
/// time (which leaves out the time other processes hold the core).
struct Times {
    double wall, cpu;
};

double cpuMs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return 1e3 * double(t.tv_sec) + 1e-6 * double(t.tv_nsec);
}

template <class F>
Times medianMs(F &&f) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < 21; ++i) {
        const double cpuStart = cpuMs();
        const auto start = std::chrono::steady_clock::now();
        f();
        wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        cpu.push_back(cpuMs() - cpuStart);
    }
    std::nth_element(wall.begin(), wall.begin() + 10, wall.end());
    std::nth_element(cpu.begin(), cpu.begin() + 10, cpu.end());
    return {wall[10], cpu[10]};
}

void writeMatrix(std::ostream &out, const util::SE3 &pose) {
    const Eigen::Matrix4d m = pose.matrix();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out << (r + c ? " " : "") << m(r, c);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [room]\n", argv[0]);
        return 2;
    }
    const std::string folder = std::string(argv[1]) + "/";
    if (!util::createDirectories(folder)) {
        std::fprintf(stderr, "cannot create %s\n", folder.c_str());
        return 1;
    }
    const bool room = argc > 2 && std::string(argv[2]) == "room";
    bench::IcpScene scene(room ? bench::IcpLayout::room : bench::IcpLayout::hall);
    const odometry::SlamParameters &p = scene.parameters.slam;
    const slam::KeyFrame &previous = scene.map->keyFrame(10), &current = scene.map->keyFrame(11);

    slam::IcpModules modules(p);
    slam::IcpClouds clouds(p, modules, scene.search.get());
    const pm::DataPoints reference = clouds.buildCloud(previous, util::SE3(), std::size_t(p.icpVioKeyFrames),
                                                       scene.map.get());
    const pm::DataPoints reading = clouds.cachedCloud(current, util::SE3());
    writeCloud(folder + "reference.txt", reference);
    writeCloud(folder + "reading.txt", reading);
    {
        std::ofstream guess(folder + "initial_guess.txt"), truth(folder + "truth.txt");
        guess << std::setprecision(17);
        truth << std::setprecision(17);
        writeMatrix(guess, previous.pose.inverse() * current.pose);
        writeMatrix(truth, previous.pose.inverse() * scene.truth);
        guess << '\n';
        truth << '\n';
        std::ofstream limits(folder + "limits.txt");
        limits << std::setprecision(9) << "icpMaxIterations " << p.icpMaxIterations << '\n'
               << "icpMaxCorrespondenceDistance " << p.icpMaxCorrespondenceDistance << '\n'
               << "icpMinTranslationChange " << p.icpMinTranslationChange << '\n'
               << "icpMinRotationChange " << p.icpMinRotationChange << '\n'
               << "icpTrimRatio " << p.icpTrimRatio << '\n'
               << "icpMaxCorrespondenceAngle " << p.icpMaxCorrespondenceAngle << '\n'
               << "icpOctreeMaxNodeSize " << p.icpOctreeMaxNodeSize << '\n'
               << "icpVioKeyFrames " << p.icpVioKeyFrames << '\n';
    }

    std::ofstream results(folder + "lumorix.txt");
    results << std::setprecision(17);
    // The clouds refineVioTransform registers: in the map frame.
    const pm::DataPoints mapReference = clouds.buildCloud(previous, previous.pose, std::size_t(p.icpVioKeyFrames),
                                                          scene.map.get());
    const pm::DataPoints mapReading = clouds.cachedCloud(current, current.pose);
    for (const bool force4Dof : {true, false}) {
        odometry::Parameters parameters = scene.parameters;
        parameters.slam.icpVioForce4Dof = force4Dof;
        auto icp = slam::ICP::create(parameters, scene.search.get());
        slam::ICP::Result result = icp->refineVioTransform(*scene.map, previous, current);  // fills the cache
        const Times call = medianMs([&] { result = icp->refineVioTransform(*scene.map, previous, current); });
        const char *name = force4Dof ? "lumorix_4dof" : "lumorix_6dof";
        if (!result.success) {
            std::fprintf(stderr, "%s: refineVioTransform failed\n", name);
            return 1;
        }
        slam::IcpModules chainModules(parameters.slam);
        slam::IcpClouds chainClouds(parameters.slam, chainModules, scene.search.get());
        slam::IcpRegistration registration(parameters.slam, chainModules, chainClouds);
        util::SE3 correction;
        const auto run = [&] {
            return registration.run(mapReference, mapReading, correction, p.icpVioMinOverlap, p.icpVioMinEigenRatio,
                                    force4Dof, name);
        };
        if (!run()) {
            std::fprintf(stderr, "%s: the registration alone failed\n", name);
            return 1;
        }
        const Times alone = medianMs(run);
        const int iterations = registration.chain().iterations();
        results << name << ' ' << call.wall << ' ' << call.cpu << ' ' << alone.wall << ' ' << alone.cpu << ' '
                << iterations << ' ';
        writeMatrix(results, result.transform);
        results << '\n';
        std::printf("%s: %.2f ms per refineVioTransform call (CPU %.2f ms), %.2f ms per registration alone (CPU "
                    "%.2f ms, %d iterations)\n",
                    name, call.wall, call.cpu, alone.wall, alone.cpu, iterations);
    }
    std::printf("%zu reference points, %zu reading points written to %s\n", reference.size(), reading.size(),
                folder.c_str());
    return 0;
}
