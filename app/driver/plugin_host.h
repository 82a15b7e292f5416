// Our side of the host interface: the one PROTO_Host record through which utmihost, the
// benchmarks, the fuzz targets and the tests drive the plug-in, reaching it only through what it
// registered. Its functions take in the registrations, serve layer-1 samples from a source the
// caller installs, answer CheckAbort and turn Print and PrintCode calls into listing entries.
//
// Decode, DisplayInto and Label are the plain path that utmihost takes, with nothing checked on
// the way. DecodeChecked and DisplayChecked are the strict path for the fuzz targets and the
// tests: they call the same registered functions but check every promise the plug-in makes to
// a host (see below), and report a breach to a handler.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/listing/listing_entry.h"
#include "host/proto_host.h"

struct LayerRegistration {
    PROTO_Decoder decoder    = nullptr;
    std::int32_t  recordSize = 0;
    PROTO_Display display    = nullptr;
    PROTO_Label   label      = nullptr;
};

// What one checked decoder call gave: its result, the CheckAbort polls it made, and the output
// array as the call left it.
struct CheckedDecode {
    std::int32_t              result     = 0;
    std::int32_t              polls      = 0;
    std::int32_t              recordSize = 0;
    std::vector<std::uint8_t> bytes;  // out[0..max(capacity, 0)-1]

    std::int32_t capacity() const {
        return recordSize > 0
                   ? static_cast<std::int32_t>(bytes.size() / static_cast<std::size_t>(recordSize))
                   : 0;
    }
    const std::uint8_t* Record(std::int32_t index) const {
        return bytes.data() +
               static_cast<std::size_t>(index) * static_cast<std::size_t>(recordSize);
    }
    // The array as records of the layer's type.
    template <typename Record>
    std::vector<Record> As() const {
        static_assert(std::is_trivially_copyable_v<Record>);
        std::vector<Record> records(bytes.size() / sizeof(Record));
        if (!records.empty()) {
            std::memcpy(static_cast<void*>(records.data()), bytes.data(),
                        records.size() * sizeof(Record));
        }
        return records;
    }
};

class PluginHost {
public:
    using GetSampleFunction = std::int32_t(PROTO_CALL*)(PROTO_Host*, std::int32_t index,
                                                        std::uint8_t* time, std::int32_t* values);
    // Told of every broken promise on the strict path, with what was broken.
    using BreachHandler = void (*)(const char* what);

    // What a checked decoder call finds in its output array where the decoder wrote nothing, and
    // in the guard bytes around it. Not zero, so that a field the decoder reads before it
    // writes it does not pass for cleared.
    static constexpr std::uint8_t UNWRITTEN   = 0x5C;
    static constexpr std::uint8_t GUARD       = 0xA5;
    static constexpr std::size_t  GUARD_BYTES = 64;

    explicit PluginHost(std::int32_t version = PROTO_INTERFACE_VERSION);
    PluginHost(const PluginHost&)            = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    PROTO_Host* record() {
        return &binding_.record;
    }
    // The PluginHost that owns a record handed back by the plug-in. Inline: every GetSample of
    // layer 1 starts here.
    static PluginHost& From(PROTO_Host* host) {
        return *reinterpret_cast<Binding*>(host)->self;
    }

    // Calls the plug-in's entry point with our record and returns what it returned.
    std::int32_t Register(PROTO_InterfaceFunction entry, std::int32_t second = 0);

    // Sample source for layer 1: fn is installed as GetSample itself, so that the plug-in calls
    // it directly; context is for fn to use.
    void  SetSampleSource(GetSampleFunction fn, void* context);
    void* sampleContext() const {
        return sampleContext_;
    }
    // Answers CheckAbort; by default never stops.
    void SetAbort(std::function<std::int32_t()> abort) {
        abort_ = std::move(abort);
    }

    // Registered functions, called as the host application calls them.
    std::int32_t Decode(int layer, void* out, std::int32_t outCapacity, const void* in,
                        std::int32_t inCount);
    ListingEntry Display(int layer, const void* record);
    // The same into an entry that is cleared first, keeping its storage for the next record.
    void        DisplayInto(int layer, const void* record, ListingEntry& entry);
    const char* Label(int layer, const void* record);

    const std::vector<std::string>& signals() const {
        return signals_;
    }
    const LayerRegistration& layer(int n) const {
        return layers_.at(static_cast<std::size_t>(n));
    }
    std::int32_t topLayer() const {
        return topLayer_;
    }
    // Host functions that the plug-in must never call, by field number, each time one was called.
    const std::vector<int>& unexpectedCalls() const {
        return unexpected_;
    }
    std::int32_t abortPolls() const {
        return abortPolls_;
    }
    void NoteUnexpected(int field);

