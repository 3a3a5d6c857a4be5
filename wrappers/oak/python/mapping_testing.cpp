// _lumorix_testing: a real mapper behind a real output processor, stepped
// from Python, so that the lumorix.mapping classes are tested on what the
// mapper publishes. Never installed.

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include <Eigen/Geometry>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "api/output_processor.hpp"
#include "api/public_mapping.hpp"
#include "api/slam_mapper_outputs.hpp"
#include "bindings.hpp"
#include "lumorix/mapping.hpp"
#include "reconstruction/mesh.hpp"
#include "slam/map/map.hpp"
#include "slam/mapping/mapper.hpp"
#include "slam/mapping/mapper_test_support.hpp"
#include "slam/records/mapper_output.hpp"

namespace py = pybind11;

namespace {

using OutputPtr = std::shared_ptr<const lumorix::mapping::MapperOutput>;

util::SE3 toSE3(const py::array_t<double> &matrix) {
    if (matrix.ndim() != 2 || matrix.shape(0) != 4 || matrix.shape(1) != 4) {
        throw std::invalid_argument("a 4x4 pose matrix is needed");
    }
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m(r, c) = matrix.at(r, c);
    return util::SE3::fromMatrix(m);
}

/// Pose k of the rewriting sequence: translation (k, 2k, 3k) cm, a turn of
/// k mrad about z.
util::SE3 rewrittenPose(int k) {
    return util::SE3(Eigen::Vector3d(0.01 * k, 0.02 * k, 0.03 * k),
                     Eigen::Quaterniond(Eigen::AngleAxisd(1e-3 * k, Eigen::Vector3d::UnitZ())));
}

/// Mapper, output processor, SLAM map and camera rig of one test.
class MapperDriver {
public:
    /// `road`: "mono", "stereo", "disparity" (stereo with the pair's
    /// disparity map as depth, and a colour copy), "rgbd" (depth registered to
    /// the colour camera) or "unaligned" (depth from the second camera). `callback`:
    /// the application's mapper callback, or None for none.
    MapperDriver(const std::string &road, bool centredPrimary, bindings::MapperCallback callback, bool overwrite)
        : rig_(centredPrimary), road_(road) {
        if (road != "mono" && road != "stereo" && road != "disparity" && road != "rgbd" && road != "unaligned") {
            throw std::invalid_argument("unknown road " + road);
        }
        processor_ = api::OutputProcessor::create(2, 2, overwrite, true);
        processor_->setMapperOutputCallback(bindings::reportingCallback(std::move(callback), "mapper callback"));
        mapperOutputs_ = std::make_unique<api::ProcessorMapperOutputs>(*processor_);
        mapper_ = slam::Mapper::create(
            *mapperOutputs_,
            [this](std::shared_ptr<const slam::MapperOutput> record) {
                // The hook's output as the SDK's callers see it.
                OutputPtr output = api::publicMapperOutput(*record);
                std::lock_guard<std::mutex> lock(hookedMutex_);
                hooked_.push_back(std::move(output));
            },
            rig_.first);
        map_ = slam::Map::create();
    }

    ~MapperDriver() { close(); }

    void checkOpen() const {
        if (!mapper_) throw std::logic_error("the mapper driver is closed");
    }

    /// Stops the delivery: queued outputs are completed undelivered. Called
    /// without the interpreter lock (the delivery thread may wait for it).
    void close() {
        joinRewriter();
        mapper_.reset();
        processor_.reset();
    }

    /// `cloud`: "" none, "empty", "grey", "rgb" or "normals" (with RGB
    /// colours), `points` points of a seeded pattern.
    void addKeyFrame(int id, const py::array_t<double> &pose, const std::string &cloud, int points) {
        checkOpen();
        slam::KeyFrame &keyFrame = map_->addKeyFrame(id);
        keyFrame.time = 0.5 * id;
        keyFrame.pose = toSE3(pose);
        if (!cloud.empty()) keyFrame.pointCloud = makeCloud(cloud, points, id);
        tracker::FrameSet set;
        if (road_ == "mono") rig_.mono(set);
        else if (road_ == "stereo") rig_.stereo(set);
        else if (road_ == "disparity") rig_.disparity(set);
        else if (road_ == "rgbd") rig_.rgbd(set);
        else rig_.unaligned(set);
        mapper_->addKeyFrame(keyFrame, set);
    }

    void setPose(int id, const py::array_t<double> &pose) { map_->keyFrame(id).pose = toSE3(pose); }
    void removeKeyFrame(int id) { map_->removeKeyFrame(id, false); }

