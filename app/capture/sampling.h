// From the time steps of a dump to samples. Two ways to take them:
// - On a clock's rising edges, as a flip-flop does: the sample of an edge holds what every
//   signal held just before the edge's time step, so changes dumped in the same step as the
//   edge, before or after the clock's own change, belong to the next sample. The sample's time is
//   that of the edge.
// - On a fixed period, as a logic analyzer's export gives it: each sample's values are dumped at
//   the sample's own time, so sample k holds the values at t0 + k * period with the changes at
//   exactly that time, where t0 is the first time stamp; the last sample is the last one at or
//   before the last time stamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/capture/vcd_reader.h"
#include "app/samples/sample_store.h"

// Where the samplers hand their samples: the values of the bound bits (bit i of a registered
// signal's index; an interface adapter's own inputs above bit 31) at each sample time.
class SampleSink {
public:
    virtual ~SampleSink()                                      = default;
    virtual void Add(std::uint64_t time, std::uint64_t values) = 0;
    // count equal samples at time, time + period, ... (count may be 0)
    virtual void AddRepeated(std::uint64_t time, std::uint64_t period, std::uint64_t count,
                             std::uint64_t values) = 0;
    // After the last sample: whatever a sink still holds goes on.
    virtual void Finish() {}

    // For the samplers' samples taken in batches on the threads that read pieces of a dump
    // (VcdTimeSink::NewEdgeBatch, NewStepBatch): a batch given what Add and AddRepeated would be
    // given, its samples taken in one step, all of them or none (false: the caller gives them
    // one by one). None by default.
    virtual std::unique_ptr<class SampleBatch> NewBatch() const {
        return nullptr;
    }
    virtual bool TakeBatch(SampleBatch& batch) {
        (void)batch;
        return false;
    }
};

class SampleBatch : public EdgeBatch {
public:
    // Edge(time, values) is Add(time, values).
    virtual void AddRepeated(std::uint64_t time, std::uint64_t period, std::uint64_t count,
                             std::uint64_t values) = 0;
    // The samples given so far.
    virtual std::uint64_t Count() const = 0;
};

// Appends samples to the store (the low 32 bits of the values). Where the dump has no PID marker
// it sets one: on the first sample with RXVAL at 1 after RXACT rises (within the same packet).
class SampleWriter final : public SampleSink {
public:
    explicit SampleWriter(SampleStore& store) : store_(store) {}
    SampleWriter(SampleStore& store, int pid, int rxact, int rxval);

    void Add(std::uint64_t time, std::uint64_t values) override {
        Write(time, values);
    }
    void AddRepeated(std::uint64_t time, std::uint64_t period, std::uint64_t count,
                     std::uint64_t values) override;

    // Add, without the virtual call: for the adapters that hand their samples straight here.
    void Write(std::uint64_t time, std::uint64_t values) {
        const auto bits = static_cast<std::uint32_t>(values);
        store_.Append(time, derive_ ? Derive(bits) : bits);
    }

    // A batch takes its samples into a store of its own, with a writer like this one; they are
    // joined to this store at once where what came before leaves them as they are.
    class Batch;
    std::unique_ptr<SampleBatch> NewBatch() const override;
    bool                         TakeBatch(SampleBatch& batch) override;

private:
    // A writer to store with the PID rule of like, as if before the first sample.
    SampleWriter(SampleStore& store, const SampleWriter& like)
        : store_(store),
          derive_(like.derive_),
          pidMask_(like.pidMask_),
          rxactMask_(like.rxactMask_),
          rxvalMask_(like.rxvalMask_) {}

    std::uint32_t Derive(std::uint32_t bits) {
        return Derive(bits, prevRxact_, armed_);
    }
    // The bits stored for a sample of bits after one whose RXACT was prevRxact, armed while a
    // rise of RXACT waits for its first word; both move on past the sample.
    std::uint32_t Derive(std::uint32_t bits, bool& prevRxact, bool& armed) const {
        const bool rxact = (bits & rxactMask_) != 0;
        if (rxact && !prevRxact)
            armed = true;
        if (!rxact)
            armed = false;
        prevRxact = rxact;
        bits &= ~pidMask_;
        if (armed && (bits & rxvalMask_) != 0) {
            bits |= pidMask_;
            armed = false;
        }
        return bits;
    }

    SampleStore&  store_;
    bool          derive_  = false;
    std::uint32_t pidMask_ = 0, rxactMask_ = 0, rxvalMask_ = 0;
    bool          prevRxact_ = true;  // a capture that opens inside a packet has no rise
    bool          armed_     = false;
};

