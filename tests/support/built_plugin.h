// The plug-in this build made, loaded once as the host application loads it, for the tests that
// register it or drive its decoders through a host.
#pragma once

#include "app/driver/plugin_library.h"

inline PluginLibrary& BuiltPlugin() {
    static PluginLibrary library(USB2UTMI_PLUGIN_PATH);
    return library;
}
