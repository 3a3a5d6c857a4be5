/*
 * Finds AprilTags in the images of the pending key frame and adds those with a believable pose to
 * the map as landmarks with observations. The constructor settles the tag definitions and the one
 * family before it creates the detector. detect() then collects detections per camera, adds corner
 * distances from stereo or a depth image, refines each pose with the optimizer in a scratch map,
 * and checks it against the measured corners before the real map is touched. Buffers, definitions
 * and detector are reused from call to call without locks, so one object must not run detect() on
 * two threads at once. aprilTagSettingsError() checks the settings beforehand and returns a text.
 */
#include "slam/apriltag/apriltag.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <apriltag.h>
#include <apriltag_pose.h>
#include <common/matd.h>
#include <tag16h5.h>
#include <tag25h9.h>
#include <tag36h11.h>
#include <tagCircle21h7.h>
#include <tagCircle49h12.h>
#include <tagCustom48h12.h>
#include <tagStandard41h12.h>
#include <tagStandard52h13.h>
}

#include "parameters/parameters.hpp"
#include "slam/features/frame_set_access.hpp"
#include "slam/loop/loop_closure.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/map_slice.hpp"
#include "slam/keyframes/triangulator.hpp"
#include "tracker/camera/depth_frame.hpp"
#include "tracker/image.hpp"
#include "util/logging.hpp"

namespace slam {

// Corners in the tag's own frame, with the origin at the centre and z = 0. A size of 0.2 puts
// corner 0 at (-0.1, 0.1, 0) and corner 2 at (0.1, -0.1, 0). The order must match that of the
// detected corners, because the check and the refinement pair them by index.
Eigen::Vector3d aprilTagCornerPosition(float size, int corner) {
    const float h = size / 2.0f;
    switch (corner) {
    case 0: return Eigen::Vector3d(-h, h, 0.0);
    case 1: return Eigen::Vector3d(h, h, 0.0);
    case 2: return Eigen::Vector3d(h, -h, 0.0);
    case 3: return Eigen::Vector3d(-h, -h, 0.0);
    }
    LUMORIX_FATAL("AprilTag: invalid corner id: %d", corner);
}

// `detection.pose` maps camera to tag, so its inverse brings the tag's corners into the camera.
// Measured and predicted corners are compared in the plane at z = 1, not in pixels: with a pinhole
// focal length of 500, a maxError of 0.01 is about 5 pixels. One failing corner rejects the tag.
bool aprilTagIsConsistent(const AprilTagDefinition &definition, const AprilTagDetection &detection,
                          const Camera::Model &model, double maxError) {
    const float bound = float(maxError * maxError);
    const util::SE3 tagToCamera = detection.pose.inverse();
    for (int i = 0; i < 4; ++i) {
        const Eigen::Vector3d x = tagToCamera * aprilTagCornerPosition(definition.size, i);
        // A corner at or behind the camera has no meaningful projection.
        if (!(x.z() > 1e-6)) return false;
        const Eigen::Vector2d predicted(x.x() / x.z(), x.y() / x.z());
        Eigen::Vector2d measured;
        if (!model.unproject(detection.corners[std::size_t(i)], &measured)) return false;
        // Squared distance against squared bound, which saves the root. Written as "not <=" so
        // that a NaN also counts as inconsistent.
        if (!(float((predicted - measured).squaredNorm()) <= bound)) return false;
    }
    return true;
}

namespace {

// A family must be released by the destroy function that belongs to its create function, so the
// two are kept together with the name.
struct Family {
    const char *name;
    apriltag_family_t *(*create)();
    void (*destroy)(apriltag_family_t *);
};

// The names findFamily() accepts. A new family needs its header above and a row here.
const Family kFamilies[] = {
    {"tag36h11", tag36h11_create, tag36h11_destroy},
    {"tag25h9", tag25h9_create, tag25h9_destroy},
    {"tag16h5", tag16h5_create, tag16h5_destroy},
    {"tagCircle21h7", tagCircle21h7_create, tagCircle21h7_destroy},
    {"tagCircle49h12", tagCircle49h12_create, tagCircle49h12_destroy},
    {"tagStandard41h12", tagStandard41h12_create, tagStandard41h12_destroy},
    {"tagStandard52h13", tagStandard52h13_create, tagStandard52h13_destroy},
    {"tagCustom48h12", tagCustom48h12_create, tagCustom48h12_destroy},
};

// Exact, case-sensitive match. The result points into the static table, so it is not owned and
// stays valid; null means the name is unknown.
const Family *findFamily(const std::string &name) {
    for (const Family &f : kFamilies) {
        if (name == f.name) return &f;
    }
    return nullptr;
}

// The family of a definition file's tags: the first one's, which every other
// must share. Throws AprilTagDefinitionError with the detector's message.
std::string familyOfDefinitions(const std::vector<AprilTagDefinition> &list, const std::string &path) {
    // Also makes sure that front() below has an element to return.
    if (list.empty()) throw AprilTagDefinitionError("AprilTag: 0 markers defined in " + path + "!");
    const std::string &family = list.front().family;
    // The index in the message counts from 0 as in the list: families A, A, B are reported as
    // element 2. If the definitions all have an empty family, the result is empty and the callers
    // fall back to the aprilTagFamily setting.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].family != family) {
            throw AprilTagDefinitionError("All AprilTags must have the same family!",
                                          path + ": element " + std::to_string(i) + " (id=" +
                                              std::to_string(list[i].id) + "), \"family\" \"" + list[i].family +
                                              "\" after \"" + family + "\"");
        }
    }
    return family;
}

