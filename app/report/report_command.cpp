#include "app/report/report_command.h"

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
#include "app/output/output_file.h"
#include "app/report/report_page.h"

int RunReport(const ReportOptions& options) {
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
    if (options.period) {
        try {
            captureOptions.periodPs = ParseTimePs(*options.period);
        } catch (const InputError& e) {
            throw InputError(std::string("--period: ") + e.what());
        }
    }
    for (const std::string& map : options.maps) captureOptions.maps.push_back(ParseMap(map));
    captureOptions.scope             = options.scope;
    captureOptions.interface         = options.interface;
    captureOptions.direction         = options.direction;
    captureOptions.limits.maxSamples = static_cast<std::uint64_t>(INT32_MAX);
    captureOptions.limits.maxBytes =
        options.maxMemory != 0 ? options.maxMemory : DefaultMemoryBudget();

    // The page is checked and prepared before the capture is read, and written only whole.
    InstallInterruptHandler();
    OutputSet outputs;
    outputs.AddInput(options.capture, "the capture");
    outputs.AddInput(pluginPath, "the plug-in");
    OutputFile& output = outputs.Add(options.output, true);
    outputs.Open();

    const std::string captureName = options.capture == "-" ? "standard input" : options.capture;
    const Capture     capture =
        ReadCapture(captureOptions, host.signals(), [](std::uint64_t) { ThrowIfInterrupted(); });
    for (const std::string& note : capture.notes)
        std::fprintf(stderr, "utmihost: %s: %s\n", captureName.c_str(), note.c_str());

    DecodeSession session(host, capture.samples);
    session.SetStop(InterruptRequested);
    session.Run(3);
    if (session.interrupted() || InterruptRequested())
        throw Interrupted{};

    const LayerArray& packets = session.layer(2);
    BusAnalysis       analysis;
    if (packets.count > 0) {
        analysis =
            AnalyseBus(reinterpret_cast<const PacketRecord*>(packets.Record(0)), packets.count);
    }
    ReportCapture report;
    report.name          = captureName;
    report.interfaceName = InterfaceName(capture.interface);
    report.samples       = capture.samples.size();
    report.firstTimePs   = capture.firstTimePs;
    report.lastTimePs    = capture.lastTimePs;
    WriteReportPage(report, host, {&session.layer(1), &packets, &session.layer(3)}, analysis,
                    [&output](std::string_view bytes) {
                        ThrowIfInterrupted();
                        output.Write(bytes);
                    });
    outputs.Commit();
    std::fprintf(stderr, "utmihost: %s: %s; report written to %s\n", captureName.c_str(),
                 TotalsLine(analysis).c_str(), output.name().c_str());
    return 0;
}
