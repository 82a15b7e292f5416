// Builds the seed corpus of the fuzz targets from real traffic: USB packets from pcap or pcapng
// captures (LINKTYPE_USB_2_0: one record per packet, PID byte first) and a built-in enumeration,
// put on the receive interface as 16-bit and as 8-bit words, then run through the plug-in's own
// layers, so that each target starts from the records its layer really sees.
//
//   make_seeds OUTDIR [CAPTURE.pcap|CAPTURE.pcapng|SCRIPT.usb ...]
//
// writes OUTDIR/fuzz_words, fuzz_idle_runs, fuzz_packets, fuzz_transfers and fuzz_display, and for
// the readers fuzz_pcap (the captures themselves), fuzz_script (scripts given, and the traffic
// written as one raw packet per line) and fuzz_vcd (short VCDs of the traffic, for each way of
// sampling), and fuzz_output (kinds of output paths and what is done with them).
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/usb_traffic.h"
#include "fuzz/harness.h"

namespace {

using Bytes  = UsbPacket;
namespace fs = std::filesystem;

constexpr int LINKTYPE_USB_2_0 = 288;
// Seeds stay below libFuzzer's default input size limit of 4096 bytes.
constexpr std::size_t SEED_LIMIT = 4000;

std::vector<Bytes> ReadPcap(const std::string& path) {
    char    error[PCAP_ERRBUF_SIZE];
    pcap_t* pcap = pcap_open_offline(path.c_str(), error);
    if (pcap == nullptr) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error);
        std::exit(2);
    }
    std::vector<Bytes> packets;
    if (pcap_datalink(pcap) == LINKTYPE_USB_2_0) {
        pcap_pkthdr*        header;
        const std::uint8_t* data;
        while (pcap_next_ex(pcap, &header, &data) == 1) {
            if (header->caplen > 0)
                packets.emplace_back(data, data + header->caplen);
        }
    } else {
        std::fprintf(stderr, "%s: not LINKTYPE_USB_2_0, skipped\n", path.c_str());
    }
    pcap_close(pcap);
    return packets;
}

// The packets on the receive interface with an idle sample between them.
std::vector<std::uint32_t> Samples(const std::vector<Bytes>& packets, bool narrow) {
    std::vector<std::uint32_t> s;
    for (const Bytes& p : packets) {
        s.push_back(SampleBits(0, 0, 0, 0, 0));
        AppendPacketSamples(p, narrow, s);
    }
    return s;
}

class SeedWriter {
public:
    explicit SeedWriter(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_);
    }
    void Write(const Bytes& seed) {
        char name[32];
        std::snprintf(name, sizeof name, "seed-%05d", count_++);
        std::ofstream(dir_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(seed.data()),
                   static_cast<std::streamsize>(seed.size()));
    }
    int count() const {
        return count_;
    }

private:
    fs::path dir_;
    int      count_ = 0;
};

// Headers that vary the capacity of the short call and the stop request from seed to seed.
Bytes Header(int n) {
    static const std::uint8_t capacities[] = {0x02, 0x04, 0x01, 0x00, 0x05, 0x03, 0x0E, 0x07};
    static const std::uint8_t aborts[]     = {0x00, 0x01, 0x82, 0x00};
    return {capacities[n % 8], aborts[n % 4], 0};
}

// Cuts records of recordBytes each into seeds below the size limit.
void WriteChunks(SeedWriter& writer, const Bytes& records, std::size_t recordBytes) {
    const std::size_t per = (SEED_LIMIT - DECODER_HEADER_BYTES) / recordBytes;
    for (std::size_t first = 0; first * recordBytes < records.size(); first += per) {
        Bytes             seed = Header(writer.count());
        const std::size_t end  = std::min(records.size(), (first + per) * recordBytes);
        seed.insert(seed.end(), records.begin() + static_cast<long>(first * recordBytes),
                    records.begin() + static_cast<long>(end));
        writer.Write(seed);
    }
}

struct Writers {
    SeedWriter words, idle, packets, transfers, display, vcd, script, pcap;
};

// fuzz_idle_runs: the samples with a shape byte each, the idle sample between packets
// stretched (to 41 and to 41 * 97 samples by turns), the samples of the packets as they are.
void WriteIdleRunSeeds(SeedWriter& writer, const std::vector<std::uint32_t>& samples) {
    Bytes seed;
    int   idle = 0;
    for (std::uint32_t s : samples) {
        for (int k = 0; k < 3; ++k) seed.push_back(static_cast<std::uint8_t>(s >> (8 * k)));
        seed.push_back(s == SampleBits(0, 0, 0, 0, 0) ? (idle++ % 2 ? 0x68 : 0x28) : 0);
        if (seed.size() + 4 > SEED_LIMIT) {
            writer.Write(seed);
            seed.clear();
        }
    }
    if (!seed.empty())
        writer.Write(seed);
}

Bytes FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reader seeds from the first packets of some traffic: a packet script with every packet as
// its raw bytes, and VCDs (first byte: 0 finds the clock, 1 names it, 2 samples on a period).
void AddReaderSeeds(Writers& w, const std::vector<Bytes>& packets) {
    const std::size_t          count  = std::min<std::size_t>(packets.size(), 8);
    std::string                script = "# raw packets\n";
    std::vector<std::uint32_t> samples;
    for (std::size_t i = 0; i < count; ++i) {
        char hex[8];
        for (std::size_t k = 0; k < packets[i].size() && k < 24; ++k) {
            std::snprintf(hex, sizeof hex, k == 0 ? "0x%02X" : " %02X", packets[i][k]);
            script += hex;
        }
        script += "\nidle 3\n";
        samples.push_back(SampleBits(0, 0, 0, 0, 0));
        AppendPacketSamples(packets[i], false, samples);
    }
    w.script.Write(Bytes(script.begin(), script.end()));
    std::ostringstream vcd;
    WriteVcd(vcd, samples, 33334, samples.size());
    const std::string text = vcd.str();
    for (std::uint8_t mode = 0; mode < 3; ++mode) {
        Bytes seed = {mode};
        seed.insert(seed.end(), text.begin(), text.end());
        w.vcd.Write(seed);
    }
}

