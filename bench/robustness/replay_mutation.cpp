// Damaged recordings replayed through lumorix::Replay with a real session:
// each replay ends, or its build or run throws the documented
// std::runtime_error / std::invalid_argument; the process goes on.
//
//   replay_mutation [count] [seed]     (default 1000 replays)
//
// The recording is small (8 stereo frames of 96x72, IMU at 200 Hz), written
// into a temporary folder; each replay damages a fresh copy of it: lines of
// data.jsonl mutated, frames lines moved to another kind of input, images
// truncated, removed, replaced by folders or by images of another size, the
// calibration or the configuration mutated.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <lodepng.h>
#include <nlohmann/json.hpp>

#include "bench/robustness/mutation_support.hpp"
#include "lumorix/replay.hpp"
#include "lumorix/vio.hpp"
#include "util/test_mutation.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Replays damaged copies of a small stereo recording and checks that each run ends normally or
// with a documented exception. main() writes one pristine folder, then for each round copies it to
// a work folder, lets Damage alter the copy, and builds and runs a replay on it. The description
// returned by Damage is kept so that a fault can print what was changed. Random choices come from
// seeded generators, so a seed repeats the same series of damages.
constexpr int kWidth = 96, kHeight = 72, kFrames = 8;

// Folders count cameras from 1 while the code counts from 0: camera 0, frame 3 gives
// /frames1/00000003.png.
std::string pngPath(const std::string &folder, int camera, int k) {
    char name[64];
    std::snprintf(name, sizeof(name), "/frames%d/%08d.png", camera + 1, k);
    return folder + name;
}

void writeText(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Binary mode keeps the bytes unchanged, which matters because PNG files are read through this as
// well as text.
std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds the lines of data.jsonl in memory: a version line, then for each frame the IMU samples
// before it and one frames line for both cameras.
std::vector<std::string> recordingLines() {
    std::vector<std::string> lines = {R"({"version":"1.0.0"})"};
    int sample = 0;
    for (int k = 0; k < kFrames; ++k) {
        const double frameTime = 0.05 * k + 0.025;
        // The counter is not reset between frames, so each 5 ms instant is written once and the
        // times never go backwards.
        for (; 0.005 * sample < frameTime; ++sample) {
            const double t = 0.005 * sample;
            lines.push_back(json{{"sensor", {{"type", "gyroscope"}, {"values", {0.01, -0.02, 0.005}}}}, {"time", t}}
                                .dump());
            lines.push_back(json{{"sensor", {{"type", "accelerometer"}, {"values", {0.1, 9.81, 0.2}}}}, {"time", t}}
                                .dump());
        }
        json entries = json::array();
        // Each frames line holds exactly two entries, and Damage::apply() relies on that when it
        // picks one by index.
        for (int c = 0; c < 2; ++c) entries.push_back({{"cameraInd", c}, {"time", frameTime}});
        lines.push_back(json{{"frames", entries}, {"number", k}, {"time", frameTime}}.dump());
    }
    return lines;
}

void writePristine(const std::string &folder, const std::vector<std::string> &lines) {
    for (int c = 0; c < 2; ++c) {
        // The folders must exist before the images are encoded into them.
        fs::create_directories(folder + "/frames" + std::to_string(c + 1));
        for (int k = 0; k < kFrames; ++k) {
            const cv::Mat image = mutation::sceneImage(c, k, kWidth, kHeight);
            // One byte for each pixel without row padding, which a freshly made grey cv::Mat
            // provides.
            lodepng::encode(pngPath(folder, c, k), image.data, unsigned(kWidth), unsigned(kHeight), LCT_GREY, 8);
        }
    }
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    writeText(folder + "/data.jsonl", text);
    writeText(folder + "/calibration.json", mutation::stereoCalibration(kWidth, kHeight));
    writeText(folder + "/vio_config.yaml", "useStereo: true\n");
}

// Frames-line edits that move a record to another input of the session.
const char *const kEntryEdits[] = {
    R"({"depthScale":0.001})", R"({"depthScale":0.001,"aligned":false})", R"({"colorFormat":"none"})",
    R"({"colorFormat":"gray16"})", R"({"colorFormat":"rgba"})", R"({"features":[{"id":1,"point":[3,4]}]})",
    R"({"width":-5,"height":1000000})", R"({"cameraInd":4})", R"({"missingBitmap":true})",
    R"({"depthScale":0.001,"colorFormat":"none","width":96,"height":72})"};

// Applies one kind of damage for each call. The generators keep their state between calls, so the
// damage in a round depends on the rounds before it.
class Damage {
public:
    explicit Damage(unsigned seed) : random(seed), mutator(seed + 1) {}

    /// Damages the copy of the recording in `folder`; returns what was done.
    std::string apply(const std::string &folder, std::vector<std::string> lines) {
        std::string done;
        // Ten equal chances: 0 to 4 mutate lines, 5 and 6 edit a frames line, 7 and 8 spoil an
        // image, and 9 changes the calibration or the configuration.
        const unsigned kind = random() % 10;
        if (kind < 5) {
            for (unsigned n = 1 + random() % 3; n > 0; --n) {
                // The lines were passed by value, so the caller's list stays pristine. The same
                // line can be drawn and mutated more than once.
                std::string &line = lines[random() % lines.size()];
                line = mutator.mutate(line);
                done += "mutated line: " + line + "\n";
            }
        } else if (kind < 7) {
            // A frames line (every one after the first few holds "frames").
            for (int tries = 0; tries < 100; ++tries) {
                std::string &line = lines[random() % lines.size()];
                if (line.find("\"frames\"") == std::string::npos) continue;
                json value = json::parse(line);
                json &entry = value["frames"][random() % 2];
                // update() replaces keys that the entry has, such as cameraInd, and adds the
                // others, leaving the rest of the entry alone.
                entry.update(json::parse(kEntryEdits[random() % std::size(kEntryEdits)]));
                // One edit in four also sets the frame number to -1 or to the largest 32-bit int.
                if (random() % 4 == 0) value["number"] = random() % 2 ? -1 : 2147483647;
                line = value.dump();
                done += "edited frames line: " + line + "\n";
                break;
            }
        } else if (kind < 9) {
            // Frame drawn before camera, in separate statements, so that every
            // compiler damages the same image.
            const int frame = int(random() % kFrames), camera = int(random() % 2);
            const std::string path = pngPath(folder, camera, frame);
            switch (random() % 4) {
            case 0: {
                std::string bytes = readText(path);
                // The cut keeps between 0 and all of the bytes. Adding 1 makes the full length
                // possible and avoids a modulus of zero for an empty file.
                writeText(path, mutator.mutate(bytes.substr(0, std::size_t(random()) % (bytes.size() + 1))));
                done += "damaged image " + path + "\n";
                break;
            }
            case 1:
                fs::remove(path);
                done += "removed image " + path + "\n";
                break;
            case 2: {
                // A frame of another size than the calibration's.
                const int w = kWidth / 2 + int(random() % 3) * 8, h = kHeight / 2;
                const cv::Mat image = mutation::sceneImage(camera, frame, w, h);
                lodepng::encode(path, image.data, unsigned(w), unsigned(h), LCT_GREY, 8);
                done += "image of " + std::to_string(w) + "x" + std::to_string(h) + ": " + path + "\n";
                break;
            }
            default:
                // The file has to go first, since a directory cannot be created under a name that
                // a file holds.
                fs::remove(path);
                fs::create_directories(path);
                done += "image replaced by a folder: " + path + "\n";
                break;
            }
        } else {
            const bool calibration = random() % 2 == 0;
            const std::string path = folder + (calibration ? "/calibration.json" : "/vio_config.yaml");
            const std::string text = mutator.mutate(readText(path));
            writeText(path, text);
            done += std::string(calibration ? "calibration: " : "configuration: ") + text + "\n";
        }
        // Written for each kind of damage. When an image or a settings file was the target, the
        // lines are the same as in the pristine copy.
        std::string text;
        for (const std::string &line : lines) text += line + "\n";
        writeText(folder + "/data.jsonl", text);
        return done;
    }

private:
    std::mt19937 random;
    util_test::DocumentMutator mutator;
};

}  // namespace

