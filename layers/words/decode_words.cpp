// Layer 1 decoder. RXVAL qualifies each received word on the 16-bit UTMI receive path; RXACT
// falling marks the end of a packet; the PID marker flags the word whose low byte is the PID.
// RXERR, the line state and TXRDY are declared but never read here.
#include <cstring>

#include "host/signals.h"
#include "layers/words/pid_names.h"
#include "layers/words/words.h"

namespace {

void WriteWord(WordRecord& record, const std::uint8_t* time, std::uint8_t kind, std::uint8_t wide,
               std::uint16_t word) {
    std::memcpy(record.time, time, sizeof record.time);
    record.kind = kind;
    record.wide = wide;
    record.word = word;
}

}  // namespace

std::int32_t DecodeWords(PROTO_Host* host, WordRecord* out, std::int32_t outCapacity,
                         const void* /*in*/, std::int32_t inCount) {
    std::int32_t j            = 0;      // records written
    std::int32_t prevRxact    = 1;      // RXACT of the previous sample; a call may start mid-packet
    bool         inDataPacket = false;  // the last PID word of this call carried a data PID

    std::uint8_t time[PROTO_TIME_BYTES];
    std::int32_t values[PROTO_SIGNAL_COUNT];
    for (std::int32_t i = 0; i < inCount; ++i) {
        host->GetSample(host, i, time, values);
        if (j >= outCapacity) return PROTO_OUTPUT_FULL;
        if ((i & PROTO_ABORT_POLL_MASK) == 0 && host->CheckAbort(host) != 0) return PROTO_STOPPED;

        std::uint32_t assembled = 0;
        for (int k = 0; k < 16; ++k) {
            assembled |= static_cast<std::uint32_t>(values[SIGNAL_DAT00 + k]) << k;
        }
        const auto word  = static_cast<std::uint16_t>(assembled);
        const auto wide  = static_cast<std::uint8_t>(values[SIGNAL_VALIDH]);
        const auto rxact = values[SIGNAL_RXACT];

        if (prevRxact == 1 && rxact == 0) {
            WriteWord(out[j], time, WORD_END, wide, word);
            ++j;
        }
        if (values[SIGNAL_RXVAL] == 1) {
            std::uint8_t kind;
            if (values[SIGNAL_PID] != 0) {
                kind         = WORD_PID;
                inDataPacket = IsDataPid(static_cast<std::uint8_t>(word));
            } else {
                kind = inDataPacket ? WORD_DATA : WORD_OTHER;
            }
            // Only reachable when this sample's end-of-packet mark took the last place.
            if (j >= outCapacity) return PROTO_OUTPUT_FULL;
            WriteWord(out[j], time, kind, wide, word);
            ++j;
        }
        prevRxact = rxact;
    }
    return j;
}
