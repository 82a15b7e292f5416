// utmihost's VCD reader with arbitrary bytes: the capture is read, bound and sampled as `utmihost
// decode` does. The first byte picks how it is sampled (its value modulo 3: the default clock
// search, --clock CLK, or --period 33.333ns) and how many --map bindings come before the file
// (the value divided by 3, modulo 5: none to four). Each binding takes three bytes:
//   - the name: a signal of the plug-in, a UTMI name, a group (DAT, LSTATE and their vector
//     names), the bracketed form, or a name that is none of these;
//   - the target: one of the $var names of the VCD text (the low five bits pick which), written
//     in the form the high three bits choose: the name alone, a bit, a 16-bit or a 2-bit part
//     select, a part select upside down, with its scope, with a blank before the bit, or a
//     broken select;
//   - the bit number for the target, from a table with the edges in it (0 to 15, 63, 64, 79,
//     -1, the ends of 32 and 64 bits).
// The rest is the file. Bad input must end in InputError naming the file; any other exception,
// a crash or a hang is a fault.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/capture/capture.h"
#include "fuzz/capture_check.h"
#include "fuzz/input_file.h"
#include "host/signals.h"

namespace {

constexpr std::size_t MAP_BYTES = 3;

struct VcdName {
    std::string scope;  // the enclosing scopes joined by '.'
    std::string name;
};

// The $var names of a VCD text, read as loosely as a text scan allows: "$var TYPE WIDTH CODE
// NAME" with the scopes open around it. Good enough to aim bindings at what the reader will see.
std::vector<VcdName> VarNames(std::string_view text) {
    std::vector<std::string_view> tokens;
    for (std::size_t i = 0; i < text.size();) {
        while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
        const std::size_t start = i;
        while (i < text.size() && static_cast<unsigned char>(text[i]) > ' ') ++i;
        if (i > start)
            tokens.push_back(text.substr(start, i - start));
    }
    std::vector<VcdName>     names;
    std::vector<std::string> scopes;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        if (tokens[t] == "$scope" && t + 2 < tokens.size()) {
            scopes.emplace_back(tokens[t + 2]);
        } else if (tokens[t] == "$upscope" && !scopes.empty()) {
            scopes.pop_back();
        } else if (tokens[t] == "$var" && t + 4 < tokens.size()) {
            VcdName n;
            for (const std::string& s : scopes) n.scope += (n.scope.empty() ? "" : ".") + s;
            n.name = tokens[t + 4];
            names.push_back(std::move(n));
        }
    }
    return names;
}

const std::vector<std::string>& MapNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const char* s : SIGNAL_NAMES) {
            const std::string full = s;
            list.push_back(full.substr(1, full.size() - 2));
        }
        for (const char* s :
             {"<RXACT>", "<DAT03>", "RxActive", "rxvalid", "RxValidH", "RxError", "TxReady", "DAT",
              "data", "DataOut", "LSTATE", "LineState", "dat07", "CLK", "", "DAT16", "<>"}) {
            list.emplace_back(s);
        }
        return list;
    }();
    return names;
}

std::int64_t BitNumber(std::uint8_t selector) {
    static constexpr std::int64_t NUMBERS[] = {0,
                                               1,
                                               2,
                                               3,
                                               4,
                                               5,
                                               6,
                                               7,
                                               8,
                                               9,
                                               10,
                                               11,
                                               12,
                                               13,
                                               14,
                                               15,
                                               63,
                                               64,
                                               79,
                                               -1,
                                               2147483647,
                                               4294967296,
                                               std::numeric_limits<std::int64_t>::max(),
                                               std::numeric_limits<std::int64_t>::min()};
    return NUMBERS[selector % (sizeof NUMBERS / sizeof NUMBERS[0])];
}

std::string Plus(std::int64_t n, std::int64_t k) {
    return std::to_string(n <= std::numeric_limits<std::int64_t>::max() - k ? n + k : n);
}

std::string Target(const std::vector<VcdName>& vars, std::uint8_t form, std::uint8_t number) {
    const VcdName      none;
    const VcdName&     var  = vars.empty() ? none : vars[(form & 31u) % vars.size()];
    const std::string& name = var.name;
    const std::int64_t n    = BitNumber(number);
    const std::string  bit  = std::to_string(n);
    switch (form >> 5) {
        case 0:
            return name;
        case 1:
            return name + "[" + bit + "]";
        case 2:
            return name + "[" + Plus(n, 15) + ":" + bit + "]";
        case 3:
            return name + "[" + Plus(n, 1) + ":" + bit + "]";
        case 4:
            return name + "[" + bit + ":" + Plus(n, 15) + "]";
        case 5:
            return var.scope.empty() ? "top." + name : var.scope + "." + name;
        case 6:
            return name + " [" + bit + "]";
        default: {
            static const char* const BROKEN[] = {"[", "[]", "[:]", "[x]", "[1:2:3]", "]"};
            return name + BROKEN[number % 6];
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::string> names(SIGNAL_NAMES.begin(), SIGNAL_NAMES.end());
    if (size == 0)
        return 0;
    std::size_t            maps = std::min<std::size_t>((data[0] / 3) % 5, (size - 1) / MAP_BYTES);
    const std::size_t      skip = 1 + maps * MAP_BYTES;
    const std::string_view text(reinterpret_cast<const char*>(data + skip), size - skip);
    const InputFile        file(data + skip, size - skip);

    CaptureOptions options;
    options.path = file.path();
    DrawSampling(data[0], options);
    if (maps > 0) {
        const std::vector<VcdName>      vars     = VarNames(text);
        const std::vector<std::string>& mapNames = MapNames();
        for (std::size_t m = 0; m < maps; ++m) {
            const std::uint8_t* b = data + 1 + m * MAP_BYTES;
            options.maps.emplace_back(mapNames[b[0] % mapNames.size()], Target(vars, b[1], b[2]));
        }
    }
    ReadAndCheck(options, names);
    return 0;
}
