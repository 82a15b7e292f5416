#include "app/samples/presented_cursor.h"

#include <stdexcept>
#include <string>

void PresentedCursor::StepAcross() {
    const auto& runs  = store_->runs_;
    bool        first = found_ == 0;
    if (first) {
        run_ = 0;
        k_   = 0;
    }
    for (;;) {
        if (!first) {
            const Run& run = runs[run_];
            // The rest of an idle constant run goes by at once.
            if (run.literal == SampleStore::CONSTANT && rule_.Skips(bits_, bits_))
                k_ = run.count - 1;
            if (++k_ >= run.count) {
                ++run_;
                k_ = 0;
            }
        }
        if (run_ >= runs.size())
            throw std::out_of_range("no presented sample " + std::to_string(found_));
        const Run&          run = runs[run_];
        const std::uint32_t bits =
            run.literal == SampleStore::CONSTANT ? run.bits : store_->literals_[run.literal + k_];
        const bool skipped = !first && rule_.Skips(bits_, bits);
        bits_              = bits;
        first              = false;
        if (!skipped) {
            time_ = run.firstTime + k_ * run.period;
            ++found_;
            return;
        }
    }
}

void PresentedCursor::Seek(std::uint64_t index) {
    if (index < found_)
        found_ = 0;
    while (found_ <= index) Step();
}
