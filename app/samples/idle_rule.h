// Which samples layer 1 can pass over. Layer 1 writes a record only for a sample with RXVAL high
// or one at which RXACT falls, and what it remembers from one sample to the next is RXACT alone
// (the data-packet state changes only at words). So in a run of samples with RXVAL low and RXACT
// unchanged, every sample after the first writes nothing and leaves the decoder as it found it:
// the host presents such a run as its first sample, and the records, times included, stay the
// same. Decode time and the count of samples then follow the traffic, not the bus time.
#pragma once

#include <cstdint>

struct IdleRule {
    std::uint32_t rxval = 0;  // the sample bits of RXVAL and RXACT; both 0: every sample counts
    std::uint32_t rxact = 0;
    std::uint32_t pid   = 0;  // the PID marker's, for counting PID words only
    // DataOut[0] and DataOut[1], for counting data packets only: a PID whose two low bits are
    // both set is a data PID (DATA0, DATA1, DATA2, MDATA); 0: none are counted.
    std::uint32_t data01 = 0;

    bool active() const {
        return rxval != 0 || rxact != 0;
    }
    // Whether a sample with bits, coming after one with prev, can be passed over.
    bool Skips(std::uint32_t prev, std::uint32_t bits) const {
        return active() && (bits & rxval) == 0 && ((bits ^ prev) & rxact) == 0;
    }
};

// What layer 1 will make of the samples, counted as they are stored: a record per word and per
// fall of RXACT, a packet head in layer 2 per PID word, and in layer 3 at most one record per
// data packet (a setup record takes the data packet of its SETUP, a marker the one after its
// token).
struct TrafficCounts {
    std::uint64_t words    = 0;  // samples with RXVAL high
    std::uint64_t ends     = 0;  // samples at which RXACT falls (the first one too, if it is low)
    std::uint64_t pidWords = 0;  // words with the PID marker
    std::uint64_t dataPids = 0;  // of those, the words with a data PID
};
