/*
 * Fills the page template in one forward pass: the stretches between marks go out unchanged, and
 * title, style, data and script take the marks' places. One offset runs through the template, so
 * the marks must stand in that order.
 */
#include "app/report/report_page.h"

#include <stdexcept>

#include "app/report/report_page_files.h"

namespace {

// Where the page's template takes its parts.
constexpr std::string_view MARK_TITLE  = "@TITLE@";
constexpr std::string_view MARK_STYLE  = "/*@STYLE@*/";
constexpr std::string_view MARK_DATA   = "@DATA@";
constexpr std::string_view MARK_SCRIPT = "/*@SCRIPT@*/";

// The template up to the mark at or after from; from moves past the mark.
std::string_view Until(std::string_view page, std::string_view mark, std::size_t& from) {
    const std::size_t at = page.find(mark, from);
    // Also reached when a mark stands before from, that is, out of order.
    if (at == std::string_view::npos)
        throw std::logic_error("report page template lacks " + std::string(mark));
    const std::string_view piece = page.substr(from, at - from);
    // With from 0 and "@TITLE@" found at 40, the piece is 40 characters and from becomes 47.
    from                         = at + mark.size();
    return piece;
}

}  // namespace

// Reads the input once, so the & of a reference it writes is not escaped again: a<b gives a&lt;b.
std::string HtmlText(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void WriteReportPage(const ReportCapture& capture, PluginHost& host, const ReportLayers& layers,
                     const BusAnalysis& analysis, const ReportWork& work,
                     const std::function<void(std::string_view)>& write) {
    std::size_t from = 0;
    std::string out;
    out += Until(PAGE_HTML, MARK_TITLE, from);
    out += HtmlText(capture.name);
    out += Until(PAGE_HTML, MARK_STYLE, from);
    out += PAGE_CSS;
    out += Until(PAGE_HTML, MARK_DATA, from);
    const auto flush = [&write](std::string& bytes) {
        // The view points into bytes, so write must finish with it before returning.
        write(bytes);
        bytes.clear();
    };
    // out still holds the page's head, ahead of the data appended here.
    AppendReportData(capture, host, layers, analysis, work, out, flush);
    out += Until(PAGE_HTML, MARK_SCRIPT, from);
    out += PAGE_JS;
    out += PAGE_HTML.substr(from);
    // Whatever is left since the last flush, with script and tail.
    write(out);
}
