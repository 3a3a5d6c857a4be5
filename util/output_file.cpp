#include "util/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <locale>
#include <streambuf>
#include <vector>

#include "util/file.hpp"

namespace util {

/// Buffered output to a file descriptor that keeps the errno of the first
/// failing call and refuses every write after it.
class OutputFile::Buffer : public std::streambuf {
public:
    explicit Buffer(const std::string &path) : bytes_(kSize) {
        do {
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) error_ = errno;
        opened_ = fd_ >= 0;
        setp(bytes_.data(), bytes_.data() + bytes_.size());
    }
    ~Buffer() override {
        if (fd_ >= 0) ::close(fd_);
    }

    bool failedAtOpen() const { return !opened_; }

    std::string close() {
        drain();
        if (fd_ >= 0) {
            // Some file systems report a failed write only here; the
            // descriptor is gone either way (never closed twice).
            if (::close(fd_) != 0 && error_ == 0 && errno != EINTR) error_ = errno;
            fd_ = -1;
        }
        return error_ != 0 ? std::string(std::strerror(error_)) : std::string();
    }

protected:
    int overflow(int c) override {
        if (!drain()) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    std::streamsize xsputn(const char *data, std::streamsize size) override {
        // Large blocks go straight to the file, not through the buffer.
        if (size < std::streamsize(bytes_.size())) return std::streambuf::xsputn(data, size);
        if (!drain() || !writeAll(data, std::size_t(size))) return 0;
        return size;
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    static constexpr std::size_t kSize = 1 << 16;

    /// Writes the buffered bytes; false once any call has failed.
    bool drain() {
        const std::size_t size = std::size_t(pptr() - pbase());
        setp(bytes_.data(), bytes_.data() + bytes_.size());
        return writeAll(bytes_.data(), size);
    }
    bool writeAll(const char *data, std::size_t size) {
        while (error_ == 0 && size > 0) {
            const ssize_t written = ::write(fd_, data, size);
            if (written < 0) {
                if (errno != EINTR) error_ = errno;
                continue;
            }
            // No progress and no error: report it as the device's, not loop.
            if (written == 0) error_ = EIO;
            data += written;
            size -= std::size_t(written);
        }
        return error_ == 0;
    }

    std::vector<char> bytes_;
    int fd_ = -1;
    bool opened_ = false;
    int error_ = 0;
};

OutputFile::OutputFile(const std::string &path) : buffer_(new Buffer(path)), stream_(buffer_.get()) {
    stream_.imbue(std::locale::classic());
}

OutputFile::~OutputFile() = default;

std::ostream &OutputFile::stream() { return stream_; }

bool OutputFile::failedAtOpen() const { return buffer_->failedAtOpen(); }

std::string OutputFile::close() {
    stream_.flush();
    return buffer_->close();
}

std::string writeStreamWhole(const std::string &path, const std::function<bool(std::ostream &)> &fill) {
    return writeFileWhole(path, [&](const std::string &temporary) {
        OutputFile file(temporary);
        const bool filled = fill(file.stream());
        const std::string reason = file.close();
        if (!reason.empty()) return "cannot write " + path + ": " + reason;
        if (!filled || !file.stream()) return "cannot write " + path + ": its content could not be formatted";
        return std::string();
    });
}

std::string writeBytesWhole(const std::string &path, const void *data, std::size_t size) {
    return writeStreamWhole(path, [&](std::ostream &out) {
        out.write(static_cast<const char *>(data), std::streamsize(size));
        return bool(out);
    });
}

}  // namespace util
