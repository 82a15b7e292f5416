/*
 * Runs tshark on a capture and turns its JSON output into one TsharkFrame per packet, holding the
 * requested fields as lists of strings. ReadWithTshark builds the command from the two field
 * lists, runs it through RunCommand and fills the frames. The accessors then look up a field and
 * convert it on demand, giving an empty result when it is absent.
 */
#include "tests/conformance/tshark_reference.h"

#include <nlohmann/json.hpp>

#include "tests/conformance/run_command.h"

namespace {

// Link-layer fields of every packet, and the fields of a control request.
const std::vector<std::string> PACKET_FIELDS = {
    "frame.number",
    "frame.len",
    "frame.protocols",
    "_ws.col.PidName",
    "usbll.pid",
    "usbll.invalid_pid",
    "usbll.device_addr",
    "usbll.endp",
    "usbll.crc5",
    "usbll.crc5.status",
    "usbll.frame_num",
    "usbll.data",
    "usbll.crc16",
    "usbll.crc16.status",
    "_ws.malformed",
    "usb.bmRequestType",
    "usb.setup.bRequest",
    "usb.setup.wValue",
    "usb.setup.wIndex",
    "usb.setup.wLength",
    "usb.DescriptorIndex",
    "usb.bDescriptorType",
    "usb.LanguageId",
    "usb.bLength",
    "usbll.split_crc5.status",
    "usb.request_in",
    "usbll.fragment",
};

// Kept apart from PACKET_FIELDS because TsharkDescriptorFields hands exactly this list to callers.
// Both lists are requested from tshark, so a name added here is also fetched.
const std::vector<std::string> DESCRIPTOR_FIELDS = {
    "usb.bcdUSB",
    "usb.bDeviceClass",
    "usb.bDeviceSubClass",
    "usb.bDeviceProtocol",
    "usb.bMaxPacketSize0",
    "usb.idVendor",
    "usb.idProduct",
    "usb.bcdDevice",
    "usb.iManufacturer",
    "usb.iProduct",
    "usb.iSerialNumber",
    "usb.bNumConfigurations",
    "usb.wTotalLength",
    "usb.bNumInterfaces",
    "usb.bConfigurationValue",
    "usb.iConfiguration",
    "usb.configuration.bmAttributes",
    "usb.bMaxPower",
    "usb.bInterfaceNumber",
    "usb.bAlternateSetting",
    "usb.bNumEndpoints",
    "usb.bInterfaceClass",
    "usb.bInterfaceSubClass",
    "usb.bInterfaceProtocol",
    "usb.iInterface",
    "usb.bEndpointAddress",
    "usb.bmAttributes",
    "usb.wMaxPacketSize",
    "usb.bInterval",
    "usb.wLANGID",
    "usb.bString",
};

}  // namespace

const std::vector<std::string>& TsharkDescriptorFields() {
    return DESCRIPTOR_FIELDS;
}

// Accepts decimal or 0x-prefixed text, so "18" and "0x12" both give 18. Empty text, trailing
// characters and values above 32 bits give no number instead of a partial one.
std::optional<std::uint32_t> ParseTsharkNumber(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    const bool    hex   = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::size_t   used  = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(hex ? text.substr(2) : text, &used, hex ? 16 : 10);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // stoul stops quietly at the first character it cannot use: "12ab" is read as 12 with used =
    // 2, and comparing that with the length of 4 rejects it. For hex text the two prefix
    // characters are not counted.
    if (used != text.size() - (hex ? 2 : 0) || value > 0xFFFFFFFFul)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<std::string> TsharkFrame::First(const std::string& name) const {
    const auto it = fields.find(name);
    if (it == fields.end() || it->second.empty())
        return std::nullopt;
    return it->second.front();
}

// A field can occur several times in one packet, and occurrence picks one of them, counted from 0.
// An index past the last occurrence gives no value, the same as a missing field.
std::optional<std::uint32_t> TsharkFrame::Number(const std::string& name,
                                                 std::size_t        occurrence) const {
    const auto it = fields.find(name);
    if (it == fields.end() || it->second.size() <= occurrence)
        return std::nullopt;
    return ParseTsharkNumber(it->second[occurrence]);
}

// Decodes only the first usbll.data value, two hex digits per byte. A packet without that field
// gives an empty vector.
std::vector<std::uint8_t> TsharkFrame::Data() const {
    std::vector<std::uint8_t> bytes;
    const std::string         hex = First("usbll.data").value_or("");
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Returns all frames or none: a failed run or unreadable JSON sets *error and discards everything.
// *error is left alone on success.
std::vector<TsharkFrame> ReadWithTshark(const std::string& tshark, const std::string& capture,
                                        std::string* error) {
    // The PID's name comes from a custom column, which shows a field's value string.
    std::vector<std::string> argv = {
        tshark, "-n",  "-r", capture, "-o", "gui.column.format:\"PidName\",\"%Cus:usbll.pid:0:R\"",
        "-T",   "json"};
    // tshark outputs only the fields named with -e, so a field missing from both lists never
    // reaches TsharkFrame. The entry _ws.col.PidName refers to the column title set above, and the
    // two must change together.
    for (const auto* list : {&PACKET_FIELDS, &DESCRIPTOR_FIELDS}) {
        for (const std::string& field : *list) {
            argv.push_back("-e");
            argv.push_back(field);
        }
    }
    const CommandResult run = RunCommand(argv);
    if (run.status != 0) {
        *error = ShowCommand(argv) + " failed: " + run.err;
        return {};
    }
    std::vector<TsharkFrame> frames;
    try {
        const nlohmann::json doc = nlohmann::json::parse(run.out);
        for (const auto& packet : doc) {
            const auto& layers = packet.at("_source").at("layers");
            TsharkFrame frame;
            for (auto it = layers.begin(); it != layers.end(); ++it) {
                // Each value is an array because a field may repeat, and its order is kept for the
                // occurrence index of Number. An element that is not a string throws and ends the
                // whole read.
                auto& values = frame.fields[it.key()];
                for (const auto& v : it.value()) values.push_back(v.get<std::string>());
            }
            // These members are read back through the accessors, so the field map has to be filled
            // first. A missing number or length becomes 0 and missing text becomes empty.
            frame.number    = static_cast<int>(frame.Number("frame.number").value_or(0));
            frame.length    = static_cast<int>(frame.Number("frame.len").value_or(0));
            frame.protocols = frame.First("frame.protocols").value_or("");
            frame.pidName   = frame.First("_ws.col.PidName").value_or("");
            frames.push_back(std::move(frame));
        }
    } catch (const std::exception& e) {
        *error = "cannot read tshark's JSON for " + capture + ": " + e.what();
        return {};
    }
    return frames;
}
