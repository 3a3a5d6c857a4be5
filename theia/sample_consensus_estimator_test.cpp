/*
 * Checks the RANSAC, PROSAC and exhaustive engines against toy problems whose right answer is
 * known beforehand. Small estimators turn a sample into candidate models and score each datum, and
 * the engine from CreateRansacVariant drives them and fills a model and a RansacSummary, which the
 * tests compare with the known inliers, run length or confidence. Settings carry a seeded
 * generator through a shared pointer, so a run repeats only when it starts from newly made
 * settings. Engines keep sampler state and buffers between Estimate calls, and the later tests
 * depend on that by running one engine several times.
 */
#include "theia/sample_consensus_estimator.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "theia/pose_estimators.hpp"
#include "theia/test_support.hpp"
#include "util/counting_new.hpp"

namespace theia {
namespace {

// Line a x + b y + c = 0 with a^2 + b^2 = 1, fitted through two points; the
// residual is the squared point-line distance.
struct Line {
    double a = 0, b = 0, c = 0;
};

class LineEstimator final : public Estimator<Eigen::Vector2d, Line> {
public:
    double SampleSize() const override { return 2.0; }
    bool EstimateModel(const std::vector<Eigen::Vector2d> &data, std::vector<Line> *models) const override {
        // Reads two entries without checking the size, so the caller must pass a full sample.
        const Eigen::Vector2d d = data[1] - data[0];
        // Two equal points give no direction, and dividing by the zero norm would put NaN into the
        // line. Returning false before the push leaves the candidate list as it was.
        if (d.norm() == 0.0) return false;
        Line line;
        // The unit normal is the direction turned by 90 degrees. For points (0,-2) and (10,5), d
        // is (10,7), so -a/b = 7/10, the slope, and c makes the first point satisfy the equation.
        line.a = -d.y() / d.norm();
        line.b = d.x() / d.norm();
        line.c = -(line.a * data[0].x() + line.b * data[0].y());
        models->push_back(line);
        return true;
    }
    double Error(const Eigen::Vector2d &p, const Line &l) const override {
        const double d = l.a * p.x() + l.b * p.y() + l.c;
        return d * d;
    }
    // Holds because Error returns a square. SignedEstimator below can return negative residuals
    // and so does not override this.
    bool NonNegativeResiduals() const override { return true; }
};

struct LineData {
    std::vector<Eigen::Vector2d> points;
    // Must stay ascending, because the tests compare it element by element with the inlier list in
    // the summary.
    std::vector<int> inliers;  // ascending
};

// `inliersFirst`: the inliers take the first indices (for PROSAC, whose data are
// sorted best first, and for the exhaustive sampler, which starts at (0,1)).
LineData makeLineData(std::mt19937 &rng, int count, double outlierRatio, bool inliersFirst) {
    std::uniform_real_distribution<double> u(-10, 10);
    std::normal_distribution<double> noise(0.0, 0.01);
    const double slope = 0.7, offset = -2.0;
    // Rounding rather than truncating keeps a product just under a whole number from losing an
    // outlier: 100 points at 0.3 give 30.
    const int numOutliers = static_cast<int>(std::lround(count * outlierRatio));
    std::vector<bool> isOutlier(static_cast<std::size_t>(count), false);
    if (inliersFirst) {
        // Outliers fill the tail: with 100 points and 30 outliers, indices 70 to 99 are off the
        // line.
        for (int i = count - numOutliers; i < count; ++i) isOutlier[static_cast<std::size_t>(i)] = true;
    } else {
        for (int i = 0; i < numOutliers; ++i) isOutlier[static_cast<std::size_t>(i)] = true;
        std::shuffle(isOutlier.begin(), isOutlier.end(), rng);
    }
    LineData d;
    for (int i = 0; i < count; ++i) {
        const double x = u(rng);
        double y = slope * x + offset;
        if (isOutlier[static_cast<std::size_t>(i)]) {
            const double away = 1.0 + std::abs(u(rng));  // at least 1 off the line
            // A vertical shift of h moves a point only h / sqrt(1 + slope^2) from the line, so the
            // factor, about 1.22 here, makes the perpendicular distance equal to `away`. Outliers
            // thus lie 1 to 11 from the line, far beyond the 0.1 that lineSettings allows.
            y += (u(rng) > 0 ? away : -away) * std::sqrt(1 + slope * slope);
        } else {
            y += noise(rng);
            d.inliers.push_back(i);
        }
        d.points.emplace_back(x, y);
    }
    return d;
}

// Each call builds a new generator with the same seed, so two runs with separately made settings
// draw the same numbers. Copies of one settings object share a generator, and a second run would
// continue its stream.
RansacSettings lineSettings() {
    RansacSettings s;
    s.rng = std::make_shared<RandomNumberGenerator>(4649);
    // LineEstimator returns squared distances, so the threshold is squared too: 0.01 stands for a
    // distance of 0.1.
    s.errorThreshold = 0.1 * 0.1;
    s.failureProbability = 1e-4;
    s.minIterations = 10;
    s.maxIterations = 1000;
    return s;
}

// Runs 18 combinations of outlier ratio, engine and scoring. The one generator continues through
// all of them, so each gets different points, and adding or reordering a case changes the data of
// those after it.
TEST(SampleConsensus, AllVariantsReturnExactlyTheInlierSet) {
    std::mt19937 rng(61);
    const LineEstimator estimator;
    for (double outlierRatio : {0.3, 0.5, 0.7}) {
        for (RansacType type : {kRansac, kProsac, kExhaustiveRansac}) {
            for (bool useMle : {false, true}) {
                RansacSettings settings = lineSettings();
                settings.useMle = useMle;
                const LineData d = makeLineData(rng, 100, outlierRatio, type != kRansac);
                auto engine = CreateRansacVariant(type, settings, estimator);
                Line line;
                RansacSummary summary;
                ASSERT_TRUE(engine->Estimate(d.points, &line, &summary));
                EXPECT_TRUE(summary.modelFound);
                EXPECT_EQ(summary.inliers, d.inliers) << "type " << type << " outliers " << outlierRatio;
                EXPECT_NEAR(-line.a / line.b, 0.7, 0.01);
                EXPECT_EQ(summary.numInputDataPoints, 100);
                const double r = static_cast<double>(summary.inliers.size()) / 100.0;
                // The chance that at least one of the drawn pairs was all inliers. With r = 0.5
                // and 10 iterations this is 1 - 0.75^10, about 0.944. The exponent 2 in r * r is
                // the line's sample size.
                EXPECT_DOUBLE_EQ(summary.confidence, 1.0 - std::pow(1.0 - r * r, summary.numIterations));
            }
        }
    }
}

TEST(SampleConsensus, IterationBoundsMatchTheWorkedValues) {
    struct Case {
        int minIterations, maxIterations;
        bool extraSampleInBound;
        double sampleSize, inlierRatio, failureProbability;
        int expected;
    };
    // Expected values follow log(failure) / log(1 - ratio^size), cut to a whole number and then
    // clamped. For size 3 and ratio 0.5 that is -9.210 / -0.1335 = 68.97, hence 68. With the extra
    // sample the power becomes 0.5^4 and the quotient 142.7, hence 142. A NaN ratio must give the
    // minimum.
    const Case cases[] = {
        {50, 500, false, 3, 0.5, 1e-4, 68},
        {50, 500, false, 3, 0.1, 1e-4, 500},     // capped at the maximum
        {50, 500, false, 3, 0.9, 1e-4, 50},      // raised to the minimum
        {50, 500, false, 3, 1.0, 1e-4, 50},      // all inliers: the minimum
        {50, 500, false, 3, 0.0, 1e-4, 500},     // no inliers: the maximum
        {50, 500, false, 3, std::nan(""), 1e-4, 50},
        {100, 100000, false, 5, 0.5, 0.01, 145},
        {100, 100000, false, 5, 0.3, 0.01, 1892},  // above the 500 of the first settings
        {100, 100000, false, 5, 0.9, 0.01, 100},   // 5 from the ratio, raised to this minimum
        {50, 500, false, 5, 0.3, 0.01, 500},
        {50, 500, true, 3, 0.5, 1e-4, 142},        // one sample more in the bound
    };
    const LineEstimator estimator;
    for (const Case &c : cases) {
        RansacSettings s;
        s.minIterations = c.minIterations;
        s.maxIterations = c.maxIterations;
        s.extraSampleInBound = c.extraSampleInBound;
        const Ransac<LineEstimator> engine(s, estimator);
        // The third argument is the logarithm of the failure probability, not the probability
        // itself.
        EXPECT_EQ(engine.ComputeMaxIterations(c.sampleSize, c.inlierRatio, std::log(c.failureProbability)), c.expected)
            << "min " << c.minIterations << " max " << c.maxIterations << " extra " << c.extraSampleInBound
            << " sample " << c.sampleSize << " ratio " << c.inlierRatio;
    }
}

// Data are numbers; each sample proposes the models listed by `proposals` (value
// of the sample's first datum plus each offset). The residual is |datum - model|.
struct Proposal {
    double value = 0;
    // Position of the candidate within its sample. Candidates of one sample share the same value,
    // so only the tag shows which of them was kept.
    int tag = 0;
};

class NumberEstimator final : public Estimator<double, Proposal> {
public:
    NumberEstimator(double sampleSize, int copies) : sampleSize_(sampleSize), copies_(copies) {}
    double SampleSize() const override { return sampleSize_; }
    bool EstimateModel(const std::vector<double> &data, std::vector<Proposal> *models) const override {
        // Only the first datum decides, so a test makes every sample fail by filling the data with
        // infinity.
        if (std::isinf(data[0])) return false;  // an unsolvable sample
        for (int k = 0; k < copies_; ++k) models->push_back({data[0], k});
        return true;
    }
    // A plain distance, not a square, so the 0.5 in numberSettings is compared in the units of the
    // data.
    double Error(const double &datum, const Proposal &model) const override { return std::abs(datum - model.value); }

private:
    double sampleSize_;
    int copies_;
};

RansacSettings numberSettings() {
    RansacSettings s;
    s.rng = std::make_shared<RandomNumberGenerator>(7);
    s.errorThreshold = 0.5;
    s.failureProbability = 1e-4;
    s.minIterations = 50;
    s.maxIterations = 500;
    return s;
}

TEST(SampleConsensus, RunLengthFollowsTheBestModel) {
    const NumberEstimator estimator(3.0, 1);
    struct Case {
        int zeros, ones;
        bool extra;
        int iterations;
    };
    // Half zeros: r = 0.5 -> 68 (142 with the extra sample); 90 % zeros -> 50 (the
    // lower clamp); all equal -> r = 1 -> minIterations.
    const Case kCases[] = {{50, 50, false, 68}, {50, 50, true, 142}, {90, 10, false, 50}, {100, 0, false, 50}};
    for (const Case &c : kCases) {
        RansacSettings s = numberSettings();
        s.extraSampleInBound = c.extra;
        std::vector<double> data(static_cast<std::size_t>(c.zeros), 0.0);
        data.insert(data.end(), static_cast<std::size_t>(c.ones), 100.0);
        // A first sample from the zeros guarantees r = zeros / n from the start.
        auto engine = CreateRansacVariant(kProsac, s, estimator);
        Proposal p;
        RansacSummary summary;
        ASSERT_TRUE(engine->Estimate(data, &p, &summary));
        EXPECT_EQ(summary.numIterations, c.iterations) << c.zeros << " " << c.extra;
        // With 50 zeros and 50 hundreds, a later proposal of 100 ties at 50 inliers. The zero must
        // survive because it came first.
        EXPECT_EQ(p.value, 0.0);
    }
}

TEST(SampleConsensus, NoModelIsNeverScored) {
    const NumberEstimator estimator(2.0, 1);
    const std::vector<double> unsolvable(10, INFINITY);
    // Recognisable values that show whether Estimate wrote to the model although it found none.
    const Proposal untouched{42.0, 9};

    // Every sample fails: iterations count, nothing is written or scored.
    {
        const RansacSettings s = numberSettings();
        auto engine = CreateRansacVariant(kRansac, s, estimator);
        Proposal p = untouched;
        RansacSummary summary;
        // Left over from an imagined earlier run, to check that Estimate clears the list even when
        // no model is found.
        summary.inliers = {1, 2, 3};
        // Estimate returns true here: the input was acceptable and the run took place. Whether a
        // model came out is told by modelFound alone, so callers must check both.
        ASSERT_TRUE(engine->Estimate(unsolvable, &p, &summary));
        EXPECT_FALSE(summary.modelFound);
        EXPECT_EQ(summary.numIterations, 500);
        EXPECT_TRUE(summary.inliers.empty());
        EXPECT_EQ(summary.confidence, 0.0);
        EXPECT_EQ(p.value, 42.0);
    }
    // maxIterations 0: no sample at all.
    {
        RansacSettings s = numberSettings();
        // The minimum is still 50, so this also fixes that the maximum wins when the two conflict.
        s.maxIterations = 0;
        auto engine = CreateRansacVariant(kRansac, s, estimator);
        Proposal p = untouched;
        RansacSummary summary;
        ASSERT_TRUE(engine->Estimate(std::vector<double>(10, 1.0), &p, &summary));
        EXPECT_FALSE(summary.modelFound);
        EXPECT_EQ(summary.numIterations, 0);
        EXPECT_EQ(summary.confidence, 0.0);
        EXPECT_TRUE(summary.inliers.empty());
        EXPECT_EQ(p.tag, 9);
    }
    // A NaN cost never wins (an MLE threshold of NaN makes every cost NaN).
    {
        RansacSettings s = numberSettings();
        s.useMle = true;
        s.errorThreshold = std::nan("");
        auto engine = CreateRansacVariant(kRansac, s, estimator);
        Proposal p = untouched;
        RansacSummary summary;
        ASSERT_TRUE(engine->Estimate(std::vector<double>(10, 1.0), &p, &summary));
        EXPECT_FALSE(summary.modelFound);
        EXPECT_EQ(p.value, 42.0);
    }
}

TEST(SampleConsensus, TiesKeepTheFirstCandidateAndTypeTwoIsRansac) {
    const NumberEstimator estimator(2.0, 3);  // three equal candidates per sample
    const RansacSettings s = numberSettings();
    // All data are equal, so every candidate of every sample fits equally well. Any tag but 0
    // would mean that a later equal candidate replaced the first.
    std::vector<double> data(20, 0.0);
    auto engine = CreateRansacVariant(kRansac, s, estimator);
    Proposal p;
    RansacSummary summary;
    ASSERT_TRUE(engine->Estimate(data, &p, &summary));
    EXPECT_EQ(p.tag, 0);

    // Type 2 (and any unknown type) is plain RANSAC: same seed, same run.
    std::mt19937 rng(62);
    const LineEstimator lines;
    const LineData d = makeLineData(rng, 60, 0.5, false);
    RansacSummary a, b;
    Line la, lb;
    {
        const RansacSettings settings = lineSettings();
        ASSERT_TRUE(CreateRansacVariant(kRansac, settings, lines)->Estimate(d.points, &la, &a));
    }
    {
        // Made anew instead of reusing the settings above, whose generator has already advanced.
        // Only a fresh seed lets the runs match exactly, down to the equal c values.
        const RansacSettings settings = lineSettings();
        ASSERT_TRUE(CreateRansacVariant(2, settings, lines)->Estimate(d.points, &lb, &b));
    }
    EXPECT_EQ(a.numIterations, b.numIterations);
    EXPECT_EQ(a.inliers, b.inliers);
    EXPECT_EQ(la.c, lb.c);
}

// Models are the values of the data; a datum below -50 scores -value, any
// other its distance to the value. On 16 ones, 16 twos and 16 data of -100 the
// two wins under MLE (threshold 0.5) at cost 8 - 32 = -24, the one costs
// 8 - 16 = -8: after the one the two's first 16 terms already sum to 8, and
// only its negative terms further on make it the cheapest. Scoring that stops
// on a running sum must not stop while terms can be negative.
class SignedEstimator final : public Estimator<double, Proposal> {
public:
    double SampleSize() const override { return 1.0; }
    bool EstimateModel(const std::vector<double> &data, std::vector<Proposal> *models) const override {
        models->push_back({data[0], 0});
        return true;
    }
    double Error(const double &datum, const Proposal &model) const override {
        // Under MLE a proposal of -100 is the dearest: its residual is 100 on the data of -100 and
        // about as large elsewhere, so all 48 terms are capped at 0.5 and sum to 24.
        return datum < -50.0 ? -model.value : std::abs(datum - model.value);
    }
};

TEST(SampleConsensus, NegativeTermsAreScoredWhole) {
    const SignedEstimator estimator;
    std::vector<double> data(16, 1.0);
    data.insert(data.end(), 16, 2.0);
    data.insert(data.end(), 16, -100.0);
    // Different seeds change the order in which the values are proposed, so the two is also met
    // after the one has set the best cost.
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        RansacSettings s = numberSettings();
        s.rng = std::make_shared<RandomNumberGenerator>(seed);
        s.useMle = true;
        // Equal bounds fix the run at 60 draws. A two is missed by all of them with probability
        // (2/3)^60, about 3e-11.
        s.minIterations = s.maxIterations = 60;
        auto engine = CreateRansacVariant(kRansac, s, estimator);
        Proposal p;
        RansacSummary summary;
        ASSERT_TRUE(engine->Estimate(data, &p, &summary));
        EXPECT_EQ(p.value, 2.0) << "seed " << seed;
        // The 16 twos have residual 0 and the 16 data of -100 have residual -2, both under 0.5,
        // while the ones are at distance 1.
        EXPECT_EQ(summary.inliers.size(), 32u) << "seed " << seed;
    }
}

TEST(SampleConsensus, TooFewDataAreRefused) {
    const LineEstimator lines;
    const NumberEstimator triples(3.0, 1);
    const RansacSettings s = numberSettings();
    for (RansacType type : {kRansac, kProsac, kExhaustiveRansac}) {
        auto engine = CreateRansacVariant(type, s, lines);
        Line l;
        RansacSummary summary;
        summary.inliers = {5};
        EXPECT_FALSE(engine->Estimate({Eigen::Vector2d(1, 2)}, &l, &summary)) << type;
        EXPECT_TRUE(summary.inliers.empty());
        EXPECT_FALSE(engine->Estimate({}, &l, &summary)) << type;
    }
    for (RansacType type : {kRansac, kProsac}) {
        auto engine = CreateRansacVariant(type, s, triples);
        Proposal p;
        RansacSummary summary;
        EXPECT_FALSE(engine->Estimate({1.0, 2.0}, &p, &summary));
        // Exactly the sample size is enough, and an engine that has just refused a set must still
        // accept a valid one.
        EXPECT_TRUE(engine->Estimate({1.0, 2.0, 3.0}, &p, &summary));
    }
    // The exhaustive sampler draws pairs: an estimator of sample size 3 is refused
    // instead of reading past its two-datum sample.
    auto engine = CreateRansacVariant(kExhaustiveRansac, s, triples);
    Proposal p;
    RansacSummary summary;
    // Four data would suffice for a triple, so this refusal comes from the sample size and not
    // from the count.
    EXPECT_FALSE(engine->Estimate({1.0, 2.0, 3.0, 4.0}, &p, &summary));
}

TEST(SampleConsensus, ExhaustiveRunOnFewerDataStaysInRange) {
    const LineEstimator lines;
    RansacSettings s = lineSettings();
    // Seven samples on ten points use the pairs (0,1) to (0,7). On three points the sampler cycles
    // through (0,1), (0,2) and (1,2), so the second run also tests the wrap-around.
    s.maxIterations = 7;
    s.minIterations = 7;
    std::mt19937 rng(63);
    auto engine = CreateRansacVariant(kExhaustiveRansac, s, lines);
    Line l;
    RansacSummary summary;
    const LineData big = makeLineData(rng, 10, 0.0, true);
    ASSERT_TRUE(engine->Estimate(big.points, &l, &summary));
    const LineData small = makeLineData(rng, 3, 0.0, true);  // the kept pair (0,8) does not fit
    ASSERT_TRUE(engine->Estimate(small.points, &l, &summary));
    EXPECT_EQ(summary.inliers, (std::vector<int>{0, 1, 2}));
}

TEST(SampleConsensus, SecondRunOnSameSizeDataDoesNotAllocate) {
    std::mt19937 rng(64);
    const LineEstimator lines;
    for (RansacType type : {kRansac, kProsac, kExhaustiveRansac}) {
        RansacSettings s = lineSettings();
        // MLE scoring is tried with PROSAC and refinement with the exhaustive engine, so both
        // options are covered without running every combination.
        s.useMle = type == kProsac;
        s.refineFinalModel = type == kExhaustiveRansac;
        auto engine = CreateRansacVariant(type, s, lines);
        const LineData first = makeLineData(rng, 200, 0.4, type != kRansac);
        // Built before the counter is read, so its own allocations are not counted. Both sets have
        // 200 points and 120 inliers, so buffers sized by the first run, including those in the
        // reused summary, fit the second.
        const LineData second = makeLineData(rng, 200, 0.4, type != kRansac);
        Line l;
        RansacSummary summary;
        ASSERT_TRUE(engine->Estimate(first.points, &l, &summary));
        const std::size_t before = util_test::allocationsOnThisThread();
        // The result goes into a plain bool so that no assertion code runs between the two counter
        // readings.
        const bool ok = engine->Estimate(second.points, &l, &summary);
        const std::size_t allocations = util_test::allocationsOnThisThread() - before;
        ASSERT_TRUE(ok);
        EXPECT_EQ(allocations, 0u) << "type " << type;
        EXPECT_EQ(summary.inliers, second.inliers);
    }
}

TEST(SampleConsensus, ReusablePoseEstimatorDoesNotAllocateInSteadyState) {
    std::mt19937 rng(65);
    std::vector<std::vector<FeatureCorrespondence2D3D>> scenes(3);
    for (auto &scene : scenes) {
        const Eigen::Matrix3d r = test::randomRotation(rng);
        const Eigen::Vector3d t(0.1, -0.2, 0.3);
        for (int i = 0; i < 150; ++i) {
            FeatureCorrespondence2D3D c;
            c.worldPoint = test::pointInView(rng, r, t);
            // The first 50 features are random and unrelated to their world points; the other 100
            // are exact projections, which gives the 100 inliers expected below.
            c.feature = i < 50 ? test::uniformVector2(rng, -0.8, 0.8) : test::project(r, t, c.worldPoint);
            scene.push_back(c);
        }
    }
    for (bool refine : {false, true}) {
        RansacSettings s = lineSettings();
        s.errorThreshold = 1e-6;
        s.refineFinalModel = refine;
        auto estimator = ReusableCalibratedAbsolutePoseEstimator::Create(s, kRansac);
        CalibratedAbsolutePose pose;
        RansacSummary summary;
        ASSERT_TRUE(estimator->Estimate(scenes[0], &pose, &summary));
        // Two different scenes are run before counting, and only the third run has to be free of
        // allocations.
        ASSERT_TRUE(estimator->Estimate(scenes[1], &pose, &summary));
        const std::size_t before = util_test::allocationsOnThisThread();
        const bool ok = estimator->Estimate(scenes[2], &pose, &summary);
        const std::size_t allocations = util_test::allocationsOnThisThread() - before;
        ASSERT_TRUE(ok);
        EXPECT_EQ(allocations, 0u) << "refine " << refine;
        EXPECT_EQ(summary.inliers.size(), 100u);
    }
}

}  // namespace
}  // namespace theia
