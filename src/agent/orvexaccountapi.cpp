/*
 * Provides stateless helpers for requests to the account service and the replies it sends back.
 * They normalise the base URL and join paths, percent-encode path segments, write compact JSON
 * bodies and parse reply bodies leniently. SignIn and AppContext are read field by field through
 * memberText(), which gives trimmed text and empty for a missing key. userErrorText() turns a
 * transport or HTTP failure into one user-facing sentence, preferring the server's own message.
 * The list helpers locate an array in a reply and pick elements by id, by name or by owner email.
 */
#include "agent/orvexaccountapi.h"

#include <string>

namespace {

// This is the RFC 3986 unreserved set, the only characters a segment keeps as they are.
bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Returns c even when c is empty too.
TqString firstNonEmpty(TqString const& a, TqString const& b, TqString const& c) {
    if (!a.isEmpty())
        return a;
    if (!b.isEmpty())
        return b;
    return c;
}

} // namespace

TqString OrvexAccountApi::normalizedBaseUrl(TqString const& text) {
    std::string s = text.trimmed().toStdString();
    // A blank input falls back to the default base address.
    if (s.empty())
        s = kDefaultBaseUrl;
    const TqString lower = TqString(s).toLower();
    if (!lower.startsWith("http://") && !lower.startsWith("https://"))
        s = "https://" + s;
    // Every trailing slash is removed, so buildUrl() inserts exactly one between base and path.
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return TqString(std::move(s));
}

TqString OrvexAccountApi::buildUrl(TqString const& base, TqString const& path) {
    if (path.isEmpty())
        return base;
    if (path.startsWith("/"))
        return base + path;
    return base + "/" + path;
}

bool OrvexAccountApi::isPlainHttp(TqString const& url) {
    return url.trimmed().toLower().startsWith("http://");
}

