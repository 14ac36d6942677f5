#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace tqtest {

// An ordered log that several threads append to; tests compare what happened in which order.
struct Trace {
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(entry);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries.size();
    }
    std::size_t count(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), entry));
    }
    std::mutex mutex;
    std::vector<std::string> entries;
};

} // namespace tqtest
