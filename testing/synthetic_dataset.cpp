/*
 * Simulates a camera and IMU moving through the default room and saves the recording to disk, or
 * returns it as feature tracks. Both write and stereoFeatures take the path from motionOf, the
 * cameras from rigOf and each pose from stateAt, so for equal options their frames agree in time
 * and pose. Within write, the IMU samples, ground truth and images all come from that same held
 * motion and are stamped by stampOf, which ties the files together. Folders are made before the
 * files in them are opened, since an output stream does not create them. The calibration is
 * returned as text and not saved.
 */
#include "testing/synthetic_dataset.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>

#include "testing/depth_sensor.hpp"
#include "testing/unchecked.hpp"
#include "testing/world.hpp"

namespace synthetic_dataset {
namespace {

// Creates the path one level at a time: "/data/a//b" makes "/data/", "/data/a/" and "/data/a/b/".
// The result of mkdir is not looked at, so levels that exist already are no obstacle.
void makeDirs(const std::string &path) {
    std::string partial;
    std::stringstream ss(path);
    std::string part;
    if (!path.empty() && path[0] == '/') partial = "/";
    while (std::getline(ss, part, '/')) {
        // A leading or doubled slash yields an empty part.
        if (part.empty()) continue;
        partial += part + "/";
        mkdir(partial.c_str(), 0755);
    }
}

// Standstill for `hold` seconds, then the handheld motion from its start.
/// Seconds over which the motion gets under way after the standstill.
constexpr double kStartDuration = 1.0;

/// The motion held at its start for `hold` seconds, then getting under way as
/// a real one does: its own clock runs at a rate that rises from 0 to 1 over
/// kStartDuration as a C2 smoothstep, so that velocity, acceleration and
/// angular velocity grow from zero and the IMU measures the acceleration of
/// the start (a motion resumed at full speed would jump in velocity with no
/// acceleration ever measured).
synthetic::TrajectoryState stateAt(const synthetic::Trajectory &motion, double t, double hold) {
    const double T = kStartDuration;
    // Stays 0 during the standstill, which makes rate, rateChange and tau 0 as well: the pose is
    // the motion's first one, with no velocity or acceleration.
    const double u = std::clamp((t - hold) / T, 0.0, 1.0);
    // Rate r(u) = 6u^5 - 15u^4 + 10u^3, its time derivative, and the clock
    // tau = T * integral of r (T / 2 at u = 1, then one second per second).
    const double rate = u * u * u * (10.0 + u * (-15.0 + 6.0 * u));
    // Half a second after the hold, u = 0.5 gives a rate of 0.5 and a rateChange of 1.875 per
    // second.
    const double rateChange = u < 1.0 ? 30.0 * u * u * (1.0 - u) * (1.0 - u) / T : 0.0;
    // Both branches meet at 0.5 T, so the position does not jump. With hold = 2, t = 2.5 gives tau
    // = 0.078 and t = 5 gives 2.5.
    const double tau = u < 1.0 ? T * u * u * u * u * (2.5 + u * (-3.0 + u)) : t - hold - 0.5 * T;
    synthetic::TrajectoryState state = motion.at(tau);
    // The motion was asked for tau, but callers need the time on the recording's clock.
    state.time = t;
    // Chain rule for a position at tau(t): the second derivative is rate^2 times the acceleration
    // plus rateChange times the velocity. This must come before the velocity is scaled, as it
    // needs the motion's own velocity.
    state.acceleration = rate * rate * state.acceleration + rateChange * state.velocity;
    state.velocity *= rate;
    state.angularVelocity *= rate;
    return state;
}

// The seed shapes the handheld path only; the figure of eight is made without it.
synthetic::Trajectory motionOf(const Options &options) {
    if (options.motion == Motion::FIGURE_EIGHT) return synthetic::Trajectory::figureEight();
    return synthetic::Trajectory::handheld(options.seed);
}

// The options are tried in order: depth wins over side cameras, and side cameras win over the
// stereo flag, so sideCameras = 1 brings the stereo pair along even when stereo is false.
synthetic::Rig rigOf(const Options &options) {
    // The image size appears again as literal numbers in the JSON that write returns; change both
    // together.
    auto camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400), 640, 480);
    if (options.depth) return synthetic::Rig::rgbd(camera);
    if (options.sideCameras > 0) {
        return synthetic::stereoWithSideCameras(camera, 0.1, options.sideCameras, 50.0 * M_PI / 180.0);
    }
    return options.stereo ? synthetic::Rig::stereo(camera, camera, 0.1) : synthetic::Rig::mono(camera);
}

}  // namespace

// Rounds the offset to whole nanoseconds before adding the integer base, because a double near
// 1.4e18 can only step by 256 ns. For example, 0.05 s becomes 1400000000050000000.
std::int64_t stampOf(double seconds) { return 1400000000000000000LL + std::int64_t(std::llround(seconds * 1e9)); }

