#include "fuzz/fuzz_host.h"

#include <cstring>

#include "plugin/entry.h"

namespace {

constexpr std::size_t  GUARD_BYTES = 64;
constexpr std::uint8_t GUARD       = 0xA5;
// What an output array holds before a call: not zero, so a field the decoder reads before it
// writes it does not pass for cleared.
constexpr std::uint8_t UNWRITTEN = 0x5C;
// More text than any one record can print: the longest entry, a 512-byte response listed
// descriptor by descriptor, stays far below this.
constexpr std::size_t ENTRY_LIMIT = 1 << 20;

}  // namespace

void FuzzFail(const char* what) {
    std::fprintf(stderr, "contract broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

std::uint64_t ReadTime(const void* p) {
    const auto*   b = static_cast<const std::uint8_t*>(p);
    std::uint64_t t = 0;
    for (int k = 7; k >= 0; --k) t = (t << 8) | b[k];
    return t;
}

void WriteTime(void* p, std::uint64_t time) {
    auto* b = static_cast<std::uint8_t*>(p);
    for (int k = 0; k < 8; ++k) b[k] = static_cast<std::uint8_t>(time >> (8 * k));
}

FuzzHost::FuzzHost() {
    binding_.self     = this;
    PROTO_Host& r     = binding_.record;
    r.version         = PROTO_INTERFACE_VERSION;
    r.SetTopLayer     = OnSetTopLayer;
    r.RegisterSignal  = OnRegisterSignal;
    r.CheckAbort      = OnCheckAbort;
    r.GetSample       = OnGetSample;
    r.Print           = OnPrint;
    r.PrintCode       = OnPrintCode;
    r.RegisterDecoder = OnRegisterDecoder;
    r.RegisterDisplay = OnRegisterDisplay;
    r.RegisterLabel   = OnRegisterLabel;
    // The fields the plug-in never calls stay null: calling one crashes at once.
    PROTO_Interface(&r, 0);
    Require(signals_ == PROTO_SIGNAL_COUNT, "24 signals registered");
    for (int layer = 1; layer <= 3; ++layer) {
        Require(decoders_[layer] != nullptr && displays_[layer] != nullptr && recordSizes_[layer] > 0,
                "a decoder, a display and a record size for every layer");
    }
    Require(label_ != nullptr, "a label for layer 1");
}

FuzzHost::Outcome FuzzHost::Decode(int layer, std::int32_t capacity, const void* in,
                                   std::int32_t inCount, std::int32_t abortAtPoll) {
    const auto        size  = static_cast<std::size_t>(recordSizes_[layer]);
    const std::size_t slots = capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
    const std::size_t bytes = slots * size;
    // Exactly the guarded array, so ASan also sees a write past the far guard.
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[bytes + 2 * GUARD_BYTES]);
    std::memset(block.get(), GUARD, GUARD_BYTES);
    std::memset(block.get() + GUARD_BYTES, UNWRITTEN, bytes);
    std::memset(block.get() + GUARD_BYTES + bytes, GUARD, GUARD_BYTES);

    layer_       = layer;
    inCount_     = inCount;
    lastSample_  = -1;
    polls_       = 0;
    abortAtPoll_ = abortAtPoll;
    Outcome outcome;
    outcome.result = decoders_[layer](&binding_.record, block.get() + GUARD_BYTES, capacity, in,
                                      inCount);
    outcome.polls  = polls_;
    layer_         = 0;

    for (std::size_t k = 0; k < GUARD_BYTES; ++k) {
        Require(block[k] == GUARD && block[GUARD_BYTES + bytes + k] == GUARD,
                "nothing written outside out[0..outCapacity-1]");
    }
    const std::int32_t r = outcome.result;
    Require(r == PROTO_STOPPED || r == PROTO_OUTPUT_FULL || (r >= 0 && r <= capacity) ||
                (r == 0 && inCount <= 0),
            "the result is -2, -1 or a count within the capacity");
    Require(outcome.polls <= (inCount > 0 ? (inCount + PROTO_ABORT_POLL_MASK) >> 12 : 0),
            "CheckAbort at most once per 4096 inputs");
    if (inCount <= 0) Require(outcome.polls == 0 && r == 0, "empty input: 0 and no poll");
    outcome.records.assign(block.get() + GUARD_BYTES, block.get() + GUARD_BYTES + bytes);
    return outcome;
}

void FuzzHost::Display(int layer, const void* record) {
    const auto                      size = static_cast<std::size_t>(recordSizes_[layer]);
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size]);
    std::memcpy(copy.get(), record, size);
    displaying_ = true;
    printed_    = 0;
    displays_[layer](&binding_.record, copy.get());
    displaying_ = false;
    Require(std::memcmp(copy.get(), record, size) == 0, "a display leaves its record alone");
    if (layer == 1) {
        const char* label = label_(&binding_.record, copy.get());
        Require(label != nullptr && std::strlen(label) < 16, "a short constant label");
    }
}

