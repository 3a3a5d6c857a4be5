/*
 * Computes where each state block starts from the parameter record. Sizes are checked first; the
 * required blocks then get fixed starts, and a running offset places BAT, SFT and the trail after
 * them. Lookups outside the eight blocks yield a fallback value, not an abort.
 */
#include "odometry/filter/ekf_state_layout.hpp"

#include <cstdio>

#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {
constexpr const char *kVariableNames[8] = {"POS", "VEL", "ORI", "BGA", "BAA", "BAT", "SFT", "CAM"};
}  // namespace

const char *ekfVariableName(EkfVariable v) {
    // The cast turns a negative value into a large one, so one comparison covers both ends of the
    // range.
    const unsigned i = static_cast<unsigned>(v);
    return i < 8 ? kVariableNames[i] : "???";
}

EkfStateLayout::EkfStateLayout(const Parameters &parameters) {
    const CoreParameters &p = parameters.odometry;
    LUMORIX_CHECK(p.cameraTrailLength >= 0, "cameraTrailLength must not be negative: %d", int(p.cameraTrailLength));
    LUMORIX_CHECK(p.extraPointCount >= 0, "extraPointCount must not be negative: %d", int(p.extraPointCount));
    const bool hasTransform = p.initialAccelerometerTransformUncertainty > 0.0;  // false for NaN
    const bool hasShift = p.estimateTimeShift;
    start[0] = 0;
    start[1] = 3;
    start[2] = 6;
    start[3] = 10;
    start[4] = 13;
    // With both optional blocks: BAT 16, SFT 19, CAM 20.
    int next = 16;
    start[5] = hasTransform ? next : -1;
    if (hasTransform) next += 3;
    start[6] = hasShift ? next : -1;
    if (hasShift) next += 1;
    start[7] = next;
    trailLength = p.cameraTrailLength;
    extraPointCount = p.extraPointCount;
}

int EkfStateLayout::index(EkfVariable v) const {
    const unsigned i = static_cast<unsigned>(v);
    if (i >= 8) {
        std::fprintf(stderr, "Lumorix ERROR: Invalid EkfVariable for index()\n");
        return -1;
    }
    return start[i];
}

}  // namespace odometry
