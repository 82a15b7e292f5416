// Layer 2: receive words become USB packets with their CRC16 checked, and the packet listing.
#pragma once

#include <cstdint>

#include "host/proto_host.h"
#include "layers/packets/packet_record.h"
#include "layers/words/word_record.h"
#include "usb/crc.h"

// Reads in[0..inCount-1] and writes a head record per PID word and, for data packets, a
// continuation record per further eight bytes. Returns the count written, PROTO_OUTPUT_FULL or
// PROTO_STOPPED; writes nothing outside out[0..outCapacity-1].
std::int32_t DecodePackets(PROTO_Host* host, PacketRecord* out, std::int32_t outCapacity,
                           const WordRecord* in, std::int32_t inCount);

// Prints one packet record: PID name and token, frame or data fields for a head, a hex dump line
// for a continuation.
void ShowPacket(PROTO_Host* host, const PacketRecord* record);
// ADDR, ENDP and CRC5 of a token, sent least significant bit first after the PID.
void ShowTokenFields(PROTO_Host* host, const PacketRecord* record);
// One hex dump line: the record's offset, then its stored bytes.
void ShowPacketBytes(PROTO_Host* host, const PacketRecord* record);
