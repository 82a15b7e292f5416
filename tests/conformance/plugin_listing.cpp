/*
 * Reads JSON Lines text into a PluginListing, sending each object by its content: one with "kind"
 * is kept as raw text, layer 2 builds packets and layer 3 builds transfers. Raw bytes and PIDs
 * come from the hex record, while names, token fields, CRC marks and descriptors are scraped from
 * the readable listing lines. Order matters in layer 2, where a continuation record is added to
 * the packet opened last. The parsing helpers throw on bad numbers or missing elements, and
 * ReadPluginListing turns the exception into an error text. ListedRequestFields stands apart: it
 * takes a single request line and lets exceptions through.
 */
#include "tests/conformance/plugin_listing.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

// Takes two digits per byte, so "0A1" gives only 0A: the loop needs a full pair and drops an odd
// last digit. A pair that starts with no hex digit makes stoul throw.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Strips spaces only, not tabs. Text made of nothing but spaces becomes empty, which
// ReadDescriptors relies on to skip blank lines.
std::string TrimLeft(const std::string& text) {
    const std::size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : text.substr(start);
}

std::vector<std::string> Tokens(const std::string& text) {
    std::vector<std::string> tokens;
    std::istringstream       in(text);
    for (std::string token; in >> token;) tokens.push_back(token);
    return tokens;
}

// "       0x008   DD 94 ": a hex dump line; appends its bytes.
void ReadDumpLine(const std::string& line, std::vector<std::uint8_t>& dump) {
    const std::vector<std::string> tokens = Tokens(line);
    // Token 0 is the offset and is skipped, so the sample line yields DD and 94. An empty line
    // appends nothing.
    for (std::size_t k = 1; k < tokens.size(); ++k)
        dump.push_back(static_cast<std::uint8_t>(std::stoul(tokens[k], nullptr, 16)));
}

// Fills only the fields that the head line shows. Each sscanf must convert all its values before
// any is stored, so a partly matching group leaves its optionals unset rather than half filled.
void ReadPacketHead(const std::string& line, ListedPacket& packet) {
    // A PID error replaces the normal layout, so the name is whatever precedes the marker and the
    // other fields stay absent. The marker is 21 characters long, which is where the hex byte
    // starts.
    const std::size_t error = line.find("PID: !! PID-ERROR !! ");
    if (error != std::string::npos) {
        packet.name = TrimLeft(line.substr(0, error));
        packet.pidError =
            static_cast<std::uint8_t>(std::stoul(line.substr(error + 21), nullptr, 16));
        return;
    }
    const std::string text = TrimLeft(line);
    packet.name            = text.substr(0, text.find(' '));
    unsigned a = 0, b = 0, c = 0;
    if (const std::size_t at = text.find("A:");
        at != std::string::npos &&
        std::sscanf(text.c_str() + at, "A:%X  EP:%X  CRC5:%X", &a, &b, &c) == 3) {
        packet.address  = a;
        packet.endpoint = b;
        packet.crc5     = c;
    }
    if (const std::size_t at = text.find("Frame:");
        at != std::string::npos &&
        std::sscanf(text.c_str() + at, "Frame: %X  CRC5:%X", &a, &b) == 2) {
        packet.frame   = a;
        packet.sofCrc5 = b;
    }
    if (const std::size_t at = text.find("DATA-Length:");
        at != std::string::npos &&
        std::sscanf(text.c_str() + at, "DATA-Length: 0x%X  CRC16:%X", &a, &b) == 2) {
        packet.dataLength = static_cast<std::int32_t>(a);
        packet.crc16      = b;
        // Neither mark leaves crcOk unset, which keeps "no verdict listed" apart from a failed
        // check. The search starts at the length field, so earlier text cannot match.
        if (text.find("  OK", at) != std::string::npos)
            packet.crcOk = true;
        if (text.find("  FAIL(", at) != std::string::npos)
            packet.crcOk = false;
    }
}

