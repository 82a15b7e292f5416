#include "app/analysis/crc5_check.h"

#include <array>

#include "usb/crc.h"
#include "usb/fields.h"
#include "usb/pid.h"

namespace {

// The one place the CRC5 is computed for a verdict.
unsigned ExpectedCrc5(std::uint32_t field, int bits) {
    return Crc5(field, bits);
}

// Every token and SOF is checked, so the 2048 checks of an 11-bit field are made once.
const std::array<std::uint8_t, 2048>& TokenTable() {
    static const std::array<std::uint8_t, 2048> table = [] {
        std::array<std::uint8_t, 2048> t{};
        for (std::uint32_t field = 0; field < t.size(); ++field)
            t[field] = static_cast<std::uint8_t>(ExpectedCrc5(field, TOKEN_FIELD_BITS));
        return t;
    }();
    return table;
}

}  // namespace

bool CarriesCrc5(std::uint8_t pid) {
    return pid == PID_SETUP || pid == PID_OUT || pid == PID_IN || pid == PID_PING ||
           pid == PID_SOF || pid == PID_SPLIT;
}

Crc5Verdict CheckCrc5(const PacketRecord& head) {
    if (!CarriesCrc5(head.pid))
        return Crc5Verdict::None;
    if (head.pid == PID_SPLIT) {
        if (head.length != 3)
            return Crc5Verdict::Fail;
        const std::uint32_t bits = FieldBitsOf(head.bytes[0], head.bytes[1], head.bytes[2]);
        return ExpectedCrc5(bits & 0x7FFFF, SPLIT_FIELD_BITS) == (bits >> SPLIT_FIELD_BITS)
                   ? Crc5Verdict::Ok
                   : Crc5Verdict::Fail;
    }
    if (head.length != 2)
        return Crc5Verdict::Fail;
    return TokenTable()[Field11Of(head.bytes[0], head.bytes[1])] == Crc5Of(head.bytes[1])
               ? Crc5Verdict::Ok
               : Crc5Verdict::Fail;
}

std::uint64_t CountCrc5Failures(const PacketRecord* records, std::int32_t count) {
    std::uint64_t failures = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        if ((records[i].flags & PACKET_HEAD) != 0 && CheckCrc5(records[i]) == Crc5Verdict::Fail)
            ++failures;
    }
    return failures;
}
