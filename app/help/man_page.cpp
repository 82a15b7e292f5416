#include "app/help/man_page.h"

#include "app/help/roff.h"

const std::vector<std::string> MANUAL_README_SECTIONS = {
    "Reading VCD captures", "Receive interfaces", "Output files", "Packet scripts (.usb)"};

namespace {

// "--format TEXT", "-o, --output TEXT", "CAPTURE": the tag of an option's paragraph.
std::string OptionTag(const OptionInfo& option) {
    if (option.positional)
        return "\\fI\\%" + RoffEscape(option.names.front()) + "\\fR";
    std::string tag;
    for (const std::string& name : option.names) {
        if (!tag.empty())
            tag += ", ";
        tag += "\\fB\\%" + RoffEscape(name, true) + "\\fR";
    }
    if (!option.flag)
        tag +=
            " \\fI\\%" + RoffEscape(option.typeName.empty() ? "VALUE" : option.typeName) + "\\fR";
    return tag;
}

// "utmihost decode CAPTURE [options]".
std::string Usage(const CommandInfo& command) {
    std::string usage = "\\fButmihost " + RoffEscape(command.name, true) + "\\fR";
    bool        named = false;
    for (const OptionInfo& option : command.options) {
        if (option.positional)
            usage += " \\fI" + RoffEscape(option.names.front()) + "\\fR";
        else
            named = true;
    }
    return named ? usage + " [\\fIoptions\\fR]" : usage;
}

std::string Sentence(std::string text) {
    if (!text.empty() && text.back() != '.')
        text += '.';
    if (!text.empty() && text.front() >= 'a' && text.front() <= 'z')
        text.front() = static_cast<char>(text.front() - 'a' + 'A');
    return text;
}

std::string OptionParagraph(const OptionInfo& option) {
    std::string text =
        ".TP\n" + OptionTag(option) + "\n" + RoffEscape(Sentence(option.description));
    if (!option.choices.empty()) {
        text += " One of:";
        for (std::size_t i = 0; i < option.choices.size(); ++i)
            text += (i == 0 ? " \\fB" : ", \\fB") + RoffEscape(option.choices[i], true) + "\\fR";
        text += ".";
    }
    if (!option.defaultValue.empty())
        text += " Default: \\fB" + RoffEscape(option.defaultValue, true) + "\\fR.";
    return text + "\n";
}

}  // namespace

std::string ManPage(const std::vector<CommandInfo>& commands, const std::string& version,
                    const std::string& readme) {
    const CommandInfo& root    = commands.front();
    std::string        summary = root.description;
    if (summary.rfind("utmihost: ", 0) == 0)
        summary.erase(0, 10);

    std::string page =
        ".TH UTMIHOST 1 \"\" \"usb2utmi " + RoffEscape(version) + "\" \"User Commands\"\n";
    page += ".SH NAME\nutmihost \\- " + RoffEscape(summary) + "\n";
    page += ".SH SYNOPSIS\n";
    for (std::size_t i = 1; i < commands.size(); ++i) page += Usage(commands[i]) + "\n.br\n";
    page += "\\fButmihost \\-\\-version\\fR\n";

    page += ".SH DESCRIPTION\n";
    page +=
        "utmihost loads the usb2utmi decoder plug-in, the same binary that the "
        "logic-analyzer host application loads, and drives it through its one export and "
        "what it registers. Each command is described below with its options; "
        "\\fButmihost \\fICOMMAND\\fB \\-\\-help\\fR shows the same text.\n";
    page += ".SH OPTIONS\n";
    for (const OptionInfo& option : root.options) page += OptionParagraph(option);
    page += ".SH COMMANDS\n";
    for (std::size_t i = 1; i < commands.size(); ++i) {
        page += ".SS \"" + RoffEscape(commands[i].name, true) + "\"\n";
        page +=
            Usage(commands[i]) + "\n.PP\n" + RoffEscape(Sentence(commands[i].description)) + "\n";
        for (const OptionInfo& option : commands[i].options) page += OptionParagraph(option);
    }
    for (const std::string& section : MANUAL_README_SECTIONS)
        page += MarkdownSectionToRoff(readme, section);

    page += ".SH \"EXIT STATUS\"\n";
    page += ".TP\n\\fB0\\fR\nThe command succeeded.\n";
    page +=
        ".TP\n\\fB2\\fR\nA usage error, bad input, an output that cannot be written or a "
        "plug-in that cannot be loaded: one line on standard error names the cause, and no "
        "output file is left.\n";
    page +=
        ".TP\n\\fB128 + \\fIn\\fR\nStopped by signal \\fIn\\fR: 130 for SIGINT, 143 for "
        "SIGTERM, 129 for SIGHUP, 141 for SIGPIPE.\n";
    page += ".SH \"SEE ALSO\"\n";
    page += "The README of usb2utmi, installed as \\fI/usr/share/doc/usb2utmi/README.md\\fR.\n";
    return page;
}
