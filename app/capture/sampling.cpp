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
