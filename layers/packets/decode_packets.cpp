// Layer 2 decoder. Bytes arrive low byte first, two to a wide word; a data packet continues into
// a further record only when the low byte of a wide word fills the current one, so every record
// boundary falls inside a word. The CRC16 verdict is kept current after every stored byte with a
// ring of the last three CRC values, so the decoder never needs to find where a packet ends.
#include <cstring>

#include "layers/packets/packets.h"
#include "usb/pid.h"

namespace {

// The state of the packet being assembled; all of it lives for one decoder call.
struct Assembly {
    PacketRecord* out;
    std::int32_t  head        = 0;  // index in out of the current packet's head record
    std::int32_t  chunk       = 0;  // index in out of the record that takes the next byte
    int           fill        = PACKET_CHUNK_BYTES;  // next index in bytes; 8 means full
    std::uint16_t packetBytes = 0;                   // bytes stored for the current packet
    std::uint16_t crc         = CRC16_PRESET;
    // The CRC after each of the last three bytes.
    std::uint16_t crcRing[3]   = {CRC16_PRESET, CRC16_PRESET, CRC16_PRESET};
    bool          isDataPacket = false;

    void StoreByte(std::uint8_t v) {
        PacketRecord& record     = out[chunk];
        PacketRecord& first      = out[head];
        record.bytes[fill]       = v;
        record.lastIndex         = static_cast<std::uint8_t>(fill);
        first.length             = static_cast<std::uint16_t>(packetBytes + 1);
        crc                      = Crc16Update(crc, v);
        crcRing[packetBytes % 3] = crc;
        // The value after byte n-2 (or the preset): the CRC over all bytes but the last two.
        first.crcComputed = static_cast<std::uint16_t>(crcRing[(packetBytes + 1) % 3] ^ 0xFFFF);
        first.crcReceived = static_cast<std::uint16_t>((first.crcReceived >> 8) | (v << 8));
        ++fill;
        ++packetBytes;
    }
};

// Opened records are cleared first, so fields no byte ever reaches (a handshake's length, the
// low byte of crcReceived after one byte) read as zero rather than as whatever the host's array
// held before.
void OpenRecord(PacketRecord& record, const WordRecord& w, std::uint8_t flags, std::uint8_t pid,
                std::uint16_t offset) {
    std::memset(&record, 0, sizeof record);
    std::memcpy(record.time, w.time, sizeof record.time);
    record.flags  = flags;
    record.pid    = pid;
    record.offset = offset;
}

}  // namespace

std::int32_t DecodePackets(PROTO_Host* host, PacketRecord* out, std::int32_t outCapacity,
                           const WordRecord* in, std::int32_t inCount) {
    std::int32_t written = 0;
    Assembly     a{out};  // fill starts at 8: words before the first PID word are ignored

    for (std::int32_t i = 0; i < inCount; ++i) {
        if ((i & PROTO_ABORT_POLL_MASK) == 0 && host->CheckAbort(host) != 0)
            return PROTO_STOPPED;
        if (written >= outCapacity)
            return PROTO_OUTPUT_FULL;

        const WordRecord& w    = in[i];
        const auto        low  = static_cast<std::uint8_t>(w.word & 0xFF);
        const auto        high = static_cast<std::uint8_t>(w.word >> 8);
        if (w.kind == WORD_PID) {
            a.crc = a.crcRing[0] = a.crcRing[1] = a.crcRing[2] = CRC16_PRESET;
            OpenRecord(out[written], w, PACKET_HEAD, low, 0);
            a.head = a.chunk = written;
            a.fill           = 0;
            a.packetBytes    = 0;
            a.isDataPacket   = IsDataPid(low);
            if (w.wide != 0)
                a.StoreByte(high);
            ++written;
            continue;
        }
        if (a.fill == PACKET_CHUNK_BYTES || w.kind == WORD_END)
            continue;
        a.StoreByte(low);
        if (w.wide == 0)
            continue;
        if (a.fill < PACKET_CHUNK_BYTES) {
            a.StoreByte(high);
            continue;
        }
        // The low byte filled the record: only a data packet goes on into a continuation record;
        // any other packet keeps its first eight bytes and drops the rest.
        if (!a.isDataPacket)
            continue;
        OpenRecord(out[written], w, PACKET_CONTINUATION, out[a.head].pid, a.packetBytes);
        a.chunk = written;
        a.fill  = 0;
        a.StoreByte(high);
        ++written;
    }
    return written;
}
