#include "app/report/report_data.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "app/analysis/analysis_listing.h"
#include "app/listing/listing.h"
#include "layers/words/word_record.h"
#include "usb/pid.h"

namespace {

constexpr std::size_t FLUSH_BYTES = 1 << 20;
constexpr std::size_t TIME_BYTES  = 8;

// A column of integers, written as a JSON array as it fills.
class Column {
public:
    void Add(std::int64_t value) {
        char digits[25];
        digits[0] = text_.empty() ? '[' : ',';
        char* end = std::to_chars(digits + 1, digits + sizeof digits, value).ptr;
        text_.append(digits, static_cast<std::size_t>(end - digits));
    }
    // Appends "name":[...] to out.
    void AppendTo(const char* name, std::string& out) const {
        out += '"';
        out += name;
        out += "\":";
        out += text_.empty() ? "[" : text_;
        out += ']';
    }

private:
    std::string text_;
};

// The times of one view as differences in units of g. Records mostly follow each other at a
// few steady spacings, so the last spacing's quotient is kept rather than divided again.
class TimeColumn {
public:
    TimeColumn(std::uint64_t t0, std::uint64_t g) : g_(g), previousTime_(t0) {}
    void Add(std::uint64_t time) {
        const std::uint64_t step = time - previousTime_;  // modulo 2^64 when time goes back
        if (step != lastStep_) {
            lastStep_     = step;
            lastQuotient_ = time >= previousTime_
                                ? static_cast<std::int64_t>(step / g_)
                                : -static_cast<std::int64_t>((previousTime_ - time) / g_);
        }
        column_.Add(lastQuotient_);
        previousTime_ = time;
    }
    void AppendTo(std::string& out) const {
        column_.AppendTo("dt", out);
    }

private:
    std::uint64_t g_;
    std::uint64_t previousTime_;
    std::uint64_t lastStep_     = 0;
    std::int64_t  lastQuotient_ = 0;
    Column        column_;
};

// Strings stored once: the index of each in the order first seen.
class StringTable {
public:
    std::int32_t Id(const std::string& text) {
        const auto found = ids_.find(text);
        if (found != ids_.end())
            return found->second;
        const auto id = static_cast<std::int32_t>(strings_.size());
        ids_.emplace(text, id);
        strings_.push_back(text);
        return id;
    }
    void AppendTo(const char* name, std::string& out,
                  const std::function<void(std::string&)>& flush) const {
        out += '"';
        out += name;
        out += "\":[";
        for (std::size_t k = 0; k < strings_.size(); ++k) {
            if (k > 0)
                out += ',';
            AppendScriptSafeJsonString(strings_[k], out);
            if (out.size() >= FLUSH_BYTES)
                flush(out);
        }
        out += ']';
    }

private:
    std::unordered_map<std::string, std::int32_t> ids_;
    std::vector<std::string>                      strings_;
};

// The entry's lines as the text listing shows them, joined with '\n'.
std::string EntryText(const ListingEntry& entry) {
    std::string text;
    for (std::size_t k = 0; k < entry.lines.size(); ++k) {
        if (k > 0)
            text += '\n';
        AppendEscaped(entry.lines[k], text);
    }
    return text;
}

// A hash of a record's bytes, eight at a time: the keys are the fixed-size tails of records.
std::uint64_t HashBytes(const std::uint8_t* p, std::size_t n) {
    constexpr std::uint64_t MULTIPLIER = 0x9E3779B97F4A7C15ull;
    std::uint64_t           h          = n * MULTIPLIER;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, p, 8);
        h = (h ^ chunk) * MULTIPLIER;
        h ^= h >> 29;
    }
    if (n > 0) {
        std::uint64_t chunk = 0;
        std::memcpy(&chunk, p, n);
        h = (h ^ chunk) * MULTIPLIER;
        h ^= h >> 29;
    }
    return h ^ (h >> 32);
}

// The displays are functions of a record's bytes after its time stamp, which the plug-in copies
// and never interprets: records alike but for their time share one display call. The records of
// a layer are all one size, so the distinct tails are kept end to end and found through an
// open-addressing table: a capture has millions of records and few distinct ones.
class DisplayCache {
public:
    DisplayCache(PluginHost& host, int layer, std::size_t recordSize, StringTable& texts,
                 StringTable* labels)
        : host_(host),
          layer_(layer),
          skip_(std::min(recordSize, TIME_BYTES)),
          keySize_(recordSize - skip_),
          texts_(texts),
          labels_(labels),
          slots_(1024) {}

