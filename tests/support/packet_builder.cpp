#include "tests/support/packet_builder.h"

#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string>

#include "app/driver/plugin_host.h"
#include "layers/packets/packets.h"
#include "tests/support/word_builder.h"
#include "usb/pid.h"

namespace {

[[noreturn]] void Fail(std::string_view what, std::string_view text) {
    throw std::invalid_argument("packet script: " + std::string(what) + " in '" +
                                std::string(text) + "'");
}

struct Named {
    std::string_view name;
    std::uint8_t     pid;
};

constexpr Named TOKENS[] = {
    {"SETUP", PID_SETUP}, {"IN", PID_IN}, {"OUT", PID_OUT}, {"PING", PID_PING}};
constexpr Named DATA[] = {
    {"DATA0", PID_DATA0}, {"DATA1", PID_DATA1}, {"DATA2", PID_DATA2}, {"MDATA", PID_MDATA}};
constexpr Named HANDSHAKES[] = {{"ACK", PID_ACK},    {"NAK", PID_NAK}, {"STALL", PID_STALL},
                                {"NYET", PID_NYET},  {"ERR", PID_PRE}, {"SPLIT", PID_SPLIT},
                                {"RESVD", PID_RESVD}};

template <std::size_t N>
const Named* Find(const Named (&table)[N], std::string_view name) {
    for (const Named& n : table) {
        if (n.name == name)
            return &n;
    }
    return nullptr;
}

unsigned ParseNumber(std::string_view text, std::string_view item, int base = 10) {
    if (text.empty())
        Fail("missing number", item);
    unsigned value = 0;
    for (char ch : text) {
        const int digit = std::isdigit(static_cast<unsigned char>(ch))
                              ? ch - '0'
                              : (base == 16 && std::isxdigit(static_cast<unsigned char>(ch))
                                     ? std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10
                                     : -1);
        if (digit < 0)
            Fail("bad number '" + std::string(text) + "'", item);
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        if (value > 0xFFFFFF)
            Fail("number too large", item);
    }
    return value;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// "(n)" or "(n: b0 b1 ...)": n bytes, the listed ones or the line's pattern for packet p.
std::vector<std::uint8_t> ParseBytes(std::string_view args, std::size_t p, std::string_view item) {
    const std::size_t colon = args.find(':');
    const unsigned    n     = ParseNumber(Trim(args.substr(0, colon)), item);
    if (colon == std::string_view::npos)
        return ScriptPayload(n, p);
    std::vector<std::uint8_t> bytes;
    std::string_view          rest = args.substr(colon + 1);
    while (!(rest = Trim(rest)).empty()) {
        const std::size_t end  = rest.find(' ');
        const unsigned    byte = ParseNumber(rest.substr(0, end), item, 16);
        if (byte > 0xFF)
            Fail("byte above ff", item);
        bytes.push_back(static_cast<std::uint8_t>(byte));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (bytes.size() != n)
        Fail("byte count differs from the length given", item);
    return bytes;
}

ScriptPacket ParseItem(std::string_view item, std::size_t p) {
    std::string_view name = item;
    std::string_view args;
    bool             hasArgs = false;
    bool             damaged = false;
    if (!name.empty() && name.back() == '!') {
        damaged = true;
        name.remove_suffix(1);
    }
    if (const std::size_t open = name.find('('); open != std::string_view::npos) {
        if (name.back() != ')')
            Fail("unclosed '('", item);
        args    = name.substr(open + 1, name.size() - open - 2);
        name    = name.substr(0, open);
        hasArgs = true;
    }

    ScriptPacket packet;
    if (const Named* token = Find(TOKENS, name)) {
        packet.pid        = token->pid;
        unsigned address  = 0;
        unsigned endpoint = 0;
        if (hasArgs) {
            const std::size_t comma = args.find(',');
            if (comma == std::string_view::npos)
                Fail("token needs (address,endpoint)", item);
            address  = ParseNumber(Trim(args.substr(0, comma)), item);
            endpoint = ParseNumber(Trim(args.substr(comma + 1)), item);
            if (address > 127 || endpoint > 15)
                Fail("address or endpoint out of range", item);
        }
        packet.bytes = TokenBytes(address, endpoint);
    } else if (name == "SOF") {
        packet.pid   = PID_SOF;
        packet.bytes = SofBytes(hasArgs ? ParseNumber(Trim(args), item) : 0);
    } else if (const Named* data = Find(DATA, name)) {
        if (!hasArgs)
            Fail("data packet needs (n) or (n: bytes)", item);
        packet.pid   = data->pid;
        packet.bytes = WithCrc16(ParseBytes(args, p, item));
        if (damaged)
            packet.bytes[packet.bytes.size() - 2] ^= 0xFF;
    } else if (const Named* handshake = Find(HANDSHAKES, name)) {
        if (hasArgs)
            Fail("handshake takes no bytes", item);
        packet.pid = handshake->pid;
    } else if (name.size() == 4 && name.substr(0, 2) == "0x") {
        packet.pid = static_cast<std::uint8_t>(ParseNumber(name.substr(2), item, 16));
        if (hasArgs)
            packet.bytes = ParseBytes(args, p, item);
    } else {
        Fail("unknown packet", item);
    }
    if (damaged && !IsDataPid(packet.pid))
        Fail("'!' only after a data packet", item);
    return packet;
}

}  // namespace

std::uint8_t ScriptPayloadByte(std::size_t k, std::size_t p) {
    return static_cast<std::uint8_t>(0x35 * p + k + 1);
}

std::vector<std::uint8_t> ScriptPayload(std::size_t n, std::size_t p) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t k = 0; k < n; ++k) bytes[k] = ScriptPayloadByte(k, p);
    return bytes;
}

