// A block of memory in whole pages of its own. On Linux it comes straight from the kernel (mmap):
// it is zero until written, pages never written cost nothing, it grows and shrinks without a copy
// (mremap), and its first pages can be moved, as they are, to the front of another block. That
// last is what makes memory cheap to reuse: a page fault costs 1.5 to 2.5 µs on the virtual
// machines this runs on, zeroing a page already in place a fraction of that, so the pages of
// the samples, read no more once layer 1 is decoded, serve as layer 2's and layer 3's records.
// Elsewhere the block comes from calloc and realloc, and no pages move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

class Pages {
public:
    Pages() = default;
    ~Pages() {
        Release();
    }
    Pages(const Pages&)            = delete;
    Pages& operator=(const Pages&) = delete;
    Pages(Pages&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          mapped_(std::exchange(other.mapped_, 0)) {}
    Pages& operator=(Pages&& other) noexcept {
        if (this != &other) {
            Release();
            data_   = std::exchange(other.data_, nullptr);
            size_   = std::exchange(other.size_, 0);
            mapped_ = std::exchange(other.mapped_, 0);
        }
        return *this;
    }

    // Whether pages move between blocks here.
    static bool Movable();

    // A fresh block of size bytes, all zero (none for 0); false, and nothing held, when the
    // system refuses them.
    bool Allocate(std::size_t size);
    // size bytes, the first of them kept as they were, up to the old size; bytes past it are
    // unspecified. False, and the block unchanged, when the system refuses.
    bool Resize(std::size_t size);
    void Release();

    // Moves the pages that hold the first `used` bytes of donor to this block, from byte `at`
    // (a whole number of pages) on, as many as lie within its first `limit` bytes, and zeroes
    // them: what this block held there reads as zeros after it, as in a fresh block. donor
    // keeps the pages after them. Returns the bytes moved: whole pages, 0 where pages do not
    // move. The zeroing runs on `threads` threads, this one among them.
    std::size_t TakeInto(std::size_t at, Pages& donor, std::size_t used, std::size_t limit,
                         unsigned threads = 1);

    std::uint8_t* data() const {
        return data_;
    }
    std::size_t size() const {
        return size_;
    }

private:
    std::uint8_t* data_   = nullptr;
    std::size_t   size_   = 0;
    std::size_t   mapped_ = 0;  // bytes mapped from data_: size_ rounded up to whole pages
};
