/*
 * Collects values by name behind one mutex per profiler, turns them into a text table, and keeps a
 * fixed set of process-wide profilers that can be switched on and off while other threads use
 * them. add creates a name's series with its first value, and startFrame moves the detailed series
 * on to a new sum, so a value counts towards the frame opened last. names and summary copy what
 * they need under the lock, then sort and format without it. The global set holds its objects in
 * one array and the pointers handed to callers in another; switching off clears only the second.
 */
#include "util/profiler.hpp"

#include "util/logging.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

namespace util {

Profiler::Profiler(const std::string &name, bool detailed) : profilerName(name), isDetailed(detailed) {}

void Profiler::add(const std::string &name, double value) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = statistics.find(name);
    if (it == statistics.end()) it = statistics.emplace(name, Series{}).first;
    Series &s = it->second;
    s.latest = value;
    s.sum += value;
    s.count += 1;
    if (isDetailed) {
        // A name first seen now gets its first per-frame sum now.
        if (s.perFrame.empty()) s.perFrame.push_back(0);
        s.samples.push_back(value);
        s.perFrame.back() += value;
    }
}

// Only names already in the map get a new sum, and a name that receives no value during the frame
// keeps its 0. A name added later therefore has fewer sums than frames counted.
void Profiler::startFrame() {
    std::lock_guard<std::mutex> lock(mutex);
    frames += 1;
    if (!isDetailed) return;
    for (auto &entry : statistics) entry.second.perFrame.push_back(0);
}

// The series must go when the detail changes: one filled in plain mode has a count but no samples,
// so continuing it in detail would leave the two disagreeing.
void Profiler::reset(bool detailed) {
    std::lock_guard<std::mutex> lock(mutex);
    isDetailed = detailed;
    frames = 0;
    statistics.clear();
}

bool Profiler::hasData() const {
    std::lock_guard<std::mutex> lock(mutex);
    return !statistics.empty();
}

double Profiler::frameCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
}

bool Profiler::detailed() const {
    std::lock_guard<std::mutex> lock(mutex);
    return isDetailed;
}

std::vector<std::string> Profiler::names() const {
    std::vector<std::string> out;
    {
        std::lock_guard<std::mutex> lock(mutex);
        out.reserve(statistics.size());
        for (const auto &entry : statistics) out.push_back(entry.first);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// On false, `out` keeps whatever it held before the call.
bool Profiler::series(const std::string &name, Series &out) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = statistics.find(name);
    if (it == statistics.end()) return false;
    out = it->second;
    return true;
}

// The input must be in ascending order, which is not checked. For {10, 20, 30} and p 0.75 the
// position is 1.5, so below is 1, above is 2, t is 0.5 and the result is 25.
double percentile(const std::vector<double> &sorted, double p) {
    LUMORIX_CHECK(!sorted.empty(), "percentile of no values");
    p = std::min(1.0, std::max(0.0, p));
    const double position = p * double(sorted.size() - 1);
    const std::size_t below = std::size_t(std::floor(position));
    // At p 1, or with a single value, below is already the last index; the limit keeps above
    // inside the vector, and t is 0 there.
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    const double t = position - double(below);
    return sorted[below] + t * (sorted[above] - sorted[below]);
}

namespace {

void appendf(std::string &out, const char *format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), format, value);
    out += buffer;
}

// Takes the values by copy because it sorts them. An empty list adds no line, which also keeps
// percentile's check from failing.
void appendPercentiles(std::string &out, const char *label, std::vector<double> values,
                       const std::vector<double> &percentiles) {
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    out += label;
    for (double p : percentiles) appendf(out, " %12.4g", percentile(values, p));
    out += "\n";
}

}  // namespace

