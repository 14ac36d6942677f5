#pragma once

#include "core/types/tqbytearray.h"
#include "core/types/tqjsonarray.h"
#include "core/types/tqjsondocument.h"
#include "core/types/tqjsonobject.h"
#include "core/types/tqjsonvalue.h"
#include "core/types/tqstring.h"

#include <cstdint>

// The account service as the agent's HTTPS client speaks to it, apart from the agent: the texts of
// its requests (base URL, URLs, path segments, JSON bodies) and the readers of its replies (the
// server's error text, the text shown to the user for a failed request, the sign-in and app-context
// profiles, the shapes a list may arrive in, the workspace a platform administrator works in).
//
// The readers never fail: a body that is not JSON reads as a Null root, members of the wrong kind
// or missing give empty texts, and the callers decide what is invalid. Text forms of JSON values are
// those of TqJsonValue::toString with an empty default (a string unchanged, numbers and booleans as
// text, null as "null", objects and arrays empty). Stateless; usable from any thread.
class OrvexAccountApi {
public:
    // The base URL until the user gives one: a name in a reserved domain that never resolves, so
    // nothing is contacted on a guess.
    static constexpr char const* kDefaultBaseUrl = "https://account.orvex.invalid";

    // Request outcomes that carry no HTTP response: the 12-second time-out fired, or the request was
    // refused before it left because the base URL is plain HTTP while secure transport is required.
    static constexpr std::int32_t kTimeoutError = -1001;
    static constexpr std::int32_t kInsecureTransportError = -1002;

    // ---- Requests

    // Trimmed (kDefaultBaseUrl when that leaves nothing); "https://" put in front unless the text
    // begins with "http://" or "https://" in any letter case; every trailing "/" removed. The
    // letters keep their case.
    static TqString normalizedBaseUrl(TqString const& text);
    // The base itself for an empty path; base + path for a path beginning with "/"; otherwise
    // base + "/" + path. The base is used as given.
    static TqString buildUrl(TqString const& base, TqString const& path);
    // True when the URL's scheme is plain "http://" (any letter case).
    static bool isPlainHttp(TqString const& url);
    // Every byte but the unreserved ones (A-Z, a-z, 0-9, "-", ".", "_", "~") as "%" and two
    // upper-case hexadecimal digits; "/" included. Not trimmed.
    static TqString percentEncodeSegment(TqString const& segment);
    // The object as compact JSON.
    static TqByteArray jsonBody(TqJsonObject const& object);
    // Trimmed, with the ASCII letters A to Z lower-cased; other bytes unchanged.
    static TqString normalizedEmail(TqString const& email);

    // ---- Replies

    // The body as JSON (a leading byte-order mark skipped; anything after the first complete value
    // ignored); a Null root when the body is no JSON value.
    static TqJsonDocument parse(TqByteArray const& body);
    // The trimmed text form of the member, or the empty text when the object has no such member.
    static TqString memberText(TqJsonObject const& object, char const* key);
    // The server's error text: for an object root the trimmed text form of "error" when present
    // (even when that is empty), else of "message"; empty otherwise.
    static TqString errorMessage(TqJsonDocument const& document);
    // The trimmed text form of `key` inside the reply's "subject" object; empty when either is
    // missing or "subject" is no object.
    static TqString subjectString(TqJsonObject const& reply, char const* key);
    // The text shown for a failed request. With a response: the server's error text, else the
    // fallback while the status is below 400, else the fallback (or "HTTP request failed") and
    // " (HTTP <status>)". Without: "Secure transport required" for a refused plain-HTTP request;
    // after the time-out the fallback and " (timeout)" (or "Request timed out"); otherwise the
    // fallback (or "Request transport failed"). The fallback is not trimmed.
    static TqString userErrorText(bool transportOk, std::int32_t errorCode, std::int32_t httpStatus,
                                  TqByteArray const& body, TqString const& fallback);
    // An integer unchanged, a floating-point number truncated toward zero, true 1 and false 0;
    // anything else 0.
    static std::int64_t integer64(TqJsonValue const& value);

    // What a successful sign-in reply gives. A token that is missing, null, an object or an array
    // reads as empty.
    struct SignIn {
        TqString token;
        std::int64_t expiresAtMs = 0;
        TqString email;       // "email" inside "auth", else inside "subject"
        TqString displayName; // "displayName" or "name" inside "subject", else the e-mail
    };
    static SignIn readSignIn(TqJsonObject const& reply);

    // What the app context ("/api/app/me") gives; a null workspace id reads as none.
    struct AppContext {
        TqString email;
        TqString displayName; // never empty when the e-mail is not
        TqString workspaceId;
        TqString role;
    };
    static AppContext readAppContext(TqJsonObject const& reply);

    // The list a reply carries: the root when it is an array; for an object root its member
    // `first` when that is an array, else its member `second` when that is one. False otherwise.
    static bool findList(TqJsonValue const& root, char const* first, char const* second, TqJsonArray& list);
    // The index of the first object of the list whose "id" or "name" (trimmed text forms) equals
    // the trimmed key; -1 for an empty key or no match. Elements that are not objects are skipped.
    static long indexOfIdOrName(TqJsonArray const& list, TqString const& idOrName);
    // The workspace a user works in: the "id" of the first workspace object with a non-empty id
    // whose "ownerEmail" equals the user's e-mail (both normalised, the e-mail not empty); else
    // `current` trimmed.
    static TqString preferredWorkspace(TqJsonArray const& workspaces, TqString const& email, TqString const& current);
};
