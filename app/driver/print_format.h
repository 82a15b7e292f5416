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

struct Conversion {
    bool left = false, zero = false, blank = false, plus = false;
    int  width = 0;
};

// Bytes go straight into the string's own storage, one at a time, in room made ahead: a
// listing's texts are a few bytes each, and a library call per piece, or a copy of bytes just
// written one by one (which the processor has to wait for), costs more than the piece.
class Sink {
public:
    explicit Sink(std::string& out) : out_(out), start_(out.size()), used_(out.size()) {
        Grow(ROOM);
    }

    void Put(char c) {
        if (next_ == limit_)
            Grow(ROOM);
        *next_++ = c;
    }
    void Put(const char* text, std::size_t length) {
        for (std::size_t k = 0; k < length; ++k) Put(text[k]);
    }
    void Fill(int count, char c) {
        for (; count > 0; --count) Put(c);
    }
    // Cuts the string back to what was put.
    void Finish() {
        out_.resize(static_cast<std::size_t>(next_ - out_.data()));
    }
    // Cuts the string back to where it was.
    void Discard() {
        out_.resize(start_);
    }

private:
    static constexpr std::size_t ROOM = 64;

    void Grow(std::size_t more) {
        const std::size_t used =
            next_ == nullptr ? used_ : static_cast<std::size_t>(next_ - out_.data());
        out_.resize(used + more);
        next_  = out_.data() + used;
        limit_ = out_.data() + out_.size();
    }

    std::string& out_;
    std::size_t  start_;
    std::size_t  used_;
    char*        next_  = nullptr;
    char*        limit_ = nullptr;
};

// digits: the magnitude's digits, most significant first; sign: 0 or '-', '+' or ' '.
inline void PutNumber(Sink& out, const Conversion& conv, char sign, const char* digits,
                      int length) {
    const int signLength = sign != 0 ? 1 : 0;
    const int padding    = conv.width - length - signLength;
    if (conv.left) {
        if (sign != 0)
            out.Put(sign);
        out.Put(digits, static_cast<std::size_t>(length));
        out.Fill(padding, ' ');
    } else if (conv.zero) {
        if (sign != 0)
            out.Put(sign);
        out.Fill(padding, '0');
        out.Put(digits, static_cast<std::size_t>(length));
    } else {
        out.Fill(padding, ' ');
        if (sign != 0)
            out.Put(sign);
        out.Put(digits, static_cast<std::size_t>(length));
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

// Whether FormatSimple takes the format, found from the format alone, and whether it holds a
// %s, whose argument (a null string) may still send it to vsnprintf.
struct Shape {
    bool simple    = true;
    bool hasString = false;
};
inline Shape ShapeOf(const char* format) {
    Shape shape;
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f != '%')
            continue;
        ++f;
        bool zero = false, other = false;
        for (;; ++f) {
            if (*f == '0')
                zero = true;
            else if (*f == '-' || *f == ' ' || *f == '+')
                other = true;
            else
                break;
        }
        int width = 0;
        while (*f >= '0' && *f <= '9') {
            width = width * 10 + (*f - '0');
            if (width > 4096)
                return {false, false};
            ++f;
        }
        switch (*f) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
                break;
            case 'c':
                if (zero)
                    return {false, false};
                break;
            case 's':
                if (zero)
                    return {false, false};
                shape.hasString = true;
                break;
            case '%':
                if (zero || other || width != 0)
                    return {false, false};
                break;
            default:
                return {false, false};
        }
    }
    return shape;
}

// Formats by hand; false (with out unchanged) when the format asks for anything else.
inline bool FormatSimple(std::string& out, const char* format, va_list args) {
    Sink sink(out);
    for (const char* f = format; *f != '\0';) {
        if (*f != '%') {
            sink.Put(*f++);
            continue;
        }
        ++f;
        Conversion conv;
        for (;; ++f) {
            if (*f == '-')
                conv.left = true;
            else if (*f == '0')
                conv.zero = true;
            else if (*f == ' ')
                conv.blank = true;
            else if (*f == '+')
                conv.plus = true;
            else
                break;
        }
        while (*f >= '0' && *f <= '9') {
            conv.width = conv.width * 10 + (*f - '0');
            if (conv.width > 4096)
                break;
            ++f;
        }
        char  buffer[16];
        char* end = buffer + sizeof buffer;
        switch (*f) {
            case 'd':
            case 'i': {
                const int           value     = va_arg(args, int);
                const std::uint32_t magnitude = value < 0 ? 0u - static_cast<std::uint32_t>(value)
                                                          : static_cast<std::uint32_t>(value);
                const char*         digits    = Decimal(end, magnitude);
                const char          sign = value < 0 ? '-' : conv.plus ? '+' : conv.blank ? ' ' : 0;
                PutNumber(sink, conv, sign, digits, static_cast<int>(end - digits));
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                const unsigned value = va_arg(args, unsigned);
                const char* digits   = *f == 'u' ? Decimal(end, value) : Hex(end, value, *f == 'X');
                PutNumber(sink, conv, 0, digits, static_cast<int>(end - digits));
                break;
            }
            case 'c': {
                if (conv.zero)
                    goto fallback;  // what 0 does to %c is the library's own
                const char c = static_cast<char>(static_cast<unsigned char>(va_arg(args, int)));
                if (!conv.left)
                    sink.Fill(conv.width - 1, ' ');
                sink.Put(c);
                if (conv.left)
                    sink.Fill(conv.width - 1, ' ');
                break;
            }
            case 's': {
                if (conv.zero)
                    goto fallback;
                const char* text = va_arg(args, const char*);
                if (text == nullptr)
                    goto fallback;
                const auto length = static_cast<int>(std::strlen(text));
                if (!conv.left)
                    sink.Fill(conv.width - length, ' ');
                sink.Put(text, static_cast<std::size_t>(length));
                if (conv.left)
                    sink.Fill(conv.width - length, ' ');
                break;
            }
            case '%':
                if (conv.left || conv.zero || conv.blank || conv.plus || conv.width != 0)
                    goto fallback;
                sink.Put('%');
                break;
            default:
                goto fallback;
        }
        ++f;
    }
    sink.Finish();
    return true;
fallback:
    sink.Discard();
    return false;
}

}  // namespace print_format_detail

// Appends the formatted text to out and returns its length in bytes, as vsnprintf counts it
// (negative when vsnprintf fails, with nothing appended).
inline int AppendPrintf(std::string& out, const char* format, va_list args) {
    const std::size_t                before = out.size();
    const print_format_detail::Shape shape  = print_format_detail::ShapeOf(format);
    if (shape.simple && !shape.hasString) {
        // Nothing in the format can send it to vsnprintf: the arguments are read once, here.
        print_format_detail::FormatSimple(out, format, args);
        return static_cast<int>(out.size() - before);
    }
    if (shape.simple) {
        va_list mine;
        va_copy(mine, args);
        const bool done = print_format_detail::FormatSimple(out, format, mine);
        va_end(mine);
        if (done)
            return static_cast<int>(out.size() - before);
    }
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
