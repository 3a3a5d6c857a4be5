#include "testing/texture.hpp"

#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

namespace synthetic {
namespace {

using test::identical;

// The working buffers kept between textures hold the previous texture's noise
// (or anything else): every texture made with them must be the one made with
// fresh buffers, whichever sizes came before it.
TEST(Texture, ScratchKeptBetweenTexturesOfOtherSizesGivesTheSameTextures) {
    const std::vector<std::pair<int, int>> sizes = {{800, 300}, {37, 613}, {1, 1}, {2, 500}, {300, 800}, {1200, 900}};
    cv::Mat scratch(1, 4000 * 4000, CV_32F, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto [width, height] = sizes[i];
        const cv::Mat fresh = makeTexture(width, height, 7 + i);
        ASSERT_EQ(fresh.type(), CV_8UC1);
        ASSERT_EQ(fresh.size(), cv::Size(width, height));
        EXPECT_TRUE(identical(makeTexture(width, height, 7 + i, scratch), fresh)) << width << " x " << height;
    }
    // A scratch too small, or of another type, grows or is replaced.
    cv::Mat small(3, 3, CV_8U, cv::Scalar(255));
    EXPECT_TRUE(identical(makeTexture(640, 480, 3, small), makeTexture(640, 480, 3)));
    // The seed decides the texture.
    EXPECT_FALSE(identical(makeTexture(640, 480, 4, scratch), makeTexture(640, 480, 3, scratch)));
}

}  // namespace
}  // namespace synthetic
