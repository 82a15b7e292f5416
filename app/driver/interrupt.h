// Ctrl-C for utmihost: the first SIGINT only asks the running work to stop, so that what was
// decoded can still be listed; a second one ends the process at once, after removing the
// temporary output file named with SetInterruptCleanup.
#pragma once

#include <string>

// Installs the SIGINT handler; safe to call more than once.
void InstallInterruptHandler();
// True once SIGINT has arrived.
bool InterruptRequested();
// The file a second SIGINT removes before the process ends; empty for none.
void SetInterruptCleanup(const std::string& path);

// The exit status of a process that stopped on SIGINT, as shells report it.
inline constexpr int EXIT_INTERRUPTED = 130;
