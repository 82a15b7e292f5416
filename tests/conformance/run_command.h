// Running the tools that the conformance test drives: utmihost and tshark.
#pragma once

#include <string>
#include <vector>

struct CommandResult {
    int         status = -1;  // exit status, or -1 when the command did not exit normally
    std::string out;          // standard output
    std::string err;          // standard error
};

// Runs argv[0] with the arguments argv[1..] (no shell), collecting both output streams.
CommandResult RunCommand(const std::vector<std::string>& argv);

// The command line as one string, for messages.
std::string ShowCommand(const std::vector<std::string>& argv);