// Tag x becomes world x, tag y world -z, tag z world y.
util::SE3 defaultTagToWorld() {
    // The rows give world = (x, z, -y). The tag point (0, 0.1, 0) becomes (0, 0, -0.1), and the
    // tag's normal (0, 0, 1) becomes (0, 1, 0). The determinant is 1, so it is a true rotation,
    // and the tag's centre becomes the world origin.
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() << 1, 0, 0, 0, 0, 1, 0, -1, 0;
    return util::SE3::fromMatrix(m);
}

using Detections = std::map<int, AprilTagDetection>;

// Owns the C objects of the library through raw pointers. With tags disabled these stay null, and
// both detect() and the destructor test for that.
class AprilTagImpl final : public AprilTag {
public:
    AprilTagImpl(const odometry::Parameters &parameters, DebugPublisher *debugPublisher)
        : slam_(parameters.slam),
          useStereo_(parameters.tracker.useStereo),
          optimizer_(MapOptimizer::create(parameters, MapOptimizer::kConfiguredBackEnd)) {
        (void)debugPublisher;  // no debug drawing of tags
        // Leaves `detector_` and `scratchMap_` null, so no path may use the scratch map without
        // passing detect()'s test first.
        if (!slam_.aprilTagEnabled) return;
        scratchMap_ = Map::create();
        const std::string &path = slam_.aprilTagPath;
        if (!path.empty()) {
            const std::vector<AprilTagDefinition> list = readAprilTagJson(path);
            try {
                familyName_ = familyOfDefinitions(list, path);
            } catch (const AprilTagDefinitionError &e) {
                LUMORIX_FATAL("%s", e.what());
            }
            // Keyed by id for the lookup per detected tag. Of two entries with one id, the later
            // would replace the earlier.
            for (const AprilTagDefinition &definition : list) definitions_[definition.id] = definition;
        }
        // A family named in the file wins; the setting counts when there is no file or the file
        // leaves the family empty.
        if (familyName_.empty()) familyName_ = slam_.aprilTagFamily;
        family_ = findFamily(familyName_);
        LUMORIX_CHECK(family_, "Unrecognized tag family name: %s.", familyName_.c_str());
        tagFamily_ = family_->create();
        detector_ = apriltag_detector_create();
        // The library reports a failed decoder allocation through errno alone, so an old value has
        // to be cleared before the call.
        errno = 0;
        // The 2 is the highest number of wrong bits the decoder corrects. Its lookup table grows
        // steeply with this number, which is why large families can run out of memory here.
        apriltag_detector_add_family_bits(detector_, tagFamily_, 2);
        LUMORIX_CHECK(errno != ENOMEM,
                      "April tag: Unable to add family to detector due to insufficient memory to allocate the "
                      "tag-family decoder with the default maximum hamming value of 2. Try choosing an "
                      "alternative tag family.");
        // With one thread the library does its work on the calling thread.
        detector_->nthreads = 1;
        // Fits the edges of a tag to the image gradients again, which sharpens the corners that
        // the pose is computed from.
        detector_->refine_edges = 1;
        detector_->debug = 0;
    }

