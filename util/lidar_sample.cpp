/*
 * Turns a lidar model name into its numeric code by searching a constant table, and ends the
 * process when no entry matches.
 */
#include "util/lidar_sample.hpp"

#include "util/logging.hpp"

namespace util {
namespace {

struct LidarName {
    const char *name;
    LidarModel model;
};

constexpr LidarName kLidarNames[] = {
    {"Livox MID-70", LidarModel::LIVOX_MID_70},
    {"Ouster OS0-64", LidarModel::OUSTER_OS0_64},
    {"Hesai PandarXT-32", LidarModel::HESAI_PANDAR_XT_32},
    {"RoboSense M1", LidarModel::ROBOSENSE_M1},
    {"RoboSense M1 XYZIRT", LidarModel::ROBOSENSE_M1_XYZIRT},
};

}  // namespace

int parseLidarModel(const std::string &name) {
    for (const LidarName &entry : kLidarNames) {
        if (name == entry.name) return int(entry.model);
    }
    // No return follows because the fatal call is declared [[noreturn]].
    LUMORIX_FATAL("Unknown lidar model `%s`.", name.c_str());
}

}  // namespace util
