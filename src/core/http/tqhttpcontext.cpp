/*
 * Fills the response held in the context: each answer method sets the status, the body source and
 * its framing fields and marks produced, while headers set earlier stay. sendFile only checks the
 * file and records its path and sizes; the file is read later. parseJsonBody works on the request
 * side and changes nothing in the response.
 */
#include "core/http/tqhttpcontext.h"

#include "core/http/tqhttpfs_p.h"
#include "core/http/tqhttptext.h"

void TqHttpContext::setHeader(const TqString& name, const TqString& value) {
    if (name.empty())
        return;
    // Stored under the lower-cased name, the same form the other methods here use for content-type
    // and content-length.
    response.headers.insert(name.toLower(), value);
    produced = true;
}

TqString TqHttpContext::headerValue(const TqString& name, const TqString& defaultValue) const {
    return request.headers.value(name.toLower(), defaultValue);
}

void TqHttpContext::noContent(int status) {
    response.statusCode = status;
    response.reasonPhrase = tqHttpStatusReason(status);
    // Every body source (buffer, chunks, file streaming) is reset, so nothing from an earlier
    // answer follows the empty body.
    response.body.clear();
    response.headers.insert("content-length", TqString("0"));
    response.chunked = false;
    response.chunks.clear();
    response.streamFile = false;
    produced = true;
}

void TqHttpContext::json(const TqJsonDocument& document, int status, TqJsonDocument::JsonFormat format) {
    TqString text;
    document.generateJson(document.root(), text, format == TqJsonDocument::Indented, 0, TqString());
    // The generated text's bytes become the body; no length header is set here.
    response.body = TqByteArray(text.data(), text.size());
    response.statusCode = status;
    response.reasonPhrase = tqHttpStatusReason(status);
    response.headers.insert("content-type", TqString("application/json; charset=utf-8"));
    // A "0" left by noContent would announce an empty body in front of this one.
    response.headers.remove("content-length");
    response.chunked = false;
    response.chunks.clear();
    response.streamFile = false;
    produced = true;
}

bool TqHttpContext::parseJsonBody(TqJsonDocument& document, TqString& error,
                                  TqJsonDocument::StringValues strings) const {
    error.clear();
    std::string text;
    text.reserve(request.body.size());
    // Every NUL byte is skipped while copying; the reserve covers the case where none are removed.
    for (std::size_t i = 0; i < request.body.size(); ++i)
        if (request.body.constData()[i] != '\0')
            text.push_back(request.body.constData()[i]);
    // Only one byte-order mark at the very start is removed, and only after NUL bytes are gone.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    document.loadFromJson(TqString(std::move(text)), error, TqString(), strings);
    // Success depends only on the reader leaving the message empty; it was cleared at entry, so an
    // old message cannot cause a false result.
    return error.empty();
}

bool TqHttpContext::sendFile(const TqString& path, const TqString& contentType) {
    const TqString resolved = tqhttp_detail::absolutePath(path);
    std::uint64_t size = 0;
    // Checked before anything is assigned, so a failed call leaves the response as it was.
    if (!tqhttp_detail::regularFileSize(resolved, size))
        return false;
    response.statusCode = 200;
    response.reasonPhrase = "OK";
    response.headers.insert("content-type", contentType.empty() ? tqHttpGuessMimeType(resolved) : contentType);
    // The length comes from the stat taken now, not from the later read.
    response.headers.insert("content-length", TqString::number(static_cast<unsigned long long>(size)));
    response.streamFile = true;
    response.filePath = resolved;
    response.chunked = false;
    // Offset 0 and a length equal to the size describe the whole file.
    response.fileOffset = 0;
    response.fileLength = size;
    response.fileSize = size;
    response.chunks.clear();
    response.body.clear();
    produced = true;
    return true;
}
