// The built utmihost run as users run it, from the tests that drive the binary: no shell
// between, so every argument reaches it as given, and the stop signals at their default actions
// whatever the test program does with them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Starts utmihost with args, standard input and output on the given descriptors (dup'ed; the
// caller keeps and closes its own) and standard error into the file errPath. The stop signals
// (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ) start at their default actions and unblocked, but
// for those in ignored, which start ignored, as a shell starts a background job. The child's
// process id, or -1 (a test failure) when it cannot start.
pid_t SpawnUtmihost(const std::vector<std::string>& args, int in, int out,
                    const std::string& errPath, const std::vector<int>& ignored = {});

// How a started process ended: its exit status, or -signal when a signal killed it, or nullopt
// when it did not end within bound (then it is killed).
std::optional<int> WaitEnded(pid_t child, std::chrono::milliseconds bound);

struct UtmihostRun {
    int         status = -1;  // exit status; -1 when it did not exit (a signal ended it)
    std::string out;          // standard output, when it went to the folder's file
    std::string err;          // standard error
};

// Runs utmihost with args to its end, standard input read from the file in. Standard error,
// and standard output unless out names its file, go to the files "stderr" and "stdout" in dir,
// which are read into the result and removed. With a limit, a run that takes longer is killed
// (its status then -1).
UtmihostRun RunUtmihost(const std::filesystem::path& dir, const std::vector<std::string>& args,
                        const std::string& in = "/dev/null", const std::string& out = "",
                        std::chrono::seconds limit = std::chrono::seconds(0));