    // The entry id of a record: into texts (and, with labels, a pair of text and label ids).
    std::int32_t Id(const std::uint8_t* record) {
        const std::uint8_t* key  = record + skip_;
        const std::size_t   n    = keySize_;
        const std::uint64_t hash = HashBytes(key, n);
        std::size_t         i    = static_cast<std::size_t>(hash) & (slots_.size() - 1);
        for (; slots_[i].key >= 0; i = (i + 1) & (slots_.size() - 1)) {
            const Slot& slot = slots_[i];
            if (slot.hash == hash &&
                std::memcmp(keys_.data() + static_cast<std::size_t>(slot.key) * n, key, n) == 0) {
                return slot.id;
            }
        }
        host_.DisplayInto(layer_, record, entry_);
        std::int32_t id = texts_.Id(EntryText(entry_));
        if (labels_ != nullptr) {
            const char* label = host_.Label(layer_, record);
            pairs_.Add(id);
            pairs_.Add(labels_->Id(label != nullptr ? EscapeText(label) : std::string()));
            id = pairCount_++;
        }
        slots_[i] = Slot{hash, keyCount_++, id};
        keys_.insert(keys_.end(), key, key + n);
        if (2 * static_cast<std::size_t>(keyCount_) > slots_.size())
            Grow();
        return id;
    }
    const Column& pairs() const {
        return pairs_;
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::int32_t  key  = -1;  // index of the tail in keys_; -1: empty
        std::int32_t  id   = 0;
    };

    void Grow() {
        std::vector<Slot> slots(2 * slots_.size());
        for (const Slot& slot : slots_) {
            if (slot.key < 0)
                continue;
            std::size_t i = static_cast<std::size_t>(slot.hash) & (slots.size() - 1);
            while (slots[i].key >= 0) i = (i + 1) & (slots.size() - 1);
            slots[i] = slot;
        }
        slots_.swap(slots);
    }

    PluginHost&               host_;
    int                       layer_;
    std::size_t               skip_;
    std::size_t               keySize_;
    StringTable&              texts_;
    StringTable*              labels_;
    std::vector<Slot>         slots_;  // a power of two, at most half full
    std::vector<std::uint8_t> keys_;
    std::int32_t              keyCount_ = 0;
    ListingEntry              entry_;
    Column                    pairs_;
    std::int32_t              pairCount_ = 0;
};

std::uint64_t Gcd(std::uint64_t a, std::uint64_t b) {
    return std::gcd(a, b);
}

// The smallest time of the arrays and the greatest common divisor of every time less it. That
// divisor is also the one of each array's first time less t0 and of the steps between neighbours
// (gcd(a, b) = gcd(a, b - a)), and the steps repeat, so few gcds are taken.
std::pair<std::uint64_t, std::uint64_t> TimeBase(const std::vector<const LayerArray*>& arrays) {
    std::uint64_t t0  = UINT64_MAX;
    bool          any = false;
    for (const LayerArray* a : arrays) {
        for (std::int32_t i = 0; i < a->count; ++i) {
            t0  = std::min(t0, a->Time(i));
            any = true;
        }
    }
    if (!any)
        return {0, 1};
    std::uint64_t g = 0;
    for (const LayerArray* a : arrays) {
        if (a->count == 0)
            continue;
        std::uint64_t previous = a->Time(0);
        std::uint64_t lastStep = 0;
        g                      = Gcd(g, previous - t0);
        for (std::int32_t i = 1; i < a->count && g != 1; ++i) {
            const std::uint64_t time = a->Time(i);
            const std::uint64_t step = time >= previous ? time - previous : previous - time;
            if (step != lastStep) {
                g        = Gcd(g, step);
                lastStep = step;
            }
            previous = time;
        }
    }
    return {t0, g == 0 ? 1 : g};
}

void AppendNumber(const char* name, std::uint64_t value, std::string& out) {
    out += '"';
    out += name;
    out += "\":";
    out += std::to_string(value);
    out += ',';
}

// 1 for a head record whose CRC16 or CRC5 disagrees with its bytes.
int PacketFails(const PacketRecord& head) {
    if (IsDataPid(head.pid))
        return head.crcComputed != head.crcReceived ? 1 : 0;
    return CheckCrc5(head) == Crc5Verdict::Fail ? 1 : 0;
}

// USB 2.0 errors of a transaction, as the summary counts them, as bits: 1 CRC5, 2 CRC16,
// 4 an outcome that is an error.
int TransactionErrors(const Transaction& t) {
    int bits = 0;
    if (t.crc5 == Crc5Verdict::Fail || t.splitCrc5 == Crc5Verdict::Fail)
        bits |= 1;
    if (t.data >= 0 && !t.crc16Ok)
        bits |= 2;
    switch (t.outcome) {
        case Outcome::Stall:
        case Outcome::Err:
        case Outcome::NoData:
        case Outcome::NoHandshake:
        case Outcome::DataWithoutToken:
        case Outcome::HandshakeWithoutToken:
        case Outcome::SplitWithoutToken:
        case Outcome::InvalidPid:
            bits |= 4;
            break;
        default:
            break;
    }
    return bits;
}

