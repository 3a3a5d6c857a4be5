/*
 * Checks the exposure path from the record store through the ISO formula and the search up to the
 * commands on the control queue, and then the USB speed check with its texts. The arithmetic is
 * tested with fixed numbers and against a plain scan of every exposure. Tests that touch Python
 * use a fake depthai module whose call log is compared as text, so the order of calls counts as
 * well as their arguments. Warnings are read back from the captured standard error.
 */
#include "wrappers/oak/src/exposure.hpp"

#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wrappers/oak/src/test_support.hpp"

namespace lumorix {
namespace daiPlugin {
namespace {

using testing::callLog;
using testing::freshFake;

// Builds a proposal from plain ints. The brightness is narrowed to 8 bits, so callers have to stay
// within 0 to 255.
AutoExposureOutput proposal(int change, int brightness, int minExposure, int maxExposure, int minIso, int maxIso,
                            double time = 0.0) {
    AutoExposureOutput out;
    out.exposureChange = change;
    out.brightness = static_cast<std::uint8_t>(brightness);
    out.minExposure = minExposure;
    out.maxExposure = maxExposure;
    out.minSensitivity = minIso;
    out.maxSensitivity = maxIso;
    out.time = time;
    return out;
}

TEST(Exposure, RecordsKeepTheLatestTen) {
    ExposureRecords records;
    // Eleven records go into a store for ten, so the one with time 1 is dropped.
    for (int i = 1; i <= 11; ++i) records.record({100u * i, 800u, double(i)});
    EXPECT_EQ(records.size(), 10u);
    ::testing::internal::CaptureStderr();
    // Nothing left is older than 1.0, so this failed lookup removes no record and the one at 2.0
    // can still be found, leaving nine.
    EXPECT_FALSE(records.take(1.0));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Lumorix SDK: WARN: Could not get exposure time and gain for image with timestamp=1.000000\n");
    const std::optional<ExposureRecord> second = records.take(2.0);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->exposureMicroseconds, 200u);
    EXPECT_EQ(records.size(), 9u);
}

TEST(Exposure, LookupRemovesOlderRecords) {
    ExposureRecords records;
    for (double t : {1.0, 2.0, 3.0}) records.record({1000u, 800u, t});
    // This removes 1.0 as too old and 2.0 as the match, which leaves just 3.0.
    const std::optional<ExposureRecord> found = records.take(2.0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->time, 2.0);
    EXPECT_EQ(records.size(), 1u);

    ExposureRecords gap;
    gap.record({1000u, 800u, 3.0});  // out of order: 1.0 stands behind 3.0
    gap.record({1000u, 800u, 1.0});
    ::testing::internal::CaptureStderr();
    // The record at 1.0 is erased although it stands behind 3.0. The new front is 3.0, not 2.5, so
    // nothing is returned, and 3.0 stays for the next lookup.
    EXPECT_FALSE(gap.take(2.5));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Lumorix SDK: WARN: Could not get exposure time and gain for image with timestamp=2.500000\n");
    EXPECT_EQ(gap.size(), 1u);
    EXPECT_TRUE(gap.take(3.0));
}

TEST(Exposure, WorkedExamples) {
    // The cases share this frame. With change 50 and brightness 100 the target is 150: 746 us
    // would need ISO 1602, above 1600, while 747 us needs 1599.
    const ExposureRecord taken{1000u, 800u, 0.0};
    struct Case {
        AutoExposureOutput out;
        int exposure, iso;
    };
    // With a target of 0 the formula leaves just the offset, which rounds to ISO 7 at every
    // exposure. The search then settles on the shortest, 100 us, and the ISO is raised to the
    // lower bound of 100.
    const Case cases[] = {
        {proposal(50, 100, 100, 10000, 100, 1600), 747, 1599},
        {proposal(50, 100, 100, 10000, 100, 3200), 373, 3196},
        // Crossed bounds take the longest exposure without a search.
        {proposal(50, 100, 5000, 2000, 100, 1600), 2000, 0},
        // A required ISO below the lower bound is raised to it.
        {proposal(-90, 100, 5000, 9000, 100, 1600), 5000, 100},
        // No exposure bright enough: the longest, at the highest ISO.
        {proposal(155, 1, 100, 200, 100, 1600), 200, 1600},
        // A proposal darker than black aims at 0: the shortest exposure, not the longest.
        {proposal(-200, 100, 100, 10000, 100, 1600), 100, 100},
        {proposal(-255, 0, 100, 10000, 100, 1600), 100, 100},
    };
    for (const Case &c : cases) {
        const ManualExposure m = computeManualExposure(taken, c.out);
        EXPECT_EQ(m.exposureMicroseconds, c.exposure) << c.out.exposureChange;
        // An iso of 0 in the table marks the crossed-bounds case, whose ISO is taken from
        // requiredIso at 2000 us instead of a literal; it works out at 602.
        if (c.iso != 0) {
            EXPECT_EQ(m.iso, c.iso) << c.out.exposureChange;
        } else {
            EXPECT_EQ(m.iso, std::clamp(requiredIso(taken, 150, 100, 2000), 100, 1600));
        }
    }
}

// The bisection finds the shortest exposure whose required ISO is within the
// bound, as a scan over every exposure does.
TEST(Exposure, BisectionEqualsScan) {
    // The fixed seed makes a failure repeatable, and the index printed with an assertion tells
    // which round to look at.
    std::mt19937 rng(11);
    auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int i = 0; i < 10000; ++i) {
        // The elements of a braced list are evaluated left to right, so the exposure is drawn
        // before the ISO.
        const ExposureRecord taken{std::uint32_t(uniform(20, 20000)), std::uint32_t(uniform(100, 3200)), 0.0};
        // Brightness 0 is included on purpose of coverage: there the divisor in requiredIso is
        // just 0.1. The exposure ranges overlap, so some rounds have crossed bounds.
        const int brightness = uniform(0, 255);
        // Drawn last argument first, in a fixed order, so that every compiler makes the same cases.
        const int maxIso = uniform(100, 6400), minIso = uniform(50, 400), maxExposure = uniform(1, 3000),
                  minExposure = uniform(1, 1500);
        const AutoExposureOutput out =
            proposal(uniform(-255, 255), brightness, minExposure, maxExposure, minIso, maxIso);
        // The reference repeats the cut at black, since brightness 20 with change -50 must aim at
        // 0 and not at -30.
        const int target = std::max(0, brightness + out.exposureChange);
        // The longest exposure stays the answer both when the bounds are crossed and when the scan
        // finds none that fits.
        int expected = int(out.maxExposure);
        if (out.minExposure <= out.maxExposure) {
            for (int e = int(out.minExposure); e <= int(out.maxExposure); ++e) {
                // The scan goes upwards and stops at the first hit, which makes it the shortest
                // one by construction.
                if (requiredIso(taken, target, brightness, e) <= int(out.maxSensitivity)) {
                    expected = e;
                    break;
                }
            }
        }
        const ManualExposure m = computeManualExposure(taken, out);
        ASSERT_EQ(m.exposureMicroseconds, expected) << i;
        ASSERT_EQ(m.iso, std::clamp(requiredIso(taken, target, brightness, expected), int(out.minSensitivity),
                                    int(out.maxSensitivity)))
            << i;
    }
}

TEST(Exposure, RequiredIsoSaturates) {
    const ExposureRecord taken{4000000000u, 4000000000u, 0.0};
    // Brightness 0 and exposure 0 leave a divisor of 0.1, so the quotient is near 4e22, far beyond
    // int32, and the upper limit comes back.
    EXPECT_EQ(requiredIso(taken, 255, 0, 0), std::numeric_limits<std::int32_t>::max());
    // A target of 0 cancels the product and leaves the offset 6.91, which rounds to 7.
    EXPECT_EQ(requiredIso({1000u, 800u, 0.0}, 0, 100, 1000), 7);
}

TEST(Exposure, CommandsReachTheControlQueue) {
    py::module_ dai = freshFake();
    py::object device = dai.attr("Device")();
    py::object queue = device.attr("getInputQueue")("lumorix_control");
    ExposureControl control(dai.attr("CameraControl")(), queue);
    // A direct command needs no record; it is sent as given.
    control.setManualExposure(1000, 800);
    control.records().record({1000u, 800u, 4.25});
    // The time 4.25 has an exact binary form and equals the recorded one. The numbers are those of
    // the first worked example, hence 747 and 1599 in the log.
    control.onAutoExposure(proposal(50, 100, 100, 10000, 100, 1600, 4.25));
    ::testing::internal::CaptureStderr();
    // The record went with the first proposal, so this one adds a warning but no line to the log
    // below.
    control.onAutoExposure(proposal(50, 100, 100, 10000, 100, 1600, 4.25));  // already taken
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("timestamp=4.250000"));
    EXPECT_EQ(callLog(),
              "device.getInputQueue('lumorix_control')\n"
              "CameraControl.setManualExposure(1000, 800)\n"
              "lumorix_control.send(CameraControl)\n"
              "CameraControl.setManualExposure(747, 1599)\n"
              "lumorix_control.send(CameraControl)\n");
}

