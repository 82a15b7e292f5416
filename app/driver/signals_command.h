// utmihost signals: what a capture holds and how decode would bind it. Lists every signal of the
// dump (full path, width, identifier code), then each signal the plug-in registered with the
// bit that drives it, the interface found and the clock chosen, or why binding fails.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/interfaces/interface.h"

struct SignalsOptions {
    std::string                capture;
    std::string                plugin;  // empty: DefaultPluginPath()
    std::optional<std::string> clock, period, scope;
    std::vector<std::string>   maps;
    std::optional<Interface>   interface;
};

// 0 when the capture binds; 2 (after the list, with the reason on stderr) when it does not.
int RunSignals(const SignalsOptions& options);

// NAME=VCDSIGNAL, the name with or without its brackets; throws InputError otherwise.
std::pair<std::string, std::string> ParseMapOption(const std::string& text);
