// Unpacking one stored sample into what GetSample hands the plug-in: the 8-byte little-endian
// time stamp and the 24 signal values, each 0 or 1. Layer 1 asks for every sample of a capture,
// so this runs tens of millions of times a second: the values come from a table of the eight
// values of every byte, three 32-byte copies per sample instead of 24 shifts and stores.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

struct SampleByteValues {
    std::int32_t v[8];
};

constexpr std::array<SampleByteValues, 256> MakeSampleByteValues() {
    std::array<SampleByteValues, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        for (unsigned k = 0; k < 8; ++k) table[b].v[k] = static_cast<std::int32_t>((b >> k) & 1u);
    }
    return table;
}

inline constexpr std::array<SampleByteValues, 256> SAMPLE_BYTE_VALUES = MakeSampleByteValues();
static_assert(SAMPLE_BYTE_VALUES[0xA5].v[0] == 1 && SAMPLE_BYTE_VALUES[0xA5].v[1] == 0 &&
              SAMPLE_BYTE_VALUES[0xA5].v[7] == 1);

// values[i] = bit i of bits, for the 24 registered signals.
inline void UnpackSampleValues(std::uint32_t bits, std::int32_t* values) {
    std::memcpy(values, &SAMPLE_BYTE_VALUES[bits & 0xFF], sizeof(SampleByteValues));
    std::memcpy(values + 8, &SAMPLE_BYTE_VALUES[(bits >> 8) & 0xFF], sizeof(SampleByteValues));
    std::memcpy(values + 16, &SAMPLE_BYTE_VALUES[(bits >> 16) & 0xFF], sizeof(SampleByteValues));
}
