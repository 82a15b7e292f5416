// The shared USB 2.0 facts against the standard and against packets of real devices: the PID
// table, the CRC5 and the token, SOF and SPLIT fields, the data-packet CRC16. Captured values are
// the bytes of ../shared/captures and the fields tshark decodes from them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "usb/crc.h"
#include "usb/fields.h"
#include "usb/pid.h"

namespace {

// Evaluated by the compiler: the headers serve constant expressions, as the plug-in uses them.
static_assert(Crc5(TokenField(7, 1), TOKEN_FIELD_BITS) == 0x1B);
static_assert(PidName(PID_SETUP)[0] == 'S');

// USB 2.0 table 8-1, the PID types, each with its byte as sent (check nibble above the type).
struct PidEntry {
    std::uint8_t constant;  // the named constant
    std::uint8_t byte;      // the value from the standard
    const char*  name;
};

const PidEntry USB_PIDS[] = {
    {PID_OUT, 0xE1, "OUT"},     {PID_IN, 0x69, "IN"},       {PID_SOF, 0xA5, "SOF"},
    {PID_SETUP, 0x2D, "SETUP"}, {PID_DATA0, 0xC3, "DATA0"}, {PID_DATA1, 0x4B, "DATA1"},
    {PID_DATA2, 0x87, "DATA2"}, {PID_MDATA, 0x0F, "MDATA"}, {PID_ACK, 0xD2, "ACK"},
    {PID_NAK, 0x5A, "NAK"},     {PID_STALL, 0x1E, "STALL"}, {PID_NYET, 0x96, "NYET"},
    {PID_PRE, 0x3C, "ERR/PRE"}, {PID_SPLIT, 0x78, "SPLIT"}, {PID_PING, 0xB4, "PING"},
    {PID_RESVD, 0xF0, "RESVD"},
};

TEST(UsbPid, EveryTypeHasItsStandardByteAndName) {
    for (const PidEntry& e : USB_PIDS) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.constant, e.byte);
        EXPECT_STREQ(PidName(e.byte), e.name);
        EXPECT_TRUE(IsValidPid(e.byte));
        EXPECT_EQ(PidOfType(e.byte & 0x0Fu), e.byte);
    }
}

TEST(UsbPid, OnlyTheSixteenPidBytesAreValidAndOnlyFourCarryData) {
    int valid = 0;
    int data  = 0;
    for (unsigned b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        if (IsValidPid(byte)) {
            ++valid;
        } else {
            EXPECT_STREQ(PidName(byte), "idle") << b;
            EXPECT_FALSE(IsDataPid(byte)) << b;
        }
        if (IsDataPid(byte))
            ++data;
    }
    EXPECT_EQ(valid, 16);
    EXPECT_EQ(data, 4);
    for (std::uint8_t pid : {PID_DATA0, PID_DATA1, PID_DATA2, PID_MDATA})
        EXPECT_TRUE(IsDataPid(pid));
    // Only the low byte of a receive word is the PID; the bits above it are another byte.
    EXPECT_STREQ(PidName(0x1C3), "DATA0");
    EXPECT_STREQ(PidName(0xC300), "idle");
    // Type bits above the nibble do not leak into the check nibble.
    EXPECT_EQ(PidOfType(0x13), PID_DATA0);
}

// Tokens and start-of-frame packets of real devices: the two bytes after the PID and the
// fields tshark reads from them, its CRC5 status good.
struct TokenVector {
    const char*                 source;
    std::uint8_t                pid;
    std::array<std::uint8_t, 2> bytes;
    unsigned                    address, endpoint;  // a token's fields
    unsigned                    frame;              // a SOF's frame number
    unsigned                    crc5;
};

const TokenVector CAPTURED_TOKENS[] = {
    {"hackrf-connect.pcap frame 14", PID_SETUP, {0x00, 0x10}, 0, 0, 0, 0x02},
    {"mouse.pcap frame 38", PID_IN, {0x04, 0x28}, 4, 0, 0, 0x05},
    {"mouse.pcap frame 315", PID_IN, {0x84, 0x98}, 4, 1, 0, 0x13},
    {"split-poll.pcap frame 2", PID_IN, {0x8E, 0x50}, 14, 1, 0, 0x0A},
    {"split-poll.pcap frame 4", PID_IN, {0x0E, 0xC9}, 14, 2, 0, 0x19},
    {"bad-crcs.pcap frame 1", PID_IN, {0x87, 0xD8}, 7, 1, 0, 0x1B},
    {"hackrf-connect.pcap frame 1", PID_SOF, {0xE4, 0x48}, 0, 0, 228, 0x09},
    {"hackrf-connect.pcap frame 24", PID_SOF, {0x1C, 0x91}, 0, 0, 284, 0x12},
    {"hackrf-connect.pcap frame 73", PID_SOF, {0x23, 0xF1}, 0, 0, 291, 0x1E},
};

