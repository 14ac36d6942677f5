#pragma once

#include "core/http/tqhttprequest.h"
#include "core/http/tqhttpresponse.h"
#include "core/types/tqjsondocument.h"
#include "core/types/tqstring.h"

// The per-request handler context: the request being answered (read only), the response being
// built, and whether a handler produced one. Lives on the stack of the thread running the handler;
// never shared, no synchronisation.
class TqHttpContext {
public:
    explicit TqHttpContext(const TqHttpRequest& req) : request(req) {}

    // Sets the response header under the lower-cased name; an empty name does nothing.
    void setHeader(const TqString& name, const TqString& value);
    // The request header under the lower-cased name, or the default.
    TqString headerValue(const TqString& name, const TqString& defaultValue = TqString()) const;
    // An empty answer with the status and "content-length: 0"; other headers stay.
    void noContent(int status = 204);
    // The document as JSON text with the status and a JSON content type. The session adds the
    // content-length; one left behind by an earlier noContent is dropped.
    void json(const TqJsonDocument& document, int status = 200,
              TqJsonDocument::JsonFormat format = TqJsonDocument::Compact);
    // Reads the request body as one JSON document (NUL bytes dropped, a UTF-8 byte-order mark
    // skipped), string values taken as `strings` says. False with the reader's message in `error`
    // when it does not parse.
    bool parseJsonBody(TqJsonDocument& document, TqString& error,
                       TqJsonDocument::StringValues strings = TqJsonDocument::QuotedScalars) const;
    // Answers with the file at `path` (resolved to its canonical absolute path), typed by
    // `contentType` or else by the resolved name. The file is opened later by the session. False, with
    // the response untouched, when the path is missing or not a regular file.
    bool sendFile(const TqString& path, const TqString& contentType = TqString());

    const TqHttpRequest& request;
    TqHttpResponse response;
    bool produced = false;
};
