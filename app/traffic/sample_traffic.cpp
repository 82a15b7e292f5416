#include "app/traffic/sample_traffic.h"

#include <random>

#include "usb/pid.h"

namespace {

void ControlRead(std::vector<UsbPacket>& p, unsigned address,
                 const std::vector<std::uint8_t>& setup, const std::vector<std::uint8_t>& answer) {
    p.push_back(TokenPacket(PID_SETUP, address, 0));
    p.push_back(DataPacket(PID_DATA0, setup));
    p.push_back({PID_ACK});
    p.push_back(TokenPacket(PID_IN, address, 0));
    p.push_back({PID_NAK});
    p.push_back(TokenPacket(PID_IN, address, 0));
    p.push_back(DataPacket(PID_DATA1, answer));
    p.push_back({PID_ACK});
    p.push_back(TokenPacket(PID_OUT, address, 0));
    p.push_back(DataPacket(PID_DATA1, {}));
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

std::vector<UsbPacket> EnumerationTraffic() {
    std::vector<UsbPacket> p;
    unsigned               frame = 100;
    p.push_back(SofPacket(frame++));
    ControlRead(p, 0, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00}, DEVICE);
    p.push_back(SofPacket(frame++));
    ControlRead(p, 0, {0x00, 0x05, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00}, {});
    p.push_back(SofPacket(frame++));
    ControlRead(p, 7, {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0xFF, 0x00}, CONFIGURATION);
    ControlRead(p, 7, {0x80, 0x06, 0x02, 0x03, 0x09, 0x04, 0xFF, 0x00}, STRING);
    p.push_back(SofPacket(frame++));
    std::vector<std::uint8_t> bulk(512);
    for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<std::uint8_t>(i * 7);
    p.push_back(TokenPacket(PID_OUT, 7, 2));
    p.push_back(DataPacket(PID_DATA0, bulk));
    p.push_back({PID_ACK});
    p.push_back(TokenPacket(PID_IN, 7, 1));
    p.push_back({PID_NAK});
    p.push_back(TokenPacket(PID_IN, 7, 1));
    p.push_back(DataPacket(PID_DATA1, {1, 2, 3, 4, 5}));
    p.push_back({PID_ACK});
    UsbPacket damaged = DataPacket(PID_DATA0, {9, 8, 7, 6});
    damaged.back() ^= 0x40;
    p.push_back(TokenPacket(PID_OUT, 7, 2));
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
        p.push_back(SofPacket(f));
        for (unsigned t = 0; t < 3; ++t) {
            for (auto& b : payload) b = static_cast<std::uint8_t>(engine());
            p.push_back(TokenPacket(PID_OUT, 7, 2));
            p.push_back(DataPacket(toggle ? PID_DATA1 : PID_DATA0, payload));
            p.push_back({random(4) == 0 ? PID_NYET : PID_ACK});
            p.push_back(TokenPacket(PID_IN, 7, 1));
            if (random(3) == 0) {
                p.push_back({PID_NAK});
            } else {
                std::vector<std::uint8_t> answer(payload.begin(),
                                                 payload.begin() + 1 + random(512));
                p.push_back(DataPacket(toggle ? PID_DATA1 : PID_DATA0, answer));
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
