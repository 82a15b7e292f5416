// Layer-3 listing tests build transfer records as the decoder leaves them and display them
// through our host with the plug-in's own registration, so each test sees what Print and
// PrintCode produced as one ListingEntry (lines split at code 30).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "layers/transfers/transfers.h"
#include "plugin/entry.h"
#include "tests/support/fake_host.h"

// "80 06 00 01" as bytes.
inline std::vector<std::uint8_t> Hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    const std::string         s(text);
    const char*               p = s.c_str();
    for (;;) {
        char*      next  = nullptr;
        const long value = std::strtol(p, &next, 16);
        if (next == p)
            break;
        bytes.push_back(static_cast<std::uint8_t>(value));
        p = next;
    }
    return bytes;
}

// Bytes the decoder leaves alone (setup past setupLength, response past responseLength, the
// reserved stretches) hold this, so a listing that reads them shows it.
inline constexpr std::uint8_t STALE = 0x5C;

// A setup record as the decoder writes it for a standard request: 8 request bytes, 2 CRC bytes
// (their value plays no part in the listing) and the answer's payload.
inline TransferRecord SetupRecord(std::string_view setup, std::string_view response = "") {
    TransferRecord r;
    std::memset(&r, STALE, sizeof r);
    r.flags                                 = SETUP_CAPTURED;
    r.pid                                   = 0x2D;
    const std::vector<std::uint8_t> request = Hex(setup);
    const std::vector<std::uint8_t> answer  = Hex(response);
    r.setupLength                           = static_cast<std::uint8_t>(request.size() + 2);
    std::copy(request.begin(), request.end(), r.setup);
    r.setup[request.size()]     = 0x00;
    r.setup[request.size() + 1] = 0x00;
    r.responseLength            = static_cast<std::uint16_t>(answer.size());
    std::copy(answer.begin(), answer.end(), r.response);
    return r;
}

// A GET_DESCRIPTOR from the device (bmRequestType 0x80) for descriptor index `index` of `type`
// with the given answer.
inline TransferRecord DescriptorAnswer(std::string_view response, std::uint8_t type = 1,
                                       std::uint8_t index = 0) {
    TransferRecord r = SetupRecord("80 06 00 00 00 00 ff 00", response);
    r.setup[2]       = index;
    r.setup[3]       = type;
    return r;
}

class TransferListing : public ::testing::Test {
protected:
    TransferListing() {
        RegisterProtocol(host_.record());
    }
    // The entry that the registered layer-3 display prints for r.
    ListingEntry List(const TransferRecord& r) {
        ListingEntry entry = host_.host().Display(3, &r);
        ExpectNoUnexpectedCalls(host_.host());
        return entry;
    }
    // The continuation lines of the entry: one group of lines per descriptor.
    std::vector<std::string> Descriptors(const TransferRecord& r) {
        const ListingEntry entry = List(r);
        return {entry.lines.begin() + 1, entry.lines.end()};
    }

    FakeHost host_;
};
