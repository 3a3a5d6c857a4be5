#ifndef LUMORIX_TOOLS_TEST_SUPPORT_HPP
#define LUMORIX_TOOLS_TEST_SUPPORT_HPP

// Running the tools' programs from their tests (test code only).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace tools_test {

/// Starts `argv` (no shell) with standard output and error into `log` and the
/// given "NAME=value" entries in its environment (replacing the variables of
/// those names), with no signal blocked; in a process group of its own when
/// `ownProcessGroup` (as a terminal runs a job). `standardInput` and
/// `standardOutput`, when not negative, are descriptors (close-on-exec, as
/// pipe2 with O_CLOEXEC makes them) the child gets as its standard input and
/// output in place of the inherited one and the log. The child's process id,
/// or -1. Everything it needs is made before the fork: the child only sets up
/// its files and executes.
inline pid_t startLogged(const std::vector<std::string> &argv, const std::string &log,
                         const std::vector<std::string> &environment = {}, bool ownProcessGroup = false,
                         int standardInput = -1, int standardOutput = -1) {
    std::vector<char *> args, variables;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    for (char **variable = environ; *variable; ++variable) {
        bool replaced = false;
        for (const std::string &entry : environment) {
            const std::size_t name = entry.find('=') + 1;
            replaced = replaced || std::strncmp(*variable, entry.c_str(), name) == 0;
        }
        if (!replaced) variables.push_back(*variable);
    }
    for (const std::string &entry : environment) variables.push_back(const_cast<char *>(entry.c_str()));
    variables.push_back(nullptr);
    sigset_t none;
    sigemptyset(&none);
    const pid_t pid = fork();
    if (pid != 0) {
        // Both sides set the group, so that it exists whichever runs first.
        if (pid > 0 && ownProcessGroup) setpgid(pid, pid);
        return pid;
    }
    if (ownProcessGroup) setpgid(0, 0);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) _exit(127);
    if (standardInput >= 0) dup2(standardInput, 0);
    dup2(standardOutput >= 0 ? standardOutput : fd, 1);
    dup2(fd, 2);
    execve(args[0], args.data(), variables.data());
    _exit(127);
}

/// Waits up to `seconds` for the child `pid` to end and returns its wait
/// status; past the limit the child (and its process group, when it leads
/// one) is killed and -1 returned.
inline int waitFor(pid_t pid, double seconds) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (true) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() > limit) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (getpgid(pid) == pid) kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

/// Runs `argv` as startLogged does and waits for it; the exit status, or -1
/// when the program did not exit normally.
inline int runLogged(const std::vector<std::string> &argv, const std::string &log,
                     const std::vector<std::string> &environment = {}) {
    const pid_t pid = startLogged(argv, log, environment);
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tools_test

#endif
