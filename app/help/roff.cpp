/*
 * Turns one section of a Markdown document into roff for a manual page. MarkdownSectionToRoff
 * splits the text into lines, finds the wanted heading, then sorts each following line by its form
 * and hands it to a SectionWriter. The writer gathers paragraph and item lines and appends them to
 * the output string when Flush runs, so whatever ends a block has to flush it, the end of the
 * section included. Escaping happens on the way out: prose goes through RoffInline, code through
 * RoffEscape, and both share EscapeBody.
 */
#include "app/help/roff.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

// The code point of the UTF-8 sequence at text[i], advancing i past it; a byte that starts no
// valid sequence stands for itself (Latin-1).
std::uint32_t NextCodePoint(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80)
        return lead;
    // A stray continuation byte (80h to BFh) gets length 1 and is returned as it is. The mask
    // below keeps the lead's payload bits: E2 80 93 has length 3, E2h & 0Fh is 2, and two steps of
    // six bits make 2013h.
    const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // i is already past the lead, so length - 1 more bytes must be there; a sequence cut off by
    // the end of the text yields its lead alone.
    if (length == 1 || i + static_cast<std::size_t>(length - 1) > text.size())
        return lead;
    std::uint32_t code = lead & (0x3Fu >> (length - 1));
    for (int k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k - 1)]);
        // i has not moved past the lead here, so the bytes after a broken sequence are decoded
        // again on their own and none is lost.
        if ((next & 0xC0) != 0x80)
            return lead;
        code = (code << 6) | (next & 0x3Fu);
    }
    i += static_cast<std::size_t>(length - 1);
    return code;
}

// Escapes text without the guard for the start of a line.
std::string EscapeBody(std::string_view text, bool literal) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::uint32_t c = NextCodePoint(text, i);
        if (c == '\\') {
            // A doubled backslash could be read again as an escape; \e prints the escape character
            // itself.
            out += "\\e";
        } else if (c == '-' && literal) {
            out += "\\-";
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Four lead bits plus three continuation bytes stay below 200000h, so at most six hex
            // digits, the brackets and the terminator fit easily.
            char code[16];
            std::snprintf(code, sizeof code, "\\[u%04X]", static_cast<unsigned>(c));
            out += code;
        }
    }
    return out;
}

// A line of roff text that starts with a dot or an apostrophe would be read as a request.
std::string GuardLineStart(std::string text) {
    // \& prints nothing and has no width, but it keeps the dot or apostrophe from being the first
    // character of the line.
    if (!text.empty() && (text.front() == '.' || text.front() == '\''))
        text.insert(0, "\\&");
    return text;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The level of a Markdown heading line ("### x" is 3), 0 for any other line.
int HeadingLevel(std::string_view line) {
    std::size_t level = 0;
    while (level < line.size() && line[level] == '#') ++level;
    // The space is required, so "#tag" is ordinary text, and so is a run of seven or more '#'.
    return level > 0 && level <= 6 && level < line.size() && line[level] == ' '
               ? static_cast<int>(level)
               : 0;
}

// A heading's text as plain text: backquotes dropped.
std::string HeadingText(std::string_view line) {
    std::string text;
    for (char c : Trim(line.substr(static_cast<std::size_t>(HeadingLevel(line)))))
        if (c != '`')
            text += c;
    return text;
}

std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The cells of a table row "| a | b |", with \| kept inside a cell.
std::vector<std::string> TableCells(std::string_view row) {
    row = Trim(row);
    if (!row.empty() && row.front() == '|')
        row.remove_prefix(1);
    // The closing bar is optional, and one written as \| belongs to the last cell and stays.
    if (!row.empty() && row.back() == '|' && (row.size() < 2 || row[row.size() - 2] != '\\'))
        row.remove_suffix(1);
    std::vector<std::string> cells;
    std::string              cell;
    for (std::size_t i = 0; i < row.size(); ++i) {
        // The backslash is kept because RoffInline later turns \| into a bar. "| a \| b | c |"
        // gives the cells "a \| b" and "c".
        if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
            cell += "\\|";
            ++i;
        } else if (row[i] == '|') {
            cells.emplace_back(Trim(cell));
            cell.clear();
        } else {
            cell += row[i];
        }
    }
    // The last cell has no bar after it any more. Because of this push even an empty row gives one
    // cell, which Table relies on when it takes row.front().
    cells.emplace_back(Trim(cell));
    return cells;
}

