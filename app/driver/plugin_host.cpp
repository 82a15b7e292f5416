#include "app/driver/plugin_host.h"

#include "app/driver/print_format.h"

#include <cstdio>
#include <stdexcept>

namespace {

// Host functions the plug-in has no business calling; each call is noted by its field number.
template <int Field, typename... Args>
std::int32_t PROTO_CALL Trap(PROTO_Host* host, Args...) {
    PluginHost::From(host).NoteUnexpected(Field);
    return 0;
}

}  // namespace

std::string ListingEntry::Joined() const {
    std::string text = lines[0];
    for (std::size_t k = 1; k < lines.size(); ++k) text += '\n' + lines[k];
    return text;
}

PluginHost::PluginHost(std::int32_t version) : binding_{} {
    binding_.self                  = this;
    PROTO_Host& r                  = binding_.record;
    r.version                      = version;
    r.unused1                      = Trap<1, std::int32_t>;
    r.unused2                      = Trap<2, std::int32_t>;
    r.SetTopLayer                  = OnSetTopLayer;
    r.RegisterSignal               = OnRegisterSignal;
    r.CheckAbort                   = OnCheckAbort;
    r.GetSample                    = OnNoSample;
    r.unused7                      = Trap<7, std::int32_t>;
    r.Print                        = OnPrint;
    r.PrintCode                    = OnPrintCode;
    r.RegisterDecoder              = OnRegisterDecoder;
    r.RegisterDisplay              = OnRegisterDisplay;
    r.RegisterLabel                = OnRegisterLabel;
    r.unused13 = Trap<13, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                      std::int32_t>;
    r.unused14      = Trap<14, std::int32_t, std::int32_t, std::int32_t>;
    r.unused15      = Trap<15, std::int32_t, std::int32_t, std::int32_t>;
    r.unused16      = Trap<16, std::int32_t, std::int32_t, std::int32_t>;
    r.unused17      = Trap<17, std::int32_t, std::int32_t, std::int32_t>;
    r.unused18      = Trap<18, std::int32_t, std::int32_t, std::int32_t, std::int32_t>;
    r.pluginVersion = 0;
}

std::int32_t PluginHost::Register(PROTO_InterfaceFunction entry, std::int32_t second) {
    return entry(record(), second);
}

void PluginHost::SetSampleSource(GetSampleFunction fn, void* context) {
    binding_.record.GetSample = fn;
    sampleContext_            = context;
}

std::int32_t PluginHost::Decode(int layer, void* out, std::int32_t outCapacity, const void* in,
                                std::int32_t inCount) {
    const LayerRegistration& l = this->layer(layer);
    if (l.decoder == nullptr) throw std::logic_error("no decoder registered for this layer");
    return l.decoder(record(), out, outCapacity, in, inCount);
}

ListingEntry PluginHost::Display(int layer, const void* rec) {
    ListingEntry entry;
    DisplayInto(layer, rec, entry);
    return entry;
}

void PluginHost::DisplayInto(int layer, const void* rec, ListingEntry& entry) {
    // Continuation lines go back to the pool with their storage, for the next record's.
    for (std::size_t k = entry.lines.size(); k > 1; --k) {
        entry.lines.back().clear();
        spareLines_.push_back(std::move(entry.lines.back()));
        entry.lines.pop_back();
    }
    if (entry.lines.empty()) entry.lines.emplace_back();
    entry.lines[0].clear();
    entry.codes.clear();
    const LayerRegistration& l = this->layer(layer);
    if (l.display == nullptr) return;
    entry_ = &entry;
    l.display(record(), rec);
    entry_ = nullptr;
}

const char* PluginHost::Label(int layer, const void* rec) {
    const LayerRegistration& l = this->layer(layer);
    return l.label == nullptr ? nullptr : l.label(record(), rec);
}

void PluginHost::Record(HostCall call) {
    call.pluginVersionSeen = binding_.record.pluginVersion;
    calls_.push_back(std::move(call));
}

void PluginHost::NoteUnexpected(int field) {
    unexpected_.push_back(field);
}

