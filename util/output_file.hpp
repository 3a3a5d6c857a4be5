#ifndef LUMORIX_UTIL_OUTPUT_FILE_HPP
#define LUMORIX_UTIL_OUTPUT_FILE_HPP

// Files written with every write, flush and close checked, and the writers
// that write a whole file through them (see writeFileWhole). A library's own
// file output (an encoder handed a file name) may drop a failed write; such
// output is encoded into memory and written here instead.
//
// Messages: "cannot write <path>: <reason>", the reason being the system's
// text for the first call that failed ("No space left on device", "File too
// large", ...), or writeFileWhole's own "cannot <step> <path>: <reason>".
//
// Threads: an OutputFile belongs to one thread; the functions are re-entrant.

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace util {

/// A file opened for writing (created, or emptied when it exists) behind a
/// std::ostream in the classic locale. The first failing call (the open, a
/// write, the close) is kept; from then on the stream is bad and writes
/// nothing more, so that a writer that checks the stream stops early.
class OutputFile {
public:
    explicit OutputFile(const std::string &path);
    /// Closes the file if close() was not called; a failure there is lost.
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    std::ostream &stream();
    /// Writes what is buffered and closes the file. The system's text for the
    /// first call that failed (the open's included), empty when all succeeded.
    std::string close();
    /// Whether the file could not be opened (then close() gives the open's reason).
    bool failedAtOpen() const;

private:
    class Buffer;
    std::unique_ptr<Buffer> buffer_;
    std::ostream stream_;
};

/// Writes `path` whole (writeFileWhole) through an OutputFile: `fill` writes
/// the content and returns false when it could not (a stream found bad).
/// Empty on success, else "cannot write <path>: <reason>" or writeFileWhole's
/// message; `path` then holds what it held before and no temporary is left.
std::string writeStreamWhole(const std::string &path, const std::function<bool(std::ostream &)> &fill);

/// The same for bytes already in memory (an image encoded by a library).
std::string writeBytesWhole(const std::string &path, const void *data, std::size_t size);

}  // namespace util

#endif