// Groups listing lines into descriptors. A line whose first token has no '=' opens a new one, and
// later name=value lines add to it until the next heading.
std::vector<ListedDescriptor> ReadDescriptors(const std::vector<std::string>& lines) {
    std::vector<ListedDescriptor> descriptors;
    for (const std::string& raw : lines) {
        const std::string line = TrimLeft(raw);
        if (line.empty() || line == "no response data")
            continue;
        const std::vector<std::string> tokens = Tokens(line);
        // "R:len=" contains '=' but still starts a group, so it needs its own test. For "R:len=8"
        // the heading becomes "R:len" and the field loop below stores len=8, with the "R:" prefix
        // removed.
        const bool                     opensGroup =
            tokens.front().find('=') == std::string::npos || tokens.front().rfind("R:len=", 0) == 0;
        if (opensGroup || descriptors.empty()) {
            ListedDescriptor d;
            d.heading = tokens.front().rfind("R:len=", 0) == 0 ? "R:len" : tokens.front();
            // STRING lines are finished here and skip the field loop, because quoted text may
            // itself contain spaces and '=' that would be split into false fields.
            if (d.heading == "STRING") {
                const std::string rest = line.substr(7);
                if (rest.rfind("Language IDs:", 0) == 0) {
                    for (const std::string& id : Tokens(rest.substr(13)))
                        d.languageIds.push_back(
                            static_cast<std::uint32_t>(std::stoul(id, nullptr, 16)));
                } else if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
                    d.text = DecodeUtf8(rest.substr(1, rest.size() - 2));
                }
                descriptors.push_back(std::move(d));
                continue;
            }
            descriptors.push_back(std::move(d));
        }
        // A heading line reaches this point too, so name=value tokens behind the heading are kept.
        // Tokens without '=' or without a name before it are dropped, while duplicates are kept in
        // listing order.
        ListedDescriptor& d = descriptors.back();
        for (const std::string& token : tokens) {
            std::string       field = token.rfind("R:", 0) == 0 ? token.substr(2) : token;
            const std::size_t eq    = field.find('=');
            if (eq == std::string::npos || eq == 0)
                continue;
            d.fields.emplace_back(field.substr(0, eq), field.substr(eq + 1));
        }
    }
    return descriptors;
}

// Starts at the highest byte and shifts down to the lowest: bytes 40 01 with width 2 give 0x01,
// then 0x0140, which is 320. Reading past the end throws through at().
std::uint64_t ReadLe(const std::vector<std::uint8_t>& bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int k = width - 1; k >= 0; --k)
        value = value << 8 | bytes.at(at + static_cast<std::size_t>(k));
    return value;
}

}  // namespace

std::u32string DecodeUtf8(const std::string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c     = static_cast<unsigned char>(text[i++]);
        // The lead byte tells how many continuation bytes follow, and the mask 0x3F >> extra keeps
        // its payload bits. For C3 A9, extra is 1 and the mask 0x1F leaves 3; adding the low six
        // bits of A9 gives 3 << 6 | 0x29 = 0xE9. Text that ends inside a sequence still yields the
        // bits gathered so far.
        unsigned       extra = c < 0x80 ? 0u : c < 0xE0 ? 1u : c < 0xF0 ? 2u : 3u;
        char32_t       cp    = extra == 0 ? c : c & (0x3Fu >> extra);
        for (; extra > 0 && i < text.size(); --extra)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3Fu);
        out.push_back(cp);
    }
    return out;
}

// Stops at the first line that fails, names it in *error and returns what was read before it.
// *error is not touched on success, so the caller has to clear it beforehand to tell the two
// apart.
PluginListing ReadPluginListing(const std::string& jsonl, std::string* error) {
    PluginListing      listing;
    std::istringstream in(jsonl);
    int                number = 0;
    try {
        for (std::string text; std::getline(in, text);) {
            // Counted before the blank-line test, so that the number in an error message matches
            // the position in the text.
            ++number;
            if (text.empty())
                continue;
            const nlohmann::json entry = nlohmann::json::parse(text);
            if (entry.contains("kind")) {
                listing.hostObjects.push_back(text);
                continue;
            }
            const int                       layer  = entry.at("layer").get<int>();
            const std::vector<std::uint8_t> record = FromHex(entry.at("record").get<std::string>());
            const std::vector<std::string>  lines =
                entry.at("lines").get<std::vector<std::string>>();
            if (layer == 2) {
                if (record.size() != 32)
                    throw std::runtime_error("a layer-2 record is not 32 bytes");
                const std::uint8_t flags = record.at(8);
                // Bit 0 marks a head record, which opens a packet. Its first listing line holds
                // the name and fields, and the second, if present, the start of the dump.
                if (flags & 1) {
                    ListedPacket packet;
                    packet.time  = entry.at("time").get<std::uint64_t>();
                    packet.index = entry.at("index").get<std::int32_t>();
                    packet.pid   = record.at(9);
                    ReadPacketHead(lines.at(0), packet);
                    if (lines.size() > 1)
                        ReadDumpLine(lines[1], packet.dump);
                    listing.packets.push_back(std::move(packet));
                }
                // Bit 2 marks a record whose last listing line is dump data for the packet opened
                // last. With no packet open yet there is nothing to extend, and the record is
                // ignored.
                if ((flags & 4) && !listing.packets.empty()) {
                    ReadDumpLine(lines.at(lines.size() - 1), listing.packets.back().dump);
                }
                if (!listing.packets.empty())
                    ++listing.packets.back().records;
            } else if (layer == 3) {
                ListedTransfer t;
                t.time                           = entry.at("time").get<std::uint64_t>();
                t.flags                          = record.at(8);
                t.pid                            = record.at(9);
                const std::size_t setupLength    = record.at(10);
                const std::size_t responseLength = ReadLe(record, 28, 2);
                // Must come before the pointer reads below, which have no bounds check of their
                // own. The at() calls above already throw for a record too short for them.
                if (record.size() != 544)
                    throw std::runtime_error("a layer-3 record is not 544 bytes");
                const std::uint8_t* bytes = record.data();
                // The length byte is capped at the 15 bytes from offset 11, as the response length
                // is at the 512 bytes from offset 30. An oversized length therefore cannot run
                // into neighbouring fields.
                t.setup.assign(bytes + 11, bytes + 11 + std::min<std::size_t>(setupLength, 15));
                t.response.assign(bytes + 30,
                                  bytes + 30 + std::min<std::size_t>(responseLength, 512));
                t.request = lines.at(0);
                t.lines.assign(lines.begin() + 1, lines.end());
                // 0x2D is the SETUP PID; the continuation lines of other transfers stay as plain
                // text in t.lines.
                if (t.pid == 0x2D)
                    t.descriptors = ReadDescriptors(t.lines);
                listing.transfers.push_back(std::move(t));
            }
        }
    } catch (const std::exception& e) {
        *error = "jsonl line " + std::to_string(number) + ": " + e.what();
    }
    return listing;
}

