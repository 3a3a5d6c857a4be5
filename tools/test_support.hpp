#ifndef LUMORIX_TOOLS_TEST_SUPPORT_HPP
#define LUMORIX_TOOLS_TEST_SUPPORT_HPP

// Running the tools' programs from their tests (test code only).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tools_test {

/// Runs `argv` (no shell) with standard output and error into `log` and the
/// given "NAME=value" entries added to its environment; the exit status, or
/// -1 when the program did not exit normally.
inline int runLogged(const std::vector<std::string> &argv, const std::string &log,
                     const std::vector<std::string> &environment = {}) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) _exit(127);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        for (const std::string &variable : environment) putenv(const_cast<char *>(variable.c_str()));
        std::vector<char *> args;
        for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tools_test

#endif
