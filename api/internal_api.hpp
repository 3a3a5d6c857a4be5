#ifndef LUMORIX_API_INTERNAL_API_HPP
#define LUMORIX_API_INTERNAL_API_HPP

// The SDK's internal side of a VIO session: the concrete types behind the
// public camera and output interfaces.

namespace api {

class InternalAPI {
public:
    /// The lumorix::Camera over a tracker camera model (api/camera_impl.hpp).
    class CameraImpl;
    /// The lumorix::VioOutput the session fills (api/vio_output_impl.hpp).
    class Output;

    virtual ~InternalAPI() = default;
};

}  // namespace api

#endif
