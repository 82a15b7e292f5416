#include "app/help/bash_completion.h"

const std::vector<FileKind> FILE_KINDS = {
    {"CAPTURE", {"*.vcd", "*.vcd.gz", "*.VCD", "*.VCD.GZ"}},
    {"INPUT", {"*.pcap", "*.pcapng", "*.usb", "*.PCAP", "*.PCAPNG", "*.USB"}},
    {"--plugin", {"*.so", "*.dll"}},
    {"--output", {}},
    {"--pcap", {}},
    {"--readme", {}},
};

namespace {

const FileKind* KindOf(const std::string& argument) {
    for (const FileKind& kind : FILE_KINDS)
        if (kind.argument == argument)
            return &kind;
    return nullptr;
}

// A word list as one single-quoted shell word (the names hold no quotes, but stay safe).
std::string Quoted(const std::vector<std::string>& words) {
    std::string text = "'";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            text += ' ';
        for (char c : words[i]) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

// `_utmihost_files PATTERN...` for a file kind, nothing for a value without one.
std::string FilesCall(const FileKind* kind) {
    if (kind == nullptr)
        return "return";
    std::string call = "_utmihost_files";
    for (const std::string& pattern : kind->patterns) call += " '" + pattern + "'";
    return call + "; return";
}

}  // namespace

std::string BashCompletion(const std::vector<CommandInfo>& commands) {
    std::string              script;
    std::vector<std::string> names;
    for (std::size_t i = 1; i < commands.size(); ++i) names.push_back(commands[i].name);

    script += "# bash completion for utmihost, made by utmihost from its own command line.\n";
    script +=
        "\n# Completes file names matching any of the patterns given (all files without "
        "one), and folders.\n";
    script +=
        "_utmihost_files() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} name pattern\n"
        "    local IFS=$'\\n'\n"
        "    compopt -o filenames 2>/dev/null\n"
        "    COMPREPLY=($(compgen -d -- \"$cur\"))\n"
        "    for name in $(compgen -f -- \"$cur\"); do\n"
        "        [[ -d $name ]] && continue\n"
        "        if [[ $# -eq 0 ]]; then COMPREPLY+=(\"$name\"); continue; fi\n"
        "        for pattern in \"$@\"; do\n"
        "            if [[ ${name##*/} == $pattern ]]; then COMPREPLY+=(\"$name\"); break; "
        "fi\n"
        "        done\n"
        "    done\n"
        "}\n\n";
    script +=
        "_utmihost() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "    local command='' i\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        case ${COMP_WORDS[i]} in\n"
        "        -*) ;;\n"
        "        *) command=${COMP_WORDS[i]}; break ;;\n"
        "        esac\n"
        "    done\n"
        "    case $command in\n";

    for (const CommandInfo& command : commands) {
        std::vector<std::string> options;
        const OptionInfo*        positional = nullptr;
        std::string              values;
        for (const OptionInfo& option : command.options) {
            if (option.positional) {
                if (positional == nullptr)
                    positional = &option;
                continue;
            }
            for (const std::string& name : option.names)
                if (name.rfind("--", 0) == 0)
                    options.push_back(name);
            if (option.flag)
                continue;
            std::string pattern;
            for (const std::string& name : option.names)
                pattern += (pattern.empty() ? "" : "|") + name;
            values += "        " + pattern + ") ";
            if (!option.choices.empty())
                values +=
                    "COMPREPLY=($(compgen -W " + Quoted(option.choices) + " -- \"$cur\")); return";
            else
                values += FilesCall(KindOf(option.LongestName()));
            values += " ;;\n";
        }
        script += command.name.empty() ? "    '')\n" : "    " + command.name + ")\n";
        if (!values.empty())
            script += "        case $prev in\n" + values + "        esac\n";
        std::vector<std::string> words = options;
        if (command.name.empty())
            words.insert(words.begin(), names.begin(), names.end());
        const std::string offer = "COMPREPLY=($(compgen -W " + Quoted(words) + " -- \"$cur\"))";
        if (command.name.empty()) {
            // utmihost itself: its subcommands, or its options once a word starts with -.
            script += "        if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W " +
                      Quoted(options) + " -- \"$cur\")); return; fi\n";
            script += "        COMPREPLY=($(compgen -W " + Quoted(names) + " -- \"$cur\"))\n";
        } else if (positional == nullptr) {
            script += "        " + offer + "\n";
        } else {
            script += "        if [[ $cur == -* ]]; then " + offer + "; return; fi\n";
            script += "        " + FilesCall(KindOf(positional->names.front())) + "\n";
        }
        script += "        ;;\n";
    }
    script += "    esac\n}\n\ncomplete -F _utmihost utmihost\n";
    return script;
}