    ~AprilTagImpl() override {
        // The detector goes first: it still refers to the family and clears the decoder stored
        // there, so the family must exist until then.
        if (detector_) apriltag_detector_destroy(detector_);
        if (tagFamily_) family_->destroy(tagFamily_);
    }

    // Works on the map's pending key frame, which must exist when tags are enabled. Observations
    // go to that key frame, and the tags found stay in `detections_` until the next call.
    void detect(const tracker::FrameSet &frameSet, Map &map) override {
        if (!detector_) return;
        KeyFrame *keyFrame = map.pendingKeyFrame();
        LUMORIX_CHECK(keyFrame, "AprilTag: detection needs a pending key frame");

        // Cameras: the stereo pair when both images carry pixels, camera 0 with
        // the depth image of an RGB-D pair, else camera 0 alone. A frame set
        // with one frame is mono whatever useStereo says.
        const tracker::Image *first = frameSet.images[0].get();
        const tracker::Image *second = frameSet.images[1].get();
        // False when the set carries neither of the two image objects. The choice below then rests
        // on the frame count and the map's cameras alone.
        const bool dataImages = first || second;
        const bool twoFrames = frameSetFrameCount(frameSet, frames_) >= 2 && map.hasCamera(1);
        enum { kMono, kStereo, kDepth } mode = kMono;
        // If image objects exist, both must hold pixels. A second image without pixels is taken as
        // the depth half of an RGB-D pair in the next branch.
        if (useStereo_ && twoFrames && (!dataImages || (first && second && first->hasBitmap() && second->hasBitmap()))) {
            mode = kStereo;
        } else if (second && !second->hasBitmap()) {
            mode = kDepth;
        }

        // The object lives across key frames, so tags from the last call must go before new ones
        // are merged in.
        detections_.clear();
        // Stereo detects into two separate lists, which triangulateStereo() merges into
        // `detections_`. The other modes write there directly and use camera 0 alone.
        if (mode == kStereo) {
            detectInCamera(frameSet, map, 0, perCamera_[0]);
            detectInCamera(frameSet, map, 1, perCamera_[1]);
            triangulateStereo(map);
        } else {
            detectInCamera(frameSet, map, 0, detections_);
            if (mode == kDepth) readDepths(frameSet, map);
        }

        for (auto &[id, detection] : detections_) {
            // at() finds an entry for each id here, because detectInCamera() drops tags without a
            // definition.
            const AprilTagDefinition &definition = definitions_.at(id);
            // The result is ignored on purpose of the flow: after a failure the library's pose is
            // still in place, and the check that follows judges whichever pose is there. It
            // therefore has to come after the refinement.
            refineDetectionPose(definition, detection, map, keyFrame->vioPose);
            detection.consistent = aprilTagIsConsistent(definition, detection,
                                                        *map.camera(detection.cameraIndex).model,
                                                        slam_.aprilTagMaxReprojectionError);
        }
        // With landmarks off the detections are still computed, but the map is left unchanged.
        if (!slam_.useLandmarks) return;

        for (const auto &[id, detection] : detections_) {
            if (!detection.consistent) continue;
            // A landmark gets its pose and corners from the definition the first time the tag is
            // accepted; later sightings add just an observation. For a default tag of size 0.2,
            // corner 0 at (-0.1, 0.1, 0) is stored as (-0.1, 0, -0.1).
            if (!map.hasLandmark(id)) {
                const AprilTagDefinition &definition = definitions_.at(id);
                Landmark &landmark = map.addLandmark(id);
                landmark.pose = definition.tagToWorld;
                landmark.corners.clear();
                for (int i = 0; i < 4; ++i) {
                    landmark.corners.push_back(definition.tagToWorld * aprilTagCornerPosition(definition.size, i));
                }
            }
            // Ties the tag to the key frame. The pose is stored as camera to tag, together with
            // the index of the camera it was measured in.
            LandmarkObservation &observation = map.addLandmarkObservation(keyFrame->id, id);
            observation.pose = detection.pose;
            observation.cameraId = detection.cameraIndex;
            observation.hasCornerDepths = detection.hasDepth;
            observation.corners.assign(detection.corners.begin(), detection.corners.end());
            // Cleared first, so the list holds either four distances or none, in step with
            // `hasCornerDepths`.
            observation.cornerDepths.clear();
            if (detection.hasDepth) {
                observation.cornerDepths.assign(detection.cornerDepths.begin(), detection.cornerDepths.end());
            }
        }
    }

private:
    // Fills `out` with at most one detection per tag id. Without a tracker camera, an image or a
    // camera model `out` is left empty, so results of an earlier frame cannot leak into this one.
    void detectInCamera(const tracker::FrameSet &frameSet, const Map &map, int cameraIndex, Detections &out) {
        out.clear();
        const std::shared_ptr<const tracker::Camera> trackerCamera =
            frameSetSharedCamera(frameSet, std::size_t(cameraIndex), frames_);
        const Camera &camera = map.camera(cameraIndex);
        const util::Bitmap *bitmap = frameSetImage(frameSet, std::size_t(cameraIndex), frames_);
        if (!trackerCamera || !bitmap || !camera.model) return;
        // The four values are read from the tracker camera the first time its id appears and are
        // reused from then on; later changes of those parameters have no effect here.
        auto intrinsics = intrinsicsByCamera_.find(camera.id);
        if (intrinsics == intrinsicsByCamera_.end()) {
            const api::CameraIntrinsics p = trackerCamera->getParameters();
            intrinsics = intrinsicsByCamera_
                             .emplace(camera.id, std::array<double, 4>{p.focalLengthX, p.focalLengthY,
                                                                       p.principalPointX, p.principalPointY})
                             .first;
        }

        // The library reads packed 8-bit grey rows with the given stride:
        // anything else is converted first.
        const cv::Mat &mat = bitmap->getMat();
        // An image that is already 8-bit grey is used in place, without a copy.
        const cv::Mat *grey = &mat;
        if (mat.type() != CV_8UC1) {
            if (mat.channels() == 3) {
                cv::cvtColor(mat, greyScratch_, cv::COLOR_BGR2GRAY);
            } else if (mat.channels() == 4) {
                cv::cvtColor(mat, greyScratch_, cv::COLOR_BGRA2GRAY);
            } else {
                // 16-bit values are scaled by 1/256, so 25600 becomes 100 and 65535 saturates at
                // 255. Other depths are converted without scaling.
                mat.convertTo(greyScratch_, CV_8U, mat.depth() == CV_16U ? 1.0 / 256.0 : 1.0);
            }
            // Catches what the conversions cannot turn into one 8-bit channel: a 16-bit colour
            // image keeps its depth in cvtColor, and a two-channel image keeps both channels in
            // convertTo.
            if (greyScratch_.type() != CV_8UC1) return;
            grey = &greyScratch_;
        }
        // A header over the existing pixels, not a copy, so the source must stay alive until the
        // detection returns. The stride is the row length in bytes, padding included. The cast is
        // needed because the C struct holds a non-const pointer.
        image_u8_t image{grey->cols, grey->rows, int(grey->step[0]), const_cast<std::uint8_t *>(grey->ptr<std::uint8_t>())};

        // Thread creation failures are also reported through errno, so it is cleared again.
        errno = 0;
        zarray_t *raw = apriltag_detector_detect(detector_, &image);
        LUMORIX_CHECK(errno != EAGAIN, "April tag: Unable to create the %d threads requested.", detector_->nthreads);

        // The transpose of a rotation is its inverse. The values pass through single precision,
        // which leaves them slightly off a true rotation, so the quaternion is normalized below.
        const Eigen::Matrix3d q = trackerCamera->getRectificationRotation().transpose().cast<float>().cast<double>();
        const util::SE3 rectification(Eigen::Vector3d::Zero(), Eigen::Quaterniond(q).normalized());
        for (int i = 0; i < zarray_size(raw); ++i) {
            apriltag_detection_t *d = nullptr;
            zarray_get(raw, i, &d);
            // Without a definition file the first detection creates the one definition. With an
            // origin id of -1 and tags 7 and 9 in view, the library's first, say 7, becomes the
            // origin and 9 is skipped below. With an origin id of 5, tag 5 is defined even if 7
            // was seen, and 7 is skipped.
            if (definitions_.empty()) addDefaultTag(slam_.aprilTagOriginId == -1 ? d->id : slam_.aprilTagOriginId);
            const auto definition = definitions_.find(d->id);
            if (definition == definitions_.end()) continue;
            // The first detection of an id stays. Two tags with the same id cannot be told apart,
            // so the others are reported and dropped.
            if (out.count(d->id)) {
                util::warn("Detected AprilTag with id=%d multiple times in the same image!\n", d->id);
                continue;
            }
            apriltag_detection_info_t info;
            info.det = d;
            // The translation comes out in the unit of this size, so a wrong size scales the
            // distance to the tag by the same factor.
            info.tagsize = double(definition->second.size);
            info.fx = (*intrinsics).second[0];
            info.fy = (*intrinsics).second[1];
            // The library puts pixel centres at +0.5 (the cameras at integers):
            // its principal point and corners are shifted accordingly.
            info.cx = (*intrinsics).second[2] + 0.5;
            // A principal point of 240 is passed as 240.5; on the way back a corner at 100.5
            // becomes pixel 100.
            info.cy = (*intrinsics).second[3] + 0.5;
            apriltag_pose_t tagPose{nullptr, nullptr};
            // Allocates R and t, which must be copied out and released for each tag.
            estimate_tag_pose(&info, &tagPose);
            Eigen::Matrix3d r;
            Eigen::Vector3d t;
            for (int row = 0; row < 3; ++row) {
                for (int col = 0; col < 3; ++col) r(row, col) = MATD_EL(tagPose.R, row, col);
                t(row) = MATD_EL(tagPose.t, row, 0);
            }
            // The library does not export matd_destroy; a matrix is one calloc block.
            std::free(tagPose.R);
            std::free(tagPose.t);

            AprilTagDetection detection;
            detection.id = d->id;
            detection.cameraIndex = cameraIndex;
            bool converted = true;
            for (int c = 0; c < 4 && converted; ++c) {
                // Corners are kept in the camera model's coordinates, not in pixels. If one corner
                // cannot be converted the loop stops and the whole tag is dropped, as the later
                // steps need all four.
                const Eigen::Vector2f pixel(float(d->p[c][0] - 0.5), float(d->p[c][1] - 0.5));
                converted = camera.model->imageToModel(pixel, &detection.corners[std::size_t(c)]);
            }
            // A pose with NaN or infinite values is dropped here, before it can reach the
            // optimizer or the map.
            if (!converted || !r.allFinite() || !t.allFinite()) continue;
            Eigen::Quaterniond rotation(r);
            rotation.normalize();
            const util::SE3 tagToRectified(t, rotation);
            // Read from right to left: camera to rectified camera, then rectified camera to tag.
            // The stored pose thus takes camera coordinates to tag coordinates.
            detection.pose = tagToRectified.inverse() * rectification;
            out.emplace(d->id, detection);
        }
        // Frees the list and its detections. Skipped tags use `continue` and not `return`, so that
        // this line is reached.
        apriltag_detections_destroy(raw);
    }

