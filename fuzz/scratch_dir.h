// The writers under fuzzing take a target path and write beside it through a temporary file
// renamed into place, so they need a real folder: one private folder per process, in memory
// where /dev/shm exists, removed when the process ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/harness.h"

class ScratchDir {
public:
    ScratchDir() {
        std::error_code error;
        std::string     base = "/dev/shm";
        if (!std::filesystem::is_directory(base, error) || access(base.c_str(), W_OK) != 0) {
            const char* tmp = std::getenv("TMPDIR");
            base            = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        }
        std::string pattern = base + "/usb2utmi-fuzz-XXXXXX";
        Require(mkdtemp(pattern.data()) != nullptr, "mkdtemp for the scratch folder");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    ScratchDir(const ScratchDir&)            = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string File(const std::string& name) const {
        return (path_ / name).string();
    }
    // How many entries the folder holds: a writer that failed must leave none behind, one that
    // succeeded only its target.
    std::size_t Entries() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path_)) ++n;
        return n;
    }
    void Clear() const {
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            std::filesystem::remove_all(entry.path());
        }
    }

private:
    std::filesystem::path path_;
};