    // ---- The strict path ----------------------------------------------------------------------
    // By default a breach is printed as "contract broken: WHAT" on stderr and aborts the process,
    // so that a fuzzer keeps the input that caused it; a test reports it as a failure instead.
    void SetBreachHandler(BreachHandler handler) {
        breach_ = handler;
    }
    // The default handler.
    [[noreturn]] static void AbortOnBreach(const char* what);
    // Reports a breach unless ok.
    void Require(bool ok, const char* what) const {
        if (!ok)
            breach_(what);
    }
    // The registration a host needs: 24 signals, a decoder with a record size and a display for
    // each of layers 1 to 3, a label for layer 1, top layer 3.
    void CheckRegistration();
    // Calls layer's decoder with an output array of capacity records between guard bytes, in a
    // block of exactly that size so that AddressSanitizer sees a write past the far guard too.
    // Higher layers get a copy of in[0..inCount-1] at the end of an allocation of exactly that
    // size, so a read of in[inCount] is caught. During the call GetSample and CheckAbort go
    // through checks in front of the installed source and answer: GetSample only inside the
    // layer-1 decoder, for indexes 0..inCount-1 one after the other; CheckAbort only inside a
    // decoder, in layer 1 only right after a sample whose index is a multiple of 4096. After it:
    // guards intact, the result -2, -1 or a count within the capacity, at most one poll per
    // 4096 inputs, 0 and no poll for no input, no registration and no call of a host function
    // the plug-in must never use.
    CheckedDecode DecodeChecked(int layer, std::int32_t capacity, const void* in,
                                std::int32_t inCount);
    // Displays one record copied into a block of exactly the record's size, and checks that the
    // display leaves it alone, prints only code 30 and 32, keeps its entry to a bounded length
    // and calls nothing else; for a layer with a label, that the label is a short text.
    ListingEntry DisplayChecked(int layer, const void* record);

private:
    struct Binding {
        PROTO_Host  record;  // first member: the plug-in's pointer is the Binding's address
        PluginHost* self;
    };
    static_assert(std::is_standard_layout_v<Binding>);

    // The decoder call in progress on the strict path.
    struct Checking {
        int               layer      = 0;  // 0: none
        std::int32_t      inCount    = 0;
        std::int32_t      lastSample = -1;
        GetSampleFunction source     = nullptr;  // the installed GetSample, called after the checks
    };

    static std::int32_t PROTO_CALL OnSetTopLayer(PROTO_Host*, std::int32_t);
    static std::int32_t PROTO_CALL OnRegisterSignal(PROTO_Host*, std::int32_t, const char*,
                                                    std::int32_t);
    static std::int32_t PROTO_CALL OnCheckAbort(PROTO_Host*);
    static std::int32_t PROTO_CALL OnPrint(PROTO_Host*, const char*, va_list);
    static std::int32_t PROTO_CALL OnPrintCode(PROTO_Host*, std::int32_t);
    static std::int32_t PROTO_CALL OnRegisterDecoder(PROTO_Host*, PROTO_Decoder, std::int32_t,
                                                     std::int32_t, std::int32_t);
    static std::int32_t PROTO_CALL OnRegisterDisplay(PROTO_Host*, PROTO_Display, std::int32_t,
                                                     std::int32_t);
    static std::int32_t PROTO_CALL OnRegisterLabel(PROTO_Host*, PROTO_Label, std::int32_t,
                                                   std::int32_t);
    static std::int32_t PROTO_CALL OnNoSample(PROTO_Host*, std::int32_t, std::uint8_t*,
                                              std::int32_t*);
    static std::int32_t PROTO_CALL OnCheckedGetSample(PROTO_Host*, std::int32_t, std::uint8_t*,
                                                      std::int32_t*);
    static std::int32_t PROTO_CALL OnCheckedCheckAbort(PROTO_Host*);

    Binding                          binding_;
    std::vector<std::string>         signals_;
    std::array<LayerRegistration, 4> layers_{};  // index 1 to 3
    std::int32_t                     topLayer_      = 0;
    std::int32_t                     registrations_ = 0;  // registration calls taken in
    std::vector<int>                 unexpected_;
    void*                            sampleContext_ = nullptr;
    std::function<std::int32_t()>    abort_;
    std::int32_t                     abortPolls_ = 0;
    ListingEntry*                    entry_      = nullptr;  // the entry being displayed
    std::vector<std::string>         spareLines_;  // emptied lines of earlier entries, storage kept
    BreachHandler                    breach_;
    Checking                         checking_;
};
