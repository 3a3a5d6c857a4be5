#include "theia/three_point_pose.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>
#include <Eigen/Geometry>

#include "theia/test_support.hpp"

namespace theia {
namespace {

using test::pointInView;
using test::project;
using test::randomRotation;
using test::uniform;
using test::uniformVector3;

struct P3PScene {
    Eigen::Matrix3d r;
    Eigen::Vector3d t;
    Eigen::Vector2d image[3];
    Eigen::Vector3d world[3];
};

P3PScene randomP3PScene(std::mt19937 &rng) {
    P3PScene s;
    s.r = randomRotation(rng);
    s.t = uniformVector3(rng, -2, 2);
    for (int i = 0; i < 3; ++i) {
        s.world[i] = pointInView(rng, s.r, s.t);
        s.image[i] = project(s.r, s.t, s.world[i]);
    }
    return s;
}

// Smallest pose error among the candidates: max of the rotation (Frobenius) and
// translation differences.
double bestError(const P3PScene &s, const std::vector<Eigen::Matrix3d> &rs, const std::vector<Eigen::Vector3d> &ts) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < rs.size(); ++k) {
        const double e = std::max((rs[k] - s.r).norm(), (ts[k] - s.t).norm() / std::max(1.0, s.t.norm()));
        if (e < best) best = e;
    }
    return best;
}

TEST(ThreePointPose, RecoversTruePoseInRandomScenes) {
    std::mt19937 rng(11);
    const int kScenes = 10000;
    int within1e9 = 0;
    double worst = 0.0;
    std::vector<double> ours, opencv;
    std::vector<Eigen::Matrix3d> rs;
    std::vector<Eigen::Vector3d> ts;
    for (int n = 0; n < kScenes; ++n) {
        const P3PScene s = randomP3PScene(rng);
        ASSERT_TRUE(ThreePointPose(s.image, s.world, &rs, &ts));
        ASSERT_EQ(rs.size(), ts.size());
        ASSERT_LE(rs.size(), 4u);
        const double e = bestError(s, rs, ts);
        if (e < 1e-9) ++within1e9;
        worst = std::max(worst, e);
        ours.push_back(e);
        if (n < 1000) {
            // OpenCV's P3P as a cross-check of the error level.
            std::vector<cv::Point3d> objectPoints;
            std::vector<cv::Point2d> imagePoints;
            for (int i = 0; i < 3; ++i) {
                objectPoints.emplace_back(s.world[i].x(), s.world[i].y(), s.world[i].z());
                imagePoints.emplace_back(s.image[i].x(), s.image[i].y());
            }
            std::vector<cv::Mat> rvecs, tvecs;
            cv::solveP3P(objectPoints, imagePoints, cv::Mat::eye(3, 3, CV_64F), cv::Mat(), rvecs, tvecs,
                         cv::SOLVEPNP_P3P);
            std::vector<Eigen::Matrix3d> cvRs;
            std::vector<Eigen::Vector3d> cvTs;
            for (std::size_t k = 0; k < rvecs.size(); ++k) {
                cv::Mat rm;
                cv::Rodrigues(rvecs[k], rm);
                Eigen::Matrix3d r;
                Eigen::Vector3d t;
                cv::cv2eigen(rm, r);
                cv::cv2eigen(tvecs[k], t);
                cvRs.push_back(r);
                cvTs.push_back(t);
            }
            opencv.push_back(bestError(s, cvRs, cvTs));
        }
    }
    EXPECT_GE(within1e9, kScenes * 999 / 1000);
    // The worst of 10,000 random scenes is the tail of a few near-degenerate
    // ones and moves with the rounding: measured 3.8e-8 with products rounded
    // one by one, 1.16e-7 built for x86-64-v3 (fused multiply-adds), the
    // share within 1e-9 above being 9994 and 9993. The bound holds the tail
    // an order above both.
    EXPECT_LT(worst, 1e-6);
    std::nth_element(ours.begin(), ours.begin() + 500, ours.begin() + 1000);
    std::nth_element(opencv.begin(), opencv.begin() + 500, opencv.end());
    EXPECT_LE(ours[500], opencv[500]);
    std::printf("median pose error: ours %.3g, OpenCV P3P %.3g; within 1e-9: %d of %d; worst %.3g\n", ours[500], opencv[500], within1e9, kScenes, worst);
}

