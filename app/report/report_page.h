// The report: one self-contained HTML page, the page's markup, style and script (written in
// app/report/page/, embedded at build time) around the decoded capture's data.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/report/report_data.h"

// Writes the page through write, in pieces of about a megabyte.
void WriteReportPage(const ReportCapture& capture, PluginHost& host, const ReportLayers& layers,
                     const BusAnalysis& analysis, const ReportWork& work,
                     const std::function<void(std::string_view)>& write);

// The capture's name as HTML text: &, <, >, " and ' as character references.
std::string HtmlText(std::string_view text);
