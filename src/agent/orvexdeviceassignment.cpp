/*
 * Turns a workspace device record into plain fields and then into one plan for the agent. read()
 * pulls the enable flag, hotspot, URL and token values out of the JSON through memberText().
 * decide() takes those values, possibly completed by the caller, and compares them with a Local
 * snapshot. It may stop early at a token request (FreshToken or RotatedToken); otherwise it ends
 * at Disable, Nothing, Reconnect, Wait or Open, with flags saying what to clear or store first.
 */
#include "agent/orvexdeviceassignment.h"

#include "core/types/tqjsonvalue.h"

TqString OrvexDeviceAssignment::memberText(TqJsonObject const& object, char const* key) {
    if (!object.contains(key))
        return TqString();
    const TqJsonValue value = object[key];
    // Null joins the object and the array as no value: a record that clears its token with null
    // must not hand out the text "null" as one.
    if (value.isNull() || value.isObject() || value.isArray())
        return TqString();
    return value.toString(TqString()).trimmed();
}

TqString OrvexDeviceAssignment::normalizedWsUrl(TqString const& url) {
    TqString text = url.trimmed();
    if (text.isEmpty())
        return text;
    if (text.startsWith("http://", Tq::CaseInsensitive))
        text = "ws://" + text.mid(7);
    else if (text.startsWith("https://", Tq::CaseInsensitive))
        text = "wss://" + text.mid(8);
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '/')
        --end;
    return text.left(int(end));
}

namespace {

// Only JSON booleans and numbers go through toBool(); a string, null, object, array or any other
// type gives false.
bool enabledFlag(TqJsonValue const& value) {
    switch (value.type()) {
    case TqJsonValue::Bool:
    case TqJsonValue::Integer:
    case TqJsonValue::Double:
        return value.toBool();
    default:
        return false; // a string "true" asks for nothing
    }
}

} // namespace

// An empty record returns at once with enabled false and every text empty.
OrvexDeviceAssignment::Record OrvexDeviceAssignment::read(TqJsonObject const& record) {
    Record out;
    out.empty = record.isEmpty();
    if (out.empty)
        return out;
    // The first key wins whenever it exists, whatever it holds.
    if (record.contains("desiredVpnEnabled"))
        out.enabled = enabledFlag(record["desiredVpnEnabled"]);
    else if (record.contains("vpnEnabled"))
        out.enabled = enabledFlag(record["vpnEnabled"]);
    // The assigned keys come before the plain ones; a key that is missing, or whose text is empty,
    // lets the next key be tried.
    for (char const* key : {"assignedHotspotId", "assignedHotspotName", "hotspotId", "hotspotName"}) {
        out.hotspot = memberText(record, key);
        if (!out.hotspot.isEmpty())
            break;
    }
    out.url = memberText(record, "assignedHotspotWsUrl");
    if (out.url.isEmpty())
        out.url = memberText(record, "wsUrl");
    out.token = memberText(record, "assignedHotspotDeviceToken");
    out.maskedToken = memberText(record, "assignedHotspotDeviceTokenMasked");
    out.issuedAt = memberText(record, "assignedHotspotDeviceTokenIssuedAt");
    return out;
}

// The parameters are taken by value so they can be trimmed and normalised in place before they are
// compared with `local`, whose texts are expected in the same form.
OrvexDeviceAssignment::Plan OrvexDeviceAssignment::decide(TqString hotspot, TqString url, TqString token,
                                                         TqString maskedToken, TqString issuedAt, bool enabled,
                                                         Local const& local) {
    hotspot = hotspot.trimmed();
    url = normalizedWsUrl(url);
    token = token.trimmed();
    maskedToken = maskedToken.trimmed();
    issuedAt = issuedAt.trimmed();

    const bool sameUrl = url == local.url;
    const bool sameHotspot = hotspot == local.hotspot;
    Plan plan;
    plan.token = token;
    plan.maskedToken = maskedToken;
    plan.issuedAt = issuedAt;

    // Which token the session uses; a target never connects without one.
    if (enabled) {
        // On a new URL or hotspot, a named hotspot without a record token asks for a fresh one;
        // with no hotspot it falls through to the disable branch below.
        if (!sameUrl || !sameHotspot) {
            if (!hotspot.isEmpty() && token.isEmpty()) {
                plan.step = Step::FreshToken;
                return plan;
            }
        } else if (token.isEmpty() && local.token.isEmpty()) {
            if (!hotspot.isEmpty()) {
                plan.step = Step::FreshToken;
                return plan;
            }
        } else if (token.isEmpty()) {
            // The record carries no token: the stored one stays unless the issued-at says it was
            // replaced.
            if (!issuedAt.isEmpty() && !local.issuedAt.isEmpty() && issuedAt != local.issuedAt) {
                // Only when both issued-at values are known and differ, e.g. local "A" and record
                // "B"; an empty one on either side keeps the stored token.
                plan.step = Step::RotatedToken;
                return plan;
            }
            plan.token = local.token;
            plan.maskedToken = maskedToken.isEmpty() ? local.maskedToken : maskedToken;
            plan.issuedAt = issuedAt.isEmpty() ? local.issuedAt : issuedAt;
        }
    }

    // Compared with the token the plan settled on, so a kept stored token counts as unchanged.
    const bool tokenChanged = local.token != plan.token;
    const bool metadataChanged = local.maskedToken != plan.maskedToken || local.issuedAt != plan.issuedAt;
    plan.tunIdle = !local.tunOpen && !local.tunTransition;
    // A target that is not marked to connect at start counts as changed, forcing Reconnect even
    // when the URL and hotspot match.
    const bool targetChanged = !sameUrl || !sameHotspot || !local.connectAtStart;

    // Disable is chosen only when something is there to undo; otherwise the plan stays Nothing.
    // Each clear flag is set only for a stored value that is not empty.
    if (!enabled || hotspot.isEmpty()) {
        if (local.hasTarget || local.tunOpen || local.socket != Socket::Unconnected || !local.token.isEmpty()) {
            plan.step = Step::Disable;
            plan.clearToken = !local.token.isEmpty();
            plan.clearMaskedToken = !local.maskedToken.isEmpty();
            plan.clearIssuedAt = !local.issuedAt.isEmpty();
        }
        return plan;
    }

    if (url.isEmpty())
        return plan;
    plan.storeToken = tokenChanged;
    plan.storeMetadata = metadataChanged;
    // A changed target reconnects whatever the socket state is.
    if (targetChanged) {
        plan.selectTarget = true;
        plan.step = Step::Reconnect;
        return plan;
    }
    const bool ready = local.socket == Socket::Connected && local.authenticated;
    // A new token opens at once only on an authenticated connection. An unchanged token waits
    // while the socket is connecting or connected but not authenticated. Otherwise it is Open when
    // ready; an Unconnected or Other socket reconnects.
    if (tokenChanged)
        plan.step = ready ? Step::Open : Step::Reconnect;
    else if (local.socket == Socket::Connecting || (local.socket == Socket::Connected && !local.authenticated))
        plan.step = Step::Wait;
    else
        plan.step = ready ? Step::Open : Step::Reconnect;
    return plan;
}