TEST(ThreePointPose, CandidatesMapWorldPointsOntoTheirImagePoints) {
    // Every finite candidate that is the true pose reprojects all three points;
    // this also covers the internal swap of the first two correspondences.
    std::mt19937 rng(3);
    int swapped = 0;
    for (int n = 0; n < 200; ++n) {
        const P3PScene s = randomP3PScene(rng);
        const Eigen::Vector3d f0 = s.image[0].homogeneous().normalized();
        const Eigen::Vector3d f1 = s.image[1].homogeneous().normalized();
        const Eigen::Vector3d f2 = s.image[2].homogeneous().normalized();
        if (f0.cross(f1).normalized().dot(f2) > 0.0) ++swapped;
        std::vector<Eigen::Matrix3d> rs;
        std::vector<Eigen::Vector3d> ts;
        ASSERT_TRUE(ThreePointPose(s.image, s.world, &rs, &ts));
        int reprojecting = 0;
        for (std::size_t k = 0; k < rs.size(); ++k) {
            if (!rs[k].allFinite()) continue;
            EXPECT_NEAR((rs[k].transpose() * rs[k] - Eigen::Matrix3d::Identity()).norm(), 0.0, 1e-9);
            double err = 0.0;
            for (int i = 0; i < 3; ++i) err = std::max(err, (project(rs[k], ts[k], s.world[i]) - s.image[i]).norm());
            if (err < 1e-9) ++reprojecting;
        }
        EXPECT_GE(reprojecting, 1);
    }
    EXPECT_GT(swapped, 20);
    EXPECT_LT(swapped, 180);
}

