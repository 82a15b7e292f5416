// The synth subcommand as utmihost's command line reaches it: each option's effect on the file.
#include "app/synth/synth_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/error.h"

namespace {

namespace fs = std::filesystem;

class SynthCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("synth_command_" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "in.usb") << "SETUP addr=1 ep=0\n"
                                          "DATA0 80 06 00 01 00 00 12 00\n"
                                          "ACK\n";
    }
    void TearDown() override {
        fs::remove_all(dir_);
    }

    // Runs "synth in.usb -o out.vcd <options>" and returns the file written.
    std::string Run(const std::string& options) {
        CLI::App             app;
        std::function<int()> run;
        AddSynthCommand(app, run);
        app.parse("synth " + (dir_ / "in.usb").string() + " -o " + (dir_ / "out.vcd").string() +
                      " " + options,
                  false);
        EXPECT_TRUE(run);
        EXPECT_EQ(run(), 0);
        std::ifstream      in(dir_ / "out.vcd");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir_;
};

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(SynthCommandTest, OptionsShapeTheFile) {
    const std::string plain = Run("");
    EXPECT_TRUE(Has(plain, " CLK $end"));
    EXPECT_TRUE(Has(plain, " RXACT $end"));
    EXPECT_TRUE(Has(plain, "\n#16666\n1!\n"));  // 30 MHz: 33333 ps cycles, rising mid-cycle
    EXPECT_TRUE(Has(plain, "\n1(\n"));          // VALIDH high on two-byte words

    EXPECT_TRUE(Has(Run("--clock-mhz 60"), "\n#8333\n1!\n"));
    EXPECT_FALSE(Has(Run("--narrow"), "\n1(\n"));
    const std::string utmi = Run("--utmi-names");
    EXPECT_TRUE(Has(utmi, " DataOut [15:0] $end"));
    EXPECT_FALSE(Has(utmi, "PID"));
    const std::string noClock = Run("--no-clock");
    EXPECT_FALSE(Has(noClock, "CLK"));
    EXPECT_FALSE(Has(noClock, "\n1!\n"));
    // More pace or gap makes a longer trace.
    EXPECT_GT(Run("--pace 2").size(), plain.size());
    EXPECT_GT(Run("--gap 30").size(), plain.size());
    EXPECT_EQ(Run("--seed 5 --timing compact"), Run("--seed 5 --timing compact"));
}

TEST_F(SynthCommandTest, BadValuesAreRefused) {
    for (const char* options : {"--timing never", "--gap 0", "--clock-mhz -3", "--pace x"}) {
        CLI::App             app;
        std::function<int()> run;
        AddSynthCommand(app, run);
        EXPECT_THROW(app.parse("synth in.usb -o out.vcd " + std::string(options), false),
                     CLI::ParseError)
            << options;
    }
    // A clock so fast that its period is below 2 ps, and a bad script: errors, no file.
    std::ofstream(dir_ / "bad.usb") << "ACK\nBOGUS\n";
    for (const std::string& line :
         {"synth " + (dir_ / "in.usb").string() + " -o " + (dir_ / "x.vcd").string() +
              " --clock-mhz 900000",
          "synth " + (dir_ / "bad.usb").string() + " -o " + (dir_ / "x.vcd").string()}) {
        CLI::App             app;
        std::function<int()> run;
        AddSynthCommand(app, run);
        app.parse(line, false);
        EXPECT_THROW(run(), InputError) << line;
    }
    EXPECT_FALSE(fs::exists(dir_ / "x.vcd"));
}

// Without a clock the file holds the header, the initial values, then only the cycles that
// change something, each under its own time stamp, and finally the time of the last cycle,
// unless that cycle changed something and has its stamp already: a time stamp written twice
// would be a step back to a reader that counts steps. An ACK at 1 GHz with one idle cycle
// around it: RXACT rises in cycle 1, the PID word D2 comes alone in cycle 2, cycle 3 is idle,
// the last one.
TEST_F(SynthCommandTest, NoClockFileIsExactlyTheChanges) {
    std::ofstream(dir_ / "in.usb") << "ACK\n";
    const std::string text = Run("--no-clock --gap 1 --clock-mhz 1000");
    std::string       expected =
        "$version utmihost synth $end\n$timescale 1ps $end\n$scope module utmi $end\n";
    const char* const names[] = {"PID",    "RXACT", "RXERR", "RXVAL", "LSTATE0", "LSTATE1",
                                 "VALIDH", "TXRDY", "DAT00", "DAT01", "DAT02",   "DAT03",
                                 "DAT04",  "DAT05", "DAT06", "DAT07", "DAT08",   "DAT09",
                                 "DAT10",  "DAT11", "DAT12", "DAT13", "DAT14",   "DAT15"};
    std::string       initial;
    for (int k = 0; k < 24; ++k) {
        const char code = static_cast<char>('"' + k);  // PID is '"', DAT15 is '9'
        expected += std::string("$var wire 1 ") + code + " " + names[k] + " $end\n";
        initial += std::string("0") + code + "\n";
    }
    expected += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n" + initial + "$end\n";
    expected += "#1000\n1#\n";                       // RXACT
    expected += "#2000\n1\"\n1%\n1+\n1.\n10\n11\n";  // PID, RXVAL, D2: DAT01, 04, 06, 07
    expected += "#3000\n0\"\n0#\n0%\n";              // the data lines keep D2
    EXPECT_EQ(text, expected);

    std::istringstream lines(text);
    std::int64_t       previous = -1;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != '#')
            continue;
        const std::int64_t t = std::stoll(line.substr(1));
        EXPECT_GT(t, previous) << line;
        previous = t;
    }
    EXPECT_EQ(previous, 3000);
}

}  // namespace