void AddTraffic(PluginHost& host, Writers& w, const std::vector<Bytes>& packets, bool narrow) {
    const std::vector<std::uint32_t> samples = Samples(packets, narrow);
    Bytes                            sampleBytes;
    for (std::uint32_t s : samples) {
        for (int k = 0; k < 3; ++k) sampleBytes.push_back(static_cast<std::uint8_t>(s >> (8 * k)));
    }
    WriteChunks(w.words, sampleBytes, 3);
    WriteIdleRunSeeds(w.idle, samples);

    const auto count = static_cast<std::int32_t>(samples.size());
    ServeSampleBits(host, samples.data(), count);
    const CheckedDecode words = host.DecodeChecked(1, 2 * count + 1, nullptr, count);
    Bytes               wordBytes;
    for (std::int32_t i = 0; i < words.result; ++i) {
        const std::uint8_t* r = words.Record(i);
        wordBytes.insert(wordBytes.end(), r + 8, r + 12);  // kind, wide, word
    }
    WriteChunks(w.packets, wordBytes, 4);

    const CheckedDecode packetRecords =
        host.DecodeChecked(2, words.result + 1, words.bytes.data(), words.result);
    Bytes packetBytes;
    for (std::int32_t i = 0; i < packetRecords.result; ++i) {
        const std::uint8_t* r = packetRecords.Record(i);
        packetBytes.insert(packetBytes.end(), r + 8, r + 32);
    }
    WriteChunks(w.transfers, packetBytes, 24);

    const CheckedDecode transfers = host.DecodeChecked(
        3, packetRecords.result + 1, packetRecords.bytes.data(), packetRecords.result);
    // Display seeds: a few of each layer's records, every layer-3 record.
    auto display = [&](int layer, const CheckedDecode& o, std::int32_t every) {
        const auto size = static_cast<std::size_t>(o.recordSize);
        for (std::int32_t i = 0; i < o.result; i += every) {
            Bytes               seed  = {static_cast<std::uint8_t>(layer - 1)};
            const std::uint8_t* first = o.Record(i);
            seed.insert(seed.end(), first, first + size);
            w.display.Write(seed);
        }
    };
    display(1, words, 97);
    display(2, packetRecords, 13);
    display(3, transfers, 1);
}

// fuzz_output: one seed per kind of path for a single output (written, then committed), and a
// few with two or three outputs that are discarded, fail midway or name one file twice. The
// layout: output count - 1, one kind byte per output, then operations (0 write: output, size /
// 61; 1 commit; 2 discard; 3 fail).
void AddOutputSeeds(SeedWriter& writer) {
    constexpr std::uint8_t KINDS = 12;
    for (std::uint8_t kind = 0; kind < KINDS; ++kind) writer.Write({0, kind, 0, 0, 40, 1});
    writer.Write({1, 1, 4, 0, 0, 20, 0, 1, 200, 1});    // regular file and FIFO, committed
    writer.Write({1, 2, 3, 0, 0, 20, 0, 1, 30, 2});     // two links, discarded
    writer.Write({2, 0, 1, 2, 0, 2, 255, 0, 0, 9, 3});  // three files, failing midway
    writer.Write({1, 0, 11, 0, 0, 5, 1});               // the same new file twice
    writer.Write({1, 10, 11, 0, 0, 5, 0, 1, 5, 1});     // the same device twice
    writer.Write({1, 0, 6, 0, 0, 5, 1});                // a file, then the input
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_seeds OUTDIR [CAPTURE ...]\n");
        return 2;
    }
    const fs::path out(argv[1]);
    Writers        w{SeedWriter(out / "fuzz_words"),   SeedWriter(out / "fuzz_idle_runs"),
              SeedWriter(out / "fuzz_packets"), SeedWriter(out / "fuzz_transfers"),
              SeedWriter(out / "fuzz_display"), SeedWriter(out / "fuzz_vcd"),
              SeedWriter(out / "fuzz_script"),  SeedWriter(out / "fuzz_pcap")};
    PluginHost&    host                     = LinkedPluginHost();
    std::vector<std::vector<Bytes>> traffic = {Enumeration(), BulkFrames(4, 1)};
    for (int a = 2; a < argc; ++a) {
        const std::string path = argv[a];
        if (fs::path(path).extension() == ".usb") {
            w.script.Write(FileBytes(path));
            continue;
        }
        traffic.push_back(ReadPcap(path));
        w.pcap.Write(FileBytes(path));
    }
    for (const auto& packets : traffic) {
        AddTraffic(host, w, packets, false);
        AddTraffic(host, w, packets, true);
        AddReaderSeeds(w, packets);
    }
    SeedWriter output(out / "fuzz_output");
    AddOutputSeeds(output);
    std::printf("seeds: %d output\n", output.count());
    std::printf(
        "seeds: %d words, %d idle runs, %d packets, %d transfers, %d display, %d vcd, "
        "%d script, %d pcap\n",
        w.words.count(), w.idle.count(), w.packets.count(), w.transfers.count(), w.display.count(),
        w.vcd.count(), w.script.count(), w.pcap.count());
    return 0;
}
