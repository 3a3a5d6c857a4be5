// Visual update: batching against one stacked dense update, and what the
// track Jacobians see.

#include "odometry/tracks/visual_update_test_support.hpp"

namespace {

// ---- batching ---------------------------------------------------------------------

odometry::Parameters batchParameters(double rowsFactor) {
    odometry::Parameters p = worldParameters();
    p.odometry.batchVisualUpdates = true;
    p.odometry.visualUpdateBatchRowsFactor = rowsFactor;
    return p;
}

struct BatchWorld : World {
    explicit BatchWorld(const odometry::Parameters &p) : World(p) {
        addGoodLandmarks();
        advance(4);
        intake();
    }
};

// Columns of H with a non-zero entry.
Eigen::Index touchedColumns(const Eigen::MatrixXd &H) {
    return (H.array() != 0.0).colwise().any().count();
}

TEST(VisualUpdate, ABatchedFrameEqualsOneStackedDenseUpdate) {
    BatchWorld batched(batchParameters(10.0));
    BatchWorld reference(batchParameters(10.0));
    batched.update();
    ASSERT_EQ(batched.ekf.updates.size(), 1u);
    // Stack the accepted tracks' rows from the gate calls.
    Eigen::Index rows = 0;
    for (const auto &t : batched.ekf.tests) rows += t.result == 0 ? t.H.rows() : 0;
    ASSERT_EQ(rows, 8 * 20);
    const int n = batched.ekf.stateSize();
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(rows, n);
    Eigen::VectorXd r(rows), z(rows);
    Eigen::Index at = 0;
    for (const auto &t : batched.ekf.tests) {
        if (t.result != 0) continue;
        // Each track's Jacobian stops at the last column it touches.
        ASSERT_LE(t.H.cols(), n);
        H.block(at, 0, t.H.rows(), t.H.cols()) = t.H;
        r.segment(at, t.H.rows()) = t.predicted;
        z.segment(at, t.H.rows()) = t.measured;
        at += t.H.rows();
    }
    // The batch went to the filter compressed: no more rows than columns it touches.
    const auto &applied = batched.ekf.updates[0];
    EXPECT_LE(applied.H.rows(), touchedColumns(H));
    EXPECT_EQ(applied.H.rows(), touchedColumns(applied.H));
    reference.ekf.update(H, r, z, 0.05 / 400.0);
    reference.ekf.symmetrizeCovariance();
    const Eigen::VectorXd &xa = batched.ekf.state();
    const Eigen::VectorXd &xb = reference.ekf.state();
    EXPECT_LE((xa - xb).norm(), 1e-9 * xb.norm());
    const Eigen::MatrixXd &Pa = batched.ekf.covariance();
    const Eigen::MatrixXd &Pb = reference.ekf.covariance();
    EXPECT_LE((Pa - Pb).norm(), 1e-9 * Pb.norm());
}

// A track's projections do not change when the world is moved or turned about
// the vertical, with the triangulated point moving along: its Jacobian must see
// nothing along the filter's unobservable directions, or every update tells
// the filter a heading and a position that nothing measured. Each way a track
// is triangulated, on poses that are not exact (the trail is perturbed).
TEST(VisualUpdate, TrackJacobiansSeeNothingAlongTheUnobservableDirections) {
    struct Case {
        const char *name;
        bool mono;
        bool linear;
    };
    for (const Case &c : {Case{"stereo points", false, false}, Case{"iterative, camera 0 alone", true, false},
                          Case{"linear, camera 0 alone", true, true}}) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p = worldParameters();
        p.odometry.linearTriangulation = c.linear;
        World w(p);
        for (int i = 0; i < 8; ++i) {
            Landmark l{Eigen::Vector3d(3.0 + 0.25 * i, -0.9 + 0.25 * i, (i % 2) ? 0.4 : -0.35)};
            l.mono = c.mono;
            w.add(l);
        }
        w.advance(4);
        w.intake();
        // Trail poses a few millimetres and milliradians off, and a velocity.
        std::mt19937 rng(11);
        std::normal_distribution<double> normal(0.0, 1.0);
        Eigen::VectorXd x = w.ekf.state();
        const EkfStateLayout &layout = w.ekf.stateLayout();
        for (int j = 0; j < 4; ++j) {
            for (int k = 0; k < 3; ++k) x[layout.trailPositionIndex(j) + k] += 0.003 * normal(rng);
            for (int k = 0; k < 4; ++k) x[layout.trailOrientationIndex(j) + k] += 0.002 * normal(rng);
            x.segment<4>(layout.trailOrientationIndex(j)).normalize();
        }
        x.segment<3>(layout.index(odometry::EkfVariable::VEL)) = Eigen::Vector3d(0.1, 0.3, -0.05);
        w.ekf.setState(x);
        w.update();
        int checked = 0;
        for (const auto &t : w.ekf.tests) {
            if (t.H.rows() == 0) continue;
            const Eigen::MatrixXd HN = t.H * t.unobservable.topRows(t.H.cols());
            for (int g = 0; g < 4; ++g) {
                const double scale = t.H.norm() * t.unobservable.col(g).norm();
                EXPECT_LT(HN.col(g).norm(), 1e-6 * scale) << "direction " << g;
            }
            ++checked;
        }
        EXPECT_GE(checked, 8);
        // The gate took its products through the factors B + F·G: they must
        // be the same H, or the gate weighs another measurement than the update.
        ASSERT_EQ(w.ekf.factored.size(), w.ekf.tests.size());
        for (std::size_t i = 0; i < w.ekf.tests.size(); ++i) {
            const Eigen::MatrixXd &H = w.ekf.tests[i].H;
            EXPECT_LE((w.ekf.factored[i] - H).lpNorm<Eigen::Infinity>(), 1e-12 * H.lpNorm<Eigen::Infinity>());
        }
    }
}

