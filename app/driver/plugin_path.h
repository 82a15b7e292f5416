// Where utmihost finds the plug-in when --plugin is not given: beside its own executable (the
// build tree and a Windows installation), in ../lib next to its bin folder, in the library folder
// of the install layout seen from its bin folder, or where it was installed.
#pragma once

#include <string>
#include <vector>

// The places looked at, in order.
std::vector<std::string> DefaultPluginCandidates();
// The first candidate that exists, or the first candidate when none does (so the load error
// names a real place).
std::string DefaultPluginPath();