// The part of the store a batch fills, starting afresh. It joins the writer's store when its
// first sample comes out there as it did in the batch: the same bits stored, and no rise of
// RXACT still waiting for its first word (which the batch cannot know of).
class SampleWriter::Batch final : public SampleBatch {
public:
    explicit Batch(const SampleWriter& like);
    void          Clear() override;
    void          Edge(std::uint64_t timePs, std::uint64_t values) override;
    void          AddRepeated(std::uint64_t time, std::uint64_t period, std::uint64_t count,
                              std::uint64_t values) override;
    std::uint64_t Count() const override {
        return part_.size();
    }

private:
    friend class SampleWriter;
    SampleStore         part_;
    SampleWriter        writer_;
    std::uint64_t       firstValues_ = 0;
    bool                firstArmed_  = false;
    SampleStore::Counts afterFirst_;
};

// What both samplers keep of the time steps: how many, the first one's time and the last one's.
class StepSampler : public VcdTimeSink {
public:
    std::uint64_t Steps() const {
        return steps_;
    }
    std::uint64_t FirstTime() const {
        return firstTime_;
    }
    std::uint64_t LastTime() const {
        return stepTime_;
    }

protected:
    explicit StepSampler(SampleSink& writer) : writer_(writer) {}

    SampleSink&   writer_;
    std::uint64_t steps_     = 0;
    std::uint64_t firstTime_ = 0;
    std::uint64_t stepTime_  = 0;  // the time step now open
};

// Bit CLOCK_BIT of the values is the clock.
class ClockSampler : public StepSampler {
public:
    static constexpr unsigned CLOCK_BIT = 63;

    explicit ClockSampler(SampleSink& writer) : StepSampler(writer) {}
    void Step(std::uint64_t timePs, std::uint64_t values) override;
    void End(std::uint64_t values) override;
    int  EdgeBit() const override {
        return CLOCK_BIT;
    }
    void Edge(std::uint64_t timePs, std::uint64_t values) override {
        ++edges_;
        writer_.Add(timePs, values);
    }
    std::unique_ptr<EdgeBatch> NewEdgeBatch() const override {
        return writer_.NewBatch();
    }
    bool TakeEdges(EdgeBatch& batch) override {
        auto& samples = static_cast<SampleBatch&>(batch);  // made by NewEdgeBatch
        if (!writer_.TakeBatch(samples))
            return false;
        edges_ += samples.Count();
        return true;
    }
    void Passed(std::uint64_t steps, std::uint64_t timePs, std::uint64_t values) override {
        steps_ += steps;
        stepTime_  = timePs;
        stepStart_ = values;
    }

    std::uint64_t Edges() const {
        return edges_;
    }

private:
    void CloseStep(std::uint64_t values);

    std::uint64_t edges_     = 0;
    std::uint64_t stepStart_ = 0;  // the values at the start of the open time step
};

class PeriodSampler : public StepSampler {
public:
    PeriodSampler(SampleSink& writer, std::uint64_t periodPs)
        : StepSampler(writer), period_(periodPs) {}
    void Step(std::uint64_t timePs, std::uint64_t values) override;
    void End(std::uint64_t values) override;

    class Batch;
    std::unique_ptr<StepBatch> NewStepBatch() const override;
    bool                       TakeSteps(StepBatch& batch) override;

private:
    // How many sample times, period apart from next on, come before timePs (next < timePs):
    // mostly the next time stamp is the next sample's, and no division is made then.
    static std::uint64_t Due(std::uint64_t next, std::uint64_t timePs, std::uint64_t period) {
        const std::uint64_t gap = timePs - next;
        return gap <= period ? 1 : (gap - 1) / period + 1;
    }

    std::uint64_t period_;
    std::uint64_t next_ = 0;  // time of the next sample to take
    bool          past_ = false;
};

// A piece's steps after its first, sampled on the piece's thread. The sample times are the
// first time stamp's plus multiples of the period, and after a time step the next one is the
// first of them not before it: so where the steps of a piece begin, the sampling stands where
// the batch can tell from the first time stamp alone.
class PeriodSampler::Batch final : public StepBatch {
public:
    Batch(std::unique_ptr<SampleBatch> samples, std::uint64_t periodPs)
        : samples_(std::move(samples)), period_(periodPs) {}
    void Clear() override;
    void Begin(std::uint64_t firstPs, std::uint64_t fromPs) override;
    void Step(std::uint64_t timePs, std::uint64_t values) override;

private:
    friend class PeriodSampler;
    std::unique_ptr<SampleBatch> samples_;
    std::uint64_t                period_;
    std::uint64_t                begin_ = 0;  // the next sample's time where the steps begin
    std::uint64_t                next_  = 0;
    std::uint64_t                steps_ = 0, stepTime_ = 0;
    bool                         whole_ = false;  // begun, and no sample time past 2^64 - 1
};
