// Renders the merged listing of decoded layers, on one thread or on several. The plug-in's
// displays keep no state, so records can be displayed on several threads at once, each with a
// host of its own: the listing is cut into consecutive stretches of time, each thread renders
// whole stretches into a buffer of its own, and the buffers go out in order, so the output is
// byte for byte that of one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/driver/decode_session.h"
#include "app/driver/plugin_host.h"
#include "app/listing/listing.h"

// Record index of a layer displayed into entry through host, as the renderers take it (the
// label too, where the layer registered one). entry must outlive the item.
ListingItem DisplayedItem(PluginHost& host, int layer, const LayerArray& array, std::int32_t index,
                          ListingEntry& entry);

struct ListingJob {
    // The layers to list, in rising order, and their records.
    std::vector<std::pair<int, const LayerArray*>> layers;
    // The host the plug-in registered with, used on one thread; further threads get a host of
    // their own through registerHost.
    PluginHost*                                       host = nullptr;
    std::function<void(PluginHost&)>                  registerHost;
    std::function<std::unique_ptr<ListingRenderer>()> makeRenderer;
    // Asked at every record whose index in its layer is a multiple of 4096 (0 included): false
    // stops the listing there. May be called from any thread.
    std::function<bool()> keepGoing;
    // Takes the listing's bytes, in order, on the calling thread.
    std::function<void(const std::string&)> write;
    unsigned                                threads = 1;
};

// Lists every record of the layers in time order, ties in layer order; false when keepGoing
// stopped it. Several threads are used only when each layer's records are in time order (as a
// decoder writes them); otherwise, and with threads 1, the records are listed on this thread.
bool RenderListing(const ListingJob& job);
