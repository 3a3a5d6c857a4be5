/*
 * Decides whether a frame set shows something new or only repeats the one before it. Images are
 * compared directly when the current set has its first one, otherwise through pyramids of the
 * effective frames. The previous set and the last accepted time carry over between calls, so sets
 * must be passed in order of arrival.
 */
#include "odometry/session/duplicate_frame_check.hpp"

#include <cstddef>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/image.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/image_pyramid.hpp"

namespace odometry {
namespace {

/// Longest run of frame time skipped as repeats.
constexpr double kMaxSkippedTime = 0.1;

class DuplicateFrameCheckImplementation final : public DuplicateFrameCheck {
public:
    explicit DuplicateFrameCheckImplementation(const Parameters &parameters)
        : threshold_(parameters.tracker.duplicateFrameThreshold),
          pyramidFactory_(tracker::ImagePyramid::Factory::build(parameters.tracker)) {}

    bool isNew(std::shared_ptr<tracker::FrameSet> current) override {
        bool answer = true;
        if (previous_ && current) answer = differs(*previous_, *current);
        // Stored even when the set is a repeat, so the next comparison is with the immediate
        // predecessor, not the last accepted set. A null set counts as new, and so does the one
        // after it.
        previous_ = current;
        const double t = current ? current->time : 0.0;
        if (answer) {
            lastAcceptedTime_ = t;
        } else if (t - lastAcceptedTime_ > kMaxSkippedTime) {
            // Ends a long run of repeats: after acceptance at 1.00, identical sets at 1.03, 1.06
            // and 1.09 are skipped, but 1.12 passes because 0.12 exceeds 0.1.
            lastAcceptedTime_ = t;
            answer = true;
        }
        return answer;
    }

private:
    // One matching camera makes the whole set a repeat. Pairs lacking an image or bitmap are
    // passed over, and if no pair can be compared the set is new.
    bool differs(const tracker::FrameSet &previous, const tracker::FrameSet &current) {
        if (current.images[0]) {
            for (std::size_t i = 0; i < 2; ++i) {
                if (previous.images[i] && current.images[i] && !current.images[i]->differsFrom(*previous.images[i])) {
                    return false;
                }
            }
            return true;
        }
        if (!current.hasEffectiveFrames()) return true;
        previous.getEffectiveFrames(previousFrames_);
        current.getEffectiveFrames(currentFrames_);
        // A change of camera count is a new frame set whatever the images show.
        if (previousFrames_.size() != currentFrames_.size()) return true;
        for (std::size_t i = 0; i < currentFrames_.size(); ++i) {
            tracker::Frame *a = previousFrames_[i];
            tracker::Frame *b = currentFrames_[i];
            if (!a || !b || !a->bitmap || !b->bitmap) continue;
            a->ensureBitmap(*pyramidFactory_);
            b->ensureBitmap(*pyramidFactory_);
            if (!tracker::imagePyramidsDiffer(a->pyramid->levels(), b->pyramid->levels(), threshold_)) {
                return false;
            }
        }
        return true;
    }

    const double threshold_;
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramidFactory_;
    std::shared_ptr<tracker::FrameSet> previous_;
    double lastAcceptedTime_ = 0.0;
    std::vector<tracker::Frame *> previousFrames_;
    std::vector<tracker::Frame *> currentFrames_;
};

}  // namespace

std::unique_ptr<DuplicateFrameCheck> DuplicateFrameCheck::build(const Parameters &parameters) {
    return std::make_unique<DuplicateFrameCheckImplementation>(parameters);
}

}  // namespace odometry
