// Ready-made USB traffic for the benchmarks, the fuzz seeds and the damaged-capture tests:
// packets as they travel on the wire, PID byte first, CRCs included.
#pragma once

#include <vector>

#include "app/traffic/packets.h"

// A high-speed enumeration: GET_DESCRIPTOR device, SET_ADDRESS, configuration with interface and
// bulk and interrupt endpoints, a string, each with its NAKed IN; then bulk OUT and IN, one data
// packet with a damaged CRC16 and a STALL.
std::vector<UsbPacket> EnumerationTraffic();
// Steady traffic after enumeration: per frame a SOF, bulk OUT of 512 bytes with ACK or NYET,
// bulk IN answered with NAK or with data of up to 512 bytes, and every eighth frame a control
// read of a descriptor. The same seed gives the same traffic.
std::vector<UsbPacket> BulkFrames(unsigned frames, unsigned seed);
