/*
 * Checks the gate with explicit clock readings, then once through the real steady clock. Standard
 * error is captured, so both the returned flags and the exact printed lines are compared.
 */
#include "util/rate_limited_warning.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(RateLimitedWarning, PrintsOncePerIntervalAndCountsTheRest) {
    util::RateLimitedWarning warning(1.0);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(warning.warnAt(10.0, "sample %d skipped", 1));
    EXPECT_FALSE(warning.warnAt(10.5, "sample %d skipped", 2));
    // 0.999 s after the line at 10.0 is still inside the interval, so the count becomes 2.
    EXPECT_FALSE(warning.warnAt(10.999, "sample %d skipped", 3));
    EXPECT_EQ(warning.suppressed(), 2u);
    // A clock that runs backwards or a NaN reading does not reopen the gate.
    EXPECT_FALSE(warning.warnAt(3.0, "sample %d skipped", 4));
    // The backward reading and this one raise the count to 4, the number the next line reports.
    EXPECT_FALSE(warning.warnAt(std::numeric_limits<double>::quiet_NaN(), "sample %d skipped", 5));
    EXPECT_TRUE(warning.warnAt(11.0, "sample %d skipped", 6));  // exactly one interval later
    EXPECT_EQ(warning.suppressed(), 0u);
    EXPECT_TRUE(warning.warnAt(20.0, "sample %d skipped", 7));
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text,
              "Lumorix WARN: sample 1 skipped\n"
              "Lumorix WARN: sample 6 skipped (4 more since the last report)\n"
              "Lumorix WARN: sample 7 skipped\n");
}

TEST(RateLimitedWarning, MonotonicClockForm) {
    // An hour's interval keeps the second call suppressed however slowly the test runs.
    util::RateLimitedWarning warning(3600.0);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(warning.warn("first"));
    EXPECT_FALSE(warning.warn("second"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Lumorix WARN: first\n");
}

}  // namespace
