/*
 * Binds the libpcap functions into one table, loaded on demand and shared by all callers of Pcap.
 */
#include "app/libraries/pcap_api.h"

namespace {

PcapApi Load() {
    PcapApi             api;
    const SharedLibrary library(USB2UTMI_PCAP_SONAME);
    USB2UTMI_PCAP_FUNCTIONS(USB2UTMI_BIND_FUNCTION)
    return api;
}

}  // namespace

const PcapApi& Pcap(const std::string& path) {
    return LoadedOnce<Load>(path, "pcap files need libpcap");
}
