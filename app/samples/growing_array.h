// An array of trivially copyable values, from 1 MiB on in a block of pages of its own
// (app/samples/pages.h). The sample store's arrays grow to hundreds of megabytes on the one
// thread that takes a capture's samples in order; a vector would copy every element at each
// doubling into fresh pages, faulting them in again. The block grows by having the kernel move
// it (mremap on Linux): no copy, and the pages already written stay where they are. Once the
// samples are read no more, its written pages can go on to serve another block (TakePages).
// Smaller arrays come from malloc: the stores of a capture read in pieces are many and small,
// and a mapping of their own would cost each of them system calls, taken on several threads at
// once under the kernel's lock of the address space, at every growth.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "app/samples/pages.h"

template <class T>
class GrowingArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "the elements are moved as bytes");

public:
    GrowingArray() = default;
    ~GrowingArray() {
        if (!mapped())
            std::free(data_);
    }
    GrowingArray(const GrowingArray& other) {
        *this = other;
    }
    GrowingArray& operator=(const GrowingArray& other) {
        if (this != &other) {
            size_ = 0;
            reserve(other.size_);
            if (other.size_ != 0)
                std::memcpy(data_, other.data_, other.size_ * sizeof(T));
            size_ = other.size_;
        }
        return *this;
    }
    GrowingArray(GrowingArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          pages_(std::move(other.pages_)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    GrowingArray& operator=(GrowingArray&& other) noexcept {
        if (this != &other) {
            if (!mapped())
                std::free(data_);
            data_     = std::exchange(other.data_, nullptr);
            pages_    = std::move(other.pages_);
            size_     = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }

    // The block, with the bytes of the size() elements at its front (none for an array that
    // has not reached a block of its own); the array is left empty.
    Pages TakePages() {
        if (!mapped())
            std::free(data_);
        data_     = nullptr;
        size_     = 0;
        capacity_ = 0;
        return std::move(pages_);
    }

    std::size_t size() const {
        return size_;
    }
    std::size_t capacity() const {
        return capacity_;
    }
    bool empty() const {
        return size_ == 0;
    }
    T& operator[](std::size_t i) {
        return data_[i];
    }
    const T& operator[](std::size_t i) const {
        return data_[i];
    }
    const T* begin() const {
        return data_;
    }
    const T* end() const {
        return data_ + size_;
    }
    T& back() {
        return data_[size_ - 1];
    }
    const T& back() const {
        return data_[size_ - 1];
    }

    // Room for n elements in all; throws std::bad_alloc when there is none, the array unchanged.
    void reserve(std::size_t n) {
        if (n <= capacity_)
            return;
        if (n > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < MAPPED_FROM) {  // not mapped yet: a mapped array holds more
            void* grown = std::realloc(data_, bytes);
            if (grown == nullptr)
                throw std::bad_alloc();
            data_ = static_cast<T*>(grown);
        } else if (!mapped()) {
            Pages block;
            if (!block.Allocate(bytes))
                throw std::bad_alloc();
            if (size_ != 0)
                std::memcpy(block.data(), data_, size_ * sizeof(T));
            std::free(data_);
            pages_ = std::move(block);
        } else if (!pages_.Resize(bytes)) {
            throw std::bad_alloc();
        }
        if (mapped())
            data_ = static_cast<T*>(static_cast<void*>(pages_.data()));
        capacity_ = n;
    }
    // As std::vector's: growing by doubling when full.
    void push_back(const T& value) {
        if (size_ == capacity_)
            reserve(capacity_ < 8 ? 16 : 2 * capacity_);
        data_[size_++] = value;
    }
    // count copies of value at the end.
    void append(std::size_t count, const T& value) {
        reserve(size_ + count);
        for (std::size_t i = 0; i < count; ++i) data_[size_ + i] = value;
        size_ += count;
    }
    // count elements copied from `from` at the end (not from this array itself).
    void append(const T* from, std::size_t count) {
        reserve(size_ + count);
        if (count != 0)
            std::memcpy(data_ + size_, from, count * sizeof(T));
        size_ += count;
    }
    // Only shrinks: the elements past n are dropped.
    void truncate(std::size_t n) {
        if (n < size_)
            size_ = n;
    }

private:
    static constexpr std::size_t MAPPED_FROM = std::size_t{1} << 20;

    bool mapped() const {
        return pages_.data() != nullptr;
    }

    // The elements: a malloc block while they take less than MAPPED_FROM bytes, pages_ from
    // then on (accessors and appends read this one pointer, whichever it is).
    T*          data_ = nullptr;
    Pages       pages_;
    std::size_t size_     = 0;
    std::size_t capacity_ = 0;
};
