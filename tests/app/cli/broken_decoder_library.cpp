// A plug-in that registers like ours but whose decoders break the interface's rules: each
// returns -7, which is neither a count nor PROTO_OUTPUT_FULL nor PROTO_STOPPED.
#include "host/proto_host.h"
#include "host/signals.h"

namespace {

std::int32_t PROTO_CALL Broken(PROTO_Host*, void*, std::int32_t, const void*, std::int32_t) {
    return -7;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t PROTO_CALL
PROTO_Interface(PROTO_Host* host, std::int32_t) {
    for (const char* name : SIGNAL_NAMES) host->RegisterSignal(host, 0, name, 256);
    for (std::int32_t layer = 1; layer <= 3; ++layer)
        host->RegisterDecoder(host, Broken, 0, 32, layer);
    host->SetTopLayer(host, 3);
    return 1;
}
