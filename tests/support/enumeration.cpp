#include "tests/support/enumeration.h"

#include <cstdio>

namespace {

std::string Data(const char* pid, const std::vector<std::uint8_t>& bytes) {
    std::string text = pid;
    for (std::uint8_t b : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", b);
        text += hex;
    }
    return text;
}

// A control read to address a: SETUP with its 8 request bytes, the answer in one DATA1 behind an
// IN, and the zero-length status stage of the host.
std::string ControlRead(unsigned a, const std::vector<std::uint8_t>& request,
                        const std::vector<std::uint8_t>& answer) {
    const std::string token = " addr=" + std::to_string(a) + " ep=0; ";
    return "SETUP" + token + Data("DATA0", request) + "; ACK; IN" + token + Data("DATA1", answer) +
           "; ACK; OUT" + token + "DATA1; ACK; ";
}

}  // namespace

const std::vector<std::uint8_t> ENUMERATION_DEVICE_DESCRIPTOR = {
    0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x09,
    0x12, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};

const std::vector<std::uint8_t> ENUMERATION_CONFIGURATION_DESCRIPTOR = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // configuration 1, 100 mA
    0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,  // interface 0, vendor class
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // bulk IN 0x81, 512 bytes
    0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00};             // bulk OUT 0x02, 512 bytes

const std::vector<std::uint8_t> ENUMERATION_LANGUAGES = {0x04, 0x03, 0x09, 0x04};

const std::vector<std::uint8_t> ENUMERATION_PRODUCT_STRING = {
    0x14, 0x03, 'U', 0, 'T', 0, 'M', 0, 'I', 0, ' ', 0, 'd', 0, 'e', 0, 'm', 0, 'o', 0};

std::string EnumerationScript() {
    const std::vector<std::uint8_t> firstNine(ENUMERATION_CONFIGURATION_DESCRIPTOR.begin(),
                                              ENUMERATION_CONFIGURATION_DESCRIPTOR.begin() + 9);
    std::string                     script = "SOF frame=100; ";
    // GET_DESCRIPTOR device, 64 bytes asked; the device NAKs the first IN.
    script += "SETUP; " + Data("DATA0", {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00}) +
              "; ACK; IN; NAK; SOF frame=101; IN; " + Data("DATA1", ENUMERATION_DEVICE_DESCRIPTOR) +
              "; ACK; OUT; DATA1; ACK; ";
    // SET_ADDRESS 5: no data stage, the status stage is a zero-length DATA1 behind an IN.
    script += "SOF frame=102; SETUP; " +
              Data("DATA0", {0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}) +
              "; ACK; IN; DATA1; ACK; ";
    script += ControlRead(5, {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0x09, 0x00}, firstNine);
    script += ControlRead(5, {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0x20, 0x00},
                          ENUMERATION_CONFIGURATION_DESCRIPTOR);
    script +=
        ControlRead(5, {0x80, 0x06, 0x00, 0x03, 0x00, 0x00, 0xFF, 0x00}, ENUMERATION_LANGUAGES);
    script += ControlRead(5, {0x80, 0x06, 0x02, 0x03, 0x09, 0x04, 0xFF, 0x00},
                          ENUMERATION_PRODUCT_STRING);
    // SET_CONFIGURATION 1.
    script += "SETUP addr=5 ep=0; " +
              Data("DATA0", {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}) +
              "; ACK; IN addr=5 ep=0; DATA1; ACK; ";
    // Bulk: an IN the device NAKs, a frame start, an IN answered with 64 bytes; an OUT of 31
    // bytes NAKed, the PING that probes for room, the OUT again; an IN answered with 13 bytes.
    script +=
        "SOF frame=103; IN addr=5 ep=1; NAK; SOF frame=104; IN addr=5 ep=1; DATA0 len=64; ACK; "
        "OUT addr=5 ep=2; DATA0 len=31; NAK; PING addr=5 ep=2; ACK; OUT addr=5 ep=2; DATA0 len=31; "
        "ACK; IN addr=5 ep=1; DATA1 len=13; ACK";
    return script;
}

Enumeration BuildEnumeration() {
    Enumeration   e;
    ScriptTraffic traffic = BuildTraffic(EnumerationScript());
    e.packets             = std::move(traffic.packets);
    e.samples             = std::move(traffic.samples);
    return e;
}
