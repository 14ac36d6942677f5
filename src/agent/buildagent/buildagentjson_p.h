#pragma once

#include "core/http/tqhttpcontext.h"
#include "core/types/tqjsonarray.h"
#include "core/types/tqjsondocument.h"
#include "core/types/tqjsonobject.h"
#include "core/types/tqjsonvalue.h"
#include "core/types/tqstring.h"

#include <climits>
#include <cmath>
#include <cstdint>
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

// A request body read as one JSON object, its string values kept as the text sent: a client's "1.50",
// "null" or "007" reaches a file, a command or a stored field as those bytes, and an id sent as a
// string is echoed as one. False when the body is not one JSON object.
inline bool requestObject(const TqHttpContext& context, TqJsonObject& object) {
    TqJsonDocument document;
    TqString error;
    if (!context.parseJsonBody(document, error, TqJsonDocument::PlainStrings) || !document.root().isObject())
        return false;
    object = document.root().toObject();
    return true;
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

// An integer argument of a tool: an Integer (its low 32 bits) or a Double without a fractional part
// (toward zero, held to the int range). False for anything else.
inline bool toolInt(const TqJsonValue& value, int& out) {
    if (value.isInteger()) {
        out = static_cast<int>(static_cast<std::uint32_t>(value.toLongLong()));
        return true;
    }
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number)
        return false;
    out = number >= double(INT_MAX) ? INT_MAX : number <= double(INT_MIN) ? INT_MIN : static_cast<int>(number);
    return true;
}

// A tool's answer: the payload as the one text content and as the structured content.
inline TqJsonObject toolTextResult(const TqJsonObject& payload, bool isError) {
    TqJsonObject content;
    content["type"] = "text";
    content["text"] = TqJsonDocument(payload).toJson(TqJsonDocument::Compact);
    TqJsonArray contents;
    contents.append(TqJsonValue(content));
    TqJsonObject result;
    result["content"] = contents;
    result["structuredContent"] = payload;
    if (isError)
        result["isError"] = true;
    return result;
}

inline TqJsonObject toolErrorResult(const TqString& message, int statusCode) {
    TqJsonObject payload;
    payload["error"] = message;
    payload["statusCode"] = statusCode;
    return toolTextResult(payload, true);
}

} // namespace buildagent
