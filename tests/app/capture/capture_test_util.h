// Helpers of the capture tests: VCD text written to files, samples read back as a list, and the
// bits of a sample in the terms of the receive interface.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "app/capture/capture.h"
#include "host/signals.h"

struct StoredSample {
    std::uint64_t time;
    std::uint32_t bits;
    bool          operator==(const StoredSample&) const = default;
};
void PrintTo(const StoredSample& sample, std::ostream* out);

// The 24 registered names, "<PID>" to "<DAT15>".
std::vector<std::string> Registered();

// A path in the temporary folder, unique to this process.
std::string TempPath(const std::string& name);
// A file at TempPath(name) holding text; returns its path.
std::string WriteFile(const std::string& name, const std::string& text);

std::vector<StoredSample> Samples(const SampleStore& store);

// Sample bits from RXACT, RXVAL, the data word and the other signals by index.
std::uint32_t           Bits(int rxact, int rxval, std::uint16_t word, std::uint32_t others = 0);
constexpr std::uint32_t Bit(int signal) {
    return std::uint32_t{1} << signal;
}

// A VCD header with $timescale, the signals in a scope "top" and $enddefinitions.
std::string Header(const std::string& vars, const std::string& timescale = "1ns");

// The usual declarations: clock c, RxActive a, RxValid v, DataOut [15:0] d.
extern const char* const UTMI_VARS;

// ReadCapture on text written to a file; period 0 samples on the clock.
Capture Read(const std::string& text, std::uint64_t periodPs = 0,
             std::vector<std::pair<std::string, std::string>> maps = {});

// The message of the InputError that ReadCapture throws ("" when none is thrown).
std::string ErrorOf(const CaptureOptions& options);

// The message of the InputError that reading text throws, the file's path shown as F
// ("F:12: ..."); "" when none is thrown. periodPs 0 samples on the clock.
std::string ReadError(const std::string& text, std::uint64_t periodPs = 10000);
