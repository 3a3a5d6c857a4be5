/*
 * Provides components that do no work for localization, loop closure, landmarks and tags, together
 * with the factories that build them. Each factory ignores its arguments and returns a new
 * stateless object, so callers get a non-null component that reports failure or leaves the map
 * alone.
 */
#include "slam/loop_closure.hpp"

namespace slam {
namespace {

class NullLocalizer : public Localizer {
public:
    bool localize(Map &, const Camera &, ReRecognition::Result &) override { return false; }
    // The clone owns its pixels, so drawing on the debug image does not alter the input.
    cv::Mat debugImage(const cv::Mat &image) override { return image.clone(); }
};

class NullLoopClosureOptimizer : public LoopClosureOptimizer {
public:
    bool optimizeLoopClosure(Map &, KeyFrame &, KeyFrame &, const util::SE3 *, const std::vector<cv::DMatch> &,
                             bool, int, DebugPublisher::CurrentLoopClosureStats &) override {
        // The statistics are left as the caller passed them, so they carry no information after
        // this call.
        return false;
    }
};

class NullLandmarkLocalizer : public LandmarkLocalizer {
public:
    bool isLocalized() const override { return false; }
    bool localize(Map &, ReRecognition::Result &) override { return false; }
    bool shouldReset(Map &) override { return false; }
};

class NullAprilTag : public AprilTag {
public:
    void detect(const tracker::FrameSet &, Map &) override {}
};

}  // namespace

// Neither reference is kept, so the component may outlive both arguments.
std::unique_ptr<Localizer> Localizer::create(ReRecognition &, const odometry::SlamParameters &) {
    return std::make_unique<NullLocalizer>();
}

std::unique_ptr<LoopClosureOptimizer> LoopClosureOptimizer::create(Deduplicator &, const odometry::Parameters &,
                                                                   DebugPublisher *) {
    return std::make_unique<NullLoopClosureOptimizer>();
}

std::unique_ptr<LandmarkLocalizer> LandmarkLocalizer::create(const odometry::SlamParameters &,
                                                             LoopClosureOptimizer &) {
    return std::make_unique<NullLandmarkLocalizer>();
}

std::unique_ptr<AprilTag> AprilTag::create(const odometry::Parameters &, DebugPublisher *) {
    return std::make_unique<NullAprilTag>();
}

}  // namespace slam
