// Benchmark inputs, written once into the benchmark's work folder (BENCH_WORK, else the current
// folder) and reused by later runs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

inline std::filesystem::path BenchWork() {
    const char*                 given = std::getenv("BENCH_WORK");
    const std::filesystem::path dir   = given != nullptr ? given : ".";
    std::filesystem::create_directories(dir);
    return dir;
}

// The path of name in the work folder. A missing file is made from make() first, written beside
// it and renamed into place, so an interrupted run leaves no half-written input for the next.
template <class Make>
std::string BenchFile(const std::string& name, Make&& make) {
    const std::filesystem::path file = BenchWork() / name;
    if (!std::filesystem::exists(file)) {
        const std::string           text = make();
        const std::filesystem::path part = file.string() + ".tmp";
        std::ofstream(part, std::ios::binary)
            .write(text.data(), static_cast<std::streamsize>(text.size()));
        std::filesystem::rename(part, file);
    }
    return file.string();
}
