#include "app/samples/sample_store.h"

#include <gtest/gtest.h>

#include <random>

namespace {

struct Plain {
    std::uint64_t time;
    std::uint32_t bits;
};

// Whatever mix of idle stretches, traffic and irregular times goes in comes out unchanged, read
// sequentially or at random.
TEST(SampleStore, ReturnsEverySampleAsAppended) {
    std::mt19937       rng(7);
    std::vector<Plain> expected;
    SampleStore        store;
    std::uint64_t      t = 1000;
    for (int block = 0; block < 200; ++block) {
        const int kind = static_cast<int>(rng() % 4);
        if (kind == 0) {  // idle, appended one by one
            const std::uint32_t bits = rng() & 0xFFFFFF;
            for (int k = 0; k < 100 + static_cast<int>(rng() % 100); ++k) {
                store.Append(t, bits);
                expected.push_back({t, bits});
                t += 33;
            }
        } else if (kind == 1) {  // traffic
            for (int k = 0; k < static_cast<int>(rng() % 50); ++k) {
                const std::uint32_t bits = rng() & 0xFFFFFF;
                store.Append(t, bits);
                expected.push_back({t, bits});
                t += 33;
            }
        } else if (kind == 2) {  // a long idle stretch in one call
            const std::uint32_t bits  = rng() & 0xFFFFFF;
            const std::uint64_t count = rng() % 20;
            store.AppendRepeated(t, 33, count, bits);
            for (std::uint64_t k = 0; k < count; ++k) expected.push_back({t + 33 * k, bits});
            t += 33 * count;
        } else {  // off the grid, repeated times included
            const std::uint32_t bits = rng() & 0xFFFFFF;
            t += rng() % 3;
            store.Append(t, bits);
            expected.push_back({t, bits});
        }
    }
    ASSERT_EQ(store.size(), expected.size());
    SampleStore::Cursor cursor(store);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::uint64_t time;
        std::uint32_t bits;
        cursor.Get(i, time, bits);
        ASSERT_EQ(time, expected[i].time) << i;
        ASSERT_EQ(bits, expected[i].bits) << i;
    }
    SampleStore::Cursor random(store);
    for (int n = 0; n < 2000; ++n) {
        const std::size_t i = rng() % expected.size();
        std::uint64_t     time;
        std::uint32_t     bits;
        random.Get(i, time, bits);
        ASSERT_EQ(time, expected[i].time) << i;
        ASSERT_EQ(bits, expected[i].bits) << i;
    }
}

TEST(SampleStore, IdleCostsNextToNothing) {
    SampleStore store;
    store.AppendRepeated(0, 33333, 30'000'000, 0x2);
    for (std::uint64_t k = 0; k < 1000000; ++k) store.Append(30000000ull * 33333 + 33333ull * k, 0x2);
    EXPECT_EQ(store.size(), 31'000'000u);
    EXPECT_LT(store.MemoryBytes(), 4096u);
}

TEST(SampleStore, RejectsDecreasingTimes) {
    SampleStore store;
    store.Append(100, 1);
    store.Append(200, 1);
    EXPECT_THROW(store.Append(150, 1), std::invalid_argument);
}

}  // namespace
