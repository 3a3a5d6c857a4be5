#ifndef LUMORIX_API_CONFIGURATION_CHECKS_HPP
#define LUMORIX_API_CONFIGURATION_CHECKS_HPP

// Settings that fit together key by key but that a session could not carry
// out: refused when the session is built, with the keys named, instead of
// ending the process later or doing nothing.

namespace odometry {
struct Parameters;
}

namespace api {

/// Throws std::invalid_argument naming the keys when
/// - `meshEnabled` is set without `useSlam` (the mesh is made from SLAM's key
///   frames);
/// - `fixedMap` is set without `mapLoadPath` (no map to fix the session to:
///   it would wait for ever to align, delivering nothing);
/// - a save path is set that nothing would write: `mapSavePath` or
///   `debugMapPath` without `useSlam`, `meshSavePath` without `meshEnabled`;
/// - a save path (`mapSavePath`, `meshSavePath`, `debugMapPath`) names a file
///   in a folder that does not exist or cannot be written, or names a folder.
/// Call it on the final parameters (after a mapper callback switched SLAM on).
/// A mesh of stereo images without stereo depth on the key frames cannot be
/// told apart here from an RGB-D mesh (both sessions are `useStereo`; the
/// input decides): the reconstruction leaves key frames without a point cloud
/// out and says once which keys stereo images need.
void checkConfiguration(const odometry::Parameters &parameters);

}  // namespace api

#endif
