#include "app/driver/page_prefault.h"

#include <algorithm>
#include <system_error>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif
constexpr std::size_t STEP = std::size_t{2} << 20;  // one huge page, or 512 small ones
#endif
// Below this the helper costs more than it saves: starting a thread takes some 0.1 ms, the
// faults of a MiB of small pages several times that. The arrays of a short capture's packets and
// transfers are a few MiB.
constexpr std::size_t WORTHWHILE = std::size_t{1} << 20;

}  // namespace

bool PagePrefault::Supported() {
#if defined(__linux__)
    static const bool supported = [] {
        // An anonymous page of our own, faulted in as a test.
        const long page = sysconf(_SC_PAGESIZE);
        void*      p    = mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return false;
        const bool ok = madvise(p, static_cast<std::size_t>(page), MADV_POPULATE_WRITE) == 0;
        munmap(p, static_cast<std::size_t>(page));
        return ok;
    }();
    return supported;
#else
    return false;
#endif
}

void PagePrefault::Start(std::uint8_t* data, std::size_t bytes, unsigned helpers) {
    Stop();
    if (data == nullptr || bytes < WORTHWHILE || helpers == 0 || !Supported())
        return;
#if defined(__linux__)
    stop_.store(false, std::memory_order_relaxed);
    next_.store(0, std::memory_order_relaxed);
    const auto           page  = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto           begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t end   = (begin + bytes) & ~(page - 1);
    if (end <= first)
        return;
    const std::uint64_t stretches = (end - first + STEP - 1) / STEP;
    helpers                       = std::clamp(helpers, 1u, MAX_HELPERS);
    if (stretches < 2 * helpers)
        helpers = 1;
    for (unsigned h = 0; h < helpers; ++h) {
        try {
            thread_[h] = std::thread([this, first, end, stretches] {
                // Stretch k ends k stretches from the far end.
                for (;;) {
                    const std::uint64_t k = next_.fetch_add(1, std::memory_order_relaxed);
                    if (k >= stretches || stop_.load(std::memory_order_relaxed))
                        return;
                    const std::uintptr_t to   = end - k * STEP;
                    const std::uintptr_t from = to - first > STEP ? to - STEP : first;
                    if (madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0)
                        return;
                }
            });
        } catch (const std::system_error&) {
            break;  // fewer helpers, or none: the decoder takes the faults itself
        }
    }
#else
    (void)helpers;
#endif
}

void PagePrefault::Stop() {
    stop_.store(true, std::memory_order_relaxed);
    for (std::thread& t : thread_) {
        if (t.joinable())
            t.join();
    }
}
