// Damaged calibration documents through the calibration reader: each ends in
// a calibration or in a std::runtime_error with a message.
//
//   calibration_mutation [count] [seed]     (default 100000 documents)

#include <sstream>
#include <stdexcept>
#include <string>

#include "api/calibration.hpp"
#include "api/calibration_seed_documents.hpp"
#include "bench/robustness/mutation_support.hpp"
#include "parameters/command_line_parameters.hpp"
#include "util/test_mutation.hpp"

// Feeds damaged copies of three seed calibrations, taken in turn, to the JSON reader and tallies
// how each ends. A parsed document counts as accepted and a std::runtime_error with a message as
// refused, while an empty message or another standard exception ends the program through fault().
int main(int argc, char **argv) {
    const mutation::Arguments a = mutation::arguments(argc, argv, 100000);
    util_test::DocumentMutator mutator(a.seed);
    const CommandLineParameters base(0, nullptr);
    const mutation::Clock clock;
    long accepted = 0, refused = 0;
    for (long i = 0; i < a.count; ++i) {
        const std::string document = mutator.mutate(api_test::kCalibrationSeeds[i % 3]);
        // A fresh copy for each document, so that values set by an earlier one, even one refused
        // halfway, cannot affect the next.
        CommandLineParameters parameters = base;
        std::istringstream in(document);
        try {
            api::parseCalibrationJson(parameters, in);
            ++accepted;
        } catch (const std::runtime_error &e) {
            // The message is checked before counting, as fault() does not return.
            if (std::string(e.what()).empty()) mutation::fault("calibration", "an error without a message", document);
            ++refused;
        } catch (const std::exception &e) {
            mutation::fault("calibration", std::string("undocumented exception: ") + e.what(), document);
        }
    }
    return mutation::report("calibration", a.count, accepted, refused, clock.seconds());
}