// Throws std::runtime_error when an image cannot be written; files written up to then stay in the
// folder.
std::string write(const std::string &folder, const Options &options) {
    synthetic::UncheckedByThreadSanitizer unchecked;
    const synthetic::Scene scene = synthetic::Scene::room();
    const synthetic::Trajectory motion = motionOf(options);
    const synthetic::Rig rig = rigOf(options);
    const int cameras = int(rig.cameras.size());
    const std::string mav = folder + "/mav0";

    // IMU: the held motion, sampled directly.
    synthetic::ImuNoise noise;
    if (options.imu) {
        noise = *options.imu;
    } else {
        noise.gyroscopeNoise = 0.002;
        noise.accelerometerNoise = 0.02;
        noise.gyroscopeBias = Eigen::Vector3d(0.002, -0.001, 0.003);
        noise.accelerometerBias = Eigen::Vector3d(0.02, -0.01, 0.015);
    }
    // Set after either branch, so the seed inside a given options.imu has no effect.
    noise.seed = options.seed;
    const auto samples = synthetic::simulateImu([&](double t) { return stateAt(motion, t, options.standstill); },
                                                0.0, options.duration, options.imuRate, noise);
    makeDirs(mav + "/imu0");
    {
        // The enclosing block closes the file, and so flushes it, before the next step starts.
        std::ofstream imu(mav + "/imu0/data.csv");
        // 17 significant digits are enough for a double to be read back exactly.
        imu << "#timestamp [ns],w_RS_S_x [rad s^-1],w_RS_S_y [rad s^-1],w_RS_S_z [rad s^-1],a_RS_S_x [m s^-2],"
               "a_RS_S_y [m s^-2],a_RS_S_z [m s^-2]\n"
            << std::setprecision(17);
        for (const synthetic::ImuSample &s : samples) {
            const double t = s.time;
            imu << stampOf(t) << ',' << s.gyroscope.x() << ',' << s.gyroscope.y() << ',' << s.gyroscope.z() << ','
                << s.accelerometer.x() << ',' << s.accelerometer.y() << ',' << s.accelerometer.z() << '\n';
        }
    }
    // Ground truth of the IMU.
    makeDirs(mav + "/state_groundtruth_estimate0");
    {
        std::ofstream gt(mav + "/state_groundtruth_estimate0/data.csv");
        gt << "#timestamp,p_x,p_y,p_z,q_w,q_x,q_y,q_z\n" << std::setprecision(17);
        // Ground truth is taken at the IMU rate from the same stateAt, so it includes the
        // standstill and the slow start.
        for (double t : synthetic::sampleTimes(0.0, options.duration, options.imuRate)) {
            const synthetic::TrajectoryState s = stateAt(motion, t, options.standstill);
            const Eigen::Quaterniond q(s.imuToWorld);
            // The scalar part w goes first, as the header line says.
            gt << stampOf(t) << ',' << s.position.x() << ',' << s.position.y() << ',' << s.position.z() << ','
               << q.w() << ',' << q.x() << ',' << q.y() << ',' << q.z() << '\n';
        }
    }
    // Images.
    std::vector<std::unique_ptr<synthetic::Renderer>> renderers;
    // One renderer per camera serves the whole sequence. The folders are needed even with
    // renderImages off, because the next loop opens each camera's list inside them.
    for (int c = 0; c < cameras; ++c) {
        renderers.push_back(std::make_unique<synthetic::Renderer>(scene, rig.cameras[std::size_t(c)].camera));
        makeDirs(mav + "/cam" + std::to_string(c) + "/data");
    }
    // The lists stay open through the frame loop, which adds one line per camera and frame.
    std::vector<std::ofstream> lists;
    for (int c = 0; c < cameras; ++c) {
        lists.emplace_back(mav + "/cam" + std::to_string(c) + "/data.csv");
        lists.back() << "#timestamp [ns],filename\n";
    }
    std::ofstream depthList;
    if (options.depth) {
        makeDirs(mav + "/depth0/data");
        depthList.open(mav + "/depth0/data.csv");
        depthList << "#timestamp [ns],filename\n";
    }
    int frame = 0;
    for (double t : synthetic::sampleTimes(0.0, options.duration, options.frameRate)) {
        const synthetic::TrajectoryState state = stateAt(motion, t, options.standstill);
        for (int c = 0; c < cameras; ++c) {
            const std::string stamp = std::to_string(stampOf(t));
            const std::string name = stamp + (options.pgm ? ".pgm" : ".png");
            lists[std::size_t(c)] << stampOf(t) << ',' << name << '\n';
            // Comes after the list entry on purpose: without rendering, the camera lists are still
            // complete, while the depth list keeps just its header.
            if (!options.renderImages) continue;
            const util::SE3 cameraToWorld = rig.cameraToWorld(state, c);
            synthetic::RenderOptions renderOptions = rig.renderOptions(c);
            renderOptions.noiseStd = 1.0;
            renderOptions.noiseSeed = options.seed * 100000 + std::uint64_t(frame * 2 + c);
            if (options.depth) renderOptions = synthetic::depthRenderOptions(renderOptions);
            synthetic::RenderResult result;
            renderers[std::size_t(c)]->render(cameraToWorld, renderOptions, result);
            // Runs once per frame, because the depth rig has cam0 alone.
            if (options.depth) {
                // Named by the same stamp as the cam0 image, so the two can be paired by file
                // name.
                const std::string depthName = stamp + ".png";
                depthList << stampOf(t) << ',' << depthName << '\n';
                const cv::Mat depth = synthetic::sensorDepth(result, scene, cameraToWorld.translation,
                                                             synthetic::DepthSensorModel(),
                                                             options.seed * 100000 + std::uint64_t(frame));
                if (!cv::imwrite(mav + "/depth0/data/" + depthName, depth)) {
                    throw std::runtime_error("cannot write " + depthName);
                }
            }
            cv::Mat image = result.image;
            // Maps the 8-bit range exactly onto 16 bits: 255 * 257 = 65535, and grey 200 becomes
            // 51400. The other cameras stay as rendered.
            if (options.sixteenBit && c == 0) image.convertTo(image, CV_16U, 257.0);
            if (!cv::imwrite(mav + "/cam" + std::to_string(c) + "/data/" + name, image)) {
                throw std::runtime_error("cannot write " + name);
            }
        }
        ++frame;
    }
    // Calibration JSON.
    std::ostringstream json;
    json << std::setprecision(17) << "{\"cameras\": [";
    const auto calibration = rig.calibration();
    for (std::size_t c = 0; c < calibration.size(); ++c) {
        const api::CameraCalibration &cam = calibration[c];
        json << (c ? ", " : "") << "{\"model\": \"pinhole\", \"focalLengthX\": " << cam.intrinsics.focalLengthX
             << ", \"focalLengthY\": " << cam.intrinsics.focalLengthY
             << ", \"principalPointX\": " << cam.intrinsics.principalPointX
             << ", \"principalPointY\": " << cam.intrinsics.principalPointY
             << ", \"imageWidth\": 640, \"imageHeight\": 480, \"imuToCamera\": [";
        // Written row by row as four nested arrays of four numbers.
        for (int r = 0; r < 4; ++r) {
            json << (r ? ", [" : "[");
            for (int k = 0; k < 4; ++k) json << (k ? ", " : "") << cam.imuToCamera(r, k);
            json << "]";
        }
        json << "]}";
    }
    json << "]}";
    return json.str();
}

