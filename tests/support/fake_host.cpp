#include "tests/support/fake_host.h"

#include <gtest/gtest.h>

Sample MakeSample(int rxact, int rxval, int pid, int validh, std::uint16_t word,
                  std::uint64_t time) {
    Sample s;
    s.time                  = time;
    s.values[SIGNAL_RXACT]  = rxact;
    s.values[SIGNAL_RXVAL]  = rxval;
    s.values[SIGNAL_PID]    = pid;
    s.values[SIGNAL_VALIDH] = validh;
    for (int k = 0; k < 16; ++k) s.values[static_cast<std::size_t>(SIGNAL_DAT00 + k)] = (word >> k) & 1;
    return s;
}

FakeHost::FakeHost(std::int32_t version) : host_(version) {
    host_.SetSampleSource(GetSample, this);
    host_.SetAbort([this]() -> std::int32_t {
        const std::size_t n = polls_.size();
        polls_.push_back(samplesAsked_.empty() ? -1 : samplesAsked_.back());
        return n < abortScript_.size() ? abortScript_[n] : 0;
    });
}

std::int32_t PROTO_CALL FakeHost::GetSample(PROTO_Host* host, std::int32_t index,
                                            std::uint8_t* time, std::int32_t* values) {
    auto& self = *static_cast<FakeHost*>(PluginHost::From(host).sampleContext());
    self.samplesAsked_.push_back(index);
    if (index < 0 || static_cast<std::size_t>(index) >= self.samples_.size()) {
        ADD_FAILURE() << "GetSample asked for index " << index << " of " << self.samples_.size();
        std::fill(time, time + PROTO_TIME_BYTES, std::uint8_t{0});
        std::fill(values, values + PROTO_SIGNAL_COUNT, 0);
        return 0;
    }
    const Sample& s = self.samples_[static_cast<std::size_t>(index)];
    for (int k = 0; k < PROTO_TIME_BYTES; ++k) time[k] = static_cast<std::uint8_t>(s.time >> (8 * k));
    std::copy(s.values.begin(), s.values.end(), values);
    return 0;
}

void ExpectNoUnexpectedCalls(const PluginHost& host) {
    for (int field : host.unexpectedCalls()) ADD_FAILURE() << "plug-in called host field " << field;
}
