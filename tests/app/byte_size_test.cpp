// Sizes on the command line: suffixes in powers of 1024, the bounds of 64 bits, and what is no
// size at all.
#include "app/byte_size.h"

#include <gtest/gtest.h>

#include "app/error.h"

namespace {

TEST(ByteSize, ParsesSuffixesAndRefusesTheRest) {
    // The upper bound lies at 2^64. 16777215T is (2^24 - 1) * 2^40 and still fits, while 16777216T
    // in the list below is exactly 2^64 and has to be refused instead of wrapping to 0.
    const struct {
        const char*   text;
        std::uint64_t bytes;
    } good[] = {
        {"1", 1},
        {"1500000", 1500000},
        {"512M", 512ull << 20},
        {"4G", 4ull << 30},
        {"4g", 4ull << 30},
        {"64KiB", 64ull << 10},
        {"10GB", 10ull << 30},
        {"2T", 2ull << 40},
        {"100B", 100},
        {"16777215T", 16777215ull << 40},
        {"18446744073709551615", 18446744073709551615ull},
    };
    for (const auto& c : good) EXPECT_EQ(ParseByteSize(c.text, "--max-size"), c.bytes) << c.text;
    for (const char* bad : {"", "0", "0G", "G", "-1G", "1.5G", "4X", "4 G", "4GG", "iB", "5iB",
                            "16777216T", "18446744073709551616"}) {
        try {
            ParseByteSize(bad, "--max-size");
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const InputError& e) {
            // rfind with start position 0 matches only at the beginning, so the message must open
            // with the option and the refused text.
            EXPECT_EQ(std::string(e.what()).rfind(std::string("--max-size ") + bad + ": ", 0), 0u)
                << e.what();
        }
    }
}

TEST(ByteSize, PrintsInTheLargestReadableUnit) {
    EXPECT_EQ(FormatByteSize(300), "300 bytes");
    EXPECT_EQ(FormatByteSize(1024), "1 KiB");
    EXPECT_EQ(FormatByteSize(10ull << 30), "10 GiB");
    EXPECT_EQ(FormatByteSize(3ull << 39), "1.5 TiB");
    // The largest value is one byte short of 16 EiB, so the printed figure is rounded.
    EXPECT_EQ(FormatByteSize(~0ull), "16 EiB");
}

}  // namespace