std::int32_t PROTO_CALL PluginHost::OnSetTopLayer(PROTO_Host* host, std::int32_t layer) {
    PluginHost& self = From(host);
    self.topLayer_   = layer;
    self.Record({HostCall::Kind::SetTopLayer, {layer}, {}, nullptr, 0});
    return 0;
}

std::int32_t PROTO_CALL PluginHost::OnRegisterSignal(PROTO_Host* host, std::int32_t zero,
                                                     const char* name, std::int32_t width) {
    PluginHost& self = From(host);
    self.signals_.emplace_back(name);
    self.Record({HostCall::Kind::RegisterSignal, {zero, width}, name, nullptr, 0});
    return 0;
}

std::int32_t PROTO_CALL PluginHost::OnCheckAbort(PROTO_Host* host) {
    PluginHost& self = From(host);
    ++self.abortPolls_;
    return self.abort_ ? self.abort_() : 0;
}

std::int32_t PROTO_CALL PluginHost::OnPrint(PROTO_Host* host, const char* format, va_list args) {
    PluginHost& self = From(host);
    if (self.entry_ == nullptr) {
        self.NoteUnexpected(8);  // Print outside a display call
        return 0;
    }
    // The listing formats keep to a small printf subset, formatted without the C library's
    // printf; lengths as vsnprintf counts them, so a NUL from %c is text like any other byte.
    AppendPrintf(self.entry_->lines.back(), format, args);
    return 0;
}

std::int32_t PROTO_CALL PluginHost::OnPrintCode(PROTO_Host* host, std::int32_t code) {
    PluginHost& self = From(host);
    if (self.entry_ == nullptr) {
        self.NoteUnexpected(9);
        return 0;
    }
    if (code == PROTO_CODE_CONTINUATION) {
        if (self.spareLines_.empty()) {
            self.entry_->lines.emplace_back();
        } else {
            self.entry_->lines.push_back(std::move(self.spareLines_.back()));
            self.spareLines_.pop_back();
        }
    } else {
        self.entry_->codes.push_back(code);
    }
    return 0;
}

std::int32_t PROTO_CALL PluginHost::OnRegisterDecoder(PROTO_Host* host, PROTO_Decoder decoder,
                                                      std::int32_t zero, std::int32_t recordSize,
                                                      std::int32_t layer) {
    PluginHost& self = From(host);
    if (layer >= 1 && layer <= 3) {
        self.layers_[static_cast<std::size_t>(layer)].decoder    = decoder;
        self.layers_[static_cast<std::size_t>(layer)].recordSize = recordSize;
    }
    self.Record({HostCall::Kind::RegisterDecoder, {zero, recordSize, layer}, {},
                 reinterpret_cast<const void*>(decoder), 0});
    return 0;
}

std::int32_t PROTO_CALL PluginHost::OnRegisterDisplay(PROTO_Host* host, PROTO_Display display,
                                                      std::int32_t zero, std::int32_t layer) {
    PluginHost& self = From(host);
    if (layer >= 1 && layer <= 3) self.layers_[static_cast<std::size_t>(layer)].display = display;
    self.Record({HostCall::Kind::RegisterDisplay, {zero, layer}, {},
                 reinterpret_cast<const void*>(display), 0});
    return 0;
}

std::int32_t PROTO_CALL PluginHost::OnRegisterLabel(PROTO_Host* host, PROTO_Label label,
                                                    std::int32_t zero, std::int32_t layer) {
    PluginHost& self = From(host);
    if (layer >= 1 && layer <= 3) self.layers_[static_cast<std::size_t>(layer)].label = label;
    self.Record({HostCall::Kind::RegisterLabel, {zero, layer}, {},
                 reinterpret_cast<const void*>(label), 0});
    return 0;
}

std::int32_t PROTO_CALL PluginHost::OnNoSample(PROTO_Host* host, std::int32_t, std::uint8_t* time,
                                               std::int32_t* values) {
    // No sample source installed: an all-zero sample, and the call is noted.
    From(host).NoteUnexpected(6);
    for (int k = 0; k < PROTO_TIME_BYTES; ++k) time[k] = 0;
    for (int k = 0; k < PROTO_SIGNAL_COUNT; ++k) values[k] = 0;
    return 0;
}
