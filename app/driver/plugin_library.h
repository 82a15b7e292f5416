// Loads a plug-in binary as the host application does: by path, then its one export by name.
#pragma once

#include <string>

#include "host/proto_host.h"

class PluginLibrary {
public:
    // Loads the library at path and finds PROTO_Interface. Throws InputError naming the path
    // when either fails.
    explicit PluginLibrary(const std::string& path);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&)            = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    PROTO_InterfaceFunction entry() const {
        return entry_;
    }
    const std::string& path() const {
        return path_;
    }

private:
    std::string             path_;
    void*                   handle_ = nullptr;
    PROTO_InterfaceFunction entry_  = nullptr;
};
