#include "app/help/command_line.h"

#include <CLI/CLI.hpp>

namespace {

// CLI11 appends a set check's description to the type name: "TEXT:{text,jsonl}".
void SplitTypeName(const std::string& full, OptionInfo& info) {
    const std::size_t colon = full.find(':');
    info.typeName           = full.substr(0, colon);
    if (colon == std::string::npos)
        return;
    const std::string rest  = full.substr(colon + 1);
    const std::size_t open  = rest.find('{');
    const std::size_t close = rest.find('}');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return;
    const std::string list = rest.substr(open + 1, close - open - 1);
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        if (end > start)
            info.choices.push_back(list.substr(start, end - start));
        start = end + 1;
    }
}

CommandInfo Describe(const CLI::App& app, std::string name) {
    CommandInfo command;
    command.name        = std::move(name);
    command.description = app.get_description();
    std::vector<OptionInfo> named;
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_group().empty())
            continue;  // hidden
        OptionInfo info;
        info.positional = option->get_positional() && !option->nonpositional();
        if (info.positional) {
            info.names.push_back(option->get_name());
        } else {
            for (const std::string& s : option->get_snames()) info.names.push_back("-" + s);
            for (const std::string& l : option->get_lnames()) info.names.push_back("--" + l);
        }
        info.flag     = option->get_expected_max() == 0;
        info.required = option->get_required();
        if (!info.flag)
            SplitTypeName(option->get_type_name(), info);
        info.defaultValue = option->get_default_str();
        info.description  = option->get_description();
        (info.positional ? command.options : named).push_back(std::move(info));
    }
    command.options.insert(command.options.end(), named.begin(), named.end());
    return command;
}

}  // namespace

std::string OptionInfo::LongestName() const {
    return names.empty() ? std::string() : names.back();
}

std::vector<CommandInfo> DescribeCommandLine(const CLI::App& app) {
    std::vector<CommandInfo> commands{Describe(app, "")};
    for (const CLI::App* sub :
         app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
        commands.push_back(Describe(*sub, sub->get_name()));
    }
    return commands;
}
