// Layer 1 decoder. RXVAL qualifies each received word on the 16-bit UTMI receive path; RXACT
// falling marks the end of a packet; the PID marker flags the word whose low byte is the PID.
// RXERR, the line state and TXRDY are declared but never read here.
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/signals.h"
#include "layers/words/words.h"
#include "usb/pid.h"

namespace {

void WriteWord(WordRecord& record, const std::uint8_t* time, std::uint8_t kind, std::uint8_t wide,
               std::uint16_t word) {
    std::memcpy(record.time, time, sizeof record.time);
    record.kind = kind;
    record.wide = wide;
    record.word = word;
}

// DAT15..DAT00 from the values GetSample wrote: bit j of the word is the OR, over the data
// lines k <= j, of bit j - k of line k's value (each value shifted left by its line number and
// all sixteen OR-ed, the result cut to 16 bits). Only the low 16 bits of a value can reach the
// word, so with SSE2 the sixteen values are narrowed to 16 bits, multiplied by 2^k (the shift,
// modulo 2^16) and OR-ed in a register: four loads of the values instead of sixteen.
std::uint16_t DataWord(const std::int32_t* dat) {
#if defined(__SSE2__)
    const auto low16 = [](const std::int32_t* v) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
        return _mm_srai_epi32(_mm_slli_epi32(x, 16), 16);  // the low half, sign-extended
    };
    __m128i lines0to7  = _mm_packs_epi32(low16(dat), low16(dat + 4));  // exact: in range
    __m128i lines8to15 = _mm_packs_epi32(low16(dat + 8), low16(dat + 12));
    lines0to7          = _mm_mullo_epi16(lines0to7, _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128));
    lines8to15         = _mm_mullo_epi16(lines8to15,
                                         _mm_setr_epi16(256, 512, 1024, 2048, 4096, 8192, 16384, -32768));
    __m128i x          = _mm_or_si128(lines0to7, lines8to15);
    x                  = _mm_or_si128(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    x                  = _mm_or_si128(x, _mm_shufflelo_epi16(x, _MM_SHUFFLE(1, 0, 3, 2)));
    x                  = _mm_or_si128(x, _mm_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<std::uint16_t>(_mm_cvtsi128_si32(x));
#else
    std::uint32_t assembled = 0;
    for (int k = 0; k < 16; ++k) assembled |= static_cast<std::uint32_t>(dat[k]) << k;
    return static_cast<std::uint16_t>(assembled);
#endif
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
        if (j >= outCapacity)
            return PROTO_OUTPUT_FULL;
        if ((i & PROTO_ABORT_POLL_MASK) == 0 && host->CheckAbort(host) != 0)
            return PROTO_STOPPED;

        const auto rxact    = values[SIGNAL_RXACT];
        const bool endMark  = prevRxact == 1 && rxact == 0;
        const bool received = values[SIGNAL_RXVAL] == 1;
        prevRxact           = rxact;
        // Between packets, most samples write nothing: the word is put together only for those
        // that do.
        if (!endMark && !received)
            continue;

        const std::uint16_t word = DataWord(values + SIGNAL_DAT00);
        const auto          wide = static_cast<std::uint8_t>(values[SIGNAL_VALIDH]);
        if (endMark) {
            WriteWord(out[j], time, WORD_END, wide, word);
            ++j;
        }
        if (received) {
            std::uint8_t kind;
            if (values[SIGNAL_PID] != 0) {
                kind         = WORD_PID;
                inDataPacket = IsDataPid(static_cast<std::uint8_t>(word));
            } else {
                kind = inDataPacket ? WORD_DATA : WORD_OTHER;
            }
            // Only reachable when this sample's end-of-packet mark took the last place.
            if (j >= outCapacity)
                return PROTO_OUTPUT_FULL;
            WriteWord(out[j], time, kind, wide, word);
            ++j;
        }
    }
    return j;
}
