#include "bench/bench_summary.h"

#include <cstdio>
#include <fstream>
#include <map>

namespace {

struct Best {
    double seconds = 0;  // real time per iteration, best repetition
    double rate    = 0;  // items per second of that repetition
};

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const double seconds = run.GetAdjustedRealTime();
            const auto   it      = run.counters.find("items_per_second");
            Best&        best    = best_[run.run_name.function_name];
            if (best.seconds == 0 || seconds < best.seconds) {
                best.seconds = seconds;
                best.rate    = it == run.counters.end() ? 0 : static_cast<double>(it->second);
            }
        }
    }
    const std::map<std::string, Best>& best() const {
        return best_;
    }

private:
    std::map<std::string, Best> best_;
};

std::string CpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string   line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2);
    }
    return "unknown";
}

}  // namespace

int RunBenchmarks(int argc, char** argv, const std::vector<BenchTarget>& targets) {
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nSummary (%s, best of the repetitions)\n", CpuModel().c_str());
    std::printf("%-24s %21s %9s   %-30s %s\n", "figure", "rate", "vs floor", "target", "verdict");
    for (const BenchTarget& t : targets) {
        const auto figure = reporter.best().find(t.figure);
        if (figure == reporter.best().end())
            continue;  // filtered out
        const double rate  = figure->second.rate;
        double       ratio = 0;
        const auto floor = t.floor.empty() ? reporter.best().end() : reporter.best().find(t.floor);
        if (floor != reporter.best().end() && floor->second.seconds > 0) {
            ratio = figure->second.seconds / floor->second.seconds;
        }
        std::string target, verdict = "met";
        char        text[64];
        if (t.minRate > 0) {
            std::snprintf(text, sizeof text, ">= %.0f M %s/s", t.minRate / 1e6, t.unit.c_str());
            target += text;
            if (rate < t.minRate) {
                std::snprintf(text, sizeof text, "missed: %.2fx of rate", rate / t.minRate);
                verdict = text;
            }
        }
        if (t.maxRatio > 0) {
            std::snprintf(text, sizeof text, "%s<= %.1fx floor", target.empty() ? "" : ", ",
                          t.maxRatio);
            target += text;
            if (ratio > t.maxRatio) {
                std::snprintf(text, sizeof text, "%smissed: %.2fx floor",
                              verdict == "met" ? "" : "; ", ratio);
                verdict = verdict == "met" ? text : verdict + text;
            }
        }
        if (t.minRateRatio > 0 && floor != reporter.best().end() && floor->second.rate > 0) {
            // Here the column shows the rate against the floor's rate.
            ratio = rate / floor->second.rate;
            std::snprintf(text, sizeof text, "%s>= %.0f%% of floor's rate",
                          target.empty() ? "" : ", ", t.minRateRatio * 100);
            target += text;
            if (ratio < t.minRateRatio) {
                std::snprintf(text, sizeof text, "%smissed: %.0f%% of floor's rate",
                              verdict == "met" ? "" : "; ", ratio * 100);
                verdict = verdict == "met" ? text : verdict + text;
            }
        }
        char ratioText[16] = "";
        if (ratio > 0)
            std::snprintf(ratioText, sizeof ratioText, "%.2fx", ratio);
        std::printf("%-24s %9.1f M %-9s %9s   %-30s %s\n", t.figure.c_str(), rate / 1e6,
                    (t.unit + "/s").c_str(), ratioText, target.c_str(), verdict.c_str());
    }
    return 0;
}
