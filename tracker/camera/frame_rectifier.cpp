/*
 * Plans from one sample frame set which camera images get an undistorted or rectified copy, then
 * applies that plan to later sets. The constructor picks at most one image or one stereo pair and
 * reserves an undistorter slot for each picked image. rectify walks the pair and the slots in the
 * same order and fills derived frames behind the inputs. Positions are tied to the first set, so
 * later sets have to keep its frame order.
 */
#include "tracker/camera/frame_rectifier.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "parameters/parameters.hpp"
#include "tracker/camera/stereo_rectifier.hpp"
#include "tracker/camera/undistorter.hpp"
#include "util/checked.hpp"

namespace tracker {

FrameRectifier::~FrameRectifier() = default;

namespace {

// The frame at `index` with the bitmap and camera that rectification needs.
const Frame &rectifiableFrame(const FrameSet &frameSet, int index) {
    // Callers skip the -1 placeholder before coming here, since the cast would turn it into a huge
    // position.
    const Frame &frame = *util::at(frameSet.frames, std::size_t(index));
    if (!frame.bitmap || !frame.camera) {
        throw std::out_of_range("frame " + std::to_string(index) + " has no bitmap or camera to rectify");
    }
    return frame;
}

class FrameRectifierImpl final : public FrameRectifier {
public:
    FrameRectifierImpl(const FrameSet &first, const std::vector<Eigen::Matrix4d> &imuToCameras,
                       const odometry::Parameters &parameters) {
        std::vector<int> bitmapFrames;
        for (std::size_t i = 0; i < first.frames.size(); ++i) {
            if (first.frames[i]->bitmap) bitmapFrames.push_back(int(i));
        }
        // A second index of -1 means there is no partner image. With bitmaps at positions 1 and 3
        // of four frames the pair is (1, 3), and any copies go to positions 4 and 5.
        if (bitmapFrames.size() == 1) pairs.emplace_back(bitmapFrames[0], -1);
        if (bitmapFrames.size() >= 2) pairs.emplace_back(bitmapFrames[0], bitmapFrames[1]);
        inputFrameCount = first.frames.size();
        totalFrameCount = inputFrameCount;
        // Eigen leaves a fixed-size matrix uninitialised, and the mono case never assigns this
        // one.
        disparityToDepth.setZero();
        const odometry::TrackerParameters &tracker = parameters.tracker;

        for (const auto &[c, b] : pairs) {
            const Frame &frame = rectifiableFrame(first, c);
            const int width = frame.bitmap->getWidth(), height = frame.bitmap->getHeight();
            if (b < 0) {
                undistorters.push_back(
                    Undistorter::build(width, height, float(frame.camera->getFocalLength()), tracker));
            } else {
                const Frame &second = rectifiableFrame(first, b);
                const std::array<api::CameraIntrinsics, 2> intrinsics = {frame.camera->getParameters(),
                                                                         second.camera->getParameters()};
                const std::vector<Eigen::Matrix4d> transforms = {util::at(imuToCameras, std::size_t(c)),
                                                                 util::at(imuToCameras, std::size_t(b))};
                const auto rectifier = StereoRectifier::build(width, height, intrinsics, transforms, tracker);
                // Slots are added for the first camera, then the second, which is the order
                // rectify reads them back in.
                for (const std::shared_ptr<const Camera> &camera : rectifier->getCameras()) {
                    undistorters.push_back(Undistorter::buildForTarget(width, height, camera, tracker));
                }
                disparityToDepth = rectifier->getTransform();
            }
        }
        // A null undistorter keeps its slot but adds no frame: two inputs with two non-null slots
        // give 4 frames, with two null slots 2.
        for (const auto &undistorter : undistorters) totalFrameCount += undistorter ? 1 : 0;
    }

    void rectify(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCameras) override {
        // Validate the whole layout first, so that a malformed set is refused
        // before any frame is changed.
        for (const auto &[first, second] : pairs) {
            for (const int i : {first, second}) {
                if (i < 0) continue;
                rectifiableFrame(frameSet, i);
                util::at(imuToCameras, std::size_t(i));
            }
        }
        // The set is only ever grown here, so a reused set that already holds the copies gets them
        // overwritten in place.
        if (frameSet.frames.size() < totalFrameCount) frameSet.resize(totalFrameCount);
        std::size_t next = inputFrameCount;
        std::size_t u = 0;
        for (const auto &[first, second] : pairs) {
            const bool stereo = second >= 0;
            for (const int i : {first, second}) {
                if (i < 0) continue;
                Frame &input = *frameSet.frames[std::size_t(i)];
                if (const std::unique_ptr<Undistorter> &undistorter = undistorters[u]) {
                    Undistorter::Result result = undistorter->undistort(*input.bitmap, input.camera);
                    Frame &derived = *frameSet.frames[next];
                    // The frame may still hold the previous round's data, and clear also resets
                    // the frame's own settings, so it has to come before the setters.
                    derived.clear();
                    derived.setDerived(true);
                    derived.setSourceFrameIndex(i);
                    derived.bitmap = std::move(result.bitmap);
                    derived.camera = std::move(result.camera);
                    derived.setImuToCamera(imuToCameras[std::size_t(i)]);
                    if (stereo && i == first) derived.disparityToDepth = disparityToDepth;
                    ++next;
                } else if (stereo && i == first) {
                    // With no copy to carry it, the matrix goes on the input frame itself.
                    input.disparityToDepth = disparityToDepth;
                }
                // Advances for null slots too, whereas next moves only when a copy was written.
                ++u;
            }
        }
    }

private:
    // Empty when the first set had no bitmap, otherwise a single entry.
    std::vector<std::pair<int, int>> pairs;
    Eigen::Matrix4d disparityToDepth;
    std::vector<std::unique_ptr<Undistorter>> undistorters;
    std::size_t inputFrameCount = 0;
    std::size_t totalFrameCount = 0;
};

}  // namespace

std::unique_ptr<FrameRectifier> FrameRectifier::build(const FrameSet &first,
                                                      const std::vector<Eigen::Matrix4d> &imuToCameras,
                                                      const odometry::Parameters &parameters) {
    return std::make_unique<FrameRectifierImpl>(first, imuToCameras, parameters);
}

}  // namespace tracker
