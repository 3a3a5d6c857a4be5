#include "util/ext/auto_exposure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "parameters/parameters.hpp"

namespace {

using lumorix::AutoExposureOutput;
using lumorix::ColorFormat;
using util::AutoExposure;

// A controller with its proposals collected.
struct Controller {
    explicit Controller(const odometry::Parameters &p = odometry::Parameters())
        : ae(AutoExposure::create(p, [this](const AutoExposureOutput &o) { outputs.push_back(o); })) {}
    std::vector<AutoExposureOutput> outputs;
    std::unique_ptr<AutoExposure> ae;
};

struct Image {
    int width, height, bytesPerPixel;
    std::vector<std::uint8_t> pixels;
    Image(int w, int h, int bpp, std::uint8_t level) : width(w), height(h), bytesPerPixel(bpp), pixels(std::size_t(w * h * bpp), level) {}
};

void feed(AutoExposure &ae, double time, const Image &image, ColorFormat format = ColorFormat::GRAY, int tag = 0) {
    ae.update(time, image.width, image.height, image.pixels.data(), format, 0, tag);
}

TEST(AutoExposure, WorkedValueAfterTheIntervalRule) {
    Controller c;
    const Image dark(64, 48, 1, 27);
    feed(*c.ae, 0.0, dark, ColorFormat::GRAY, 1);  // first frame: never measured
    EXPECT_TRUE(c.outputs.empty());
    feed(*c.ae, 0.1, dark, ColorFormat::GRAY, 2);  // closer than 0.15 s: ignored
    EXPECT_TRUE(c.outputs.empty());
    feed(*c.ae, 0.2, dark, ColorFormat::GRAY, 3);  // dt = 0.2: e = 100, integral 20
    ASSERT_EQ(c.outputs.size(), 1u);
    const AutoExposureOutput &o = c.outputs[0];
    EXPECT_EQ(o.exposureChange, 104);  // (20 * 0.2 + 100) * 1
    EXPECT_EQ(o.brightness, 27);
    EXPECT_EQ(o.minExposure, 1000u);
    EXPECT_EQ(o.maxExposure, 30000u);
    EXPECT_EQ(o.minSensitivity, 100u);
    EXPECT_EQ(o.maxSensitivity, 800u);
    EXPECT_DOUBLE_EQ(o.time, 0.2);
    EXPECT_EQ(o.tag, 3);
    EXPECT_FALSE(c.ae->isConverged());
}

TEST(AutoExposure, ToleranceEdgesAndConvergence) {
    struct Case {
        std::uint8_t level;
        bool proposes;
    };
    for (const Case k : {Case{116, true}, Case{117, false}, Case{127, false}, Case{137, false}, Case{138, true}}) {
        Controller c;
        const Image image(40, 40, 1, k.level);
        feed(*c.ae, 1.0, image);
        feed(*c.ae, 1.2, image);
        EXPECT_EQ(c.outputs.size(), k.proposes ? 1u : 0u) << int(k.level);
        EXPECT_EQ(c.ae->isConverged(), !k.proposes) << int(k.level);
        if (!k.proposes) {
            // Convergence is never cleared, while proposals go on.
            feed(*c.ae, 1.4, Image(40, 40, 1, 0));
            EXPECT_EQ(c.outputs.size(), 1u);
            EXPECT_TRUE(c.ae->isConverged());
        }
    }
    // Without a callback only convergence is tracked.
    auto silent = AutoExposure::create(odometry::Parameters(), nullptr);
    feed(*silent, 0.0, Image(40, 40, 1, 0));
    feed(*silent, 0.2, Image(40, 40, 1, 0));
    EXPECT_FALSE(silent->isConverged());
    feed(*silent, 0.4, Image(40, 40, 1, 127));
    EXPECT_TRUE(silent->isConverged());
}

TEST(AutoExposure, IntegralAndProposalStayClamped) {
    odometry::Parameters p;
    p.odometry.aeIntegralTime = 0.5f;  // integral gain 2
    Controller c(p);
    const Image black(40, 40, 1, 0), white(40, 40, 1, 255);
    double t = 0.0;
    for (int k = 0; k < 200; ++k, t += 0.2) feed(*c.ae, t, black);
    ASSERT_EQ(c.outputs.size(), 199u);
    // Integral at its limit 255: (255 * 2 + 127) is cut to 255.
    EXPECT_EQ(c.outputs.back().exposureChange, 255);
    for (int k = 0; k < 200; ++k, t += 0.2) feed(*c.ae, t, white);
    EXPECT_EQ(c.outputs.back().exposureChange, -255);
    for (const auto &o : c.outputs) EXPECT_LE(std::abs(o.exposureChange), 255);

    // With the default gain 0.2 the clamped integral shows in the proposal:
    // (255 * 0.2 + 127) = 178 after a long dark sequence, not more.
    Controller d;
    t = 0.0;
    for (int k = 0; k < 400; ++k, t += 0.2) feed(*d.ae, t, black);
    EXPECT_EQ(d.outputs.back().exposureChange, 178);
}

TEST(AutoExposure, ImagesWithoutSamplesProposeNothing) {
    // Narrower or lower than twice the border: nothing is read and nothing changes.
    struct Size {
        int width, height;
    };
    for (const Size s : {Size{20, 100}, Size{5, 100}, Size{100, 20}, Size{100, 15}, Size{0, 0}}) {
        Controller c;
        // Exactly sized buffers: a read outside them shows under AddressSanitizer.
        std::vector<std::uint8_t> pixels(std::size_t(s.width * s.height), 0);
        const std::uint8_t *data = pixels.empty() ? nullptr : pixels.data();
        c.ae->update(0.0, s.width, s.height, data, ColorFormat::GRAY, 0, 0);
        c.ae->update(0.2, s.width, s.height, data, ColorFormat::GRAY, 0, 0);
        EXPECT_TRUE(c.outputs.empty()) << s.width << "x" << s.height;
        // The integral was left alone: the next measured frame gives the worked value.
        feed(*c.ae, 0.4, Image(64, 48, 1, 27));
        ASSERT_EQ(c.outputs.size(), 1u);
        EXPECT_EQ(c.outputs[0].exposureChange, 104);
    }
    // A huge border does not wrap around.
    odometry::Parameters p;
    p.odometry.aeBorder = 4000000000u;
    Controller c(p);
    std::vector<std::uint8_t> pixels(50 * 50, 0);
    c.ae->update(0.0, 50, 50, pixels.data(), ColorFormat::GRAY, 0, 0);
    c.ae->update(0.2, 50, 50, pixels.data(), ColorFormat::GRAY, 0, 0);
    EXPECT_TRUE(c.outputs.empty());
}

TEST(AutoExposure, ColorFormatsStridesAndSampling) {
    // Pixel (10, 40, 70, alpha) has gray level 40 in every color format.
    const auto brightnessOf = [](ColorFormat format, int bpp, int stride, bool randomAlpha) {
        Controller c;
        const int w = 64, h = 48;
        const int rowBytes = stride > 0 ? stride : w * bpp;
        std::vector<std::uint8_t> pixels(std::size_t(rowBytes * h), 255);  // padding is bright
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::uint8_t *p = &pixels[std::size_t(y * rowBytes + x * bpp)];
                if (bpp == 1) {
                    p[0] = 40;
                } else {
                    p[0] = 10;
                    p[1] = 40;
                    p[2] = 70;
                    if (bpp == 4) p[3] = std::uint8_t(randomAlpha ? (x * 37 + y * 11) : 0);
                }
            }
        }
        c.ae->update(0.0, w, h, pixels.data(), format, stride, 0);
        c.ae->update(0.2, w, h, pixels.data(), format, stride, 0);
        return c.outputs.size() == 1 ? int(c.outputs[0].brightness) * 1000 + c.outputs[0].exposureChange : -1;
    };
    const int gray = brightnessOf(ColorFormat::GRAY, 1, 0, false);
    EXPECT_EQ(gray / 1000, 40);
    EXPECT_EQ(brightnessOf(ColorFormat::RGB, 3, 0, false), gray);
    EXPECT_EQ(brightnessOf(ColorFormat(5), 3, 0, false), gray);
    EXPECT_EQ(brightnessOf(ColorFormat::RGBA, 4, 0, false), gray);
    EXPECT_EQ(brightnessOf(ColorFormat::RGBA, 4, 0, true), gray);
    EXPECT_EQ(brightnessOf(ColorFormat(6), 4, 0, true), gray);
    // Padded rows are skipped; a negative stride means packed rows.
    EXPECT_EQ(brightnessOf(ColorFormat::GRAY, 1, 80, false), gray);
    EXPECT_EQ(brightnessOf(ColorFormat::RGB, 3, 64 * 3 + 7, false), gray);
    EXPECT_EQ(brightnessOf(ColorFormat::GRAY, 1, -64, false), gray);

    // Only pixels on the stride lattice inside the border count: the default lattice
    // (x, y = 10, 15, ..., < 54 and < 38) sees 9 x 6 pixels; light them and nothing else.
    Controller c;
    Image image(64, 48, 1, 0);
    for (int y = 10; y < 38; y += 5)
        for (int x = 10; x < 54; x += 5) image.pixels[std::size_t(y * 64 + x)] = 127;
    feed(*c.ae, 0.0, image);
    feed(*c.ae, 0.2, image);
    EXPECT_TRUE(c.outputs.empty());
    EXPECT_TRUE(c.ae->isConverged());
}

