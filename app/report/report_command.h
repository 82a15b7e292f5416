// utmihost report: decodes a capture as decode does (same input and binding options), analyses
// its packets and writes one self-contained HTML page with the summary, timeline and listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/interfaces/interface.h"

struct ReportOptions {
    std::string                capture;  // a .vcd or .vcd.gz file, or "-"
    std::string                plugin;   // empty: DefaultPluginPath()
    std::string                output;   // the page; "-": standard output
    std::optional<std::string> clock;
    std::optional<std::string> period;
    std::vector<std::string>   maps;
    std::optional<std::string> scope;
    std::optional<Interface>   interface;
    Direction                  direction = Direction::Both;
    std::uint64_t              maxMemory = 0;  // 0: DefaultMemoryBudget()
};

// Returns 0, or the interrupted status with no file written. Bad input throws InputError, a
// plug-in that fails std::runtime_error, as for decode.
int RunReport(const ReportOptions& options);
