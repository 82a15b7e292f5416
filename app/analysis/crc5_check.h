// The CRC5 verdict of the packets that carry one: tokens (SETUP, OUT, IN, PING) and SOF end in a
// 5-bit check over their 11-bit field, SPLIT over its 19-bit field. The check takes the bits
// above the field in the little-endian byte stream after the PID.
#pragma once

#include <cstdint>

#include "layers/packets/packet_record.h"

enum class Crc5Verdict : std::uint8_t {
    None,  // the packet carries no CRC5
    Ok,
    Fail,  // the check disagrees, or the packet has too few or too many bytes for its fields
};

// Whether the packet's PID is one that ends in a CRC5 (whole byte, check nibble included).
bool CarriesCrc5(std::uint8_t pid);

// The verdict of a head record's CRC5: the two bytes of a token or SOF, the three of a SPLIT.
Crc5Verdict CheckCrc5(const PacketRecord& head);

// Head records in the array whose CRC5 fails.
std::uint64_t CountCrc5Failures(const PacketRecord* records, std::int32_t count);
