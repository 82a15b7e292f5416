#include "app/capture/sampling.h"

SampleWriter::SampleWriter(SampleStore& store, int pid, int rxact, int rxval)
    : store_(store),
      derive_(true),
      pidMask_(std::uint32_t{1} << pid),
      rxactMask_(std::uint32_t{1} << rxact),
      rxvalMask_(std::uint32_t{1} << rxval) {}

void SampleWriter::AddRepeated(std::uint64_t time, std::uint64_t period, std::uint64_t count,
                               std::uint64_t values) {
    const auto bits = static_cast<std::uint32_t>(values);
    if (count == 0)
        return;
    if (!derive_) {
        store_.AppendRepeated(time, period, count, bits);
        return;
    }
    // Only the first of equal samples can see RXACT rise or take the PID flag; the others are
    // the same samples without the flag.
    Write(time, bits);
    store_.AppendRepeated(time + period, period, count - 1, bits & ~pidMask_);
}

std::unique_ptr<EdgeBatch> SampleWriter::NewBatch() const {
    return std::make_unique<Batch>(*this);
}

std::size_t SampleWriter::TakeBatch(EdgeBatch& taken) {
    auto& batch = static_cast<Batch&>(taken);  // made by NewBatch
    if (batch.count_ == 0)
        return 0;
    Write(batch.firstTime_, batch.firstValues_);
    if (batch.count_ == 1 || armed_ != batch.firstArmed_ || store_.lastBits() != batch.firstBits_)
        return 1;
    if (!store_.AppendPart(batch.part_, batch.afterFirst_))
        return 1;
    // The PID rule goes on from where the batch's samples left it.
    prevRxact_ = batch.writer_.prevRxact_;
    armed_     = batch.writer_.armed_;
    return batch.count_;
}

SampleWriter::Batch::Batch(const SampleWriter& like) : writer_(part_, like) {
    part_.SetIdleRule(like.store_.idleRule());
    // Within the budget of the store it joins; the samples' own count is checked as they join.
    SampleStore::Limits limits;
    limits.maxBytes = like.store_.limits().maxBytes;
    part_.SetLimits(limits);
}

void SampleWriter::Batch::Clear() {
    part_.Clear();
    writer_.prevRxact_ = true;
    writer_.armed_     = false;
    count_             = 0;
}

void SampleWriter::Batch::Edge(std::uint64_t timePs, std::uint64_t values) {
    writer_.Write(timePs, values);
    if (count_++ == 0) {
        firstTime_   = timePs;
        firstValues_ = values;
        firstBits_   = part_.lastBits();
        firstArmed_  = writer_.armed_;
        afterFirst_  = part_.MarkCounts();
    }
}

void ClockSampler::Step(std::uint64_t timePs, std::uint64_t values) {
    if (steps_ == 0) {
        firstTime_ = timePs;
    } else {
        CloseStep(values);
    }
    ++steps_;
    stepTime_  = timePs;
    stepStart_ = values;
}

void ClockSampler::End(std::uint64_t values) {
    if (steps_ != 0)
        CloseStep(values);
}

void ClockSampler::CloseStep(std::uint64_t values) {
    // The first time step has no values before it, so it holds no edge.
    if (steps_ < 2)
        return;
    const bool before = (stepStart_ >> CLOCK_BIT & 1) != 0;
    const bool after  = (values >> CLOCK_BIT & 1) != 0;
    if (!before && after) {
        ++edges_;
        writer_.Add(stepTime_, stepStart_);
    }
}

void PeriodSampler::Step(std::uint64_t timePs, std::uint64_t values) {
    if (steps_++ == 0) {
        firstTime_ = stepTime_ = next_ = timePs;
        return;
    }
    // values held from stepTime_ up to timePs: every sample time in that span takes them.
    if (!past_ && next_ < timePs) {
        // Mostly the next time stamp is the next sample's: no division then.
        const std::uint64_t gap   = timePs - next_;
        const std::uint64_t count = gap <= period_ ? 1 : (gap - 1) / period_ + 1;
        writer_.AddRepeated(next_, period_, count, values);
        // A sample time beyond the range of time stamps ends the sampling.
        past_ = __builtin_add_overflow(next_, count * period_, &next_);
    }
    stepTime_ = timePs;
}

void PeriodSampler::End(std::uint64_t values) {
    if (steps_ != 0 && !past_ && next_ == stepTime_) {
        writer_.Add(next_, values);
    }
}
