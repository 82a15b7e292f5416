#include "app/driver/page_prefault.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// While the helpers (none, one, or every one there may be) fault in the pages of a fresh zeroed
// block from its far end, this thread writes it from the front, as a decoder does: every byte ends
// up as written or zero, whether the helpers are stopped early, late, or started on a block too
// short to bother with.
TEST(PagePrefault, LeavesTheBytesAsTheDecoderWritesThem) {
    for (const std::size_t size :
         {std::size_t{256} << 10, std::size_t{3} << 20, std::size_t{40} << 20}) {
        for (const std::size_t written : {std::size_t{0}, size / 3, size}) {
            for (const unsigned helpers : {0u, 1u, PagePrefault::MAX_HELPERS}) {
                SCOPED_TRACE(size);
                SCOPED_TRACE(written);
                SCOPED_TRACE(helpers);
                std::unique_ptr<std::uint8_t, decltype(&std::free)> block(
                    static_cast<std::uint8_t*>(std::calloc(size, 1)), &std::free);
                ASSERT_NE(block, nullptr);
                PagePrefault prefault;
                prefault.Start(block.get(), size, helpers);
                for (std::size_t i = 0; i < written; ++i)
                    block.get()[i] = static_cast<std::uint8_t>(i % 251 + 1);
                prefault.Stop();
                std::size_t wrong = 0;
                for (std::size_t i = 0; i < size; ++i) {
                    const std::uint8_t want =
                        i < written ? static_cast<std::uint8_t>(i % 251 + 1) : 0;
                    wrong += block.get()[i] != want;
                }
                EXPECT_EQ(wrong, 0u);
            }
        }
    }
}

}  // namespace
