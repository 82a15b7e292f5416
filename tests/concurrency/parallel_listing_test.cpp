// The listing rendered on several threads is byte for byte the listing of one thread: text and
// jsonl, with and without layer 1, a stop request in the middle, and layers whose records are
// out of time order. Built with ThreadSanitizer (build-tsan), a write that two threads share is
// reported as a race.
#include "app/driver/parallel_listing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "app/driver/plugin_library.h"
#include "app/traffic/sample_traffic.h"
#include "tests/support/built_plugin.h"
#include "tests/support/packet_builder.h"

namespace {

struct Decoded {
    PluginHost                     host;
    SampleStore                    store;
    std::unique_ptr<DecodeSession> session;
};

// An enumeration and bulk frames, decoded: tens of thousands of records in every layer.
Decoded& Traffic() {
    static Decoded decoded;
    if (!decoded.session) {
        Decoded& d = decoded;
        d.host.Register(BuiltPlugin().entry());
        std::vector<UsbPacket> packets = EnumerationTraffic();
        const auto             bulk    = BulkFrames(600, 3);
        packets.insert(packets.end(), bulk.begin(), bulk.end());
        AppendPacketCycles(packets, 33333, d.store);
        decoded.session = std::make_unique<DecodeSession>(decoded.host, decoded.store);
        decoded.session->Run(3);
    }
    return decoded;
}

std::unique_ptr<ListingRenderer> Renderer(bool jsonl, bool layer1) {
    if (jsonl)
        return std::make_unique<JsonlListing>();
    return std::make_unique<TextListing>(TextListingOptions{TimeUnit::Us, 1u << 30, layer1});
}

// The listing as utmihost rendered it on one thread before it had threads: the records merged
// in time order, each displayed and rendered in turn.
std::string Reference(PluginHost&                                           host,
                      const std::vector<std::pair<int, const LayerArray*>>& layers, bool jsonl) {
    std::vector<LayerView> views;
    for (const auto& [n, array] : layers)
        views.push_back({n, array->count, [a = array](std::int32_t i) { return a->Time(i); }});
    auto         renderer = Renderer(jsonl, layers.front().first == 1);
    ListingEntry entry;
    std::string  out;
    VisitInTimeOrder(views, [&](int layer, std::int32_t index) {
        const LayerArray* array = nullptr;
        for (const auto& l : layers)
            if (l.first == layer)
                array = l.second;
        const void* record = array->Record(index);
        host.DisplayInto(layer, record, entry);
        ListingItem item;
        item.layer      = layer;
        item.index      = index;
        item.time       = array->Time(index);
        item.entry      = &entry;
        item.label      = layer == 1 ? host.Label(1, record) : nullptr;
        item.record     = array->Record(index);
        item.recordSize = static_cast<std::size_t>(array->recordSize);
        renderer->Render(item, out);
        return true;
    });
    return out;
}

struct Listed {
    std::string out;
    bool        complete   = false;
    int         extraHosts = 0;
};

Listed Render(PluginHost& host, const std::vector<std::pair<int, const LayerArray*>>& layers,
              bool jsonl, unsigned threads, std::function<bool()> keepGoing = {}) {
    Listed           run;
    std::atomic<int> hosts{0};
    ListingJob       job;
    job.layers       = layers;
    job.host         = &host;
    job.registerHost = [&](PluginHost& h) {
        ++hosts;
        h.Register(BuiltPlugin().entry());
    };
    job.makeRenderer = [&] { return Renderer(jsonl, layers.front().first == 1); };
    job.keepGoing    = std::move(keepGoing);
    job.write        = [&](const std::string& text) { run.out += text; };
    job.threads      = threads;
    run.complete     = RenderListing(job);
    run.extraHosts   = hosts;
    return run;
}

TEST(ParallelListing, ThreadsListWhatOneThreadLists) {
    Decoded& d = Traffic();
    ASSERT_GT(d.session->layer(2).count, 3 * 8192);  // several stretches of the listing
    for (const bool jsonl : {false, true}) {
        for (const bool layer1 : {true, false}) {
            SCOPED_TRACE(jsonl ? "jsonl" : "text");
            SCOPED_TRACE(layer1 ? "layers 1,2,3" : "layers 2,3");
            std::vector<std::pair<int, const LayerArray*>> layers;
            for (int n = layer1 ? 1 : 2; n <= 3; ++n) layers.push_back({n, &d.session->layer(n)});
            const std::string expected = Reference(d.host, layers, jsonl);
            for (const unsigned threads : {1u, 2u, 3u, 8u}) {
                SCOPED_TRACE(threads);
                const Listed run = Render(d.host, layers, jsonl, threads);
                EXPECT_TRUE(run.complete);
                EXPECT_TRUE(run.out == expected)
                    << run.out.size() << " bytes, expected " << expected.size();
                // More than one thread really listed.
                EXPECT_EQ(run.extraHosts > 0, threads > 1);
            }
        }
    }
}

// A stop request ends the listing where it is asked, on whichever thread: what went out is the
// start of the whole listing, and the listing says it is cut short.
TEST(ParallelListing, AStopLeavesTheStartOfTheListing) {
    Decoded&                                       d      = Traffic();
    std::vector<std::pair<int, const LayerArray*>> layers = {{2, &d.session->layer(2)},
                                                             {3, &d.session->layer(3)}};
    const std::string                              whole  = Reference(d.host, layers, false);
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        std::atomic<int> polls{0};
        const Listed     run = Render(d.host, layers, false, threads, [&] { return ++polls < 4; });
        EXPECT_FALSE(run.complete);
        EXPECT_LT(run.out.size(), whole.size());
        EXPECT_EQ(whole.compare(0, run.out.size(), run.out), 0);
    }
}

// Records out of time order are listed as one thread merges them.
TEST(ParallelListing, RecordsOutOfTimeOrderAreListedAsOneThreadListsThem) {
    Decoded&          d      = Traffic();
    const LayerArray& source = d.session->layer(2);
    LayerArray        shuffled;
    shuffled.recordSize = source.recordSize;
    shuffled.count      = source.count;
    const std::size_t bytes =
        static_cast<std::size_t>(source.count) * static_cast<std::size_t>(source.recordSize);
    ASSERT_TRUE(shuffled.bytes.Allocate(bytes));
    std::memcpy(shuffled.bytes.data(), source.Record(0), bytes);
    // Two records far apart change places.
    std::vector<std::uint8_t> keep(shuffled.Record(100), shuffled.Record(101));
    std::memcpy(shuffled.bytes.data() + 100 * static_cast<std::size_t>(source.recordSize),
                shuffled.Record(source.count - 100), keep.size());
    std::memcpy(shuffled.bytes.data() + static_cast<std::size_t>(source.count - 100) *
                                            static_cast<std::size_t>(source.recordSize),
                keep.data(), keep.size());
    std::vector<std::pair<int, const LayerArray*>> layers   = {{2, &shuffled},
                                                               {3, &d.session->layer(3)}};
    const std::string                              expected = Reference(d.host, layers, true);
    const Listed                                   run      = Render(d.host, layers, true, 4);
    EXPECT_TRUE(run.complete);
    EXPECT_TRUE(run.out == expected);
}

}  // namespace
