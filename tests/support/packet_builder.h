// Packet scripts: a line of USB packets as a bus analyser lists them, turned into the receive
// words layer 1 writes, the interface samples behind them, or the packet records that the real
// layer-2 decoder makes of those words. Tests of layer 3 thereby run on what layer 2 produces.
//
// Grammar, packets separated by blanks:
//
//   SETUP IN OUT PING           a token to address 0, endpoint 0
//   IN(5,1)                     ... to address 5, endpoint 1 (also SETUP(a,e), OUT(a,e), PING(a,e))
//   SOF  SOF(1234)              a start-of-frame packet, frame 0 or the frame given
//   ACK NAK STALL NYET ERR SPLIT RESVD
//                               a packet of that PID without bytes
//   DATA0(n)                    a data packet of n payload bytes and its CRC16; the payload is
//                               ScriptPayload(n, p), p the packet's place in the line
//   DATA1(n: 80 06 00 01)       ... with the payload bytes given in hex, exactly n of them
//   DATA2(...) MDATA(...)       the same for the other data PIDs
//   DATA1(4)!                   '!' after a data packet: its CRC16 is damaged (low byte flipped)
//   0x43  0x43(n: ..)           a packet with any PID byte (here one whose check nibble is
//                               wrong); with (n: bytes) exactly those bytes, no CRC added
//
// Every packet is sent in wide words (two bytes a word, the PID word carrying the first byte),
// which is how layer 2 keeps data packets of any length whole. A malformed line throws
// std::invalid_argument naming the offending text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "layers/packets/packet_record.h"
#include "layers/words/word_record.h"
#include "tests/support/fake_host.h"

struct ScriptPacket {
    std::uint8_t              pid = 0;
    std::vector<std::uint8_t> bytes;     // after the PID: token fields, or payload then CRC16
    std::uint64_t             time = 0;  // time stamp of the packet's PID word
};

// Payload byte k of the packet at place p of a line: differs from packet to packet, so a test
// can tell which packet bytes came from.
std::uint8_t              ScriptPayloadByte(std::size_t k, std::size_t p);
std::vector<std::uint8_t> ScriptPayload(std::size_t n, std::size_t p);

// The packets of a line with their bytes and the time stamps their words will carry (counting up
// from firstTime, one per word, with a gap between packets).
std::vector<ScriptPacket> ParsePacketScript(std::string_view line, std::uint64_t firstTime = 1000);

std::vector<WordRecord> ScriptWords(const std::vector<ScriptPacket>& packets);
std::vector<Sample>     ScriptSamples(const std::vector<ScriptPacket>& packets);

// A line as the layer-2 array: what DecodePackets writes for the line's words, and where each
// packet's head record landed.
struct PacketArray {
    std::vector<ScriptPacket> packets;
    std::vector<PacketRecord> records;
    std::vector<std::int32_t> heads;  // heads[p]: index in records of packet p's head

    std::int32_t count() const {
        return static_cast<std::int32_t>(records.size());
    }
    // Packet p's payload: its bytes without the last two (the CRC16 of a data packet).
    std::vector<std::uint8_t> Payload(std::size_t p) const;
};
PacketArray BuildPackets(std::string_view line, std::uint64_t firstTime = 1000);

// One packet record written directly, for arrays that layer 2 cannot produce: the first eight
// of bytes, and length as given (layer 2 would make it bytes.size()).
PacketRecord MakePacketRecord(std::uint8_t pid, const std::vector<std::uint8_t>& bytes,
                              std::uint16_t length, std::uint64_t time = 0);

// The 8-byte little-endian time stamp of a record.
std::uint64_t RecordTime(const std::uint8_t (&time)[8]);
