#include "bench/usb_traffic.h"

#include <algorithm>
#include <random>

#include "host/signals.h"
#include "usb/crc.h"
#include "usb/fields.h"
#include "usb/pid.h"

namespace {

// The 11 bits of a token or SOF field followed by their CRC5.
UsbPacket Field(std::uint8_t pid, std::uint32_t field11) {
    const auto bytes = Field11Bytes(field11);
    return {pid, bytes[0], bytes[1]};
}

void ControlRead(std::vector<UsbPacket>& p, unsigned address,
                 const std::vector<std::uint8_t>& setup, const std::vector<std::uint8_t>& answer) {
    p.push_back(Token(PID_SETUP, address, 0));
    p.push_back(Data(PID_DATA0, setup));
    p.push_back({PID_ACK});
    p.push_back(Token(PID_IN, address, 0));
    p.push_back({PID_NAK});
    p.push_back(Token(PID_IN, address, 0));
    p.push_back(Data(PID_DATA1, answer));
    p.push_back({PID_ACK});
    p.push_back(Token(PID_OUT, address, 0));
    p.push_back(Data(PID_DATA1, {}));
    p.push_back({PID_ACK});
}

const std::vector<std::uint8_t> DEVICE = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x34,
                                          0x12, 0x78, 0x56, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
const std::vector<std::uint8_t> CONFIGURATION = {
    0x09, 0x02, 0x27, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // configuration, 39 bytes in all
    0x09, 0x04, 0x00, 0x00, 0x03, 0xFF, 0x00, 0x00, 0x00,  // interface 0, three endpoints
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // EP1 IN bulk 512
    0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,              // EP2 OUT bulk 512
    0x07, 0x05, 0x83, 0x03, 0x40, 0x00, 0x04};             // EP3 IN interrupt 64
const std::vector<std::uint8_t> STRING = {0x0A, 0x03, 'u', 0, 's', 0, 'b', 0, '2', 0};

}  // namespace

UsbPacket Token(std::uint8_t pid, unsigned address, unsigned endpoint) {
    return Field(pid, TokenField(address, endpoint));
}

UsbPacket Sof(unsigned frame) {
    return Field(PID_SOF, FrameField(frame));
}

UsbPacket Data(std::uint8_t pid, const std::vector<std::uint8_t>& payload) {
    const std::uint16_t crc = DataCrc16(payload);
    UsbPacket           packet(payload.size() + 3);
    packet[0] = pid;
    std::copy(payload.begin(), payload.end(), packet.begin() + 1);
    packet[payload.size() + 1] = static_cast<std::uint8_t>(crc);
    packet[payload.size() + 2] = static_cast<std::uint8_t>(crc >> 8);
    return packet;
}

std::vector<UsbPacket> Enumeration() {
    std::vector<UsbPacket> p;
    unsigned               frame = 100;
    p.push_back(Sof(frame++));
    ControlRead(p, 0, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00}, DEVICE);
    p.push_back(Sof(frame++));
    ControlRead(p, 0, {0x00, 0x05, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00}, {});
    p.push_back(Sof(frame++));
    ControlRead(p, 7, {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0xFF, 0x00}, CONFIGURATION);
    ControlRead(p, 7, {0x80, 0x06, 0x02, 0x03, 0x09, 0x04, 0xFF, 0x00}, STRING);
    p.push_back(Sof(frame++));
    std::vector<std::uint8_t> bulk(512);
    for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<std::uint8_t>(i * 7);
    p.push_back(Token(PID_OUT, 7, 2));
    p.push_back(Data(PID_DATA0, bulk));
    p.push_back({PID_ACK});
    p.push_back(Token(PID_IN, 7, 1));
    p.push_back({PID_NAK});
    p.push_back(Token(PID_IN, 7, 1));
    p.push_back(Data(PID_DATA1, {1, 2, 3, 4, 5}));
    p.push_back({PID_ACK});
    UsbPacket damaged = Data(PID_DATA0, {9, 8, 7, 6});
    damaged.back() ^= 0x40;
    p.push_back(Token(PID_OUT, 7, 2));
    p.push_back(damaged);
    p.push_back({PID_STALL});
    return p;
}

