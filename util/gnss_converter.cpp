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

class GnssConverterImplementation final : public GnssConverter {
public:
    Eigen::Vector3d toEnu(const lumorix::WgsCoordinates &fix, double accuracy, double maxAccuracy) final {
        std::lock_guard<std::mutex> lock(mutex);
        // Written so that a NaN accuracy counts as unknown (rejected while gating).
        if (maxAccuracy > 0.0 && !(accuracy >= 0.0 && accuracy <= maxAccuracy)) return lastEnu;
        // A non-finite fix would become a NaN origin and poison every later result.
        if (!std::isfinite(fix.latitude) || !std::isfinite(fix.longitude) || !std::isfinite(fix.altitude)) {
            return lastEnu;
        }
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
        wgs.longitude = enu.x() / metersPerDegreeLon + originLongitude;
        if (wgs.longitude > 180.0) {
            wgs.longitude -= 360.0;
        } else if (wgs.longitude < -180.0) {
            wgs.longitude += 360.0;
        }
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