bool IsTableSeparator(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() != '|')
        return false;
    for (char c : line)
        if (c != '|' && c != '-' && c != ':' && c != ' ')
            return false;
    return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Holds at most one open block: either text in paragraph_ (an item when item_ is set) or a code
// block already opened in the output. Each method that starts something else calls Flush first,
// which keeps the blocks in order and closes .nf before other requests follow.
class SectionWriter {
public:
    explicit SectionWriter(std::string& out) : out_(out) {}

    void Heading(int depth, const std::string& text) {
        Flush();
        out_ += depth == 0 ? ".SH \"" : ".SS \"";
        out_ += RoffEscape(depth == 0 ? Upper(text) : text) + "\"\n";
        fresh_ = true;
    }
    // Joins source lines with one space and leaves the markup alone until Flush, so `code` or a
    // link that runs over a line end is still seen as a whole.
    void Text(std::string_view line) {
        if (!paragraph_.empty())
            paragraph_ += ' ';
        paragraph_ += Trim(line);
    }
    void Item(std::string_view line) {
        Flush();
        // Set after Flush, which still needs the old value for the block it ends and then clears
        // it.
        item_ = true;
        Text(line);
    }
    void Code(std::string_view line) {
        if (!inCode_) {
            Flush();
            out_ += ".PP\n.RS 4\n.nf\n";
            inCode_ = true;
        }
        // An empty line is written bare, since no-fill mode prints it as a blank line. Other lines
        // are escaped literally, without looking for Markdown in them.
        out_ += line.empty() ? std::string("\n") : GuardLineStart(RoffEscape(line, true)) + "\n";
    }
    void Table(const std::vector<std::string>& header, const std::vector<std::string>& row) {
        Flush();
        // .TP takes the next output line as its tag, so the first cell must stay on one line. With
        // the header "Option | Meaning", the row "`-v` | more output" gives a bold \-v as the tag
        // and "Meaning: more output" below it, the column name in italics.
        out_ += ".TP\n" + GuardLineStart(RoffInline(row.front())) + "\n";
        for (std::size_t i = 1; i < row.size(); ++i) {
            if (i > 1)
                out_ += ".br\n";
            const std::string name = i < header.size() ? header[i] : std::string();
            out_ += GuardLineStart((name.empty() ? "" : "\\fI" + RoffInline(name) + "\\fR: ") +
                                   RoffInline(row[i])) +
                    "\n";
        }
        // The next paragraph now needs its .PP, or it would run on in the last cell's text.
        fresh_ = false;
    }
    // Ends the paragraph, item or code block in progress.
    void Flush() {
        if (inCode_) {
            out_ += ".fi\n.RE\n";
            inCode_ = false;
            fresh_  = false;
        }
        if (paragraph_.empty())
            return;
        // An item brings its own request; a paragraph right after a heading needs none, because
        // .SH and .SS already start one.
        if (item_)
            out_ += ".IP \\(bu 2\n";
        else if (!fresh_)
            out_ += ".PP\n";
        out_ += GuardLineStart(RoffInline(paragraph_)) + "\n";
        paragraph_.clear();
        fresh_ = item_ = false;
    }
    bool InItem() const {
        return item_ && !paragraph_.empty();
    }
    bool InParagraph() const {
        return !paragraph_.empty();
    }

private:
    // The caller's string, which must outlive the writer.
    std::string& out_;
    std::string  paragraph_;
    bool         item_   = false;
    bool         inCode_ = false;
    bool         fresh_  = true;  // right after a heading: no .PP needed
};

}  // namespace

std::string RoffEscape(std::string_view text, bool literal) {
    return GuardLineStart(EscapeBody(text, literal));
}

