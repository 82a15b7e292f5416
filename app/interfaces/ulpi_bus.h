// A ULPI bus (ULPI 1.1: 8-bit data, single data rate, 60 MHz) as an 8-bit UTMI receive path.
// Each clock cycle the PHY (dir high) or the link (dir low) drives data[7:0]:
// - a cycle in which dir changes is a turnaround and carries nothing; dir rising together with
//   nxt starts a receive at once;
// - dir high, nxt high: a received byte; dir high, nxt low: an RX CMD, LineState in bits 1:0 and
//   RxEvent in bits 5:4 (00 no receive, 01 RxActive, 11 RxActive with RxError, 10 host
//   disconnect); the receive ends with an RX CMD that says so or when dir falls;
// - dir low: the link's transmit commands. A TX CMD (bits 7:6 = 01) starts a packet with the
//   PID of its bits 3:0; it and each data byte after it count on a cycle with nxt high, and stp
//   ends the packet on a cycle that carries no data. Register writes (10) and reads (11), the
//   idle command and a TX CMD with PID 0 (NOPID, which sends a chirp) carry no packet; a
//   register read's data comes back on the next dir-high cycle with nxt low.
//
// UlpiBus turns every cycle into one sample of an 8-bit UTMI receive path: RxActive high from
// the first byte of a packet to its end, RxValid on each byte, the PID byte of a transmitted
// packet written as it goes on the wire (PID | ~PID << 4), the line state and RxError from the
// last RX CMD. Both directions make one stream in bus order (the conversation as the bus carried
// it), or one of them alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/capture/sampling.h"
#include "app/interfaces/interface.h"

class UlpiBus : public SampleSink {
public:
    UlpiBus(const WordLayout& layout, Direction direction, SampleSink& next);

    void Add(std::uint64_t time, std::uint64_t values) override;
    void AddRepeated(std::uint64_t time, std::uint64_t period, std::uint64_t count,
                     std::uint64_t values) override;
    void Finish() override;

    // What did not fit the bus rules, one line each, with the time it was first seen.
    std::vector<std::string> Notes() const;

private:
    enum class Tx : std::uint8_t { Idle, Packet, Command };

    // Everything a cycle's outcome depends on; equal states with equal inputs give equal
    // samples, which lets a long run of equal cycles go on as one.
    struct State {
        bool         started                        = false;  // a cycle was seen
        bool         dir                            = false;  // dir of the previous cycle
        bool         rxActive                       = false;
        bool         rxByte                         = false;  // the receive has delivered a byte
        bool         rxError                        = false;
        std::uint8_t lineState                      = 0;
        Tx           tx                             = Tx::Idle;
        bool         regRead                        = false;  // a register read waits for its data
        bool         operator==(const State&) const = default;
    };

    // The 8-bit UTMI sample of one cycle; updates state_ and the findings.
    std::uint64_t Cycle(std::uint64_t time, std::uint64_t values);
    void          EndReceive(std::uint64_t time);

    // A finding: how often, and the first time.
    struct Finding {
        std::uint64_t count = 0, firstTime = 0;
        void          Saw(std::uint64_t time) {
                     if (count++ == 0)
                firstTime = time;
        }
    };

    WordLayout  layout_;
    WordCodec   codec_;
    Direction   direction_;
    SampleSink& next_;
    State       state_;
    // Findings for the notes.
    std::uint64_t cycles_ = 0, dirLowCycles_ = 0, nxtCycles_ = 0;
    std::uint64_t firstTime_ = 0, lastTime_ = 0;
    Finding       stpInReceive_, emptyReceive_, abortedTransmit_;
};
