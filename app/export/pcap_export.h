// Layer-2 packet records back to the wire: a pcap file of link type LINKTYPE_USB_2_0, one record
// per packet, as Wireshark and every USB analyzer export read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/output/output_file.h"
#include "layers/packets/packet_record.h"

// One packet as layer 2 holds it: the PID byte, then the bytes its head and continuation records
// stored, in order.
struct ExportedPacket {
    std::uint64_t             timePs = 0;  // the head record's time stamp
    std::vector<std::uint8_t> bytes;
};

// Gathers the packets of records[0..count-1]. A continuation record adds its bytes to the packet
// of the head before it; one without a head before it belongs to no packet and is passed over.
std::vector<ExportedPacket> CollectPackets(const PacketRecord* records, std::size_t count);

// Writes the packets as a pcap file with nanosecond time stamps (the records' picoseconds,
// rounded half up) to an opened output, which its OutputSet commits. A packet longer than 262144
// bytes, the most a pcap record that libpcap reads may hold, is cut there and its record's
// original length gives its size. Throws InputError naming it.
void WritePacketsPcap(OutputFile& out, const PacketRecord* records, std::size_t count);
// The same as a command's only output: path is prepared, written and committed, or left as it
// was. Throws InputError naming path.
void WritePacketsPcap(const std::string& path, const PacketRecord* records, std::size_t count);
