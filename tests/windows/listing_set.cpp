/*
 * Lays out a fixed run of USB packets as host samples, drives a plug-in's three decoders over them
 * and turns the outcome into text. A Trace collects the packets in call order and gives up its
 * samples once, at the end. RunLayers must register the plug-in before anything is decoded, and
 * takes the layers in ascending order because the records of one are the input of the next.
 * ListingText works on that result alone and needs neither host nor plug-in.
 */
#include "tests/windows/listing_set.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "tests/support/word_builder.h"

namespace {

class Trace {
public:
    // The start time depends on the samples already held, 0x1F3 (499) for each: a packet added
    // after 10 samples starts 4990 above the base. Inserting a packet therefore shifts the times
    // of all later ones.
    void Packet(std::uint8_t pid, const std::vector<std::uint8_t>& bytes, WordShape shape = {}) {
        // Time stamps with all eight bytes in use, so that a byte lost on the way shows.
        const auto part =
            PacketSamples(pid, bytes, shape, 0x0102030405000000ULL + 0x1F3 * samples_.size());
        samples_.insert(samples_.end(), part.begin(), part.end());
    }
    // One control transfer on address 0: SETUP stage, the answer in DATA1 packets of up to 64
    // bytes each, and the status stage in the other direction.
    void Control(const std::vector<std::uint8_t>& setup, const std::vector<std::uint8_t>& answer) {
        Packet(0x2D, TokenBytes(0, 0));
        Packet(0xC3, WithCrc16(setup));
        Packet(0xD2, {});
        // Bit 7 of the first setup byte is the transfer direction, so setup must not be empty.
        // When it is clear, answer is ignored and no data stage is produced.
        const bool in = (setup[0] & 0x80) != 0;
        for (std::size_t at = 0; in && at < answer.size(); at += 64) {
            Packet(0x69, TokenBytes(0, 0));
            const std::size_t end = std::min(answer.size(), at + 64);
            // The data toggle starts at DATA1 and alternates: offset 0 gives 0x4B, offset 64 gives
            // 0xC3.
            Packet((at / 64) % 2 == 0 ? 0x4B : 0xC3,
                   WithCrc16({answer.begin() + static_cast<std::ptrdiff_t>(at),
                              answer.begin() + static_cast<std::ptrdiff_t>(end)}));
            Packet(0xD2, {});
        }
        // The status stage runs against the data direction and carries an empty DATA1, whatever
        // the toggle reached before.
        Packet(in ? 0xE1 : 0x69, TokenBytes(0, 0));
        Packet(0x4B, WithCrc16({}));
        Packet(0xD2, {});
    }
    // Moves the samples out instead of copying them, so it has to be the last call on a trace.
    std::vector<Sample> Take() {
        return std::move(samples_);
    }

private:
    std::vector<Sample> samples_;
};

const std::vector<std::uint8_t> DEVICE = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x34,
                                          0x12, 0x78, 0x56, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
// The total length is stored low byte first (0x20, 0x00) and must equal 9 + 9 + 7 + 7 = 32 if
// descriptors are added or removed.
const std::vector<std::uint8_t> CONFIGURATION = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // configuration, 32 bytes in all
    0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00,  // interface: mass storage, bulk only
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // endpoint 1 IN, bulk, 512
    0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00};             // endpoint 2 OUT, bulk, 512
const std::vector<std::uint8_t> LANGUAGES = {0x04, 0x03, 0x09, 0x04};
const std::vector<std::uint8_t> PRODUCT   = {0x08, 0x03, 'U', 0x00, 'S', 0x00, 'B', 0x00};

std::string Hex(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    // Two digits and the terminating zero; a byte never needs more.
    char        digits[3];
    for (std::size_t k = 0; k < count; ++k) {
        std::snprintf(digits, sizeof digits, "%02X", bytes[k]);
        text += digits;
    }
    return text;
}

}  // namespace

