// Faulting in the pages of a layer's array on another core while its decoder fills it. A fresh
// array's pages cost a page fault and the zeroing of the page at the first write, which for a
// busy capture takes as long as the decoding itself; helper threads take the faults from the
// far end of the part the decoder is known to write, towards the decoder, so that the decoder
// finds most of its pages ready. The pages are faulted in by the kernel (MADV_POPULATE_WRITE),
// which leaves their contents alone: the decoder's writes and the helper never touch the same
// bytes. Where the system has no such call, nothing is done.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

class PagePrefault {
public:
    PagePrefault()                               = default;
    PagePrefault(const PagePrefault&)            = delete;
    PagePrefault& operator=(const PagePrefault&) = delete;
    ~PagePrefault() {
        Stop();
    }

    // Helpers that fault in 2 MiB stretches at once, taken from the far end towards the decoder.
    static constexpr unsigned MAX_HELPERS = 3;

    // Starts faulting in data[0..bytes-1], last pages first, on helpers threads (at most
    // MAX_HELPERS; 0: none); a short stretch is left alone.
    void Start(std::uint8_t* data, std::size_t bytes, unsigned helpers = 1);
    // Stops the helper and waits for it.
    void Stop();

    // Whether this system can fault pages in without writing to them.
    static bool Supported();

private:
    std::thread                thread_[MAX_HELPERS];
    std::atomic<bool>          stop_{false};
    std::atomic<std::uint64_t> next_{0};  // stretches taken so far
};
