// The 24 receive-interface signals the plug-in declares, in registration order. The order is also
// the order of the values that GetSample delivers for every sample, so each index constant is the
// position of that signal's value. Signals layer 1 never reads keep their places all the same.
#pragma once

#include <array>

inline constexpr std::array<const char*, 24> SIGNAL_NAMES = {
    "<PID>",   "<RXACT>", "<RXERR>", "<RXVAL>", "<LSTATE0>", "<LSTATE1>", "<VALIDH>", "<TXRDY>",
    "<DAT00>", "<DAT01>", "<DAT02>", "<DAT03>", "<DAT04>",   "<DAT05>",   "<DAT06>",  "<DAT07>",
    "<DAT08>", "<DAT09>", "<DAT10>", "<DAT11>", "<DAT12>",   "<DAT13>",   "<DAT14>",  "<DAT15>",
};

inline constexpr int SIGNAL_PID     = 0;  // flags the received word that carries the PID
inline constexpr int SIGNAL_RXACT   = 1;  // receive active: high while a packet arrives
inline constexpr int SIGNAL_RXERR   = 2;
inline constexpr int SIGNAL_RXVAL   = 3;  // the data lines hold a received word
inline constexpr int SIGNAL_LSTATE0 = 4;
inline constexpr int SIGNAL_LSTATE1 = 5;
inline constexpr int SIGNAL_VALIDH  = 6;  // the high byte of the data word is valid
inline constexpr int SIGNAL_TXRDY   = 7;
inline constexpr int SIGNAL_DAT00   = 8;  // DAT00..DAT15 follow in order