std::int32_t FirstPacket(const Transaction& t) {
    std::int32_t first = t.token;
    for (std::int32_t p : {t.split, t.data, t.handshake}) {
        if (p >= 0 && (first < 0 || p < first))
            first = p;
    }
    return first;
}

}  // namespace

void AppendScriptSafeJsonString(std::string_view text, std::string& out) {
    const std::string json = nlohmann::json(std::string(text))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    for (char c : json) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
}

void AppendReportData(const ReportCapture& capture, PluginHost& host, const ReportLayers& layers,
                      const BusAnalysis& analysis, std::string& out,
                      const std::function<void(std::string&)>& flush) {
    const LayerArray& words     = *layers.words;
    const LayerArray& packets   = *layers.packets;
    const LayerArray& transfers = *layers.transfers;
    const auto [t0, g]          = TimeBase({&words, &packets, &transfers});

    out += '{';
    AppendNumber("version", 1, out);
    out += "\"capture\":";
    AppendScriptSafeJsonString(capture.name, out);
    out += ",\"interface\":";
    AppendScriptSafeJsonString(capture.interfaceName, out);
    out += ',';
    AppendNumber("samples", capture.samples, out);
    out += "\"unit\":\"";
    out += TimeUnitName(TimeUnitForSpan(capture.lastTimePs - capture.firstTimePs));
    out += "\",\"maxTime\":\"" + std::to_string(capture.lastTimePs) + "\"";
    // Time stamps may pass 2^53: the base and step as strings, for exact arithmetic.
    out += ",\"t0\":\"" + std::to_string(t0) + "\",\"g\":\"" + std::to_string(g) + "\",";

    StringTable texts;
    StringTable labels;

    // Layer 1: each word with its text and label.
    {
        DisplayCache cache(host, 1, static_cast<std::size_t>(words.recordSize), texts, &labels);
        TimeColumn   time(t0, g);
        Column       entries;
        for (std::int32_t i = 0; i < words.count; ++i) {
            time.Add(words.Time(i));
            entries.Add(cache.Id(words.Record(i)));
        }
        out += "\"l1\":{";
        time.AppendTo(out);
        out += ',';
        entries.AppendTo("e", out);
        out += ',';
        cache.pairs().AppendTo("pairs", out);
        out += "},";
        flush(out);
    }

    // Layer 2: text, head or continuation, CRC verdict, and for each head the words it came from.
    const bool packetLayout = packets.recordSize == static_cast<std::int32_t>(sizeof(PacketRecord));
    const bool wordLayout   = words.recordSize == static_cast<std::int32_t>(sizeof(WordRecord));
    {
        DisplayCache cache(host, 2, static_cast<std::size_t>(packets.recordSize), texts, nullptr);
        TimeColumn   time(t0, g);
        Column       entries, pid, fails, wordGap, wordCount;
        std::int32_t word    = 0;  // the next layer-1 record to look at
        std::int32_t wordEnd = 0;  // where the previous head's words ended
        for (std::int32_t i = 0; i < packets.count; ++i) {
            time.Add(packets.Time(i));
            entries.Add(cache.Id(packets.Record(i)));
            if (!packetLayout) {
                pid.Add(0);
                continue;
            }
            PacketRecord record;
            std::memcpy(&record, packets.Record(i), sizeof record);
            if ((record.flags & PACKET_HEAD) == 0) {
                pid.Add(0);
                continue;
            }
            pid.Add(record.pid + 1);
            fails.Add(PacketFails(record));
            // The PID word at the head's time and the words after it up to the end mark.
            std::int32_t first = word, count = 0;
            if (wordLayout) {
                const std::uint64_t at = packets.Time(i);
                while (word < words.count && words.Time(word) < at) ++word;
                WordRecord w;
                if (word < words.count && words.Time(word) == at) {
                    std::memcpy(&w, words.Record(word), sizeof w);
                    if (w.kind == WORD_PID) {
                        first = word;
                        for (++word; word < words.count; ++word) {
                            std::memcpy(&w, words.Record(word), sizeof w);
                            if (w.kind == WORD_PID)
                                break;
                            if (w.kind == WORD_END) {
                                ++word;
                                break;
                            }
                        }
                        count = word - first;
                    }
                }
            }
            wordGap.Add(count > 0 ? first - wordEnd : 0);
            wordCount.Add(count);
            if (count > 0)
                wordEnd = first + count;
        }
        out += "\"l2\":{";
        time.AppendTo(out);
        out += ',';
        entries.AppendTo("e", out);
        out += ',';
        pid.AppendTo("pid", out);
        out += ',';
        fails.AppendTo("fail", out);
        out += ',';
        wordGap.AppendTo("wgap", out);
        out += ',';
        wordCount.AppendTo("wn", out);
        out += "},";
        flush(out);
    }

    // Layer 3: the plug-in's transfer listing.
    {
        DisplayCache cache(host, 3, static_cast<std::size_t>(transfers.recordSize), texts, nullptr);
        TimeColumn   time(t0, g);
        Column       entries;
        for (std::int32_t i = 0; i < transfers.count; ++i) {
            time.Add(transfers.Time(i));
            entries.Add(cache.Id(transfers.Record(i)));
        }
        out += "\"l3\":{";
        time.AppendTo(out);
        out += ',';
        entries.AppendTo("e", out);
        out += "},";
    }

    // Transactions: the line decode's TR view lists, and what the filters and timeline need.
    {
        TimeColumn   time(t0, g);
        Column       entries, firstPacket, kind, outcome, target, errors;
        std::int32_t previous = 0;
        for (const Transaction& t : analysis.transactions) {
            time.Add(t.time);
            entries.Add(texts.Id(EscapeText(TransactionLine(analysis, t))));
            const std::int32_t first = FirstPacket(t);
            firstPacket.Add(first - previous);
            previous = first;
            kind.Add(static_cast<int>(t.kind));
            outcome.Add(static_cast<int>(t.outcome));
            target.Add(t.address * 16 + t.endpoint);
            errors.Add(TransactionErrors(t));
        }
        out += "\"tr\":{";
        time.AppendTo(out);
        out += ',';
        entries.AppendTo("e", out);
        out += ',';
        firstPacket.AppendTo("p0", out);
        out += ',';
        kind.AppendTo("kind", out);
        out += ',';
        outcome.AppendTo("outcome", out);
        out += ',';
        target.AppendTo("ae", out);
        out += ',';
        errors.AppendTo("err", out);
        out += "},";
        flush(out);
    }

    // Control transfers: the plug-in's listing of the whole transfer and the host's line.
    {
        TimeColumn   time(t0, g);
        Column       entries, setup, last, address, outcome;
        ListingEntry entry;
        for (const ControlTransfer& t : analysis.transfers.transfers) {
            time.Add(t.time);
            TransferEntry(host, analysis, t, entry);
            entries.Add(texts.Id(EntryText(entry)));
            setup.Add(t.setup);
            last.Add(t.last - t.setup);
            address.Add(t.address);
            outcome.Add(static_cast<int>(t.outcome));
        }
        out += "\"ct\":{";
        time.AppendTo(out);
        out += ',';
        entries.AppendTo("e", out);
        out += ',';
        setup.AppendTo("setup", out);
        out += ',';
        last.AppendTo("span", out);
        out += ',';
        address.AppendTo("address", out);
        out += ',';
        outcome.AppendTo("outcome", out);
        out += "},";
    }

    // Names of the enumerations the columns hold.
    out += "\"kinds\":[";
    for (int k = 0; k <= static_cast<int>(TransactionKind::Lone); ++k) {
        out += k > 0 ? ",\"" : "\"";
        out += TransactionKindName(static_cast<TransactionKind>(k));
        out += '"';
    }
    out += "],\"outcomes\":[";
    for (int k = 0; k < OUTCOME_COUNT; ++k) {
        out += k > 0 ? ",\"" : "\"";
        out += OutcomeName(static_cast<Outcome>(k));
        out += '"';
    }
    out += "],\"transferOutcomes\":[";
    for (int k = 0; k <= static_cast<int>(TransferOutcome::CutShort); ++k) {
        out += k > 0 ? ",\"" : "\"";
        out += TransferOutcomeName(static_cast<TransferOutcome>(k));
        out += '"';
    }
    out += "],";

    // Devices and endpoints as the summary command's jsonl gives them.
    for (const char* part : {"devices", "endpoints"}) {
        std::string lines;
        if (part[0] == 'd') {
            for (const Device& d : analysis.devices.devices) AppendDeviceJson(d, lines);
        } else {
            for (const EndpointStats& e : analysis.devices.endpoints) AppendEndpointJson(e, lines);
        }
        out += '"';
        out += part;
        out += "\":[";
        std::size_t start     = 0;
        bool        firstLine = true;
        while (start < lines.size()) {
            std::size_t end = lines.find('\n', start);
            if (end == std::string::npos)
                end = lines.size();
            if (end > start) {
                if (!firstLine)
                    out += ',';
                firstLine = false;
                for (std::size_t k = start; k < end; ++k) {
                    if (lines[k] == '<')
                        out += "\\u003c";
                    else
                        out += lines[k];
                }
            }
            start = end + 1;
        }
        out += "],";
    }
    out += "\"totals\":";
    AppendScriptSafeJsonString(TotalsLine(analysis), out);
    out += ',';

    texts.AppendTo("texts", out, flush);
    out += ',';
    labels.AppendTo("labels", out, flush);
    out += '}';
}
