#include "app/listing/output_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/error.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <random>
#else
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace {

constexpr std::size_t BUFFER_BYTES = 1 << 16;

std::string Reason(int error) {
    return std::strerror(error);
}

// Creates a file that did not exist before, beside path, and opens it for binary writing.
std::FILE* CreateTemporary(const std::string& path, std::string& temporary) {
#if defined(_WIN32)
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".tmp-%06x", static_cast<unsigned>(rd() & 0xFFFFFF));
        temporary    = path + suffix;
        const int fd = _open(temporary.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                             _S_IREAD | _S_IWRITE);
        if (fd >= 0)
            return _fdopen(fd, "wb");
        if (errno != EEXIST)
            break;
    }
    throw InputError::In(path, "cannot create output file: " + Reason(errno));
#else
    std::string pattern = path + ".tmp-XXXXXX";
    const int   fd      = mkstemp(pattern.data());
    if (fd < 0)
        throw InputError::In(path, "cannot create output file: " + Reason(errno));
    temporary = pattern;
    // mkstemp makes the file private; the listing gets the permissions of any new file.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, static_cast<mode_t>(0666 & ~mask));
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        std::remove(temporary.c_str());
        temporary.clear();
        throw InputError::In(path, "cannot create output file: " + Reason(error));
    }
    return file;
#endif
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path) {
    if (path.empty() || path == "-") {
        path_ = "standard output";
        file_ = stdout;
    } else {
        file_ = CreateTemporary(path, temporary_);
    }
    buffer_.reserve(BUFFER_BYTES);
}

OutputFile::~OutputFile() {
    if (!done_)
        Discard();
}

void OutputFile::Write(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() >= BUFFER_BYTES)
        Flush();
}

void OutputFile::Flush() {
    if (buffer_.empty())
        return;
    const std::size_t written = std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    if (written != buffer_.size()) {
        throw InputError::In(temporary_.empty() ? path_ : temporary_,
                             "cannot write: " + Reason(errno));
    }
    buffer_.clear();
}

void OutputFile::Commit() {
    Flush();
    done_ = true;
    if (temporary_.empty()) {
        if (std::fflush(file_) != 0)
            throw InputError::In(path_, "cannot write: " + Reason(errno));
        return;
    }
    std::FILE* file = file_;
    file_           = nullptr;
    if (std::fclose(file) != 0) {
        const int error = errno;
        std::remove(temporary_.c_str());
        throw InputError::In(temporary_, "cannot write: " + Reason(error));
    }
    std::error_code failed;
    std::filesystem::rename(temporary_, path_, failed);
    if (failed) {
        std::remove(temporary_.c_str());
        throw InputError::In(path_, "cannot replace the file: " + failed.message());
    }
}

void OutputFile::Discard() {
    done_ = true;
    buffer_.clear();
    if (temporary_.empty()) {
        if (file_ != nullptr)
            std::fflush(file_);
        return;
    }
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::remove(temporary_.c_str());
}
