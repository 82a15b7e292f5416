#include "app/samples/presented_pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

constexpr std::uint32_t PID   = 1u << 0;
constexpr std::uint32_t RXACT = 1u << 1;
constexpr std::uint32_t RXVAL = 1u << 3;

// Packets of a PID word and seven data words, each ended by RXACT falling and followed by idle
// samples that the store passes over: nine presented samples and nine layer-1 records a packet.
SampleStore Traffic(int packets, int lead) {
    SampleStore store;
    store.SetIdleRule({RXVAL, RXACT, PID, 0});
    std::uint64_t t   = 0;
    const auto    add = [&](std::uint32_t bits) { store.Append(t++, bits); };
    for (int k = 0; k < lead; ++k) add(RXACT | RXVAL);  // words before the first packet
    add(0);
    for (int p = 0; p < packets; ++p) {
        add(RXACT | RXVAL | PID);
        for (int w = 0; w < 7; ++w) add(RXACT | RXVAL);
        for (int k = 0; k < 5; ++k) add(0);
    }
    return store;
}

// A capture of a few pieces' worth: the pieces follow each other over every presented sample
// and record, start at packets, and none is much longer than a share, even where no packet
// starts early enough for the last cut of the count asked for (its piece would hold two
// shares, and the decode would take as long as that piece).
TEST(PresentedPieces, FewPiecesWorthAreCutEvenly) {
    constexpr std::uint64_t MIN = 90;
    for (int packets = 60; packets <= 75; ++packets) {
        for (int lead = 0; lead <= 8; ++lead) {
            SCOPED_TRACE(packets);
            SCOPED_TRACE(lead);
            const SampleStore                 store  = Traffic(packets, lead);
            const std::vector<PresentedPiece> pieces = PresentedPieces::Cut(store, 6, 2, MIN);
            ASSERT_FALSE(pieces.empty());
            const std::uint64_t total   = store.presented();
            const std::uint64_t records = store.traffic().words + store.traffic().ends;
            std::uint64_t       first = 0, offset = 0, longest = 0;
            for (const PresentedPiece& piece : pieces) {
                EXPECT_EQ(piece.first, first);
                EXPECT_EQ(piece.recordOffset, offset);
                EXPECT_GE(piece.count, MIN);
                if (piece.first != 0) {
                    EXPECT_EQ(piece.start.bits, RXACT | RXVAL | PID);
                }
                first += piece.count;
                offset += piece.records;
                longest = std::max(longest, piece.count);
            }
            EXPECT_EQ(first, total);
            EXPECT_EQ(offset, records);
            EXPECT_GE(pieces.size(), 5u);
            EXPECT_LT(longest, total * 3 / 2 / 6);
        }
    }
}

}  // namespace
