#ifndef LUMORIX_TESTING_SYNTHETIC_DATASET_HPP
#define LUMORIX_TESTING_SYNTHETIC_DATASET_HPP

// Writes a sequence of the synthetic test room in the EuRoC ASL layout, with
// its calibration JSON, for the runner's tests, its benchmark and the demo.

#include <cstdint>
#include <string>

namespace synthetic_dataset {

struct Options {
    double duration = 10.0;
    double frameRate = 20.0;
    double imuRate = 200.0;
    /// Seconds of standstill before the handheld motion starts.
    double standstill = 2.0;
    std::uint64_t seed = 1;
    bool stereo = true;
    /// Write cam0 as 16-bit PNGs (grey level * 257).
    bool sixteenBit = false;
};

/// Writes `folder`/mav0/... and returns the calibration JSON text.
std::string write(const std::string &folder, const Options &options);

/// Nanosecond stamp of a synthetic time (the data set's clock starts at 1.4e18 ns).
std::int64_t stampOf(double seconds);

}  // namespace synthetic_dataset

#endif
