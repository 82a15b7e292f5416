/*
 * Decodes ULPI bus cycles into samples of the UTMI receive path. Cycle moves the state on from
 * dir, nxt, stp and the data, Out turns that state into signal bits, and the byte is placed on the
 * data bits last. Settle records which kinds of cycle would leave the state as it is, and
 * AddRepeated uses the same idea to pass long runs on whole. Cycles must come in time order,
 * because a turnaround is found by comparing dir with the cycle before. Findings gathered on the
 * way become the text of Notes, which should be read after Finish.
 */
#include "app/interfaces/ulpi_bus.h"

namespace {

bool BitOf(std::uint64_t values, unsigned bit) {
    return (values >> bit & 1u) != 0;
}

// The receive events of an RX CMD's bits 5:4.
constexpr unsigned RX_EVENT_NONE       = 0;
constexpr unsigned RX_EVENT_ACTIVE     = 1;
constexpr unsigned RX_EVENT_DISCONNECT = 2;
constexpr unsigned RX_EVENT_ERROR      = 3;

// TX CMD kinds, bits 7:6 of the byte the link drives.
constexpr unsigned TX_CMD_SPECIAL  = 0;  // idle (00h) and reserved
constexpr unsigned TX_CMD_TRANSMIT = 1;
constexpr unsigned TX_CMD_REGWRITE = 2;
constexpr unsigned TX_CMD_REGREAD  = 3;

}  // namespace

UlpiBus::UlpiBus(const WordLayout& layout, Direction direction, SampleSink& next)
    : layout_(layout), codec_(layout), direction_(direction), next_(next) {
    // An unwanted direction gets zero masks: its traffic is still followed, so state and findings
    // stay right, but it puts no RXACT, RXVAL or RXERR in the samples.
    const bool wantRx = direction_ != Direction::Tx;
    const bool wantTx = direction_ != Direction::Rx;
    rxactRx_          = wantRx ? layout_.rxact : 0;
    rxactTx_          = wantTx ? layout_.rxact : 0;
    rxvalRx_          = wantRx ? layout_.rxval : 0;
    rxvalTx_          = wantTx ? layout_.rxval : 0;
    rxerrRx_          = wantRx ? layout_.rxerr : 0;
    Settle();
}

UlpiBus::UlpiBus(const WordLayout& layout, Direction direction, BytePairer& next)
    : UlpiBus(layout, direction, static_cast<SampleSink&>(next)) {
    pairer_ = &next;
}

std::uint64_t UlpiBus::Out(bool rxValid, bool txValid) const {
    std::uint64_t out = 0;
    // RxActive appears only with the first byte, so a receive that is announced but brings none
    // does not show up as an empty packet.
    if (state_.rxActive && state_.rxByte)
        out |= rxactRx_;
    if (state_.tx == Tx::Packet)
        out |= rxactTx_;
    if (rxValid)
        out |= rxvalRx_;
    if (txValid)
        out |= rxvalTx_;
    if (state_.rxActive && state_.rxError)
        out |= rxerrRx_;
    // The line state is passed on whichever direction was chosen.
    if ((state_.lineState & 1u) != 0)
        out |= layout_.lstate0;
    if ((state_.lineState & 2u) != 0)
        out |= layout_.lstate1;
    return out;
}

UlpiBus::Steady UlpiBus::ByteOf(std::uint64_t out) const {
    return {out, 0xFF, (out & layout_.rxact) != 0 && (out & layout_.rxval) != 0};
}

// Rebuilds the table, indexed by the DIR, NXT and STP flags, for the present state. Every entry
// starts as SLOW, and one is replaced only where Cycle would change neither state nor findings.
void UlpiBus::Settle() {
    for (Steady& steady : steady_) steady = {SLOW, 0, false};
    if (!state_.started)
        return;
    // What Cycle does without a turnaround, where that changes neither the state nor a finding
    // (a cycle with nxt high counts as one, a cycle with dir low as another).
    const Steady none = {Out(false, false), 0, false};
    // With dir high, nxt low means an RX CMD or a register value, either of which can change the
    // state, so those entries stay SLOW.
    if (state_.dir) {
        // A received byte once the receive has one; stp is a finding.
        if (state_.rxActive && state_.rxByte && !state_.regRead)
            steady_[DIR | NXT] = ByteOf(Out(true, false));
        return;
    }
    // The first cycle with dir low has to be recorded by Cycle; until then no such cycle may count
    // as steady. The sawNxt_ tests below do the same for nxt.
    if (!sawDirLow_)
        return;
    switch (state_.tx) {
        case Tx::Idle:  // all but a command taken
            steady_[0]   = none;
            steady_[STP] = none;
            // A command is taken on nxt without stp, so nxt together with stp leaves an idle link
            // idle.
            if (sawNxt_)
                steady_[NXT | STP] = none;
            break;
        case Tx::Packet:  // all but stp, which ends it
            steady_[0] = none;
            if (sawNxt_)
                steady_[NXT] = ByteOf(Out(false, true));
            break;
        case Tx::Command:  // all but stp, which ends it
            steady_[0] = none;
            if (sawNxt_)
                steady_[NXT] = none;
            break;
    }
}

