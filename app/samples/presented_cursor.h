// Reads the samples a store presents to layer 1: every sample, or with the store's idle rule
// each run of samples that layer 1 can pass over as its first sample. Index k is the k-th
// presented sample; its time stamp is the one it has on the bus.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/samples/sample_store.h"

class PresentedCursor {
public:
    // A presented sample's place in the store: its run, its place in the run, its presented
    // index, its time and its bits.
    struct Position {
        std::size_t   run   = 0;
        std::uint64_t k     = 0;
        std::uint64_t index = 0;
        std::uint64_t time  = 0;
        std::uint32_t bits  = 0;
    };

    explicit PresentedCursor(const SampleStore& store) : store_(&store), rule_(store.idleRule()) {}
    // A cursor at the presented sample at `at`, so that reading on from its index seeks nothing.
    PresentedCursor(const SampleStore& store, const Position& at)
        : store_(&store),
          rule_(store.idleRule()),
          run_(at.run),
          k_(at.k),
          found_(at.index + 1),
          time_(at.time),
          bits_(at.bits) {}

    // Presented sample index, below store.presented(). O(1) per sample when the indexes rise one
    // by one, as layer 1 reads them, and a constant run costs O(1) however long it is; an index
    // behind the last one starts again from the first sample.
    void Get(std::uint64_t index, std::uint64_t& time, std::uint32_t& bits) {
        if (index == found_)
            Step();
        else if (index + 1 != found_)
            Seek(index);
        time = time_;
        bits = bits_;
    }

private:
    using Run = SampleStore::Run;

    // To the next presented sample; inline for the next sample of the same run.
    void Step() {
        if (found_ != 0) {
            const Run& run = store_->runs_[run_];
            if (k_ + 1 < run.count) {
                if (run.literal != SampleStore::CONSTANT) {
                    const std::uint32_t next = store_->literals_[run.literal + k_ + 1];
                    if (!rule_.Skips(bits_, next)) {
                        ++k_;
                        ++found_;
                        bits_ = next;
                        time_ += run.period;
                        return;
                    }
                } else if (!rule_.Skips(bits_, bits_)) {
                    ++k_;
                    ++found_;
                    time_ += run.period;
                    return;
                }
            }
        }
        StepAcross();
    }
    void StepAcross();
    void Seek(std::uint64_t index);

    const SampleStore* store_;
    IdleRule           rule_;
    std::size_t        run_   = 0;  // where the sample at hand is: its run and its place in it
    std::uint64_t      k_     = 0;
    std::uint64_t      found_ = 0;  // presented samples found: the one at hand is found_ - 1
    std::uint64_t      time_  = 0;
    std::uint32_t      bits_  = 0;
};
