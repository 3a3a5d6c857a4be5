// Damaged calibration documents, read in a child process: every one must end
// in a calibration or in a std::runtime_error with one of the reader's own
// messages; never an abort, another signal, another exception or a hang. The
// child catches an abort to report the document, so that one fork serves them
// all.

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/calibration.hpp"
#include "api/calibration_seed_documents.hpp"
#include "parameters/command_line_parameters.hpp"
#include "util/test_mutation.hpp"

namespace {

constexpr int kDocuments = 5000;

// One of the reader's messages (each a fixed text around a number or a name).
bool isOwnMessage(const std::string &message) {
    static const char *const kPrefixes[] = {
        "Malformed calibration.json file.", "calibration.json: ",
        "Multiple lidars with the same model are not supported.", "Unknown lidar model `"};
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

// Child: reads every document, writes one outcome byte per document to
// `results` and, for a failure, the standard error text after it. The
// reader's standard error goes to a memory file emptied before each document.
[[noreturn]] void readAllInChild(const CommandLineParameters &base, const std::vector<std::string> &documents,
                                 int results) {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const int errors = memfd_create("stderr", 0);
    dup2(errors, STDERR_FILENO);
    struct sigaction action {};
    action.sa_handler = jumpBackFromAbort;
    sigaction(SIGABRT, &action, nullptr);
    for (std::size_t i = 0; i < documents.size(); ++i) {
        alarm(30);  // a hang ends in SIGALRM
        ftruncate(errors, 0);
        lseek(errors, 0, SEEK_SET);
        volatile MutationOutcome outcome = FAILURE;
        std::string message;
        if (sigsetjmp(abortJump, 1) == 0) {
            try {
                CommandLineParameters parameters = base;
                std::istringstream in(documents[i]);
                api::parseCalibrationJson(parameters, in);
                outcome = READ;
            } catch (const std::runtime_error &e) {
                message = e.what();
                outcome = isOwnMessage(message) ? REFUSED : FAILURE;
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

TEST(CalibrationMutation, DamagedDocumentsEndInACalibrationOrTheReadersOwnMessages) {
    util_test::DocumentMutator mutator(27);
    std::vector<std::string> documents;
    for (int i = 0; i < kDocuments; ++i) documents.push_back(mutator.mutate(api_test::kCalibrationSeeds[i % 2]));
    const CommandLineParameters base(0, nullptr);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        readAllInChild(base, documents, fds[1]);
    }
    close(fds[1]);
    std::string results;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) results.append(buffer, std::size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);

    int read = 0, refused = 0;
    std::size_t i = 0;
    for (; i < results.size() && i < documents.size(); ++i) {
        const char outcome = results[i];
        if (outcome == READ) {
            ++read;
        } else if (outcome == REFUSED) {
            ++refused;
        } else {
            break;
        }
    }
    // A document without an outcome is the one the child died on.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && i == documents.size())
        << "child status " << status << " at document " << i << ", standard error:\n"
        << (i < results.size() ? results.substr(i + 1) : "") << "\ndocument:\n"
        << (i < documents.size() ? documents[i] : "");
    // Both outcomes occur, so the mutations neither all break nor all miss.
    EXPECT_GT(read, kDocuments / 50);
    EXPECT_GT(refused, kDocuments / 50);
}

}  // namespace
