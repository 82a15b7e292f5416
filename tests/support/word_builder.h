// Builders that let tests speak USB packets instead of bit planes: the receive words or interface
// samples that carry a packet's bytes, cut into words by the traffic library.
#pragma once

#include <cstdint>
#include <vector>

#include "app/traffic/packets.h"
#include "app/traffic/trace.h"
#include "layers/words/word_record.h"
#include "tests/support/fake_host.h"

struct WordShape {
    bool widePid  = true;  // the PID word also carries the first byte
    bool wideData = true;  // two bytes per later word, low byte first; the last may hold one
};

// The receive words of one packet as layer 1 writes them: the PID word, the data words (WORD_DATA
// after a data PID, else WORD_OTHER) and the end mark. time counts up from firstTime.
std::vector<WordRecord> PacketWords(std::uint8_t pid, const std::vector<std::uint8_t>& bytes,
                                    WordShape shape = {}, std::uint64_t firstTime = 0);

// The interface samples of one packet: from the PID word on (RXACT high), one word per sample,
// then one idle sample with RXACT low. time counts up from firstTime.
std::vector<Sample> PacketSamples(std::uint8_t pid, const std::vector<std::uint8_t>& bytes,
                                  WordShape shape = {}, std::uint64_t firstTime = 0);

// A cycle of the receive interface as a sample of the test host.
Sample SampleOf(const InterfaceState& state, std::uint64_t time);
