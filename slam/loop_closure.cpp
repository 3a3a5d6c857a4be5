#include "slam/loop_closure.hpp"

namespace slam {
namespace {

class NullReRecognition : public ReRecognition {
public:
    void matchMapPointsOutsideLocalMap(const Map &, const KeyFrame &, const Camera &, bool, bool,
                                       Result &result) override {
        result.matchedKeyFrameId = 0;
        result.matches.clear();
    }
    cv::Mat debugImage(const cv::Mat &image) override { return image.clone(); }
};

}  // namespace

std::unique_ptr<ReRecognition> ReRecognition::create(const odometry::Parameters &, DebugPublisher *) {
    return std::make_unique<NullReRecognition>();
}



}  // namespace slam
