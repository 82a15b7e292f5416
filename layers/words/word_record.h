// Layer 1's record: one received word of the UTMI receive interface, or an end-of-packet mark.
// 16 bytes, little-endian, registered with the host and handed back to layer 2 and the displays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct WordRecord {
    std::uint8_t  time[8];      // the sample's time stamp from GetSample: copied, never interpreted
    std::uint8_t  kind;         // WORD_OTHER, WORD_PID, WORD_END or WORD_DATA
    std::uint8_t  wide;         // low 8 bits of VALIDH: nonzero when the high byte of word is valid
    std::uint16_t word;         // DAT15..DAT00, all 16 bits even when wide is 0
    std::uint8_t  reserved[4];  // never written, never read
};

inline constexpr std::uint8_t WORD_OTHER = 0;  // no PID flag, outside a data packet
inline constexpr std::uint8_t WORD_PID   = 1;  // PID flag set: the low byte is the PID byte
inline constexpr std::uint8_t WORD_END   = 2;  // RXACT fell: end of packet
inline constexpr std::uint8_t WORD_DATA  = 4;  // no PID flag, after a data PID

static_assert(std::is_standard_layout_v<WordRecord> && std::is_trivially_copyable_v<WordRecord>);
static_assert(offsetof(WordRecord, time) == 0 && offsetof(WordRecord, kind) == 8);
static_assert(offsetof(WordRecord, wide) == 9 && offsetof(WordRecord, word) == 10);
static_assert(offsetof(WordRecord, reserved) == 12 && sizeof(WordRecord) == 16);
