/*
 * Tests the DLS pose solver on synthetic scenes with a known pose, against OpenCV's iterative
 * solver, and on hand-made eigenvectors. Scenes come from one generator per test with a fixed
 * seed, so adding, removing or reordering a draw changes the scenes that follow it. The solver
 * returns unsorted stationary points, so a test must pick the candidate it wants: the closest to
 * the truth, or the one of least object-space cost. Other tests cover appending to filled lists,
 * degenerate input and simultaneous calls from several threads.
 */
#include "theia/dls_pnp.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include "util/sanitizers.hpp"

namespace {

#if LUMORIX_SANITIZED
constexpr int kScenes = 1000;  // the sanitised build keeps the suite fast
#else
constexpr int kScenes = 10000;
#endif

// The true world-to-camera pose (camera = R * X + t) with its correspondences; image[i] is the
// view of world[i], so both lists must stay equally long and in the same order.
struct Scene {
    Eigen::Matrix3d R;
    Eigen::Vector3d t;
    std::vector<Eigen::Vector2d> image;
    std::vector<Eigen::Vector3d> world;
};

// A camera looking at n points 2..10 m in front of it, within a 90-degree field of
// view, under a rotation by up to maxAngle about a random axis. The components of
// a vector are drawn last first, in one fixed order for every compiler.
Scene makeScene(std::mt19937 &rng, int n, double maxAngle, double pixelNoise = 0) {
    std::uniform_real_distribution<double> u(-1, 1);
    std::uniform_real_distribution<double> depth(2, 10);
    // A normal distribution requires a positive deviation, so 1 stands in when noise is off;
    // nothing is drawn from it then.
    std::normal_distribution<double> noise(0, pixelNoise > 0 ? pixelNoise : 1);
    Scene s;
    // Declarators are evaluated left to right, whereas the order of constructor arguments is
    // unspecified; drawing inside the Vector3d call could swap the components between compilers.
    const double az = u(rng), ay = u(rng), ax = u(rng);
    const Eigen::Vector3d axis = Eigen::Vector3d(ax, ay, az).normalized();
    // Maps [-1, 1) to [0, maxAngle): a draw of 0.5 with maxAngle 2 gives 2 * 0.75 = 1.5 rad.
    const double angle = maxAngle * (0.5 * (u(rng) + 1));
    s.R = Eigen::AngleAxisd(angle, axis).toRotationMatrix();
    const double tz = u(rng), ty = u(rng), tx = u(rng);
    s.t = Eigen::Vector3d(tx, ty, tz) * 3;
    for (int i = 0; i < n; ++i) {
        const double z = depth(rng);
        // Scaling by the depth keeps |x / z| and |y / z| at most 1, which is 45 degrees to each
        // side of the axis.
        const double cy = u(rng) * z, cx = u(rng) * z;
        const Eigen::Vector3d camera(cx, cy, z);
        // Inverts camera = R * X + t; the transpose serves as the inverse because R is a rotation.
        s.world.push_back(s.R.transpose() * (camera - s.t));
        Eigen::Vector2d x = camera.hnormalized();
        if (pixelNoise > 0) {
            const double ny = noise(rng), nx = noise(rng);
            x += Eigen::Vector2d(nx, ny) / 500.0;  // f = 500 px
        }
        s.image.push_back(x);
    }
    return s;
}

// Sum of the Frobenius norm of the rotation difference and the translation distance. Comparing
// matrices instead of quaternions makes q and -q, which are the same rotation, score alike.
double poseError(const Eigen::Quaterniond &q, const Eigen::Vector3d &t, const Scene &s) {
    return (q.toRotationMatrix() - s.R).norm() + (t - s.t).norm();
}

// The coefficients of the random linear form, drawn last first like the scene vectors; a, the
// constant term, is drawn last.
Eigen::Vector4d randomCoefficients(std::mt19937 &rng) {
    std::uniform_real_distribution<double> u(-1, 1);
    const double d = u(rng), c = u(rng), b = u(rng), a = u(rng);
    return Eigen::Vector4d(a, b, c, d);
}

// Judges the whole distribution of errors instead of each scene, because a few ill-conditioned
// scenes may miss the tight bound. Unit length and non-negative depth, by contrast, must hold for
// every candidate of every scene.
TEST(DlsPnp, NoiseFreeScenesRecoverTheTruth) {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> count(6, 100);
    const double maxAngle = 150.0 * M_PI / 180.0;
    std::vector<double> best;
    int negativeDepth = 0;
    for (int trial = 0; trial < kScenes; ++trial) {
        const Scene s = makeScene(rng, count(rng), maxAngle);
        std::vector<Eigen::Quaterniond> q;
        std::vector<Eigen::Vector3d> t;
        theia::DirectLeastSquaresPnp(s.image, s.world, randomCoefficients(rng), &q, &t);
        ASSERT_EQ(q.size(), t.size());
        // A scene without candidates keeps an infinite error, so it counts as a miss and sorts to
        // the end instead of dropping out of the statistics.
        double e = std::numeric_limits<double>::infinity();
        for (size_t k = 0; k < q.size(); ++k) {
            EXPECT_NEAR(q[k].norm(), 1.0, 1e-12);
            // The other candidates are further stationary points of the cost and may be far from
            // the truth, so only the closest one is scored.
            e = std::min(e, poseError(q[k], t[k], s));
            const Eigen::Matrix3d R = q[k].toRotationMatrix();
            for (const Eigen::Vector3d &X : s.world) negativeDepth += (R * X + t[k]).z() < 0;
        }
        best.push_back(e);
    }
    EXPECT_EQ(negativeDepth, 0);
    std::sort(best.begin(), best.end());
    const double median = best[best.size() / 2];
    // lower_bound needs the sorted list and yields the number of errors strictly below 1e-8. With
    // 10000 scenes a share of 0.999 allows 10 misses, with 1000 scenes just one.
    const double within = double(std::lower_bound(best.begin(), best.end(), 1e-8) - best.begin()) /
                          best.size();
    EXPECT_LE(median, 1e-10);
    EXPECT_GE(within, 0.999);  // the raw elimination alone reaches about 0.92
    RecordProperty("median", std::to_string(median));
    RecordProperty("within1e-8", std::to_string(within));
    std::printf("median %.3g, within 1e-8: %.4f, p99 %.3g, worst %.3g\n", median, within,
                best[best.size() * 99 / 100], best.back());
}

TEST(DlsPnp, AppendsDeterministically) {
    std::mt19937 rng(2);
    const Scene s = makeScene(rng, 12, 1.0);
    const Eigen::Vector4d u = randomCoefficients(rng);
    // Two entries already in the lists show that the solver appends: they must survive, and the
    // new candidates start at index 2.
    std::vector<Eigen::Quaterniond> q1(2, Eigen::Quaterniond::Identity()), q2;
    std::vector<Eigen::Vector3d> t1(2, Eigen::Vector3d::Ones()), t2;
    theia::DirectLeastSquaresPnp(s.image, s.world, u, &q1, &t1);
    theia::DirectLeastSquaresPnp(s.image, s.world, u, &q2, &t2);
    ASSERT_GE(q2.size(), 1u);
    ASSERT_EQ(q1.size(), q2.size() + 2);
    ASSERT_EQ(t1.size(), t2.size() + 2);
    EXPECT_TRUE(q1[0].coeffs() == Eigen::Quaterniond::Identity().coeffs());
    EXPECT_EQ(t1[1], Eigen::Vector3d::Ones());
    for (size_t k = 0; k < q2.size(); ++k) {
        EXPECT_EQ(q1[k + 2].coeffs(), q2[k].coeffs());  // bit for bit
        EXPECT_EQ(t1[k + 2], t2[k]);
    }
}

// The lists are shared by the calls and not cleared between them, so each emptiness check also
// covers the calls before it.
TEST(DlsPnp, DegenerateInputsGiveNothing) {
    std::mt19937 rng(3);
    const Eigen::Vector4d u = randomCoefficients(rng);
    std::vector<Eigen::Quaterniond> q;
    std::vector<Eigen::Vector3d> t;
    // Fewer than three correspondences.
    Scene s = makeScene(rng, 2, 1.0);
    theia::DirectLeastSquaresPnp(s.image, s.world, u, &q, &t);
    EXPECT_TRUE(q.empty() && t.empty());
    theia::DirectLeastSquaresPnp({}, {}, u, &q, &t);
    EXPECT_TRUE(q.empty() && t.empty());
    // World list shorter than the image list.
    s = makeScene(rng, 8, 1.0);
    std::vector<Eigen::Vector3d> shortWorld(s.world.begin(), s.world.end() - 1);
    theia::DirectLeastSquaresPnp(s.image, shortWorld, u, &q, &t);
    EXPECT_TRUE(q.empty() && t.empty());
    // All rays parallel: the translation is undetermined, never a NaN candidate.
    std::vector<Eigen::Vector2d> same(8, Eigen::Vector2d(0.1, -0.2));
    // Candidates are allowed here, since rounding can hide the degeneracy; the checks ask only for
    // paired lists and finite values.
    theia::DirectLeastSquaresPnp(same, s.world, u, &q, &t);
    ASSERT_EQ(q.size(), t.size());
    for (size_t k = 0; k < q.size(); ++k) {
        EXPECT_TRUE(q[k].coeffs().allFinite());
        EXPECT_TRUE(t[k].allFinite());
    }
}

// With noise the solver's least-squares pose is close to OpenCV's iterative
// (reprojection-error) minimiser: the two differ by much less than either differs
// from the truth scale of the noise.
TEST(DlsPnp, AgreesWithOpenCvIterativeUnderNoise) {
    std::mt19937 rng(4);
    // The image points are already normalised, so the camera matrix is the identity and no
    // distortion is passed.
    const cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
    double maxGap = 0, maxError = 0, maxTranslationGap = 0;
    for (int trial = 0; trial < 50; ++trial) {
        const Scene s = makeScene(rng, 40, 2.0, 0.5);
        std::vector<Eigen::Quaterniond> q;
        std::vector<Eigen::Vector3d> t;
        theia::DirectLeastSquaresPnp(s.image, s.world, randomCoefficients(rng), &q, &t);
        ASSERT_FALSE(q.empty());
        // The global minimiser of the object-space cost among the candidates.
        size_t best = 0;
        double bestCost = std::numeric_limits<double>::infinity();
        for (size_t k = 0; k < q.size(); ++k) {
            double cost = 0;
            const Eigen::Matrix3d R = q[k].toRotationMatrix();
            for (size_t i = 0; i < s.world.size(); ++i) {
                // Unit length is needed because f * f.dot(p) is the projection of p onto the ray
                // only for a unit f.
                const Eigen::Vector3d f = s.image[i].homogeneous().normalized();
                const Eigen::Vector3d p = R * s.world[i] + t[k];
                // Squared distance of the point from its viewing ray. For f = (0, 0, 1) and p =
                // (0.3, 0.4, 5) the remainder is (0.3, 0.4, 0), which adds 0.25.
                cost += (p - f * f.dot(p)).squaredNorm();
            }
            if (cost < bestCost) bestCost = cost, best = k;
        }
        std::vector<cv::Point3d> object;
        std::vector<cv::Point2d> image;
        for (size_t i = 0; i < s.world.size(); ++i) {
            object.emplace_back(s.world[i].x(), s.world[i].y(), s.world[i].z());
            image.emplace_back(s.image[i].x(), s.image[i].y());
        }
        cv::Mat rvec, tvec;
        ASSERT_TRUE(cv::solvePnP(object, image, K, cv::noArray(), rvec, tvec, false,
                                 cv::SOLVEPNP_ITERATIVE));
        cv::Mat Rcv;
        cv::Rodrigues(rvec, Rcv);
        Eigen::Matrix3d Rocv;
        Eigen::Vector3d tocv;
        cv::cv2eigen(Rcv, Rocv);
        cv::cv2eigen(tvec, tocv);
        const Eigen::Matrix3d R = q[best].toRotationMatrix();
        // The angle of the relative rotation: zero when both agree, and independent of the axis
        // about which they differ.
        const double rotationGap = Eigen::AngleAxisd(R.transpose() * Rocv).angle();
        const double rotationError = Eigen::AngleAxisd(s.R.transpose() * Rocv).angle();
        // 0.5 px at f = 500 over 40 points: rotation errors of order 1e-3 rad.
        EXPECT_LT(rotationGap, 1e-3) << trial;
        EXPECT_LT(rotationError, 3e-3) << trial;
        EXPECT_LT((t[best] - tocv).norm(), 0.01) << trial;
        maxGap = std::max(maxGap, rotationGap);
        maxError = std::max(maxError, rotationError);
        maxTranslationGap = std::max(maxTranslationGap, (t[best] - tocv).norm());
    }
    std::printf("rotation gap to OpenCV up to %.3g rad (OpenCV error to truth up to %.3g rad), "
                "translation gap up to %.3g\n", maxGap, maxError, maxTranslationGap);
}

// The candidate of one eigenvector: the imaginary-part threshold and the depth test.
// Zero cubics leave the root unpolished.
TEST(DlsPnp, CandidateTests) {
    using theia::dls_detail::candidateFromEigenvector;
    const theia::DlsCubic zero[3] = {theia::DlsCubic::Zero(), theia::DlsCubic::Zero(), theia::DlsCubic::Zero()};
    const Eigen::Matrix<double, 3, 9> F = Eigen::Matrix<double, 3, 9>::Zero();  // t = 0
    Eigen::VectorXcd e = Eigen::VectorXcd::Zero(27);
    // The parameters are ratios to entry 0, so a leading value other than 1 also checks that the
    // scale of the eigenvector is divided out.
    e[0] = 2.0;  // s = 0: the identity rotation
    Eigen::Quaterniond q;
    Eigen::Vector3d t;
    // With the identity rotation and t = 0 the depths are the z values, 0 and 2; a depth of
    // exactly zero must pass.
    const std::vector<Eigen::Vector3d> zeroDepth = {{1, 0, 0}, {0, 1, 2}};
    ASSERT_TRUE(candidateFromEigenvector(e, F, zero, zeroDepth, 2, q, t));
    EXPECT_TRUE(q.coeffs().isApprox(Eigen::Quaterniond::Identity().coeffs()));
    EXPECT_EQ(t, Eigen::Vector3d::Zero());

    // A depth of -1e-9 is enough for rejection: the test has no tolerance.
    const std::vector<Eigen::Vector3d> behind = {{0, 0, 1}, {0, 0, -1e-9}};
    EXPECT_FALSE(candidateFromEigenvector(e, F, zero, behind, 2, q, t));
    EXPECT_TRUE(candidateFromEigenvector(e, F, zero, behind, 1, q, t));  // only the first n count

    // Imaginary parts of the ratios: below 1e-6 kept, 1e-6 or more skipped.
    for (const int index : {9, 3, 1}) {
        // The ratio is positive on purpose. With s2 = 0.1 the rotation lifts the point (1, 0, 0)
        // to a depth of 0.2 / 1.01, about 0.198; a ratio of -0.1 would put it behind the camera
        // and fail for the wrong reason.
        e[index] = std::complex<double>(0.2, 2 * 0.99e-6);  // ratio (0.1, 0.99e-6)
        EXPECT_TRUE(candidateFromEigenvector(e, F, zero, zeroDepth, 2, q, t)) << index;
        e[index] = std::complex<double>(0.2, 2 * 1e-6);
        EXPECT_FALSE(candidateFromEigenvector(e, F, zero, zeroDepth, 2, q, t)) << index;
        // Cleared so that the next pass has a single non-zero parameter and a failure points to
        // one index.
        e[index] = 0;
    }
    // A zero leading entry (root at infinity) and a non-finite translation give nothing.
    e[0] = 0;
    e[9] = 1;
    EXPECT_FALSE(candidateFromEigenvector(e, F, zero, zeroDepth, 2, q, t));
    e[0] = 1;
    e[9] = 0;
    Eigen::Matrix<double, 3, 9> nanF = F;
    // NaN survives multiplication even by zero, so one bad entry of F is enough to spoil the
    // translation.
    nanF(2, 0) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(candidateFromEigenvector(e, nanF, zero, zeroDepth, 2, q, t));
}

TEST(DlsPnp, ParallelThreadsMatchSequentialRuns) {
    std::mt19937 rng(6);
    std::vector<Scene> scenes;
    std::vector<Eigen::Vector4d> coefficients;
    for (int i = 0; i < 8; ++i) {
        scenes.push_back(makeScene(rng, 20, 2.0));
        coefficients.push_back(randomCoefficients(rng));
    }
    // Sized before the threads start, so each thread writes its own element and no outer list
    // reallocates under them.
    std::vector<std::vector<Eigen::Vector3d>> sequential(8), parallel(8);
    std::vector<Eigen::Quaterniond> q;
    for (int i = 0; i < 8; ++i)
        theia::DirectLeastSquaresPnp(scenes[i].image, scenes[i].world, coefficients[i], &q,
                                     &sequential[i]);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // The rotations go to a list local to the thread, since appending to a shared one
            // would be a data race; i is captured by value because the loop goes on changing it.
            std::vector<Eigen::Quaterniond> qi;
            theia::DirectLeastSquaresPnp(scenes[i].image, scenes[i].world, coefficients[i], &qi,
                                         &parallel[i]);
        });
    for (auto &th : threads) th.join();
    // Exact comparison, which is valid only after all joins; equal arguments must give equal bits
    // whichever thread runs them.
    EXPECT_EQ(sequential, parallel);
}

}  // namespace
