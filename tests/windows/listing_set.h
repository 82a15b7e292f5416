// A fixed stretch of USB traffic and the three listings the plug-in makes of it, driven through
// the plug-in's registered functions only. The same text comes out of every build of the plug-in
// for the same samples, so the Windows DLL's listing can be compared with the Linux library's.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fake_host.h"

// Enumeration of a device on address 0 (GET_DESCRIPTOR of the device, configuration and string
// descriptors, SET_ADDRESS, SET_CONFIGURATION), bulk traffic on address 5, start-of-frame
// packets, handshakes, a data packet with a wrong CRC16, a damaged PID and narrow words.
std::vector<Sample> ListingSamples();

struct LayerOutput {
    std::int32_t              result     = 0;  // what the decoder returned
    std::int32_t              recordSize = 0;
    std::vector<std::uint8_t> records;  // result records of recordSize bytes
    std::vector<ListingEntry> entries;  // the display's entry of each record
    std::vector<std::string>  labels;   // layer 1 only: the label of each record
};

// Registers the plug-in whose entry point is given with host, serves it the samples, then
// decodes layers 1 to 3, each from the records of the layer below, into output arrays that start
// zero-filled, and displays every record. Output arrays grow until the decoder is done.
std::array<LayerOutput, 3> RunLayers(FakeHost& host, PROTO_InterfaceFunction entry,
                                     const std::vector<Sample>& samples);

// The three layers as text: each record's bytes in hex, its label, its entry's lines and codes.
std::string ListingText(const std::array<LayerOutput, 3>& layers);
