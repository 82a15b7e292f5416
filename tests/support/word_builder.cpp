#include "tests/support/word_builder.h"

#include <cstring>

#include "usb/crc.h"
#include "usb/fields.h"
#include "usb/pid.h"

namespace {

std::vector<std::uint8_t> FieldBytes(std::uint32_t field11) {
    const auto bytes = Field11Bytes(field11);
    return {bytes.begin(), bytes.end()};
}

// The 16-bit words that carry a packet: the PID word first.
struct Word {
    std::uint16_t value;
    bool          wide;
};

std::vector<Word> Words(std::uint8_t pid, const std::vector<std::uint8_t>& bytes, WordShape shape) {
    std::vector<Word> words;
    std::size_t       next = 0;
    if (shape.widePid && !bytes.empty()) {
        words.push_back({static_cast<std::uint16_t>(pid | (bytes[0] << 8)), true});
        next = 1;
    } else {
        words.push_back({pid, false});
    }
    while (next < bytes.size()) {
        if (shape.wideData && next + 1 < bytes.size()) {
            words.push_back(
                {static_cast<std::uint16_t>(bytes[next] | (bytes[next + 1] << 8)), true});
            next += 2;
        } else {
            words.push_back({bytes[next], false});
            next += 1;
        }
    }
    return words;
}

}  // namespace

std::vector<std::uint8_t> TokenBytes(unsigned address, unsigned endpoint) {
    return FieldBytes(TokenField(address, endpoint));
}

std::vector<std::uint8_t> SofBytes(unsigned frame) {
    return FieldBytes(FrameField(frame));
}

std::vector<std::uint8_t> WithCrc16(std::vector<std::uint8_t> payload) {
    const std::uint16_t crc = DataCrc16(payload);
    payload.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    payload.push_back(static_cast<std::uint8_t>(crc >> 8));
    return payload;
}

std::vector<WordRecord> PacketWords(std::uint8_t pid, const std::vector<std::uint8_t>& bytes,
                                    WordShape shape, std::uint64_t firstTime) {
    std::vector<WordRecord> records;
    std::uint64_t           time     = firstTime;
    const std::uint8_t      dataKind = IsDataPid(pid) ? WORD_DATA : WORD_OTHER;
    auto                    push     = [&](std::uint8_t kind, std::uint16_t value, bool wide) {
        WordRecord r{};
        for (int k = 0; k < 8; ++k) r.time[k] = static_cast<std::uint8_t>(time >> (8 * k));
        r.kind = kind;
        r.wide = wide ? 1 : 0;
        r.word = value;
        records.push_back(r);
        ++time;
    };
    bool first = true;
    for (const Word& w : Words(pid, bytes, shape)) {
        push(first ? WORD_PID : dataKind, w.value, w.wide);
        first = false;
    }
    push(WORD_END, 0, false);
    return records;
}

std::vector<Sample> PacketSamples(std::uint8_t pid, const std::vector<std::uint8_t>& bytes,
                                  WordShape shape, std::uint64_t firstTime) {
    std::vector<Sample> samples;
    std::uint64_t       time  = firstTime;
    bool                first = true;
    for (const Word& w : Words(pid, bytes, shape)) {
        samples.push_back(MakeSample(1, 1, first ? 1 : 0, w.wide ? 1 : 0, w.value, time++));
        first = false;
    }
    samples.push_back(MakeSample(0, 0, 0, 0, 0, time));
    return samples;
}
