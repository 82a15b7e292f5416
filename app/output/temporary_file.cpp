#include "app/output/temporary_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/driver/interrupt.h"
#include "app/error.h"

TemporaryFile::TemporaryFile(const std::string& name, const std::string& target, mode_t mode)
    : name_(name), target_(target) {
    std::string pattern = target + ".tmp-XXXXXX";
    const int   fd      = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        throw InputError::In(name,
                             std::string("cannot create output file: ") + std::strerror(errno));
    fd_        = fd;
    temporary_ = pattern;
    AddTemporaryPath(temporary_);
    // mkstemp creates the file for its owner only; give it the mode the finished file keeps.
    if (fchmod(fd_, mode) != 0) {
        const std::string reason = std::strerror(errno);
        Remove();
        throw InputError::In(name, "cannot create output file: " + reason);
    }
}

TemporaryFile::~TemporaryFile() {
    Remove();
}

void TemporaryFile::Close() {
    if (fd_ < 0)
        return;
    const int closed = close(fd_);
    fd_              = -1;
    if (closed != 0)
        throw InputError::In(name_, std::string("cannot write: ") + std::strerror(errno));
}

void TemporaryFile::Rename() {
    Close();
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0)
        throw InputError::In(name_, std::string("cannot write: ") + std::strerror(errno));
    RemoveTemporaryPath(temporary_);
    finished_ = true;
}

void TemporaryFile::Remove() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!finished_) {
        unlink(temporary_.c_str());
        RemoveTemporaryPath(temporary_);
        finished_ = true;
    }
}
