// The three layers through the loaded plug-in binary, called only through the pointers it
// registered, against the same sources linked into this program and called directly: every
// record byte, every listing entry and every label must agree. A fault in how arguments, records
// or the Print va_list cross the library boundary shows as a difference.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/driver/plugin_library.h"
#include "layers/packets/packet_record.h"
#include "plugin/entry.h"
#include "tests/support/built_plugin.h"
#include "tests/windows/listing_set.h"

namespace {

// The fixed samples through the loaded binary and through the linked sources, run once.
struct Runs {
    Runs() {
        const std::vector<Sample> samples = ListingSamples();
        loaded                            = RunLayers(loadedHost, BuiltPlugin().entry(), samples);
        linked                            = RunLayers(linkedHost, PROTO_Interface, samples);
    }
    FakeHost                   loadedHost;
    FakeHost                   linkedHost;
    std::array<LayerOutput, 3> loaded;
    std::array<LayerOutput, 3> linked;
};

Runs& BothRuns() {
    static Runs runs;
    return runs;
}

TEST(LoadedPlugin, EveryLayerDecodesAndListsAsTheLinkedSources) {
    Runs& runs = BothRuns();
    for (std::size_t n = 0; n < 3; ++n) {
        SCOPED_TRACE("layer " + std::to_string(n + 1));
        const LayerOutput& a = runs.loaded[n];
        const LayerOutput& b = runs.linked[n];
        EXPECT_EQ(a.result, b.result);
        EXPECT_EQ(a.recordSize, b.recordSize);
        EXPECT_TRUE(a.records == b.records);
        ASSERT_EQ(a.entries.size(), b.entries.size());
        for (std::size_t k = 0; k < a.entries.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(a.entries[k].lines, b.entries[k].lines);
            EXPECT_EQ(a.entries[k].codes, b.entries[k].codes);
        }
        EXPECT_EQ(a.labels, b.labels);
    }
    ExpectNoUnexpectedCalls(runs.loadedHost.host());
}

TEST(LoadedPlugin, FixedSamplesGiveOneWordPerValidSampleAndOnePacketPerPidWord) {
    const std::vector<Sample> samples = ListingSamples();
    const auto                valid   = std::count_if(samples.begin(), samples.end(),
                                                      [](const Sample& s) { return s.values[SIGNAL_RXVAL] != 0; });
    const auto                pids    = std::count_if(samples.begin(), samples.end(),
                                                      [](const Sample& s) { return s.values[SIGNAL_PID] != 0; });
    // Every packet ends with exactly one idle sample, where RXACT falls.
    const std::array<LayerOutput, 3>& loaded = BothRuns().loaded;
    EXPECT_EQ(loaded[0].result, valid + pids);
    EXPECT_EQ(loaded[0].labels.front(), "SOF");
    EXPECT_EQ(loaded[0].entries.front().Joined(), "               34A5");

    std::vector<PacketRecord> packets(static_cast<std::size_t>(loaded[1].result));
    std::copy(loaded[1].records.begin(), loaded[1].records.end(),
              reinterpret_cast<std::uint8_t*>(packets.data()));
    const auto heads = std::count_if(packets.begin(), packets.end(),
                                     [](const PacketRecord& p) { return p.flags == PACKET_HEAD; });
    EXPECT_EQ(heads, pids);
    int good = 0, bad = 0;
    for (const PacketRecord& p : packets) {
        if (p.flags != PACKET_HEAD || (p.pid != 0xC3 && p.pid != 0x4B))
            continue;
        (p.crcComputed == p.crcReceived ? good : bad) += 1;
    }
    // The DATA1 with a spoilt CRC16, and the DATA0 whose narrow PID word leaves room for only
    // eight of its twelve bytes.
    EXPECT_EQ(bad, 2);
    EXPECT_GT(good, 10);
}

}  // namespace
