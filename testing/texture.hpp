#ifndef LUMORIX_TESTING_TEXTURE_HPP
#define LUMORIX_TESTING_TEXTURE_HPP

// Deterministic, feature-rich grey textures for the synthetic scenes.
//
// A texture is the sum of smooth value noise at six scales (periods from 256
// down to 8 texels) overlaid with randomly placed, randomly rotated
// polygons and discs of 3 to 60 texels with lightly blurred edges: strong,
// well-localised corners for FAST and Shi-Tomasi at every distance, and no
// repeating pattern that could alias or make matches ambiguous. The contrast
// is stretched to use most of the 8-bit range.

#include <cstdint>

#include <opencv2/core.hpp>

namespace synthetic {

/// A width x height CV_8UC1 texture. The same seed and size give a bit-identical
/// texture. Fatal when a size is not positive.
cv::Mat makeTexture(int width, int height, std::uint64_t seed);
/// The same texture, its working buffers (several times the texture's size)
/// kept in scratch: making several textures with one scratch allocates and
/// first touches that memory once instead of for each of them.
cv::Mat makeTexture(int width, int height, std::uint64_t seed, cv::Mat &scratch);

}  // namespace synthetic

#endif
