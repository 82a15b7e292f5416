// The one error type of utmihost's readers and writers: its message already names the file and
// the place ("capture.vcd:12: ..."). main catches it once, prints the message and exits 2.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;

    // "path:line: message"
    static InputError At(const std::string& path, std::uint64_t line, const std::string& message) {
        return InputError(path + ":" + std::to_string(line) + ": " + message);
    }
    // "path: message"
    static InputError In(const std::string& path, const std::string& message) {
        return InputError(path + ": " + message);
    }
};

// A size limit reached while input is read: more samples than the plug-in interface counts, or
// more memory than the budget allows. Thrown where the input is stored, which does not know the
// place; the reader that catches it names the file and line.
class LimitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
