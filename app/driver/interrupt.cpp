#include "app/driver/interrupt.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace {

volatile std::sig_atomic_t interrupted = 0;
// Written only outside the handler, while SIGINT cannot find it half written: the path is
// copied in full before cleanupReady is set.
char                       cleanupPath[4096];
volatile std::sig_atomic_t cleanupReady = 0;

extern "C" void OnInterrupt(int) {
    if (interrupted == 0) {
        interrupted = 1;
#if defined(_WIN32)
        std::signal(SIGINT, OnInterrupt);  // the runtime resets the handler before each call
#endif
        return;
    }
    // Second Ctrl-C: leave no partial output behind, then end as SIGINT ends a process.
    if (cleanupReady != 0) {
#if defined(_WIN32)
        std::remove(cleanupPath);
#else
        unlink(cleanupPath);
#endif
    }
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
}

}  // namespace

void InstallInterruptHandler() {
    std::signal(SIGINT, OnInterrupt);
}

bool InterruptRequested() {
    return interrupted != 0;
}

void SetInterruptCleanup(const std::string& path) {
    cleanupReady = 0;
    if (path.empty() || path.size() >= sizeof cleanupPath)
        return;
    std::memcpy(cleanupPath, path.c_str(), path.size() + 1);
    cleanupReady = 1;
}
