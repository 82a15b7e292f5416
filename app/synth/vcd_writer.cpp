/*
 * Turns the scheduled receive cycles into the text of a value change dump. The constructor writes
 * the declarations and an all-zero dump at time 0; Add then fills the cycles before a burst with
 * idle ones and writes the burst, and Finish pads to the total length and writes out what is still
 * buffered. Changes compares the state it is given with current_ and writes just the differences,
 * so bursts have to arrive in time order. WriteSynthVcd connects the writer to ScheduleTrace and
 * to the output file.
 */
#include "app/synth/vcd_writer.h"

#include <array>
#include <charconv>

#include "app/driver/interrupt.h"
#include "host/signals.h"

namespace {

// Identifier codes: CLK is '!', the interface signals follow in registration order.
constexpr char CLOCK_CODE = '!';
// Signal 0 gets '"', signal 1 '#', signal 2 '$' and so on, which keeps clear of the clock's '!'.
constexpr char Code(int signal) {
    return static_cast<char>('"' + signal);
}
// With UTMI names only four signals exist.
constexpr char UTMI_RXACT  = '"';
// These codes are also spelled out in the literal strings of Header, so both places must change
// together.
constexpr char UTMI_RXVAL  = '#';
constexpr char UTMI_VALIDH = '$';
constexpr char UTMI_DATA   = '%';

}  // namespace

VcdWriter::VcdWriter(OutputStream& out, const VcdOptions& options) : out_(out), options_(options) {
    text_.reserve(1 << 16);
    Header();
}

void VcdWriter::Header() {
    // With a time scale of 1 ps, the time stamps are plain picosecond counts and need no
    // conversion.
    text_ += "$version utmihost synth $end\n$timescale 1ps $end\n$scope module utmi $end\n";
    if (options_.clock)
        text_ += "$var wire 1 ! CLK $end\n";
    if (options_.utmiNames) {
        text_ += "$var wire 1 \" RxActive $end\n$var wire 1 # RxValid $end\n";
        text_ += "$var wire 1 $ RxValidH $end\n$var wire 16 % DataOut [15:0] $end\n";
    } else {
        for (int s = 0; s < static_cast<int>(SIGNAL_NAMES.size()); ++s) {
            std::string name = SIGNAL_NAMES[static_cast<std::size_t>(s)];
            name             = name.substr(1, name.size() - 2);  // without the brackets
            text_ += "$var wire 1 ";
            text_ += Code(s);
            text_ += " " + name + " $end\n";
        }
    }
    // Changes writes differences from current_ alone, so the zeros dumped here must be the state
    // current_ starts from. The clock starts low for the same reason: Cycle writes no falling edge
    // for cycle 0.
    text_ += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    if (options_.clock)
        Scalar(false, CLOCK_CODE);
    if (options_.utmiNames) {
        text_ += "0\"\n0#\n0$\nb0 %\n";
    } else {
        for (int s = 0; s < static_cast<int>(SIGNAL_NAMES.size()); ++s) Scalar(false, Code(s));
    }
    text_ += "$end\n";
}

void VcdWriter::Time(std::uint64_t ps) {
    lastTime_ = ps;
    char buffer[24];
    buffer[0]         = '#';
    // A 64-bit number has at most 20 digits, so the '#', the digits and the newline fit in 24
    // characters.
    auto [end, error] = std::to_chars(buffer + 1, buffer + sizeof buffer - 1, ps);
    *end++            = '\n';
    text_.append(buffer, end);
}

void VcdWriter::Scalar(bool value, char code) {
    text_ += value ? '1' : '0';
    text_ += code;
    text_ += '\n';
}

