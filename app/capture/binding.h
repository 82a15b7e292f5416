// Which bit of the dump drives each signal that the plug-in registered, and which one is the
// clock. Names are matched without their scope and without regard to case, after the user's
// --map bindings: the registered name without brackets, the UTMI names of the receive interface
// (RxActive, RxValid, RxValidH, RxError, TxReady), and whole vectors for the data lines (DAT,
// DATA or DataOut, 16 bits, bit i is DATi) and the line state (LSTATE or LineState, 2 bits).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/capture.h"
#include "app/capture/vcd_reader.h"

struct BitSource {
    std::uint32_t code = 0;  // identifier code index
    std::uint32_t pos  = 0;  // bit of its value, 0 being the rightmost
    std::string   name;      // as the user knows it: "top.DataOut[3]"
};

struct SignalBinding {
    std::vector<std::optional<BitSource>> signals;  // per registered signal
    std::optional<BitSource>              clock;    // unset with --period
    // With no PID marker in the dump it is derived from RXACT and RXVAL (indexes of the
    // registered signals).
    bool                     derivePid = false;
    int                      pid = -1, rxact = -1, rxval = -1;
    std::vector<std::string> notes;
};

// Throws InputError (naming options.path) for a signal bound twice, missing required signals,
// a --map or --clock that names nothing or too much, and a clock that cannot be chosen.
SignalBinding BindSignals(const std::vector<VcdVar>&      vars,
                          const std::vector<std::string>& registeredSignals,
                          const CaptureOptions&           options);
