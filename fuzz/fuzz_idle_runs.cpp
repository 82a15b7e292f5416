// Layer 1 over arbitrary samples, once with every sample and once with idle runs presented once
// (app/samples/idle_rule.h): the records must be the same, byte for byte, times included. Every
// four bytes are one entry: three bytes of sample bits (as fuzz_words reads them) and a shape
// byte: bits 0-5 repeat the sample 1 to 64 times, bit 6 makes that 97 times as many, bit 7 puts
// it off the time grid of the samples before it.
#include <cstring>
#include <vector>

#include "app/driver/sample_values.h"
#include "app/samples/presented_cursor.h"
#include "app/traffic/time_value.h"
#include "fuzz/harness.h"

namespace {

// The most bus samples one input makes, so that an input of long runs stays quick.
constexpr std::uint64_t MAX_BUS_SAMPLES = 1u << 14;

constexpr std::uint32_t RXACT = 1u << 1;
constexpr std::uint32_t RXVAL = 1u << 3;

struct Source {
    SampleStore::Cursor* all       = nullptr;
    PresentedCursor*     presented = nullptr;
};
Source source;

// A sample through either cursor, as GetSample hands it to the plug-in.
template <class Cursor>
std::int32_t Get(Cursor& cursor, std::int32_t index, std::uint8_t* time, std::int32_t* values) {
    std::uint64_t t;
    std::uint32_t bits;
    cursor.Get(static_cast<std::uint64_t>(index), t, bits);
    WriteTimeStamp(t, time);
    UnpackSampleValues(bits, values);
    return 0;
}

std::int32_t PROTO_CALL GetAll(PROTO_Host*, std::int32_t index, std::uint8_t* time,
                               std::int32_t* values) {
    return Get(*source.all, index, time, values);
}

std::int32_t PROTO_CALL GetPresented(PROTO_Host*, std::int32_t index, std::uint8_t* time,
                                     std::int32_t* values) {
    return Get(*source.presented, index, time, values);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PluginHost& host = LinkedPluginHost();
    SampleStore all, elided;
    elided.SetIdleRule({RXVAL, RXACT});
    std::uint64_t t = 1000;
    for (std::size_t i = 0; i + 4 <= size && all.size() < MAX_BUS_SAMPLES; i += 4) {
        const auto bits =
            static_cast<std::uint32_t>(data[i] | data[i + 1] << 8 | data[i + 2] << 16);
        const std::uint8_t shape = data[i + 3];
        std::uint64_t      count = (shape & 0x3Fu) + 1;
        if ((shape & 0x40) != 0)
            count *= 97;
        if ((shape & 0x80) != 0)
            t += 3;
        all.AppendRepeated(t, 10, count, bits);
        elided.AppendRepeated(t, 10, count, bits);
        t += 10 * count;
    }
    Require(elided.size() == all.size() && elided.presented() <= all.size(),
            "the store presents at most the samples it holds");

    SampleStore::Cursor allCursor(all);
    PresentedCursor     presentedCursor(elided);
    source = {&allCursor, &presentedCursor};

    const auto n = static_cast<std::int32_t>(all.size());
    host.SetSampleSource(GetAll, nullptr);
    const CheckedDecode every = host.DecodeChecked(1, 2 * n + 1, nullptr, n);
    const auto          m     = static_cast<std::int32_t>(elided.presented());
    host.SetSampleSource(GetPresented, nullptr);
    const CheckedDecode once = host.DecodeChecked(1, 2 * m + 1, nullptr, m);

    Require(every.result >= 0 && once.result == every.result,
            "idle runs presented once give as many records as every sample");
    Require(std::memcmp(once.bytes.data(), every.bytes.data(),
                        static_cast<std::size_t>(every.result) *
                            static_cast<std::size_t>(every.recordSize)) == 0,
            "idle runs presented once give the records of every sample");
    return 0;
}