// Tries each request form in turn and returns an empty map when none matches. "GET_DESCRIPTOR
// STRING, idx=2, lang=0409, len=255" gives bRequest 6, DescriptorType 3, DescriptorIndex 2, wIndex
// 0x409, wLength 255 and bmRequestType 0x80.
std::map<std::string, std::uint32_t> ListedRequestFields(const std::string& line) {
    std::map<std::string, std::uint32_t> f;
    unsigned                             a = 0, b = 0, c = 0, d = 0;
    char                                 word[64] = {};
    char                                 type[64] = {};
    std::optional<std::uint32_t>         expected;
    if (std::sscanf(line.c_str(), "CLEAR_FEATURE 0x%X %63s", &a, word) == 2) {
        f["bRequest"]               = 1;
        f["wValue"]                 = a;
        const std::string recipient = word;
        if (recipient == "Zero")
            f["bmRequestType"] = 0;
        if (recipient == "Interface")
            f["bmRequestType"] = 1;
        if (recipient == "Endpoint")
            f["bmRequestType"] = 2;
        // An explicit value in the line overrides the one derived from the recipient word. The
        // prefix is 25 characters long, so the hex digits start right after it.
        if (const std::size_t at = line.find("Unknown (bmRequestType=0x"); at != std::string::npos)
            f["bmRequestType"] =
                static_cast<std::uint32_t>(std::stoul(line.substr(at + 25), nullptr, 16));
        return f;
    }
    if (std::sscanf(line.c_str(), "UNKNOWN_COMMAND bmRequestType=0x%X bRequest=0x%X", &a, &b) ==
        2) {
        f["bmRequestType"] = a;
        f["bRequest"]      = b;
        return f;
    }
    if (std::sscanf(line.c_str(), "SET_ADDRESS %u", &a) == 1) {
        f["bRequest"] = 5, f["wValue"] = a, expected = 0x00;
    } else if (std::sscanf(line.c_str(), "SET_CONFIGURATION %u", &a) == 1) {
        f["bRequest"] = 9, f["wValue"] = a, expected = 0x00;
    } else if (std::sscanf(line.c_str(), "SET_INTERFACE alt=%u interface=%u", &a, &b) == 2) {
        f["bRequest"] = 11, f["wValue"] = a, f["wIndex"] = b, expected = 0x01;
    } else if (std::sscanf(line.c_str(), "GET_DESCRIPTOR %63[^,], idx=%u, lang=%4X, len=%u", type,
                           &a, &c, &d) == 4) {
        static const char* const NAMES[] = {
            "UNKNOWN",        "DEVICE",   "CONFIGURATION",    "STRING",
            "INTERFACE",      "ENDPOINT", "DEVICE_QUALIFIER", "OTHER_SPEED_CONFIGURATION",
            "INTERFACE_POWER"};
        f["bRequest"]        = 6;
        f["DescriptorIndex"] = a;
        f["wIndex"]          = c;
        f["wLength"]         = d;
        // The position in NAMES is the descriptor type number, so the order of the table must not
        // change. A name outside the table leaves DescriptorType absent.
        for (std::uint32_t t = 0; t < 9; ++t)
            if (std::string(type) == NAMES[t])
                f["DescriptorType"] = t;  // 0 stands for UNKNOWN
        expected = 0x80;
    } else {
        return f;
    }
    // A bmRequestType printed in the line wins over the usual value for that request. The usual
    // value is an optional because 0x00 is a real value, and the test below asks only whether one
    // was set.
    if (const std::size_t at = line.find(" ??? (bmRequestType=0x"); at != std::string::npos) {
        f["bmRequestType"] =
            static_cast<std::uint32_t>(std::stoul(line.substr(at + 22), nullptr, 16));
    } else if (expected) {
        f["bmRequestType"] = *expected;
    }
    return f;
}
