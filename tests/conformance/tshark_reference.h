// What tshark reports for a LINKTYPE_USB_2_0 capture: per frame, the USB link-layer fields of the
// packet (usbll.*) and, where its USB dissector decoded a control transfer, the request and
// descriptor fields (usb.*), each as the list of values in the order that tshark shows them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct TsharkFrame {
    int         number = 0;  // tshark's frame number, from 1
    int         length = 0;  // bytes of the record
    std::string protocols;   // "usbll:usbhid" and the like; "data" for a pcapng custom block
    std::string pidName;     // the PID as tshark names it
    std::map<std::string, std::vector<std::string>> fields;

    bool Has(const std::string& name) const {
        return fields.count(name) != 0;
    }
    // The first value of a field, when tshark shows it.
    std::optional<std::string> First(const std::string& name) const;
    // A numeric field: "0x" values read as hexadecimal, all others as decimal.
    std::optional<std::uint32_t> Number(const std::string& name, std::size_t occurrence = 0) const;
    // usbll.data as bytes: a data packet's payload, or a setup packet's eight request bytes.
    std::vector<std::uint8_t> Data() const;
    // A USB packet, as opposed to a non-packet block of a pcapng file.
    bool IsUsbPacket() const {
        return protocols.rfind("usbll", 0) == 0;
    }
};

// The descriptor fields the plug-in's listing shows too, named as tshark names them.
const std::vector<std::string>& TsharkDescriptorFields();

// Runs tshark on the capture. Returns the frames, or an error text in *error.
std::vector<TsharkFrame> ReadWithTshark(const std::string& tshark, const std::string& capture,
                                        std::string* error);

// Reads a numeric text as tshark prints it: "0x1d50" in hexadecimal, "426" in decimal.
std::optional<std::uint32_t> ParseTsharkNumber(const std::string& text);
