// utmihost decode: loads the plug-in as the host application does, reads a capture into samples
// on the signal names the plug-in registered, runs the decoders of the layers asked for and
// writes their merged listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/interfaces/interface.h"
#include "app/analysis/analysis_views.h"
#include "app/listing/listing.h"

enum class ListingFormat { Text, Jsonl };

struct DecodeOptions {
    std::string                capture;  // a .vcd or .vcd.gz file, or "-"
    std::string                plugin;   // empty: DefaultPluginPath()
    std::vector<int>           layers{2, 3};
    ListingFormat              format = ListingFormat::Text;
    std::string                output;  // empty or "-": standard output
    std::optional<std::string> clock;
    std::optional<std::string> period;  // as given, e.g. "16.667ns"
    std::vector<std::string>   maps;    // NAME=VCDSIGNAL, in the order given
    std::optional<TimeUnit>    timeUnit;
    std::string                pcap;       // --pcap FILE: layer 2's packets as pcap; empty: none
    std::optional<std::string> scope;      // --scope PATH
    std::optional<Interface>   interface;  // --interface; unset: detected
    Direction                  direction = Direction::Both;
    std::uint64_t              maxMemory = 0;  // bytes the samples may take; 0: DefaultMemoryBudget()
    std::vector<AnalysisView>  views;  // the host's views listed beside the layers
    bool allSamples = false;  // --all-samples: every sample to layer 1, idle runs included
    unsigned threads    = 0;      // --threads: the threads that read and list; 0: one per core
};

// Three quarters of the memory this process may use: the machine's physical memory, or less when
// an address-space limit (ulimit -v) or the control group's memory limit says so.
std::uint64_t DefaultMemoryBudget();

// "2,3" or "1,2,3": the layers in rising order, each once. Throws InputError naming the option.
std::vector<int> ParseLayerList(const std::string& text);

// --map's NAME=VCDSIGNAL; the name may be given with or without its brackets. Throws InputError.
std::pair<std::string, std::string> ParseMap(const std::string& text);

// Runs the command and returns the exit status: 0, or EXIT_INTERRUPTED after Ctrl-C with what
// was decoded listed. Bad input and a plug-in that cannot be loaded or breaks the interface's
// rules throw InputError naming the file; any other stop signal throws Interrupted, with no
// output file written.
int RunDecode(const DecodeOptions& options);
