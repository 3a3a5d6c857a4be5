#ifndef LUMORIX_UTIL_GNSS_CONVERTER_HPP
#define LUMORIX_UTIL_GNSS_CONVERTER_HPP

// WGS-84 fixes to local east-north-up metres about an origin and back.

#include <memory>
#include <string>

#include <Eigen/Core>

#include "lumorix/types.hpp"

namespace util {

/// Flat-earth conversion between WGS-84 (degrees, metres) and a local
/// east-north-up frame (metres) whose origin is the first accepted fix. One
/// scale per axis, fixed with the origin (the east scale is the one of the
/// origin's latitude), adequate for the area one session covers. Longitude
/// differences are taken the short way round the antimeridian.
///
/// Before any fix was accepted the converter behaves as if its origin were
/// (0 deg, 0 deg, 0 m): toWgs and metersPerDegreeLongitude use that origin and
/// its scale. Once set, the origin never changes.
///
/// Threads: every method may be called from any thread (one internal lock).
class GnssConverter {
public:
    static constexpr double kMetersPerDegreeLatitude = 111132.95277777778;
    static constexpr double kEquatorialCircumference = 40075017.0;

    virtual ~GnssConverter();

    /// East, north, up in metres of `fix` about the origin; the first accepted fix
    /// becomes the origin and gives (0, 0, 0). `accuracy` is the fix's horizontal
    /// accuracy in metres, negative (or NaN) when unknown. With maxAccuracy > 0 a
    /// fix is accepted only when 0 <= accuracy <= maxAccuracy; maxAccuracy <= 0
    /// switches this gate off. Fixes off the globe are never accepted: a
    /// non-finite coordinate, |latitude| > 90 or |longitude| > 180. A fix that
    /// is not accepted changes nothing and returns the previous result
    /// ((0, 0, 0) before any accepted fix).
    virtual Eigen::Vector3d toEnu(const lumorix::WgsCoordinates &fix, double accuracy, double maxAccuracy) = 0;

    /// The WGS-84 coordinates of an east-north-up position (metres) about the
    /// origin: the exact inverse of toEnu (longitude kept within [-180, 180]).
    virtual lumorix::WgsCoordinates toWgs(const Eigen::Vector3d &enu) const = 0;

    /// 111132.95277777778 metres per degree of latitude.
    virtual double metersPerDegreeLatitude() const = 0;

    /// Metres per degree of longitude at the origin's latitude.
    virtual double metersPerDegreeLongitude() const = 0;

    /// A converter without an origin.
    static std::unique_ptr<GnssConverter> create();
};

}  // namespace util

#endif
