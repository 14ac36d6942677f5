#pragma once

#include "core/http/tqhttpcontext.h"
#include "core/types/tqjsonobject.h"
#include "core/types/tqjsonvalue.h"
#include "core/types/tqstring.h"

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

} // namespace buildagent
