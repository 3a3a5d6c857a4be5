// The binary map file: save and load throughput (MB/s of file bytes) and the
// file size of a 200-key-frame map with 20 map points per key frame and a
// 2000-point cloud per key frame (normals and colours on half of them), and
// the PLY export of the same map. Writers write into a stream that counts
// and discards, the reader reads from memory: the figures are the encoder's
// and decoder's, not the disk's or a growing string's.

#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "slam/map/map.hpp"
#include "slam/map/map_export.hpp"
#include "slam/map/map_file.hpp"
#include "slam/map/synthetic_map.hpp"

namespace {

class CountingBuffer : public std::streambuf {
public:
    std::size_t count = 0;

protected:
    std::streamsize xsputn(const char *, std::streamsize n) override {
        count += std::size_t(n);
        return n;
    }
    int_type overflow(int_type c) override {
        ++count;
        return traits_type::not_eof(c);
    }
};

const slam::Map &sharedMap() {
    static const auto map = slam_test::makeSyntheticMap(200, 20, 2000, 1);
    return *map;
}

void BM_SaveMap(benchmark::State &state) {
    const slam::Map &map = sharedMap();
    std::size_t bytes = 0;
    for (auto _ : state) {
        CountingBuffer buffer;
        std::ostream out(&buffer);
        if (!slam::writeBinaryMap(map, out, true)) state.SkipWithError("write failed");
        bytes = buffer.count;
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
    state.counters["file_MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_SaveMap)->Unit(benchmark::kMillisecond);

void BM_LoadMap(benchmark::State &state) {
    std::ostringstream out;
    slam::writeBinaryMap(sharedMap(), out, true);
    const std::string bytes = out.str();
    auto map = slam::Map::create();
    for (auto _ : state) {
        std::istringstream in(bytes);
        if (!slam::readBinaryMap(*map, in)) state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
    state.counters["file_MB"] = double(bytes.size()) / 1e6;
}
BENCHMARK(BM_LoadMap)->Unit(benchmark::kMillisecond);

void BM_ExportPly(benchmark::State &state) {
    const slam::Map &map = sharedMap();
    std::size_t bytes = 0;
    for (auto _ : state) {
        CountingBuffer buffer;
        std::ostream out(&buffer);
        slam::writePly(map, false, out);
        bytes = buffer.count;
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}
BENCHMARK(BM_ExportPly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
