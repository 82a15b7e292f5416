#include "fuzz/decoder_check.h"

#include <climits>
#include <cstring>

namespace {

std::int32_t ShortCapacity(std::uint8_t selector, std::int32_t full) {
    const std::int32_t arg = selector >> 3;
    switch (selector & 7) {
        case 0: return -1 - arg;
        case 1: return 0;
        case 2: return full;
        case 3: return full + 1;
        case 4: return full - 1;
        case 5: return full / 2;
        case 6: return arg;
        default: return INT_MIN;
    }
}

// Polls a decoder makes when it runs over all of inCount inputs: at 0, 4096, 8192, ...
std::int32_t PollsOver(std::int32_t inCount) {
    return inCount > 0 ? ((inCount - 1) >> 12) + 1 : 0;
}

bool SamePrefix(const FuzzHost::Outcome& a, const FuzzHost::Outcome& b, std::int32_t records,
                std::size_t size) {
    if (records <= 0) return true;
    const std::size_t bytes = static_cast<std::size_t>(records) * size;
    return a.records.size() >= bytes && b.records.size() >= bytes &&
           std::memcmp(a.records.data(), b.records.data(), bytes) == 0;
}

// Layer 2 stops in the middle of a packet when its array is full: the records of that last
// packet keep what was stored so far, so its head's length and CRC fields and its last record's
// bytes may fall short of the full call's. Everything before that packet is the same, and the
// cut packet's records are the same records (time, flags, pid, offset).
bool SameCutPackets(const FuzzHost::Outcome& full, const FuzzHost::Outcome& cut,
                    std::int32_t records) {
    if (records <= 0) return true;
    constexpr std::size_t SIZE = 32, FLAGS = 8, OFFSET = 20;
    std::int32_t          head = records - 1;
    while (head > 0 && (full.records[static_cast<std::size_t>(head) * SIZE + FLAGS] & 1) == 0) {
        --head;
    }
    if (!SamePrefix(full, cut, head, SIZE)) return false;
    for (auto k = static_cast<std::size_t>(head); k < static_cast<std::size_t>(records); ++k) {
        const std::uint8_t* a = full.records.data() + k * SIZE;
        const std::uint8_t* b = cut.records.data() + k * SIZE;
        if (std::memcmp(a, b, 10) != 0 || std::memcmp(a + OFFSET, b + OFFSET, 2) != 0) return false;
    }
    return true;
}

}  // namespace

DecoderInput ParseDecoderInput(const std::uint8_t* data, std::size_t size) {
    DecoderInput input;
    if (size < DECODER_HEADER_BYTES) return input;
    input.capacity = data[0];
    input.abort    = data[1];
    input.repeat   = data[2];
    input.body     = data + DECODER_HEADER_BYTES;
    input.size     = size - DECODER_HEADER_BYTES;
    return input;
}

std::size_t RepeatedCount(const DecoderInput& input, std::size_t n) {
    const std::size_t past = 4096u * (input.repeat % 3u);
    if (n == 0 || past == 0) return n;
    return (past / n + 1) * n;
}

void CheckDecoder(FuzzHost& host, int layer, const DecoderInput& input, const void* in,
                  std::int32_t inCount) {
    const auto         size  = static_cast<std::size_t>(host.recordSize(layer));
    // Layer 1 writes at most two records per sample (an end mark and a word), the others at
    // most one per input record.
    const std::int32_t ample = layer == 1 ? 2 * inCount + 1 : inCount + 1;

    const FuzzHost::Outcome full = host.Decode(layer, ample, in, inCount);
    Require(full.result >= 0, "room for every record: a count");
    const std::int32_t n = full.result;
    if (layer != 3) {
        Require(full.polls == PollsOver(inCount), "layers 1 and 2 poll at every 4096th input");
    }
    std::uint64_t previous = 0;
    for (std::int32_t k = 0; k < n; ++k) {
        const std::uint8_t* record = full.records.data() + static_cast<std::size_t>(k) * size;
        const std::uint64_t time   = ReadTime(record);
        Require(time < static_cast<std::uint64_t>(inCount) && time >= previous,
                "each record carries the time of an input, in input order");
        previous = time;
        host.Display(layer, record);
    }

    const FuzzHost::Outcome again = host.Decode(layer, ample, in, inCount);
    Require(again.result == n && SamePrefix(full, again, n, size),
            "a second call gives the same records");

    const std::int32_t      capacity = ShortCapacity(input.capacity, n);
    const FuzzHost::Outcome cut      = host.Decode(layer, capacity, in, inCount);
    if (inCount <= 0) {
        Require(cut.result == 0, "no input: 0, whatever the capacity");
    } else if (capacity > n) {
        Require(cut.result == n, "records that fit: their count");
    } else if (capacity == n) {
        // -1 when input is left after the record that filled the array, even if that input
        // would add nothing.
        Require(cut.result == n || cut.result == PROTO_OUTPUT_FULL, "exact capacity: count or -1");
    } else {
        Require(cut.result == PROTO_OUTPUT_FULL, "records that do not fit: -1");
    }
    const std::int32_t kept = capacity < n ? capacity : n;
    Require(layer == 2 && cut.result == PROTO_OUTPUT_FULL ? SameCutPackets(full, cut, kept)
                                                          : SamePrefix(full, cut, kept, size),
            "a short array holds the first records");

    if (input.abort != 0) {
        const std::int32_t      poll    = (input.abort - 1) % 4;
        const FuzzHost::Outcome stopped = host.Decode(layer, ample, in, inCount, poll);
        Require(stopped.result == (poll < full.polls ? PROTO_STOPPED : n),
                "a stop request gives -2, a poll that never comes changes nothing");
        if (inCount > 0 && (input.abort & 0x80) != 0) {
            // Layer 1 reads sample 0 and tests the capacity before its first poll; layers 2 and
            // 3 poll first.
            const FuzzHost::Outcome both = host.Decode(layer, capacity, in, inCount, 0);
            const std::int32_t      want =
                layer == 1 && capacity <= 0 ? PROTO_OUTPUT_FULL : PROTO_STOPPED;
            Require(both.result == want, "capacity test and first poll in the layer's order");
        }
    }
}
