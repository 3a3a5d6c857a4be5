// Filling an output from the filter: state fields, the trail stamped from the
// track store, and the angular velocity.

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_test_support.hpp"
#include "odometry/tracks/output.hpp"
#include "odometry/tracks/track_store.hpp"
#include "parameters/parameters.hpp"
#include "util/transform.hpp"

namespace {

using odometry::Output;

// Compares each output field with the filter or store getter it should have come from, read after
// the fill. The fill leaves both sources unchanged and copies these values without arithmetic, so
// exact equality is right even for doubles.
TEST(OutputFillFromEkf, TrailEntriesComeFromTrailPosesAndTheNextStoreEntry) {
    struct Case {
        int trailPoses;  // poses augmented into the filter's trail
        int storeAdds;   // frames added to the store beyond its first entry
    };
    // Store longer than the trail, shorter, equal, and a lone store entry.
    for (const Case c : {Case{3, 6}, Case{6, 2}, Case{4, 4}, Case{3, 0}, Case{0, 3}}) {
        SCOPED_TRACE(testing::Message() << c.trailPoses << " trail poses, " << c.storeAdds << " store adds");
        const odometry::Parameters p = odometry_test::filterParameters(8, 0, true, true);
        auto ekf = odometry::EKF::build(p);
        // The fixed seed makes the random states the same in each run, and the generator restarts
        // for every case.
        std::mt19937 rng(7);
        ekf->predict(1.0, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.8));
        ekf->setState(odometry_test::randomState(*ekf, rng));
        for (int i = 0; i < c.trailPoses; ++i) {
            ekf->predict(1.0 + 0.1 * (i + 1), Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.8));
            ekf->setState(odometry_test::randomState(*ekf, rng));
            ekf->augmentPoseTrail(-1);
        }
        odometry::TrackStore store(p);
        // Store times start at 2.0 while the filter's samples start at 1.0, so a trail entry
        // stamped with filter time would fail the time check below.
        for (int i = 0; i < c.storeAdds; ++i) store.addFrame(10 + i, 2.0 + 0.05 * i);

        Output out;
        auto trail = std::make_shared<Output::PoseTrail>(5);  // stale content is dropped
        out.fillFromEkf(*ekf, store, trail);

        EXPECT_EQ(out.poseTrail, trail);
        // The shorter side sets the length: with 6 trail poses and 3 store entries, min(6, 3 - 1)
        // = 2 entries are expected.
        const int expected = std::min(ekf->poseCount() - 1, int(store.frameCount()) - 1);
        // Fatal on mismatch, because the loop below indexes up to `expected` and the trail
        // accessors throw when out of range.
        ASSERT_EQ(out.poseTrailSize(), expected);
        for (int k = 0; k < expected; ++k) {
            EXPECT_EQ(out.poseTrailPosition(k), ekf->poseTrailPosition(k));
            EXPECT_EQ(out.poseTrailOrientation(k), ekf->poseTrailOrientation(k));
            EXPECT_EQ(out.poseTrailTime(k), store.frameTime(k + 1));
            EXPECT_EQ(out.poseTrailFrameNumber(k), store.frameNumber(k + 1));
        }
        EXPECT_EQ(out.position(), ekf->position());
        EXPECT_EQ(out.orientation(), ekf->orientation());
        EXPECT_EQ(out.velocity(), ekf->velocity());
        EXPECT_EQ(out.positionCovariance(), ekf->positionCovariance());
        EXPECT_EQ(out.velocityCovariance(), ekf->velocityCovariance());
        EXPECT_EQ(out.gyroscopeBiasMean(), ekf->gyroscopeBias());
        EXPECT_EQ(out.accelerometerBiasMean(), ekf->accelerometerBias());
        EXPECT_EQ(out.accelerometerTransformMean(), ekf->accelerometerTransform());
        EXPECT_EQ(out.gyroscopeBiasVariance(), ekf->gyroscopeBiasVariance());
        EXPECT_EQ(out.accelerometerBiasVariance(), ekf->accelerometerBiasVariance());
        EXPECT_EQ(out.accelerometerTransformVariance(), ekf->accelerometerTransformVariance());

        // Same condition as in the fill: a time step needs two store entries and a rotation needs
        // one trail pose. The cases {3, 0} and {0, 3} each lack one of them.
        if (store.frameCount() < 2 || ekf->poseCount() < 2) {
            EXPECT_EQ(out.angularVelocity, Eigen::Vector3f::Zero());
        } else {
            const double dt = store.frameTime(0) - store.frameTime(1);
            const Eigen::Vector3f w =
                util::angularVelocity(ekf->poseTrailOrientation(0), ekf->orientation(), dt).cast<float>();
            EXPECT_EQ(out.angularVelocity, w);
            // Equality alone would also hold if both sides were zero, so the rate must be non-zero
            // as well.
            EXPECT_GT(w.norm(), 0.0f);
        }
    }
}

// A null trail skips the copying loop but is still assigned, so it replaces the three-entry trail
// set beforehand.
TEST(OutputFillFromEkf, WithoutATrailVector) {
    const odometry::Parameters p = odometry_test::filterParameters(8, 0, false, false);
    auto ekf = odometry::EKF::build(p);
    odometry::TrackStore store(p);
    Output out;
    out.setPoseTrail(std::make_shared<Output::PoseTrail>(3));
    out.fillFromEkf(*ekf, store, nullptr);
    EXPECT_EQ(out.poseTrail, nullptr);
    EXPECT_EQ(out.poseTrailSize(), 0);
    // A default Output holds zeros here, so ones show that the state fields are filled without a
    // trail too.
    EXPECT_EQ(out.accelerometerTransformMean(), Eigen::Vector3d::Ones());
}

}  // namespace
