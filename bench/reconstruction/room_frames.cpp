// Writes the synthetic room's RGB-D key frames (the frames the reconstruction
// tests and benchmarks use), their poses, the intrinsics, the room's surfaces
// and lumorix's mesh of them into a folder, for comparisons with other
// reconstruction systems (bench/reconstruction/open3d_compare.py).
//
//   reconstruction_room_frames <folder> [depth noise, e.g. 0.01]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <lodepng.h>

#include "parameters/parameters.hpp"
#include "reconstruction/sync_reconstruction_impl.hpp"
#include "reconstruction/test_support.hpp"
#include "util/file.hpp"

// Renders the synthetic room once, and a callback saves colour, depth and pose for each frame as
// it is rendered. The key frames returned by that render then go through a single mesh update,
// whose result is saved beside them. The callback has to be in the options before the render
// starts, and it reads the noise level and draws from the generator by reference, so both must
// outlive it.
int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [relative depth noise]\n", argv[0]);
        return 2;
    }
    const std::string folder = std::string(argv[1]) + "/";
    if (!util::createDirectories(folder)) {
        std::fprintf(stderr, "cannot create %s\n", folder.c_str());
        return 1;
    }
    reconstructionTest::RoomOptions options;
    // Text that is not a number parses as 0, which leaves the saved depth without added noise.
    if (argc > 2) options.depthNoise = std::atof(argv[2]);
    std::ofstream poses(folder + "poses.txt");
    // The fixed seed repeats the same noise sequence on each run; one generator serves all frames,
    // so a frame's noise depends on those before it.
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    options.onFrame = [&](int id, const util::SE3 &cameraToWorld, const synthetic::RenderResult &result) {
        char name[64];
        std::snprintf(name, sizeof(name), "color_%03d.png", id);
        // The clone is continuous in memory, which the encoder needs since it takes no row stride.
        cv::Mat rgb = result.image.clone();
        lodepng_encode24_file((folder + name).c_str(), rgb.data, unsigned(rgb.cols), unsigned(rgb.rows));
        cv::Mat depth = result.depth.clone();
        // The noise scales with distance: at 0.01, a depth of 2.0 gets a standard deviation of
        // 0.02.
        if (options.depthNoise > 0)
            for (auto it = depth.begin<double>(); it != depth.end<double>(); ++it)
                *it *= 1.0 + options.depthNoise * noise(rng);
        std::snprintf(name, sizeof(name), "depth_%03d.png", id);
        reconstruction::writePng(synthetic::toDepth16(depth), folder + name);
        const Eigen::Matrix4d m = cameraToWorld.matrix();
        poses << id;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) poses << ' ' << m(r, c);
        poses << '\n';
    };
    const auto room = reconstructionTest::renderRoom(options);
    {
        std::ofstream intrinsics(folder + "intrinsics.txt");
        // Pixel centres lie at whole coordinates, so a width of 640 puts the principal point at
        // 319.5.
        intrinsics << options.width << ' ' << options.height << ' ' << options.focalLength << ' '
                   << (options.width - 1) / 2.0 << ' ' << (options.height - 1) / 2.0 << '\n';
        std::ofstream surfaces(folder + "surfaces.txt");
        // Transposing prints each vector on one row, keeping a surface to a single line.
        for (const auto &s : room->scene.surfaces())
            surfaces << s.origin.transpose() << ' ' << s.axisU.transpose() << ' ' << s.axisV.transpose() << ' '
                     << s.width << ' ' << s.height << '\n';
    }
    odometry::SlamParameters parameters;
    reconstruction::SyncReconstructionImpl reconstruction(parameters);
    reconstruction::Mesh mesh;
    // Times a first update on a fresh object, without rendering or file output.
    const auto start = std::chrono::steady_clock::now();
    reconstruction.reconstruct(room->keyFrames, mesh);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    mesh.writeObj(folder + "lumorix.obj");
    std::printf("%zu key frames; lumorix: one update %.1f ms, %zu vertices, %zu triangles\n", room->keyFrames.size(), ms,
                mesh.vertices.size(), mesh.faceCount());
    return 0;
}
