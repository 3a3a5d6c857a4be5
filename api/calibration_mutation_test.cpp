// Damaged calibration documents, read in a child process: every one must end
// in a calibration or in a std::runtime_error with one of the reader's own
// messages; never an abort, another signal, another exception or a hang. A
// calibration the reader accepts must also run a session: built with it, fed
// a second of IMU samples and frames of its image size, and the session's
// cameras undistorted as getUndistortedFrame does. The child catches an abort
// to report the document, so that one fork serves them all.
//
// LUMORIX_CALIBRATION_MUTATION_SESSIONS sets the number of documents of the
// session run (default 200, about a tenth of them read; thousands take minutes).

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/calibration.hpp"
#include "api/calibration_seed_documents.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/public_mapping.hpp"
#include "lumorix/vio.hpp"
#include "parameters/command_line_parameters.hpp"
#include "testing/imu.hpp"
#include "testing/texture.hpp"
#include "util/sanitizers.hpp"
#include "util/test_mutation.hpp"

namespace {

constexpr int kDocuments = 5000;

// One of the reader's messages (each a fixed text around a number or a name),
// or the builder's for a calibration without cameras or an empty text.
bool isOwnMessage(const std::string &message) {
    static const char *const kPrefixes[] = {
        "Malformed calibration.json file.", "calibration.json: ",
        "Multiple lidars with the same model are not supported.", "Unknown lidar model `",
        "No cameras defined in calibration file.", "no calibration JSON data"};
    if (message.find('\n') != std::string::npos) return false;
    for (const char *prefix : kPrefixes) {
        if (message.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

sigjmp_buf abortJump;

void jumpBackFromAbort(int) { siglongjmp(abortJump, 1); }

// MutationOutcome of one document in the child.
enum MutationOutcome : char { READ = 'r', REFUSED = 'e', FAILURE = 'x' };

// What is done with one document: READ or REFUSED (with `message`); an
// exception that leaves it is a failure.
using DocumentRun = std::function<MutationOutcome(const std::string &document, std::string &message)>;

// Child: runs every document, writes one outcome byte per document to
// `results` and, for a failure, the standard error text after it. Standard
// error goes to a memory file emptied before each document.
[[noreturn]] void runAllInChild(const std::vector<std::string> &documents, const DocumentRun &run, int results) {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const int errors = memfd_create("stderr", 0);
    dup2(errors, STDERR_FILENO);
    struct sigaction action {};
    action.sa_handler = jumpBackFromAbort;
    sigaction(SIGABRT, &action, nullptr);
    for (std::size_t i = 0; i < documents.size(); ++i) {
        alarm(60);  // a hang ends in SIGALRM
        ftruncate(errors, 0);
        lseek(errors, 0, SEEK_SET);
        volatile MutationOutcome outcome = FAILURE;
        std::string message;
        if (sigsetjmp(abortJump, 1) == 0) {
            try {
                outcome = run(documents[i], message);
            } catch (const std::exception &e) {
                message = std::string("unexpected exception: ") + e.what();
            } catch (...) {
                message = "unexpected exception";
            }
        } else {
            message = "aborted";
        }
        std::string text(std::size_t(lseek(errors, 0, SEEK_END)), '\0');
        pread(errors, text.data(), text.size(), 0);
        MutationOutcome result = outcome;
        if (!text.empty()) result = FAILURE;
        text = message + "\n" + text;
        write(results, &result, 1);
        if (result == FAILURE) {
            write(results, text.data(), text.size());
            _exit(1);
        }
    }
    _exit(0);
}

struct Tally {
    int read = 0;
    int refused = 0;
};

// Runs `documents` in a child process; fails the test at the first document
// that fails (or kills the child).
Tally runAll(const std::vector<std::string> &documents, const DocumentRun &run) {
#if LUMORIX_THREAD_SANITIZER
    // ThreadSanitizer runs no threads in a child forked from a process with
    // threads: the documents run here, where an abort ends the test program.
    Tally inProcess;
    for (const std::string &document : documents) {
        std::string message;
        const MutationOutcome outcome = run(document, message);
        if (outcome == FAILURE) {
            ADD_FAILURE() << message << "\ndocument:\n" << document;
            break;
        }
        ++(outcome == READ ? inProcess.read : inProcess.refused);
    }
    return inProcess;
#endif
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        runAllInChild(documents, run, fds[1]);
    }
    close(fds[1]);
    std::string results;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) results.append(buffer, std::size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);

    Tally tally;
    std::size_t i = 0;
    for (; i < results.size() && i < documents.size(); ++i) {
        const char outcome = results[i];
        if (outcome == READ) {
            ++tally.read;
        } else if (outcome == REFUSED) {
            ++tally.refused;
        } else {
            break;
        }
    }
    // A document without an outcome is the one the child died on.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && i == documents.size())
        << "child status " << status << " at document " << i << ", standard error:\n"
        << (i < results.size() ? results.substr(i + 1) : "") << "\ndocument:\n"
        << (i < documents.size() ? documents[i] : "");
    return tally;
}

// The reader alone.
MutationOutcome readDocument(const std::string &document, std::string &message) {
    try {
        CommandLineParameters parameters(0, nullptr);
        std::istringstream in(document);
        api::parseCalibrationJson(parameters, in);
        return READ;
    } catch (const std::runtime_error &e) {
        message = e.what();
        return isOwnMessage(message) ? REFUSED : FAILURE;
    }
}

// The image size of camera 0 of a calibration the reader accepted:
// "imageWidth" and "imageHeight" when they are numbers (writers add both),
// else twice the principal point, else 640 x 480.
void imageSizeOf(const std::string &document, const api::CameraCalibration &camera, int &width, int &height) {
    const nlohmann::json entry = nlohmann::json::parse(document)["cameras"][0];
    const auto size = [&](const char *key, double principalPoint, int otherwise) {
        const auto found = entry.find(key);
        double v = found != entry.end() && found->is_number() ? std::trunc(found->get<double>()) : -1.0;
        if (!(v >= 1.0) && principalPoint >= 0.5) v = std::round(2.0 * principalPoint);
        return v >= 1.0 && v <= 1e5 ? int(v) : otherwise;
    };
    width = size("imageWidth", camera.intrinsics.principalPointX, 640);
    height = size("imageHeight", camera.intrinsics.principalPointY, 480);
}

// Frames larger than this are not fed (the document counts as read): a
// mutation that repeats digits makes images of hundreds of megapixels.
constexpr int kMaxFedPixels = 1500 * 1000;

// Frames fed to each session: ten, and two under ThreadSanitizer. The session
// runs its frames on this thread (no vio thread) while its one thread of its
// own, the output thread, waits: no session of the default documents makes
// an output within ten frames (measured). Two frames take the tracker through detection and
// tracking and the session through the same start, input and close as ten,
// which is all ThreadSanitizer can check here; the AddressSanitizer phase
// feeds all ten on every document (three quarters of this test's time under
// ThreadSanitizer went to the other eight).
constexpr int kFramesFed = util::kThreadSanitizer ? 2 : 10;

// A session with the calibration `document`: stereo for two or more cameras
// (refused at the first stereo frame for cameras 0 and 1 at one position),
// the undistorter on for every other document (`rectify`); a second of a
// realistic IMU at 200 Hz on a slow turn and 10 frames of a texture moving a
// pixel a frame; then the session's output cameras are undistorted at the
// frame size as getUndistortedFrame undistorts them.
MutationOutcome runSession(const std::string &document, bool rectify, std::string &message) {
    CommandLineParameters parameters(0, nullptr);
    {
        std::istringstream in(document);
        try {
            api::parseCalibrationJson(parameters, in);
        } catch (const std::runtime_error &) {
        }
    }
    const bool stereo = parameters.cameras.size() >= 2;
    std::string yaml = "vioThread: false\n";
    yaml += stereo ? "useStereo: true\n" : "useStereo: false\n";
    if (rectify) yaml += "useRectification: true\n";
    std::unique_ptr<lumorix::Vio> vio;
    try {
        vio = lumorix::Vio::builder().setConfigurationYAML(yaml).setCalibrationJSON(document).build();
    } catch (const std::runtime_error &e) {
        message = e.what();
        return isOwnMessage(message) ? REFUSED : FAILURE;
    }
    int width = 0, height = 0;
    imageSizeOf(document, parameters.cameras.at(0), width, height);
    if (double(width) * double(height) > kMaxFedPixels) return READ;
    const synthetic::RealisticImu imu = synthetic::realisticImu(7, 200.0);
    const auto stateAt = [](double t) {
        synthetic::TrajectoryState s;
        s.time = t;
        s.imuToWorld = Eigen::AngleAxisd(0.2 * t, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        s.angularVelocity = Eigen::Vector3d(0.0, 0.0, 0.2);
        return s;
    };
    const std::vector<synthetic::ImuSample> samples =
        synthetic::simulateImu(stateAt, 0.0, 1.0, 200.0, imu.noise, imu.gravity);
    const cv::Mat texture = synthetic::makeTexture(width + 16, height, 3);
    std::size_t next = 0;
    for (int k = 0; k < kFramesFed; ++k) {
        const double frameTime = 0.1 * k + 0.05;
        for (; next < samples.size() && samples[next].time <= frameTime; ++next) {
            const synthetic::ImuSample &sample = samples[next];
            vio->addGyro(sample.time, {sample.gyroscope.x(), sample.gyroscope.y(), sample.gyroscope.z()});
            vio->addAcc(sample.time, {sample.accelerometer.x(), sample.accelerometer.y(), sample.accelerometer.z()});
        }
        const cv::Mat left = texture(cv::Rect(k, 0, width, height)).clone();
        if (stereo) {
            const cv::Mat right = texture(cv::Rect(k + 6, 0, width, height)).clone();
            // Cameras 0 and 1 at one position (a calibration for RGB-D input)
            // refuse stereo images.
            try {
                vio->addStereoFrame(frameTime, width, height, left.data, right.data, lumorix::ColorFormat::GRAY, k);
            } catch (const std::invalid_argument &e) {
                message = e.what();
                return isOwnMessage(message) ? REFUSED : FAILURE;
            }
        } else {
            vio->addMonoFrame(frameTime, width, height, left.data, lumorix::ColorFormat::GRAY, k);
        }
    }
    std::vector<std::shared_ptr<const lumorix::Camera>> cameras;
    std::vector<lumorix::Matrix4d> toOutput;
    static_cast<const api::InternalAPIImplementation &>(*vio).outputCameras(cameras, toOutput);
    vio.reset();
    // The undistortion runs on this thread once the session has gone: nothing
    // there for ThreadSanitizer to check, and building the tables took a
    // fifth of this test's time in that tree. The AddressSanitizer phase
    // builds them for every document.
    if (util::kThreadSanitizer) return READ;
    for (const std::shared_ptr<const lumorix::Camera> &camera : cameras) {
        if (camera) api::Undistorter undistorter(camera, width, height);
    }
    return READ;
}

TEST(CalibrationMutation, DamagedDocumentsEndInACalibrationOrTheReadersOwnMessages) {
    util_test::DocumentMutator mutator(27);
    std::vector<std::string> documents;
    for (int i = 0; i < kDocuments; ++i) documents.push_back(mutator.mutate(api_test::kCalibrationSeeds[i % 3]));
    const Tally tally = runAll(documents, readDocument);
    // Both outcomes occur, so the mutations neither all break nor all miss.
    EXPECT_GT(tally.read, kDocuments / 50);
    EXPECT_GT(tally.refused, kDocuments / 50);
}

TEST(CalibrationMutation, EveryCalibrationTheReaderAcceptsRunsASession) {
    const char *count = std::getenv("LUMORIX_CALIBRATION_MUTATION_SESSIONS");
    const int documentCount = count ? std::max(1, std::atoi(count)) : 200;
    util_test::DocumentMutator mutator(41);
    std::vector<std::string> documents;
    // The undamaged seeds first.
    for (const char *seed : api_test::kCalibrationSeeds) documents.push_back(seed);
    for (int i = 0; i < documentCount; ++i) documents.push_back(mutator.mutate(api_test::kCalibrationSeeds[i % 3]));
    int index = 0;
    const Tally tally = runAll(documents, [&](const std::string &document, std::string &message) {
        return runSession(document, index++ % 2 == 1, message);
    });
    std::printf("%d calibrations ran a session, %d were refused\n", tally.read, tally.refused);
    EXPECT_GT(tally.read, 0);
}

}  // namespace