std::string Profiler::summary(const std::vector<double> &percentiles) const {
    std::vector<std::pair<std::string, Series>> rows;
    double frameTotal;
    bool withDetail;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Copies every series, samples included, so that the slow formatting does not hold up
        // threads calling add. The copy grows with the number of samples kept.
        rows.assign(statistics.begin(), statistics.end());
        frameTotal = frames;
        withDetail = isDetailed;
    }
    // The map has no defined order; sorting makes the table's row order repeatable.
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.first < b.first; });

    std::string out = "Profiler \"" + profilerName + "\": ";
    appendf(out, "%.0f frames\n", frameTotal);
    char header[160];
    std::snprintf(header, sizeof(header), "  %-32s %10s %12s %12s %12s\n", "name", "count", "sum", "mean", "latest");
    out += header;
    for (const auto &row : rows) {
        const Series &s = row.second;
        char line[256];
        std::snprintf(line, sizeof(line), "  %-32s %10.0f %12.4g %12.4g %12.4g\n", row.first.c_str(), s.count, s.sum,
                      s.count > 0 ? s.sum / s.count : 0.0, s.latest);
        out += line;
    }
    if (withDetail && !percentiles.empty()) {
        out += "  percentiles                     ";
        // Eleven digits and the percent sign fill the same width as the %12.4g values below.
        for (double p : percentiles) appendf(out, " %11.0f%%", p * 100.0);
        out += "\n";
        for (const auto &row : rows) {
            appendPercentiles(out, ("  " + row.first + " (values)").c_str(), row.second.samples, percentiles);
            appendPercentiles(out, ("  " + row.first + " (per frame)").c_str(), row.second.perFrame, percentiles);
        }
    }
    return out;
}

// Must not hold the mutex here: summary locks it, and std::mutex cannot be locked twice by one
// thread.
void Profiler::printSummary(const std::vector<double> &percentiles) const {
    const std::string text = summary(percentiles);
    std::fputs(text.c_str(), stderr);
}

namespace {

// The process-wide profilers are made once and never destroyed: stages of any
// live session may hold a pointer to one while another replay turns profiling
// on again, which only resets it.
Profiler *storage[GLOBAL_PROFILER_COUNT] = {};
// What globalProfiler returns: null while off, otherwise the matching entry of storage.
std::atomic<Profiler *> handles[GLOBAL_PROFILER_COUNT] = {};
// Serialises switching on and off. Readers go through the atomic handles and do not take it.
std::mutex storageMutex;

int indexOf(GlobalProfiler which) {
    const int i = int(which);
    LUMORIX_CHECK(i >= 0 && i < GLOBAL_PROFILER_COUNT, "unknown global profiler %d", i);
    return i;
}

}  // namespace

// The strings must stay in the order of the enumerators, since the value is the index.
const char *globalProfilerName(GlobalProfiler which) {
    static const char *const names[GLOBAL_PROFILER_COUNT] = {"VIO functions", "VIO total", "SLAM", "Reconstruction",
                                                             "Auto exposure"};
    return names[indexOf(which)];
}

Profiler *globalProfiler(GlobalProfiler which) { return handles[indexOf(which)].load(std::memory_order_acquire); }

void enableGlobalProfilers(bool detailed) {
    std::lock_guard<std::mutex> lock(storageMutex);
    for (int i = 0; i < GLOBAL_PROFILER_COUNT; ++i) {
        if (storage[i]) {
            storage[i]->reset(detailed);
        } else {
            storage[i] = new Profiler(globalProfilerName(GlobalProfiler(i)), detailed);
        }
        // The release store pairs with the acquire load in globalProfiler: a thread that sees the
        // pointer also sees the constructed profiler behind it.
        handles[i].store(storage[i], std::memory_order_release);
    }
}

// A stage that fetched its pointer earlier can go on adding to the object; those values are
// discarded by the reset at the next enable.
void disableGlobalProfilers() {
    std::lock_guard<std::mutex> lock(storageMutex);
    for (auto &handle : handles) handle.store(nullptr, std::memory_order_release);
}

}  // namespace util