std::vector<ScriptPacket> ParsePacketScript(std::string_view line, std::uint64_t firstTime) {
    std::vector<ScriptPacket> packets;
    std::uint64_t             time = firstTime;
    std::string_view          rest = line;
    while (!(rest = Trim(rest)).empty()) {
        // An item ends at the first blank outside parentheses.
        std::size_t end   = 0;
        int         depth = 0;
        while (end < rest.size() && (depth > 0 || rest[end] != ' ')) {
            if (rest[end] == '(')
                ++depth;
            if (rest[end] == ')')
                --depth;
            ++end;
        }
        ScriptPacket packet = ParseItem(rest.substr(0, end), packets.size());
        packet.time         = time;
        // One time step per word (the PID word carries the first byte), one for the end mark,
        // and a gap.
        time += packet.bytes.size() / 2 + 1 + 1 + 16;
        packets.push_back(std::move(packet));
        rest.remove_prefix(end);
    }
    return packets;
}

std::vector<WordRecord> ScriptWords(const std::vector<ScriptPacket>& packets) {
    std::vector<WordRecord> words;
    for (const ScriptPacket& p : packets) {
        const std::vector<WordRecord> w = PacketWords(p.pid, p.bytes, {}, p.time);
        words.insert(words.end(), w.begin(), w.end());
    }
    return words;
}

std::vector<Sample> ScriptSamples(const std::vector<ScriptPacket>& packets) {
    std::vector<Sample> samples;
    for (const ScriptPacket& p : packets) {
        const std::vector<Sample> s = PacketSamples(p.pid, p.bytes, {}, p.time);
        samples.insert(samples.end(), s.begin(), s.end());
    }
    return samples;
}

std::vector<std::uint8_t> PacketArray::Payload(std::size_t p) const {
    const std::vector<std::uint8_t>& bytes = packets.at(p).bytes;
    const std::size_t                n     = bytes.size() >= 2 ? bytes.size() - 2 : 0;
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)};
}

PacketArray BuildPackets(std::string_view line, std::uint64_t firstTime) {
    PacketArray array;
    array.packets                       = ParsePacketScript(line, firstTime);
    const std::vector<WordRecord> words = ScriptWords(array.packets);

    PluginHost host;  // never asks to stop
    array.records.resize(words.size());
    const std::int32_t n =
        DecodePackets(host.record(), array.records.data(), static_cast<std::int32_t>(words.size()),
                      words.data(), static_cast<std::int32_t>(words.size()));
    if (n < 0)
        throw std::logic_error("layer 2 failed on a packet script");
    array.records.resize(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
        if (array.records[static_cast<std::size_t>(i)].flags == PACKET_HEAD)
            array.heads.push_back(i);
    }
    if (array.heads.size() != array.packets.size()) {
        throw std::logic_error("layer 2 made a different number of packets than the script has");
    }
    return array;
}

PacketRecord MakePacketRecord(std::uint8_t pid, const std::vector<std::uint8_t>& bytes,
                              std::uint16_t length, std::uint64_t time) {
    PacketRecord r{};
    for (int k = 0; k < 8; ++k) r.time[k] = static_cast<std::uint8_t>(time >> (8 * k));
    r.flags = PACKET_HEAD;
    r.pid   = pid;
    for (std::size_t k = 0; k < bytes.size() && k < 8; ++k) r.bytes[k] = bytes[k];
    r.lastIndex =
        static_cast<std::uint8_t>(bytes.empty() ? 0 : (bytes.size() > 8 ? 7 : bytes.size() - 1));
    r.length = length;
    return r;
}

std::uint64_t RecordTime(const std::uint8_t (&time)[8]) {
    std::uint64_t t = 0;
    for (int k = 7; k >= 0; --k) t = (t << 8) | time[k];
    return t;
}
