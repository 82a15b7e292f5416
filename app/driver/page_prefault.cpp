#include "app/driver/page_prefault.h"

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
// Below this the helper costs more than it saves.
constexpr std::size_t WORTHWHILE = std::size_t{8} << 20;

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

void PagePrefault::Start(std::uint8_t* data, std::size_t bytes) {
    Stop();
    if (data == nullptr || bytes < WORTHWHILE || !Supported())
        return;
#if defined(__linux__)
    stop_.store(false, std::memory_order_relaxed);
    thread_ = std::thread([this, data, bytes] {
        const auto           page  = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto           begin = reinterpret_cast<std::uintptr_t>(data);
        const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
        std::uintptr_t       end   = (begin + bytes) & ~(page - 1);
        // From the far end towards the decoder, which starts at the front.
        while (end > first && !stop_.load(std::memory_order_relaxed)) {
            const std::uintptr_t from = end - first > STEP ? end - STEP : first;
            if (madvise(reinterpret_cast<void*>(from), end - from, MADV_POPULATE_WRITE) != 0)
                return;
            end = from;
        }
    });
#endif
}

void PagePrefault::Stop() {
    if (!thread_.joinable())
        return;
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
}
