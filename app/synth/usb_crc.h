// The two USB 2.0 packet checks as a sender computes them: the CRC5 that ends every token, SOF
// and SPLIT packet, and the CRC16 that ends every data packet. Bits go on the wire least
// significant first, so both work on fields and bytes in that order.
#pragma once

#include <cstdint>
#include <span>

#include "layers/packets/crc16.h"

// CRC5 over the low `bits` bits of field (11 for tokens and SOF, 19 for SPLIT): generator
// x^5 + x^2 + 1, preset to all ones. The register is sent most significant bit first and
// complemented, so in the least-significant-first byte stream the result is the bit-reversed
// complement, the value returned here: it fills the bits above the field.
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

// Token field: ADDR in bits 0-6, ENDP in bits 7-10.
constexpr std::uint32_t TokenField(unsigned address, unsigned endpoint) {
    return (address & 0x7F) | ((endpoint & 0x0F) << 7);
}

// The CRC16 that a data packet carries after its payload, to be sent low byte first.
constexpr std::uint16_t DataCrc16(std::span<const std::uint8_t> payload) {
    std::uint16_t crc = CRC16_PRESET;
    for (std::uint8_t b : payload) crc = Crc16Update(crc, b);
    return static_cast<std::uint16_t>(~crc);
}

// An IN token to address 7, endpoint 1 carries CRC5 0x1B, as recorded from a real device.
static_assert(Crc5(TokenField(7, 1), 11) == 0x1B);
