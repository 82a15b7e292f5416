// The VCD body read in pieces by several threads against one pass over the same bytes: the
// sink must get the same steps with the same values and the same end, or the same error after
// the same steps; and a clock sampler on the first code's bit 0, whose edges the reader finds
// itself in one pass and in pieces, the samples it takes from every step, and a sample store
// behind it the same samples and counts, most of a piece's taken at once, and so does one that
// samples on a fixed period. The first byte picks
// the size of the pieces (8 << (b % 8) bytes) and the threads (2 to 4); the rest is the dump,
// every code bound to the values' bits in turn.
#include <string>

#include "fuzz/harness.h"
#include "tests/support/dump_reading.h"

namespace {

using dump_reading::Sink;

std::string Read(const std::string& text, unsigned threads, std::size_t pieceBytes, Sink kind) {
    dump_reading::ReadOptions options;
    options.threads    = threads;
    options.pieceBytes = pieceBytes;
    options.chunk      = 4096;  // a small window, so that long tokens are told as such quickly
    options.sink       = kind;
    options.codeBits   = 80;
    return dump_reading::ReadLog(text, options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::size_t pieceBytes = std::size_t{8} << (data[0] % 8);
    const unsigned    threads    = 2 + data[0] / 8 % 3;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    Require(Read(text, threads, pieceBytes, Sink::Steps) == Read(text, 1, pieceBytes, Sink::Steps),
            "the body read in pieces gives what one pass gives");
    const std::string sampled = Read(text, 1, pieceBytes, Sink::ClockEveryStep);
    Require(Read(text, 1, pieceBytes, Sink::Clock) == sampled,
            "the edges found in one pass are those of every step");
    Require(Read(text, threads, pieceBytes, Sink::Clock) == sampled,
            "the edges found in pieces are those of every step");
    Require(Read(text, threads, pieceBytes, Sink::Store) ==
                Read(text, 1, pieceBytes, Sink::StoreEveryStep),
            "a store holds the same samples and counts from pieces as from every step");
    Require(Read(text, threads, pieceBytes, Sink::Period) ==
                Read(text, 1, pieceBytes, Sink::PeriodEveryStep),
            "samples taken on a period are the same from pieces as from every step");
    return 0;
}
