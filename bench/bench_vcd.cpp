// Speed of utmihost's VCD reader against the floor of reading the same file: a loop that only
// finds each line with memchr in blocks read from the page cache. The file is bulk traffic on a
// 30 MHz clock in the registered names, written once into the benchmark's work folder
// (BENCH_VCD to use another file).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/capture/capture.h"
#include "app/traffic/sample_traffic.h"
#include "app/traffic/vcd_writer.h"
#include "bench/bench_summary.h"
#include "host/signals.h"

namespace {

namespace fs = std::filesystem;

const std::string& VcdPath() {
    static const std::string path = [] {
        if (const char* given = std::getenv("BENCH_VCD"))
            return std::string(given);
        const fs::path dir = fs::path(std::getenv("BENCH_WORK") ? std::getenv("BENCH_WORK") : ".");
        fs::create_directories(dir);
        const fs::path file = dir / "read-bench.vcd";
        if (!fs::exists(file)) {
            TraceOptions trace;
            trace.periodPs = 33334;
            trace.gap      = 1;
            VcdOptions vcd;
            vcd.periodPs           = trace.periodPs;
            const std::string text = SynthVcdText(InputOf(BulkFrames(6000, 2)), trace, vcd);
            const fs::path    part = file.string() + ".tmp";
            std::ofstream(part, std::ios::binary)
                .write(text.data(), static_cast<std::streamsize>(text.size()));
            fs::rename(part, file);
        }
        return file.string();
    }();
    return path;
}

double FileBytes() {
    return static_cast<double>(fs::file_size(VcdPath()));
}

void FloorMemchrLines(benchmark::State& state) {
    std::vector<char> block(1 << 20);
    std::size_t       lines = 0;
    for (auto _ : state) {
        const int fd = open(VcdPath().c_str(), O_RDONLY);
        for (;;) {
            const ssize_t n = read(fd, block.data(), block.size());
            if (n <= 0)
                break;
            const char* p   = block.data();
            const char* end = p + n;
            while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
                ++lines;
                p = static_cast<const char*>(nl) + 1;
            }
        }
        close(fd);
    }
    benchmark::DoNotOptimize(lines);
    state.SetItemsProcessed(
        static_cast<std::int64_t>(static_cast<double>(state.iterations()) * FileBytes()));
}

void ReadVcd(benchmark::State& state) {
    const std::vector<std::string> names(SIGNAL_NAMES.begin(), SIGNAL_NAMES.end());
    CaptureOptions                 options;
    options.path          = VcdPath();
    std::uint64_t samples = 0;
    for (auto _ : state) {
        const Capture capture = ReadCapture(options, names);
        samples               = capture.samples.size();
    }
    state.SetItemsProcessed(
        static_cast<std::int64_t>(static_cast<double>(state.iterations()) * FileBytes()));
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(samples) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(FloorMemchrLines)
    ->Name("floor/memchr-lines")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3);
BENCHMARK(ReadVcd)->Name("vcd/ReadCapture")->Unit(benchmark::kMillisecond)->Repetitions(3);

int main(int argc, char** argv) {
    std::printf("VCD file: %s, %.0f MB\n", VcdPath().c_str(), FileBytes() / 1e6);
    // Rates in bytes per second; the summary's "M" are megabytes.
    return RunBenchmarks(argc, argv,
                         {{"vcd/ReadCapture", "floor/memchr-lines", "bytes", 500e6, 3.0}});
}
