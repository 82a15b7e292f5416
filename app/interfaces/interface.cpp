/*
 * Converts interface and direction names to and from text, reads and writes the data bits of a
 * sample through a WordLayout's masks, and formats times. WordLayout does the bit work one mask at
 * a time; WordCodec examines the same masks once and prepares a shift or tables that give equal
 * results faster.
 */
#include "app/interfaces/interface.h"

#include <bit>

const char* InterfaceName(Interface interface) {
    switch (interface) {
        case Interface::Utmi16:
            return "utmi16";
        case Interface::Utmi8:
            return "utmi8";
        case Interface::Ulpi:
            return "ulpi";
    }
    return "?";
}

std::optional<Interface> ParseInterface(const std::string& text) {
    // Compares with the names InterfaceName returns, so each spelling stands in one place; the
    // match is exact, case included.
    for (Interface i : {Interface::Utmi16, Interface::Utmi8, Interface::Ulpi}) {
        if (text == InterfaceName(i))
            return i;
    }
    return std::nullopt;
}

const char* DirectionName(Direction direction) {
    switch (direction) {
        case Direction::Both:
            return "both";
        case Direction::Rx:
            return "rx";
        case Direction::Tx:
            return "tx";
    }
    return "?";
}

std::optional<Direction> ParseDirection(const std::string& text) {
    for (Direction d : {Direction::Both, Direction::Rx, Direction::Tx}) {
        if (text == DirectionName(d))
            return d;
    }
    return std::nullopt;
}

std::uint32_t WordLayout::WordBits() const {
    std::uint32_t bits = pid | rxval | validh;
    for (std::uint32_t d : dat) bits |= d;
    return bits;
}

std::uint8_t WordLayout::LowByte(std::uint64_t values) const {
    unsigned byte = 0;
    for (unsigned k = 0; k < 8; ++k) {
        if ((values & dat[k]) != 0)
            byte |= 1u << k;
    }
    return static_cast<std::uint8_t>(byte);
}

// Bits are handled in rising order, so where two masks overlap the higher bit decides. The codec's
// set_ table cannot reproduce that and is used only when disjoint_ holds.
std::uint64_t WordLayout::WithWord(std::uint64_t values, std::uint16_t word) const {
    for (unsigned k = 0; k < 16; ++k) {
        values &= ~std::uint64_t{dat[k]};
        if ((static_cast<unsigned>(word) >> k & 1u) != 0)
            values |= dat[k];
    }
    return values;
}

WordCodec::WordCodec(const WordLayout& layout) : layout_(layout) {
    std::uint32_t seen = 0;
    disjoint_          = true;
    for (std::uint32_t d : layout.dat) {
        if ((seen & d) != 0)
            disjoint_ = false;
        seen |= d;
    }
    datBits_ = seen;
    // The data as one field: every bound data bit k a single bit at k + shift_, the same shift_
    // for all of them (bits without a signal left out).
    bool field = true;
    int  shift = -1;
    for (unsigned k = 0; k < 16 && field; ++k) {
        const std::uint32_t d = layout.dat[k];
        if (d == 0)
            continue;
        // Masks at bits 4 and 5 for k = 0 and 1 both give 4, one field; bits 4 and 7 give 4 and 6,
        // so the tables are needed.
        const int at = std::countr_zero(d) - static_cast<int>(k);
        if (!std::has_single_bit(d) || at < 0 || (shift >= 0 && at != shift))
            field = false;
        shift = at;
        if (k < 8)
            lowBits_ |= 1u << k;
    }
    // With no data bit bound, shift 0 works too, since datBits_ and lowBits_ are then 0.
    shift_ = field ? (shift < 0 ? 0 : shift) : -1;
    for (unsigned b = 0; b < 256; ++b) {
        for (unsigned i = 0; i < 4; ++i) {
            low_[i][b] = layout.LowByte(std::uint64_t{b} << (8 * i));
        }
        for (unsigned k = 0; k < 8; ++k) {
            if ((b >> k & 1u) != 0) {
                set_[0][b] |= layout.dat[k];
                set_[1][b] |= layout.dat[8 + k];
            }
        }
    }
}

std::string TimeText(std::uint64_t ps) {
    std::string fraction = std::to_string(ps % 1000000);
    // The remainder has at most six digits, so the padding count cannot go below zero: 1000005 ps
    // gives "1.000005 us".
    fraction.insert(0, 6 - fraction.size(), '0');
    return std::to_string(ps / 1000000) + "." + fraction + " us";
}
