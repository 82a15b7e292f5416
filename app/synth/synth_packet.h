// What `utmihost synth` turns into receive-interface signals: a list of USB packets as they go on
// the wire (PID byte first, then every byte after it, CRCs included), read from a packet script
// or a pcap file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/error.h"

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
    std::uint64_t            trailingIdle       = 0;  // idle cycles asked for after the last packet
    std::uint64_t            trailingIdleOrigin = 0;  // the script line that asked for the last

    // Where the packets came from, for messages: a packet script names its lines, a pcap file
    // its records (counted from 1).
    std::string path;
    bool        fromPcap = false;

    // "script.usb:12: message", "capture.pcap: record 12: message".
    InputError ErrorAt(std::uint64_t origin, const std::string& message) const {
        if (fromPcap)
            return InputError::In(path, "record " + std::to_string(origin) + ": " + message);
        return InputError::At(path, origin, message);
    }
};
