// What `utmihost synth` turns into receive-interface signals: a list of USB packets as they go on
// the wire (PID byte first, then every byte after it, CRCs included), read from a packet script
// or a pcap file.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct SynthPacket {
    // The PID byte and the bytes after it. An empty packet (no PID byte at all, as an analyzer
    // records a burst it could not read) becomes a receive-active pulse without a valid word.
    std::vector<std::uint8_t>    bytes;
    std::optional<std::uint64_t> timePs;          // wanted time of the PID word, when known
    std::uint64_t                idleBefore = 0;  // idle cycles asked for before it, beyond the gap
    std::uint64_t                origin     = 0;  // script line or pcap packet number, for messages
};

struct SynthInput {
    std::vector<SynthPacket> packets;
    std::uint64_t            trailingIdle = 0;  // idle cycles asked for after the last packet
};
