#pragma once

// Whole-file content for file-system tests, through the standard library rather than the code
// under test.

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tqtest {

// Replaces the file's content (creating it); failures show up in the test's later checks.
inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The file's bytes; nothing when it cannot be opened.
inline std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace tqtest
