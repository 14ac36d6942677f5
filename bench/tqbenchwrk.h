#pragma once

// The figures of a wrk run with --latency, read from its report.

#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>

namespace tqbench {

struct WrkResult {
    double requestsPerSecond = 0;
    double p50Us = 0;
    double p99Us = 0;
    // Socket errors of every kind and answers outside 2xx and 3xx.
    double errors = 0;
    // The report held a "Requests/sec:" line.
    bool ok = false;
};

// wrk's "812.00us", "1.20ms" or "2.00s" in microseconds.
inline double wrkMicroseconds(const std::string& value) {
    const double number = std::atof(value.c_str());
    if (value.find("us") != std::string::npos)
        return number;
    if (value.find("ms") != std::string::npos)
        return number * 1000;
    if (value.find('s') != std::string::npos)
        return number * 1000000;
    return number;
}

inline WrkResult parseWrkReport(const std::string& report) {
    WrkResult result;
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first, second;
        words >> first >> second;
        if (first == "Requests/sec:") {
            result.requestsPerSecond = std::atof(second.c_str());
            result.ok = true;
        } else if (first == "50%") {
            result.p50Us = wrkMicroseconds(second);
        } else if (first == "99%") {
            result.p99Us = wrkMicroseconds(second);
        } else if (first == "Socket" && second == "errors:") {
            // "Socket errors: connect 0, read 0, write 0, timeout 0"
            std::string word;
            while (words >> word) {
                if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0])))
                    result.errors += std::atof(word.c_str());
            }
        } else if (first == "Non-2xx") {
            // "Non-2xx or 3xx responses: N"
            result.errors += std::atof(line.substr(line.rfind(' ') + 1).c_str());
        }
    }
    return result;
}

// The run's figures as the benchmark's counters.
inline void setWrkCounters(benchmark::State& state, const WrkResult& result) {
    state.counters["req_per_s"] = result.requestsPerSecond;
    state.counters["p50_us"] = result.p50Us;
    state.counters["p99_us"] = result.p99Us;
    state.counters["errors"] = result.errors;
}

} // namespace tqbench