TqString OrvexAccountApi::percentEncodeSegment(TqString const& segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        const auto c = static_cast<unsigned char>(segment[i]);
        // Works byte by byte, so each byte of a multi-byte UTF-8 character is encoded separately.
        // A space becomes "%20" and "/" becomes "%2F", which keeps the segment one segment.
        if (isUnreserved(c)) {
            out += char(c);
        } else {
            out += '%';
            // Upper-case hex digits for the high nibble, then the low nibble.
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return TqString(std::move(out));
}

TqByteArray OrvexAccountApi::jsonBody(TqJsonObject const& object) {
    // Compact output, without whitespace between tokens.
    return TqByteArray(TqJsonDocument(object).toJson(TqJsonDocument::Compact));
}

TqString OrvexAccountApi::normalizedEmail(TqString const& email) {
    std::string s = email.trimmed().toStdString();
    // Only ASCII letters are lowered; other bytes, UTF-8 included, are left as they are.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return TqString(std::move(s));
}

TqJsonDocument OrvexAccountApi::parse(TqByteArray const& body) {
    TqJsonDocument document;
    TqString error;
    // After a syntax error the root is Null; text after a complete value leaves the value in place.
    document.loadFromJson(TqString(body.toStdString()), error);
    return document;
}

TqString OrvexAccountApi::memberText(TqJsonObject const& object, char const* key) {
    if (!object.contains(key))
        return TqString();
    // A missing key gives empty text, and a present value is converted to text and trimmed.
    return object[key].toString(TqString()).trimmed();
}

TqString OrvexAccountApi::errorMessage(TqJsonDocument const& document) {
    if (!document.root().isObject())
        return TqString();
    const TqJsonObject object = document.root().toObject();
    // When "error" is present it decides the result, even if its text is empty; "message" is then
    // not consulted.
    if (object.contains("error"))
        return memberText(object, "error");
    return memberText(object, "message");
}

TqString OrvexAccountApi::subjectString(TqJsonObject const& reply, char const* key) {
    if (!reply.contains("subject") || !reply["subject"].isObject())
        return TqString();
    return memberText(reply["subject"].toObject(), key);
}

TqString OrvexAccountApi::userErrorText(bool transportOk, std::int32_t errorCode, std::int32_t httpStatus,
                                        TqByteArray const& body, TqString const& fallback) {
    if (transportOk) {
        // A message in the body always wins over the status code.
        const TqString message = errorMessage(parse(body));
        if (!message.isEmpty())
            return message;
        // Below 400 with no message in the body, the fallback is returned unchanged, even if it is
        // empty.
        if (httpStatus < 400)
            return fallback;
        // With status 500, no message and fallback "Sign in failed", the result is "Sign in failed
        // (HTTP 500)".
        return (fallback.isEmpty() ? TqString("HTTP request failed") : fallback) + " (HTTP " +
               TqString::number(httpStatus) + ")";
    }
    // When the transport failed, only the error code and the fallback shape the text.
    if (errorCode == kInsecureTransportError)
        return "Secure transport required";
    if (errorCode == kTimeoutError)
        return fallback.isEmpty() ? TqString("Request timed out") : fallback + " (timeout)";
    return fallback.isEmpty() ? TqString("Request transport failed") : fallback;
}

std::int64_t OrvexAccountApi::integer64(TqJsonValue const& value) {
    // Integers as they are, doubles truncated toward zero (saturating), booleans as 1 and 0.
    return value.toLongLong();
}

OrvexAccountApi::SignIn OrvexAccountApi::readSignIn(TqJsonObject const& reply) {
    SignIn result;
    // A null token is no token: its text form "null" would otherwise be kept as a credential.
    if (!reply["token"].isNull())
        result.token = memberText(reply, "token");
    result.expiresAtMs = integer64(reply["expiresAtMs"]);
    // The "auth" email is used only when auth is an object that has the key; otherwise the email
    // comes from subject.
    if (reply["auth"].isObject() && reply["auth"].toObject().contains("email"))
        result.email = memberText(reply["auth"].toObject(), "email");
    else
        result.email = subjectString(reply, "email");
    // The display name is taken from subject's displayName, then its name, then the email,
    // whichever is first non-empty.
    result.displayName =
        firstNonEmpty(subjectString(reply, "displayName"), subjectString(reply, "name"), result.email).trimmed();
    return result;
}

OrvexAccountApi::AppContext OrvexAccountApi::readAppContext(TqJsonObject const& reply) {
    AppContext result;
    // A top-level "email" key takes precedence over auth and subject even when its value is empty.
    if (reply.contains("email"))
        result.email = memberText(reply, "email");
    else if (reply["auth"].isObject() && reply["auth"].toObject().contains("email"))
        result.email = memberText(reply["auth"].toObject(), "email");
    else
        result.email = subjectString(reply, "email");
    if (reply.contains("displayName"))
        result.displayName = memberText(reply, "displayName");
    else
        result.displayName =
            firstNonEmpty(subjectString(reply, "displayName"), subjectString(reply, "name"), result.email).trimmed();
    // A null workspace id is none: its text form "null" would otherwise name a workspace in every
    // request path.
    if (!reply["workspaceId"].isNull())
        result.workspaceId = memberText(reply, "workspaceId");
    // The role is read without a null check.
    result.role = memberText(reply, "role");
    if (result.displayName.isEmpty())
        result.displayName = result.email;
    return result;
}

bool OrvexAccountApi::findList(TqJsonValue const& root, char const* first, char const* second, TqJsonArray& list) {
    // A bare array is the list itself; an object is searched under first, then second.
    if (root.isArray()) {
        list = root.toArray();
        return true;
    }
    if (!root.isObject())
        return false;
    const TqJsonObject object = root.toObject();
    // The first key wins when both hold arrays.
    for (char const* key : {first, second}) {
        if (object[key].isArray()) {
            list = object[key].toArray();
            return true;
        }
    }
    return false;
}

long OrvexAccountApi::indexOfIdOrName(TqJsonArray const& list, TqString const& idOrName) {
    // The key is trimmed, and an empty key never matches.
    const TqString key = idOrName.trimmed();
    if (key.isEmpty())
        return -1;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].isObject())
            continue;
        const TqJsonObject element = list[i].toObject();
        // Either id or name may match, and the earliest matching element's index is returned.
        if (memberText(element, "id") == key || memberText(element, "name") == key)
            return long(i);
    }
    return -1;
}

TqString OrvexAccountApi::preferredWorkspace(TqJsonArray const& workspaces, TqString const& email,
                                             TqString const& current) {
    // Both the user's email and each owner email are trimmed and ASCII-lowered before comparing.
    const TqString user = normalizedEmail(email);
    if (user.isEmpty())
        return current.trimmed();
    for (std::size_t i = 0; i < workspaces.size(); ++i) {
        if (!workspaces[i].isObject())
            continue;
        const TqJsonObject workspace = workspaces[i].toObject();
        const TqString id = memberText(workspace, "id");
        // Returns the first workspace with an id that the user owns; if none matches, the trimmed
        // current id is kept.
        if (!id.isEmpty() && normalizedEmail(memberText(workspace, "ownerEmail")) == user)
            return id;
    }
    return current.trimmed();
}