void VcdWriter::Changes(const InterfaceState& s) {
    const InterfaceState& c = current_;
    if (options_.utmiNames) {
        if (s.rxact != c.rxact)
            Scalar(s.rxact, UTMI_RXACT);
        if (s.rxval != c.rxval)
            Scalar(s.rxval, UTMI_RXVAL);
        if (s.validh != c.validh)
            Scalar(s.validh, UTMI_VALIDH);
        if (s.data != c.data) {
            char buffer[24];
            buffer[0]         = 'b';
            // Sixteen bits need at most 16 digits. Leading zeros are dropped, which the format
            // allows: 0x0005 is written as b101.
            auto [end, error] = std::to_chars(buffer + 1, buffer + 18, s.data, 2);
            text_.append(buffer, end);
            text_ += ' ';
            text_ += UTMI_DATA;
            text_ += '\n';
        }
    } else {
        if (s.pid != c.pid)
            Scalar(s.pid, Code(SIGNAL_PID));
        if (s.rxact != c.rxact)
            Scalar(s.rxact, Code(SIGNAL_RXACT));
        if (s.rxval != c.rxval)
            Scalar(s.rxval, Code(SIGNAL_RXVAL));
        if (s.validh != c.validh)
            Scalar(s.validh, Code(SIGNAL_VALIDH));
        for (int bit = 0; bit < 16; ++bit) {
            const bool v = (s.data >> bit) & 1u;
            if (v != (((c.data >> bit) & 1u) != 0))
                Scalar(v, Code(SIGNAL_DAT00 + bit));
        }
    }
    current_ = s;
}

// Writes one cycle and moves cycle_ on. With a clock, the signals change at the falling edge and
// the rising edge follows half a period later, so a reader sampling on the rising edge sees
// settled values. With a period of 16666 ps, cycle 2 falls at 33332 and rises at 41665.
void VcdWriter::Cycle(InterfaceState state) {
    // Without a valid word the data lines are left as they are: the transceiver holds them.
    if (!state.rxval)
        state.data = current_.data;
    const std::uint64_t t = cycle_ * options_.periodPs;
    if (options_.clock) {
        if (cycle_ > 0) {
            Time(t);
            Scalar(false, CLOCK_CODE);
        }
        Changes(state);
        Time(t + options_.periodPs / 2);
        // Without a clock, a cycle that changes nothing leaves no text, not even a time stamp.
        Scalar(true, CLOCK_CODE);
    } else if (!(state == current_)) {
        if (t != lastTime_)
            Time(t);
        Changes(state);
    }
    ++cycle_;
    // Text gathers to about 64 KiB before it is written, so a long trace takes neither one write
    // per cycle nor memory for the whole file.
    if (text_.size() >= (1 << 16)) {
        out_.Write(text_);
        text_.clear();
        ThrowIfInterrupted();  // a stop signal: the temporary file goes with the unwinding
    }
}

void VcdWriter::AdvanceTo(std::uint64_t cycle) {
    InterfaceState idle;
    idle.data = current_.data;  // the data lines keep the last word
    // Does nothing when cycle_ is already there. Without a clock, going from cycle 10 to 1000
    // after a burst writes one idle cycle that drops RXACT and the other flags, then jumps to
    // 1000; with a clock all 990 cycles are written for their edges.
    while (cycle_ < cycle) {
        if (!options_.clock && idle == current_) {
            cycle_ = cycle;  // nothing changes: idle costs no file space
            break;
        }
        Cycle(idle);
    }
}

void VcdWriter::Add(const Burst& burst) {
    AdvanceTo(burst.firstCycle);
    for (const InterfaceState& state : burst.cycles) Cycle(state);
}

void VcdWriter::Finish(std::uint64_t totalCycles) {
    // At least one cycle keeps totalCycles - 1 below from wrapping around.
    if (totalCycles == 0)
        totalCycles = 1;
    AdvanceTo(totalCycles);
    // The last time stamp ends the samples of a file without a clock.
    const std::uint64_t last = (totalCycles - 1) * options_.periodPs;
    if (!options_.clock && last != lastTime_)
        Time(last);
    out_.Write(text_);
    text_.clear();
}

void WriteSynthVcd(OutputFile& file, const SynthInput& input, const TraceOptions& trace,
                   const VcdOptions& vcd) {
    OutputStream  out(file, IsGzipPath(file.name()));
    VcdWriter     writer(out, vcd);
    std::uint64_t total = ScheduleTrace(input, trace, [&](const Burst& b) { writer.Add(b); });
    writer.Finish(total);
    // Must follow writer.Finish, which still hands buffered text to the stream.
    out.Finish();
}

void WriteSynthVcd(const std::string& path, const SynthInput& input, const TraceOptions& trace,
                   const VcdOptions& vcd) {
    OutputSet   outputs;
    OutputFile& out = outputs.Add(path);
    outputs.Open();
    WriteSynthVcd(out, input, trace, vcd);
    // Reached only when nothing above threw, so a failed or interrupted run does not commit its
    // output.
    outputs.Commit();
}
