// The USB 2.0 data-packet CRC16: generator x^16 + x^15 + x^2 + 1 (0x8005) on bits sent least
// significant first, so the table is built with the reflected polynomial 0xA001. Preset to all
// ones; the complement of the result is sent low byte first.
#pragma once

#include <array>
#include <cstdint>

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
