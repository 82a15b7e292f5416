/*
 * Handles the pairing cases that Take and TakeByte leave over: samples between the two bytes of a
 * word, packets with an odd end, and runs of equal samples. While a first byte waits, later
 * samples are held, because the word goes out with that byte's earlier time and output must stay
 * in time order. Finish has to come last, or a byte still waiting is lost.
 */
#include "app/interfaces/byte_pairing.h"

BytePairer::BytePairer(const WordLayout& layout, SampleSink& next)
    : layout_(layout), codec_(layout), wordBits_(layout.WordBits()), next_(next) {}

BytePairer::BytePairer(const WordLayout& layout, SampleWriter& next)
    : BytePairer(layout, static_cast<SampleSink&>(next)) {
    writer_ = &next;
}

void BytePairer::Complete(bool wide, std::uint8_t second) {
    SendWord(wide, second);
    for (const Held& h : held_) {
        if (h.count == 1) {
            Send(h.time, h.values);
        } else {
            next_.AddRepeated(h.time, h.period, h.count, h.values);
        }
    }
    held_.clear();
}

// Merges equal samples into one run where the spacing fits. Single samples at 10, 20 and 30 become
// one entry: the second sets the period to 10, and the third matches 10 + 2 * 10 and raises the
// count to 3.
void BytePairer::Hold(std::uint64_t time, std::uint64_t period, std::uint64_t count,
                      std::uint64_t values) {
    if (!held_.empty() && held_.back().values == values && time > held_.back().time) {
        Held& last = held_.back();
        if (last.count == 1 && (count == 1 || period == time - last.time)) {
            last.period = time - last.time;
            last.count += count;
            return;
        }
        if (last.count > 1 && time == last.time + last.count * last.period &&
            (count == 1 || period == last.period)) {
            last.count += count;
            return;
        }
    }
    held_.push_back({time, count == 1 ? 0 : period, count, values});
}

void BytePairer::TakeOther(std::uint64_t time, std::uint64_t values) {
    if (IsByte(values)) {
        if (!pending_) {
            Start(time, values, codec_.LowByte(values));
            return;
        }
        Complete(true, codec_.LowByte(values));
        Send(time, Idle(values));
        return;
    }
    if (!pending_) {
        Send(time, Idle(values));
    } else if ((values & layout_.rxact) == 0) {  // the packet ended on an odd byte
        Complete(false, 0);
        Send(time, Idle(values));
    } else {
        Hold(time, 0, 1, Idle(values));
    }
}

void BytePairer::AddRepeated(std::uint64_t time, std::uint64_t period, std::uint64_t count,
                             std::uint64_t values) {
    if (count == 0)
        return;
    if (!IsByte(values)) {
        if (pending_ && (values & layout_.rxact) != 0) {
            Hold(time, period, count, Idle(values));
        } else {
            // The first sample goes through Add, which may end a packet on an odd byte; after that
            // nothing is pending and the rest can pass as one run.
            Add(time, values);
            if (count > 1)
                next_.AddRepeated(time + period, period, count - 1, Idle(values));
        }
        return;
    }
    // The same byte on every sample: a word every second sample. The samples that complete a
    // word hold the same values as the word's own, so they are left out, and the words go on at
    // twice the period.
    std::uint64_t left = count;
    if (pending_) {
        Add(time, values);
        time += period;
        --left;
    }
    // With nothing pending, 5 samples from 100 at period 10 give words at 100 and 120, and the
    // fifth, at 140, starts a new word.
    const std::uint64_t words = left / 2;
    if (words > 0) {
        const std::uint8_t byte = codec_.LowByte(values);
        std::uint64_t      word = Idle(values) | layout_.rxval | layout_.validh;
        word = codec_.WithWord(word, static_cast<std::uint16_t>(byte | byte << 8));
        next_.Add(time, word | (values & layout_.pid));
        if (words > 1)
            next_.AddRepeated(time + 2 * period, 2 * period, words - 1, word);
        time += 2 * period * words;
    }
    if (left % 2 != 0)
        Start(time, values, codec_.LowByte(values));
}

void BytePairer::Finish() {
    if (pending_)
        Complete(false, 0);
    next_.Finish();
}
