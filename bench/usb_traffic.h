// USB traffic for the benchmarks and the fuzz seeds: packets as they travel on the wire (PID byte
// first, CRCs included) and their samples on the 16-bit UTMI receive interface.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

using UsbPacket = std::vector<std::uint8_t>;

// A token (SETUP, IN, OUT, PING) with ADDR, ENDP and CRC5 after the PID.
UsbPacket Token(std::uint8_t pid, unsigned address, unsigned endpoint);
// A start-of-frame packet with its 11-bit frame number and CRC5.
UsbPacket Sof(unsigned frame);
// A data packet: PID, payload, CRC16 low byte first.
UsbPacket Data(std::uint8_t pid, const std::vector<std::uint8_t>& payload);

// A high-speed enumeration: GET_DESCRIPTOR device, SET_ADDRESS, configuration with interface and
// bulk and interrupt endpoints, a string, each with its NAKed IN; then bulk OUT and IN, one data
// packet with a damaged CRC16 and a STALL.
std::vector<UsbPacket> Enumeration();
// Steady traffic after enumeration: per frame a SOF, bulk OUT of 512 bytes with ACK or NYET,
// bulk IN answered with NAK or with data of up to 512 bytes, and every eighth frame a control
// read of a descriptor. The same seed gives the same traffic.
std::vector<UsbPacket> BulkFrames(unsigned frames, unsigned seed);

// One sample's 24 values packed as the host delivers them: bit i is registered signal i.
std::uint32_t SampleBits(int rxact, int rxval, int pid, int validh, unsigned word);
// The samples of one packet: RXACT rising one sample ahead, one word per sample (two bytes low
// byte first, or one when narrow or at an odd end), the PID word flagged, RXACT falling after.
void AppendPacketSamples(const UsbPacket& packet, bool narrow, std::vector<std::uint32_t>& samples);

// Writes samples as a VCD in the registered signal names (PID, RXACT, RXVAL, VALIDH and a 16-bit
// DAT vector) with a clock CLK, one sample per cycle of periodPs picoseconds: values change with
// the falling edge, the rising edge half a cycle later samples them. Only changed values are
// dumped. From sample clockStopsAt on the clock stays low (pass samples.size() for a clock that
// runs to the end).
void WriteVcd(std::ostream& out, const std::vector<std::uint32_t>& samples, std::uint64_t periodPs,
              std::size_t clockStopsAt);
