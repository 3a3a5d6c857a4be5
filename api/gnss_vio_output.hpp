#ifndef LUMORIX_API_GNSS_VIO_OUTPUT_HPP
#define LUMORIX_API_GNSS_VIO_OUTPUT_HPP

#include <memory>

#include "api/vio_output_impl.hpp"
#include "lumorix/vio_output.hpp"

namespace odometry {
struct EnuVioOutput;
}
namespace util {
class GnssConverter;
}

namespace api {

/// The global pose of `owner`: `outputPose` is the GNSS-aligned pose already
/// expressed in the output frame (in ENU metres about the converter's origin),
/// `enu` gives velocity and covariances, `converter` the WGS-84 conversion and
/// its scales. Copies everything getEnuCameraPose needs from `owner` (time,
/// camera handles, camera-to-output transforms): the result stays valid and
/// unchanged after `owner` is released or reused for another frame.
std::unique_ptr<lumorix::GnssVioOutput> makeGnssVioOutput(const InternalAPI::Output &owner,
                                                          const lumorix::Pose &outputPose,
                                                          const odometry::EnuVioOutput &enu,
                                                          const util::GnssConverter &converter);

}  // namespace api

#endif
