#include "app/synth/pcap_input.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "app/error.h"

SynthInput ReadPcapPackets(const std::string& path) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    // libpcap opens pcap and pcapng alike and scales every time stamp to nanoseconds.
    std::unique_ptr<pcap_t, decltype(&pcap_close)> pcap(
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf),
        &pcap_close);
    if (!pcap) {
        // libpcap's reason may begin with the path again, and it may echo bytes of the file.
        std::string_view reason = errbuf;
        if (reason.starts_with(path + ": "))
            reason.remove_prefix(path.size() + 2);
        throw InputError::In(path, Excerpt(reason, 3 * EXCERPT_LIMIT));
    }
    if (pcap_datalink(pcap.get()) != DLT_USB_2_0) {
        throw InputError::In(path, "link type " + std::to_string(pcap_datalink(pcap.get())) +
                                       " is not USB 2.0 packets (LINKTYPE_USB_2_0, 288)");
    }
    SynthInput          input;
    pcap_pkthdr*        header  = nullptr;
    const std::uint8_t* data    = nullptr;
    std::uint64_t       number  = 0;
    std::int64_t        firstNs = 0;
    for (;;) {
        const int result = pcap_next_ex(pcap.get(), &header, &data);
        if (result == PCAP_ERROR_BREAK)
            break;  // end of file
        ++number;
        if (result != 1) {
            throw InputError::In(path, "packet " + std::to_string(number) + ": " +
                                           Excerpt(pcap_geterr(pcap.get()), 3 * EXCERPT_LIMIT));
        }
        const std::int64_t ns =
            static_cast<std::int64_t>(header->ts.tv_sec) * 1000000000 + header->ts.tv_usec;
        if (number == 1)
            firstNs = ns;
        SynthPacket packet;
        packet.origin = number;
        // A record before the first goes back to back; one more than half a year after it would
        // not fit in picoseconds and is held at that distance.
        constexpr std::int64_t MAX_NS = std::numeric_limits<std::int64_t>::max() / 1000;
        const std::int64_t     after  = ns > firstNs ? std::min(ns - firstNs, MAX_NS) : 0;
        packet.timePs                 = static_cast<std::uint64_t>(after) * 1000;
        packet.bytes.assign(data, data + header->caplen);
        input.packets.push_back(std::move(packet));
    }
    return input;
}
