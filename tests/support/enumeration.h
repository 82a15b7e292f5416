// A high-speed device's enumeration as the receive interface sees it, for end-to-end tests of
// all three layers: GET_DESCRIPTOR of the device descriptor (answered after a NAK and a frame
// start), SET_ADDRESS 5, the configuration descriptor first 9 bytes then whole, the string
// language list and one string, SET_CONFIGURATION 1, then bulk traffic on endpoints 0x81 and
// 0x02 with NAKs, a PING and frame starts in between.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/packet_builder.h"

// The answers the device gives, byte for byte.
extern const std::vector<std::uint8_t> ENUMERATION_DEVICE_DESCRIPTOR;         // 18 bytes
extern const std::vector<std::uint8_t> ENUMERATION_CONFIGURATION_DESCRIPTOR;  // 32 bytes in all
extern const std::vector<std::uint8_t> ENUMERATION_LANGUAGES;                 // 0x0409 only
extern const std::vector<std::uint8_t> ENUMERATION_PRODUCT_STRING;            // "UTMI demo"

// The packet script of the whole enumeration (grammar in packet_builder.h).
std::string EnumerationScript();

struct Enumeration {
    std::vector<ScriptPacket> packets;  // in bus order, with the time stamps of their PID words
    std::vector<Sample>       samples;  // what the analyser recorded
};
Enumeration BuildEnumeration();