    // Used when there is no definition file. The size is checked here because it matters just in
    // that case, at the first tag seen.
    void addDefaultTag(int id) {
        LUMORIX_CHECK(slam_.aprilTagSize > 0.0f, "Invalid aprilTagSize: %f", double(slam_.aprilTagSize));
        AprilTagDefinition definition;
        definition.id = id;
        definition.size = slam_.aprilTagSize;
        definition.tagToWorld = defaultTagToWorld();
        definitions_[id] = definition;
    }

    // Corner distances from the depth image of an RGB-D pair.
    void readDepths(const tracker::FrameSet &frameSet, const Map &map) {
        // A missing camera model is no problem below: detectInCamera() then found nothing and the
        // loop has no entries.
        const Camera &camera = map.camera(0);
        const std::shared_ptr<tracker::DepthFrame> depth = frameSetDepthSource(frameSet, frames_);
        for (auto &[id, detection] : detections_) {
            detection.hasDepth = depth != nullptr;
            // All or nothing: the first corner without a positive depth ends the loop and clears
            // the flag, and the distances already read are reset to 0. A missing depth frame has
            // the same result.
            for (int c = 0; c < 4 && detection.hasDepth; ++c) {
                Eigen::Vector2f pixel;
                const std::size_t i = std::size_t(c);
                // The stored corner has to be turned back into a pixel to look up the depth image.
                // A corner that does not project counts as having no depth.
                const float z = camera.model->modelToImage(detection.corners[i], &pixel) ? depth->getDepth(pixel) : 0.0f;
                if (z > 0.0f) {
                    detection.cornerDepths[i] = z;
                } else {
                    detection.hasDepth = false;
                }
            }
            if (!detection.hasDepth) detection.cornerDepths.fill(0.0f);
        }
    }

