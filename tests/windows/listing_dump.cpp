// listing_dump PLUGIN OUTPUT: loads the plug-in binary at PLUGIN as the host application does,
// runs the fixed sample set through its three layers and writes the listing text to OUTPUT, byte
// for byte (no newline translation). Built for Linux and for Windows, so that the two listings
// can be compared.
#include <cstdio>
#include <exception>
#include <fstream>

#include "app/driver/plugin_library.h"
#include "tests/windows/listing_set.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: listing_dump PLUGIN OUTPUT\n");
        return 2;
    }
    try {
        PluginLibrary     plugin(argv[1]);
        FakeHost          host;
        const std::string text = ListingText(RunLayers(host, plugin.entry(), ListingSamples()));
        std::ofstream     out(argv[2], std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            std::fprintf(stderr, "%s: cannot write the listing\n", argv[2]);
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
