// Layer 2's record: the head of a USB packet, or a continuation of a data packet's bytes. 32 bytes,
// little-endian. A packet is its head followed directly by its continuations, eight bytes each but
// the last, so packet byte p lies in record p / 8 after the head at index p % 8. Layer 3 and the
// host read this layout byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The record laid out field by field with its comments aligned, as the offsets below check.
// clang-format off
struct PacketRecord {
    std::uint8_t  time[8];      // head: time of the PID word; continuation: of the word that opened it
    std::uint8_t  flags;        // PACKET_HEAD or PACKET_CONTINUATION
    std::uint8_t  pid;          // the PID byte as received, check nibble included
    std::uint8_t  bytes[8];     // packet bytes after the PID, as far as stored
    std::uint8_t  lastIndex;    // index in bytes of the last byte stored in this record
    std::uint8_t  reserved1;    // never written, never read
    std::uint16_t offset;       // packet position of bytes[0]: 0 in a head, 8, 16, ... after it
    std::uint16_t length;       // head only: bytes stored for the packet, CRC bytes included
    std::uint16_t crcComputed;  // head only: complemented CRC16 over all stored bytes but the last two
    std::uint16_t crcReceived;  // head only: the last two stored bytes, the earlier in the low byte
    std::uint8_t  reserved2[4];  // never written, never read
};

inline constexpr std::uint8_t PACKET_HEAD         = 1;
inline constexpr std::uint8_t PACKET_CONTINUATION = 4;
inline constexpr int          PACKET_CHUNK_BYTES  = 8;

static_assert(std::is_standard_layout_v<PacketRecord> && std::is_trivially_copyable_v<PacketRecord>);
static_assert(offsetof(PacketRecord, time) == 0 && offsetof(PacketRecord, flags) == 8);
static_assert(offsetof(PacketRecord, pid) == 9 && offsetof(PacketRecord, bytes) == 10);
static_assert(offsetof(PacketRecord, lastIndex) == 18 && offsetof(PacketRecord, reserved1) == 19);
static_assert(offsetof(PacketRecord, offset) == 20 && offsetof(PacketRecord, length) == 22);
static_assert(offsetof(PacketRecord, crcComputed) == 24 && offsetof(PacketRecord, crcReceived) == 26);
static_assert(offsetof(PacketRecord, reserved2) == 28 && sizeof(PacketRecord) == 32);
// clang-format on