    // Corner distances of the tags both cameras saw.
    void triangulateStereo(const Map &map) {
        const Camera &first = map.camera(0);
        const Camera &second = map.camera(1);
        // Maps camera-1 coordinates into camera 0's.
        const Eigen::Matrix4d secondToFirst = (first.pose * second.pose.inverse()).matrix();
        // Merges both cameras into `detections_`. If camera 0 saw tags 3 and 5 and camera 1 saw 5
        // and 8, the result is 3 without distances, 5 from camera 0 with distances if they could
        // be computed, and 8 from camera 1 without distances.
        for (auto &[id, d] : perCamera_[0]) {
            const auto m = perCamera_[1].find(id);
            if (m != perCamera_[1].end()) {
                d.hasDepth = true;
                for (int c = 0; c < 4 && d.hasDepth; ++c) {
                    const std::size_t i = std::size_t(c);
                    Eigen::Vector3d b0, b1, point;
                    // Each corner needs a ray from both cameras and a successful triangulation.
                    // The first failure stops the tag, and its distances are reset below.
                    d.hasDepth = first.model->pixelToRay(d.corners[i], &b0) &&
                                 second.model->pixelToRay(m->second.corners[i], &b1) &&
                                 triangulateRayPair(b0, b1, secondToFirst, point, 0.0, 1e100);
                    // The length of the vector to the point, not its z: (3, 0, 4) gives 5.
                    if (d.hasDepth) d.cornerDepths[i] = float(point.norm());
                }
                if (!d.hasDepth) d.cornerDepths.fill(0.0f);
            }
            detections_.emplace(id, d);
        }
        for (const auto &[id, m] : perCamera_[1]) {
            if (!perCamera_[0].count(id)) detections_.emplace(id, m);
        }
    }

