#include "app/synth/trace.h"

#include <algorithm>

namespace {

// splitmix64: a small generator whose sequence depends on the seed alone, on every platform.
class Mix {
public:
    explicit Mix(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z               = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z               = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform enough in 0..n for the small n used here.
    std::uint64_t Upto(std::uint64_t n) {
        return Next() % (n + 1);
    }

private:
    std::uint64_t state_;
};

}  // namespace

std::vector<InterfaceState> PacketCycles(const std::vector<std::uint8_t>& bytes, WordPacking shape,
                                         std::uint64_t pace) {
    std::vector<InterfaceState> cycles;
    InterfaceState              state;
    state.rxact = true;
    cycles.push_back(state);  // RXACT rises before the first word is valid
    std::size_t next  = 0;
    bool        first = true;
    while (next < bytes.size()) {
        if (!first) {
            // Paced: the transceiver has no word for these cycles. The data lines keep the
            // last word; PID and VALIDH only mean something with RXVAL.
            InterfaceState idle = state;
            idle.rxval = idle.pid = idle.validh = false;
            for (std::uint64_t k = 0; k < pace; ++k) cycles.push_back(idle);
        }
        const bool twoBytes = next + 1 < bytes.size() && shape != WordPacking::Narrow &&
                              !(first && shape == WordPacking::NarrowPid);
        state.rxval  = true;
        state.pid    = first;
        state.validh = twoBytes;
        state.data =
            twoBytes ? static_cast<std::uint16_t>(bytes[next] | bytes[next + 1] << 8) : bytes[next];
        cycles.push_back(state);
        next += twoBytes ? 2 : 1;
        first = false;
    }
    return cycles;
}

std::uint64_t ScheduleTrace(const SynthInput& input, const TraceOptions& options,
                            const std::function<void(const Burst&)>& sink) {
    const std::uint64_t gap    = std::max<std::uint64_t>(options.gap, 1);
    std::uint64_t       cursor = gap;  // the first cycle at which the next packet may start
    std::optional<Mix>  mix;
    if (options.seed)
        mix.emplace(*options.seed);
    Burst burst;
    for (const SynthPacket& packet : input.packets) {
        WordPacking   shape     = options.shape;
        std::uint64_t pace      = options.pace;
        std::uint64_t packetGap = gap;
        if (mix) {
            if (shape == WordPacking::Wide)
                shape = static_cast<WordPacking>(mix->Upto(2));
            pace      = mix->Upto(std::max<std::uint64_t>(options.pace, 3));
            packetGap = gap + mix->Upto(gap);
        }
        std::uint64_t start = cursor + packet.idleBefore;
        if (options.timed && packet.timePs) {
            // The PID word, one cycle after RXACT rises, goes to the cycle nearest the time.
            const std::uint64_t period = options.periodPs;
            const std::uint64_t pidCycle =
                *packet.timePs / period + (*packet.timePs % period >= (period + 1) / 2 ? 1 : 0);
            if (pidCycle >= 1)
                start = std::max(start, pidCycle - 1);
        }
        burst.firstCycle = start;
        burst.cycles     = PacketCycles(packet.bytes, shape, pace);
        sink(burst);
        cursor = start + burst.cycles.size() + packetGap;
    }
    return cursor + input.trailingIdle;
}
