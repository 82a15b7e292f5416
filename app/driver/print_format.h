// The text of one Print call, formatted without the C library's printf where the format keeps
// to what the host interface promises the plug-in (conversions d, x, X, c, s; flags -, 0 and
// blank; widths; 32-bit integer and string arguments) plus i, u, % and the + flag. A listing
// prints a dozen small texts per record, and the general printf machinery costs several times
// more than the text itself. Any other format (precision, '*', length modifiers, '#', other
// conversions, a null string) goes to vsnprintf whole, so the result is always what vsnprintf
// gives. Any byte may be printed, NUL included (a %c of a string descriptor's code unit).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace print_format_detail {

struct Spec {
    bool left = false, zero = false, blank = false, plus = false;
    int  width = 0;
};

inline void Pad(std::string& out, int count, char fill) {
    if (count > 0) out.append(static_cast<std::size_t>(count), fill);
}

// digits: the magnitude's digits, most significant first; sign: "", "-", "+" or " ".
inline void PutNumber(std::string& out, const Spec& spec, const char* sign, const char* digits,
                      int length) {
    const int signLength = sign[0] != '\0' ? 1 : 0;
    const int padding    = spec.width - length - signLength;
    if (spec.left) {
        out.append(sign, static_cast<std::size_t>(signLength));
        out.append(digits, static_cast<std::size_t>(length));
        Pad(out, padding, ' ');
    } else if (spec.zero) {
        out.append(sign, static_cast<std::size_t>(signLength));
        Pad(out, padding, '0');
        out.append(digits, static_cast<std::size_t>(length));
    } else {
        Pad(out, padding, ' ');
        out.append(sign, static_cast<std::size_t>(signLength));
        out.append(digits, static_cast<std::size_t>(length));
    }
}

// Writes value's digits into the end of buffer; returns where they start. The two bases are
// spelled out so that neither costs a division instruction per digit.
inline char* Decimal(char* end, std::uint32_t value) {
    char* p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return p;
}
inline char* Hex(char* end, std::uint32_t value, bool upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char*       p   = end;
    do {
        *--p = set[value & 0xF];
        value >>= 4;
    } while (value != 0);
    return p;
}

// Formats by hand; false (with out unchanged) when the format asks for anything else.
inline bool FormatSimple(std::string& out, const char* format, va_list args) {
    const std::size_t start = out.size();
    for (const char* f = format; *f != '\0';) {
        if (*f != '%') {
            const char* next = std::strchr(f, '%');
            const std::size_t length = next == nullptr ? std::strlen(f) : static_cast<std::size_t>(next - f);
            out.append(f, length);
            f += length;
            continue;
        }
        ++f;
        Spec spec;
        for (;; ++f) {
            if (*f == '-') spec.left = true;
            else if (*f == '0') spec.zero = true;
            else if (*f == ' ') spec.blank = true;
            else if (*f == '+') spec.plus = true;
            else break;
        }
        while (*f >= '0' && *f <= '9') {
            spec.width = spec.width * 10 + (*f - '0');
            if (spec.width > 4096) break;
            ++f;
        }
        char  buffer[16];
        char* end = buffer + sizeof buffer;
        switch (*f) {
            case 'd':
            case 'i': {
                const int           value = va_arg(args, int);
                const std::uint32_t magnitude =
                    value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
                const char* digits = Decimal(end, magnitude);
                const char* sign   = value < 0 ? "-" : spec.plus ? "+" : spec.blank ? " " : "";
                PutNumber(out, spec, sign, digits, static_cast<int>(end - digits));
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                const unsigned value  = va_arg(args, unsigned);
                const char*    digits = *f == 'u' ? Decimal(end, value) : Hex(end, value, *f == 'X');
                PutNumber(out, spec, "", digits, static_cast<int>(end - digits));
                break;
            }
            case 'c': {
                if (spec.zero) goto fallback;  // what 0 does to %c is the library's own
                const char c = static_cast<char>(static_cast<unsigned char>(va_arg(args, int)));
                if (!spec.left) Pad(out, spec.width - 1, ' ');
                out.push_back(c);
                if (spec.left) Pad(out, spec.width - 1, ' ');
                break;
            }
            case 's': {
                if (spec.zero) goto fallback;
                const char* text = va_arg(args, const char*);
                if (text == nullptr) goto fallback;
                const auto length = static_cast<int>(std::strlen(text));
                if (!spec.left) Pad(out, spec.width - length, ' ');
                out.append(text, static_cast<std::size_t>(length));
                if (spec.left) Pad(out, spec.width - length, ' ');
                break;
            }
            case '%':
                if (spec.left || spec.zero || spec.blank || spec.plus || spec.width != 0) goto fallback;
                out.push_back('%');
                break;
            default:
                goto fallback;
        }
        ++f;
    }
    return true;
fallback:
    out.resize(start);
    return false;
}

}  // namespace print_format_detail

// Appends the formatted text to out and returns its length in bytes, as vsnprintf counts it
// (negative when vsnprintf fails, with nothing appended).
inline int AppendPrintf(std::string& out, const char* format, va_list args) {
    va_list mine;
    va_copy(mine, args);
    const std::size_t before = out.size();
    const bool        done   = print_format_detail::FormatSimple(out, format, mine);
    va_end(mine);
    if (done) return static_cast<int>(out.size() - before);
    char    small[256];
    va_list again;
    va_copy(again, args);
    // The formats are the plug-in's constant listing texts, checked where the plug-in is built.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#endif
    const int length = std::vsnprintf(small, sizeof small, format, args);
    if (length > 0) {
        if (static_cast<std::size_t>(length) < sizeof small) {
            out.append(small, static_cast<std::size_t>(length));
        } else {
            std::string large(static_cast<std::size_t>(length) + 1, '\0');
            std::vsnprintf(large.data(), large.size(), format, again);
            out.append(large.data(), static_cast<std::size_t>(length));
        }
    }
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    va_end(again);
    return length;
}
