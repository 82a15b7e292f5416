// Listing output helpers shared by every display: one printf-like entry point, so the compiler
// checks each listing format against its arguments, and the two listing codes.
#pragma once

#include <cstdarg>

#include "host/proto_host.h"

[[gnu::format(printf, 2, 3)]] inline void Emit(PROTO_Host* host, const char* format, ...) {
    va_list args;
    va_start(args, format);
    host->Print(host, format, args);
    va_end(args);
}

// Starts a continuation line of the entry being displayed.
inline void EmitContinuation(PROTO_Host* host) {
    host->PrintCode(host, PROTO_CODE_CONTINUATION);
}

// Marks the end of a start-of-frame packet's text.
inline void EmitSofMark(PROTO_Host* host) {
    host->PrintCode(host, PROTO_CODE_SOF);
}
