// Our side of the host interface: one PROTO_Host record whose functions record what the plug-in
// registers and turn its Print and PrintCode calls into listing entries. utmihost and the tests
// both drive the plug-in through it, reaching the plug-in only through what it registered.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/proto_host.h"

// One registration call, in the order the plug-in made it.
struct HostCall {
    enum class Kind { SetTopLayer, RegisterSignal, RegisterDecoder, RegisterDisplay, RegisterLabel };
    Kind                      kind;
    std::vector<std::int32_t> args;      // the integer arguments, in order
    std::string               name;      // RegisterSignal: the signal name
    const void*               function;  // the registered function, else nullptr
    std::int32_t              pluginVersionSeen;  // pluginVersion when the call arrived
};

// What one display call printed. lines[0] is the text before the first code 30, lines[k] the text
// after the k-th code 30; codes holds every other code in order. Text may hold any byte, NUL
// included: lengths come from the formatter, never from strlen.
struct ListingEntry {
    std::vector<std::string>  lines{std::string()};
    std::vector<std::int32_t> codes;

    bool Empty() const {
        return lines.size() == 1 && lines[0].empty() && codes.empty();
    }
    // The entry as one string, continuation lines after '\n', for compact test expectations.
    std::string Joined() const;
};

struct LayerRegistration {
    PROTO_Decoder decoder    = nullptr;
    std::int32_t  recordSize = 0;
    PROTO_Display display    = nullptr;
    PROTO_Label   label      = nullptr;
};

class PluginHost {
public:
    using GetSampleFunction = std::int32_t(PROTO_CALL*)(PROTO_Host*, std::int32_t index,
                                                        std::uint8_t* time, std::int32_t* values);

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

    // Sample source for layer 1: fn is installed as GetSample; context is for fn to use.
    void SetSampleSource(GetSampleFunction fn, void* context);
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
    void         DisplayInto(int layer, const void* record, ListingEntry& entry);
    const char*  Label(int layer, const void* record);

    const std::vector<HostCall>&   calls() const { return calls_; }
    const std::vector<std::string>& signals() const { return signals_; }
    const LayerRegistration&        layer(int n) const { return layers_.at(static_cast<std::size_t>(n)); }
    std::int32_t                    topLayer() const { return topLayer_; }
    // Host functions that the plug-in must never call, by field number, each time one was called.
    const std::vector<int>&         unexpectedCalls() const { return unexpected_; }
    std::int32_t                    abortPolls() const { return abortPolls_; }
    void NoteUnexpected(int field);

private:
    struct Binding {
        PROTO_Host  record;  // first member: the plug-in's pointer is the Binding's address
        PluginHost* self;
    };
    static_assert(std::is_standard_layout_v<Binding>);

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
    void Record(HostCall call);

    Binding                          binding_;
    std::vector<HostCall>            calls_;
    std::vector<std::string>         signals_;
    std::array<LayerRegistration, 4> layers_{};  // index 1 to 3
    std::int32_t                     topLayer_ = 0;
    std::vector<int>                 unexpected_;
    void*                            sampleContext_ = nullptr;
    std::function<std::int32_t()>    abort_;
    std::int32_t                     abortPolls_ = 0;
    ListingEntry*                    entry_      = nullptr;  // the entry being displayed
    std::vector<std::string>         spareLines_;  // emptied lines of earlier entries, storage kept
};
