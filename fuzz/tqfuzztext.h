#pragma once

// For the fuzz targets of readers that trim what they read: a text with blank ends aborts the run.

#include <cstdlib>

#include "core/types/tqstring.h"

namespace tqfuzz {

inline bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline void requireTrimmed(const TqString& text) {
    if (!text.isEmpty() && (isBlank(text[0]) || isBlank(text[text.size() - 1])))
        std::abort();
}

} // namespace tqfuzz
