// An output that never leaves a partial file behind: the text goes into a temporary file beside
// the destination ("FILE.tmp-XXXXXX"), which is renamed over the destination only by Commit.
// Without Commit (an error, an interrupt) the temporary file is removed. "-" or an empty path
// writes to standard output.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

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
        return temporary_.empty();
    }
    const std::string& temporaryPath() const {
        return temporary_;
    }

private:
    void Flush();

    std::string path_;
    std::string temporary_;  // empty for standard output
    std::FILE*  file_ = nullptr;
    std::string buffer_;
    bool        done_ = false;
};
