// sigrok session files (.sr: a zip archive of metadata and logic data, as PulseView and
// sigrok-cli save them), read through libsigrok: its logic channels, by name, become 1-bit
// variables, and the session's data feed is streamed sample by sample, sample k at k times the
// sample period.
#pragma once

#include <memory>
#include <string>

#include "app/capture/change_source.h"

// Throws InputError naming path when it is no readable session with logic channels.
std::unique_ptr<ChangeSource> OpenSigrokSession(const std::string& path);
