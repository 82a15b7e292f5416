// Layer 1: samples of the receive interface become receive words.
#pragma once

#include <cstdint>

#include "host/proto_host.h"
#include "layers/words/word_record.h"

// Reads inCount samples through GetSample and writes one WordRecord per received word (RXVAL at 1)
// and one WORD_END each time RXACT falls. `in` is not used. Returns the count written,
// PROTO_OUTPUT_FULL or PROTO_STOPPED; writes nothing outside out[0..outCapacity-1].
std::int32_t DecodeWords(PROTO_Host* host, WordRecord* out, std::int32_t outCapacity,
                         const void* in, std::int32_t inCount);

// Prints the word in hex, ending in column 19; an end-of-packet mark prints nothing.
void ShowWord(PROTO_Host* host, const WordRecord* record);

// The PID name of a PID word, "DATA" for a data-packet word, "idle" for everything else.
const char* LabelWord(PROTO_Host* host, const WordRecord* record);
