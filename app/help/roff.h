// Text for manual pages: roff escaping of plain and Markdown text, and the sections of a
// Markdown document converted to roff, so that a manual page can be made from the same text as
// the README and the command line's help.
#pragma once

#include <string>
#include <string_view>

// Plain text as roff: backslashes escaped, text outside ASCII as \[uXXXX], and a leading dot or
// apostrophe guarded so that it is no request. When literal, every '-' becomes \- (a minus: an
// option as the user types it), as in code.
std::string RoffEscape(std::string_view text, bool literal = false);

// One paragraph's Markdown inline text as roff: `code` in bold, never hyphenated, its hyphens
// minus signs, **strong** in bold, [text](target) as its text, \| as a bar.
std::string RoffInline(std::string_view markdown);

// The section of a Markdown document under the heading `title` (its text with the backquotes
// dropped, e.g. "Packet scripts (.usb)"), down to the next heading of the same or a higher
// level, as roff: the heading becomes .SH in capitals, lower headings .SS, paragraphs .PP,
// "- " items .IP with a bullet (continuation lines indented), indented or fenced code no-fill,
// and a table one tagged paragraph per row, its first cell the tag and the others under their
// column names. Throws std::runtime_error naming the title when there is no such heading.
std::string MarkdownSectionToRoff(std::string_view markdown, std::string_view title);
