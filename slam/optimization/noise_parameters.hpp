#ifndef LUMORIX_SLAM_OPTIMIZATION_NOISE_PARAMETERS_HPP
#define LUMORIX_SLAM_OPTIMIZATION_NOISE_PARAMETERS_HPP

// Weights of the SLAM residuals that come from the session parameters rather
// than from a measurement record. Computed once by the problem adapter and kept
// inside it; residuals built with noise parameters point at that record.
//
// Every value is scaled by the noise ratio s = reprojectionNoiseStd /
// (visualUpdateSigma * 0.00218353), so that inertial and prior residuals are
// expressed in units of the reprojection noise.

#include "parameters/parameters_fwd.hpp"

namespace slam {
namespace optimization {

struct NoiseParameters {
    float huberScale = 0.0f;
    float reprojectionNoiseStd = 0.0f;
    float gravity = 0.0f;
    float imuWeightLimit = 0.0f;
    float gyroscopeWeight = 0.0f;
    float accelerometerWeight = 0.0f;
    float accelerometerBiasWalk = 0.0f;
    float gyroscopeBiasWalk = 0.0f;
    float gaugeFixWeight = 0.0f;

    /// Only what a residual reads is kept: the inertial factor reads gravity
    /// and the four inertial weights and walks, the gauge constraint its
    /// weight; no residual takes a velocity, bias or orientation prior (the
    /// speed-and-bias blocks enter no map problem).
    ///
    /// All products and quotients in double from the parameter record, each
    /// result rounded to float.
    ///
    /// The inertial noise fields are read by position: the field this record
    /// calls the gyroscope noise deviation (0.003 by default, behind
    /// gyroscopeWeight) is the parameter `accelerometerNoise`, and the one it
    /// calls the accelerometer noise deviation (0.00017, behind
    /// accelerometerWeight) is `gyroscopeNoise`. The values and their uses are
    /// those of the filter; only the names differ between the two descriptions.
    static NoiseParameters fromParameters(const odometry::Parameters &parameters);
};

}  // namespace optimization
}  // namespace slam

#endif
