#ifndef LUMORIX_UTIL_FILE_HPP
#define LUMORIX_UTIL_FILE_HPP

// Probing and reading files, building paths, creating folders and detecting
// external programs. Each function does one thing, reports failure through its
// result and never logs. All are re-entrant.

#include <cstddef>
#include <functional>
#include <string>

namespace util {

/// True when the file can be opened for reading (a directory is not a file).
bool fileExists(const std::string &path);

/// True when the path exists and is a directory (symbolic links followed).
bool isDirectory(const std::string &path);

/// Why a file could not be written at `path`, checked before anything is
/// written: "its folder <folder> does not exist", "... cannot be reached:
/// <the system's reason>" (a folder above it may not be searched), "... is
/// not a folder", "... is not writable: <the system's reason>" ("Permission
/// denied", "Read-only file system") or "it is a folder"; empty when the
/// folder (the current one for a path without "/") exists and may be written
/// into. Nothing is created.
std::string fileWriteProblem(const std::string &path);

/// Writes the file at `path` whole: however the program ends meanwhile (a
/// signal, a kill, a full disk, a power cut), `path` holds what it held
/// before or the complete new file, never a part. `write` writes the file
/// whose path it is given, a temporary file in the same folder
/// ("<path>.<process id>.<n>.tmp", n counting the process's calls, so that
/// concurrent writers never share one), and returns an error text (empty on
/// success). The temporary file is then flushed to disk, renamed to `path` and
/// the folder flushed. Returns the error: `write`'s, or "cannot <step> <path>:
/// <reason>" for a step of its own; on any error the temporary file is
/// removed and `path` is left as it was. A symbolic link at `path` is followed
/// (the file it names is replaced, the link stays); a `path` that exists and
/// is not a regular file (a device such as /dev/null, a pipe) is written in
/// place. A replaced file's permission bits are kept. Before it writes, the
/// temporary files of `path` that processes no longer running left beside it
/// (killed during their save) are removed; those of running processes stay.
std::string writeFileWhole(const std::string &path, const std::function<std::string(const std::string &)> &write);

/// Removes the temporary files of the writeFileWhole calls in progress in
/// this process (up to 16 at once are known; more go unnamed), so that a
/// program a signal is about to end leaves none behind. Async-signal-safe:
/// for the handler of a signal that then ends the process. The saves it
/// interrupts fail (their rename finds no file), their paths unchanged.
void removeTemporariesInProgress();

/// The whole file; an empty string when it cannot be opened.
std::string readFile(const std::string &path);

/// Creates the directory and any missing parents (separators "/", or "\" when
/// the path has no "/"). True when the directory exists afterwards, also when it
/// existed before or another process created it meanwhile; false when the path
/// names an existing non-directory or cannot be created.
bool createDirectories(const std::string &path);

/// `dir` with one trailing "/" removed, then "/", then `name`:
/// ("a/", "b") and ("a", "b") give "a/b", ("a//", "b") gives "a//b".
/// An empty `dir` gives `name` unchanged (never a path at the filesystem root).
std::string joinPath(const std::string &dir, const std::string &name);

/// The path of the first existing candidate among `path` itself, the same file
/// name in each of up to `maxLevels` parent directories of the file's directory
/// (nearest first, "/" separators only), and, when the directories run out, the
/// bare file name relative to the working directory. Empty when none exists.
std::string findFileInParentDirectories(const std::string &path, std::size_t maxLevels);

/// True when the program `command` can be run: it is started with the single
/// argument "-version" (searched in PATH, never through a shell), its output
/// discarded, and its exit status is 0 (in a process that ignores SIGCHLD,
/// whose children the system reaps unseen: when it starts).
bool commandExists(const std::string &command);

}  // namespace util

#endif