int main(int argc, char **argv) {
    const mutation::Arguments a = mutation::arguments(argc, argv, 1000);
    // The process id in the name keeps runs at the same time out of each other's folders.
    const fs::path root = fs::temp_directory_path() / ("lumorix_replay_mutation_" + std::to_string(::getpid()));
    const std::string pristine = (root / "pristine").string();
    const std::string work = (root / "work").string();
    const std::vector<std::string> lines = recordingLines();
    writePristine(pristine, lines);
    Damage damage(a.seed);
    const mutation::Clock clock;
    long accepted = 0, refused = 0;
    for (long i = 0; i < a.count; ++i) {
        // Starts from a fresh copy so that damage does not add up over the rounds. The copying and
        // damaging stay outside the try block, as a filesystem error is a std::runtime_error and
        // would otherwise count as a refusal by the replay.
        fs::remove_all(work);
        fs::copy(pristine, work, fs::copy_options::recursive);
        const std::string done = damage.apply(work, lines);
        try {
            std::unique_ptr<lumorix::Replay> replay =
                lumorix::Replay::builder(work, lumorix::Vio::builder()).setFfmpeg(false).build();
            // A speed of -1 replays as fast as possible instead of waiting for the recorded times.
            replay->setPlaybackSpeed(-1.0);
            replay->runReplay();
            ++accepted;
        } catch (const std::runtime_error &e) {
            if (std::string(e.what()).empty()) mutation::fault("replay", "an error without a message", done);
            ++refused;
        } catch (const std::invalid_argument &e) {
            if (std::string(e.what()).empty()) mutation::fault("replay", "an error without a message", done);
            ++refused;
        } catch (const std::exception &e) {
            mutation::fault("replay", std::string("undocumented exception: ") + e.what(), done);
        }
    }
    // Reached only when no round met a fault. fault() exits at once, which leaves the damaged copy
    // in the work folder.
    fs::remove_all(root);
    return mutation::report("replay", a.count, accepted, refused, clock.seconds());
}
