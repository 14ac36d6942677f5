#pragma once

#include <cstdint>

#include "core/types/tqbytearray.h"
#include "core/types/tqlist.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

// One parsed HTTP request as the request parser and the multipart parsers fill it. Header names are
// lower-cased and a repeated header keeps its last value. Plain value with member-wise copy and move.
struct TqHttpRequest {
    // One part of a multipart/form-data body. Its content is either in `data` or, when it was streamed
    // to disk, in the file `tempFilePath` (`storedInFile`); whoever holds the request last deletes
    // that file.
    struct MultipartPart {
        TqMap<TqString, TqString> headers;
        TqString name;
        TqString fileName;
        TqString contentType;
        TqByteArray data;
        TqString tempFilePath;
        std::uint64_t size = 0;
        bool storedInFile = false;
        bool isFile = false;
    };

    // Upper-cased by the parser.
    TqString method;
    // As received on the request line, trimmed.
    TqString target;
    // Percent-decoded (no plus-as-space) and with runs of slashes collapsed; "/" without a path.
    TqString path;
    // Raw text after the first "?", not decoded.
    TqString queryString;
    // Upper-cased, not validated.
    TqString version;
    TqMap<TqString, TqString> headers;
    TqMap<TqString, TqString> queryParams;
    // Filled by the router from the matched pattern.
    TqMap<TqString, TqString> pathParams;
    // Stays empty when a multipart body was streamed into parts.
    TqByteArray body;
    bool keepAlive = true;
    bool chunked = false;
    // multipartParts and formFields hold the result of multipart parsing.
    bool multipartParsed = false;
    // Connection facts, set by the session.
    bool isTls = false;
    std::uint16_t localPort = 0;
    TqString peerAddress;
    std::uint16_t peerPort = 0;
    TqList<MultipartPart> multipartParts;
    // Name to content of every part that is not a file and has a non-empty name; the last part wins.
    TqMap<TqString, TqString> formFields;
};
