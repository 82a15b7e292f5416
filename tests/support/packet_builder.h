// Packet scripts (the grammar of app/traffic/packet_script.h, items separated by ';') turned
// into the receive words layer 1 writes, the interface samples behind them, or the packet
// records that the real layer-2 decoder makes of those words. Tests of layer 3 thereby run on
// what layer 2 produces.
//
//   "SETUP; DATA0 len=8; ACK; IN addr=5 ep=1; DATA1 12 01 00 02; ACK"
//
// The packets go out in wide words (two bytes a word, the PID word carrying the first byte),
// which is how layer 2 keeps data packets of any length whole, one word per time step and 16
// idle steps between packets. A malformed script throws InputError.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/samples/sample_store.h"
#include "app/traffic/packets.h"
#include "layers/packets/packet_record.h"
#include "layers/words/word_record.h"
#include "tests/support/fake_host.h"

struct ScriptPacket {
    std::uint8_t              pid = 0;
    std::vector<std::uint8_t> bytes;     // after the PID: token fields, or payload then CRC16
    std::uint64_t             time = 0;  // time stamp of the packet's PID word
};

// A script as it goes on the receive interface, time stamps counting from firstTime.
struct ScriptTraffic {
    std::vector<ScriptPacket> packets;
    std::vector<WordRecord>   words;    // what layer 1 writes for them
    std::vector<Sample>       samples;  // one per cycle of the interface
};
ScriptTraffic BuildTraffic(std::string_view script, std::uint64_t firstTime = 1000);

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
PacketArray BuildPackets(std::string_view script, std::uint64_t firstTime = 1000);

// One packet record written directly, for arrays that layer 2 cannot produce: the first eight
// of bytes, and length as given (layer 2 would make it bytes.size()).
PacketRecord MakePacketRecord(std::uint8_t pid, const std::vector<std::uint8_t>& bytes,
                              std::uint16_t length, std::uint64_t time = 0);

// Packets as the 16-bit receive interface carries them, one idle cycle between packets, each
// cycle periodPs long from time 0, appended to store run by run as a capture reader would.
void AppendPacketCycles(const std::vector<UsbPacket>& packets, std::uint64_t periodPs,
                        SampleStore& store);
