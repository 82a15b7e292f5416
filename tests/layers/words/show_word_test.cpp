// Layer 1 listing, labels and the PID table.
#include <gtest/gtest.h>

#include "layers/words/words.h"
#include "tests/support/fake_host.h"
#include "usb/pid.h"

namespace {

class ShowWordTest : public ::testing::Test {
protected:
    std::string Show(std::uint8_t kind, std::uint8_t wide, std::uint16_t word) {
        WordRecord r{};
        r.kind = kind;
        r.wide = wide;
        r.word = word;
        entry_ = ListOne(r);
        return entry_.Joined();
    }
    ListingEntry ListOne(const WordRecord& r);
    FakeHost     host_;
    ListingEntry entry_;
};

// Displays one record through our host with ShowWord as the layer-1 display.
ListingEntry ShowWordTest::ListOne(const WordRecord& r) {
    struct Adapter {
        static void PROTO_CALL Show(PROTO_Host* h, const void* rec) {
            ShowWord(h, static_cast<const WordRecord*>(rec));
        }
    };
    // Register just the display, as the plug-in's registration would.
    PROTO_Host* rec = host_.record();
    rec->RegisterDisplay(rec, Adapter::Show, 0, 1);
    return host_.host().Display(1, &r);
}

TEST_F(ShowWordTest, WideAndNarrowWordsEndInColumn19) {
    EXPECT_EQ(Show(WORD_DATA, 0, 0x12C3), std::string(17, ' ') + "C3");
    EXPECT_EQ(Show(WORD_DATA, 1, 0x12C3), std::string(15, ' ') + "12C3");
    EXPECT_EQ(Show(WORD_PID, 0xFF, 0x00AB), std::string(15, ' ') + "00AB");
    EXPECT_EQ(Show(WORD_OTHER, 0, 0xFF0A), std::string(17, ' ') + "0A");
    EXPECT_TRUE(entry_.codes.empty());
    EXPECT_EQ(entry_.lines.size(), 1u);
}

TEST_F(ShowWordTest, EveryKindHasAListingAndALabel) {
    for (int kind = 0; kind < 256; ++kind) {
        SCOPED_TRACE(kind);
        const std::string text = Show(static_cast<std::uint8_t>(kind), 0, 0x00C3);
        EXPECT_EQ(text, kind == WORD_END ? "" : std::string(17, ' ') + "C3");
        WordRecord r{};
        r.kind               = static_cast<std::uint8_t>(kind);
        r.word               = 0x00C3;
        const char* label    = LabelWord(nullptr, &r);
        const char* expected = kind == WORD_PID ? "DATA0" : kind == WORD_DATA ? "DATA" : "idle";
        EXPECT_STREQ(label, expected);
    }
    ExpectNoUnexpectedCalls(host_.host());
}

TEST(PidName, AllSixteenPidsAndEveryOtherByte) {
    const std::pair<std::uint8_t, const char*> pids[] = {
        {0x0F, "MDATA"}, {0x1E, "STALL"}, {0x2D, "SETUP"}, {0x3C, "ERR/PRE"},
        {0x4B, "DATA1"}, {0x5A, "NAK"},   {0x69, "IN"},    {0x78, "SPLIT"},
        {0x87, "DATA2"}, {0x96, "NYET"},  {0xA5, "SOF"},   {0xB4, "PING"},
        {0xC3, "DATA0"}, {0xD2, "ACK"},   {0xE1, "OUT"},   {0xF0, "RESVD"},
    };
    for (int code = 0; code < 256; ++code) {
        SCOPED_TRACE(code);
        const char* expected = "idle";
        for (const auto& [pid, name] : pids) {
            if (pid == code)
                expected = name;
        }
        EXPECT_STREQ(PidName(static_cast<std::uint32_t>(code)), expected);
        const bool data = code == 0xC3 || code == 0x4B || code == 0x87 || code == 0x0F;
        EXPECT_EQ(IsDataPid(static_cast<std::uint8_t>(code)), data);
    }
    EXPECT_STREQ(PidName(0x1C3), "DATA0");  // only the low 8 bits count
    EXPECT_STREQ(PidName(0xFFFFFF00u), "idle");
}

TEST(LabelWord, PidWordsAreNamedByTheirLowByte) {
    WordRecord r{};
    r.kind = WORD_PID;
    r.word = 0x2D69;
    EXPECT_STREQ(LabelWord(nullptr, &r), "IN");
    r.word = 0x0043;  // damaged check nibble
    EXPECT_STREQ(LabelWord(nullptr, &r), "idle");
    r.kind = WORD_END;
    r.word = 0x00C3;
    EXPECT_STREQ(LabelWord(nullptr, &r), "idle");
}

}  // namespace