TEST(AutoExposure, TimeGoingBackwardsRestartsTheClock) {
    Controller c;
    const Image dark(40, 40, 1, 27);
    feed(*c.ae, 10.0, dark);
    feed(*c.ae, 10.2, dark);
    ASSERT_EQ(c.outputs.size(), 1u);
    feed(*c.ae, 0.0, dark);  // replay restart: a first frame again
    feed(*c.ae, 0.1, dark);  // within the interval
    EXPECT_EQ(c.outputs.size(), 1u);
    feed(*c.ae, 0.2, dark);
    ASSERT_EQ(c.outputs.size(), 2u);
    EXPECT_EQ(c.outputs[1].exposureChange, 108);  // integral 40: (40 * 0.2 + 100)
    // Non-finite times are ignored.
    feed(*c.ae, std::nan(""), dark);
    feed(*c.ae, 0.4, dark);
    EXPECT_EQ(c.outputs.size(), 3u);
}

TEST(AutoExposure, ClosedLoopConvergesFromFarTooDark) {
    // Sensor: pixel = clamp(k * exposure * gain * texture); the camera side turns each
    // proposal into a relative exposure change, then a gain change once exposure is
    // at its longest.
    odometry::Parameters p;
    std::vector<AutoExposureOutput> outputs;
    double exposure = 1000, gain = 100;
    double k = 0.004 / 100;  // far too dark: mean level about 4
    auto ae = AutoExposure::create(p, [&](const AutoExposureOutput &o) {
        outputs.push_back(o);
        const double factor = std::exp2(o.exposureChange / 128.0);
        exposure = std::clamp(exposure * factor, double(o.minExposure), double(o.maxExposure));
        if (exposure >= o.maxExposure || gain > o.minSensitivity)
            gain = std::clamp(gain * factor, double(o.minSensitivity), double(o.maxSensitivity));
    });
    const int w = 160, h = 120;
    std::vector<double> texture(std::size_t(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            texture[std::size_t(y * w + x)] = 1.0 + 0.5 * std::sin(x * 0.3) * std::cos(y * 0.2);
    std::vector<std::uint8_t> pixels(texture.size());
    const auto render = [&]() {
        double sum = 0;
        for (std::size_t i = 0; i < texture.size(); ++i) {
            pixels[i] = std::uint8_t(std::clamp(std::round(k * exposure * gain * texture[i]), 0.0, 255.0));
            sum += pixels[i];
        }
        return sum / double(texture.size());
    };
    double mean = 0;
    int frame = 0;
    const auto run = [&](double seconds) {
        for (const int end = frame + int(seconds * 30); frame < end; ++frame) {
            mean = render();
            ae->update(frame / 30.0, w, h, pixels.data(), ColorFormat::GRAY, 0, frame);
        }
    };
    EXPECT_LT(render(), 10.0);
    run(6.0);
    EXPECT_TRUE(ae->isConverged());
    EXPECT_NEAR(mean, 127.0, 12.0);
    const std::size_t proposals = outputs.size();
    EXPECT_GT(proposals, 2u);
    run(4.0);
    EXPECT_EQ(outputs.size(), proposals);  // settled: nothing more to propose

    // The light drops to an eighth: the loop brings the level back.
    k /= 8;
    run(10.0);
    EXPECT_GT(outputs.size(), proposals);
    EXPECT_NEAR(mean, 127.0, 12.0);
    EXPECT_GT(gain, 100.0);  // exposure alone could not make up for it
}

TEST(AutoExposureDeathTest, InvalidSettingsAndFrames) {
    odometry::Parameters p;
    p.odometry.aeTargetBrightness = 256;
    EXPECT_DEATH(AutoExposure::create(p, nullptr),
                 "Lumorix ERROR: Auto-exposure: invalid target brightness value 256 \\(0-255\\)");
    p = odometry::Parameters();
    p.odometry.aeDampingFactor = 0.05f;
    EXPECT_DEATH(AutoExposure::create(p, nullptr),
                 "Auto-exposure: aeDampingFactor \\(0.050000\\) must be in interval \\(0.1, 1.0\\)");
    p.odometry.aeDampingFactor = 1.01f;
    EXPECT_DEATH(AutoExposure::create(p, nullptr), "aeDampingFactor \\(1.010000\\)");
    p.odometry.aeDampingFactor = std::nanf("");
    EXPECT_DEATH(AutoExposure::create(p, nullptr), "aeDampingFactor \\(nan\\)");
    p = odometry::Parameters();
    p.odometry.aeStride = 0;
    EXPECT_DEATH(AutoExposure::create(p, nullptr), "Auto-exposure: aeStride must be > 0");
    for (const float accepted : {0.1f, 1.0f}) {
        p = odometry::Parameters();
        p.odometry.aeDampingFactor = accepted;
        EXPECT_NE(AutoExposure::create(p, nullptr), nullptr);
    }

    auto ae = AutoExposure::create(odometry::Parameters(), nullptr);
    std::vector<std::uint8_t> pixels(40 * 40 * 2, 0);
    ae->update(0.0, 40, 40, pixels.data(), ColorFormat::GRAY16, 0, 0);  // not measured
    EXPECT_DEATH(ae->update(0.2, 40, 40, pixels.data(), ColorFormat::GRAY16, 0, 0),
                 "Lumorix ERROR: Auto-exposure: Unsupported color format: 7");
    EXPECT_DEATH(ae->update(0.2, 40, 40, pixels.data(), ColorFormat(8), 0, 0), "Unsupported color format: 8");
    EXPECT_DEATH(ae->update(0.2, 40, 40, nullptr, ColorFormat::GRAY, 0, 0), "Auto-exposure: no pixels for a 40x40 frame");
}

}  // namespace
