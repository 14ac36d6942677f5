#pragma once

#include "core/http/tqhttpresponse.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

// Protocol text to values and back. All functions work on bytes (no character-set decoding), keep no
// state and never throw for bad input.

// The reason text of a status code; codes outside the table give "HTTP Response".
TqString tqHttpStatusReason(int status);

// Decodes %XX escapes (and "+" as a space when asked) into `output`. A "%" without two hexadecimal
// digits after it stops decoding: the result is false and `output` holds what was decoded before it.
// Decoded bytes may be anything, "/" and the zero byte included.
bool tqHttpPercentDecode(const TqString& input, TqString& output, bool plusAsSpace);

// A leading "/" added when missing ("/" for empty text) and every run of slashes collapsed to one;
// dot segments and a trailing slash stay.
TqString tqHttpNormalizePath(const TqString& path);

// The content type for a file name, by its suffix regardless of case; "application/octet-stream"
// when the suffix is not known.
TqString tqHttpGuessMimeType(const TqString& path);

// Whether the comma-separated header value, lower-cased, holds `token` as one of its pieces. The token
// is compared as given, so callers pass it in lower case.
bool tqHttpHeaderContainsToken(const TqString& value, const TqString& token);

// Splits a header value such as `form-data; name="a"` into its lower-cased main value and its
// parameters (names lower-cased, one pair of surrounding double quotes removed, nothing unescaped;
// a repeated name keeps the last value). A quoted value holding ";" is cut there.
void tqHttpParseHeaderParams_(const TqString& value, TqString& mainValue, TqMap<TqString, TqString>& params);

// Decoded name/value pairs of a query string ("+" is a space). A pair that fails to decode is
// dropped; a repeated name keeps the last value; an empty name is kept like any other.
void tqHttpParseQueryString(const TqString& query, TqMap<TqString, TqString>& params);

// A default response with the status, its reason text, the given content type (set even when empty)
// and the text as body. No content-length: the writer of the response adds it.
TqHttpResponse tqHttpTextResponse(int status, const TqString& text, const TqString& contentType);