    // Refines the detection's pose against the tag's corners with the map
    // optimizer; leaves it unchanged when the optimizer fails.
    bool refineDetectionPose(const AprilTagDefinition &definition, AprilTagDetection &detection, const Map &map,
                             const util::SE3 &odometryPose) {
        // The scratch map is emptied and rebuilt for each tag, so the real map is not touched and
        // tags do not influence each other.
        scratchMap_->clear();
        for (const Camera &camera : map.cameras()) scratchMap_->addCamera(camera.id) = camera;
        const util::SE3 c = map.camera(detection.cameraIndex).pose;
        const util::SE3 &w = definition.tagToWorld;
        KeyFrame &keyFrame = scratchMap_->addKeyFrame(0);
        // Read from right to left: key frame to camera, camera to tag, tag to world. This is the
        // starting value the optimizer improves.
        keyFrame.pose = (w * detection.pose * c).normalized();
        keyFrame.vioPose = odometryPose;
        // No VIO prior: the odometry pose is not in the tag's frame and would
        // pull the refinement towards an unrelated pose.
        keyFrame.hasVioPrior = false;
        for (int i = 0; i < 4; ++i) {
            // Point ids run from 1 to 4 and must match the ids used for the observations and the
            // fixed set below.
            MapPoint &point = scratchMap_->addMapPoint(i + 1);
            point.position = w * aprilTagCornerPosition(definition.size, i);
            MapPointObservation &observation = scratchMap_->addObservation(0, i + 1);
            // -1 marks a corner without a distance; it is then used as a direction alone.
            observation.depth = detection.hasDepth ? detection.cornerDepths[std::size_t(i)] : -1.0f;
            observation.isStereo = detection.hasDepth;
            observation.keyPoints.clear();
            observation.keyPoints.push_back({detection.cameraIndex, detection.corners[std::size_t(i)]});
        }
        slice_.setFromMap(*scratchMap_, nullptr);
        // Corners and cameras are held fixed, so what is left to adjust is the pose of the single
        // key frame. Without this the optimizer could move the tag's corners or the calibration
        // instead.
        for (int i = 0; i < 4; ++i) slice_.fixed.insert({MapSlice::kMapPoint, i + 1});
        for (const Camera &camera : scratchMap_->cameras()) slice_.fixed.insert({MapSlice::kCamera, camera.id});
        const int status = optimizer_->optimize(*scratchMap_, &slice_);
        // Status 2 is treated as failure; other values are accepted if the numbers below are
        // finite. `detection` has not been changed up to here, so returning false keeps the
        // library's pose.
        if (status == 2) return false;
        const util::SE3 refined = scratchMap_->keyFrame(0).pose.normalized();
        if (!refined.translation.allFinite() || !refined.rotation.coeffs().allFinite()) return false;
        // Undoes the chain used for the start value: with refined = w * pose * c, multiplying by
        // the inverses of w and c leaves the camera-to-tag pose.
        detection.pose = (w.inverse() * refined * c.inverse()).normalized();
        return true;
    }

