// Layer 2 listing. A head record prints the PID name in a five-column field and then what its
// kind carries: a token's ADDR, ENDP and CRC5, a start-of-frame's frame number and CRC5, or a data
// packet's payload length, its CRC16 as received with the verdict, and a first dump line. Each
// continuation record adds one dump line, indented to stand under "DATA-Length". The listing only
// shows what the record holds: the CRC5 of tokens is printed, never checked.
#include "host/emit.h"
#include "layers/packets/packets.h"
#include "usb/fields.h"
#include "usb/pid.h"

namespace {

// The listing texts, blanks included.
constexpr char TEXT_PID_NAME[]    = "% 5s";
constexpr char TEXT_TOKEN[]       = " A:%02X  EP:%1X  CRC5:%02X";
constexpr char TEXT_FRAME[]       = "  Frame: %03X  CRC5:%02X  ";
constexpr char TEXT_DATA_LENGTH[] = "  DATA-Length: 0x%03X  CRC16:%04X";
constexpr char TEXT_CRC_OK[]      = "  OK";
constexpr char TEXT_CRC_FAIL[]    = "  FAIL(%04X)";
constexpr char TEXT_DUMP_INDENT[] = "       ";  // the name field's five columns and two blanks
constexpr char TEXT_PID_ERROR[]   = "PID: !! PID-ERROR !! %02X";
constexpr char TEXT_DUMP_OFFSET[] = "0x%03X   ";
constexpr char TEXT_DUMP_BYTE[]   = "%02X ";

// The two bytes after a token's or a start-of-frame's PID hold an 11-bit field and its CRC5.
std::uint32_t Field11(const PacketRecord& r) {
    return Field11Of(r.bytes[0], r.bytes[1]);
}
unsigned ReceivedCrc5(const PacketRecord& r) {
    return Crc5Of(r.bytes[1]);
}

void ShowDataBlock(PROTO_Host* host, const PacketRecord* record) {
    // The payload length leaves out the two CRC bytes; a packet cut short before them gives a
    // negative value, which the hex conversion shows in its 32-bit form.
    const std::int32_t payload = static_cast<std::int32_t>(record->length) - 2;
    Emit(host, TEXT_DATA_LENGTH, payload, static_cast<unsigned>(record->crcReceived));
    if (record->crcReceived == record->crcComputed) {
        Emit(host, TEXT_CRC_OK);
    } else {
        Emit(host, TEXT_CRC_FAIL, static_cast<unsigned>(record->crcComputed));
    }
    EmitContinuation(host);
    Emit(host, TEXT_DUMP_INDENT);
    ShowPacketBytes(host, record);
}

void ShowHead(PROTO_Host* host, const PacketRecord* record) {
    // The blank flag asks the host's formatter for nothing beyond the right-aligned field of
    // five; the text goes out as it stands, and compilers object to the flag on a string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    Emit(host, TEXT_PID_NAME, PidName(record->pid));
#pragma GCC diagnostic pop

    switch (record->pid) {
        case PID_SETUP:
        case PID_IN:
        case PID_PING:
        case PID_OUT:
            ShowTokenFields(host, record);
            return;
        case PID_SOF:
            Emit(host, TEXT_FRAME, Field11(*record), ReceivedCrc5(*record));
            EmitSofMark(host);
            return;
        case PID_DATA0:
        case PID_DATA1:
        case PID_DATA2:
        case PID_MDATA:
            ShowDataBlock(host, record);
            return;
        case PID_STALL:
        case PID_PRE:
        case PID_NAK:
        case PID_SPLIT:
        case PID_NYET:
        case PID_ACK:
        case PID_RESVD:
            return;  // handshakes and special PIDs: the name says it all
        default:
            // Not a PID: the check nibble disagrees. The name printed was "idle".
            Emit(host, TEXT_PID_ERROR, static_cast<unsigned>(record->pid));
            return;
    }
}

}  // namespace

void ShowPacket(PROTO_Host* host, const PacketRecord* record) {
    // Each flag bit is tested on its own: a record with both set prints as a head and then as a
    // continuation, one with neither prints nothing.
    if ((record->flags & PACKET_HEAD) != 0)
        ShowHead(host, record);
    if ((record->flags & PACKET_CONTINUATION) != 0) {
        Emit(host, TEXT_DUMP_INDENT);
        ShowPacketBytes(host, record);
    }
}

void ShowTokenFields(PROTO_Host* host, const PacketRecord* record) {
    // ADDR is the field's low seven bits, ENDP the four above them.
    const std::uint32_t field = Field11(*record);
    Emit(host, TEXT_TOKEN, TokenAddress(field), TokenEndpoint(field), ReceivedCrc5(*record));
}

void ShowPacketBytes(PROTO_Host* host, const PacketRecord* record) {
    Emit(host, TEXT_DUMP_OFFSET, static_cast<unsigned>(record->offset));
    // The decoder never stores past bytes[7]; a record that got no byte may hold any lastIndex,
    // and the dump then stops at the end of the record.
    const unsigned last = record->lastIndex < PACKET_CHUNK_BYTES
                              ? record->lastIndex
                              : static_cast<unsigned>(PACKET_CHUNK_BYTES - 1);
    for (unsigned i = 0; i <= last; ++i) {
        Emit(host, TEXT_DUMP_BYTE, static_cast<unsigned>(record->bytes[i]));
    }
}