// May be called with no receive open, where it changes nothing that matters; an open one that
// never got a byte is noted first, before the flags are cleared.
void UlpiBus::EndReceive(std::uint64_t time) {
    if (state_.rxActive && !state_.rxByte)
        emptyReceive_.Saw(time);
    state_.rxActive = false;
    state_.rxByte   = false;
    state_.rxError  = false;
}

std::uint64_t UlpiBus::Cycle(std::uint64_t time, std::uint64_t values) {
    const bool  dir        = BitOf(values, ULPI_DIR);
    const bool  nxt        = BitOf(values, ULPI_NXT);
    const bool  stp        = BitOf(values, ULPI_STP);
    const auto  data       = static_cast<std::uint8_t>(values >> ULPI_DATA);
    bool        turnaround = false;
    const State before     = state_;
    if (!state_.started) {
        // The first cycle has no predecessor to compare dir with, so it is never a turnaround.
        state_.started = true;
        firstTime_     = time;
    } else {
        turnaround = dir != state_.dir;
    }
    state_.dir = dir;
    lastTime_  = time;
    if (!dir)
        sawDirLow_ = true;
    if (nxt)
        sawNxt_ = true;

    bool         rxValid = false, txValid = false;
    std::uint8_t byte         = 0;
    // Leaves a running receive alone: an RX CMD between two bytes repeats that the receive is
    // active, and clearing rxByte then would drop RxActive in mid-packet.
    const auto   startReceive = [&] {
        if (!state_.rxActive) {
            state_.rxActive = true;
            state_.rxByte   = false;
        }
    };
    // The data of a turnaround cycle is not used, neither as a packet byte nor as an RX CMD.
    if (turnaround) {
        if (dir) {  // the PHY takes the bus: whatever the link was sending ends
            if (state_.tx == Tx::Packet)
                abortedTransmit_.Saw(time);
            state_.tx = Tx::Idle;
            if (nxt) {  // a receive starts at once; a pending register read was refused
                state_.regRead = false;
                startReceive();
                state_.rxError = false;
            }
        } else {
            EndReceive(time);
            state_.regRead = false;
        }
    } else if (dir) {
        if (stp && state_.rxActive)
            stpInReceive_.Saw(time);
        if (nxt) {
            // nxt high marks a packet byte, which also means no register value is coming.
            state_.regRead = false;
            startReceive();
            state_.rxByte = true;
            rxValid       = true;
            byte          = data;
        } else if (state_.regRead) {
            state_.regRead = false;  // the register's value, not an RX CMD
        } else {
            // Bits 1:0 are the line state and bits 5:4 the event: 12h sets line state 2 and
            // announces an active receive.
            state_.lineState = data & 3u;
            switch (data >> 4 & 3u) {
                case RX_EVENT_NONE:
                case RX_EVENT_DISCONNECT:
                    EndReceive(time);
                    break;
                case RX_EVENT_ACTIVE:
                    startReceive();
                    state_.rxError = false;
                    break;
                case RX_EVENT_ERROR:
                    startReceive();
                    // The error lasts until a later RX CMD reports a plain active receive or the
                    // receive ends.
                    state_.rxError = true;
                    break;
            }
        }
    } else {
        switch (state_.tx) {
            case Tx::Idle:
                // The link holds its command until nxt accepts it; acting on the byte earlier
                // would take one command several times.
                if (nxt && !stp) {
                    const unsigned pid = data & 0xFu;
                    switch (data >> 6) {
                        case TX_CMD_TRANSMIT:
                            if (pid != 0) {
                                state_.tx = Tx::Packet;
                                txValid   = true;
                                // The command carries just the four PID bits, so the packet's
                                // first byte is rebuilt with their complement on top: 3 gives C3h,
                                // 5 gives A5h.
                                byte      = static_cast<std::uint8_t>(pid | (~pid & 0xFu) << 4);
                            } else {
                                state_.tx = Tx::Command;  // NOPID: a chirp, no packet
                            }
                            break;
                        case TX_CMD_REGWRITE:
                            state_.tx = Tx::Command;
                            break;
                        case TX_CMD_REGREAD:
                            // tx stays idle, since the answer comes from the PHY: regRead outlives
                            // the turnaround to dir high and marks the next cycle's byte as a
                            // register value, unless nxt shows a receive instead.
                            state_.regRead = true;
                            break;
                        case TX_CMD_SPECIAL:
                            break;
                    }
                }
                break;
            case Tx::Packet:
                if (stp) {
                    state_.tx = Tx::Idle;  // the stp cycle carries no data
                } else if (nxt) {
                    // With nxt low the link is still holding the same byte, so counting it then
                    // would duplicate data.
                    txValid = true;
                    byte    = data;
                }
                break;
            case Tx::Command:
                if (stp)
                    state_.tx = Tx::Idle;
                break;
        }
    }

    if (!(state_ == before))
        Settle();
    return codec_.WithWord(Out(rxValid, txValid), byte);
}

