#include "app/libraries/pcap_api.h"

#include <stdexcept>

#include "app/error.h"

namespace {

PcapApi Load() {
    PcapApi             api;
    const SharedLibrary library(USB2UTMI_PCAP_SONAME);
    USB2UTMI_PCAP_FUNCTIONS(USB2UTMI_BIND_FUNCTION)
    return api;
}

}  // namespace

const PcapApi& Pcap(const std::string& path) {
    try {
        // Loaded once, by whichever thread asks first; a failed load is tried again next time.
        static const PcapApi api = Load();
        return api;
    } catch (const std::runtime_error& e) {
        throw InputError::In(
            path, std::string("pcap files need libpcap: ") + Excerpt(e.what(), 3 * EXCERPT_LIMIT));
    }
}