TEST(UsbSpeed, TextsByteForByte) {
    // The rule is built anew here, so a changed width in the texts would show up as a difference.
    const std::string rule(76, '#');
    EXPECT_EQ(unknownUsbSpeedText(),
              "UNKNOWN USB SPEED!\n\n" + rule +
                  "\nIf you are using Power over Ethernet (PoE) device, this warning is likely\n"
                  "unnecessary. However, if you are seeing this while using USB cable, make\n"
                  "sure it and the port is USB 3 or better to ensure sufficient bandwidth.\n"
                  "Disable this warning by setting config.silenceUsbWarnings to true.\n" +
                  rule + "\n");
    EXPECT_EQ(lowUsbSpeedText("HIGH"),
              "LOW USB SPEED!\n\n" + rule +
                  "\nYour USB connection speed 'HIGH' is lower than required.\n"
                  "Please check that you have connected the device to an USB 3 port with an\n"
                  "undamaged USB 3 cable (blue interior). Speed SUPER or better is recommended.\n"
                  "Disable this check by setting config.ensureSufficientUsbSpeed to false.\n" +
                  rule + "\n");
}

TEST(UsbSpeed, CheckByLinkAndFlags) {
    py::module_ dai = freshFake();
    struct Case {
        const char *speed;
        bool ensure, silence;
        bool throws;
        std::string printed;
    };
    // The printed texts end in two line breaks, because the text has one of its own and the
    // warning format adds another. The LOW case shows that silencing does not stop the error.
    const Case cases[] = {
        {"SUPER", true, false, false, ""},
        {"SUPER_PLUS", true, false, false, ""},
        {"UNKNOWN", true, false, false, "Lumorix SDK: WARN: " + unknownUsbSpeedText() + "\n"},
        {"UNKNOWN", true, true, false, ""},
        {"HIGH", true, false, true, ""},
        {"LOW", true, true, true, ""},
        {"FULL", false, false, false, "Lumorix SDK: WARN: " + lowUsbSpeedText("FULL") + "\n"},
        {"HIGH", false, true, false, ""},
    };
    for (const Case &c : cases) {
        Configuration config;
        config.ensureSufficientUsbSpeed = c.ensure;
        config.silenceUsbWarnings = c.silence;
        py::object device = dai.attr("Device")(py::arg("usb_speed") = dai.attr("UsbSpeed").attr(c.speed));
        ::testing::internal::CaptureStderr();
        try {
            checkUsbSpeed(device, config);
            // Reached only when nothing was thrown, so a missing error is reported here and an
            // unexpected one in the handler.
            EXPECT_FALSE(c.throws) << c.speed;
        } catch (const std::runtime_error &e) {
            EXPECT_TRUE(c.throws) << c.speed;
            EXPECT_EQ(e.what(), "Lumorix SDK:  error: " + lowUsbSpeedText(c.speed));
        }
        // Read after the handler, so the capture ends on both ways out, and a throwing case is
        // shown to print nothing.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed) << c.speed;
    }
}

}  // namespace
}  // namespace daiPlugin
}  // namespace lumorix
