// Four seconds (800 rows at 200 Hz) of a real MEMS IMU's vibration on a
// multicopter in flight: gyroscope (rad/s) and accelerometer (m/s²) readings
// minus their centred 0.105 s moving average, so that what is left is
// vibration and sensor noise above about 10 Hz. Per-axis standard deviations
// over these rows: gyroscope (0.020, 0.054, 0.038) rad/s, accelerometer
// (1.05, 0.47, 0.78) m/s²; single readings up to 0.19 rad/s and 3.6 m/s².
// Copied from the rows at 10-14 s of a 140 s trace recorded on EuRoC's
// V1_01_easy sequence.

#include "testing/imu.hpp"

namespace synthetic {

namespace {

const double kRows[][6] = {
#include "testing/vibration_trace_0_2s.inc"
#include "testing/vibration_trace_2_4s.inc"
};
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 800, "four seconds at 200 Hz");

}  // namespace

const std::vector<VibrationRow> &realVibrationTrace() {
    static const std::vector<VibrationRow> rows = [] {
        std::vector<VibrationRow> v;
        for (const auto &r : kRows) v.push_back({r[0], r[1], r[2], r[3], r[4], r[5]});
        return v;
    }();
    return rows;
}

}  // namespace synthetic
