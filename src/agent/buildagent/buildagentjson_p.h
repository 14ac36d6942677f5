#pragma once

#include "core/http/tqhttpcontext.h"
#include "core/types/tqjsonobject.h"
#include "core/types/tqjsonvalue.h"
#include "core/types/tqstring.h"

#include <climits>
#include <string>

// The build agent's JSON answers: compact, and every error the object {"error": message}.
namespace buildagent {

inline TqJsonObject httpJsonErrorBody(const TqString& message) {
    TqJsonObject body;
    body["error"] = message;
    return body;
}

inline void jsonError(TqHttpContext& context, const TqString& message, int status) {
    context.json(TqJsonDocument(httpJsonErrorBody(message)), status, TqJsonDocument::Compact);
}

inline void jsonAnswer(TqHttpContext& context, const TqJsonValue& value, int status) {
    context.json(TqJsonDocument(value), status, TqJsonDocument::Compact);
}

// A request member read as text: a string as it is, true/false, an integer's digits, another number
// with six decimals; missing, null, an object or an array give empty text.
inline TqString textOf(const TqJsonValue& value) {
    if (value.isNull() || value.isObject() || value.isArray())
        return TqString();
    return value.toString();
}

// A number from a request (a route parameter, a query value) read as TqString::toInt reads it:
// blanks around and every "_" ignored, within the int range. Unlike toInt it logs nothing, since a
// client can send any text.
inline int requestInt(const TqString& text, bool& ok) {
    const TqString trimmed = text.trimmed();
    std::string cleaned;
    for (char c : trimmed.toStdString()) {
        if (c != '_')
            cleaned.push_back(c);
    }
    long long value = 0;
    ok = TqString::parseIntegerString(cleaned, value) && value >= INT_MIN && value <= INT_MAX;
    return ok ? int(value) : 0;
}

} // namespace buildagent