// Scenes built towards the solver's weak spots, each solved exactly: the true
// pose is among the candidates to the case's bound, and every finite candidate is
// a rotation.
TEST(ThreePointPose, NearDegenerateScenesKeepTheTruePose) {
    // Camera looking from `centre` at `target` (z axis), rolled by `roll`.
    auto lookAt = [](const Eigen::Vector3d &centre, const Eigen::Vector3d &target, double roll, P3PScene *s) {
        const Eigen::Vector3d z = (target - centre).normalized();
        Eigen::Vector3d x = z.unitOrthogonal();
        x = Eigen::AngleAxisd(roll, z) * x;
        const Eigen::Vector3d y = z.cross(x);
        s->r.row(0) = x.transpose();
        s->r.row(1) = y.transpose();
        s->r.row(2) = z.transpose();
        s->t = -s->r * centre;
    };
    struct Case {
        const char *name;
        double bound;  // on bestError
        std::function<P3PScene(std::mt19937 &)> make;
    };
    const Case cases[] = {
        {"points within 1.5 mm of one line (1 m apart)", 1e-7,
         [&](std::mt19937 &rng) {
             P3PScene s;
             // Several draws for one call are made first, last argument first: a fixed
             // order, the same for every compiler.
             const double by = uniform(rng, -1, 1), bx = uniform(rng, -1, 1);
             const Eigen::Vector3d base(bx, by, 0.0);
             const Eigen::Vector3d dir = uniformVector3(rng, -1, 1).normalized();
             const Eigen::Vector3d off = dir.unitOrthogonal() * 1.5e-3;
             s.world[0] = base;
             s.world[1] = base + dir;
             s.world[2] = base + 0.5 * dir + off;
             const double roll = uniform(rng, -3, 3), vy = uniform(rng, -1, 1), vx = uniform(rng, -1, 1);
             lookAt(base + 0.5 * dir + 4.0 * Eigen::Vector3d(vx, vy, 1.0).normalized(), base + 0.5 * dir, roll, &s);
             return s;
         }},
        {"camera 1 cm from the plane of the points", 1e-7,
         [&](std::mt19937 &rng) {
             P3PScene s;
             for (int i = 0; i < 3; ++i) {
                 const double y = uniform(rng, -1, 1), x = uniform(rng, -1, 1);
                 s.world[i] = Eigen::Vector3d(x, y, 0.0);
             }
             const Eigen::Vector3d centroid = (s.world[0] + s.world[1] + s.world[2]) / 3.0;
             const double angle = uniform(rng, 0, 6.28);
             lookAt(centroid + Eigen::Vector3d(4.0 * std::cos(angle), 4.0 * std::sin(angle), 0.01), centroid,
                    uniform(rng, -3, 3), &s);
             return s;
         }},
        // The pose itself is ill-conditioned here (a 1 m triangle seen from 200 m): a
        // companion-matrix eigenvalue root finder gives the same 2.2e-7 on these scenes.
        {"far points: 1 m triangle at 200 m", 1e-6,
         [&](std::mt19937 &rng) {
             P3PScene s;
             s.r = randomRotation(rng);
             s.t = uniformVector3(rng, -2, 2);
             for (int i = 0; i < 3; ++i) s.world[i] = pointInView(rng, s.r, s.t, 199.5, 200.5, 0.0025);
             return s;
         }},
        {"wide angle: rays up to 70 degrees apart", 1e-9,
         [&](std::mt19937 &rng) {
             P3PScene s;
             s.r = randomRotation(rng);
             s.t = uniformVector3(rng, -2, 2);
             for (int i = 0; i < 3; ++i) s.world[i] = pointInView(rng, s.r, s.t, 1.0, 3.0, 1.4);
             return s;
         }},
        {"camera on the axis of an equilateral triangle", 1e-9,
         [&](std::mt19937 &rng) {
             P3PScene s;
             for (int i = 0; i < 3; ++i) {
                 const double a = 2.0943951023931953 * i;
                 s.world[i] = Eigen::Vector3d(std::cos(a), std::sin(a), 0.0);
             }
             const double roll = uniform(rng, -3, 3), cz = uniform(rng, 0.5, 4.0), cy = uniform(rng, -0.01, 0.01),
                          cx = uniform(rng, -0.01, 0.01);
             lookAt(Eigen::Vector3d(cx, cy, cz), Eigen::Vector3d::Zero(), roll, &s);
             return s;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(31);
        double worst = 0.0;
        for (int n = 0; n < 300; ++n) {
            P3PScene s = c.make(rng);
            for (int i = 0; i < 3; ++i) {
                ASSERT_GT((s.r * s.world[i] + s.t).z(), 0.0);
                s.image[i] = project(s.r, s.t, s.world[i]);
            }
            std::vector<Eigen::Matrix3d> rs;
            std::vector<Eigen::Vector3d> ts;
            ASSERT_TRUE(ThreePointPose(s.image, s.world, &rs, &ts));
            for (const Eigen::Matrix3d &r : rs) {
                if (r.allFinite()) {
                    EXPECT_NEAR((r.transpose() * r - Eigen::Matrix3d::Identity()).norm(), 0.0, 1e-9);
                }
            }
            worst = std::max(worst, bestError(s, rs, ts));
        }
        EXPECT_LT(worst, c.bound);
        std::printf("%-48s worst pose error %.3g\n", c.name, worst);
    }
}

// Scenes with more than one exact pose: every exact candidate reprojects the three
// points in front of the camera, and the true pose is one of them.
TEST(ThreePointPose, ScenesWithSeveralExactPosesReturnThemAll) {
    std::mt19937 rng(41);
    int several = 0, four = 0, within1e9 = 0;
    for (int n = 0; n < 3000; ++n) {
        const P3PScene s = randomP3PScene(rng);
        std::vector<Eigen::Matrix3d> rs;
        std::vector<Eigen::Vector3d> ts;
        ASSERT_TRUE(ThreePointPose(s.image, s.world, &rs, &ts));
        std::vector<std::size_t> exact;
        for (std::size_t k = 0; k < rs.size(); ++k) {
            if (!rs[k].allFinite()) continue;
            bool reprojects = true;
            for (int i = 0; i < 3; ++i) {
                reprojects = reprojects && (rs[k] * s.world[i] + ts[k]).z() > 0.0 &&
                             (project(rs[k], ts[k], s.world[i]) - s.image[i]).norm() < 1e-9;
            }
            bool distinct = true;
            for (std::size_t e : exact) distinct = distinct && (rs[e] - rs[k]).norm() > 1e-6;
            if (reprojects && distinct) exact.push_back(k);
        }
        if (exact.size() >= 2) {
            ++several;
            if (exact.size() == 4) ++four;
            const double e = bestError(s, rs, ts);
            if (e < 1e-9) ++within1e9;
            EXPECT_LT(e, 1e-7);
        }
    }
    EXPECT_GT(several, 100);
    EXPECT_GT(four, 50);
    // Closer roots cost digits: a few of these scenes land between 1e-9 and 1e-8.
    EXPECT_GE(within1e9, several * 995 / 1000);
    std::printf("scenes with 2+ exact poses: %d of 3000 (four: %d), true pose within 1e-9 in %d\n", several, four,
                within1e9);
}

TEST(ThreePointPose, CollinearWorldPointsFailAndKeepOutputs) {
    const Eigen::Vector2d image[3] = {{0.1, 0.2}, {-0.3, 0.1}, {0.2, -0.2}};
    const Eigen::Vector3d cases[][3] = {
        {{0, 0, 5}, {1, 0, 5}, {2, 0, 5}},          // exactly on one line
        {{0, 0, 5}, {1, 0, 5}, {2, 0.00099, 5}},    // |a x c|^2 = 9.8e-7 < 1e-6
    };
    for (const auto &world : cases) {
        std::vector<Eigen::Matrix3d> rs(2, Eigen::Matrix3d::Constant(7.0));
        std::vector<Eigen::Vector3d> ts(5, Eigen::Vector3d::Constant(7.0));
        EXPECT_FALSE(ThreePointPose(image, world, &rs, &ts));
        EXPECT_EQ(rs.size(), 2u);
        EXPECT_EQ(ts.size(), 5u);
        EXPECT_EQ(rs[0](0, 0), 7.0);
    }
    // Just above the bound: solved.
    const Eigen::Vector3d world[3] = {{0, 0, 5}, {1, 0, 5}, {2, 0.00101, 5}};
    std::vector<Eigen::Matrix3d> rs;
    std::vector<Eigen::Vector3d> ts;
    EXPECT_TRUE(ThreePointPose(image, world, &rs, &ts));
}

TEST(ThreePointPose, TruncatesLargerOldOutputs) {
    std::mt19937 rng(5);
    const P3PScene s = randomP3PScene(rng);
    std::vector<Eigen::Matrix3d> rs(9, Eigen::Matrix3d::Zero());
    std::vector<Eigen::Vector3d> ts(9, Eigen::Vector3d::Zero());
    ASSERT_TRUE(ThreePointPose(s.image, s.world, &rs, &ts));
    EXPECT_EQ(rs.size(), 4u);
    EXPECT_EQ(ts.size(), 4u);
    EXPECT_LT(bestError(s, rs, ts), 1e-9);
}

TEST(ThreePointPose, ComplexRootsGivePairedOrNaNCandidates) {
    // Over many scenes, complex root pairs show up as two identical candidates
    // (same real part) or as NaN candidates when |cos| > 1; the true pose is
    // still found among the finite ones.
    std::mt19937 rng(21);
    int identicalPairs = 0, nanCandidates = 0;
    for (int n = 0; n < 2000; ++n) {
        const P3PScene s = randomP3PScene(rng);
        std::vector<Eigen::Matrix3d> rs;
        std::vector<Eigen::Vector3d> ts;
        ASSERT_TRUE(ThreePointPose(s.image, s.world, &rs, &ts));
        ASSERT_EQ(rs.size(), 4u);
        for (std::size_t a = 0; a < 4; ++a) {
            if (!rs[a].allFinite()) {
                ++nanCandidates;
                continue;
            }
            for (std::size_t b = a + 1; b < 4; ++b) {
                if (rs[b].allFinite() && rs[a] == rs[b] && ts[a] == ts[b]) ++identicalPairs;
            }
        }
        EXPECT_LT(bestError(s, rs, ts), 1e-7);
    }
    EXPECT_GT(identicalPairs, 0);
    EXPECT_GT(nanCandidates, 0);
}

TEST(ThreePointPose, ThreadsMatchSequentialRuns) {
    std::mt19937 rng(8);
    std::vector<P3PScene> scenes;
    for (int n = 0; n < 400; ++n) scenes.push_back(randomP3PScene(rng));
    auto solveAll = [&](std::size_t begin, std::size_t end, std::vector<std::vector<Eigen::Matrix3d>> *out) {
        std::vector<Eigen::Vector3d> ts;
        for (std::size_t i = begin; i < end; ++i) ThreePointPose(scenes[i].image, scenes[i].world, &(*out)[i], &ts);
    };
    std::vector<std::vector<Eigen::Matrix3d>> sequential(scenes.size()), parallel(scenes.size());
    solveAll(0, scenes.size(), &sequential);
    std::thread a(solveAll, 0, 200, &parallel);
    std::thread b(solveAll, 200, 400, &parallel);
    a.join();
    b.join();
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        ASSERT_EQ(sequential[i].size(), parallel[i].size());
        for (std::size_t k = 0; k < sequential[i].size(); ++k) {
            // Bitwise equal, NaN included.
            EXPECT_EQ(0, std::memcmp(sequential[i][k].data(), parallel[i][k].data(), sizeof(Eigen::Matrix3d)));
        }
    }
}

}  // namespace
}  // namespace theia
