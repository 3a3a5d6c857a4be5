/*
 * Supplies empty bodies for the session interface's inputs, recording calls, callback setters and
 * output count, giving a test double fixed behaviour to start from. No argument is read and no
 * state is kept, so nothing passes from an input to a callback, and calls can come in any order
 * without affecting a later one.
 */
#ifndef LUMORIX_API_NULL_SESSION_TEST_SUPPORT_HPP
#define LUMORIX_API_NULL_SESSION_TEST_SUPPORT_HPP

// A session whose every operation does nothing: tests derive from it and
// override what they observe.

#include "api/internal_api.hpp"

namespace api_test {

// Marking each method `override` makes a changed signature in the interface a compile error here,
// instead of leaving behind an unrelated method that calls through the base would miss.
class NullSession : public api::InternalAPI {
public:
    // The callback is neither stored nor called. A test that waits for an output must override
    // this, keep a copy and invoke it itself.
    void setOutputCallback(const OutputCallback &) override {}
    void addAcc(double, const lumorix::Vector3d &) override {}
    void addGyro(double, const lumorix::Vector3d &) override {}
    void addAltitude(double, float) override {}
    void addGnss(double, const lumorix::WgsCoordinates &, const lumorix::Matrix3d &) override {}
    void addVps(double, const std::vector<lumorix::CameraRayTo3DMatch> &) override {}
    // The pointer is not dereferenced and the count is not checked against it, so null with any
    // count passes here.
    void addMonoFeatures(double, int, int, const lumorix::MonocularFeature *, std::size_t, int) override {}
    void addMonoFrame(double, int, int, const std::uint8_t *, lumorix::ColorFormat, int) override {}
    void addStereoFeaturesAndFrames(double, int, int, const lumorix::StereoFeature *, std::size_t,
                                    const std::uint8_t *, const std::uint8_t *, lumorix::ColorFormat, int) override {}
    void addStereoFeatures(double, int, int, const lumorix::StereoFeature *, std::size_t, int) override {}
    void addStereoFrame(double, int, int, const std::uint8_t *, const std::uint8_t *, lumorix::ColorFormat,
                        int) override {}
    void addStereoDepthFeatures(double, int, int, const lumorix::MonocularFeature *, std::size_t,
                                const std::uint8_t *, lumorix::ColorFormat, const std::uint8_t *,
                                const std::uint8_t *, lumorix::ColorFormat, double, int) override {}
    void addUnalignedStereoDepth(double, int, int, const lumorix::MonocularFeature *, std::size_t, int, int,
                                 const std::uint8_t *, lumorix::ColorFormat, double, const std::uint8_t *,
                                 lumorix::ColorFormat, int) override {}
    void addRGBDFrame(double, int, int, int, int, const std::uint8_t *, const std::uint8_t *, lumorix::ColorFormat,
                      lumorix::ColorFormat, double, int) override {}
    void addRGBDFrameSameSize(double, int, int, const std::uint8_t *, const std::uint8_t *, lumorix::ColorFormat,
                              lumorix::ColorFormat, double, int) override {}
    void addUnalignedRGBDFrame(double, int, int, int, int, const std::uint8_t *, const std::uint8_t *,
                               lumorix::ColorFormat, lumorix::ColorFormat, double, int) override {}
    // The frame set is neither read nor freed: ownership stays with the caller, and null is
    // accepted.
    void addFrameSet(const lumorix::InputFrameSet *) override {}
    void addTrigger(double, int) override {}
    void addAbsolutePose(const lumorix::Pose &, const lumorix::Matrix3d &, double) override {}
    // Returns an empty pointer, so code that uses the result must test it first or have a derived
    // class return a real object.
    std::shared_ptr<lumorix::Visualization> createVisualization(const std::string &) override { return nullptr; }
    void recordFrames(double, double, const api::CameraParameters *, const api::CameraParameters *, int, int,
                      const util::Bitmap *, const util::Bitmap *) override {}
    void recordFramesWithFocalLength(double, double, double, double, int, int, const util::Bitmap *,
                                     const util::Bitmap *) override {}
    void addLidar(const util::LidarSample &) override {}
    void addMonoFrameWithIntrinsics(double, const api::CameraParameters &, int, int, const std::uint8_t *,
                                    lumorix::ColorFormat, int) override {}
    void addTrackerFrameSet(const tracker::FrameSet &) override {}
    // Makes no GL call, so it needs no current context on the calling thread.
    void glCleanup() override {}
    void lockBiases() override {}
    void conditionOnLastPose() override {}
    void connectDebugAPI(odometry::DebugAPI &) override {}
    // The callback is dropped, so sets given to `addFrameSet` or `addTrackerFrameSet` do not reach
    // it.
    void setFrameSetCallback(const FrameSetCallback &) override {}
    void setParameterBlockValue(const api::VisualizationSettings &) override {}
    void recordJsonString(const std::string &) override {}
    void recordJson(const nlohmann::json &) override {}
    // Stays 0 whatever was added: after three `addGyro` calls it still returns 0. A loop waiting
    // for the queue to empty ends at once, but one waiting for an output to appear would not end.
    std::size_t outputsQueued() const override { return 0; }
};

}  // namespace api_test

#endif
