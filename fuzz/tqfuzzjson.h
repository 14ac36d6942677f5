#pragma once

// For the fuzz targets of JSON readers: what a writer produced, written out as text and read back.
// The framework's writer must always give text its reader takes, so anything else aborts the run.

#include <cstdlib>

#include "core/types/tqjsondocument.h"

namespace tqfuzz {

inline TqJsonObject reread(const TqJsonObject& object) {
    TqJsonDocument document;
    TqString error;
    if (!document.loadFromJson(TqJsonDocument(object).toJson(TqJsonDocument::Compact), error))
        std::abort(); // the writer's text must read
    return document.object();
}

} // namespace tqfuzz
