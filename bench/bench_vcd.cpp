// Speed of utmihost's VCD reader against the floor of reading the same file: a loop that only
// finds each line with memchr in blocks read from the page cache. The file is bulk traffic on a
// 30 MHz clock in the registered names, written once into the benchmark's work folder
// (BENCH_VCD to use another file).
//
// Beside it, the reader with its interface adapters on one traffic written in three forms: a
// 16-bit UTMI (UTMI names, 30 MHz), an 8-bit UTMI (60 MHz, a byte per cycle) and a ULPI bus
// (60 MHz, the host's packets on the transmit path). The 8-bit and ULPI files hold twice the
// cycles of the 16-bit one, so their speed is compared in bytes read per second.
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
#include "bench/bench_files.h"
#include "bench/bench_summary.h"
#include "host/signals.h"

namespace {

namespace fs = std::filesystem;

const std::string& VcdPath() {
    static const std::string path = [] {
        if (const char* given = std::getenv("BENCH_VCD"))
            return std::string(given);
        return BenchFile("read-bench.vcd", [] {
            TraceOptions trace;
            trace.periodPs = 33334;
            trace.gap      = 1;
            VcdOptions vcd;
            vcd.periodPs = trace.periodPs;
            return SynthVcdText(InputOf(BulkFrames(6000, 2)), trace, vcd);
        });
    }();
    return path;
}

// One traffic as a 16-bit UTMI, an 8-bit UTMI or a ULPI bus, written once into the work folder.
enum class Form { Utmi16, Utmi8, Ulpi };

const std::string& FormPath(Form form) {
    static std::string paths[3];
    std::string&       path = paths[static_cast<int>(form)];
    if (!path.empty())
        return path;
    const char* names[] = {"read-bench-utmi16.vcd", "read-bench-utmi8.vcd", "read-bench-ulpi.vcd"};
    path                = BenchFile(names[static_cast<int>(form)], [form] {
        TraceOptions trace;
        trace.periodPs = form == Form::Utmi16 ? 33334 : 16667;
        trace.gap      = 2;
        VcdOptions vcd;
        vcd.periodPs  = trace.periodPs;
        vcd.utmiNames = form != Form::Ulpi;
        if (form == Form::Utmi8) {
            trace.shape  = WordPacking::Narrow;
            vcd.dataBits = 8;
        } else if (form == Form::Ulpi) {
            trace.ulpi     = true;
            trace.transmit = UlpiTransmit::Host;
            vcd.ulpi       = true;
        }
        return SynthVcdText(InputOf(BulkFrames(3000, 2)), trace, vcd);
    });
    return path;
}

// Reads path for every iteration (with threads threads) and counts its bytes as the items;
// returns the samples of a reading.
std::uint64_t ReadEach(benchmark::State& state, const std::string& path, unsigned threads = 1) {
    const std::vector<std::string> names(SIGNAL_NAMES.begin(), SIGNAL_NAMES.end());
    CaptureOptions                 options;
    options.path          = path;
    options.threads       = threads;
    std::uint64_t samples = 0;
    for (auto _ : state) {
        const Capture capture = ReadCapture(options, names);
        samples               = capture.samples.size();
    }
    const double bytes = static_cast<double>(fs::file_size(path));
    state.SetItemsProcessed(
        static_cast<std::int64_t>(static_cast<double>(state.iterations()) * bytes));
    state.counters["samples"] = static_cast<double>(samples);
    return samples;
}

// Samples per second, beside the bytes.
void CountSampleRate(benchmark::State& state, std::uint64_t samples) {
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(samples) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void ReadForm(benchmark::State& state, Form form) {
    const std::uint64_t samples = ReadEach(state, FormPath(form));
    state.counters["MB"]        = static_cast<double>(fs::file_size(FormPath(form))) / 1e6;
    CountSampleRate(state, samples);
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
    CountSampleRate(state, ReadEach(state, VcdPath()));
}

// The same file read by 1, 2, 4 and 8 threads (the body cut into pieces at its time stamps),
// timed by the clock on the wall.
void ReadVcdThreads(benchmark::State& state, unsigned threads) {
    ReadEach(state, VcdPath(), threads);
}

constexpr unsigned THREAD_COUNTS[] = {1, 2, 4, 8};

std::string ThreadsName(unsigned threads) {
    return "vcd/threads:" + std::to_string(threads);
}

}  // namespace

BENCHMARK(FloorMemchrLines)
    ->Name("floor/memchr-lines")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3);
BENCHMARK(ReadVcd)->Name("vcd/ReadCapture")->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK_CAPTURE(ReadForm, utmi16, Form::Utmi16)
    ->Name("vcd/utmi16")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3);
BENCHMARK_CAPTURE(ReadForm, utmi8, Form::Utmi8)
    ->Name("vcd/utmi8")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3);
BENCHMARK_CAPTURE(ReadForm, ulpi, Form::Ulpi)
    ->Name("vcd/ulpi")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3);

int main(int argc, char** argv) {
    std::printf("VCD file: %s, %.0f MB\n", VcdPath().c_str(), FileBytes() / 1e6);
    std::vector<BenchTarget> targets = {
        {"vcd/ReadCapture", "floor/memchr-lines", "bytes", 500e6, 3.0},
        {"vcd/utmi16", "", "bytes", 0, 0},
        {"vcd/utmi8", "vcd/utmi16", "bytes", 0, 0, 0.8},
        {"vcd/ulpi", "vcd/utmi16", "bytes", 0, 0, 0.8}};
    // Reading on every core: at least 3 GB/s with 8 threads; the others for the table, each
    // beside the one-thread figure.
    for (const unsigned threads : THREAD_COUNTS) {
        benchmark::RegisterBenchmark(ThreadsName(threads).c_str(), ReadVcdThreads, threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Repetitions(3);
        targets.push_back({ThreadsName(threads), threads == 1 ? "" : ThreadsName(1), "bytes",
                           threads == 8 ? 3e9 : 0, 0});
    }
    // Rates in bytes per second; the summary's "M" are megabytes.
    return RunBenchmarks(argc, argv, targets);
}