// Scans from left to right and collects ordinary characters in plain, which is escaped and emitted
// before each piece of markup to keep the order. A marker without its partner falls through and is
// kept as text. The result has no guard for the start of a line, since it may land in the middle
// of one; callers add it.
std::string RoffInline(std::string_view markdown) {
    std::string out;
    std::string plain;
    auto        flushPlain = [&] {
        out += EscapeBody(plain, false);
        plain.clear();
    };
    for (std::size_t i = 0; i < markdown.size();) {
        const char c = markdown[i];
        if (c == '`') {
            const std::size_t end = markdown.find('`', i + 1);
            if (end != std::string_view::npos) {
                flushPlain();
                // The code is escaped but not scanned for further markup, so ** inside backquotes
                // stays as typed. \% in front stops hyphenation of the word.
                out += "\\fB\\%" + EscapeBody(markdown.substr(i + 1, end - i - 1), true) + "\\fR";
                i = end + 1;
                continue;
            }
        } else if (StartsWith(markdown.substr(i), "**")) {
            const std::size_t end = markdown.find("**", i + 2);
            if (end != std::string_view::npos) {
                flushPlain();
                out += "\\fB" + RoffInline(markdown.substr(i + 2, end - i - 2)) + "\\fR";
                i = end + 2;
                continue;
            }
        } else if (c == '[') {
            const std::size_t close = markdown.find("](", i + 1);
            // Both "](" and a later ")" must be there; otherwise the bracket is plain text. The
            // target is dropped.
            const std::size_t end =
                close == std::string_view::npos ? close : markdown.find(')', close + 2);
            if (end != std::string_view::npos) {
                flushPlain();
                out += RoffInline(markdown.substr(i + 1, close - i - 1));
                i = end + 1;
                continue;
            }
        } else if (c == '\\' && i + 1 < markdown.size() && markdown[i + 1] == '|') {
            plain += '|';
            i += 2;
            continue;
        }
        plain += c;
        ++i;
    }
    flushPlain();
    return out;
}

std::string MarkdownSectionToRoff(std::string_view markdown, std::string_view title) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < markdown.size();) {
        std::size_t end = markdown.find('\n', start);
        if (end == std::string_view::npos)
            end = markdown.size();
        // The lines are views into markdown, not copies. A newline at the very end adds no empty
        // line.
        lines.push_back(markdown.substr(start, end - start));
        start = end + 1;
    }

    std::size_t first   = 0;
    int         level   = 0;
    bool        inFence = false;
    for (; first < lines.size(); ++first) {
        // Headings are not looked for inside a fence, so a shell comment such as "# build" in an
        // example cannot be taken for the section.
        if (StartsWith(lines[first], "```"))
            inFence = !inFence;
        if (!inFence && HeadingLevel(lines[first]) > 0 && HeadingText(lines[first]) == title) {
            level = HeadingLevel(lines[first]);
            break;
        }
    }
    if (level == 0)
        throw std::runtime_error("no section \"" + std::string(title) + "\" in the document");

    std::string   out;
    SectionWriter writer(out);
    writer.Heading(0, HeadingText(lines[first]));
    std::vector<std::string> header;
    inFence = false;
    for (std::size_t n = first + 1; n < lines.size(); ++n) {
        const std::string_view line = lines[n];
        if (StartsWith(line, "```")) {
            // Only the closing fence flushes; at the opening one, the first Code line ends the
            // paragraph before it.
            if (inFence)
                writer.Flush();
            inFence = !inFence;
            continue;
        }
        if (inFence) {
            writer.Code(line);
            continue;
        }
        const int heading = HeadingLevel(line);
        // For a level 2 section, "### x" becomes .SS and the next "## y" or "# z" ends the loop.
        if (heading > 0 && heading <= level)
            break;
        if (heading > 0) {
            writer.Heading(heading - level, HeadingText(line));
        } else if (Trim(line).empty()) {
            writer.Flush();
            // The blank line ends a table, so the next table's first row is taken as a header
            // again.
            header.clear();
        } else if (StartsWith(Trim(line), "|")) {
            if (IsTableSeparator(line))
                continue;
            std::vector<std::string> cells = TableCells(line);
            // The first row only supplies the column names and writes nothing itself.
            if (header.empty())
                header = std::move(cells);
            else
                writer.Table(header, cells);
        } else if (StartsWith(line, "- ")) {
            writer.Item(line.substr(2));
        } else if (StartsWith(line, "    ") && !writer.InItem() && !writer.InParagraph()) {
            writer.Code(line.substr(4));
        } else {
            writer.Text(line);
        }
    }
    writer.Flush();
    return out;
}
