// A small host for the fuzz targets. It registers the plug-in through its entry point, as the
// host application does, serves layer-1 samples from an array, answers CheckAbort from a script
// and checks every call the plug-in makes against the host interface's contract: GetSample only
// for indexes 0..inCount-1 of the current call, one after the other; CheckAbort only at inputs
// whose index is a multiple of 4096; Print and PrintCode only inside a display call, codes 30 and
// 32 only. A breach aborts the process, so the fuzzer keeps the input that caused it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "host/proto_host.h"

// Stops the run with a message when a contract check fails; used by the harnesses too.
[[noreturn]] void FuzzFail(const char* what);
inline void Require(bool ok, const char* what) {
    if (!ok) FuzzFail(what);
}

// Reads the 8-byte little-endian time stamp at p.
std::uint64_t ReadTime(const void* p);
void          WriteTime(void* p, std::uint64_t time);

class FuzzHost {
public:
    FuzzHost();
    FuzzHost(const FuzzHost&)            = delete;
    FuzzHost& operator=(const FuzzHost&) = delete;

    // Samples for layer 1: bit i of each word is the value of registered signal i. The sample's
    // time stamp is its index, so a record's time tells which sample began it.
    void SetSamples(const std::uint32_t* bits, std::int32_t count) {
        sampleBits_  = bits;
        sampleCount_ = count;
    }

    struct Outcome {
        std::int32_t              result = 0;
        std::int32_t              polls  = 0;
        std::vector<std::uint8_t> records;  // out[0..max(capacity,0)-1] after the call
    };
    // Calls the registered decoder of layer with an output array of capacity records, surrounded
    // by guard bytes that must survive the call. abortAtPoll: the poll (counted from 0) at which
    // CheckAbort answers nonzero, or -1 for never.
    Outcome Decode(int layer, std::int32_t capacity, const void* in, std::int32_t inCount,
                   std::int32_t abortAtPoll = -1);

    // Calls the registered display (and, for layer 1, the label) on one record, copied into a
    // heap block of exactly the record's size so that a read past it is caught.
    void Display(int layer, const void* record);

    std::int32_t recordSize(int layer) const {
        return recordSizes_[layer];
    }

private:
    struct Binding {
        PROTO_Host record;  // first member: the plug-in's pointer is the Binding's address
        FuzzHost*  self;
    };
    static FuzzHost& From(PROTO_Host* host) {
        return *reinterpret_cast<Binding*>(host)->self;
    }

    static std::int32_t PROTO_CALL OnSetTopLayer(PROTO_Host*, std::int32_t);
    static std::int32_t PROTO_CALL OnRegisterSignal(PROTO_Host*, std::int32_t, const char*,
                                                    std::int32_t);
    static std::int32_t PROTO_CALL OnCheckAbort(PROTO_Host*);
    static std::int32_t PROTO_CALL OnGetSample(PROTO_Host*, std::int32_t, std::uint8_t*,
                                               std::int32_t*);
    static std::int32_t PROTO_CALL OnPrint(PROTO_Host*, const char*, va_list);
    static std::int32_t PROTO_CALL OnPrintCode(PROTO_Host*, std::int32_t);
    static std::int32_t PROTO_CALL OnRegisterDecoder(PROTO_Host*, PROTO_Decoder, std::int32_t,
                                                     std::int32_t, std::int32_t);
    static std::int32_t PROTO_CALL OnRegisterDisplay(PROTO_Host*, PROTO_Display, std::int32_t,
                                                     std::int32_t);
    static std::int32_t PROTO_CALL OnRegisterLabel(PROTO_Host*, PROTO_Label, std::int32_t,
                                                   std::int32_t);

    Binding       binding_{};
    PROTO_Decoder decoders_[4]    = {};
    PROTO_Display displays_[4]    = {};
    std::int32_t  recordSizes_[4] = {};
    PROTO_Label   label_          = nullptr;
    int           signals_        = 0;

    // The decoder call in progress.
    int                  layer_       = 0;
    std::int32_t         inCount_     = 0;
    const std::uint32_t* sampleBits_  = nullptr;
    std::int32_t         sampleCount_ = 0;
    std::int32_t         lastSample_  = -1;
    std::int32_t         polls_       = 0;
    std::int32_t         abortAtPoll_ = -1;

    // The display call in progress.
    bool        displaying_ = false;
    std::size_t printed_    = 0;
};
