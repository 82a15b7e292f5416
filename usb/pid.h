// USB 2.0 packet identifiers. A PID byte holds its 4-bit type in the low nibble and the ones'
// complement of the type in the high nibble, the check nibble; a byte whose halves disagree is no
// PID and is named "idle". Each PID byte has one named constant here, used by the plug-in's layers
// and by every tool that reads or writes packets.
#pragma once

#include <array>
#include <cstdint>

inline constexpr std::uint8_t PID_MDATA = 0x0F;
inline constexpr std::uint8_t PID_STALL = 0x1E;
inline constexpr std::uint8_t PID_SETUP = 0x2D;
inline constexpr std::uint8_t PID_PRE   = 0x3C;  // ERR in a split transaction, PRE otherwise
inline constexpr std::uint8_t PID_DATA1 = 0x4B;
inline constexpr std::uint8_t PID_NAK   = 0x5A;
inline constexpr std::uint8_t PID_IN    = 0x69;
inline constexpr std::uint8_t PID_SPLIT = 0x78;
inline constexpr std::uint8_t PID_DATA2 = 0x87;
inline constexpr std::uint8_t PID_NYET  = 0x96;
inline constexpr std::uint8_t PID_SOF   = 0xA5;
inline constexpr std::uint8_t PID_PING  = 0xB4;
inline constexpr std::uint8_t PID_DATA0 = 0xC3;
inline constexpr std::uint8_t PID_ACK   = 0xD2;
inline constexpr std::uint8_t PID_OUT   = 0xE1;
inline constexpr std::uint8_t PID_RESVD = 0xF0;

// Names by PID type (the low nibble); valid only when the high nibble is its complement.
inline constexpr std::array<const char*, 16> PID_TYPE_NAMES = {
    "RESVD", "OUT", "ACK", "DATA0", "PING",    "SOF",   "NYET",  "DATA2",
    "SPLIT", "IN",  "NAK", "DATA1", "ERR/PRE", "SETUP", "STALL", "MDATA",
};

// The PID byte of a 4-bit type: the type with its check nibble above it.
constexpr std::uint8_t PidOfType(unsigned type) {
    return static_cast<std::uint8_t>((type & 0x0Fu) | ((~type & 0x0Fu) << 4));
}

constexpr bool IsValidPid(std::uint8_t pid) {
    return ((pid >> 4) ^ (pid & 0x0F)) == 0x0F;
}

// The four data PIDs, compared on the whole byte, check nibble included.
constexpr bool IsDataPid(std::uint8_t pid) {
    return pid == PID_DATA0 || pid == PID_DATA1 || pid == PID_DATA2 || pid == PID_MDATA;
}

// The name of a PID byte: the low 8 bits of code are looked up; "idle" for a byte that is no PID.
constexpr const char* PidName(std::uint32_t code) {
    const auto pid = static_cast<std::uint8_t>(code);
    return IsValidPid(pid) ? PID_TYPE_NAMES[pid & 0x0F] : "idle";
}

static_assert(IsValidPid(PID_SETUP) && !IsValidPid(0x00) && !IsValidPid(0x43));
static_assert(PidOfType(PID_SOF & 0x0F) == PID_SOF && PidOfType(0) == PID_RESVD);
static_assert(PID_TYPE_NAMES[PID_PRE & 0x0F][0] == 'E' &&
              PID_TYPE_NAMES[PID_DATA0 & 0x0F][4] == '0');
