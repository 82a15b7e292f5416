// FST captures (the compressed waveform format of GTKWave and Verilator's --trace-fst), read
// through GTKWave's FST reader library: the hierarchy gives the variables with their scopes, and
// the value changes of the bound variables only are streamed block by block.
#pragma once

#include <memory>
#include <string>

#include "app/capture/change_source.h"

// Throws InputError naming path when it is no readable FST file.
std::unique_ptr<ChangeSource> OpenFst(const std::string& path);
