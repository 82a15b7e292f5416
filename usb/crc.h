// The two USB 2.0 packet checks: the CRC5 that ends every token, SOF and SPLIT packet, and the
// CRC16 that ends every data packet. Bits go on the wire least significant first, so both work on
// fields and bytes in that order. Everything here is a compile-time constant or a constexpr step
// on its arguments, usable by the plug-in as well as by the tools.
#pragma once

#include <array>
#include <cstdint>
#include <span>

// The data-packet CRC16: generator x^16 + x^15 + x^2 + 1 (0x8005) on bits sent least significant
// first, so the table is built with the reflected polynomial 0xA001. Preset to all ones; the
// complement of the result is sent low byte first.
constexpr std::array<std::uint16_t, 256> MakeCrc16Table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned v = i;
        for (int bit = 0; bit < 8; ++bit) v = (v & 1u) ? (v >> 1) ^ 0xA001u : v >> 1;
        table[i] = static_cast<std::uint16_t>(v);
    }
    return table;
}

inline constexpr std::array<std::uint16_t, 256> CRC16_TABLE = MakeCrc16Table();
static_assert(CRC16_TABLE[1] == 0xC0C1 && CRC16_TABLE[128] == 0xA001);

inline constexpr std::uint16_t CRC16_PRESET = 0xFFFF;

// One table step of the CRC16 over one byte.
constexpr std::uint16_t Crc16Update(std::uint16_t crc, std::uint8_t value) {
    return static_cast<std::uint16_t>((crc >> 8) ^ CRC16_TABLE[(crc ^ value) & 0xFF]);
}

// The CRC16 that a data packet carries after its payload, to be sent low byte first.
constexpr std::uint16_t DataCrc16(std::span<const std::uint8_t> payload) {
    std::uint16_t crc = CRC16_PRESET;
    for (std::uint8_t b : payload) crc = Crc16Update(crc, b);
    return static_cast<std::uint16_t>(~crc);
}

// CRC5 over the low `bits` bits of field (11 for tokens and SOF, 19 for SPLIT): generator
// x^5 + x^2 + 1, preset to all ones. The register is sent most significant bit first and
// complemented, so in the least-significant-first bit stream the result is the bit-reversed
// complement, the value returned here: it fills the five bits above the field.
constexpr unsigned Crc5(std::uint32_t field, int bits) {
    unsigned crc = 0x1F;
    for (int bit = 0; bit < bits; ++bit) {
        const unsigned in  = (field >> bit) & 1u;
        const unsigned top = (crc >> 4) & 1u;
        crc                = (crc << 1) & 0x1F;
        if (in ^ top)
            crc ^= 0x05;
    }
    unsigned reversed = 0;
    for (int bit = 0; bit < 5; ++bit) reversed |= ((crc >> bit) & 1u) << (4 - bit);
    return (~reversed) & 0x1F;
}
