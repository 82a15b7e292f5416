#include "app/analysis/summary_command.h"

#include <cstdio>
#include <stdexcept>

#include "app/analysis/analysis_listing.h"
#include "app/analysis/bus_analysis.h"
#include "app/capture/capture.h"
#include "app/driver/decode_command.h"
#include "app/driver/decode_session.h"
#include "app/driver/interrupt.h"
#include "app/driver/plugin_library.h"
#include "app/driver/plugin_path.h"
#include "app/error.h"

int RunSummary(const SummaryOptions& options) {
    const std::string pluginPath = options.plugin.empty() ? DefaultPluginPath() : options.plugin;
    PluginLibrary     library(pluginPath);
    PluginHost        host;
    host.Register(library.entry());
    for (int n = 1; n <= 3; ++n) {
        if (n > host.topLayer() || host.layer(n).decoder == nullptr)
            throw std::runtime_error(pluginPath + ": plug-in has no layer " + std::to_string(n));
    }
    if (host.layer(2).recordSize != static_cast<std::int32_t>(sizeof(PacketRecord))) {
        throw std::runtime_error(pluginPath + ": layer 2 records are " +
                                 std::to_string(host.layer(2).recordSize) + " bytes, not " +
                                 std::to_string(sizeof(PacketRecord)));
    }
    CaptureOptions captureOptions;
    captureOptions.path  = options.capture;
    captureOptions.clock = options.clock;
    if (options.period)
        captureOptions.periodPs = ParseTimePs(*options.period);
    for (const std::string& map : options.maps) captureOptions.maps.push_back(ParseMap(map));

    InstallInterruptHandler();
    const std::string captureName = options.capture == "-" ? "standard input" : options.capture;
    const Capture     capture = ReadCapture(captureOptions, host.signals(), [](std::uint64_t) {});
    for (const std::string& note : capture.notes)
        std::fprintf(stderr, "utmihost: %s: %s\n", captureName.c_str(), note.c_str());
    DecodeSession session(host, capture.samples);
    session.SetStop(InterruptRequested);
    session.Run(2);
    if (session.interrupted()) {
        std::fprintf(stderr, "utmihost: %s: interrupted, no summary\n", captureName.c_str());
        return EXIT_INTERRUPTED;
    }
    const LayerArray& packets = session.layer(2);
    const BusAnalysis analysis =
        AnalyseBus(reinterpret_cast<const PacketRecord*>(packets.Record(0)), packets.count);
    std::string out;
    if (options.jsonl) {
        for (const Device& d : analysis.devices.devices) AppendDeviceJson(d, out);
        for (const EndpointStats& e : analysis.devices.endpoints) AppendEndpointJson(e, out);
    } else {
        out = SummaryText(analysis);
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
        throw InputError("standard output: write failed");
    std::fprintf(stderr, "utmihost: %s: %s\n", captureName.c_str(), TotalsLine(analysis).c_str());
    return 0;
}
