// What one display call printed, as the renderers take it. The host's Print and PrintCode fill
// it; the listing only reads it, so it needs nothing of the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// lines[0] is the text before the first code 30 (a continuation line), lines[k] the text after
// the k-th code 30; codes holds every other code in order. Text may hold any byte, NUL included:
// lengths come from the formatter, never from strlen.
struct ListingEntry {
    std::vector<std::string>  lines{std::string()};
    std::vector<std::int32_t> codes;

    bool Empty() const {
        return lines.size() == 1 && lines[0].empty() && codes.empty();
    }
    // The entry as one string, continuation lines after '\n', for compact test expectations.
    std::string Joined() const {
        std::string text = lines[0];
        for (std::size_t k = 1; k < lines.size(); ++k) {
            text += '\n';
            text += lines[k];
        }
        return text;
    }
};
