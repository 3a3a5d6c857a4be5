#include "util/output_file.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "util/file.hpp"
#include "util/point_cloud_file.hpp"
#include "util/test_support.hpp"

namespace {

class FailingWrites : public util_test::TempDirTest {};

util::PointCloud cloudOf(std::size_t n) {
    util::PointCloud cloud;
    for (std::size_t i = 0; i < n; ++i) cloud.positions.emplace_back(float(i), 2.0f * float(i), -1.0f);
    return cloud;
}

// Each writer of this folder, cut off part-way by a file-size limit: the file
// that was at the path stays byte for byte, no temporary is left, and the
// message names the path and the system's reason.
TEST_F(FailingWrites, LeaveTheOldFileAndNameThePathAndTheReason) {
    const util::PointCloud cloud = cloudOf(2000);
    const std::string big(200000, 'x');
    struct Row {
        const char *name;
        const char *file;
        std::function<std::string(const std::string &path)> write;
    };
    const Row rows[] = {
        {"stream", "lines.txt",
         [&](const std::string &path) {
             return util::writeStreamWhole(path, [&](std::ostream &out) {
                 for (int i = 0; i < 1000 && out; ++i) out << "line " << i << "\n";
                 return bool(out);
             });
         }},
        {"bytes in one block", "block.bin",
         [&](const std::string &path) { return util::writeBytesWhole(path, big.data(), big.size()); }},
        {"point cloud PLY", "cloud.ply",
         [&](const std::string &path) {
             return util::writePointCloudFile(path, cloud) ? std::string("written") : std::string();
         }},
        {"point cloud PCD", "cloud.pcd",
         [&](const std::string &path) {
             return util::writePointCloudFile(path, cloud) ? std::string("written") : std::string();
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = root + "/" + row.file;
        const std::string old = std::string("the old ") + row.name + "\n";
        std::ofstream(path, std::ios::binary) << old;
        const std::string message = util_test::writeUnderSizeLimit(1000, [&] { return row.write(path); });
        util_test::expectFailedWrite(path, old, message);
        // The same writer without the limit writes the file.
        EXPECT_EQ(row.write(path).find("cannot"), std::string::npos);
        EXPECT_GT(util::readFile(path).size(), 1000u);
    }
}

// A device that is full (written in place, not replaced): the reason is the
// device's.
TEST_F(FailingWrites, AFullDeviceIsNamedWithItsReason) {
    const std::string error = util::writeStreamWhole("/dev/full", [](std::ostream &out) {
        out << std::string(100000, 'x');
        return bool(out);
    });
    EXPECT_EQ(error, "cannot write /dev/full: No space left on device");
    // A folder that does not exist is the open's failure.
    EXPECT_EQ(util::writeBytesWhole(root + "/missing/file", "x", 1),
              "cannot write " + root + "/missing/file: No such file or directory");
}

}  // namespace
