// utmihost summary: decodes a capture's packets through the plug-in and lists what happened on
// the bus: each device address seen with what its descriptors say, the requests that set its
// address and configuration, and each endpoint's transactions by outcome, bytes and errors.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct SummaryOptions {
    std::string                capture;  // a .vcd or .vcd.gz file, or "-"
    std::string                plugin;   // empty: DefaultPluginPath()
    bool                       jsonl = false;
    std::optional<std::string> clock;
    std::optional<std::string> period;
    std::vector<std::string>   maps;  // NAME=VCDSIGNAL
};

// Writes the summary to standard output and returns the exit status (0, or EXIT_INTERRUPTED
// when Ctrl-C stopped the decode: nothing is listed then). Bad input throws InputError.
int RunSummary(const SummaryOptions& options);
