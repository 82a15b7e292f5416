// utmihost's bash completion: subcommands, each one's options, the values a set check allows,
// and files of the kind an argument takes, made from the command line's own definitions.
#pragma once

#include <string>
#include <vector>

#include "app/help/command_line.h"

// The file name patterns an argument completes to, by its name: a positional's ("CAPTURE") or
// an option's longest name ("--plugin"). Empty patterns: any file. Arguments not listed that
// take a value complete to nothing.
struct FileKind {
    std::string              argument;
    std::vector<std::string> patterns;  // e.g. "*.vcd"
};
extern const std::vector<FileKind> FILE_KINDS;

// The script: a function _utmihost registered with `complete -F`.
std::string BashCompletion(const std::vector<CommandInfo>& commands);
