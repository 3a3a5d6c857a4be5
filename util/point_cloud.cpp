/*
 * Stores colours in one flat byte vector whose stride is the kind (0, 1 or 3), so counts and
 * offsets are worked out from the byte count instead of being kept. Float colours are quantised
 * and then take the byte path, and float reads go through the byte read, which holds the bounds
 * check.
 */
#include "util/point_cloud.hpp"

#include <cmath>
#include <stdexcept>

namespace util {
namespace {

uint8_t toByte(float component) {
    const float v = component * 255.0f;
    // The test is negated because NaN compares false; `v <= 0.0f` would let it reach the cast,
    // which is undefined outside the byte range.
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 255.0f) return 255;
    return uint8_t(v);  // truncation toward zero
}

}  // namespace

void ColorArray::addGray(uint8_t value) {
    if (channels_ == 0) channels_ = 1;
    bytes_.push_back(value);
}

void ColorArray::addRgb(const uint8_t rgb[3]) {
    if (channels_ == 0) channels_ = 3;
    bytes_.insert(bytes_.end(), rgb, rgb + 3);
}

void ColorArray::addRgbFloat(const float rgb[3]) {
    const uint8_t bytes[3] = {toByte(rgb[0]), toByte(rgb[1]), toByte(rgb[2])};
    addRgb(bytes);
}

void ColorArray::clear() {
    channels_ = 0;
    bytes_.clear();
}

void ColorArray::reserve(std::size_t colors) { bytes_.reserve(colors * 3); }

bool ColorArray::empty() const { return channels_ == 0 || bytes_.size() < std::size_t(channels_); }

std::size_t ColorArray::size() const { return channels_ == 0 ? 0 : bytes_.size() / std::size_t(channels_); }

uint8_t *ColorArray::getRgb(uint8_t out[3], std::size_t index) const {
    if (channels_ == 0) return out;
    const std::size_t first = index * std::size_t(channels_);
    // size() counts whole colours, so an index below it covers all the bytes read: 6 RGB bytes
    // give size 2, and index 1 reads bytes 3 to 5.
    if (index >= size()) throw std::out_of_range("invalid vector subscript");
    if (channels_ == 1) {
        out[0] = out[1] = out[2] = bytes_[first];
    } else {
        out[0] = bytes_[first];
        out[1] = bytes_[first + 1];
        out[2] = bytes_[first + 2];
    }
    return out;
}

Eigen::Vector3f ColorArray::getRgbFloat(std::size_t index) const {
    if (channels_ == 0) return Eigen::Vector3f::Zero();
    uint8_t rgb[3];
    getRgb(rgb, index);
    return Eigen::Vector3f(float(rgb[0] / 255.0), float(rgb[1] / 255.0), float(rgb[2] / 255.0));
}

void PointCloud::updateCentroid() {
    if (positions.empty()) {
        centroid.setZero();
        return;
    }
    // Near 1e8 a float moves in steps of 8, so a long float sum would drop small offsets.
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3f &p : positions) sum += p.cast<double>();
    centroid = (sum / double(positions.size())).cast<float>();
}

}  // namespace util
