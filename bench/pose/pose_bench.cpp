// Pose finding from 2-D/3-D correspondences beside OpenCV, and the two solvers alone.
//
// Scenes (util/ext/test_support.hpp): 150 stereo correspondences about 5 m away,
// 30 % outliers, 0.5 px noise at f = 500 px, 2 mm stereo noise. Counters:
// rotation error (degrees) and camera-centre error (metres), averaged over the
// scenes, and the success rate.

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include "parameters/parameters.hpp"
#include "theia/dls_pnp.hpp"
#include "theia/upright_two_point.hpp"
#include "util/ext/find_pose.hpp"
#include "util/ext/test_support.hpp"

namespace {

// A stereo pose scene with its points also in OpenCV's form.
struct Scene : util_test::StereoPoseScene {
    // object[i] and image[i] belong to correspondences[i], outliers included.
    std::vector<cv::Point3d> object;
    std::vector<cv::Point2d> image;
};

// The constant seed makes equal arguments give equal scenes. BM_FindPose and BM_OpenCvRansacRefine
// both ask for (32, 150, 0.3), so their error counters refer to the same data; change them
// together.
std::vector<Scene> makeScenes(int count, int n, double outlierRatio) {
    std::mt19937 rng(99);
    std::vector<Scene> scenes;
    for (int k = 0; k < count; ++k) {
        Scene s;
        // The cast assigns only the base part; the OpenCV copies are filled from it below.
        static_cast<util_test::StereoPoseScene &>(s) = util_test::makeStereoPoseScene(rng, n, outlierRatio, 0.5, 0.002);
        for (const theia::FeatureCorrespondence2D3D &c : s.correspondences) {
            s.object.emplace_back(c.worldPoint.x(), c.worldPoint.y(), c.worldPoint.z());
            s.image.emplace_back(c.feature.x(), c.feature.y());
        }
        scenes.push_back(std::move(s));
    }
    return scenes;
}

// Errors are averaged over successful calls, the success rate over all calls: 30 successes in 32
// calls divide the sums by 30 and give 0.9375. The lower bound of 1 avoids a division by zero, so
// with no success the errors read 0 and mean nothing without the success counter.
void report(benchmark::State &state, double rotationSum, double centreSum, int successes, int calls) {
    state.counters["rot_err_deg"] = rotationSum / std::max(1, successes);
    state.counters["centre_err_m"] = centreSum / std::max(1, successes);
    state.counters["success"] = double(successes) / std::max(1, calls);
}

// Adds the errors of one pose to the running sums. The rotation error is the angle of the relative
// rotation. The position error compares the centres -R^T t, because t itself also changes with the
// rotation.
void accumulate(const Eigen::Matrix3d &R, const Eigen::Vector3d &t, const Scene &s, double &rot, double &centre) {
    rot += Eigen::AngleAxisd(R.transpose() * s.R).angle() * 180.0 / M_PI;
    centre += ((-R.transpose() * t) - (-s.R.transpose() * s.t)).norm();
}

void BM_FindPose(benchmark::State &state) {
    const auto scenes = makeScenes(32, 150, 0.3);
    odometry::Parameters parameters;
    auto finder = util::FindPose::create(parameters, 10, false);
    util::FindPose::Result result;
    double rot = 0, centre = 0;
    int ok = 0, calls = 0;
    size_t k = 0;
    for (auto _ : state) {
        // Cycles through the scenes, so an iteration count that is not a multiple of 32 weights
        // the first scenes slightly more in the averages.
        const Scene &s = scenes[k++ % scenes.size()];
        Eigen::Matrix4d prior = Eigen::Matrix4d::Identity();
        prior.topLeftCorner<3, 3>() = s.R;
        // The prior has the true rotation and a translation off by 0.05 m per axis, about 0.087 m
        // in total.
        prior.topRightCorner<3, 1>() = s.t + Eigen::Vector3d(0.05, 0.05, 0.05);
        const bool success = finder->findPose(s.correspondences, s.cameraPoints, prior, result);
        ++calls;
        if (success) {
            ++ok;
            accumulate(result.pose.topLeftCorner<3, 3>(), result.pose.topRightCorner<3, 1>(), s, rot, centre);
        }
    }
    report(state, rot, centre, ok, calls);
}
BENCHMARK(BM_FindPose)->Unit(benchmark::kMicrosecond);

// OpenCV peer: solvePnPRansac (AP3P samples, same threshold, 500 iterations,
// confidence 0.9999) followed by Levenberg-Marquardt refinement on its inliers.
void BM_OpenCvRansacRefine(benchmark::State &state) {
    const auto scenes = makeScenes(32, 150, 0.3);
    // The identity matrix makes OpenCV take the image points as normalized coordinates. The
    // threshold of 0.01 below is in those units too, which is 5 px at f = 500 px.
    const cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
    double rot = 0, centre = 0;
    int ok = 0, calls = 0;
    size_t k = 0;
    for (auto _ : state) {
        const Scene &s = scenes[k++ % scenes.size()];
        cv::Mat rvec, tvec;
        std::vector<int> inliers;
        // The false argument means that no initial pose is used, whereas BM_FindPose passes a
        // prior.
        bool success = cv::solvePnPRansac(s.object, s.image, K, cv::noArray(), rvec, tvec, false, 500, 0.01,
                                          0.9999, inliers, cv::SOLVEPNP_AP3P);
        // With fewer than four inliers the refinement is skipped, but the unrefined pose still
        // counts as a success.
        if (success && inliers.size() >= 4) {
            std::vector<cv::Point3d> object;
            std::vector<cv::Point2d> image;
            // RANSAC returns indices, so the inliers are copied out; the refinement would
            // otherwise fit the outliers too. It updates rvec and tvec in place.
            for (int i : inliers) {
                object.push_back(s.object[i]);
                image.push_back(s.image[i]);
            }
            cv::solvePnPRefineLM(object, image, K, cv::noArray(), rvec, tvec);
        }
        ++calls;
        if (success) {
            ++ok;
            cv::Mat Rcv;
            // OpenCV returns a rotation vector, while accumulate needs a matrix. This conversion
            // and the error sums lie inside the timed loop.
            cv::Rodrigues(rvec, Rcv);
            Eigen::Matrix3d R;
            Eigen::Vector3d t;
            cv::cv2eigen(Rcv, R);
            cv::cv2eigen(tvec, t);
            accumulate(R, t, s, rot, centre);
        }
    }
    report(state, rot, centre, ok, calls);
}
BENCHMARK(BM_OpenCvRansacRefine)->Unit(benchmark::kMicrosecond);

void BM_DirectLeastSquaresPnp(benchmark::State &state) {
    // The argument is the number of correspondences, without outliers because the solver is called
    // directly with no RANSAC around it. Only the first scene is used.
    const auto scenes = makeScenes(8, static_cast<int>(state.range(0)), 0.0);
    std::vector<Eigen::Vector2d> image;
    std::vector<Eigen::Vector3d> world;
    for (const auto &c : scenes[0].correspondences) {
        image.push_back(c.feature);
        world.push_back(c.worldPoint);
    }
    std::vector<Eigen::Quaterniond> q;
    std::vector<Eigen::Vector3d> t;
    const Eigen::Vector4d u(0.3, -0.7, 0.1, 0.9);
    for (auto _ : state) {
        // Clearing drops the solutions of the previous iteration but keeps the capacity of the
        // vectors.
        q.clear();
        t.clear();
        theia::DirectLeastSquaresPnp(image, world, u, &q, &t);
        benchmark::DoNotOptimize(q.data());
    }
}
BENCHMARK(BM_DirectLeastSquaresPnp)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// Builds an exact problem: c = R X + t is solved for X, so the rays c1 and c2 fit the pose without
// noise. R turns about the same axis that is given to the solver, as an upright pose requires.
void BM_UprightTwoPoint(benchmark::State &state) {
    const Eigen::Vector3d axis = Eigen::Vector3d::UnitY();
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.7, axis).toRotationMatrix();
    const Eigen::Vector3d t(0.2, -0.1, 0.4), c1(1, 0.5, 4), c2(-1, -0.3, 6);
    const Eigen::Vector3d X1 = R.transpose() * (c1 - t), X2 = R.transpose() * (c2 - t);
    // Room for two solutions, as the solver writes into plain arrays.
    Eigen::Quaterniond q[2];
    Eigen::Vector3d tt[2];
    for (auto _ : state) {
        benchmark::DoNotOptimize(theia::UprightTwoPointPose(axis, X1, X2, c1.normalized(), c2.normalized(), q, tt));
    }
}
BENCHMARK(BM_UprightTwoPoint);

}  // namespace

BENCHMARK_MAIN();
