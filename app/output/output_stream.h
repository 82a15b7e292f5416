// A text or gzip stream on an OutputFile. The gzip header carries no file name and no time, so
// the same content always gives the same bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/output/output_file.h"

class OutputStream {
public:
    OutputStream(OutputFile& file, bool gzip);
    ~OutputStream();
    OutputStream(const OutputStream&)            = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    void Write(std::string_view bytes);
    // Writes what is buffered and ends the gzip stream; the file itself is committed by its
    // OutputSet.
    void Finish();

private:
    void Deflate(const char* data, std::size_t size, int flush);
    void Drain();

    struct Zip;
    OutputFile&          file_;
    std::string          buffer_;
    std::unique_ptr<Zip> zip_;
};

// Whether a path names a gzip file: it ends in ".gz".
bool IsGzipPath(std::string_view path);