    // A reference into the parameters given to the constructor, which must outlive this object.
    const odometry::SlamParameters &slam_;
    const bool useStereo_;
    std::unique_ptr<MapOptimizer> optimizer_;
    const Family *family_ = nullptr;
    apriltag_family_t *tagFamily_ = nullptr;
    apriltag_detector_t *detector_ = nullptr;
    // By camera id: focal lengths x and y, then principal point x and y, without the half-pixel
    // shift.
    std::map<int, std::array<double, 4>> intrinsicsByCamera_;
    std::string familyName_;
    // Filled from the file, or with a single default tag at the first detection.
    std::map<int, AprilTagDefinition> definitions_;
    Detections perCamera_[2];
    Detections detections_;
    FrameList frames_;
    std::unique_ptr<Map> scratchMap_;
    MapSlice slice_;
    // `grey` may point to this buffer during a detection; the next conversion overwrites it.
    cv::Mat greyScratch_;
};

}  // namespace

// Returns an empty text when the settings are usable or tags are disabled, otherwise a message for
// the user. It follows the constructor's rules for family and size but creates no detector, so a
// lack of memory for the decoder is not found here.
std::string aprilTagSettingsError(const odometry::SlamParameters &slam) {
    if (!slam.aprilTagEnabled) return "";
    std::string family = slam.aprilTagFamily;
    std::string familySource = "aprilTagFamily";
    if (!slam.aprilTagPath.empty()) {
        try {
            const std::vector<AprilTagDefinition> list = loadAprilTagDefinitions(slam.aprilTagPath);
            const std::string fileFamily = familyOfDefinitions(list, slam.aprilTagPath);
            // As in the constructor, the file's family takes precedence and an empty one leaves
            // the setting in force. `familySource` is updated along with it, so the message points
            // to the place that has to be changed.
            if (!fileFamily.empty()) {
                family = fileFamily;
                familySource = slam.aprilTagPath + ": element 0 (id=" + std::to_string(list.front().id) + "), \"family\"";
            }
        } catch (const AprilTagDefinitionError &e) {
            return e.describe();
        } catch (const std::runtime_error &e) {
            return e.what();
        }
    } else if (!(slam.aprilTagSize > 0.0f)) {
        // Reached just without a definition file, since file tags carry their own size. The
        // negated comparison also refuses NaN.
        return "Invalid aprilTagSize: " + std::to_string(double(slam.aprilTagSize)) +
               " (aprilTagEnabled without aprilTagPath needs aprilTagSize above 0)";
    }
    if (!findFamily(family)) return "Unrecognized tag family name: " + family + ". (" + familySource + ")";
    return "";
}

// Returns an object even when tags are disabled; its detect() then returns at once, so callers
// need no special case.
std::unique_ptr<AprilTag> AprilTag::create(const odometry::Parameters &parameters, DebugPublisher *debug) {
    return std::make_unique<AprilTagImpl>(parameters, debug);
}

}  // namespace slam
