#include "app/samples/sample_store.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "app/byte_size.h"
#include "app/error.h"

namespace {
// A constant run this short turns literal rather than start a run of its own.
constexpr std::uint64_t SHORT_RUN = 8;
}  // namespace

void SampleStore::StartRun(std::uint64_t time, std::uint64_t period, std::uint64_t count,
                           std::uint32_t bits) {
    Reserve(runs_, 1);
    const std::uint64_t first = size_;
    Count(count);
    runs_.push_back({first, time, period, count, bits, CONSTANT});
    equalStreak_ = 0;
}

void SampleStore::SetIdleRule(const IdleRule& rule) {
    if (size_ != 0)
        throw std::logic_error("the idle rule is set before the first sample");
    rule_ = rule;
}

std::uint64_t SampleStore::Presenting(std::uint64_t count, std::uint32_t bits) const {
    if (count == 0)
        return presented_;
    // The first of the samples follows the last one stored, the others follow their equals.
    std::uint64_t more = size_ != 0 && rule_.Skips(lastBits_, bits) ? 0 : 1;
    if (!rule_.Skips(bits, bits))
        more += count - 1;
    std::uint64_t presented;
    if (__builtin_add_overflow(presented_, more, &presented) || presented > limits_.maxSamples)
        TooManySamples();
    return presented;
}

