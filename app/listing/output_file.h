// The listing's output: standard output, or a file that never appears half written (the text
// goes into a TemporaryFile beside the destination, renamed over it only by Commit; without
// Commit, on an error or an interrupt, the temporary file is removed). "-" or an empty path
// writes to standard output.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "app/export/temporary_file.h"

class OutputFile {
public:
    // Throws InputError naming the path when the temporary file cannot be created.
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&)            = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Buffered; throws InputError when writing fails.
    void Write(std::string_view text);
    // Flushes and, for a file, moves it into place. Throws InputError when that fails.
    void Commit();
    // Drops the temporary file now (an interrupt): the destination stays as it was.
    void Discard();

    bool toStandardOutput() const {
        return !file_.has_value();
    }
    // Empty for standard output.
    std::string temporaryPath() const {
        return file_ ? file_->temporaryPath() : std::string();
    }

private:
    void Flush();

    std::string                  path_;
    std::optional<TemporaryFile> file_;  // empty for standard output
    std::FILE*                   stream_ = nullptr;
    std::string                  buffer_;
    bool                         done_ = false;
};
