// Registration with the host: which signals a sample carries, in which order, and which decoder,
// display and label serve each layer. The host keeps the registrations; the plug-in keeps nothing.
#include "plugin/entry.h"

#include "host/signals.h"
#include "layers/packets/packets.h"
#include "layers/transfers/transfers.h"
#include "layers/words/words.h"

namespace {

// The host calls through the generic function types; these adapters give each layer's typed
// function that signature with the boundary's calling convention.
template <typename Out, typename In,
          std::int32_t (*Decode)(PROTO_Host*, Out*, std::int32_t, const In*, std::int32_t)>
std::int32_t PROTO_CALL DecoderEntry(PROTO_Host* host, void* out, std::int32_t outCapacity,
                                     const void* in, std::int32_t inCount) {
    return Decode(host, static_cast<Out*>(out), outCapacity, static_cast<const In*>(in), inCount);
}

template <typename Record, void (*Show)(PROTO_Host*, const Record*)>
void PROTO_CALL DisplayEntry(PROTO_Host* host, const void* record) {
    Show(host, static_cast<const Record*>(record));
}

template <typename Record, const char* (*Label)(PROTO_Host*, const Record*)>
const char* PROTO_CALL LabelEntry(PROTO_Host* host, const void* record) {
    return Label(host, static_cast<const Record*>(record));
}

constexpr int LAYER_WORDS     = 1;
constexpr int LAYER_PACKETS   = 2;
constexpr int LAYER_TRANSFERS = 3;
constexpr int SIGNAL_WIDTH    = 256;  // the host's second signal argument, the same for all 24

}  // namespace

std::int32_t RegisterProtocol(PROTO_Host* host) {
    const std::int32_t zero = 0;  // the host's argument before each record size or layer number
    for (const char* name : SIGNAL_NAMES) host->RegisterSignal(host, 0, name, SIGNAL_WIDTH);

    host->RegisterDecoder(host, DecoderEntry<WordRecord, void, DecodeWords>, zero,
                          sizeof(WordRecord), LAYER_WORDS);
    host->RegisterDisplay(host, DisplayEntry<WordRecord, ShowWord>, zero, LAYER_WORDS);
    host->RegisterDecoder(host, DecoderEntry<PacketRecord, WordRecord, DecodePackets>, zero,
                          sizeof(PacketRecord), LAYER_PACKETS);
    host->RegisterDisplay(host, DisplayEntry<PacketRecord, ShowPacket>, zero, LAYER_PACKETS);
    host->RegisterDecoder(host, DecoderEntry<TransferRecord, PacketRecord, DecodeTransfers>, zero,
                          sizeof(TransferRecord), LAYER_TRANSFERS);
    host->RegisterDisplay(host, DisplayEntry<TransferRecord, ShowTransfer>, zero, LAYER_TRANSFERS);
    host->RegisterLabel(host, LabelEntry<WordRecord, LabelWord>, zero, LAYER_WORDS);
    host->SetTopLayer(host, LAYER_TRANSFERS);
    return 1;
}

extern "C" PROTO_EXPORT std::int32_t PROTO_CALL PROTO_Interface(PROTO_Host* host,
                                                                std::int32_t /*unused*/) {
    if (host->version >= PROTO_INTERFACE_VERSION)
        host->pluginVersion = PROTO_INTERFACE_VERSION;
    return RegisterProtocol(host);
}
