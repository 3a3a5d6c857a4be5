#ifndef LUMORIX_ODOMETRY_INPUT_TEST_SUPPORT_HPP
#define LUMORIX_ODOMETRY_INPUT_TEST_SUPPORT_HPP

// Helpers shared by the tests of the replay's input filters (test code only).

#include <cstddef>
#include <utility>
#include <vector>

#include "replay/reader/input_filter.hpp"

namespace odometry_test {

/// A source over a list of records; rewind starts the list again.
class ListSource final : public odometry::InputFilter {
public:
    explicit ListSource(std::vector<odometry::InputRecord> records) : records(std::move(records)) {}
    bool next(odometry::InputRecord &record) override {
        record.clear();
        if (position >= records.size()) return false;
        record = records[position++];
        return true;
    }
    void rewind() override {
        position = 0;
        ++rewinds;
    }
    std::vector<odometry::InputRecord> records;
    std::size_t position = 0;
    int rewinds = 0;
};

/// Every record the filter gives, at most `limit`.
inline std::vector<odometry::InputRecord> drain(odometry::InputFilter &filter, std::size_t limit = 1000000) {
    std::vector<odometry::InputRecord> out;
    odometry::InputRecord record;
    while (out.size() < limit && filter.next(record)) out.push_back(record);
    return out;
}

}  // namespace odometry_test

#endif
