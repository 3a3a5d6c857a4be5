// VIO output JSON: asJson per output (plain, and with the extended JSON and a
// 20-pose trail) beside nlohmann-json's dump of the same document, and the
// number writer per number beside dump and std::to_chars.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "api/vio_output_impl.hpp"
#include "util/counting_new.hpp"
#include "util/json_writer.hpp"

namespace {

// Each inner pair starts with a string, so nlohmann-json builds an object with three members and
// not an array of arrays.
nlohmann::json xyz(double x, double y, double z) { return {{"x", x}, {"y", y}, {"z", z}}; }

// Mixes values that need 17 significant digits to read back unchanged, such as
// -3.0000000000000004, with short ones such as 9.81, so the writers are timed on both.
api::InternalAPI::Output plainOutput() {
    api::InternalAPI::Output o;
    o.status = lumorix::TrackingStatus::TRACKING;
    o.pose = {1234.5678901234, {12.345678901234567, -3.0000000000000004, 0.7180511301453211},
              {0.012345678901234567, -0.7071067811865476, 0.0033, 0.7070000000000001}};
    o.velocity = {0.51234567891, -0.0012, 1e-7};
    o.angularVelocity = {0.002, -0.13000000000000003, 0.25};
    o.acceleration = {9.81, 0.1, -0.33333333333333331};
    return o;
}

// The extended output document as the session writes it, with a pose trail.
nlohmann::json extendedDocument(int trailLength) {
    // The fixed seed gives the same document on each call within a build, so the benchmarks that
    // use a 20-pose trail work on equal content.
    std::mt19937 random(1);
    std::normal_distribution<double> normal;
    nlohmann::json d;
    // The inner lists start with numbers, so this becomes a 3 x 3 array of arrays, unlike the name
    // and value pairs of the bias entries below.
    d["positionCovariance"] = {{1e-4 * normal(random), 2e-6, 3e-7}, {2e-6, 1.1e-4, 0.0}, {3e-7, 0.0, 2e-4}};
    d["velocityCovariance"] = {{1e-3, 0.0, 0.0}, {0.0, 1e-3, 0.0}, {0.0, 0.0, 2e-3}};
    // Widening the float gives 458.65399169921875, so this number costs 17 digits where the
    // literal shows six.
    d["focalLength"] = static_cast<double>(458.654f);
    d["travelledDistance"] = 123.45678901234;
    d["travelledDistanceXY"] = 120.5;
    d["biasMean"] = {{"gyroscopeAdditive", xyz(0.001, -0.002, 0.0003)},
                     {"accelerometerAdditive", xyz(0.05, -0.01, 0.12)},
                     {"accelerometerTransform", xyz(1.0, 1.0, 1.0)}};
    d["biasCovarianceDiagonal"] = {{"gyroscopeAdditive", xyz(1e-6, 1e-6, 1e-6)},
                                   {"accelerometerAdditive", xyz(1e-4, 1e-4, 1e-4)},
                                   {"accelerometerTransform", xyz(0.0, 0.0, 0.0)}};
    d["stationary"] = false;
    d["stationaryImu"] = false;
    d["stationaryVisual"] = true;
    d["poseTrail"] = nlohmann::json::array();
    for (int i = 0; i < trailLength; ++i) {
        // Position drawn z first, in its own statement, so that every compiler
        // builds the same trail (the braced list below is drawn in order).
        const double z = normal(random), y = normal(random), x = normal(random);
        // Times run backwards from 1234.5 in steps of 0.033, so a trail of 20 ends at 1233.873.
        d["poseTrail"].push_back({{"time", 1234.5 - 0.033 * i},
                                  {"position", xyz(x, y, z)},
                                  {"orientation", {{"w", normal(random)}, {"x", normal(random)}, {"y", normal(random)},
                                                   {"z", normal(random)}}}});
    }
    return d;
}

void BM_AsJsonPlain(benchmark::State &state) {
    const api::InternalAPI::Output o = plainOutput();
    // Read after the output is built, so the counter covers the loop alone. It counts this
    // thread's allocations, and dividing by the iterations gives the figure per output.
    const std::uint64_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) benchmark::DoNotOptimize(o.asJson());
    state.counters["allocs/output"] = double(util_test::allocationsOnThisThread() - before) / double(state.iterations());
}
BENCHMARK(BM_AsJsonPlain);

