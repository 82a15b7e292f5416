#include "app/samples/growing_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace {

// Values through many growths, appended runs and a truncation come back as written; a copy is
// its own, a moved-from array is empty.
TEST(GrowingArray, KeepsWhatWasWrittenThroughGrowthCopyAndMove) {
    GrowingArray<std::uint64_t> a;
    EXPECT_TRUE(a.empty());
    for (std::uint64_t i = 0; i < 100000; ++i) a.push_back(i * 3);
    a.append(5, 7);
    ASSERT_EQ(a.size(), 100005u);
    EXPECT_GE(a.capacity(), a.size());
    for (std::uint64_t i = 0; i < 100000; ++i) ASSERT_EQ(a[i], i * 3) << i;
    EXPECT_EQ(a.back(), 7u);
    a.truncate(100002);
    a.truncate(200000);  // never grows
    EXPECT_EQ(a.size(), 100002u);
    EXPECT_EQ(a.back(), 7u);

    GrowingArray<std::uint64_t> copy = a;
    copy[0]                          = 42;
    EXPECT_EQ(a[0], 0u);
    EXPECT_EQ(copy.size(), a.size());
    EXPECT_EQ(copy[99999], 99999u * 3);

    GrowingArray<std::uint64_t> moved = std::move(copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.capacity(), 0u);
    EXPECT_EQ(moved[0], 42u);
    copy = moved;  // a moved-from array takes a copy again
    EXPECT_EQ(copy.size(), moved.size());
}

TEST(GrowingArray, ReserveGivesExactRoomAndRefusesTheImpossible) {
    GrowingArray<std::uint32_t> a;
    a.reserve(10);
    EXPECT_EQ(a.capacity(), 10u);  // the sample store's memory budget counts capacity
    a.reserve(5);
    EXPECT_EQ(a.capacity(), 10u);
    a.push_back(1);
    EXPECT_THROW(a.reserve(static_cast<std::size_t>(-1) / 2), std::bad_alloc);
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], 1u);
}

// The pages taken out of an array of 1 MiB or more hold the elements at their front; a smaller
// array has none to give. Either is left empty, and grows again.
TEST(GrowingArray, TakePagesLeavesTheElementsInThem) {
    for (const std::uint32_t count : {300000u, 5000u}) {
        SCOPED_TRACE(count);
        GrowingArray<std::uint32_t> a;
        for (std::uint32_t i = 0; i < count; ++i) a.push_back(i + 1);
        const Pages pages = a.TakePages();
        if (count * sizeof(std::uint32_t) < (1u << 20)) {
            EXPECT_EQ(pages.data(), nullptr);
        } else {
            ASSERT_GE(pages.size(), count * sizeof(std::uint32_t));
            for (std::uint32_t i = 0; i < count; ++i) {
                std::uint32_t value;
                std::memcpy(&value, pages.data() + i * sizeof value, sizeof value);
                ASSERT_EQ(value, i + 1) << i;
            }
        }
        EXPECT_TRUE(a.empty());
        EXPECT_EQ(a.capacity(), 0u);
        a.push_back(9);
        EXPECT_EQ(a[0], 9u);
    }
}

}  // namespace
