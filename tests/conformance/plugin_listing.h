// What the plug-in reports, read back from `utmihost decode --format jsonl`: the layer-2 packets
// with the fields that their listing shows, and the layer-3 records with the request and the
// descriptor fields of their listing. The records' bytes come along, so that the test can tell
// which packet layer 3 took as an answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct ListedPacket {
    std::uint64_t                time  = 0;
    std::int32_t                 index = 0;  // of its head record in the layer-2 array
    std::uint8_t                 pid   = 0;  // from the record
    std::string                  name;       // the PID name as listed ("idle" for no PID)
    std::optional<std::uint8_t>  pidError;   // the byte of "PID: !! PID-ERROR !! %02X"
    std::optional<std::uint32_t> address, endpoint, crc5;  // token fields
    std::optional<std::uint32_t> frame, sofCrc5;           // start-of-frame fields
    std::optional<std::int32_t>  dataLength;               // "DATA-Length", CRC bytes left out
    std::optional<std::uint32_t> crc16;                    // as received
    std::optional<bool>          crcOk;
    std::vector<std::uint8_t>    dump;  // the hex dump lines of the head and its continuations
    int                          records = 0;  // head plus continuation records
};

// One descriptor of a GET_DESCRIPTOR answer as listed: its heading and its name=value fields,
// and for STRING the text or the language IDs.
struct ListedDescriptor {
    std::string heading;  // DEVICE, CONFIGURATION, ..., "R:len"
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::u32string>                    text;  // STRING with an index: the characters
    std::vector<std::uint32_t>                       languageIds;
};

struct ListedTransfer {
    std::uint64_t                 time  = 0;
    std::uint8_t                  pid   = 0;
    std::uint8_t                  flags = 0;
    std::vector<std::uint8_t>     setup;     // setupLength bytes
    std::vector<std::uint8_t>     response;  // responseLength bytes
    std::string                   request;   // the entry's first line
    std::vector<std::string>      lines;     // the continuation lines
    std::vector<ListedDescriptor> descriptors;
};

struct PluginListing {
    std::vector<ListedPacket>   packets;
    std::vector<ListedTransfer> transfers;
    std::vector<std::string>    hostObjects;  // utmihost's own views: objects with "kind"
};

// UTF-8 text as code points. The listing's bytes come through jsonl as Latin-1 code points.
std::u32string DecodeUtf8(const std::string& text);

// Reads the jsonl text; an error text in *error when it does not parse.
PluginListing ReadPluginListing(const std::string& jsonl, std::string* error);

// The request fields that a request line shows, by their USB 2.0 names: bmRequestType,
// bRequest, wValue, wIndex, wLength, and for GET_DESCRIPTOR the descriptor type and index
// (DescriptorType, DescriptorIndex). A field that the line does not show is absent.
std::map<std::string, std::uint32_t> ListedRequestFields(const std::string& line);