    /// "none" (keeps the previous mesh), "normals" or "plain".
    void setMesh(const std::string &kind) {
        checkOpen();
        if (kind == "none") {
            mapper_->setMesh(nullptr);
            return;
        }
        // An open fan of five faces around vertex 0, not flat, of unequal
        // areas, wound counter-clockwise seen from +z; vertex 7 is on no face.
        auto mesh = std::make_shared<reconstruction::Mesh>();
        const float radii[6] = {1.0f, 1.6f, 0.7f, 1.3f, 2.0f, 0.9f};
        mesh->vertices.push_back({0.0f, 0.0f, 1.0f});
        for (int k = 0; k < 6; ++k) {
            const double angle = 0.9 * k;
            mesh->vertices.push_back({radii[k] * float(std::cos(angle)), radii[k] * float(std::sin(angle)),
                                      0.6f + 0.5f * float(k % 2) - 0.1f * float(k)});
        }
        mesh->vertices.push_back({5.0f, 5.0f, 5.0f});
        for (std::uint32_t k = 1; k <= 5; ++k) mesh->faceVertices.push_back({0, k, k + 1});
        if (kind == "normals") {
            // One unit normal per face, as the dense reconstruction stores them.
            for (const auto &f : mesh->faceVertices) {
                const auto at = [&mesh](std::uint32_t i) {
                    return Eigen::Vector3f(mesh->vertices[i][0], mesh->vertices[i][1], mesh->vertices[i][2]);
                };
                const Eigen::Vector3f n = (at(f[1]) - at(f[0])).cross(at(f[2]) - at(f[0])).normalized();
                const auto index = static_cast<std::uint32_t>(mesh->normals.size());
                mesh->normals.push_back({n.x(), n.y(), n.z()});
                mesh->faceNormals.push_back({index, index, index});
            }
        } else if (kind != "plain") {
            throw std::invalid_argument("unknown mesh " + kind);
        }
        mesh_ = mesh;
        mapper_->setMesh(mesh);
    }

    /// The mesh last set: (positions, normals, face vertices, face normals).
    py::tuple meshSource() const {
        const auto rows = [](const auto &list, auto zero) {
            using T = decltype(zero);
            py::array_t<T> out({py::ssize_t(list.size()), py::ssize_t(3)});
            for (std::size_t i = 0; i < list.size(); ++i)
                for (int c = 0; c < 3; ++c) out.mutable_at(py::ssize_t(i), c) = list[i][std::size_t(c)];
            return out;
        };
        return py::make_tuple(rows(mesh_->vertices, 0.0f), rows(mesh_->normals, 0.0f),
                              rows(mesh_->faceVertices, std::uint32_t(0)), rows(mesh_->faceNormals, std::uint32_t(0)));
    }

    /// The SLAM key frame's cloud as stored: (positions, normals, colour
    /// bytes as stored, channels).
    py::tuple cloudSource(int id) const {
        const util::PointCloud &cloud = *map_->keyFrame(id).pointCloud;
        py::array_t<float> positions({py::ssize_t(cloud.size()), py::ssize_t(3)});
        py::array_t<float> normals({py::ssize_t(cloud.normals.size()), py::ssize_t(3)});
        for (std::size_t i = 0; i < cloud.size(); ++i)
            for (int c = 0; c < 3; ++c) positions.mutable_at(py::ssize_t(i), c) = cloud.positions[i][c];
        for (std::size_t i = 0; i < cloud.normals.size(); ++i)
            for (int c = 0; c < 3; ++c) normals.mutable_at(py::ssize_t(i), c) = cloud.normals[i][c];
        const int channels = cloud.colors.channels();
        py::array_t<std::uint8_t> colours({py::ssize_t(cloud.colors.size()), py::ssize_t(channels)});
        for (std::size_t i = 0; i < cloud.colors.size(); ++i) {
            std::uint8_t rgb[3];
            cloud.colors.getRgb(rgb, i);
            for (int c = 0; c < channels; ++c) colours.mutable_at(py::ssize_t(i), c) = rgb[c];
        }
        return py::make_tuple(positions, normals, colours, channels);
    }

    /// One processing step: update, publish.
    void step() {
        checkOpen();
        py::gil_scoped_release release;  // the delivery thread may be calling into Python
        mapper_->updateMap(*map_);
        mapper_->triggerCallback(false);
    }

    /// The last output, then waits until it was delivered.
    void finish() {
        checkOpen();
        py::gil_scoped_release release;
        mapper_->updateMap(*map_);
        mapper_->triggerCallback(true);
        mapper_->waitUntilDone();
    }

