// utmihost's FST reader with FST files written from arbitrary bytes: the target writes each input
// as an FST file through the FST library's writer (see fuzz/fst_input.h for the bytes), then
// reads it, binds it and samples it as `utmihost decode` does. The library's reader is not made
// for hostile bytes (a crafted value block overruns its buffers), so the bytes go in as what a
// file declares and records, not as the file itself; damaged files are the damaged-capture
// tests' part. The first byte picks how the file is sampled (modulo 3: the default clock search,
// --clock CLK, or --period 33.333ns) and, with bit 7, --scope utmi.
// Bad input must end in InputError naming the file; any other exception, a crash, a leak or a
// hang is a fault.
#include <cstdint>
#include <string>
#include <vector>

#include "app/capture/capture.h"
#include "fuzz/capture_check.h"
#include "fuzz/fst_input.h"
#include "fuzz/input_file.h"
#include "fuzz/scratch_dir.h"
#include "host/signals.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::string> names(SIGNAL_NAMES.begin(), SIGNAL_NAMES.end());
    static const ScratchDir               scratch;
    if (size < 3)
        return 0;
    const std::string path = scratch.File("input.fst");
    if (!WriteFstInput(path, data + 1, size - 1)) {
        scratch.Clear();
        return 0;
    }
    CaptureOptions options;
    options.path = path;
    DrawSampling(data[0] & 0x7Fu, options);
    if ((data[0] & 0x80) != 0)
        options.scope = "utmi";
    ReadAndCheck(options, names);
    scratch.Clear();
    return 0;
}
