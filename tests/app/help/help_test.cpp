// The manual page's text: roff escaping, README sections as roff, and what is read off a CLI11
// command line for the manual page and the completion.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "app/help/command_line.h"
#include "app/help/roff.h"

namespace {

TEST(Roff, EscapesBackslashesGuardsRequestsAndSpellsOutNonAscii) {
    // The C++ literals double each backslash: the input is a\b and the result a\eb, since roff
    // would read a bare backslash as the start of an escape.
    EXPECT_EQ(RoffEscape("a\\b"), "a\\eb");
    // A dot or an apostrophe that opens a line makes it a roff request. The zero-width \& in front
    // turns it back into text; the dot inside a.b needs no guard.
    EXPECT_EQ(RoffEscape(".so /etc/passwd"), "\\&.so /etc/passwd");
    EXPECT_EQ(RoffEscape("'x"), "\\&'x");
    EXPECT_EQ(RoffEscape("a.b"), "a.b");
    // The code point is named, not the bytes: C2 B7 gives (0x02 << 6) | 0x37 = 0xB7.
    EXPECT_EQ(RoffEscape("t0 + k\xC2\xB7T \xE2\x80\x94 x"), "t0 + k\\[u00B7]T \\[u2014] x");
    EXPECT_EQ(RoffEscape("high-speed"), "high-speed");
    // With the second argument true, hyphens become \-, the form used for option names and code;
    // by default they stay as they are.
    EXPECT_EQ(RoffEscape("--max-memory", true), "\\-\\-max\\-memory");
    // A byte that starts no UTF-8 sequence stands for itself.
    EXPECT_EQ(RoffEscape("\xE9t\xE9"), "\\[u00E9]t\\[u00E9]");
}

TEST(Roff, InlineMarkdown) {
    // Code turns bold with its hyphens escaped, and \% keeps roff from hyphenating the word that
    // follows.
    EXPECT_EQ(RoffInline("use `--plugin PATH` here"), "use \\fB\\%\\-\\-plugin PATH\\fR here");
    EXPECT_EQ(RoffInline("**utmi8.** A byte"), "\\fButmi8.\\fR A byte");
    EXPECT_EQ(RoffInline("see [Output files](#output-files)."), "see Output files.");
    EXPECT_EQ(RoffInline("a `\\` b"), "a \\fB\\%\\e\\fR b");
    EXPECT_EQ(RoffInline("pcap\\|compact"), "pcap|compact");
    // An unmatched backquote is text.
    EXPECT_EQ(RoffInline("a ` b"), "a ` b");
}

// The text under First and Next must stay out of the result; the section between them brings one
// sample of each block the converter is tested on.
constexpr const char* DOCUMENT = R"(# Title

## First

Not this.

### Wanted `part`

Text that goes
on here.

- an item
  that continues
- `.dot` item

| name | what |
|---|---|
| `a` | one \| two |

    code -x
    .line

```
## not a heading
```

#### Deeper

Below.

### Next

Not this either.
)";

// The title is matched without its backquotes. The deeper heading stays inside as .SS, and the
// section ends at Next, which has the same level. In the table, the first cell becomes the .TP tag
// and the other cell is labelled with its column header.
TEST(Roff, SectionRunsToTheNextHeadingOfItsLevel) {
    const std::string roff = MarkdownSectionToRoff(DOCUMENT, "Wanted part");
    EXPECT_EQ(roff,
              ".SH \"WANTED PART\"\n"
              "Text that goes on here.\n"
              ".IP \\(bu 2\n"
              "an item that continues\n"
              ".IP \\(bu 2\n"
              "\\fB\\%.dot\\fR item\n"
              ".TP\n"
              "\\fB\\%a\\fR\n"
              "\\fIwhat\\fR: one | two\n"
              ".PP\n.RS 4\n.nf\n"
              "code \\-x\n"
              "\\&.line\n"
              ".fi\n.RE\n"
              ".PP\n.RS 4\n.nf\n"
              "## not a heading\n"
              ".fi\n.RE\n"
              ".SS \"Deeper\"\n"
              "Below.\n");
}

// An unknown title throws instead of returning empty text, so a renamed heading cannot go
// unnoticed.
TEST(Roff, AMissingSectionIsAnError) {
    EXPECT_THROW(MarkdownSectionToRoff(DOCUMENT, "Missing"), std::runtime_error);
    // A heading inside fenced code is no heading.
    EXPECT_THROW(MarkdownSectionToRoff(DOCUMENT, "not a heading"), std::runtime_error);
}

TEST(CommandLine, ReadsOptionsFlagsChoicesDefaultsAndLeavesHiddenOnesOut) {
    CLI::App    app{"tool: does things"};
    // No arguments are parsed here, so these variables only give the options something to bind to,
    // and two flags can share one. The initial value of format matters: capture_default_str reads
    // it when called.
    std::string input, format = "text", secret;
    bool        flag = false;
    app.add_flag("--top", flag, "A top flag");
    CLI::App* sub = app.add_subcommand("run", "Run it");
    sub->add_option("-f,--format", format, "The format")
        ->check(CLI::IsMember({"text", "jsonl"}))
        ->capture_default_str();
    sub->add_option("INPUT", input, "The input")->required();
    sub->add_flag("--quiet", flag, "Say less");
    // An empty group is how CLI11 hides an option or a subcommand from its help, and the
    // description has to honour both.
    sub->add_option("--secret", secret, "Hidden")->group("");
    app.add_subcommand("hidden", "Not listed")->group("");

    const std::vector<CommandInfo> commands = DescribeCommandLine(app);
    // The first entry is the program itself, with an empty name; the subcommands follow.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].name, "");
    EXPECT_EQ(commands[0].description, "tool: does things");
    EXPECT_EQ(commands[1].name, "run");
    EXPECT_EQ(commands[1].description, "Run it");

    const std::vector<OptionInfo>& options = commands[1].options;
    ASSERT_EQ(options.size(), 4u);  // INPUT first, then --help, --format, --quiet
    EXPECT_TRUE(options[0].positional);
    EXPECT_TRUE(options[0].required);
    EXPECT_EQ(options[0].names, std::vector<std::string>{"INPUT"});
    // CLI11 adds the help flag by itself, so it is listed though nothing above declares it.
    EXPECT_EQ(options[1].names, (std::vector<std::string>{"-h", "--help"}));
    EXPECT_TRUE(options[1].flag);
    EXPECT_EQ(options[2].names, (std::vector<std::string>{"-f", "--format"}));
    EXPECT_FALSE(options[2].flag);
    // The type name stays plain even with a membership check on the option; the permitted values
    // are reported apart, in choices.
    EXPECT_EQ(options[2].typeName, "TEXT");
    EXPECT_EQ(options[2].choices, (std::vector<std::string>{"text", "jsonl"}));
    EXPECT_EQ(options[2].defaultValue, "text");
    EXPECT_EQ(options[2].LongestName(), "--format");
    EXPECT_EQ(options[3].names, std::vector<std::string>{"--quiet"});
    EXPECT_TRUE(options[3].flag);
    EXPECT_TRUE(options[3].choices.empty());
}

}  // namespace
