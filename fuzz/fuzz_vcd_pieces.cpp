// The VCD body read in pieces by several threads against one pass over the same bytes: the
// sink must get the same steps with the same values and the same end, or the same error after
// the same steps; and a clock sampler on the first code's bit 0, whose edges the reader finds
// itself in one pass and in pieces, the samples it takes from every step. The first byte picks
// the size of the pieces (8 << (b % 8) bytes) and the threads (2 to 4); the rest is the dump,
// every code bound to the values' bits in turn.
#include <string>

#include "app/capture/byte_source.h"
#include "app/capture/sampling.h"
#include "app/capture/vcd_reader.h"
#include "app/error.h"
#include "fuzz/harness.h"

namespace {

class Recorder : public VcdTimeSink {
public:
    void Step(std::uint64_t timePs, std::uint64_t values) override {
        log += std::to_string(timePs) + ":" + std::to_string(values) + "\n";
    }
    void End(std::uint64_t values) override {
        log += "end:" + std::to_string(values) + "\n";
    }
    std::string log;
};

class SampleRecorder : public SampleSink {
public:
    void Add(std::uint64_t time, std::uint64_t values) override {
        log += std::to_string(time) + ":" + std::to_string(values) + "\n";
    }
    void AddRepeated(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) override {
        log += "repeated\n";
    }
    std::string log;
};

// Hands a clock sampler every step, as it would take them one by one.
class EveryStep : public VcdTimeSink {
public:
    explicit EveryStep(VcdTimeSink& to) : to_(to) {}
    void Step(std::uint64_t timePs, std::uint64_t values) override {
        to_.Step(timePs, values);
    }
    void End(std::uint64_t values) override {
        to_.End(values);
    }

private:
    VcdTimeSink& to_;
};

enum class Sink { Steps, Clock, ClockEveryStep };

std::string Read(const std::string& text, unsigned threads, std::size_t pieceBytes, Sink kind) {
    // A small window, so that long tokens are told as such quickly.
    auto           source = ByteSource::FromMemory(text, 4096, "fuzz.vcd");
    VcdReader      reader(*source, "fuzz.vcd");
    Recorder       steps;
    SampleRecorder samples;
    ClockSampler   clock(samples);
    EveryStep      everyStep(clock);
    const bool     clocked = kind != Sink::Steps;
    std::string&   log     = clocked ? samples.log : steps.log;
    try {
        const VcdHeader& header = reader.ReadHeader();
        const unsigned   bits   = clocked ? 63 : 64;
        unsigned         target = 0;
        for (std::uint32_t code = 0; code < header.codes.size(); ++code) {
            for (std::uint32_t pos = 0; pos < header.codeWidths[code] && pos < 80 && target < bits;
                 ++pos)
                reader.Bind(code, pos, target++);
        }
        if (clocked && !header.codes.empty())
            reader.Bind(0, 0, ClockSampler::CLOCK_BIT);
        reader.SetPieceBytes(pieceBytes);
        VcdTimeSink& sink = kind == Sink::Clock            ? static_cast<VcdTimeSink&>(clock)
                            : kind == Sink::ClockEveryStep ? static_cast<VcdTimeSink&>(everyStep)
                                                           : steps;
        reader.ReadBody(sink, {}, threads);
    } catch (const InputError& e) {
        return log + "error: " + e.what();
    }
    if (clocked) {
        log += "edges: " + std::to_string(clock.Edges()) + " from " +
               std::to_string(clock.FirstTime()) + " to " + std::to_string(clock.LastTime());
    }
    return log + "bytes: " + std::to_string(reader.BytesRead());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::size_t pieceBytes = std::size_t{8} << (data[0] % 8);
    const unsigned    threads    = 2 + data[0] / 8 % 3;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    Require(Read(text, threads, pieceBytes, Sink::Steps) == Read(text, 1, pieceBytes, Sink::Steps),
            "the body read in pieces gives what one pass gives");
    const std::string sampled = Read(text, 1, pieceBytes, Sink::ClockEveryStep);
    Require(Read(text, 1, pieceBytes, Sink::Clock) == sampled,
            "the edges found in one pass are those of every step");
    Require(Read(text, threads, pieceBytes, Sink::Clock) == sampled,
            "the edges found in pieces are those of every step");
    return 0;
}
