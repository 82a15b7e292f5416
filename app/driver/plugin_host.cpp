#include "app/driver/plugin_host.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "app/driver/print_format.h"

namespace {

// More text than any one record can print: the longest entry, a 512-byte answer listed
// descriptor by descriptor, stays far below this.
constexpr std::size_t ENTRY_LIMIT = 1 << 20;
// A label is one short name (a PID's); anything longer is no label text.
constexpr std::size_t LABEL_LIMIT = 16;

// Host functions the plug-in has no business calling; each call is noted by its field number.
template <int Field, typename... Args>
std::int32_t PROTO_CALL Trap(PROTO_Host* host, Args...) {
    PluginHost::From(host).NoteUnexpected(Field);
    return 0;
}

}  // namespace

PluginHost::PluginHost(std::int32_t version) : binding_{}, breach_(AbortOnBreach) {
    binding_.self     = this;
    PROTO_Host& r     = binding_.record;
    r.version         = version;
    r.unused1         = Trap<1, std::int32_t>;
    r.unused2         = Trap<2, std::int32_t>;
    r.SetTopLayer     = OnSetTopLayer;
    r.RegisterSignal  = OnRegisterSignal;
    r.CheckAbort      = OnCheckAbort;
    r.GetSample       = OnNoSample;
    r.unused7         = Trap<7, std::int32_t>;
    r.Print           = OnPrint;
    r.PrintCode       = OnPrintCode;
    r.RegisterDecoder = OnRegisterDecoder;
    r.RegisterDisplay = OnRegisterDisplay;
    r.RegisterLabel   = OnRegisterLabel;
    r.unused13      = Trap<13, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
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
    if (l.decoder == nullptr)
        throw std::logic_error("no decoder registered for this layer");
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
    if (entry.lines.empty())
        entry.lines.emplace_back();
    entry.lines[0].clear();
    entry.codes.clear();
    const LayerRegistration& l = this->layer(layer);
    if (l.display == nullptr)
        return;
    entry_ = &entry;
    l.display(record(), rec);
    entry_ = nullptr;
}

const char* PluginHost::Label(int layer, const void* rec) {
    const LayerRegistration& l = this->layer(layer);
    return l.label == nullptr ? nullptr : l.label(record(), rec);
}

void PluginHost::NoteUnexpected(int field) {
    unexpected_.push_back(field);
}

std::int32_t PROTO_CALL PluginHost::OnSetTopLayer(PROTO_Host* host, std::int32_t layer) {
    PluginHost& self = From(host);
    self.topLayer_   = layer;
    ++self.registrations_;
    return 0;
}

std::int32_t PROTO_CALL PluginHost::OnRegisterSignal(PROTO_Host* host, std::int32_t,
                                                     const char* name, std::int32_t) {
    PluginHost& self = From(host);
    self.signals_.emplace_back(name != nullptr ? name : "");
    ++self.registrations_;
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
                                                      std::int32_t, std::int32_t      recordSize,
                                                      std::int32_t layer) {
    PluginHost& self = From(host);
    if (layer >= 1 && layer <= 3) {
        self.layers_[static_cast<std::size_t>(layer)].decoder    = decoder;
        self.layers_[static_cast<std::size_t>(layer)].recordSize = recordSize;
    }
    ++self.registrations_;
    return 0;
}

std::int32_t PROTO_CALL PluginHost::OnRegisterDisplay(PROTO_Host* host, PROTO_Display display,
                                                      std::int32_t, std::int32_t      layer) {
    PluginHost& self = From(host);
    if (layer >= 1 && layer <= 3)
        self.layers_[static_cast<std::size_t>(layer)].display = display;
    ++self.registrations_;
    return 0;
}

