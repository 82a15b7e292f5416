// Builders that let tests speak USB packets instead of bit planes: packet bytes with their CRCs,
// and the receive words or interface samples that carry them.
#pragma once

#include <cstdint>
#include <vector>

#include "layers/words/word_record.h"
#include "tests/support/fake_host.h"

// The two bytes of a token after its PID: ADDR (7 bits), ENDP (4 bits) and CRC5, least
// significant bit first. frame11 variants give a SOF's frame number field.
std::vector<std::uint8_t> TokenBytes(unsigned address, unsigned endpoint);
std::vector<std::uint8_t> SofBytes(unsigned frame);
// payload followed by its CRC16, low byte first.
std::vector<std::uint8_t> WithCrc16(std::vector<std::uint8_t> payload);

struct WordShape {
    bool widePid  = true;  // the PID word also carries the first byte
    bool wideData = true;  // two bytes per later word, low byte first; the last may hold one
};

// The receive words of one packet as layer 1 writes them: the PID word, the data words (WORD_DATA
// after a data PID, else WORD_OTHER) and the end mark. time counts up from firstTime.
std::vector<WordRecord> PacketWords(std::uint8_t pid, const std::vector<std::uint8_t>& bytes,
                                    WordShape shape = {}, std::uint64_t firstTime = 0);

// The interface samples of one packet: RXACT rises, the PID word flagged, one word per sample,
// then one idle sample with RXACT low. time counts up from firstTime.
std::vector<Sample> PacketSamples(std::uint8_t pid, const std::vector<std::uint8_t>& bytes,
                                  WordShape shape = {}, std::uint64_t firstTime = 0);