// A batch that would overflow is first compressed (two tracks' 40 rows touch
// 36 columns: current pose, time shift and four trail poses) and applied only
// when that leaves no room for the next track. The last batch is compressed
// when it has more rows than columns.
TEST(VisualUpdate, BatchesFlushWhenTheNextTrackWouldExceedMaxRows) {
    // State size 8 trail poses: 17 + 56 = 73; each track has 5 frames x 2 cameras = 20 rows.
    struct Case {
        const char *name;
        double rows;
        std::vector<Eigen::Index> rowsPerUpdate;
    };
    const Case cases[] = {{"two tracks fill a batch, compressed they leave no room", 40.0, {36, 36, 36, 40}},
                          {"two and a half tracks", 50.0, {36, 36, 36, 40}},
                          {"compressed, every track finds room", 56.0, {36}},
                          {"a track taller than a batch goes alone", 15.0, std::vector<Eigen::Index>(8, 20)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BatchWorld w(batchParameters(c.rows / 73.0));
        ASSERT_EQ(w.ekf.stateSize(), 73);
        w.update();
        ASSERT_EQ(w.ekf.updates.size(), c.rowsPerUpdate.size());
        for (std::size_t i = 0; i < c.rowsPerUpdate.size(); ++i) {
            const auto &u = w.ekf.updates[i];
            EXPECT_EQ(u.H.rows(), c.rowsPerUpdate[i]);
            EXPECT_LE(u.H.cols(), 73);
            EXPECT_EQ(touchedColumns(u.H), 36);
        }
    }
}

TEST(VisualUpdate, NonUpdateFramesBatchOnlyFilterPointTracks) {
    odometry::Parameters p = worldParameters();
    p.odometry.extraPointCount = 2;
    World w(p);
    const std::vector<int> good = w.addGoodLandmarks();
    w.advance(4);
    w.intake();
    w.update(true, true);
    // The first two accepted tracks became filter points without a filter update.
    EXPECT_EQ(w.ekf.updates.size(), 6u);
    const std::vector<int> slots = w.store.pointSlots();
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_GE(slots[0], 100);
    EXPECT_GE(slots[1], 100);
    w.finish();
    w.ekf.updates.clear();
    w.intake();
    w.update(false, true);
    // Only the two filter points, stacked into one full-width update whose
    // columns reach the point blocks.
    ASSERT_EQ(w.ekf.updates.size(), 1u);
    EXPECT_EQ(w.ekf.updates[0].H.cols(), w.ekf.stateSize());
    EXPECT_EQ(w.counts.tried, 2);
    const int column = w.ekf.extraPointIndex(0);
    EXPECT_GT(w.ekf.updates[0].H.middleCols(column, 6).norm(), 0.0);

    // Without filter points a non-update frame examines its candidates and
    // leaves them (8) without touching the filter.
    World plain(worldParameters());
    plain.addGoodLandmarks();
    plain.advance(4);
    plain.intake();
    plain.update(false);
    EXPECT_EQ(plain.totals()[8], 8);
    EXPECT_EQ(plain.counts.tried, 0);
    EXPECT_TRUE(plain.ekf.updates.empty());
}


}  // namespace
