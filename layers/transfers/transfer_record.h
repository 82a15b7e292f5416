// Layer 3's record: a control transfer on endpoint 0 (the setup packet's bytes and the first data
// packet of the answer), or a marker for an IN or OUT token followed by data. 544 bytes,
// little-endian. The decoder never clears a record as a whole: bytes past setupLength and
// responseLength and the reserved stretches keep what the host's array held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

inline constexpr int TRANSFER_SETUP_BYTES    = 15;
inline constexpr int TRANSFER_RESPONSE_BYTES = 512;

// The record laid out field by field with its comments aligned, as the offsets below check.
// clang-format off
struct TransferRecord {
    std::uint8_t  time[8];         // time of the SETUP, IN or OUT token's packet record
    std::uint8_t  flags;           // SETUP_CAPTURED when setup holds the setup packet's bytes
    std::uint8_t  pid;             // the token's PID: SETUP, IN or OUT
    std::uint8_t  setupLength;     // bytes gathered into setup, CRC16 included: 10 for a standard request
    std::uint8_t  setup[TRANSFER_SETUP_BYTES];  // bmRequestType, bRequest, wValue, wIndex, wLength, CRC
    std::uint8_t  reserved1[2];    // never written
    std::uint16_t responseLength;  // bytes gathered into response, CRC16 left out: 0 to 512
    std::uint8_t  response[TRANSFER_RESPONSE_BYTES];  // the answer's data after its PID
    std::uint8_t  reserved2[2];    // never written
};

inline constexpr std::uint8_t SETUP_CAPTURED = 8;

static_assert(std::is_standard_layout_v<TransferRecord> &&
              std::is_trivially_copyable_v<TransferRecord>);
static_assert(offsetof(TransferRecord, time) == 0 && offsetof(TransferRecord, flags) == 8);
static_assert(offsetof(TransferRecord, pid) == 9 && offsetof(TransferRecord, setupLength) == 10);
static_assert(offsetof(TransferRecord, setup) == 11 && offsetof(TransferRecord, reserved1) == 26);
static_assert(offsetof(TransferRecord, responseLength) == 28);
static_assert(offsetof(TransferRecord, response) == 30 && offsetof(TransferRecord, reserved2) == 542);
static_assert(sizeof(TransferRecord) == 544);
// clang-format on
