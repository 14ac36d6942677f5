/*
 * Parses a whole multipart/form-data body in memory. tqHttpParseMultipartRequest checks the
 * request's content type and gets the boundary. It then passes the body to
 * tqHttpParseMultipartFormData, which walks the boundary lines and ends each part at the next CR
 * LF plus boundary. The header and part helpers are also called by the streaming parser on its
 * header blocks. On any error the parts list is emptied, so a caller never keeps a partial result.
 */
#include "core/http/tqhttpmultipart.h"

#include <cstring>
#include <string_view>

#include "core/http/tqhttptext.h"

namespace {

// The bounds are checked before memcmp, so a position at or past the end gives false.
bool startsAt(const TqByteArray& data, std::size_t pos, std::string_view text) {
    return pos <= data.size() && data.size() - pos >= text.size() &&
           std::memcmp(data.constData() + pos, text.data(), text.size()) == 0;
}

// Position of `needle` at or after `from`, or npos.
std::size_t findFrom(const TqByteArray& data, std::size_t from, std::string_view needle) {
    if (from > data.size())
        return std::string_view::npos;
    return std::string_view(data.constData(), data.size()).find(needle, from);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimView(std::string_view v) {
    while (!v.empty() && isBlank(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && isBlank(v.back()))
        v.remove_suffix(1);
    return v;
}

} // namespace

bool tqHttpExtractMultipartBoundary(const TqString& contentType, TqString& boundary) {
    boundary.clear();
    TqString mainValue;
    TqMap<TqString, TqString> params;
    tqHttpParseHeaderParams_(contentType, mainValue, params);
    // Only this exact main value is accepted; a boundary parameter on any other type is ignored.
    if (mainValue != TqString("multipart/form-data"))
        return false;
    auto it = params.find("boundary");
    if (it == params.end())
        return false;
    // A boundary made only of blanks trims to empty and counts as missing.
    const TqString trimmed = it->second.trimmed();
    if (trimmed.empty())
        return false;
    boundary = trimmed;
    return true;
}

bool tqHttpParseMultipartHeaders_(const TqByteArray& block, const TqHttpLimits& limits,
                                  TqMap<TqString, TqString>& headers, TqString& error) {
    headers.clear();
    error.clear();
    // The limit applies to the whole block before any line is split.
    if (block.size() > limits.maxMultipartHeaderBytes) {
        error = "Multipart part headers too large";
        return false;
    }
    const std::string_view text(block.constData(), block.size());
    std::size_t start = 0;
    while (start < text.size()) {
        // A last line without CR LF runs to the end of the block; start then moves past the size
        // and the loop ends.
        std::size_t end = text.find("\r\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 2;
        if (line.empty())
            continue;
        const std::size_t colon = line.find(':');
        const std::string_view name = colon == std::string_view::npos ? std::string_view() : trimView(line.substr(0, colon));
        // A line with no colon, a colon in first place, or a name made only of blanks clears every
        // header already parsed.
        if (colon == std::string_view::npos || colon == 0 || name.empty()) {
            headers.clear();
            error = "Malformed multipart part header";
            return false;
        }
        headers.insert(TqString(name).toLower(), TqString(trimView(line.substr(colon + 1))));
    }
    return true;
}

bool tqHttpMakeMultipartPart_(const TqMap<TqString, TqString>& headers, TqHttpRequest::MultipartPart& part,
                              TqString& error) {
    auto disposition = headers.find("content-disposition");
    if (disposition == headers.end()) {
        error = "Missing Content-Disposition in multipart part";
        return false;
    }
    TqString mainValue;
    TqMap<TqString, TqString> params;
    tqHttpParseHeaderParams_(disposition->second, mainValue, params);
    if (mainValue != TqString("form-data")) {
        error = "Unsupported multipart Content-Disposition";
        return false;
    }
    part.name = params.value("name");
    part.fileName = params.value("filename");
    part.contentType = headers.value("content-type");
    // A part is a file only when its filename parameter is not empty, so filename="" gives a plain
    // field.
    part.isFile = !part.fileName.empty();
    part.headers = headers;
    return true;
}

bool tqHttpParseMultipartFormData(const TqByteArray& body, const TqString& boundary, const TqHttpLimits& limits,
                                  TqList<TqHttpRequest::MultipartPart>& parts, TqString& error) {
    parts.clear();
    error.clear();
    if (boundary.empty()) {
        error = "Missing multipart boundary";
        return false;
    }
    const std::string boundaryLine = "--" + boundary.toStdString();
    const std::string closing = boundaryLine + "--";
    // Content ends where CR LF plus the boundary line begins, so the CR LF before each boundary
    // belongs to the delimiter, not to the content.
    const std::string delimiter = "\r\n" + boundaryLine;

    // One leading CR LF is skipped; with boundary "xy" the body must then begin with "--xy".
    std::size_t pos = startsAt(body, 0, "\r\n") ? 2 : 0;
    if (body.size() < pos + boundaryLine.size()) {
        error = "Malformed multipart body";
        return false;
    }
    for (;;) {
        // The closing form is tested first because the plain boundary line is a prefix of it.
        if (startsAt(body, pos, closing))
            return true;
        if (!startsAt(body, pos, boundaryLine)) {
            error = "Malformed multipart boundary";
            break;
        }
        pos += boundaryLine.size();
        if (!startsAt(body, pos, "\r\n")) {
            error = "Malformed multipart boundary delimiter";
            break;
        }
        pos += 2;
        const std::size_t headerEnd = findFrom(body, pos, "\r\n\r\n");
        if (headerEnd == std::string_view::npos) {
            error = "Malformed multipart headers";
            break;
        }
        TqMap<TqString, TqString> headers;
        if (!tqHttpParseMultipartHeaders_(body.slice(pos, headerEnd - pos), limits, headers, error))
            break;
        const std::size_t contentStart = headerEnd + 4;
        // The search starts at the content, and the first delimiter found ends the part.
        const std::size_t contentEnd = findFrom(body, contentStart, delimiter);
        if (contentEnd == std::string_view::npos) {
            error = "Multipart closing boundary not found";
            break;
        }
        TqHttpRequest::MultipartPart part;
        if (!tqHttpMakeMultipartPart_(headers, part, error))
            break;
        part.data = TqByteArray(body.constData() + contentStart, contentEnd - contentStart);
        part.size = contentEnd - contentStart;
        // Checked before the append, so with the default of 256 the 257th part fails the whole
        // body.
        if (parts.size() >= limits.maxMultipartParts) {
            error = "Too many multipart parts";
            break;
        }
        parts.append(std::move(part));
        // Skipping only the CR LF leaves pos on the next "--" boundary, which the top of the loop
        // then tests.
        pos = contentEnd + 2;
    }
    // Reached only through break, so every failure returns an empty list.
    parts.clear();
    return false;
}

bool tqHttpParseMultipartRequest(TqHttpRequest& request, const TqHttpLimits& limits, TqString& error) {
    error.clear();
    // A request already marked parsed is kept when it has parts or an empty body; one marked
    // parsed with a body but no parts is parsed again.
    if (request.multipartParsed) {
        if (request.body.isEmpty() || !request.multipartParts.isEmpty())
            return true;
        request.multipartParsed = false;
    } else {
        request.multipartParts.clear();
    }
    request.formFields.clear();
    auto type = request.headers.find("content-type");
    // Any other content type returns true with no parts and no form fields.
    if (type == request.headers.end() || !type->second.toLower().startsWith("multipart/form-data"))
        return true;
    TqString boundary;
    if (!tqHttpExtractMultipartBoundary(type->second, boundary)) {
        error = "Missing multipart boundary";
        return false;
    }
    if (!tqHttpParseMultipartFormData(request.body, boundary, limits, request.multipartParts, error))
        return false;
    request.multipartParsed = true;
    // Only named non-file parts become form fields, with their bytes taken as text.
    for (const auto& part : request.multipartParts)
        if (!part.isFile && !part.name.empty())
            request.formFields.insert(part.name, TqString(part.data));
    return true;
}
