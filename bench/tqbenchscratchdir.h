#pragma once

// A fresh directory under /tmp for one benchmark run, removed with everything in it when the object
// goes. The prefix names the benchmark, so a directory left by a killed run shows whose it was.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tqbench {

struct ScratchDir {
    std::string path;
    explicit ScratchDir(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        path = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

} // namespace tqbench
