// What the manual page and the shell completion are made of: utmihost's command line as its
// CLI11 definitions declare it, so that both follow every subcommand and option as --help does.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

struct OptionInfo {
    std::vector<std::string> names;  // "-o", "--output"; a positional's one name, "CAPTURE"
    bool                     positional = false;
    bool                     flag       = false;  // takes no value
    bool                     required   = false;
    std::string              typeName;  // "TEXT", "SIZE", "NAME=VCDSIGNAL"
    std::vector<std::string> choices;   // the values a set check allows, e.g. text, jsonl
    std::string              defaultValue;
    std::string              description;
    std::string              LongestName() const;
};

struct CommandInfo {
    std::string             name;  // empty for utmihost itself
    std::string             description;
    std::vector<OptionInfo> options;  // positionals first, in their order
};

// utmihost itself (its options only) first, then every subcommand --help lists, in its order.
std::vector<CommandInfo> DescribeCommandLine(const CLI::App& app);
