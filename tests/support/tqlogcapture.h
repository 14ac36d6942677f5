/*
 * Records the lines TqDebug hands to its line listeners, from any thread, while the object lives:
 * the constructor registers a listener that appends under mutex_, and the destructor removes it by
 * id_. lines(), count() and reset() take the same mutex.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/tqdebug.h"

// Collects the log lines written (by any thread) while it lives.
class TqLogCapture {
public:
    TqLogCapture() {
        id_ = TqDebug::instance().addLineListener([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    // The listener captures this, so it is removed here before the mutex and lines_ are destroyed.
    ~TqLogCapture() { TqDebug::instance().removeLineListener(id_); }
    TqLogCapture(const TqLogCapture&) = delete;
    TqLogCapture& operator=(const TqLogCapture&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy, so callers can read it while other threads keep logging.
        return lines_;
    }
    // Number of captured lines that contain `text`.
    std::size_t count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    std::uint64_t id_ = 0;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};
