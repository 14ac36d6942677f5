// libFuzzer target for the readers of the account service's replies: any body must be read without
// a crash, a hang, a leak or undefined behaviour, and what is read keeps the readers' promises
// (trimmed texts, lists only from the shapes a reply may take, encoded path segments of unreserved
// bytes and escapes only).

#include "agent/orvexaccountapi.h"

#include "tqfuzztext.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

void requireEncoded(const TqString& encoded) {
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain)
            continue;
        if (c != '%' || i + 2 >= encoded.size() || !std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(encoded[i + 2])))
            std::abort();
        i += 2;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const TqByteArray body(reinterpret_cast<const char*>(data), size);
    const TqJsonDocument document = OrvexAccountApi::parse(body);
    tqfuzz::requireTrimmed(OrvexAccountApi::errorMessage(document));

    // The first byte picks a status, so every branch of the shown text is reached.
    const int status = size > 0 ? 100 + data[0] * 2 : 0;
    const TqString shown = OrvexAccountApi::userErrorText(true, 0, status, body, "Unable to load VPN list");
    if (shown.isEmpty())
        std::abort(); // a fallback is given: some text is always shown

    if (document.root().isObject()) {
        const TqJsonObject reply = document.root().toObject();
        const OrvexAccountApi::SignIn signIn = OrvexAccountApi::readSignIn(reply);
        for (const TqString* text : {&signIn.token, &signIn.email, &signIn.displayName})
            tqfuzz::requireTrimmed(*text);
        if (signIn.displayName.isEmpty() && !signIn.email.isEmpty())
            std::abort();
        const OrvexAccountApi::AppContext context = OrvexAccountApi::readAppContext(reply);
        for (const TqString* text : {&context.email, &context.displayName, &context.workspaceId, &context.role})
            tqfuzz::requireTrimmed(*text);
        if (context.displayName.isEmpty() && !context.email.isEmpty())
            std::abort();
    }

    for (const auto& [first, second] : {std::pair{"hotspots", "nodes"}, std::pair{"clients", "devices"}}) {
        TqJsonArray list;
        const bool found = OrvexAccountApi::findList(document.root(), first, second, list);
        if (found != (document.root().isArray() || (document.root().isObject() &&
                                                     (document.root().toObject()[first].isArray() ||
                                                      document.root().toObject()[second].isArray()))))
            std::abort();
        if (!found)
            continue;
        const long index = OrvexAccountApi::indexOfIdOrName(list, "hq");
        if (index >= 0 && (std::size_t(index) >= list.size() || !list[std::size_t(index)].isObject()))
            std::abort();
        tqfuzz::requireTrimmed(OrvexAccountApi::preferredWorkspace(list, "ann@example.org", " ctx "));
    }

    const TqString text(reinterpret_cast<const char*>(data), size);
    requireEncoded(OrvexAccountApi::percentEncodeSegment(text));
    const TqString base = OrvexAccountApi::normalizedBaseUrl(text);
    if (base.isEmpty() || base[base.size() - 1] == '/')
        std::abort();
    return 0;
}
