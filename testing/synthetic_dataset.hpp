#ifndef LUMORIX_TESTING_SYNTHETIC_DATASET_HPP
#define LUMORIX_TESTING_SYNTHETIC_DATASET_HPP

// Writes a sequence of the synthetic test room in the EuRoC ASL layout, with
// its calibration JSON, for the runner's tests, its benchmark and the demo.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumorix/types.hpp"
#include "testing/imu.hpp"

namespace synthetic_dataset {

enum class Motion { HANDHELD, FIGURE_EIGHT };

struct Options {
    double duration = 10.0;
    double frameRate = 20.0;
    double imuRate = 200.0;
    /// Seconds of standstill before the handheld motion starts.
    double standstill = 2.0;
    std::uint64_t seed = 1;
    bool stereo = true;
    /// Also mav0/depth0: 16-bit millimetre depth aligned with cam0, at cam0's
    /// times, with a depth sensor's holes and noise; the rig is then cam0
    /// alone (`stereo` is ignored).
    bool depth = false;
    /// Cameras beyond the stereo pair (0, 1 or 2): cam2 turned 50 degrees to
    /// the left, cam3 to the right, with calibration entries.
    int sideCameras = 0;
    /// Write cam0 as 16-bit images (grey level * 257).
    bool sixteenBit = false;
    /// The camera images as binary PGM files (raw pixels behind a short
    /// header) instead of PNG: for sequences read several times, whose PNG
    /// compression and decompression cost as much as the rendering (the
    /// images' noise leaves them about half their raw size). The depth images
    /// stay PNG.
    bool pgm = false;
    Motion motion = Motion::HANDHELD;
    /// Off: the camera lists are written but no image is rendered (for runs
    /// that feed pre-tracked features instead).
    bool renderImages = true;
    /// The IMU's biases, noise and vibration; unset: a quiet IMU (white noise
    /// 0.002 rad/s and 0.02 m/s^2 per sample, constant biases of a few
    /// thousandths of a rad/s and hundredths of a m/s^2). `seed` is the
    /// draws' seed either way.
    std::optional<synthetic::ImuNoise> imu;
};

/// Writes `folder`/mav0/... and returns the calibration JSON text.
std::string write(const std::string &folder, const Options &options);

/// One stereo frame of pre-tracked landmarks, at the frame times `write` uses.
struct FeatureFrame {
    std::int64_t ns = 0;
    std::vector<lumorix::StereoFeature> features;
};

/// Landmarks on the room's surfaces seen by both cameras of the stereo rig of
/// `write`, with Gaussian pixel noise of `pixelNoise` (standard deviation);
/// a landmark keeps its id while both cameras keep seeing it and gets a new
/// one when it comes back into view.
std::vector<FeatureFrame> stereoFeatures(const Options &options, int landmarks, double pixelNoise);

/// Nanosecond stamp of a synthetic time (the data set's clock starts at 1.4e18 ns).
std::int64_t stampOf(double seconds);

}  // namespace synthetic_dataset

#endif
