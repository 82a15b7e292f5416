// The receive interfaces utmihost reads, and how their samples reach the plug-in. The plug-in
// reads the 16-bit UTMI receive path: a word per sample with RXVAL high, VALIDH saying whether
// the high byte counts. An 8-bit UTMI or a ULPI bus delivers the same packets a byte at a time;
// the adapters here put those bytes together into the words a 16-bit PHY would have delivered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum class Interface {
    Utmi16,  // RxActive, RxValid, RxValidH, DataOut[15:0]: samples go to the store as they are
    Utmi8,   // RxActive, RxValid, DataOut[7:0]: two bytes of a packet to a word
    Ulpi,    // clk, dir, nxt, stp, data[7:0]: both directions of the bus to received words
};

// Which side of a ULPI bus becomes the receive stream.
enum class Direction { Both, Rx, Tx };

const char* InterfaceName(Interface interface);
// "utmi16", "utmi8", "ulpi"; nullopt for any other text.
std::optional<Interface> ParseInterface(const std::string& text);
const char*              DirectionName(Direction direction);
std::optional<Direction> ParseDirection(const std::string& text);

// Where the signals an adapter writes sit in a sample: a mask per registered signal (0 when
// the plug-in did not register it).
struct WordLayout {
    std::uint32_t pid = 0, rxact = 0, rxerr = 0, rxval = 0, lstate0 = 0, lstate1 = 0, validh = 0;
    std::uint32_t dat[16] = {};

    // Every bit the adapters set from what they assemble: PID, RXVAL, VALIDH and the data.
    std::uint32_t WordBits() const;
    // The byte on DAT00..DAT07 of values.
    std::uint8_t LowByte(std::uint64_t values) const;
    // values with DAT00..DAT15 set to word.
    std::uint64_t WithWord(std::uint64_t values, std::uint16_t word) const;
};

// LowByte and WithWord of a layout by table, for the adapters' per-sample work: the same
// results as the layout's own, a few loads instead of a loop over the data bits.
class WordCodec {
public:
    explicit WordCodec(const WordLayout& layout);

    std::uint8_t LowByte(std::uint64_t values) const {
        const auto v = static_cast<std::uint32_t>(values);
        if (shift_ >= 0)
            return static_cast<std::uint8_t>(v >> shift_ & lowBits_);
        return static_cast<std::uint8_t>(low_[0][v & 0xFFu] | low_[1][v >> 8 & 0xFFu] |
                                         low_[2][v >> 16 & 0xFFu] | low_[3][v >> 24]);
    }
    std::uint64_t WithWord(std::uint64_t values, std::uint16_t word) const {
        if (shift_ >= 0)
            return (values & ~std::uint64_t{datBits_}) | (std::uint64_t{word} << shift_ & datBits_);
        if (!disjoint_)
            return layout_.WithWord(values, word);
        return (values & ~std::uint64_t{datBits_}) | set_[0][word & 0xFFu] | set_[1][word >> 8];
    }

private:
    WordLayout    layout_;
    std::uint32_t datBits_ = 0;  // every data bit's mask
    // Where each data bit's mask is the single bit shift_ above it (DAT00..DAT15 registered in
    // order, as the plug-in does), the data is one field: a shift and a mask, no table. -1 for
    // any other layout. lowBits_: the bits of the low byte that have a mask.
    int           shift_    = -1;
    std::uint32_t lowBits_  = 0;
    bool          disjoint_ = false;  // no two data masks share a bit: set_ gives WithWord
    // low_[i][b]: the bits of LowByte that byte i of the values, at b, sets.
    std::uint8_t low_[4][256] = {};
    // set_[i][b]: the data masks byte i of a word, at b, sets.
    std::uint32_t set_[2][256] = {};
};

// The bits of the values where the ULPI signals are bound: above the registered signals (at
// most 32) and below the sampler's clock bit.
inline constexpr unsigned ULPI_DIR  = 32;
inline constexpr unsigned ULPI_NXT  = 33;
inline constexpr unsigned ULPI_STP  = 34;
inline constexpr unsigned ULPI_DATA = 35;  // data[0]..data[7] on bits 35..42
inline constexpr unsigned ULPI_BITS = 11;  // dir, nxt, stp, data[7:0]

// A time for a note: "4.891471 us".
std::string TimeText(std::uint64_t ps);
