// Damaged calibration documents, each read in a child process: every one must
// end in a calibration, a JSON type error, or one of the reader's own fatal
// messages; never another signal, another exception or a hang.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/calibration.hpp"
#include "parameters/command_line_parameters.hpp"
#include "util/test_mutation.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDocuments = 500;
#else
constexpr int kDocuments = 2000;
#endif

const char *const kSeeds[] = {
    R"({"cameras":[{"imuToCamera":[[0.01,-0.99,0.02,0.05],[0.99,0.01,0.0,-0.01],[0.0,0.02,0.99,0.0],[0,0,0,1]],)"
    R"("model":"kannala-brandt4","focalLengthX":285.7,"focalLengthY":285.9,"principalPointX":418.5,)"
    R"("principalPointY":403.1,"distortionCoefficients":[-0.0102,0.0485,-0.0461,0.0089],"imageWidth":848,)"
    R"("imageHeight":800,"shutterRollTimeSeconds":0.0,"rollingShutterLeftToRight":false},)"
    R"({"imuToCamera":[[1,0,0,-0.064],[0,1,0,0],[0,0,1,0],[0,0,0,1]],"model":"pinhole","focalLengthX":400,)"
    R"("focalLengthY":400,"principalPointX":320,"principalPointY":240}],)"
    R"("imuToOutput":[[1,0,0,0],[0,1,0,0],[0,0,1,0.02],[0,0,0,1]],"imuToGnss":[0.1,0.0,-0.05]})",
    R"({"cameras":[{"imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],"model":"brown-conrady",)"
    R"("focalLengthX":612.2,"focalLengthY":611.9,"principalPointX":638.7,"principalPointY":367.0,)"
    R"("distortionCoefficient":[0.1,-0.2,0.0,0.0,0.05,0,0,0]}],)"
    R"("lidars":[{"imuToLidar":[[1,0,0,0.1],[0,1,0,0],[0,0,1,0.2],[0,0,0,1]],"model":"Ouster OS0-64"},)"
    R"({"imuToLidar":[[0,1,0,0],[1,0,0,0],[0,0,-1,0],[0,0,0,1]],"model":"Livox MID-70"}]})",
};

struct ChildResult {
    int status = 0;
    std::string errors;
};

ChildResult readInChild(const CommandLineParameters &base, const std::string &document) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);  // an expected abort writes no core file
        alarm(30);                        // a hang ends in SIGALRM
        try {
            CommandLineParameters parameters = base;
            std::istringstream in(document);
            api::parseCalibrationJson(parameters, in);
            _exit(0);
        } catch (const nlohmann::json::type_error &) {
            _exit(2);
        } catch (...) {
            _exit(3);
        }
    }
    close(fds[1]);
    ChildResult result;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) result.errors.append(buffer, std::size_t(n));
    close(fds[0]);
    waitpid(pid, &result.status, 0);
    return result;
}

// One line "Lumorix ERROR: <message>\n" with one of the reader's messages
// (each a fixed text around a number or a name).
bool isOwnFatalMessage(const std::string &errors) {
    static const struct {
        const char *prefix, *suffix;
    } kMessages[] = {
        {"Malformed calibration.json file.", ""},
        {"calibration.json: Field `imuToCamera` is missing for camera ", "."},
        {"calibration.json: Field `model` missing for camera ",
         ". Expected `pinhole`, `kannala-brandt4` or `brown-conrady`."},
        {"calibration.json: `", "` must be a 4x4 matrix."},
        {"calibration.json: `imuToGnss` must have exactly 3 elements.", ""},
        {"calibration.json: `imageWidth` of camera ", " is out of range."},
        {"Multiple lidars with the same model are not supported.", ""},
        {"Unknown lidar model `", "`."},
        {"Json has no key: ", ""},
    };
    const std::string head = "Lumorix ERROR: ";
    if (errors.size() < head.size() + 1 || errors.compare(0, head.size(), head) != 0 || errors.back() != '\n') {
        return false;
    }
    const std::string message = errors.substr(head.size(), errors.size() - head.size() - 1);
    if (message.find('\n') != std::string::npos) return false;
    for (const auto &m : kMessages) {
        const std::string prefix = m.prefix, suffix = m.suffix;
        if (message.size() >= prefix.size() + suffix.size() && message.compare(0, prefix.size(), prefix) == 0 &&
            message.compare(message.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

TEST(CalibrationMutation, DamagedDocumentsEndInACalibrationOrTheReadersOwnMessages) {
    const CommandLineParameters base(0, nullptr);
    util_test::DocumentMutator mutator(27);
    int read = 0, typeErrors = 0, fatal = 0;
    for (int i = 0; i < kDocuments; ++i) {
        const std::string document = mutator.mutate(kSeeds[i % 2]);
        const ChildResult r = readInChild(base, document);
        if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) {
            ++read;
        } else if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) {
            ++typeErrors;
        } else if (WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT && isOwnFatalMessage(r.errors)) {
            ++fatal;
        } else {
            FAIL() << "status " << r.status << ", standard error:\n" << r.errors << "\ndocument:\n" << document;
        }
    }
    // Every outcome occurs, so the mutations neither all break nor all miss.
    EXPECT_GT(read, kDocuments / 50);
    EXPECT_GT(typeErrors, kDocuments / 50);
    EXPECT_GT(fatal, kDocuments / 50);
}

}  // namespace
