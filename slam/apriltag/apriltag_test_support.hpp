#ifndef LUMORIX_SLAM_APRILTAG_APRILTAG_TEST_SUPPORT_HPP
#define LUMORIX_SLAM_APRILTAG_APRILTAG_TEST_SUPPORT_HPP

// AprilTags drawn by the library and rendered into camera images (test and
// benchmark code only).

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

extern "C" {
#include <apriltag.h>
#include <tag36h11.h>
#include <tagStandard41h12.h>
}

#include "testing/rig.hpp"
#include "testing/unchecked.hpp"
#include "tracker/camera/camera.hpp"
#include "util/transform.hpp"

namespace slam_test {

// One tag to draw: the family's rendering of `id`, `size` metres at the black
// border, placed by its tag-to-camera transform (tag x along image columns,
// y along rows, z into the tag).
struct DrawnTag {
    int id;
    util::SE3 tagToCamera;
};

// Tag images of a family, drawn by the library.
class TagArt {
public:
    explicit TagArt(const std::string &family) {
        if (family == "tag36h11") {
            family_ = tag36h11_create();
            destroy_ = tag36h11_destroy;
        } else {
            family_ = tagStandard41h12_create();
            destroy_ = tagStandard41h12_destroy;
        }
    }
    ~TagArt() {
        // The library does not export image_u8_destroy; its images are two
        // calloc blocks.
        for (image_u8_t *im : images_) {
            if (!im) continue;
            std::free(im->buf);
            std::free(im);
        }
        destroy_(family_);
    }
    const image_u8_t &image(int id) {
        if (images_.size() <= std::size_t(id)) images_.resize(std::size_t(id) + 1, nullptr);
        if (!images_[std::size_t(id)]) images_[std::size_t(id)] = apriltag_to_image(family_, id);
        return *images_[std::size_t(id)];
    }
    int totalWidth() const { return family_->total_width; }
    int borderWidth() const { return family_->width_at_border; }

private:
    apriltag_family_t *family_;
    void (*destroy_)(apriltag_family_t *);
    std::vector<image_u8_t *> images_;
};

// Renders the tags through the camera's own pixel-to-ray mapping, 3 x 3
// samples per pixel, on a mid-grey background. Each tag's camera-to-tag
// transform is computed once per image, not per sample. Test input made on
// the calling thread over its own data: left unchecked by ThreadSanitizer
// (testing/unchecked.hpp), where recording its accesses took most of the
// time of the tests that render tags.
inline cv::Mat renderTags(TagArt &art, const tracker::Camera &camera, const std::vector<DrawnTag> &tags, int width,
                          int height, float size) {
    synthetic::UncheckedByThreadSanitizer unchecked;
    cv::Mat image(height, width, CV_8UC1);
    const double cell = double(size) / art.borderWidth();
    const double half = art.totalWidth() / 2.0;
    struct Placed {
        Eigen::Vector3d origin;
        Eigen::Matrix3d rotation;
        const image_u8_t *image;
    };
    std::vector<Placed> placed;
    for (const DrawnTag &tag : tags) {
        const util::SE3 cameraToTag = tag.tagToCamera.inverse();
        placed.push_back({cameraToTag.translation, cameraToTag.rotationMatrix(), &art.image(tag.id)});
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double sum = 0.0;
            for (int sy = 0; sy < 3; ++sy) {
                for (int sx = 0; sx < 3; ++sx) {
                    Eigen::Vector3d ray;
                    double value = 128.0, nearest = 1e30;
                    if (!camera.pixelToRay(Eigen::Vector2d(x + (sx - 1) / 3.0, y + (sy - 1) / 3.0), ray)) {
                        sum += value;
                        continue;
                    }
                    for (const Placed &tag : placed) {
                        const Eigen::Vector3d &o = tag.origin;
                        const Eigen::Vector3d d = tag.rotation * ray;
                        if (std::abs(d.z()) < 1e-12) continue;
                        const double s = -o.z() / d.z();
                        if (s <= 0.0 || s >= nearest) continue;
                        const Eigen::Vector3d p = o + s * d;
                        const double col = p.x() / cell + half, row = p.y() / cell + half;
                        if (col < 0 || row < 0 || col >= art.totalWidth() || row >= art.totalWidth()) continue;
                        const image_u8_t &im = *tag.image;
                        value = im.buf[int(row) * im.stride + int(col)];
                        nearest = s;
                    }
                    sum += value;
                }
            }
            image.at<std::uint8_t>(y, x) = std::uint8_t(std::lround(sum / 9.0));
        }
    }
    return image;
}

// Camera at `eye` (tag coordinates, in front of the tag: z < 0) looking at
// `target` on the tag, image rows along tag +y.
inline util::SE3 tagToCameraLookingAt(const Eigen::Vector3d &eye, const Eigen::Vector3d &target = Eigen::Vector3d::Zero()) {
    return synthetic::lookAt(eye, target, Eigen::Vector3d(0, -1, 0)).inverse();
}

}  // namespace slam_test

#endif