TEST(UsbFields, CapturedTokensAndFramesPackAndUnpack) {
    for (const TokenVector& v : CAPTURED_TOKENS) {
        SCOPED_TRACE(v.source);
        const std::uint32_t field =
            v.pid == PID_SOF ? FrameField(v.frame) : TokenField(v.address, v.endpoint);
        EXPECT_EQ(Crc5(field, TOKEN_FIELD_BITS), v.crc5);
        EXPECT_EQ(Field11Bytes(field), v.bytes);

        const std::uint32_t read = Field11Of(v.bytes[0], v.bytes[1]);
        EXPECT_EQ(read, field);
        EXPECT_EQ(Crc5Of(v.bytes[1]), v.crc5);
        if (v.pid != PID_SOF) {
            EXPECT_EQ(TokenAddress(read), v.address);
            EXPECT_EQ(TokenEndpoint(read), v.endpoint);
        }
    }
}

// Packets whose CRC5 tshark flags as wrong: the check computed over their field must differ from
// the one they carry.
TEST(UsbFields, DamagedCapturedFieldsFailTheCheck) {
    struct Damaged {
        const char*                 source;
        std::array<std::uint8_t, 2> bytes;
        std::uint32_t               field;  // as tshark reads it
    };
    const Damaged damaged[] = {
        {"bad-crcs.pcap frame 4: IN 55.7", {0xB7, 0xDB}, TokenField(55, 7)},
        {"bad-crcs.pcap frame 6: SOF 1723", {0xBB, 0xCE}, FrameField(1723)},
    };
    for (const Damaged& d : damaged) {
        SCOPED_TRACE(d.source);
        EXPECT_EQ(Field11Of(d.bytes[0], d.bytes[1]), d.field);
        EXPECT_NE(Crc5(d.field, TOKEN_FIELD_BITS), Crc5Of(d.bytes[1]));
    }
}

TEST(UsbFields, FieldsKeepToTheirBits) {
    EXPECT_EQ(TokenField(0x7F, 0x0F), 0x7FFu);
    EXPECT_EQ(TokenField(0xFF, 0x1F), 0x7FFu);  // ADDR and ENDP cut to 7 and 4 bits
    EXPECT_EQ(TokenField(0, 1), 0x080u);
    EXPECT_EQ(FrameField(0x800 | 0x234), 0x234u);
    EXPECT_EQ(WithCrc5(0x7FF, TOKEN_FIELD_BITS, 0x3F), 0xFFFFu);  // the check cut to 5 bits
    EXPECT_EQ(WithCrc5(0xFFFFF, SPLIT_FIELD_BITS, 0), 0x7FFFFu);
}

// SPLIT tokens of a real hub transaction: hub 12, port 2, full speed, interrupt endpoint.
TEST(UsbFields, CapturedSplitTokensPackWithTheirCrc5) {
    struct SplitVector {
        const char*                 source;
        SplitFields                 fields;
        std::array<std::uint8_t, 3> bytes;
        unsigned                    crc5;
    };
    const SplitVector captured[] = {
        {"split-poll.pcap frame 1: start split",
         {.hub = 12, .sc = 0, .port = 2, .s = 1, .e = 0, .et = 3},
         {0x0C, 0x82, 0x3E},
         0x07},
        {"split-poll.pcap frame 5: complete split",
         {.hub = 12, .sc = 1, .port = 2, .s = 1, .e = 0, .et = 3},
         {0x8C, 0x82, 0xE6},
         0x1C},
    };
    for (const SplitVector& v : captured) {
        SCOPED_TRACE(v.source);
        const std::uint32_t field = SplitField(v.fields);
        EXPECT_EQ(Crc5(field, SPLIT_FIELD_BITS), v.crc5);
        const std::uint32_t all  = WithCrc5(field, SPLIT_FIELD_BITS);
        const std::uint32_t sent = std::uint32_t{v.bytes[0]} | (std::uint32_t{v.bytes[1]} << 8) |
                                   (std::uint32_t{v.bytes[2]} << 16);
        EXPECT_EQ(all, sent);
    }
}

// Payloads of real data packets and the CRC16 they carried.
TEST(UsbCrc16, CapturedPayloadsAndTheResidual) {
    struct DataVector {
        const char*               source;
        std::vector<std::uint8_t> payload;
        std::uint16_t             crc;
    };
    const DataVector captured[] = {
        {"hackrf-connect.pcap frame 15: GET_DESCRIPTOR setup",
         {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00},
         0x94DD},
        {"hackrf-connect.pcap frame 21: zero-length status data", {}, 0x0000},
        {"mouse.pcap frame 22: two-byte report", {0x00, 0x01}, 0x8F3F},
        {"iso-unambiguous.pcap frame 15", {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40}, 0x55C3},
    };
    for (const DataVector& v : captured) {
        SCOPED_TRACE(v.source);
        EXPECT_EQ(DataCrc16(v.payload), v.crc);
        // A receiver running the CRC over payload and check alike ends on the USB 2.0 residual
        // 0x800D, bit-reversed here as the register shifts right.
        std::uint16_t crc = CRC16_PRESET;
        for (std::uint8_t b : v.payload) crc = Crc16Update(crc, b);
        crc = Crc16Update(crc, static_cast<std::uint8_t>(v.crc & 0xFF));
        crc = Crc16Update(crc, static_cast<std::uint8_t>(v.crc >> 8));
        EXPECT_EQ(crc, 0xB001);
    }
}

}  // namespace
