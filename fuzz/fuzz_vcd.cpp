// utmihost's VCD reader with arbitrary bytes: the capture is read and sampled as `utmihost
// decode` does; the first byte picks how (the default clock search, --clock CLK, or --period
// 33.333ns), the rest is the file. Bad input must end in InputError naming the file; any other
// exception, a crash or a hang is a fault.
#include <string>
#include <vector>

#include "app/capture/capture.h"
#include "app/error.h"
#include "fuzz/input_file.h"
#include "host/signals.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::string> names(SIGNAL_NAMES.begin(), SIGNAL_NAMES.end());
    if (size == 0) return 0;
    const InputFile file(data + 1, size - 1);
    CaptureOptions  options;
    options.path = file.path();
    switch (data[0] % 3) {
        case 1: options.clock = "CLK"; break;
        case 2: options.periodPs = 33333; break;
        default: break;
    }
    try {
        const Capture capture = ReadCapture(options, names);
        Require(capture.lastTimePs >= capture.firstTimePs || capture.samples.empty(),
                "times run forward");
    } catch (const InputError& e) {
        RequireNamesInput(e.what(), file.path());
    }
    return 0;
}
