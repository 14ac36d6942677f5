#pragma once

// Points HOME at a fresh temporary directory for the life of the object and restores it afterwards,
// so that code deriving its files from the standard locations writes only below that directory.

#include "support/tqtempdir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace tqtest {

class ScopedHome {
public:
    ScopedHome() {
        if (const char* old = std::getenv("HOME"))
            previous_ = old;
        ::setenv("HOME", dir_.path().c_str(), 1);
    }
    ~ScopedHome() {
        if (previous_)
            ::setenv("HOME", previous_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    std::string path() const { return dir_.path().string(); }
    std::string file(const std::string& relative) const { return dir_.file(relative); }

private:
    TempDir dir_;
    std::optional<std::string> previous_;
};

// The whole content of a file, or std::nullopt when it cannot be opened.
inline std::optional<std::string> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool writeFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return bool(out);
}

} // namespace tqtest
