// Which bit of the dump drives each signal that the plug-in registered, and which one is the
// clock. Names are matched without their scope and without regard to case, after the user's
// --map bindings: the registered name without brackets, the UTMI names of the receive interface
// (RxActive, RxValid, RxValidH, RxError, TxReady), and whole vectors for the data lines (DAT,
// DATA or DataOut, 16 or 8 bits, bit i is DATi) and the line state (LSTATE or LineState, 2 bits).
// Where those leave the receive path incomplete, the link-side ports of one instance bind
// (utmi_rxactive_i, utmi_data_in_i, ...). A ULPI bus binds by its names (dir, nxt, stp, data,
// with or without ulpi_). --scope keeps to the signals under one instance. Which interface the
// capture shows follows from what binds, unless --interface says it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/capture.h"
#include "app/capture/vcd_reader.h"
#include "app/interfaces/interface.h"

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
    Interface                interface = Interface::Utmi16;
    // The ULPI bus (dir, nxt, stp, data[0]..data[7]); bound only for Interface::Ulpi.
    std::array<std::optional<BitSource>, ULPI_BITS> ulpi;
    WordLayout                                      layout;  // for the interface adapters
    std::string scope;  // the instance --scope chose, as the dump writes it
};

// Throws InputError (naming options.path) for a signal bound twice, missing required signals,
// a --map, --scope or --clock that names nothing or too much, link ports in two instances, an
// 8-bit data bus with data lines above it, and a clock that cannot be chosen.
SignalBinding BindSignals(const std::vector<VcdVar>&      vars,
                          const std::vector<std::string>& registeredSignals,
                          const CaptureOptions&           options);
