// Damaged configurations through Vio::builder(): each ends in a built session
// or in the documented std::invalid_argument / std::runtime_error; one built
// session in four is then fed a short stereo sequence, which must run.
//
//   configuration_mutation [count] [seed]     (default 100000 documents)

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/robustness/mutation_support.hpp"
#include "lumorix/vio.hpp"
#include "parameters/parameters_generated_test.hpp"
#include "util/test_mutation.hpp"

namespace {

// Builds sessions from random configurations and checks that each build succeeds or is refused
// with a documented exception. Documents composes the YAML from the parameter table, main() builds
// a session with a valid stereo calibration, and feed() runs every fourth accepted session over
// one shared image sequence. The same seed and count give the same documents, since all random
// choices come from seeded generators.
constexpr int kWidth = 96, kHeight = 72, kFrames = 6;

// Values that tend to sit outside what a key can take.
const char *const kValues[] = {"-1",     "0",          "1",           "2",    "3",      "-2147483648",
                               "2147483647", "4294967295", "1e300",   "-1e300", ".nan", ".inf",
                               "-.inf",  "0.5",        "1e-300",      "x",    "\"\"",   "[1, 2]",
                               "65536",  "1000000",    "\"0,1\"",     "-0.5", "255",    "1.5"};

// Source of the random configuration texts. Each call to next() advances both generators, so a
// document depends on the seed and on how many were drawn before it.
class Documents {
public:
    // The mutator gets a different seed so that its choices do not follow the same random stream
    // as the choice of keys.
    explicit Documents(unsigned seed) : random(seed), mutator(seed + 1) {
        for (const parameters_test::FieldInfo &field : parameters_test::fieldTable()) {
            // rfind with position 0 tests for the prefix only. List and bool fields are left out
            // of the draw.
            if (field.type.rfind("list<", 0) != 0 && field.type != "bool") fields.push_back(&field);
        }
    }

    /// One to four random keys with random values, sometimes mutated byte-wise.
    std::string next() {
        std::string document = "vioThread: false\n";
        const int keys = 1 + int(random() % 4);
        for (int k = 0; k < keys; ++k) {
            const parameters_test::FieldInfo &field = *fields[random() % fields.size()];
            // One value in four is the field's own default, which lets part of the documents
            // through to a working session. The others come from kValues whatever the field's
            // type.
            const std::string value = random() % 4 == 0 ? field.defaultYaml : kValues[random() % std::size(kValues)];
            std::string key = field.name;
            // Where a field has extra keys, one time in three one of them replaces its name.
            if (!field.extraKeys.empty() && random() % 3 == 0) key = field.extraKeys[random() % field.extraKeys.size()];
            document += key + ": " + value + "\n";
        }
        if (random() % 4 == 0) document = mutator.mutate(document);
        return document;
    }

private:
    std::mt19937 random;
    util_test::DocumentMutator mutator;
    std::vector<const parameters_test::FieldInfo *> fields;
};

// Renders the images once. They stay in memory for the whole run because feed() passes raw
// pointers to their pixels.
struct Sequence {
    std::vector<cv::Mat> left, right;
    Sequence() {
        for (int k = 0; k < kFrames; ++k) {
            left.push_back(mutation::sceneImage(0, k, kWidth, kHeight));
            right.push_back(mutation::sceneImage(1, k, kWidth, kHeight));
        }
    }
};

// Feeds IMU samples every 5 ms and stereo frames every 50 ms, the first at 0.025 s.
void feed(lumorix::Vio &vio, const Sequence &sequence) {
    int sample = 0;
    for (int k = 0; k < kFrames; ++k) {
        const double frameTime = 0.05 * k + 0.025;
        // The samples run about 10 ms past the frame's time before the frame is added. The counter
        // carries on across frames, so no sample is sent twice.
        for (; 0.005 * sample < frameTime + 0.01; ++sample) {
            const double t = 0.005 * sample;
            vio.addGyro(t, {0.01, -0.02, 0.005});
            vio.addAcc(t, {0.1, 9.81, 0.2});
        }
        vio.addStereoFrame(frameTime, kWidth, kHeight, sequence.left[std::size_t(k)].data,
                           sequence.right[std::size_t(k)].data, lumorix::ColorFormat::GRAY, k);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const mutation::Arguments a = mutation::arguments(argc, argv, 100000);
    Documents documents(a.seed);
    const Sequence sequence;
    const std::string calibration = mutation::stereoCalibration(kWidth, kHeight);
    const mutation::Clock clock;
    long accepted = 0, refused = 0;
    for (long i = 0; i < a.count; ++i) {
        const std::string document = documents.next();
        std::unique_ptr<lumorix::Vio> vio;
        try {
            vio = lumorix::Vio::builder().setConfigurationYAML(document).setCalibrationJSON(calibration).build();
        } catch (const std::invalid_argument &e) {
            if (std::string(e.what()).empty()) mutation::fault("configuration", "an error without a message", document);
            ++refused;
            continue;
        } catch (const std::runtime_error &e) {
            if (std::string(e.what()).empty()) mutation::fault("configuration", "an error without a message", document);
            ++refused;
            continue;
        } catch (const std::exception &e) {
            mutation::fault("configuration", std::string("undocumented exception from build(): ") + e.what(),
                            document);
        }
        ++accepted;
        // Counts accepted sessions and not documents: the 4th, 8th and 12th accepted ones are fed,
        // however many were refused between them.
        if (accepted % 4 != 0) continue;
        try {
            // The pointer is set here, because the refusals above continue with the next document
            // and fault() never returns.
            feed(*vio, sequence);
            vio.reset();
        } catch (const std::exception &e) {
            mutation::fault("configuration", std::string("exception while feeding: ") + e.what(), document);
        }
    }
    return mutation::report("configuration", a.count, accepted, refused, clock.seconds());
}
