#pragma once

// CPU time a process has used, read from /proc, for figures of what a program costs beside its
// baseline.

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace tqbench {

// User and system CPU seconds of a process so far (its exited children not included); 0 when its
// stat cannot be read.
inline double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            user = std::atof(field.c_str());
        if (i == 15)
            system = std::atof(field.c_str());
    }
    return (user + system) / double(::sysconf(_SC_CLK_TCK));
}

} // namespace tqbench
