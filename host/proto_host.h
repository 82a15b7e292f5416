// The binary interface between a logic-analyzer host application and this decoder plug-in.
// The host owns one PROTO_Host record and passes it first to every function it calls here; the
// plug-in reaches the host only through the record's function fields and never keeps the record.
// Everything that crosses the library boundary is cdecl: arguments on the stack, last pushed first,
// the caller removes them. This header is shared by the plug-in, its tests and utmihost.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(_WIN32)
#define PROTO_CALL __cdecl
#define PROTO_EXPORT __declspec(dllexport)
#else
#define PROTO_CALL
#define PROTO_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

struct PROTO_Host;

// A layer's decoder: fills out[0..outCapacity-1] with records of the registered size from the
// inCount records of the layer below at `in` (layer 1 reads inCount samples through GetSample).
// Returns the count written, PROTO_OUTPUT_FULL or PROTO_STOPPED. Keeps nothing between calls.
typedef std::int32_t(PROTO_CALL* PROTO_Decoder)(PROTO_Host* host, void* out,
                                                std::int32_t outCapacity, const void* in,
                                                std::int32_t inCount);
// A layer's display: prints one record through Print and PrintCode.
typedef void(PROTO_CALL* PROTO_Display)(PROTO_Host* host, const void* record);
// Layer 1's label: a constant text per record, valid while the library is loaded.
typedef const char*(PROTO_CALL* PROTO_Label)(PROTO_Host* host, const void* record);

// Twenty fields, field n at byte 4n in the 32-bit library. The plug-in calls fields 3 to 6 and 8
// to 12 only; the others (1, 2, 7 and 13 to 18) are the host's and keep their place. Results of
// host functions are ignored, except that of CheckAbort.
// The table laid out field by field, as the offsets below check.
// clang-format off
struct PROTO_Host {
    std::int32_t version;  // 0: host interface version
    std::int32_t(PROTO_CALL* unused1)(PROTO_Host*, std::int32_t);
    std::int32_t(PROTO_CALL* unused2)(PROTO_Host*, std::int32_t);
    std::int32_t(PROTO_CALL* SetTopLayer)(PROTO_Host*, std::int32_t layer);
    std::int32_t(PROTO_CALL* RegisterSignal)(PROTO_Host*, std::int32_t zero, const char* name,
                                             std::int32_t width256);
    std::int32_t(PROTO_CALL* CheckAbort)(PROTO_Host*);  // nonzero: stop decoding
    // Fills the 8-byte time stamp and the 24 values (each 0 or 1, in registration order) of
    // sample `index` of the current layer-1 decoder call.
    std::int32_t(PROTO_CALL* GetSample)(PROTO_Host*, std::int32_t index, std::uint8_t* time,
                                        std::int32_t* values);
    std::int32_t(PROTO_CALL* unused7)(PROTO_Host*, std::int32_t);
    // printf-style text (d, x, X, c, s; flags -, 0, blank; widths; 32-bit arguments) appended to
    // the entry of the record being displayed.
    std::int32_t(PROTO_CALL* Print)(PROTO_Host*, const char* format, va_list args);
    std::int32_t(PROTO_CALL* PrintCode)(PROTO_Host*, std::int32_t code);
    std::int32_t(PROTO_CALL* RegisterDecoder)(PROTO_Host*, PROTO_Decoder decoder,
                                              std::int32_t zero, std::int32_t recordSize,
                                              std::int32_t layer);
    std::int32_t(PROTO_CALL* RegisterDisplay)(PROTO_Host*, PROTO_Display display,
                                              std::int32_t zero, std::int32_t layer);
    std::int32_t(PROTO_CALL* RegisterLabel)(PROTO_Host*, PROTO_Label label, std::int32_t zero,
                                            std::int32_t layer);
    std::int32_t(PROTO_CALL* unused13)(PROTO_Host*, std::int32_t, std::int32_t, std::int32_t,
                                       std::int32_t, std::int32_t, std::int32_t);
    std::int32_t(PROTO_CALL* unused14)(PROTO_Host*, std::int32_t, std::int32_t, std::int32_t);
    std::int32_t(PROTO_CALL* unused15)(PROTO_Host*, std::int32_t, std::int32_t, std::int32_t);
    // 16 and 17 exist only in hosts of version 2 or later.
    std::int32_t(PROTO_CALL* unused16)(PROTO_Host*, std::int32_t, std::int32_t, std::int32_t);
    std::int32_t(PROTO_CALL* unused17)(PROTO_Host*, std::int32_t, std::int32_t, std::int32_t);
    std::int32_t(PROTO_CALL* unused18)(PROTO_Host*, std::int32_t, std::int32_t, std::int32_t,
                                       std::int32_t);
    std::int32_t pluginVersion;  // 19: written by the plug-in when version >= 2
};

// The only export of the plug-in. The second argument is accepted and never used.
typedef std::int32_t(PROTO_CALL* PROTO_InterfaceFunction)(PROTO_Host* host, std::int32_t unused);

}  // extern "C"

static_assert(std::is_standard_layout_v<PROTO_Host>);
// i686: every field is 4 bytes wide, field n at byte 4n. Elsewhere the natural C layout with
// pointer-sized function fields, pluginVersion right after field 18.
static_assert(sizeof(void*) != 4 || (offsetof(PROTO_Host, SetTopLayer) == 12 &&
                                     offsetof(PROTO_Host, RegisterSignal) == 16 &&
                                     offsetof(PROTO_Host, CheckAbort) == 20 &&
                                     offsetof(PROTO_Host, GetSample) == 24 &&
                                     offsetof(PROTO_Host, Print) == 32 &&
                                     offsetof(PROTO_Host, PrintCode) == 36 &&
                                     offsetof(PROTO_Host, RegisterDecoder) == 40 &&
                                     offsetof(PROTO_Host, RegisterDisplay) == 44 &&
                                     offsetof(PROTO_Host, RegisterLabel) == 48 &&
                                     offsetof(PROTO_Host, unused18) == 72 &&
                                     offsetof(PROTO_Host, pluginVersion) == 76 &&
                                     sizeof(PROTO_Host) == 80));
static_assert(sizeof(void*) != 8 || (offsetof(PROTO_Host, unused1) == 8 &&
                                     offsetof(PROTO_Host, Print) == 64 &&
                                     offsetof(PROTO_Host, unused18) == 144 &&
                                     offsetof(PROTO_Host, pluginVersion) == 152 &&
                                     sizeof(PROTO_Host) == 160));
// clang-format on

// Return values of decoders, the abort poll interval and the listing codes.
inline constexpr std::int32_t PROTO_OUTPUT_FULL       = -1;
inline constexpr std::int32_t PROTO_STOPPED           = -2;
inline constexpr std::int32_t PROTO_ABORT_POLL_MASK   = 0xFFF;  // poll when (index & mask) == 0
inline constexpr std::int32_t PROTO_CODE_CONTINUATION = 30;     // starts a continuation line
inline constexpr std::int32_t PROTO_CODE_SOF          = 32;     // follows a start-of-frame text
inline constexpr std::int32_t PROTO_INTERFACE_VERSION = 2;
inline constexpr int          PROTO_SIGNAL_COUNT      = 24;
inline constexpr int          PROTO_TIME_BYTES        = 8;
