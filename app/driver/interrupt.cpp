#include "app/driver/interrupt.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace {

volatile std::sig_atomic_t interrupted = 0;

// The temporary files to remove. A slot's path is written in full while the slot is marked
// empty, and only then marked used, so a handler never reads a half-written path.
struct TemporarySlot {
    char                       path[4096];
    volatile std::sig_atomic_t used;
};
TemporarySlot temporaries[kMaxTemporaryPaths];

void RemoveTemporaries() {
    for (TemporarySlot& slot : temporaries) {
        if (slot.used != 0) {
#if defined(_WIN32)
            std::remove(slot.path);
#else
            unlink(slot.path);
#endif
        }
    }
}

extern "C" void OnInterrupt(int) {
    if (interrupted == 0) {
        interrupted = 1;
#if defined(_WIN32)
        std::signal(SIGINT, OnInterrupt);  // the runtime resets the handler before each call
#endif
        return;
    }
    // Second Ctrl-C: leave no partial output behind, then end as SIGINT ends a process.
    RemoveTemporaries();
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

void AddTemporaryPath(const std::string& path) {
    if (path.empty() || path.size() >= sizeof temporaries[0].path)
        return;
    for (TemporarySlot& slot : temporaries) {
        if (slot.used == 0) {
            std::memcpy(slot.path, path.c_str(), path.size() + 1);
            slot.used = 1;
            return;
        }
    }
}

void RemoveTemporaryPath(const std::string& path) {
    for (TemporarySlot& slot : temporaries) {
        if (slot.used != 0 && path == slot.path) {
            slot.used = 0;
            return;
        }
    }
}
