// The readers under fuzzing take a path: the fuzzer's bytes go into an anonymous in-memory file,
// named by its /proc/self/fd path, so no disk file is written per input.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/harness.h"

class InputFile {
public:
    InputFile(const std::uint8_t* data, std::size_t size) {
        fd_ = memfd_create("fuzz-input", 0);
        Require(fd_ >= 0, "memfd_create");
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = write(fd_, data + done, size - done);
            Require(n > 0, "write to the memory file");
            done += static_cast<std::size_t>(n);
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~InputFile() {
        close(fd_);
    }
    InputFile(const InputFile&)            = delete;
    InputFile& operator=(const InputFile&) = delete;

    const std::string& path() const {
        return path_;
    }

private:
    int         fd_ = -1;
    std::string path_;
};

// A reader's error must name the input it was given.
inline void RequireNamesInput(const char* message, const std::string& path) {
    Require(std::string(message).find(path) != std::string::npos, "the error names the file");
}
