/*
 * Forms the noise ratio s first and rounds it to float, so every figure scaled by it rests on the
 * rounded value. Inverse deviations are divided by s, while the bias walks stay deviations and are
 * multiplied by it. The Huber scale, reprojection deviation and gravity pass through unscaled.
 */
#include "slam/optimization/noise_parameters.hpp"

#include "parameters/parameters.hpp"

namespace slam {
namespace optimization {

NoiseParameters NoiseParameters::fromParameters(const odometry::Parameters &parameters) {
    const odometry::CoreParameters &core = parameters.odometry;
    const odometry::SlamParameters &slamParameters = parameters.slam;
    // The float 0.00218353, widened.
    const double reference = double(0.00218353f);
    const double s = double(float(double(slamParameters.reprojectionNoiseStd) / (core.visualUpdateSigma * reference)));
    const double gyroscopeNoiseStd = core.accelerometerNoise;
    const double accelerometerNoiseStd = core.gyroscopeNoise;

    NoiseParameters n;
    n.huberScale = slamParameters.reprojectionHuberScale;
    n.reprojectionNoiseStd = slamParameters.reprojectionNoiseStd;
    n.gravity = float(core.gravity);
    const double smallest = accelerometerNoiseStd < gyroscopeNoiseStd ? accelerometerNoiseStd : gyroscopeNoiseStd;
    // The smaller deviation gives the larger weight, so the limit is 1e4 times the larger inertial
    // weight: 0.00017 at s = 1 gives about 5.9e7.
    n.imuWeightLimit = float(1e4 / double(float(s * smallest)));
    n.gyroscopeWeight = float(1.0 / (s * gyroscopeNoiseStd));
    n.accelerometerWeight = float(1.0 / (s * accelerometerNoiseStd));
    n.accelerometerBiasWalk = float(s * core.accelerometerBiasRandomWalk);
    n.gyroscopeBiasWalk = float(s * core.gyroscopeBiasRandomWalk);
    n.gaugeFixWeight = float(0.5 / (s * core.initialOrientationUncertainty));
    return n;
}

}  // namespace optimization
}  // namespace slam
