// Ctrl-C for utmihost: the first SIGINT only asks the running work to stop, so that what was
// decoded can still be listed; a second one ends the process at once, after removing every
// temporary output file registered with AddTemporaryPath.
#pragma once

#include <string>

// Installs the SIGINT handler; safe to call more than once.
void InstallInterruptHandler();
// True once SIGINT has arrived.
bool InterruptRequested();

// Temporary output files that a process ended by a signal removes first. A path is copied into
// a fixed table (at most kMaxTemporaryPaths at once, each shorter than 4096 bytes; a path that
// does not fit is not registered). Add it once the file exists, remove it once the file is
// renamed into place or deleted.
inline constexpr int kMaxTemporaryPaths = 8;
void AddTemporaryPath(const std::string& path);
void RemoveTemporaryPath(const std::string& path);

// The exit status of a process that stopped on SIGINT, as shells report it.
inline constexpr int EXIT_INTERRUPTED = 130;
