// What the pcap reader (synth) and writer (decode --pcap) call of libpcap, loaded on first use.
#pragma once

#include <pcap/pcap.h>

#include <string>

#include "app/libraries/shared_library.h"

#define USB2UTMI_PCAP_FUNCTIONS(X)             \
    X(pcap_open_offline_with_tstamp_precision) \
    X(pcap_open_dead_with_tstamp_precision)    \
    X(pcap_close)                              \
    X(pcap_datalink)                           \
    X(pcap_next_ex)                            \
    X(pcap_geterr)                             \
    X(pcap_dump_fopen)                         \
    X(pcap_dump)                               \
    X(pcap_dump_flush)                         \
    X(pcap_dump_file)                          \
    X(pcap_dump_close)

struct PcapApi {
    USB2UTMI_PCAP_FUNCTIONS(USB2UTMI_DECLARE_FUNCTION)
};

// The functions, libpcap opened on the first call. Throws InputError naming path, the file to
// be read or written, when it does not load or lacks a function.
const PcapApi& Pcap(const std::string& path);
