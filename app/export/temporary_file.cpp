#include "app/export/temporary_file.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include <random>
#else
#include <unistd.h>
#endif

#include "app/driver/interrupt.h"
#include "app/error.h"

namespace {

std::string Reason() {
    return std::strerror(errno);
}

}  // namespace

// Creates a file that did not exist before, beside path, and opens it for binary writing.
TemporaryFile::TemporaryFile(const std::string& path) : path_(path) {
#if defined(_WIN32)
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".tmp-%06x", static_cast<unsigned>(rd() & 0xFFFFFF));
        temporary_   = path + suffix;
        const int fd = _open(temporary_.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                             _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            stream_ = _fdopen(fd, "wb");
            if (stream_ != nullptr) {
                AddTemporaryPath(temporary_);
                return;
            }
            _close(fd);
            std::remove(temporary_.c_str());
            break;
        }
        if (errno != EEXIST)
            break;
    }
    throw InputError::In(path, "cannot create output file: " + Reason());
#else
    std::string pattern = path + ".tmp-XXXXXX";
    const int   fd      = mkstemp(pattern.data());
    if (fd < 0)
        throw InputError::In(path, "cannot create output file: " + Reason());
    temporary_ = pattern;
    // mkstemp creates the file for its owner only; give it the mode a plain create would.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, static_cast<mode_t>(0666 & ~mask));
    stream_ = fdopen(fd, "wb");
    if (stream_ == nullptr) {
        const std::string reason = Reason();
        close(fd);
        std::remove(temporary_.c_str());
        throw InputError::In(path, "cannot create output file: " + reason);
    }
    AddTemporaryPath(temporary_);
#endif
}

TemporaryFile::~TemporaryFile() {
    if (stream_ != nullptr)
        std::fclose(stream_);
    if (!finished_) {
        std::remove(temporary_.c_str());
        RemoveTemporaryPath(temporary_);
    }
}

void TemporaryFile::Discard() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (!finished_) {
        std::remove(temporary_.c_str());
        RemoveTemporaryPath(temporary_);
        finished_ = true;
    }
}

std::FILE* TemporaryFile::Release() {
    std::FILE* s = stream_;
    stream_      = nullptr;
    return s;
}

void TemporaryFile::Commit() {
    if (stream_ != nullptr) {
        const bool failed = std::ferror(stream_) != 0;
        const int  closed = std::fclose(stream_);
        stream_           = nullptr;
        if (failed || closed != 0)
            throw InputError::In(path_, "cannot write the output file: " + Reason());
    }
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        throw InputError::In(path_, "cannot write the output file: " + Reason());
    }
    RemoveTemporaryPath(temporary_);
    finished_ = true;
}

struct OutputStream::Zip {
    z_stream                   stream{};
    gz_header                  header{};
    std::vector<unsigned char> out = std::vector<unsigned char>(1 << 16);
};

OutputStream::OutputStream(const std::string& path, bool gzip) : file_(path) {
    buffer_.reserve(1 << 16);
    if (!gzip)
        return;
    zip_ = std::make_unique<Zip>();
    // windowBits 15 + 16: a gzip wrapper. The header fields stay zero (no name, no time) but
    // the operating system, which is given as unknown for the same reason.
    zip_->header.os = 255;
    if (deflateInit2(&zip_->stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        zip_.reset();
        throw InputError::In(path, "cannot start gzip compression");
    }
    if (deflateSetHeader(&zip_->stream, &zip_->header) != Z_OK) {
        deflateEnd(&zip_->stream);
        zip_.reset();
        throw InputError::In(path, "cannot start gzip compression");
    }
}

OutputStream::~OutputStream() {
    if (zip_ != nullptr)
        deflateEnd(&zip_->stream);
}

void OutputStream::Write(std::string_view bytes) {
    buffer_.append(bytes);
    if (buffer_.size() >= (1 << 16))
        Drain();
}

void OutputStream::Drain() {
    if (zip_ != nullptr) {
        Deflate(buffer_.data(), buffer_.size(), Z_NO_FLUSH);
    } else if (!buffer_.empty() &&
               std::fwrite(buffer_.data(), 1, buffer_.size(), file_.stream()) != buffer_.size()) {
        throw InputError::In(file_.path(), "cannot write the output file: " + Reason());
    }
    buffer_.clear();
}

void OutputStream::Deflate(const char* data, std::size_t size, int flush) {
    z_stream& z = zip_->stream;
    z.next_in   = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in  = static_cast<uInt>(size);
    int result;
    do {
        z.next_out  = zip_->out.data();
        z.avail_out = static_cast<uInt>(zip_->out.size());
        result      = deflate(&z, flush);
        if (result == Z_STREAM_ERROR)
            throw InputError::In(file_.path(), "gzip compression failed");
        const std::size_t produced = zip_->out.size() - z.avail_out;
        if (std::fwrite(zip_->out.data(), 1, produced, file_.stream()) != produced) {
            throw InputError::In(file_.path(), "cannot write the output file: " + Reason());
        }
    } while (z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
}

void OutputStream::Commit() {
    Drain();
    if (zip_ != nullptr)
        Deflate(nullptr, 0, Z_FINISH);
    file_.Commit();
}

bool IsGzipPath(std::string_view path) {
    return path.size() > 3 && path.ends_with(".gz");
}