void SampleStore::TooManySamples() const {
    const bool  elided  = rule_.active();
    std::string message = "more than " + std::to_string(limits_.maxSamples) +
                          (elided ? " samples to decode" : " samples");
    if (limits_.maxSamples == static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        message += ", the most the plug-in interface counts (32-bit signed sample indexes)";
    else
        message += ", the most the sample store was given";
    throw LimitError(message);
}

void SampleStore::TooManyBusSamples() {
    throw LimitError("more than " + std::to_string(std::numeric_limits<std::uint64_t>::max()) +
                     " samples");
}

template <class T>
void SampleStore::Reserve(GrowingArray<T>& array, std::size_t more) {
    if (array.capacity() - array.size() >= more)
        return;
    // Doubling, as a vector grows, but never past what the budget leaves; only the last step
    // before the budget is smaller.
    const std::size_t   need   = array.size() + more;
    std::size_t         want   = std::max<std::size_t>({need, array.capacity() * 2, 16});
    const std::uint64_t others = MemoryBytes() - array.capacity() * sizeof(T);
    const std::uint64_t room =
        limits_.maxBytes > others ? (limits_.maxBytes - others) / sizeof(T) : 0;
    if (want > room)
        want = static_cast<std::size_t>(room);
    if (want < need) {
        throw LimitError("the samples need more than " + FormatByteSize(limits_.maxBytes) +
                         " of memory, the budget for them (--max-memory)");
    }
    array.reserve(want);
}

void SampleStore::AppendSlow(std::uint64_t time, std::uint32_t bits) {
    const std::uint64_t presented = Presenting(1, bits);
    AppendOne(time, bits);
    Presented(presented, 1, bits);
}

void SampleStore::AppendOne(std::uint64_t time, std::uint32_t bits) {
    if (runs_.empty()) {
        StartRun(time, 0, 1, bits);
        return;
    }
    Run& run = runs_.back();
    if (time < NextTime(run) - run.period) {  // before the run's last sample
        throw std::invalid_argument("sample times must not decrease");
    }
    if (run.count == 1 && run.period == 0 && time > run.firstTime) {
        run.period = time - run.firstTime;  // a one-sample run takes the grid of its second
    }
    const bool onGrid = run.period != 0 && time == NextTime(run);
    if (!onGrid) {
        StartRun(time, 0, 1, bits);
        return;
    }
    if (run.literal == CONSTANT) {
        if (bits == run.bits) {
            Count(1);
            ++run.count;
            return;
        }
        if (run.count <= SHORT_RUN) {  // too short to stand alone: make it literal
            Reserve(literals_, static_cast<std::size_t>(run.count) + 1);
            run.literal = static_cast<std::uint32_t>(literals_.size());
            literals_.append(static_cast<std::size_t>(run.count), run.bits);
            equalStreak_ = run.count;
        } else {
            Reserve(literals_, 1);
            StartRun(time, run.period, 1, bits);
            runs_.back().literal = static_cast<std::uint32_t>(literals_.size());
            literals_.push_back(bits);
            equalStreak_ = 1;
            return;
        }
    }
    // Literal run.
    Reserve(literals_, 1);
    Count(1);
    const std::uint32_t last = literals_.back();
    literals_.push_back(bits);
    ++run.count;
    equalStreak_ = bits == last ? equalStreak_ + 1 : 1;
    if (equalStreak_ == IDLE_STREAK && run.count > IDLE_STREAK) {
        // The line went idle: move the streak into a constant run.
        run.count -= IDLE_STREAK;
        literals_.truncate(literals_.size() - IDLE_STREAK);
        const std::uint64_t start  = NextTime(run);
        const std::uint64_t period = run.period;
        size_ -= IDLE_STREAK;
        StartRun(start, period, IDLE_STREAK, bits);
    }
}

void SampleStore::AppendRepeated(std::uint64_t time, std::uint64_t period, std::uint64_t count,
                                 std::uint32_t bits) {
    if (count == 0)
        return;
    const std::uint64_t presented = Presenting(count, bits);
    if (count < SHORT_RUN) {
        for (std::uint64_t k = 0; k < count; ++k) AppendOne(time + k * period, bits);
    } else if (Run* run = runs_.empty() ? nullptr : &runs_.back();
               run != nullptr && run->literal == CONSTANT && run->bits == bits &&
               run->period == period && time == NextTime(*run)) {
        Count(count);
        run->count += count;
    } else {
        StartRun(time, period, count, bits);
    }
    Presented(presented, count, bits);
}

bool SampleStore::AppendPart(const SampleStore& part, std::uint32_t first,
                             const Counts& afterFirst) {
    if (part.size_ == 0)
        return true;
    const Run&          head      = part.runs_[0];
    const std::uint64_t firstTime = head.firstTime;
    // The part counted its other samples after its first as it took it.
    if (first != (head.literal == CONSTANT ? head.bits : part.literals_[head.literal]))
        return false;
    // The first sample counts as it comes after this store's last; the others as in the part.
    const std::uint64_t firstPresented = size_ != 0 && rule_.Skips(lastBits_, first) ? 0 : 1;
    std::uint64_t       size, presented;
    if (__builtin_add_overflow(size_, part.size_, &size) ||
        __builtin_add_overflow(presented_, firstPresented, &presented) ||
        __builtin_add_overflow(presented, part.presented_ - afterFirst.presented, &presented) ||
        presented > limits_.maxSamples)
        return false;
    if (!runs_.empty() && firstTime < NextTime(runs_.back()) - runs_.back().period)
        return false;  // before the last sample: told one by one
    // The first run goes without its first sample (and goes altogether if it held nothing else);
    // a literal first run starts at the part's literal 0.
    const bool        dropHead   = head.count == 1;
    const std::size_t firstRun   = dropHead ? 1 : 0;
    const std::size_t dropValues = head.literal != CONSTANT ? 1 : 0;
    const std::size_t runs       = part.runs_.size() - firstRun;
    const std::size_t values     = part.literals_.size() - dropValues;
    // Room for the first sample too, which may turn the last run literal (up to SHORT_RUN + 1
    // values) or start one.
    if (literals_.size() + values + SHORT_RUN + 1 >= CONSTANT)
        return false;
    // Well clear of the budget whatever the layout: arrays grown by doubling hold at most twice
    // what they hold, so neither this store nor one that took these samples one by one (whose
    // runs may be cut a little differently) is near maxBytes yet.
    const std::uint64_t bytes = (runs_.size() + runs + 1) * sizeof(Run) +
                                (literals_.size() + values + SHORT_RUN + 1) * sizeof(std::uint32_t);
    if (bytes > limits_.maxBytes / 4)
        return false;

    // Within every limit now: the first sample the long way, as Append takes it.
    AppendSlow(firstTime, first);
    if (part.size_ == 1)
        return true;
    Reserve(runs_, runs);
    Reserve(literals_, values);
    // Part index i is index size_ - 1 + i here; part literal j is literal base + j - dropValues.
    const std::uint64_t indexBase   = size_ - 1;
    const std::size_t   literalBase = literals_.size();
    for (std::size_t r = firstRun; r < part.runs_.size(); ++r) {
        Run run = part.runs_[r];
        if (r == 0) {  // the head, without its first sample
            run.firstIndex += 1;
            run.firstTime += run.period;
            run.count -= 1;
            if (run.literal != CONSTANT)
                run.literal += 1;
        }
        run.firstIndex += indexBase;
        if (run.literal != CONSTANT)
            run.literal = static_cast<std::uint32_t>(literalBase + run.literal - dropValues);
        runs_.push_back(run);
    }
    literals_.append(part.literals_.begin() + dropValues, values);

    size_      = size;
    presented_ = presented;
    traffic_.words += part.traffic_.words - afterFirst.traffic.words;
    traffic_.ends += part.traffic_.ends - afterFirst.traffic.ends;
    traffic_.pidWords += part.traffic_.pidWords - afterFirst.traffic.pidWords;
    traffic_.dataPids += part.traffic_.dataPids - afterFirst.traffic.dataPids;
    lastBits_ = part.lastBits_;
    // The streak of equal values ends the part's last run, which may have lost the first sample.
    equalStreak_ = std::min(part.equalStreak_, runs_.back().count);
    return true;
}

void SampleStore::Clear() {
    runs_.truncate(0);
    literals_.truncate(0);
    size_        = 0;
    equalStreak_ = 0;
    presented_   = 0;
    traffic_     = {};
    lastBits_    = 0;
}

std::size_t SampleStore::MemoryBytes() const {
    return runs_.capacity() * sizeof(Run) + literals_.capacity() * sizeof(std::uint32_t);
}

void SampleStore::Cursor::GetOtherRun(std::uint64_t index, std::uint64_t& time,
                                      std::uint32_t& bits) {
    const GrowingArray<Run>& runs = store_->runs_;
    if (run_ + 1 < runs.size() && index >= runs[run_ + 1].firstIndex &&
        index < runs[run_ + 1].firstIndex + runs[run_ + 1].count) {
        ++run_;
    } else {
        auto it = std::upper_bound(runs.begin(), runs.end(), index,
                                   [](std::uint64_t i, const Run& r) { return i < r.firstIndex; });
        run_    = static_cast<std::size_t>(it - runs.begin()) - 1;
    }
    const Run&          run = runs[run_];
    const std::uint64_t k   = index - run.firstIndex;
    time                    = run.firstTime + k * run.period;
    bits = run.literal == CONSTANT ? run.bits : store_->literals_[run.literal + k];
}
