// Transactions from layer-2 records that the real packet decoder made of scripted packets: the
// rule table's outcomes, malformed sequences among them, split transactions and CRC5 verdicts.
#include "app/analysis/transactions.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/packet_builder.h"

namespace {

// Tokens and splits as recorded from real hubs and devices: IN to 14.1, a start and a complete
// split to hub 12 port 2 for an interrupt endpoint.
constexpr const char* IN_14_1   = "0x69 8e 50";
// The first byte after the PID holds the hub address in its low seven bits, and its top bit tells
// a start split from a complete one: 0c is a start for hub 12, 8c a complete split for the same
// hub. The low seven bits of 82 are port 2.
constexpr const char* SSPLIT_12 = "0x78 0c 82 3e";
constexpr const char* CSPLIT_12 = "0x78 8c 82 e6";

// Runs a script through the packet builder and the transaction search and prints the result as
// "kind:outcome" pairs in the order found, so a case can check how packets were grouped as well as
// how each group ended.
std::string Outcomes(const std::string& line) {
    const PacketArray a = BuildPackets(line);
    std::string       out;
    for (const Transaction& t : FindTransactions(a.records.data(), a.count())) {
        if (!out.empty())
            out += ' ';
        out += std::string(TransactionKindName(t.kind)) + ":" + OutcomeName(t.outcome);
    }
    return out;
}

// The line is a std::string because the split cases are joined from constants when the table is
// built.
struct Case {
    const char* name;
    std::string line;
    const char* expected;
};

// What follows a gap decides its outcome: data at the end of the capture is "cut short", while the
// same gap before another token is "no handshake". A packet that fits no open transaction gets a
// PACKET entry of its own, as the ACK in "IN; ACK" does after the IN has closed with "no data".
// DATA2 marks a transaction as isochronous, but a lone DATA0 does not, hence the "no handshake" in
// the high-bandwidth case. A periodic start split and the data of a complete split expect no
// handshake.
TEST(Transactions, OutcomesFollowTheRuleTable) {
    const Case cases[] = {
        {"setup acknowledged", "SETUP; DATA0 len=8; ACK", "SETUP:ACK"},
        {"in nak", "IN; NAK", "IN:NAK"},
        {"in stall", "IN; STALL", "IN:STALL"},
        {"in data ack", "IN; DATA1 len=4; ACK", "IN:ACK"},
        {"out nyet", "OUT; DATA0 len=4; NYET", "OUT:NYET"},
        {"out stall", "OUT; DATA0 len=4; STALL", "OUT:STALL"},
        {"ping ack and nak", "PING; ACK; PING; NAK", "PING:ACK PING:NAK"},
        {"sof alone", "SOF frame=5; SOF frame=6", "SOF:none due SOF:none due"},
        {"pre alone", "ERR; IN addr=1 ep=0; NAK", "PRE:none due IN:NAK"},
        {"high-bandwidth isochronous has no handshake", "IN; DATA2 len=4; IN; DATA0 len=4; SOF",
         "IN:isochronous IN:no handshake SOF:none due"},
        // Malformed sequences: every packet stays in a transaction that names the problem.
        {"data with no token", "DATA0 len=4; IN; NAK", "PACKET:data without token IN:NAK"},
        {"handshake after nothing", "ACK; SOF", "PACKET:handshake without token SOF:none due"},
        {"in answered by ack", "IN; ACK", "IN:no data PACKET:handshake without token"},
        {"out without data", "OUT; SOF", "OUT:no data SOF:none due"},
        {"out data without handshake", "OUT; DATA0 len=4; IN; NAK", "OUT:no handshake IN:NAK"},
        {"two data packets", "IN; DATA1 len=4; DATA0 len=4",
         "IN:no handshake PACKET:data without token"},
        {"setup inside a transaction", "OUT; SETUP; DATA0 len=8; ACK", "OUT:no data SETUP:ACK"},
        {"ping with data", "PING; DATA0 len=2", "PING:no handshake PACKET:data without token"},
        {"invalid pid", "0x43; IN; NAK", "PACKET:invalid PID IN:NAK"},
        {"reserved pid", "RESVD", "PACKET:invalid PID"},
        {"capture ends after token", "SETUP", "SETUP:cut short"},
        {"capture ends after data", "IN; DATA1 len=4", "IN:cut short"},
        {"capture ends after split", SSPLIT_12, "SPLIT:cut short"},
        // Split transactions through a hub.
        {"periodic start split", std::string(SSPLIT_12) + "; " + IN_14_1 + "; SOF",
         "IN:none due SOF:none due"},
        {"complete split nak", std::string(CSPLIT_12) + "; " + IN_14_1 + "; NAK", "IN:NAK"},
        {"complete split data", std::string(CSPLIT_12) + "; " + IN_14_1 + "; DATA0 len=4; SOF",
         "IN:none due SOF:none due"},
        {"complete split nyet", std::string(CSPLIT_12) + "; " + IN_14_1 + "; NYET", "IN:NYET"},
        {"complete split of an out", std::string(CSPLIT_12) + "; OUT addr=14 ep=1; ACK", "OUT:ACK"},
        {"split without its token", std::string(SSPLIT_12) + "; SOF",
         "SPLIT:split without token SOF:none due"},
    };
    for (const Case& c : cases) EXPECT_EQ(Outcomes(c.line), c.expected) << c.name << ": " << c.line;
}

// Split, token and data packet have to become one transaction that keeps fields from all three,
// even though the data packet is damaged.
TEST(Transactions, CarryFieldsOfTheirPackets) {
    const PacketArray a =
        BuildPackets(std::string(CSPLIT_12) + "; " + IN_14_1 + "; DATA1 len=5 badcrc");
    const auto ts = FindTransactions(a.records.data(), a.count());
    ASSERT_EQ(ts.size(), 1u);
    const Transaction& t = ts[0];
    EXPECT_EQ(t.kind, TransactionKind::In);
    // In the token bytes 8e 50 the low seven bits of 8e are address 14, and its top bit is the
    // lowest bit of the endpoint number, giving 1.
    EXPECT_EQ(t.address, 14);
    EXPECT_EQ(t.endpoint, 1);
    EXPECT_EQ(t.splitHub, 12);
    EXPECT_EQ(t.splitPort, 2);
    EXPECT_TRUE(t.splitComplete);
    EXPECT_EQ(t.splitType, SplitType::Interrupt);
    // The length is reported although the CRC16 is wrong; crc16Ok alone tells that the bytes are
    // damaged.
    EXPECT_EQ(t.dataLength, 5);
    EXPECT_FALSE(t.crc16Ok);
    // The three packets are named by the builder's heads entries, in script order.
    EXPECT_EQ(t.split, a.heads[0]);
    EXPECT_EQ(t.token, a.heads[1]);
    EXPECT_EQ(t.data, a.heads[2]);
    // A transaction with a split begins at the split packet, so its time is earlier than that of
    // its token.
    EXPECT_EQ(t.time, a.packets[0].time);
}

// The CRC5 verdicts: the packets of a recorded capture with damaged checks, and packets too short
// or too long for their fields.
TEST(Transactions, Crc5Verdicts) {
    // A token or split of the wrong length is a failure even when the bytes of a valid one are in
    // it, as in 69 87 d8 00. None is kept for packets that carry no CRC5 at all, such as data and
    // handshakes. Changing 3e to 3f flips one bit of the split and has to be noticed.
    const struct {
        const char* packet;
        Crc5Verdict expected;
    } cases[] = {
        {"0x69 87 d8", Crc5Verdict::Ok},    // IN 7.1
        {"0x69 b7 db", Crc5Verdict::Fail},  // damaged, as recorded
        {"0xa5 bb ce", Crc5Verdict::Fail},  // SOF, damaged
        {"SOF frame=1234", Crc5Verdict::Ok}, {"SETUP addr=127 ep=15", Crc5Verdict::Ok},
        {"0x69 87", Crc5Verdict::Fail},      {"0x69 87 d8 00", Crc5Verdict::Fail},
        {"0x78 0c 82 3e", Crc5Verdict::Ok},  {"0x78 0c 82 3f", Crc5Verdict::Fail},
        {"0x78 0c 82", Crc5Verdict::Fail},   {"DATA0 len=2", Crc5Verdict::None},
        {"ACK", Crc5Verdict::None},
    };
    for (const auto& c : cases) {
        // Each script holds one packet, so the first record is the one under test.
        const PacketArray a = BuildPackets(c.packet);
        EXPECT_EQ(CheckCrc5(a.records[0]), c.expected) << c.packet;
    }
    // Three of the four packets are damaged. The good SOF between them shows that the count is not
    // simply the number of packets with a CRC5.
    const PacketArray all = BuildPackets("0x69 b7 db; 0xa5 bb ce; SOF frame=3; 0x78 0c 82 3f");
    EXPECT_EQ(CountCrc5Failures(all.records.data(), all.count()), 3u);
}

}  // namespace