// layers_test.cpp relies on this sequence: the first packet must be the SOF whose first word lists
// as 34A5 (PID A5, low byte of frame 0x234), and exactly two data packets may fail their CRC16.
std::vector<Sample> ListingSamples() {
    Trace t;
    t.Packet(0xA5, SofBytes(0x234));
    t.Control({0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00}, DEVICE);
    t.Control({0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}, {});
    t.Packet(0xA5, SofBytes(0x7FF));
    t.Control({0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0xFF, 0x00}, CONFIGURATION);
    t.Control({0x80, 0x06, 0x00, 0x03, 0x00, 0x00, 0xFF, 0x00}, LANGUAGES);
    t.Control({0x80, 0x06, 0x02, 0x03, 0x09, 0x04, 0xFF, 0x00}, PRODUCT);
    t.Control({0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, {});
    // Bulk traffic on address 5: OUT with data, IN answered with NAK, then with data.
    t.Packet(0xE1, TokenBytes(5, 2));
    std::vector<std::uint8_t> block(70);
    // Wraps modulo 256 (byte 37 is 259 - 256 = 3), yet all 70 values differ, so a lost or swapped
    // byte shows.
    for (std::size_t k = 0; k < block.size(); ++k) block[k] = static_cast<std::uint8_t>(k * 7);
    t.Packet(0xC3, WithCrc16(block));
    t.Packet(0xD2, {});
    t.Packet(0x69, TokenBytes(5, 1));
    t.Packet(0x5A, {});
    t.Packet(0xB4, TokenBytes(5, 2));
    t.Packet(0x96, {});
    t.Packet(0x69, TokenBytes(5, 1));
    auto broken = WithCrc16({0x55, 0x53, 0x42, 0x53, 0x01, 0x00});
    broken.back() ^= 0x40;  // a CRC16 that does not match
    t.Packet(0x4B, broken);
    t.Packet(0x1E, {});
    // The upper nibble should be the complement of the lower: 3 calls for C, not 4.
    t.Packet(0x43, {0x11, 0x22, 0x33});                     // damaged check nibble
    t.Packet(0x69, TokenBytes(0x7F, 0xF), {false, false});  // narrow words only
    t.Packet(0xC3, WithCrc16({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), {false, true});
    t.Packet(0x3C, {});
    return t.Take();
}

std::array<LayerOutput, 3> RunLayers(FakeHost& host, PROTO_InterfaceFunction entry,
                                     const std::vector<Sample>& samples) {
    if (host.host().Register(entry) != 1)
        throw std::runtime_error("registration failed");
    host.SetSamples(samples);
    // Holds every layer's buffer until the return, since `in` points into the previous layer's
    // records while the next one decodes.
    std::array<LayerOutput, 3> layers;
    // Layer 1 has no input records: it fetches samples through the host, and only their count is
    // passed.
    const void*                in      = nullptr;
    std::int32_t               inCount = static_cast<std::int32_t>(samples.size());
    for (int n = 1; n <= 3; ++n) {
        LayerOutput& out      = layers[static_cast<std::size_t>(n - 1)];
        out.recordSize        = host.host().layer(n).recordSize;
        std::int32_t capacity = inCount + 16;
        for (;;) {
            // Each retry decodes from the start into a zeroed array, so bytes a decoder leaves
            // unwritten compare equal between runs.
            out.records.assign(static_cast<std::size_t>(capacity * out.recordSize), 0);
            out.result = host.host().Decode(n, out.records.data(), capacity, in, inCount);
            if (out.result != PROTO_OUTPUT_FULL)
                break;
            capacity *= 2;
        }
        // Checked before the resize, where a negative count would become a huge size.
        if (out.result < 0)
            throw std::runtime_error("decoder stopped");
        out.records.resize(static_cast<std::size_t>(out.result * out.recordSize));
        for (std::int32_t k = 0; k < out.result; ++k) {
            const std::uint8_t* record = out.records.data() + k * out.recordSize;
            out.entries.push_back(host.host().Display(n, record));
            if (n == 1)
                out.labels.emplace_back(host.host().Label(n, record));
        }
        in      = out.records.data();
        inCount = out.result;
    }
    return layers;
}

std::string ListingText(const std::array<LayerOutput, 3>& layers) {
    // Appended piece by piece: a literal + a temporary string makes GCC 12 for i686 at -O3
    // report a false overlap (-Wrestrict) in the insert it inlines.
    std::string text;
    for (std::size_t n = 0; n < layers.size(); ++n) {
        const LayerOutput& layer = layers[n];
        text += "layer ";
        text += std::to_string(n + 1);
        text += ": ";
        text += std::to_string(layer.result);
        text += " records of ";
        text += std::to_string(layer.recordSize);
        text += " bytes\n";
        for (std::size_t k = 0; k < layer.entries.size(); ++k) {
            const std::uint8_t* record =
                layer.records.data() + k * static_cast<std::size_t>(layer.recordSize);
            text += '#';
            text += std::to_string(k);
            text += ' ';
            text += Hex(record, static_cast<std::size_t>(layer.recordSize));
            text += '\n';
            // Only layer 1 fills labels, so the bound skips this for layers 2 and 3.
            if (k < layer.labels.size()) {
                text += "  label ";
                text += layer.labels[k];
                text += '\n';
            }
            const ListingEntry& entry = layer.entries[k];
            for (std::size_t line = 0; line < entry.lines.size(); ++line) {
                text += line == 0 ? "  | " : "  + ";
                text += entry.lines[line];
                text += '\n';
            }
            for (std::int32_t code : entry.codes) {
                text += "  code ";
                text += std::to_string(code);
                text += '\n';
            }
        }
    }
    return text;
}
