#include "util/gnss_converter.hpp"

#include <cmath>
#include <mutex>


namespace util {

GnssConverter::~GnssConverter() = default;

namespace {

constexpr double kPi = 3.141592653589793;

double metersPerDegreeLongitudeAt(double latitude) {
    return std::cos(latitude * kPi / 180.0) * GnssConverter::kEquatorialCircumference / 360.0;
}

bool isOnGlobe(const lumorix::WgsCoordinates &fix) {
    // Written so that NaN fails every test.
    return std::abs(fix.latitude) <= 90.0 && std::abs(fix.longitude) <= 180.0 && std::isfinite(fix.altitude);
}

/// The longitude in [-180, 180] equal to `longitude` modulo 360; values
/// already in range are returned unchanged, non-finite values as they are.
double wrapLongitude(double longitude) {
    if (std::abs(longitude) <= 180.0 || !std::isfinite(longitude)) return longitude;
    // std::remainder is exact: the result lies in [-180, 180] without drift.
    return std::remainder(longitude, 360.0);
}

class GnssConverterImplementation final : public GnssConverter {
public:
    Eigen::Vector3d toEnu(const lumorix::WgsCoordinates &fix, double accuracy, double maxAccuracy) final {
        std::lock_guard<std::mutex> lock(mutex);
        // Written so that a NaN accuracy counts as unknown (rejected while gating).
        if (maxAccuracy > 0.0 && !(accuracy >= 0.0 && accuracy <= maxAccuracy)) return lastEnu;
        // A fix off the globe (non-finite, |latitude| > 90, |longitude| > 180)
        // taken as the origin would fix a meaningless east scale (negative past
        // the poles, NaN for huge values) for the converter's whole life.
        if (!isOnGlobe(fix)) return lastEnu;
        if (!hasOrigin) {
            originLatitude = fix.latitude;
            originLongitude = fix.longitude;
            originAltitude = fix.altitude;
            metersPerDegreeLon = metersPerDegreeLongitudeAt(fix.latitude);
            hasOrigin = true;
        }
        double deltaLongitude = fix.longitude - originLongitude;
        if (deltaLongitude >= 180.0) {
            deltaLongitude -= 360.0;
        } else if (deltaLongitude < -180.0) {
            deltaLongitude += 360.0;
        }
        lastEnu = Eigen::Vector3d(deltaLongitude * metersPerDegreeLon,
                                  (fix.latitude - originLatitude) * kMetersPerDegreeLatitude,
                                  fix.altitude - originAltitude);
        return lastEnu;
    }

    lumorix::WgsCoordinates toWgs(const Eigen::Vector3d &enu) const final {
        std::lock_guard<std::mutex> lock(mutex);
        lumorix::WgsCoordinates wgs;
        wgs.latitude = enu.y() / kMetersPerDegreeLatitude + originLatitude;
        // Near a pole metres per degree of longitude is tiny: a few hundred
        // metres east can be many turns, so wrap fully.
        wgs.longitude = wrapLongitude(enu.x() / metersPerDegreeLon + originLongitude);
        wgs.altitude = enu.z() + originAltitude;
        return wgs;
    }

    double metersPerDegreeLatitude() const final { return kMetersPerDegreeLatitude; }

    double metersPerDegreeLongitude() const final {
        std::lock_guard<std::mutex> lock(mutex);
        return metersPerDegreeLon;
    }

private:
    mutable std::mutex mutex;
    bool hasOrigin = false;
    // Until the first accepted fix: the origin (0, 0, 0) and its scale.
    double originLatitude = 0.0;
    double originLongitude = 0.0;
    double originAltitude = 0.0;
    double metersPerDegreeLon = metersPerDegreeLongitudeAt(0.0);
    Eigen::Vector3d lastEnu = Eigen::Vector3d::Zero();
};

}  // namespace

std::unique_ptr<GnssConverter> GnssConverter::create() { return std::make_unique<GnssConverterImplementation>(); }

}  // namespace util
