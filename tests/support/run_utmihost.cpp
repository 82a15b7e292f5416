#include "tests/support/run_utmihost.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "tests/support/files.h"

extern char** environ;

pid_t SpawnUtmihost(const std::vector<std::string>& args, int in, int out,
                    const std::string& errPath, const std::vector<int>& ignored) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
        if (std::find(ignored.begin(), ignored.end(), s) == ignored.end())
            sigaddset(&defaults, s);
    }
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // A signal ignored in the parent stays ignored in the child.
    std::vector<std::pair<int, struct sigaction>> saved;
    for (int s : ignored) {
        struct sigaction ignore {
        }, old{};
        ignore.sa_handler = SIG_IGN;
        sigaction(s, &ignore, &old);
        saved.emplace_back(s, old);
    }
    std::vector<std::string> all = {UTMIHOST_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t     child = -1;
    const int result =
        posix_spawn(&child, UTMIHOST_PATH, &actions, &attributes, argv.data(), environ);
    for (auto& [s, old] : saved) sigaction(s, &old, nullptr);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(result, 0);
    return result == 0 ? child : -1;
}

std::optional<int> WaitEnded(pid_t child, std::chrono::milliseconds bound) {
    using namespace std::chrono_literals;
    for (auto waited = 0ms; waited < bound; waited += 10ms) {
        int         status = 0;
        const pid_t done   = waitpid(child, &status, WNOHANG);
        if (done == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        std::this_thread::sleep_for(10ms);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return std::nullopt;
}

UtmihostRun RunUtmihost(const std::filesystem::path& dir, const std::vector<std::string>& args,
                        const std::string& in, const std::string& out, std::chrono::seconds limit) {
    const std::filesystem::path outPath = dir / "stdout", errPath = dir / "stderr";
    const bool                  ownOut = out.empty();
    const int                   inFd   = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    const int                   outFd  = open(ownOut ? outPath.c_str() : out.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    UtmihostRun run;
    EXPECT_GE(inFd, 0) << in;
    EXPECT_GE(outFd, 0) << (ownOut ? outPath.string() : out);
    if (inFd >= 0 && outFd >= 0) {
        const pid_t child = SpawnUtmihost(args, inFd, outFd, errPath.string());
        if (child > 0 && limit.count() > 0) {
            run.status = std::max(WaitEnded(child, limit).value_or(-1), -1);
        } else if (child > 0) {
            int status = 0;
            if (waitpid(child, &status, 0) == child)
                run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    for (int fd : {inFd, outFd}) {
        if (fd >= 0)
            close(fd);
    }
    if (ownOut) {
        run.out = ReadFile(outPath);
        std::filesystem::remove(outPath);
    }
    run.err = ReadFile(errPath);
    std::filesystem::remove(errPath);
    return run;
}
