// Output files that appear whole or not at all: everything is written to a temporary file beside
// the target ("FILE.tmp-XXXXXX"), which is renamed over the target only once it is complete. A
// writer that fails, throws or is interrupted leaves no partial file behind.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

class TemporaryFile {
public:
    // Creates the temporary file next to path. Throws InputError naming path when it cannot.
    explicit TemporaryFile(const std::string& path);
    ~TemporaryFile();  // removes the temporary file unless committed
    TemporaryFile(const TemporaryFile&)            = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // The open stream on the temporary file. Release() hands it over to a writer that closes
    // it itself (libpcap's pcap_dump_close does).
    std::FILE* stream() const {
        return stream_;
    }
    std::FILE* Release();
    // Closes the stream if still held, checks that every write reached the file and renames it
    // to the target. Throws InputError naming the target when any of that fails.
    void Commit();

    // Closes and removes the temporary file now (an interrupt): the target stays as it was.
    void Discard();

    const std::string& path() const {
        return path_;
    }
    const std::string& temporaryPath() const {
        return temporary_;
    }

private:
    std::string path_;
    std::string temporary_;
    std::FILE*  stream_    = nullptr;
    bool        finished_ = false;  // renamed into place, or removed
};

// A text or gzip output stream on a TemporaryFile. The gzip header carries no file name and no
// time, so the same content always gives the same bytes.
class OutputStream {
public:
    OutputStream(const std::string& path, bool gzip);
    ~OutputStream();
    OutputStream(const OutputStream&)            = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    void Write(std::string_view bytes);
    void Commit();

private:
    void Deflate(const char* data, std::size_t size, int flush);
    void Drain();

    struct Zip;
    TemporaryFile        file_;
    std::string          buffer_;
    std::unique_ptr<Zip> zip_;
};

// Whether a path names a gzip file: it ends in ".gz".
bool IsGzipPath(std::string_view path);