std::int32_t PROTO_CALL FuzzHost::OnSetTopLayer(PROTO_Host* host, std::int32_t layer) {
    Require(From(host).layer_ == 0 && layer == 3, "SetTopLayer(3) during registration only");
    return 0;
}

std::int32_t PROTO_CALL FuzzHost::OnRegisterSignal(PROTO_Host* host, std::int32_t, const char* name,
                                                   std::int32_t) {
    Require(name != nullptr, "a signal name");
    ++From(host).signals_;
    return 0;
}

std::int32_t PROTO_CALL FuzzHost::OnCheckAbort(PROTO_Host* host) {
    FuzzHost& self = From(host);
    Require(self.layer_ != 0, "CheckAbort only inside a decoder call");
    if (self.layer_ == 1) {
        Require(self.lastSample_ >= 0 && (self.lastSample_ & PROTO_ABORT_POLL_MASK) == 0,
                "layer 1 polls only at samples whose index is a multiple of 4096");
    }
    const std::int32_t poll = self.polls_++;
    return poll == self.abortAtPoll_ ? 1 : 0;
}

std::int32_t PROTO_CALL FuzzHost::OnGetSample(PROTO_Host* host, std::int32_t index,
                                              std::uint8_t* time, std::int32_t* values) {
    FuzzHost& self = From(host);
    Require(self.layer_ == 1, "GetSample only inside the layer-1 decoder");
    Require(index >= 0 && index < self.inCount_ && index < self.sampleCount_,
            "GetSample index within 0..inCount-1");
    Require(index == self.lastSample_ + 1, "samples read once each, in order");
    self.lastSample_    = index;
    const std::uint32_t bits = self.sampleBits_[index];
    WriteTime(time, static_cast<std::uint64_t>(index));
    for (int k = 0; k < PROTO_SIGNAL_COUNT; ++k) values[k] = static_cast<std::int32_t>((bits >> k) & 1u);
    return 0;
}

std::int32_t PROTO_CALL FuzzHost::OnPrint(PROTO_Host* host, const char* format, va_list args) {
    FuzzHost& self = From(host);
    Require(self.displaying_, "Print only inside a display call");
    Require(format != nullptr, "a format");
    char text[512];
    // The plug-in's formats are its constant listing texts, checked where the plug-in is built.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#endif
    const int length = std::vsnprintf(text, sizeof text, format, args);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    Require(length >= 0, "a format that formats");
    self.printed_ += static_cast<std::size_t>(length);
    Require(self.printed_ < ENTRY_LIMIT, "an entry of bounded length");
    return 0;
}

std::int32_t PROTO_CALL FuzzHost::OnPrintCode(PROTO_Host* host, std::int32_t code) {
    Require(From(host).displaying_, "PrintCode only inside a display call");
    Require(code == PROTO_CODE_CONTINUATION || code == PROTO_CODE_SOF, "codes 30 and 32 only");
    return 0;
}

std::int32_t PROTO_CALL FuzzHost::OnRegisterDecoder(PROTO_Host* host, PROTO_Decoder decoder,
                                                    std::int32_t, std::int32_t recordSize,
                                                    std::int32_t layer) {
    Require(layer >= 1 && layer <= 3 && decoder != nullptr, "a decoder for layers 1 to 3");
    From(host).decoders_[layer]    = decoder;
    From(host).recordSizes_[layer] = recordSize;
    return 0;
}

std::int32_t PROTO_CALL FuzzHost::OnRegisterDisplay(PROTO_Host* host, PROTO_Display display,
                                                    std::int32_t, std::int32_t layer) {
    Require(layer >= 1 && layer <= 3 && display != nullptr, "a display for layers 1 to 3");
    From(host).displays_[layer] = display;
    return 0;
}

std::int32_t PROTO_CALL FuzzHost::OnRegisterLabel(PROTO_Host* host, PROTO_Label label,
                                                  std::int32_t, std::int32_t layer) {
    Require(layer == 1 && label != nullptr, "a label for layer 1");
    From(host).label_ = label;
    return 0;
}
