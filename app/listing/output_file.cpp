/*
 * Collects text in memory and passes it on in blocks, to standard output or to a temporary file.
 * Commit sends the remainder and completes the output, Discard drops it, and done_ tells the
 * destructor that one of them has already begun.
 */
#include "app/listing/output_file.h"

#include <cerrno>
#include <cstring>

#include "app/driver/interrupt.h"
#include "app/error.h"

namespace {

constexpr std::size_t BUFFER_BYTES = 1 << 16;

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path) {
    if (path.empty() || path == "-") {
        // Error messages quote path_, so it gets a readable name in place of "-" or nothing.
        path_   = "standard output";
        stream_ = stdout;
    } else {
        file_.emplace(path);
        stream_ = file_->stream();
    }
    buffer_.reserve(BUFFER_BYTES);
}

OutputFile::~OutputFile() {
    if (!done_)
        Discard();
}

void OutputFile::Write(std::string_view text) {
    buffer_ += text;
    // The block goes out whole, not cut at the limit: 65,000 bytes held plus 1,000 new ones make
    // one write of 66,000.
    if (buffer_.size() >= BUFFER_BYTES)
        Flush();
}

void OutputFile::Flush() {
    if (buffer_.empty())
        return;
    if (!file_) {
        // Standard output may be a pipe whose reader stalls; a stop signal must end the write.
        // stdio's buffer of stdout is not used, so bypassing it keeps the order.
        if (!WriteInterruptibly(fileno(stream_), buffer_.data(), buffer_.size()))
            throw InputError::In(path_, std::string("cannot write: ") + std::strerror(errno));
        buffer_.clear();
        return;
    }
    const std::size_t written = std::fwrite(buffer_.data(), 1, buffer_.size(), stream_);
    if (written != buffer_.size()) {
        throw InputError::In(file_ ? file_->temporaryPath() : path_,
                             std::string("cannot write: ") + std::strerror(errno));
    }
    buffer_.clear();
}

void OutputFile::Commit() {
    // Flushing comes before done_ is set, so if it throws, the destructor still discards the
    // output.
    Flush();
    done_ = true;
    if (file_) {
        file_->Commit();
    } else if (std::fflush(stream_) != 0) {
        throw InputError::In(path_, std::string("cannot write: ") + std::strerror(errno));
    }
}

void OutputFile::Discard() {
    done_ = true;
    // Text already flushed to standard output cannot be taken back; only what is still buffered is
    // dropped.
    buffer_.clear();
    if (file_)
        file_->Discard();
    else
        std::fflush(stream_);
}
