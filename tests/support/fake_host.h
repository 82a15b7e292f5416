// The recording host that the tests drive the plug-in with: samples served from a table with
// every index asked logged, CheckAbort answered from a script with every poll logged, listing
// entries recorded through PluginHost. Any call of a host function the plug-in must never use is
// a test failure (see ExpectNoUnexpectedCalls).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/driver/plugin_host.h"
#include "host/signals.h"

struct Sample {
    std::uint64_t                 time = 0;
    std::array<std::int32_t, 24>  values{};
};

// A sample of the receive interface, in the form the tests speak: RXACT, RXVAL, PID, VALIDH and
// the 16-bit data word; every other signal 0.
Sample MakeSample(int rxact, int rxval, int pid, int validh, std::uint16_t word,
                  std::uint64_t time = 0);

class FakeHost {
public:
    explicit FakeHost(std::int32_t version = PROTO_INTERFACE_VERSION);

    PluginHost& host() { return host_; }
    PROTO_Host* record() { return host_.record(); }

    // The samples that GetSample serves; their time stamps are copied as 8 little-endian bytes.
    void SetSamples(std::vector<Sample> samples) { samples_ = std::move(samples); }
    // Answers of successive CheckAbort polls; polls past the script answer 0.
    void SetAbortScript(std::vector<std::int32_t> answers) { abortScript_ = std::move(answers); }

    const std::vector<std::int32_t>& samplesAsked() const { return samplesAsked_; }
    // For each poll, the last sample index asked before it (-1 when none was).
    const std::vector<std::int32_t>& polls() const { return polls_; }

private:
    static std::int32_t PROTO_CALL GetSample(PROTO_Host* host, std::int32_t index,
                                             std::uint8_t* time, std::int32_t* values);

    PluginHost                host_;
    std::vector<Sample>       samples_;
    std::vector<std::int32_t> samplesAsked_;
    std::vector<std::int32_t> abortScript_;
    std::vector<std::int32_t> polls_;
};

// Records surrounded by guard bytes, to prove a decoder writes only out[0..capacity-1].
template <typename Record>
class GuardedArray {
public:
    static constexpr std::size_t GUARD = 64;
    static constexpr std::uint8_t PATTERN = 0xA5;

    explicit GuardedArray(std::size_t count, std::uint8_t fill = PATTERN)
        : count_(count), bytes_(2 * GUARD + count * sizeof(Record), PATTERN) {
        std::fill(bytes_.begin() + GUARD, bytes_.end() - GUARD, fill);
    }
    Record* data() { return reinterpret_cast<Record*>(bytes_.data() + GUARD); }
    Record& operator[](std::size_t i) { return data()[i]; }
    bool GuardsIntact() const {
        for (std::size_t k = 0; k < GUARD; ++k) {
            if (bytes_[k] != PATTERN || bytes_[bytes_.size() - 1 - k] != PATTERN) return false;
        }
        return true;
    }

private:
    std::size_t               count_;
    std::vector<std::uint8_t> bytes_;
};

// Expects that the plug-in called none of the host functions it must never use.
void ExpectNoUnexpectedCalls(const PluginHost& host);
