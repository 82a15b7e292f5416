// The input of fuzz_fst after its first byte, and the FST file the target writes from it through
// the FST library's writer (the seeds are made in this form too):
//   - byte 0: the block compression (modulo 3: zlib, fastlz, lz4), bits 2-5: the timescale
//     (10^-(6 + n) s, n modulo 12), bit 6: the hierarchy stored uncompressed;
//   - byte 1: how many variables (1 + n modulo 32), then per variable three bytes: its name (an
//     index into FstInputNames(): the names a capture of the bus has and some it should not
//     bind), its width (1 + n modulo 64; 0x80 and up: 1) and its scope (none, "utmi",
//     "top.dut", "top.dut.phy");
//   - then value changes, three bytes and the value each: the time step (0 to 255 units), the
//     variable (modulo their count) and the form of the value (bit 0: the set bits that bits
//     1-6 pick read x, or z with bit 7); the value's bits follow, one byte per 8, lowest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "host/signals.h"

extern "C" {
#include "fstapi.h"
}

inline const std::vector<std::string>& FstInputNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list = {
            "CLK",     "clk",       "RxActive", "RxValid",         "RxValidH", "DataOut",
            "RxError", "LineState", "TxReady",  "DataOut[7:0]",    "dir",      "nxt",
            "stp",     "data",      "ulpi_clk", "utmi_rxactive_i", "",         "DataOut[3]",
            "data[5]", "x[1:2:3]",  "bus [7:0]"};
        for (const char* s : SIGNAL_NAMES) {
            const std::string full = s;
            list.push_back(full.substr(1, full.size() - 2));
        }
        return list;
    }();
    return names;
}

struct FstInputVar {
    fstHandle     handle = 0;
    std::uint32_t width  = 1;
};

// Writes the input as an FST file at path; false where it declares no variable.
inline bool WriteFstInput(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::size_t        at     = 0;
    auto               next   = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    const std::uint8_t format = next();
    void*              fst    = fstWriterCreate(path.c_str(), (format & 0x40) != 0 ? 0 : 1);
    Require(fst != nullptr, "fstWriterCreate");
    static const fstWriterPackType PACKS[] = {FST_WR_PT_ZLIB, FST_WR_PT_FASTLZ, FST_WR_PT_LZ4};
    fstWriterSetPackType(fst, PACKS[(format & 3) % 3]);
    fstWriterSetTimescale(fst, -(6 + ((format >> 2) & 15) % 12));
    const std::size_t        count = 1 + next() % 32u;
    std::vector<FstInputVar> vars;
    static const char* const SCOPES[][3] = {{nullptr, nullptr, nullptr},
                                            {"utmi", nullptr, nullptr},
                                            {"top", "dut", nullptr},
                                            {"top", "dut", "phy"}};
    for (std::size_t v = 0; v < count && at + 3 <= size; ++v) {
        const std::string& name  = FstInputNames()[next() % FstInputNames().size()];
        const std::uint8_t width = next();
        const auto&        scope = SCOPES[next() % 4];
        int                depth = 0;
        for (const char* s : scope) {
            if (s == nullptr)
                break;
            fstWriterSetScope(fst, FST_ST_VCD_MODULE, s, nullptr);
            ++depth;
        }
        FstInputVar var;
        var.width = width >= 0x80 ? 1 : 1 + width % 64u;
        var.handle =
            fstWriterCreateVar(fst, FST_VT_VCD_WIRE, FST_VD_IMPLICIT, var.width, name.c_str(), 0);
        vars.push_back(var);
        for (; depth > 0; --depth) fstWriterSetUpscope(fst);
    }
    std::uint64_t time = 0;
    std::string   value;
    while (!vars.empty() && at + 3 <= size) {
        time += next();
        const FstInputVar& var  = vars[next() % vars.size()];
        const std::uint8_t form = next();
        value.assign(var.width, '0');
        for (std::uint32_t b = 0; b < var.width; b += 8) {
            const std::uint8_t bits = next();
            for (std::uint32_t k = 0; k < 8 && b + k < var.width; ++k) {
                char& c = value[var.width - 1 - (b + k)];
                c       = (bits >> k & 1) != 0 ? '1' : '0';
                if ((form & 1) != 0 && (bits >> k & 1) != 0 && ((form >> 1) & (1u << (k % 6))) != 0)
                    c = (form & 0x80) != 0 ? 'z' : 'x';
            }
        }
        fstWriterEmitTimeChange(fst, time);
        fstWriterEmitValueChange(fst, var.handle, value.c_str());
    }
    fstWriterClose(fst);
    return !vars.empty();
}