std::int32_t PROTO_CALL PluginHost::OnRegisterLabel(PROTO_Host* host, PROTO_Label label,
                                                    std::int32_t, std::int32_t    layer) {
    PluginHost& self = From(host);
    if (layer >= 1 && layer <= 3)
        self.layers_[static_cast<std::size_t>(layer)].label = label;
    ++self.registrations_;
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

// ---- The strict path --------------------------------------------------------------------------

void PluginHost::AbortOnBreach(const char* what) {
    std::fprintf(stderr, "contract broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

void PluginHost::CheckRegistration() {
    Require(signals_.size() == static_cast<std::size_t>(PROTO_SIGNAL_COUNT),
            "24 signals registered");
    for (const std::string& name : signals_) Require(!name.empty(), "every signal has a name");
    for (int n = 1; n <= 3; ++n) {
        const LayerRegistration& l = layers_[static_cast<std::size_t>(n)];
        Require(l.decoder != nullptr && l.display != nullptr && l.recordSize > 0,
                "a decoder, a display and a record size for every layer");
        Require(l.recordSize >= PROTO_TIME_BYTES, "records begin with the time stamp");
    }
    Require(layers_[1].label != nullptr, "a label for layer 1");
    Require(topLayer_ == 3, "top layer 3");
}

CheckedDecode PluginHost::DecodeChecked(int layer, std::int32_t capacity, const void* in,
                                        std::int32_t inCount) {
    CheckedDecode            outcome;
    const LayerRegistration& l = this->layer(layer);
    Require(l.decoder != nullptr && l.recordSize > 0, "a registered decoder for the layer");
    if (l.decoder == nullptr || l.recordSize <= 0)
        return outcome;
    const auto                      size  = static_cast<std::size_t>(l.recordSize);
    const std::size_t               slots = capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
    const std::size_t               bytes = slots * size;
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[bytes + 2 * GUARD_BYTES]);
    std::memset(block.get(), GUARD, GUARD_BYTES);
    std::memset(block.get() + GUARD_BYTES, UNWRITTEN, bytes);
    std::memset(block.get() + GUARD_BYTES + bytes, GUARD, GUARD_BYTES);

    // The records of the layer below, alone in their block.
    std::unique_ptr<std::uint8_t[]> input;
    const std::int32_t              inSize = layer > 1 ? this->layer(layer - 1).recordSize : 0;
    if (in != nullptr && inCount > 0 && inSize > 0) {
        const std::size_t inBytes =
            static_cast<std::size_t>(inCount) * static_cast<std::size_t>(inSize);
        input.reset(new std::uint8_t[inBytes]);
        std::memcpy(input.get(), in, inBytes);
        in = input.get();
    }

    PROTO_Host& r            = binding_.record;
    checking_                = {layer, inCount, -1, r.GetSample};
    r.GetSample              = OnCheckedGetSample;
    r.CheckAbort             = OnCheckedCheckAbort;
    const std::int32_t polls = abortPolls_;
    const std::size_t  odd   = unexpected_.size();
    const std::int32_t regs  = registrations_;
    outcome.result           = l.decoder(&r, block.get() + GUARD_BYTES, capacity, in, inCount);
    r.GetSample              = checking_.source;
    r.CheckAbort             = OnCheckAbort;
    checking_                = {};
    outcome.polls            = abortPolls_ - polls;
    outcome.recordSize       = l.recordSize;

    for (std::size_t k = 0; k < GUARD_BYTES; ++k) {
        if (block[k] != GUARD || block[GUARD_BYTES + bytes + k] != GUARD) {
            breach_("nothing written outside out[0..outCapacity-1]");
            break;
        }
    }
    const std::int32_t result = outcome.result;
    Require(result == PROTO_STOPPED || result == PROTO_OUTPUT_FULL ||
                (result >= 0 && result <= capacity) || (result == 0 && inCount <= 0),
            "the result is -2, -1 or a count within the capacity");
    Require(outcome.polls <= (inCount > 0 ? (inCount + PROTO_ABORT_POLL_MASK) >> 12 : 0),
            "CheckAbort at most once per 4096 inputs");
    if (inCount <= 0)
        Require(outcome.polls == 0 && result == 0, "empty input: 0 and no poll");
    Require(registrations_ == regs, "registrations during registration only");
    Require(unexpected_.size() == odd, "no call of a host function the plug-in must not use");
    outcome.bytes.assign(block.get() + GUARD_BYTES, block.get() + GUARD_BYTES + bytes);
    return outcome;
}

ListingEntry PluginHost::DisplayChecked(int layer, const void* record) {
    ListingEntry             entry;
    const LayerRegistration& l = this->layer(layer);
    Require(l.display != nullptr && l.recordSize > 0, "a registered display for the layer");
    if (l.display == nullptr || l.recordSize <= 0)
        return entry;
    const auto                      size = static_cast<std::size_t>(l.recordSize);
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size]);
    std::memcpy(copy.get(), record, size);
    const std::size_t  odd  = unexpected_.size();
    const std::int32_t regs = registrations_;
    DisplayInto(layer, copy.get(), entry);
    Require(std::memcmp(copy.get(), record, size) == 0, "a display leaves its record alone");
    std::size_t printed = 0;
    for (const std::string& line : entry.lines) printed += line.size();
    Require(printed < ENTRY_LIMIT, "an entry of bounded length");
    for (std::int32_t code : entry.codes) Require(code == PROTO_CODE_SOF, "codes 30 and 32 only");
    if (l.label != nullptr) {
        const char* label = l.label(&binding_.record, copy.get());
        Require(label != nullptr && std::strlen(label) < LABEL_LIMIT, "a short constant label");
    }
    Require(registrations_ == regs, "registrations during registration only");
    Require(unexpected_.size() == odd, "no call of a host function the plug-in must not use");
    return entry;
}

std::int32_t PROTO_CALL PluginHost::OnCheckedGetSample(PROTO_Host* host, std::int32_t index,
                                                       std::uint8_t* time, std::int32_t* values) {
    PluginHost& self = From(host);
    Checking&   c    = self.checking_;
    const bool  ok   = c.layer == 1 && index >= 0 && index < c.inCount && index == c.lastSample + 1;
    if (!ok) {
        self.Require(c.layer == 1, "GetSample only inside the layer-1 decoder");
        self.Require(index >= 0 && index < c.inCount, "GetSample index within 0..inCount-1");
        self.Require(index == c.lastSample + 1, "samples read once each, in order");
        // The source is asked only for samples that exist.
        for (int k = 0; k < PROTO_TIME_BYTES; ++k) time[k] = 0;
        for (int k = 0; k < PROTO_SIGNAL_COUNT; ++k) values[k] = 0;
        return 0;
    }
    c.lastSample = index;
    return c.source(host, index, time, values);
}

std::int32_t PROTO_CALL PluginHost::OnCheckedCheckAbort(PROTO_Host* host) {
    PluginHost&     self = From(host);
    const Checking& c    = self.checking_;
    self.Require(c.layer != 0, "CheckAbort only inside a decoder call");
    if (c.layer == 1) {
        self.Require(c.lastSample >= 0 && (c.lastSample & PROTO_ABORT_POLL_MASK) == 0,
                     "layer 1 polls only at samples whose index is a multiple of 4096");
    }
    return OnCheckAbort(host);
}
