// The plug-in's entry point and its registration sequence.
#pragma once

#include <cstdint>

#include "host/proto_host.h"

extern "C" {
// Writes pluginVersion 2 when the host speaks version 2 or later, then registers everything.
// Returns 1. The second argument is accepted and never used.
PROTO_EXPORT std::int32_t PROTO_CALL PROTO_Interface(PROTO_Host* host, std::int32_t unused);
}

// The 32 host calls: 24 signals in sample order, decoder and display of layers 1 to 3, the
// layer-1 label, the top layer. Keeps nothing. Returns 1.
std::int32_t RegisterProtocol(PROTO_Host* host);
