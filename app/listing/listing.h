// Renders decoded records as a listing: each record's entry as the plug-in's display printed it,
// either as text for people (time, layer, layer-1 label, the entry's lines) or as one JSON object
// per line for programs. The records of several layers are merged in time order, ties in layer
// order, so a packet stands right after the PID word that began it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/listing/listing_entry.h"

enum class TimeUnit { Ps, Ns, Us };

// ps for spans up to a microsecond, ns up to a millisecond, us beyond.
TimeUnit                TimeUnitForSpan(std::uint64_t spanPs);
std::optional<TimeUnit> ParseTimeUnit(std::string_view name);
const char*             TimeUnitName(TimeUnit unit);
// A time in the unit, exact to the picosecond: "16667", "16.667", "0.016667".
std::string FormatTime(std::uint64_t ps, TimeUnit unit);

// Listing text for a terminal: bytes outside printable ASCII become \xNN (upper-case digits).
std::string EscapeText(std::string_view text);
void        AppendEscaped(std::string_view text, std::string& out);
// Each byte as the Unicode code point of the same value (Latin-1), encoded as UTF-8.
std::string Latin1ToUtf8(std::string_view text);

// One record as the renderers see it.
struct ListingItem {
    int                 layer      = 0;
    std::int32_t        index      = 0;  // the record's index in its layer's array
    std::uint64_t       time       = 0;  // its time stamp
    const ListingEntry* entry      = nullptr;
    const char*         label      = nullptr;  // layer 1's label, nullptr on the other layers
    const std::uint8_t* record     = nullptr;
    std::size_t         recordSize = 0;
    const char*         view       = nullptr;  // a host view's name ("TR"), listed for L<layer>
};

class ListingRenderer {
public:
    virtual ~ListingRenderer() = default;
    // Appends the item's rendering (possibly nothing) to out.
    virtual void Render(const ListingItem& item, std::string& out) = 0;
};

struct TextListingOptions {
    TimeUnit      unit        = TimeUnit::Ns;
    std::uint64_t maxTimePs   = 0;     // sets the width of the time column
    bool          labelColumn = true;  // layer 1 is listed: keep a column for its labels
};

// "<time> <unit>  L<layer>  <label>  <first line>" (the view's name for L<layer>), continuation
// lines indented to the column of the first line's text. Entries that printed nothing are left out.
class TextListing : public ListingRenderer {
public:
    explicit TextListing(const TextListingOptions& options);
    void Render(const ListingItem& item, std::string& out) override;

    static constexpr std::size_t LABEL_WIDTH = 7;  // "ERR/PRE", the longest PID name

private:
    TextListingOptions options_;
    std::size_t        timeWidth_;
};

// One object per record, empty entries included, with exactly the keys layer, index, time,
// lines, codes, label (layer 1 only) and record (its bytes in lower-case hex).
class JsonlListing : public ListingRenderer {
public:
    void Render(const ListingItem& item, std::string& out) override;
};

// One layer's records for the merge.
struct LayerView {
    int                                        layer = 0;
    std::int32_t                               count = 0;
    std::function<std::uint64_t(std::int32_t)> time;  // time stamp of record i
};

// Calls visit(layer, index) for every record of the views, in time order, ties in the order of
// the views; records of one layer keep their array order. Stops early when visit returns false,
// and then returns false.
bool VisitInTimeOrder(const std::vector<LayerView>&                             views,
                      const std::function<bool(int layer, std::int32_t index)>& visit);
