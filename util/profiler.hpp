#ifndef LUMORIX_UTIL_PROFILER_HPP
#define LUMORIX_UTIL_PROFILER_HPP

// Named timing statistics for debugging performance.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace util {

/// Collects values under names: per name the latest value, the sum and the
/// count; when detailed, also every value in order and one running sum per
/// frame. Units are the caller's (the system adds milliseconds).
///
/// Threads: every method may be called from any thread; each takes the
/// profiler's lock for its whole duration.
/// Memory: detailed statistics grow by one double per value and one double per
/// known name per frame, without bound.
class Profiler {
public:
    /// Statistics of one name.
    struct Series {
        double latest = 0;
        double sum = 0;
        double count = 0;
        /// Every value in order (detailed only).
        std::vector<double> samples;
        /// One sum per frame, from the frame of the name's first value on
        /// (detailed only).
        std::vector<double> perFrame;
    };

    Profiler(const std::string &name, bool detailed);
    Profiler(const Profiler &) = delete;
    Profiler &operator=(const Profiler &) = delete;

    /// Records one value under `name`.
    void add(const std::string &name, double value);
    /// Opens a new frame: counts it and, when detailed, starts a new per-frame
    /// sum (0) for every known name.
    void startFrame();
    /// Forgets every statistic; `detailed` replaces the earlier choice.
    void reset(bool detailed);

    /// True once any value was added.
    bool hasData() const;
    double frameCount() const;
    bool detailed() const;
    const std::string &name() const { return profilerName; }
    /// The names with data, sorted.
    std::vector<std::string> names() const;
    /// A copy of the statistics of `name`; false when the name has none.
    bool series(const std::string &name, Series &out) const;

    /// A plain text table: one line per name with count, sum, mean and latest
    /// value and, when detailed, the given percentiles (fractions in [0, 1]) of
    /// the values and of the per-frame sums. Percentiles interpolate linearly
    /// between sorted values.
    std::string summary(const std::vector<double> &percentiles) const;
    /// Writes summary(percentiles) on standard error.
    void printSummary(const std::vector<double> &percentiles) const;

private:
    const std::string profilerName;
    mutable std::mutex mutex;
    bool isDetailed;
    double frames = 0;
    std::unordered_map<std::string, Series> statistics;
};

/// The five process-wide profilers that processing stages look at.
enum class GlobalProfiler : int { VIO_FUNCTIONS = 0, VIO_TOTAL, SLAM, RECONSTRUCTION, AUTO_EXPOSURE };
constexpr int GLOBAL_PROFILER_COUNT = 5;

/// "VIO functions", "VIO total", "SLAM", "Reconstruction", "Auto exposure".
const char *globalProfilerName(GlobalProfiler which);

/// The process-wide profiler, or null while profiling is off. Cost with
/// profiling off: one atomic load. A non-null pointer stays valid for the rest
/// of the process: enabling profiling again resets the same objects rather than
/// destroying them, so a stage of another live session never touches freed
/// memory.
Profiler *globalProfiler(GlobalProfiler which);

/// Turns the five process-wide profilers on, each with empty statistics and the
/// given detail (a second call discards the statistics of the first).
void enableGlobalProfilers(bool detailed);
/// Turns them off: globalProfiler returns null again; the objects stay alive.
void disableGlobalProfilers();

/// Linear interpolation between the sorted values at fraction `p` in [0, 1]
/// (0: smallest, 1: largest). `sorted` must not be empty.
double percentile(const std::vector<double> &sorted, double p);

}  // namespace util

#endif