std::vector<UsbPacket> BulkFrames(unsigned frames, unsigned seed) {
    std::mt19937           engine(seed);
    auto                   random = [&](unsigned n) { return static_cast<unsigned>(engine() % n); };
    std::vector<UsbPacket> p;
    std::vector<std::uint8_t> payload(512);
    bool                      toggle = false;
    for (unsigned f = 0; f < frames; ++f) {
        p.push_back(Sof(f));
        for (unsigned t = 0; t < 3; ++t) {
            for (auto& b : payload) b = static_cast<std::uint8_t>(engine());
            p.push_back(Token(PID_OUT, 7, 2));
            p.push_back(Data(toggle ? PID_DATA1 : PID_DATA0, payload));
            p.push_back({random(4) == 0 ? PID_NYET : PID_ACK});
            p.push_back(Token(PID_IN, 7, 1));
            if (random(3) == 0) {
                p.push_back({PID_NAK});
            } else {
                std::vector<std::uint8_t> answer(payload.begin(),
                                                 payload.begin() + 1 + random(512));
                p.push_back(Data(toggle ? PID_DATA1 : PID_DATA0, answer));
                p.push_back({PID_ACK});
            }
            toggle = !toggle;
        }
        if (f % 8 == 7) {
            ControlRead(p, 7, {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0xFF, 0x00}, CONFIGURATION);
        }
    }
    return p;
}

std::uint32_t SampleBits(int rxact, int rxval, int pid, int validh, unsigned word) {
    return static_cast<std::uint32_t>(pid << SIGNAL_PID | rxact << SIGNAL_RXACT |
                                      rxval << SIGNAL_RXVAL | validh << SIGNAL_VALIDH) |
           (word & 0xFFFFu) << SIGNAL_DAT00;
}

void AppendPacketSamples(const UsbPacket& packet, bool narrow, std::vector<std::uint32_t>& s) {
    s.push_back(SampleBits(1, 0, 0, 0, 0));
    std::size_t next = 0;
    bool        pid  = true;
    while (next < packet.size()) {
        const bool     wide = !narrow && next + 1 < packet.size();
        const unsigned word =
            packet[next] | (wide ? static_cast<unsigned>(packet[next + 1]) << 8 : 0u);
        s.push_back(SampleBits(1, 1, pid ? 1 : 0, wide ? 1 : 0, word));
        next += wide ? 2 : 1;
        pid = false;
    }
    s.push_back(SampleBits(0, 0, 0, 0, 0));
}

void WriteVcd(std::ostream& v, const std::vector<std::uint32_t>& samples, std::uint64_t periodPs,
              std::size_t clockStopsAt) {
    v << "$timescale 1ps $end\n$scope module utmi $end\n";
    v << "$var wire 1 ! CLK $end\n$var wire 1 \" PID $end\n$var wire 1 # RXACT $end\n";
    v << "$var wire 1 $ RXVAL $end\n$var wire 1 % VALIDH $end\n$var wire 16 & DAT [15:0] $end\n";
    v << "$upscope $end\n$enddefinitions $end\n";
    std::uint64_t t    = 0;
    std::uint32_t last = ~0u;
    char          line[64];
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::uint32_t s = samples[i];
        v << '#' << t << '\n';
        if (i < clockStopsAt)
            v << "0!\n";
        if (s != last) {
            const auto changed = s ^ last;
            if ((changed >> SIGNAL_PID) & 1u)
                v << ((s >> SIGNAL_PID) & 1u) << "\"\n";
            if ((changed >> SIGNAL_RXACT) & 1u)
                v << ((s >> SIGNAL_RXACT) & 1u) << "#\n";
            if ((changed >> SIGNAL_RXVAL) & 1u)
                v << ((s >> SIGNAL_RXVAL) & 1u) << "$\n";
            if ((changed >> SIGNAL_VALIDH) & 1u)
                v << ((s >> SIGNAL_VALIDH) & 1u) << "%\n";
            if ((changed >> SIGNAL_DAT00) != 0) {
                char* p = line;
                *p++    = 'b';
                for (int k = 15; k >= 0; --k)
                    *p++ = static_cast<char>('0' + ((s >> (SIGNAL_DAT00 + k)) & 1u));
                *p++ = ' ';
                *p++ = '&';
                *p++ = '\n';
                v.write(line, p - line);
            }
            last = s;
        }
        v << '#' << t + periodPs / 2 << '\n';
        if (i < clockStopsAt)
            v << "1!\n";
        t += periodPs;
    }
    v << '#' << t << '\n';
}
