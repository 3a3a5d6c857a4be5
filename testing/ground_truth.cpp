/*
 * Samples a trajectory as poses and prints poses as CSV rows. The two samplers differ in frame and
 * clock: one reads the trajectory directly at IMU times, the other turns each frame stamp into an
 * IMU time and places the rig's camera on that state. The writer takes rows of either kind.
 */
#include "testing/ground_truth.hpp"

#include <cstdio>

#include "util/logging.hpp"

namespace synthetic {

std::vector<GroundTruthPose> imuGroundTruth(const Trajectory &trajectory, const std::vector<double> &times) {
    std::vector<GroundTruthPose> out;
    out.reserve(times.size());
    for (double t : times) {
        const TrajectoryState s = trajectory.at(t);
        out.push_back(GroundTruthPose{t, s.position, Eigen::Quaterniond(s.imuToWorld).normalized()});
    }
    return out;
}

std::vector<GroundTruthPose> cameraGroundTruth(const Trajectory &trajectory, const Rig &rig, int index,
                                               const std::vector<double> &frameStamps) {
    std::vector<GroundTruthPose> out;
    out.reserve(frameStamps.size());
    for (double stamp : frameStamps) {
        // The trajectory is read at the converted time, but the row keeps the original stamp.
        const util::SE3 pose = rig.cameraToWorld(trajectory.at(rig.imuTime(stamp)), index).normalized();
        out.push_back(GroundTruthPose{stamp, pose.translation, pose.rotation});
    }
    return out;
}

void writeGroundTruthCsv(const std::string &path, const std::vector<GroundTruthPose> &poses) {
    std::FILE *file = std::fopen(path.c_str(), "w");
    LUMORIX_CHECK(file != nullptr, "cannot write ground truth file %s", path.c_str());
    bool ok = std::fprintf(file, "time,px,py,pz,qw,qx,qy,qz\n") > 0;
    for (const GroundTruthPose &p : poses) {
        Eigen::Quaterniond q = p.orientation.normalized();
        if (q.w() < 0) q.coeffs() = -q.coeffs();  // one of the two signs, for stable files
        ok = ok && std::fprintf(file, "%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g\n", p.time, p.position.x(),
                                p.position.y(), p.position.z(), q.w(), q.x(), q.y(), q.z()) > 0;
    }
    // fclose stands first so that it runs even after a failed print; buffered text may be written
    // only here, so its result counts too.
    ok = (std::fclose(file) == 0) && ok;
    LUMORIX_CHECK(ok, "cannot write ground truth file %s", path.c_str());
}

}  // namespace synthetic