    /// The outputs handed to the mapper's synchronous output function.
    std::vector<OutputPtr> hooked() {
        std::lock_guard<std::mutex> lock(hookedMutex_);
        return hooked_;
    }

    /// Moves key frame `id` through poses 1 .. count of the rewriting
    /// sequence on a thread of its own, updating the mapper after each.
    void startRewriting(int id, int count) {
        checkOpen();
        joinRewriter();
        rewriter_ = std::thread([this, id, count] {
            for (int k = 1; k <= count; ++k) {
                map_->keyFrame(id).pose = rewrittenPose(k);
                mapper_->updateMap(*map_);
            }
        });
    }

    void joinRewriter() {
        if (!rewriter_.joinable()) return;
        if (PyGILState_Check()) {
            py::gil_scoped_release release;
            rewriter_.join();
        } else {
            rewriter_.join();
        }
    }

    /// Camera 1 to camera 0 (the secondary and unaligned depth frames' offset).
    py::array_t<double> secondToPrimary() const {
        const Eigen::Matrix4d m = util::SE3::fromMatrix(rig_.secondToPrimary()).matrix();
        py::array_t<double> out({4, 4});
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) out.mutable_at(r, c) = m(r, c);
        return out;
    }

private:
    static std::shared_ptr<util::PointCloud> makeCloud(const std::string &kind, int points, int seed) {
        if (kind != "empty" && kind != "grey" && kind != "rgb" && kind != "normals") {
            throw std::invalid_argument("unknown cloud " + kind);
        }
        auto cloud = std::make_shared<util::PointCloud>();
        if (kind == "empty") return cloud;
        for (int i = 0; i < points; ++i) {
            const float t = float(i) / float(std::max(points, 1));
            cloud->positions.emplace_back(std::sin(7.0f * t + seed), std::cos(5.0f * t), 1.0f + t);
            if (kind == "grey") {
                cloud->colors.addGray(std::uint8_t((i * 7 + seed) % 256));
            } else {
                const std::uint8_t rgb[3] = {std::uint8_t(i % 256), std::uint8_t((i / 256) % 256),
                                             std::uint8_t((i * 13 + seed) % 256)};
                cloud->colors.addRgb(rgb);
            }
            if (kind == "normals") {
                cloud->normals.emplace_back(Eigen::Vector3f(t, 1.0f - t, -1.0f).normalized());
            }
        }
        return cloud;
    }

    slam_test::MapperRig rig_;
    const std::string road_;
    std::unique_ptr<api::OutputProcessor> processor_;
    std::unique_ptr<api::ProcessorMapperOutputs> mapperOutputs_;
    std::unique_ptr<slam::Mapper> mapper_;
    std::unique_ptr<slam::Map> map_;
    std::shared_ptr<reconstruction::Mesh> mesh_;
    std::mutex hookedMutex_;
    std::vector<OutputPtr> hooked_;
    std::thread rewriter_;
};

}  // namespace

namespace bindings {

void registerMapperDriver(py::module_ &m) {
    py::class_<MapperDriver, std::shared_ptr<MapperDriver>>(m, "MapperDriver")
        .def(py::init([](const std::string &road, bool centredPrimary, MapperCallback callback, bool overwrite) {
                 return closingHolder(std::make_unique<MapperDriver>(road, centredPrimary, std::move(callback),
                                                                     overwrite));
             }),
             py::arg("road") = "mono", py::arg("centredPrimary") = false, py::arg("callback") = nullptr,
             py::arg("overwrite") = false)
        .def("addKeyFrame", &MapperDriver::addKeyFrame, py::arg("id"), py::arg("pose"), py::arg("cloud") = "",
             py::arg("points") = 0)
        .def("setPose", &MapperDriver::setPose)
        .def("removeKeyFrame", &MapperDriver::removeKeyFrame)
        .def("setMesh", &MapperDriver::setMesh)
        .def("meshSource", &MapperDriver::meshSource)
        .def("cloudSource", &MapperDriver::cloudSource)
        .def("step", &MapperDriver::step)
        .def("finish", &MapperDriver::finish)
        .def("hooked", &MapperDriver::hooked)
        .def("startRewriting", &MapperDriver::startRewriting)
        .def("joinRewriter", &MapperDriver::joinRewriter)
        .def("secondToPrimary", &MapperDriver::secondToPrimary)
        .def("close", [](MapperDriver &driver) {
            py::gil_scoped_release release;
            driver.close();
        });
    m.def("rewrittenPose", [](int k) {
        const Eigen::Matrix4d m = rewrittenPose(k).matrix();
        py::array_t<double> out({4, 4});
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) out.mutable_at(r, c) = m(r, c);
        return out;
    });
}

}  // namespace bindings