void BM_AsJsonExtendedWithTrail(benchmark::State &state) {
    api::InternalAPI::Output o = plainOutput();
    // The extended document is turned into text once, before the timing starts, so the loop
    // measures `asJson` with that text already at hand.
    o.extendedJson = util::compactJson(extendedDocument(20));
    const std::uint64_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) benchmark::DoNotOptimize(o.asJson());
    state.counters["allocs/output"] = double(util_test::allocationsOnThisThread() - before) / double(state.iterations());
    // This extra `asJson` call comes after the allocation counter was read, so it does not add to
    // that figure.
    state.counters["bytes"] = double(o.asJson().size());
}
BENCHMARK(BM_AsJsonExtendedWithTrail);

// The library's own writer on the same documents (already built, so only the
// serialisation is timed).
void BM_NlohmannDumpPlain(benchmark::State &state) {
    // Parsing the text that `asJson` wrote gives the library the same content to serialise.
    const nlohmann::json document = nlohmann::json::parse(plainOutput().asJson());
    for (auto _ : state) benchmark::DoNotOptimize(document.dump());
}
BENCHMARK(BM_NlohmannDumpPlain);

void BM_NlohmannDumpExtendedWithTrail(benchmark::State &state) {
    api::InternalAPI::Output o = plainOutput();
    o.extendedJson = util::compactJson(extendedDocument(20));
    const nlohmann::json document = nlohmann::json::parse(o.asJson());
    for (auto _ : state) benchmark::DoNotOptimize(document.dump());
}
BENCHMARK(BM_NlohmannDumpExtendedWithTrail);

// Runs `compactJson` over the whole parsed document, the same one the dump benchmark above uses,
// so the two times compare directly.
void BM_CompactJsonExtendedWithTrail(benchmark::State &state) {
    api::InternalAPI::Output o = plainOutput();
    o.extendedJson = util::compactJson(extendedDocument(20));
    const nlohmann::json document = nlohmann::json::parse(o.asJson());
    for (auto _ : state) benchmark::DoNotOptimize(util::compactJson(document));
}
BENCHMARK(BM_CompactJsonExtendedWithTrail);

// Half of the values are random bit patterns, spread over the whole range of exponents and mostly
// long in decimal. The other half lie between -1000 and 999.999 with at most three decimals. The
// fixed seed gives all number benchmarks the same list.
std::vector<double> numbers() {
    std::mt19937_64 random(3);
    std::vector<double> values;
    for (int i = 0; i < 4096; ++i) {
        if (i % 2 == 0) {
            std::uint64_t bits = random();
            double v;
            std::memcpy(&v, &bits, sizeof(v));
            // A pattern with all exponent bits set is an infinity or NaN, which JSON cannot
            // express, so 1.0 takes its place.
            values.push_back(std::isfinite(v) ? v : 1.0);
        } else {
            // The remainder is made signed before the subtraction; in unsigned arithmetic, values
            // below 1000000 would wrap to huge numbers.
            values.push_back(double(std::int64_t(random() % 2000000) - 1000000) / 1000.0);
        }
    }
    return values;
}

void BM_FormatJsonNumber(benchmark::State &state) {
    const std::vector<double> values = numbers();
    char buffer[util::kJsonNumberBufferSize];
    std::size_t i = 0;
    const std::uint64_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) {
        // The mask wraps the index because the list has 4096 entries, a power of two; a list of
        // another length would need a different wrap.
        benchmark::DoNotOptimize(util::formatJsonNumber(values[i++ & 4095], buffer));
    }
    state.counters["allocs/number"] = double(util_test::allocationsOnThisThread() - before) / double(state.iterations());
}
BENCHMARK(BM_FormatJsonNumber);

void BM_NlohmannDumpNumber(benchmark::State &state) {
    const std::vector<double> values = numbers();
    // The values are wrapped as JSON documents beforehand, so the loop times the dump and not the
    // construction.
    std::vector<nlohmann::json> documents(values.begin(), values.end());
    std::size_t i = 0;
    const std::uint64_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) benchmark::DoNotOptimize(documents[i++ & 4095].dump());
    state.counters["allocs/number"] = double(util_test::allocationsOnThisThread() - before) / double(state.iterations());
}
BENCHMARK(BM_NlohmannDumpNumber);

void BM_ToCharsShortest(benchmark::State &state) {
    const std::vector<double> values = numbers();
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the conversion cannot run out of room.
    char buffer[64];
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(std::to_chars(buffer, buffer + sizeof(buffer), values[i++ & 4095]));
}
BENCHMARK(BM_ToCharsShortest);

}  // namespace

BENCHMARK_MAIN();