void UlpiBus::AddRepeated(std::uint64_t time, std::uint64_t period, std::uint64_t count,
                          std::uint64_t values) {
    // Equal cycles settle within a few: after a turnaround, a command taken, a receive started,
    // the state no longer changes and every further cycle gives the same sample.
    for (std::uint64_t done = 0; done < count;) {
        // When dir rises with nxt high for 10 equal cycles, the first opens the receive, the
        // second brings its first byte and the third changes nothing: three samples go out singly
        // and the other 7 as one run.
        const State         before = state_;
        const std::uint64_t at     = time + done * period;
        const std::uint64_t out    = Cycle(at, values);
        next_.Add(at, out);
        ++done;
        if (state_ == before && done < count) {
            const std::uint64_t rest = count - done;
            next_.AddRepeated(time + done * period, period, rest, out);
            lastTime_ = time + (count - 1) * period;
            // The cycles passed on as a run never reach Cycle, so their stp findings are added
            // here.
            if (BitOf(values, ULPI_DIR) && BitOf(values, ULPI_STP) && state_.rxActive)
                stpInReceive_.count += rest;
            return;
        }
    }
}

void UlpiBus::Finish() {
    // A receive still open at the end of the capture without a byte is noted too, at the last
    // cycle's time.
    if (state_.rxActive && !state_.rxByte)
        emptyReceive_.Saw(lastTime_);
    next_.Finish();
}

std::vector<std::string> UlpiBus::Notes() const {
    std::vector<std::string> notes;
    if (!state_.started)
        return notes;
    const auto times = [](const Finding& f) {
        return f.count > 1 ? " (" + std::to_string(f.count) + " cycles)" : std::string();
    };
    if (!sawDirLow_) {
        notes.push_back(
            "ULPI dir is high on every cycle from " + TimeText(firstTime_) +
            ": the PHY never gives the bus to the link, so nothing transmitted is seen");
    }
    // Without nxt no receive can bring a byte, so this note stands in for the one about empty
    // receives.
    if (!sawNxt_) {
        notes.push_back(
            "ULPI nxt is never high: no byte is received or transmitted, so the "
            "capture holds no packet");
    } else if (emptyReceive_.count > 0) {
        notes.push_back("an RX CMD announces a receive that brings no byte, at " +
                        TimeText(emptyReceive_.firstTime) +
                        (emptyReceive_.count > 1
                             ? " (" + std::to_string(emptyReceive_.count) + " times)"
                             : std::string()) +
                        ": nothing to list for it");
    }
    if (stpInReceive_.count > 0) {
        notes.push_back("ULPI stp is high at " + TimeText(stpInReceive_.firstTime) +
                        " while the PHY drives a received packet" + times(stpInReceive_) +
                        ": stp ends only a transmitted packet, so the received one goes on");
    }
    if (abortedTransmit_.count > 0) {
        notes.push_back("ULPI dir rises at " + TimeText(abortedTransmit_.firstTime) +
                        " in the middle of a transmitted packet" +
                        (abortedTransmit_.count > 1
                             ? " (" + std::to_string(abortedTransmit_.count) + " times)"
                             : std::string()) +
                        ": the packet ends there");
    }
    return notes;
}
