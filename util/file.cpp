#include "util/file.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char **environ;

namespace util {

bool fileExists(const std::string &path) {
    // Linux opens a directory for reading as well; it is not a file to read.
    if (isDirectory(path)) return false;
    std::ifstream file(path);
    return file.good();
}

bool isDirectory(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string fileWriteProblem(const std::string &path) {
    if (isDirectory(path)) return "it is a folder";
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0                ? std::string("/")
                                                           : path.substr(0, slash);
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return "its folder " + folder + " does not exist";
        return "its folder " + folder + " cannot be reached: " + std::strerror(errno);
    }
    if (!S_ISDIR(info.st_mode)) return "its folder " + folder + " is not a folder";
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return "its folder " + folder + " is not writable: " + std::strerror(errno);
    }
    return std::string();
}

namespace {

std::string folderOf(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

/// Flushes the file or folder at `path` to disk; errno's text on failure.
std::string flushToDisk(const std::string &path, bool folder) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0) return std::strerror(errno);
    int result;
    while ((result = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    const int error = errno;
    ::close(fd);
    // Some file systems cannot flush a folder; the rename is done all the same.
    if (result != 0 && !(folder && (error == EINVAL || error == EROFS))) return std::strerror(error);
    return std::string();
}

}  // namespace

std::string writeFileWhole(const std::string &path, const std::function<std::string(const std::string &)> &write) {
    std::string target = path;
    struct stat info {};
    bool exists = ::stat(path.c_str(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) return write(path);
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // Replaced through the link, which stays; a dangling one is written through.
        char resolved[PATH_MAX];
        if (!exists || ::realpath(path.c_str(), resolved) == nullptr) return write(path);
        target = resolved;
    }
    static std::atomic<unsigned> calls{0};
    const std::string temporary =
        target + "." + std::to_string(::getpid()) + "." + std::to_string(calls.fetch_add(1)) + ".tmp";
    const auto fail = [&](const std::string &error) {
        ::unlink(temporary.c_str());
        return error;
    };
    std::string error = write(temporary);
    if (!error.empty()) return fail(error);
    if (exists) ::chmod(temporary.c_str(), info.st_mode & 07777);
    error = flushToDisk(temporary, false);
    if (!error.empty()) return fail("cannot flush " + path + ": " + error);
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        return fail("cannot rename " + temporary + " to " + path + ": " + std::strerror(errno));
    }
    error = flushToDisk(folderOf(target), true);
    if (!error.empty()) return "cannot flush the folder of " + path + ": " + error;
    return std::string();
}

std::string readFile(const std::string &path) {
    std::ifstream file(path);
    if (!file) return "";
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool createDirectories(const std::string &path) {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    const int error = errno;
    if (error == ENOENT) {
        std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) slash = path.rfind('\\');
        if (slash == std::string::npos || slash == 0) return false;
        if (!createDirectories(path.substr(0, slash))) return false;
        // The retry may meet EEXIST, for "a/b/" (the parent step already made
        // "a/b") or when another process got there first: what counts is
        // whether the directory exists now.
        if (::mkdir(path.c_str(), 0777) == 0) return true;
        return isDirectory(path);
    }
    if (error == EEXIST) return isDirectory(path);
    return false;
}

std::string joinPath(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    std::string out = dir;
    if (out.back() == '/') out.pop_back();
    out += '/';
    out += name;
    return out;
}

std::string findFileInParentDirectories(const std::string &path, std::size_t maxLevels) {
    if (fileExists(path)) return path;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || maxLevels == 0) return "";
    const std::string fileName = path.substr(slash + 1);
    std::string dir = path.substr(0, slash);
    for (std::size_t level = 0; level < maxLevels; ++level) {
        const std::size_t parent = dir.rfind('/');
        if (parent == std::string::npos) return fileExists(fileName) ? fileName : "";
        dir = dir.substr(0, parent);
        const std::string candidate = dir + "/" + fileName;
        if (fileExists(candidate)) return candidate;
    }
    return "";
}

bool commandExists(const std::string &command) {
    if (command.empty()) return false;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = command;
    std::string flag = "-version";
    char *argv[] = {&program[0], &flag[0], nullptr};
    pid_t pid = 0;
    const int spawnError = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // Reaped by the system (the process ignores SIGCHLD): the program
        // started, which is what is asked.
        if (errno == ECHILD) return true;
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace util