std::vector<FeatureFrame> stereoFeatures(const Options &options, int landmarkCount, double pixelNoise) {
    // Each feature needs a pixel in both cameras 0 and 1, so a mono request is refused before the
    // room is built.
    if (!options.stereo) throw std::invalid_argument("stereoFeatures needs the stereo rig");
    const synthetic::Scene scene = synthetic::Scene::room();
    const synthetic::Trajectory motion = motionOf(options);
    const synthetic::Rig rig = rigOf(options);
    // Sampled once for the whole sequence, so index i means the same landmark in left, right and
    // trackIds in every frame.
    const std::vector<synthetic::Landmark> landmarks =
        synthetic::sampleLandmarks(scene, landmarkCount, options.seed * 7 + 1);
    synthetic::Random random(options.seed * 13 + 5);
    std::vector<FeatureFrame> out;
    std::vector<synthetic::LandmarkProjection> left, right;
    // A landmark lost and seen again comes back as a new track, as a tracker
    // would report it.
    std::vector<int> trackIds(landmarks.size(), -1);
    // Counts up and never goes back, so an id is not given to a second track.
    int nextId = 0;
    for (double t : synthetic::sampleTimes(0.0, options.duration, options.frameRate)) {
        const synthetic::TrajectoryState state = stateAt(motion, t, options.standstill);
        synthetic::projectLandmarks(scene, landmarks, *rig.cameras[0].camera, rig.cameraToWorld(state, 0), left);
        synthetic::projectLandmarks(scene, landmarks, *rig.cameras[1].camera, rig.cameraToWorld(state, 1), right);
        FeatureFrame frame;
        frame.ns = stampOf(t);
        for (std::size_t i = 0; i < landmarks.size(); ++i) {
            // Losing either camera ends the track. A landmark with id 12 that is hidden in one
            // frame returns with the next unused id, not with 12.
            if (!left[i].visible || !right[i].visible) {
                trackIds[i] = -1;
                continue;
            }
            if (trackIds[i] < 0) trackIds[i] = nextId++;
            lumorix::StereoFeature feature;
            feature.id = trackIds[i];
            // Braces evaluate their entries left to right, so x is drawn before y and the noise
            // sequence is fixed. Each feature uses four draws, even when pixelNoise is 0; skipped
            // landmarks use none.
            feature.left = {float(left[i].pixel.x() + pixelNoise * random.normal()),
                            float(left[i].pixel.y() + pixelNoise * random.normal())};
            feature.right = {float(right[i].pixel.x() + pixelNoise * random.normal()),
                             float(right[i].pixel.y() + pixelNoise * random.normal())};
            frame.features.push_back(feature);
        }
        // A frame without features is kept too, so the result has one entry per frame time.
        out.push_back(std::move(frame));
    }
    return out;
}

}  // namespace synthetic_dataset
