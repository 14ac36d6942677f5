#pragma once

#include "core/http/tqhttplimits.h"
#include "core/http/tqhttprequest.h"
#include "core/types/tqbytearray.h"
#include "core/types/tqlist.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

// multipart/form-data bodies held in memory. A body is: optionally one CR LF; for every part the line
// "--" boundary CR LF, header lines, an empty line, the content and CR LF; at the end "--" boundary
// "--". Text after the closing boundary is ignored; any other text before the first boundary line is
// an error. Only the disposition "form-data" is accepted; nested bodies and part encodings are not
// interpreted. The streaming counterpart is TqHttpMultipartStreamParser.

// The boundary of a content type whose main value is exactly "multipart/form-data"; false (and an
// empty boundary) when there is none or it is blank.
bool tqHttpExtractMultipartBoundary(const TqString& contentType, TqString& boundary);

// Parses one part's header block (lines cut at CR LF, blank lines skipped) into lower-cased names and
// trimmed values; a repeated name keeps the last value. False with the reason in `error`.
bool tqHttpParseMultipartHeaders_(const TqByteArray& block, const TqHttpLimits& limits,
                                  TqMap<TqString, TqString>& headers, TqString& error);

// Fills a part's name, file name, content type and headers from its header block; false when the
// disposition is missing or not "form-data".
bool tqHttpMakeMultipartPart_(const TqMap<TqString, TqString>& headers, TqHttpRequest::MultipartPart& part,
                              TqString& error);

// Splits a whole body into parts, each held in memory. No per-field limit applies here; only the
// number of parts and the size of each header block are bounded.
bool tqHttpParseMultipartFormData(const TqByteArray& body, const TqString& boundary, const TqHttpLimits& limits,
                                  TqList<TqHttpRequest::MultipartPart>& parts, TqString& error);

// Fills multipartParts, formFields and multipartParsed of a request whose content type is
// multipart/form-data; any other request passes unchanged (true). A request whose body was already
// streamed into parts is left alone. False with the reason when the body is not valid.
bool tqHttpParseMultipartRequest(TqHttpRequest& request, const TqHttpLimits& limits, TqString& error);
