// utmihost's manual page: the commands and options from the command line's own definitions (the
// text --help shows), the inputs, the binding rules and the output policy from the README.
#pragma once

#include <string>
#include <vector>

#include "app/help/command_line.h"

// The README sections the manual page carries, by heading.
extern const std::vector<std::string> MANUAL_README_SECTIONS;

// The whole page in roff (man macros). Throws std::runtime_error when the README lacks one of
// the sections.
std::string ManPage(const std::vector<CommandInfo>& commands, const std::string& version,
                    const std::string& readme);
