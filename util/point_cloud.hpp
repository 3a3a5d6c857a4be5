#ifndef LUMORIX_UTIL_POINT_CLOUD_HPP
#define LUMORIX_UTIL_POINT_CLOUD_HPP

// Point clouds and their per-point colours. Plain value types without locking;
// point clouds travel between components as std::shared_ptr.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace util {

/// Per-point colours, either all gray (one byte each) or all RGB (three bytes
/// each). The first add after creation or clear() fixes the kind; callers do not
/// mix kinds in one array (the bytes would be appended all the same and the
/// colours would no longer line up).
class ColorArray {
public:
    /// Appends one gray byte; the kind becomes gray (1) when unset.
    void addGray(uint8_t value);
    /// Appends the three bytes in order; the kind becomes RGB (3) when unset.
    void addRgb(const uint8_t rgb[3]);
    /// Appends three bytes from components in 0..1: component * 255, truncated
    /// toward zero, clamped to 0..255; NaN gives 0. The kind becomes RGB when unset.
    void addRgbFloat(const float rgb[3]);

    /// Removes every colour and unsets the kind; the storage keeps its capacity.
    void clear();
    void reserve(std::size_t colors);

    /// True when the kind is unset or no complete colour is stored.
    bool empty() const;
    /// Number of colours: stored bytes / kind, 0 when the kind is unset.
    std::size_t size() const;

    /// The bytes of colour `index` into out (a gray byte copied into all three);
    /// returns out. With the kind unset out is left unchanged.
    /// Throws std::out_of_range when the colour lies beyond the stored bytes.
    uint8_t *getRgb(uint8_t out[3], std::size_t index) const;
    /// The colour's bytes / 255 (gray repeated three times); (0, 0, 0) with the
    /// kind unset. Throws std::out_of_range when the colour lies beyond the stored bytes.
    Eigen::Vector3f getRgbFloat(std::size_t index) const;

    /// 0 while unset, 1 gray, 3 RGB.
    int channels() const { return channels_; }
    /// The colours packed one after another, channels() bytes each.
    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    int channels_ = 0;
    std::vector<uint8_t> bytes_;
};

/// A point cloud: positions with optional normals and colours. A cloud has
/// normals when `normals` is not empty (then one per position) and colours when
/// `colors` is not empty (then one per position). Users fill and read the fields
/// directly.
struct PointCloud {
    std::vector<Eigen::Vector3f> positions;
    std::vector<Eigen::Vector3f> normals;
    ColorArray colors;
    /// Mean of the positions, written by the producer (see updateCentroid);
    /// (0, 0, 0) for an empty cloud.
    Eigen::Vector3f centroid = Eigen::Vector3f::Zero();

    std::size_t size() const { return positions.size(); }
    bool hasNormals() const { return !normals.empty(); }
    bool hasColors() const { return !colors.empty(); }

    /// Sets `centroid` to the mean of the positions, summed in double precision;
    /// (0, 0, 0) when there are none.
    void updateCentroid();
};

}  // namespace util

#endif
