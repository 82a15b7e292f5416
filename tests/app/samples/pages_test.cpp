#include "app/samples/pages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

const std::size_t PAGE = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

bool AllZero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != 0)
            return false;
    }
    return true;
}

// A block of pages filled with bytes that tell page and offset apart.
Pages Pattern(std::size_t bytes) {
    Pages p;
    EXPECT_TRUE(p.Allocate(bytes));
    for (std::size_t i = 0; i < bytes; ++i) p.data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return p;
}

TEST(Pages, FreshBlocksAreZeroAndResizingKeepsTheirBytes) {
    Pages p;
    ASSERT_TRUE(p.Allocate(0));
    EXPECT_EQ(p.data(), nullptr);
    ASSERT_TRUE(p.Allocate(3 * PAGE + 5));
    EXPECT_EQ(p.size(), 3 * PAGE + 5);
    EXPECT_TRUE(AllZero(p.data(), p.size()));
    for (std::size_t i = 0; i < p.size(); ++i) p.data()[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(p.Resize(1000 * PAGE));  // the kernel may move it elsewhere
    for (std::size_t i = 0; i < 3 * PAGE + 5; ++i) ASSERT_EQ(p.data()[i], std::uint8_t(i)) << i;
    ASSERT_TRUE(p.Resize(PAGE + 1));
    EXPECT_EQ(p.size(), PAGE + 1);
    for (std::size_t i = 0; i <= PAGE; ++i) ASSERT_EQ(p.data()[i], std::uint8_t(i)) << i;
    // Refused: the block is as it was.
    EXPECT_FALSE(p.Resize(static_cast<std::size_t>(-1) - 10));
    EXPECT_EQ(p.size(), PAGE + 1);
    EXPECT_EQ(p.data()[PAGE], std::uint8_t(PAGE));
    Pages moved = std::move(p);
    EXPECT_EQ(p.data(), nullptr);
    EXPECT_EQ(moved.size(), PAGE + 1);
}

// The donor's pages that hold its used bytes move to the block, read as zeros there, and take
// writes; the donor keeps its later pages with their bytes. Only whole pages inside the block's
// limit move, and only to a place on a page boundary.
TEST(Pages, TakeIntoMovesTheDonorsWrittenPagesZeroed) {
    if (!Pages::Movable())
        GTEST_SKIP() << "pages do not move on this system";
    Pages donor = Pattern(4 * PAGE);
    Pages block;
    ASSERT_TRUE(block.Allocate(8 * PAGE));
    const std::uint8_t* const donorPage3 = donor.data() + 3 * PAGE;

    EXPECT_EQ(block.TakeInto(PAGE / 2, donor, 4 * PAGE, 8 * PAGE), 0u);  // not on a page boundary
    EXPECT_EQ(block.TakeInto(0, donor, 2 * PAGE + 1, 8 * PAGE), 3 * PAGE);
    EXPECT_TRUE(AllZero(block.data(), 8 * PAGE));
    std::memset(block.data(), 0xAB, 3 * PAGE);
    EXPECT_EQ(block.data()[3 * PAGE - 1], 0xAB);
    ASSERT_EQ(donor.data(), donorPage3);
    EXPECT_EQ(donor.size(), PAGE);
    for (std::size_t i = 0; i < PAGE; ++i)
        ASSERT_EQ(donor.data()[i], std::uint8_t((3 * PAGE + i) * 7 + 1)) << i;

    // The last page, after the block's own: a limit short of a page takes none of it.
    EXPECT_EQ(block.TakeInto(3 * PAGE, donor, PAGE, 4 * PAGE - 1), 0u);
    EXPECT_EQ(block.TakeInto(3 * PAGE, donor, PAGE, 4 * PAGE), PAGE);
    EXPECT_TRUE(AllZero(block.data() + 3 * PAGE, 5 * PAGE));
    EXPECT_EQ(donor.data(), nullptr);
    EXPECT_EQ(block.TakeInto(4 * PAGE, donor, PAGE, 8 * PAGE), 0u);  // nothing left to give
    EXPECT_EQ(block.data()[0], 0xAB);
}

// Zeroed on several threads, every moved page reads as zeros.
TEST(Pages, TakeIntoZeroesOnSeveralThreads) {
    if (!Pages::Movable())
        GTEST_SKIP() << "pages do not move on this system";
    const std::size_t bytes = 2000 * PAGE + 100;
    Pages             donor = Pattern(bytes);
    Pages             block;
    ASSERT_TRUE(block.Allocate(3000 * PAGE));
    EXPECT_EQ(block.TakeInto(0, donor, bytes, block.size(), 5), 2001 * PAGE);
    EXPECT_TRUE(AllZero(block.data(), block.size()));
}

}  // namespace
