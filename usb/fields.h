// The fields that follow the PID of a token (SETUP, IN, OUT, PING), a start-of-frame and a SPLIT.
// Each is a bit field sent least significant bit first and closed by its CRC5, so the bytes after
// the PID are the little-endian form of the field with the CRC5 in the five bits above it: two
// bytes for the 11 bits of a token or SOF, three for the 19 bits of a SPLIT.
#pragma once

#include <array>
#include <cstdint>

#include "usb/crc.h"

inline constexpr int TOKEN_FIELD_BITS = 11;  // tokens and SOF: ADDR and ENDP, or the frame number
inline constexpr int SPLIT_FIELD_BITS = 19;

// A token's field: ADDR (7 bits) in bits 0-6, ENDP (4 bits) in bits 7-10.
constexpr std::uint32_t TokenField(unsigned address, unsigned endpoint) {
    return (address & 0x7Fu) | ((endpoint & 0x0Fu) << 7);
}
constexpr unsigned TokenAddress(std::uint32_t field) {
    return field & 0x7Fu;
}
constexpr unsigned TokenEndpoint(std::uint32_t field) {
    return (field >> 7) & 0x0Fu;
}

// A start-of-frame's field is the 11-bit frame number.
constexpr std::uint32_t FrameField(unsigned frame) {
    return frame & 0x7FFu;
}

// The fields of a SPLIT token, in the order they are sent.
struct SplitFields {
    unsigned hub  = 0;  // hub address, 7 bits
    unsigned sc   = 0;  // 0 start split, 1 complete split
    unsigned port = 0;  // hub port, 7 bits
    unsigned s    = 0;  // speed (low or full) or, for isochronous OUT, start
    unsigned e    = 0;  // end, for isochronous OUT; otherwise sent as 0
    unsigned et   = 0;  // endpoint type: 0 control, 1 isochronous, 2 bulk, 3 interrupt
};

constexpr std::uint32_t SplitField(const SplitFields& f) {
    return (f.hub & 0x7Fu) | ((f.sc & 1u) << 7) | ((f.port & 0x7Fu) << 8) | ((f.s & 1u) << 15) |
           ((f.e & 1u) << 16) | ((f.et & 3u) << 17);
}

// The field of `bits` bits with crc5 above it: everything sent after the PID.
constexpr std::uint32_t WithCrc5(std::uint32_t field, int bits, unsigned crc5) {
    return (field & ((1u << bits) - 1u)) | ((crc5 & 0x1Fu) << bits);
}
constexpr std::uint32_t WithCrc5(std::uint32_t field, int bits) {
    return WithCrc5(field, bits, Crc5(field, bits));
}

// The two bytes after a token's or SOF's PID, low byte first, with the CRC5 computed.
constexpr std::array<std::uint8_t, 2> Field11Bytes(std::uint32_t field) {
    const std::uint32_t all = WithCrc5(field, TOKEN_FIELD_BITS);
    return {static_cast<std::uint8_t>(all), static_cast<std::uint8_t>(all >> 8)};
}

// What a receiver reads back from the two bytes after a token's or SOF's PID: the field's low
// eight bits in byte 0, its top three in the low bits of byte 1, the CRC5 in the top five bits of
// byte 1.
constexpr std::uint32_t Field11Of(std::uint8_t byte0, std::uint8_t byte1) {
    return byte0 | ((byte1 & 0x07u) << 8);
}
constexpr unsigned Crc5Of(std::uint8_t byte1) {
    return static_cast<unsigned>(byte1 >> 3);
}

// Everything sent after the PID as one little-endian value: two bytes of a token or SOF, three
// of a SPLIT. The field is its low 11 or 19 bits, the CRC5 the five bits above them.
constexpr std::uint32_t FieldBitsOf(std::uint8_t byte0, std::uint8_t byte1,
                                    std::uint8_t byte2 = 0) {
    return static_cast<std::uint32_t>(byte0) | (static_cast<std::uint32_t>(byte1) << 8) |
           (static_cast<std::uint32_t>(byte2) << 16);
}

// The fields of a SPLIT token from its 19 bits, as SplitField packs them.
constexpr SplitFields SplitFieldsOf(std::uint32_t field) {
    SplitFields f;
    f.hub  = field & 0x7Fu;
    f.sc   = (field >> 7) & 1u;
    f.port = (field >> 8) & 0x7Fu;
    f.s    = (field >> 15) & 1u;
    f.e    = (field >> 16) & 1u;
    f.et   = (field >> 17) & 3u;
    return f;
}
