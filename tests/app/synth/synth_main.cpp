// The synth command alone, as utmihost runs it: for the tests that regenerate the bundled example.
#include <iostream>

#include "app/error.h"
#include "app/synth/synth_command.h"

int main(int argc, char** argv) {
    CLI::App             app("synth command");
    std::function<int()> run;
    AddSynthCommand(app, run);
    app.require_subcommand(1);
    CLI11_PARSE(app, argc, argv);
    try {
        return run();
    } catch (const InputError& e) {
        std::cerr << e.what() << "\n";
        return 2;
    }
}
