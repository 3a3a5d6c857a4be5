#include "util/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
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
#include <vector>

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

// The temporaries of the saves in progress, for removeTemporariesInProgress.
// A slot goes FREE -> FILLING (its name being written) -> ACTIVE, before the
// temporary file is made, and back to FREE once the file is renamed or
// removed. The signal handler holds an ACTIVE slot as REMOVING while it
// removes the file, so that its name cannot change meanwhile; a save that
// ends then waits for it.
enum SlotState : int { kFree, kFilling, kActive, kRemoving };
constexpr int kTemporarySlots = 16;
constexpr std::size_t kSlotNameSize = PATH_MAX + 64;
struct TemporarySlot {
    std::atomic<int> state{kFree};
    char name[kSlotNameSize];
};
TemporarySlot temporarySlots[kTemporarySlots];
static_assert(std::atomic<int>::is_always_lock_free, "read by a signal handler");

/// Names `temporary` among the saves in progress; the slot, or -1 when all
/// are taken or the name is too long.
int registerTemporary(const std::string &temporary) {
    if (temporary.size() >= kSlotNameSize) return -1;
    for (int i = 0; i < kTemporarySlots; ++i) {
        int expected = kFree;
        if (!temporarySlots[i].state.compare_exchange_strong(expected, kFilling)) continue;
        std::memcpy(temporarySlots[i].name, temporary.c_str(), temporary.size() + 1);
        temporarySlots[i].state.store(kActive);
        return i;
    }
    return -1;
}

void releaseTemporary(int slot) {
    if (slot < 0) return;
    for (;;) {
        int expected = kActive;
        if (temporarySlots[slot].state.compare_exchange_strong(expected, kFree)) return;
        // A signal handler on another thread is removing the file.
        sched_yield();
    }
}

/// The process id of "<name>.<pid>.<n>.tmp" (both numbers plain digits); 0
/// for any other entry.
pid_t temporaryOwner(const std::string &entry, const std::string &name) {
    const std::size_t start = name.size() + 1;
    if (entry.size() <= start + 4 || entry.compare(0, name.size(), name) != 0 || entry[name.size()] != '.' ||
        entry.compare(entry.size() - 4, 4, ".tmp") != 0) {
        return 0;
    }
    const std::string numbers = entry.substr(start, entry.size() - 4 - start);
    const std::size_t dot = numbers.find('.');
    if (dot == 0 || dot == std::string::npos || dot > 10 || dot + 1 == numbers.size() ||
        numbers.find_first_not_of("0123456789.") != std::string::npos || numbers.find('.', dot + 1) != std::string::npos) {
        return 0;
    }
    const long long pid = std::atoll(numbers.substr(0, dot).c_str());
    return pid > 0 && pid <= INT_MAX ? pid_t(pid) : 0;
}

/// Removes the temporaries that writeFileWhole calls of processes no longer
/// running left beside `target`: killed during the save, nothing else would
/// ever remove them. Running processes' (this one's included) stay.
void removeStaleTemporaries(const std::string &target) {
    const std::string folder = folderOf(target);
    const std::size_t slash = target.rfind('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> stale;
    while (const dirent *entry = ::readdir(dir)) {
        const pid_t owner = temporaryOwner(entry->d_name, name);
        if (owner == 0 || owner == ::getpid()) continue;
        // EPERM: it runs, as another user.
        if (::kill(owner, 0) != 0 && errno == ESRCH) stale.push_back(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string &entry : stale) {
        const std::string path = folder == "/" ? "/" + entry : folder + "/" + entry;
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(path.c_str());
    }
}

}  // namespace

void removeTemporariesInProgress() {
    const int saved = errno;
    for (TemporarySlot &slot : temporarySlots) {
        int expected = kActive;
        if (!slot.state.compare_exchange_strong(expected, kRemoving)) continue;
        ::unlink(slot.name);
        slot.state.store(kActive);
    }
    errno = saved;
}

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
    removeStaleTemporaries(target);
    static std::atomic<unsigned> calls{0};
    const std::string temporary =
        target + "." + std::to_string(::getpid()) + "." + std::to_string(calls.fetch_add(1)) + ".tmp";
    // Named before the file exists, released once it is gone from its name.
    struct Registration {
        int slot;
        ~Registration() { releaseTemporary(slot); }
    } registration{registerTemporary(temporary)};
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
    releaseTemporary(registration.slot);
    registration.slot = -1;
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
