/*
 * Checks an assigned IPv4 overlay for a TUN interface and adds or removes Linux routes for it by
 * running "ip route" commands. applyAssignedOverlay() has to succeed first: the interface name,
 * address, prefix, MTU and gateway it stores are what installOverlayRoutes() and
 * installFullTunnel() read and check again. Each install sets its flag before the commands that a
 * rollback must undo, so a repeated install returns true and a removal acts only after an install.
 * teardown() removes the full tunnel before the overlay routes and then clears the stored overlay.
 * Every command and its failures go to the log sink.
 */
#include "agent/orvexnetworkconfigurator.h"

#include "agent/orvexcommand.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace {

// What "ip route show default" may print on its first line that we still look at.
constexpr std::size_t kDefaultRouteLineMax = 511;

// Only these four characters count as blanks for trimming; the default-route splitter adds
// vertical tab and form feed.
bool isNetworkBlank_(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A text made only of blanks gives an empty string.
std::string trimNetworkStdString_(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isNetworkBlank_(text[begin]))
        ++begin;
    while (end > begin && isNetworkBlank_(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

TqString trimmed_(const TqString& text) {
    return TqString(trimNetworkStdString_(text.toStdString()));
}

// Dotted decimal only: four numbers of at most 255 without leading zeros, signs or blanks inside, as
// inet_pton reads them. `ip` itself would read "010" as octal, so such forms never reach it.
bool parseIpv4_(const std::string& text, std::uint32_t& hostOrder) {
    if (text.empty())
        return false;
    // The character filter turns away blanks, signs, hex digits and other letters before inet_pton
    // sees the text.
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.'))
            return false;
    }
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return false;
    hostOrder = ntohl(address.s_addr);
    return true;
}

// Outer blanks are allowed (and trimmed by the callers before use); nothing else is.
bool isIpv4Literal_(const TqString& text) {
    std::uint32_t ignored = 0;
    return parseIpv4_(trimNetworkStdString_(text.toStdString()), ignored);
}

// After trimming, 1 to 64 characters, each a letter, digit, '-', '.', ':', '@' or '_'. "tun0"
// passes; "tun 0" or "tun0/1" fails, so the value stays one argument word.
bool isSafeLinuxRouteToken_(const TqString& text) {
    const std::string token = trimNetworkStdString_(text.toStdString());
    if (token.empty() || token.size() > 64)
        return false;
    for (char c : token) {
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '-' && c != '.' && c != ':' && c != '@' && c != '_')
            return false;
    }
    return true;
}

std::string dotted_(std::uint32_t hostOrder) {
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", (hostOrder >> 24) & 0xffu, (hostOrder >> 16) & 0xffu,
                  (hostOrder >> 8) & 0xffu, hostOrder & 0xffu);
    return text;
}

// The network of `address` under `prefix` (1..32) and its netmask, both dotted.
bool subnetFromIpPrefix_(const TqString& address, int prefix, TqString& subnet, TqString& mask) {
    if (prefix < 1 || prefix > 32)
        return false;
    std::uint32_t value = 0;
    if (!parseIpv4_(address.toStdString(), value))
        return false;
    const std::uint32_t netmask = prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
    subnet = TqString(dotted_(value & netmask));
    mask = TqString(dotted_(netmask));
    return true;
}

} // namespace

// The sink may be empty; log_() then drops every message.
OrvexNetworkConfigurator::OrvexNetworkConfigurator(LogSink logSink) : logSink_(std::move(logSink)) {}

// The checks run in a fixed order and only the first failure is logged. A refusal leaves the
// stored overlay untouched. An empty gateway or DNS is allowed; an empty address is not.
bool OrvexNetworkConfigurator::applyAssignedOverlay(TqString const& tunName, TqString const& address, int prefix,
                                                    int mtu, TqString const& gateway, TqString const& dns) {
    const TqString cleanGateway = trimmed_(gateway);
    const TqString cleanDns = trimmed_(dns);
    const char* refusal = nullptr;
    if (!isIpv4Literal_(address))
        refusal = "ERROR: Refusing network configuration with invalid assigned IPv4 address";
    else if (!cleanGateway.isEmpty() && !isIpv4Literal_(cleanGateway))
        refusal = "ERROR: Refusing network configuration with invalid gateway IPv4 address";
    else if (!cleanDns.isEmpty() && !isIpv4Literal_(cleanDns))
        refusal = "ERROR: Refusing network configuration with invalid DNS IPv4 address";
    else if (prefix < 1 || prefix > 32)
        refusal = "ERROR: Refusing network configuration with invalid IPv4 prefix";
    else if (mtu < 576 || mtu > 9000)
        refusal = "ERROR: Refusing network configuration with invalid MTU";
    else if (!isSafeLinuxRouteToken_(tunName))
        refusal = "ERROR: Refusing network configuration with unsafe TUN interface name";
    if (refusal) {
        log_(refusal);
        return false;
    }
    // The stored values are trimmed, since the checks above accepted outer blanks.
    tunName_ = trimmed_(tunName);
    overlayAddress_ = trimmed_(address);
    overlayPrefix_ = prefix;
    mtu_ = mtu;
    overlayGateway_ = cleanGateway;
    return true;
}

// The stored values are checked again here, because the command lines are built from them.
bool OrvexNetworkConfigurator::installOverlayRoutes() {
    if (overlayRoutesInstalled_)
        return true;
    if (tunName_.isEmpty() || overlayAddress_.isEmpty()) {
        log_("ERROR: Cannot install overlay routes without an active TUN interface");
        return false;
    }
    if (!isIpv4Literal_(overlayAddress_) || (!overlayGateway_.isEmpty() && !isIpv4Literal_(overlayGateway_))) {
        log_("ERROR: Cannot install overlay routes with invalid IPv4 parameters");
        return false;
    }
    if (!isSafeLinuxRouteToken_(tunName_)) {
        log_("ERROR: Cannot install overlay routes with unsafe TUN interface name");
        return false;
    }
    // Marked first, so that a rollback removes whatever part was added.
    overlayRoutesInstalled_ = true;

    // The multicast route goes through the overlay gateway only when one is set, at metric 1.
    std::vector<TqString> multicast{"ip", "route", "replace", "224.0.0.0/4"};
    if (!overlayGateway_.isEmpty())
        multicast.insert(multicast.end(), {"via", overlayGateway_});
    multicast.insert(multicast.end(), {"dev", tunName_, "metric", "1"});
    // A failed required route rolls back through removeOverlayRoutes_(), which deletes all three
    // routes and clears the flag.
    if (!runCommand_(multicast, "Adding multicast overlay route")) {
        removeOverlayRoutes_();
        return false;
    }
    if (!runCommand_({"ip", "route", "replace", "255.255.255.255/32", "dev", tunName_, "metric", "1"},
                     "Adding limited broadcast overlay route")) {
        removeOverlayRoutes_();
        return false;
    }
    TqString subnet;
    TqString mask;
    if (subnetFromIpPrefix_(overlayAddress_, overlayPrefix_, subnet, mask)) {
        std::vector<TqString> subnetRoute{"ip", "route", "replace", subnet + "/" + TqString::number(overlayPrefix_)};
        if (!overlayGateway_.isEmpty())
            subnetRoute.insert(subnetRoute.end(), {"via", overlayGateway_});
        subnetRoute.insert(subnetRoute.end(), {"dev", tunName_, "metric", "5"});
        runCommandAllowFailure_(subnetRoute, "Adding VPN subnet route");
    }
    log_("Overlay routes installed");
    return true;
}

// Every deletion tolerates failure, so a route that was never added after a partial install only
// logs a warning.
void OrvexNetworkConfigurator::removeOverlayRoutes_() {
    if (!overlayRoutesInstalled_)
        return;
    std::vector<TqString> multicast{"ip", "route", "del", "224.0.0.0/4"};
    if (!overlayGateway_.isEmpty())
        multicast.insert(multicast.end(), {"via", overlayGateway_});
    multicast.insert(multicast.end(), {"dev", tunName_});
    runCommandAllowFailure_(multicast, "Removing multicast overlay route");
    runCommandAllowFailure_({"ip", "route", "del", "255.255.255.255/32", "dev", tunName_},
                            "Removing limited broadcast overlay route");
    TqString subnet;
    TqString mask;
    // The metric names our route: without it the kernel deletes the interface's own route to the same
    // subnet (metric 0) and leaves ours in place.
    if (subnetFromIpPrefix_(overlayAddress_, overlayPrefix_, subnet, mask))
        runCommandAllowFailure_(
            {"ip", "route", "del", subnet + "/" + TqString::number(overlayPrefix_), "dev", tunName_, "metric", "5"},
            "Removing VPN subnet route");
    overlayRoutesInstalled_ = false;
    log_("Overlay routes removed");
}

OrvexNetworkConfigurator::DefaultRouteInfo_ OrvexNetworkConfigurator::detectDefaultRouteLinux_() {
    DefaultRouteInfo_ info;
    TqString output;
    if (OrvexCommand::runCapture({"ip", "route", "show", "default"}, output, 4096) == -1)
        return info;
    std::string line = output.toStdString();
    line = line.substr(0, line.find('\n'));
    if (line.size() > kDefaultRouteLineMax)
        line.resize(kDefaultRouteLineMax);

    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && (isNetworkBlank_(line[pos]) || line[pos] == '\v' || line[pos] == '\f'))
            ++pos;
        std::size_t end = pos;
        while (end < line.size() && !(isNetworkBlank_(line[end]) || line[end] == '\v' || line[end] == '\f'))
            ++end;
        if (end > pos)
            words.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    // Stopping one word early means a keyword as the last word is ignored.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "via")
            info.gateway = TqString(trimNetworkStdString_(words[i + 1]));
        else if (words[i] == "dev")
            info.device = TqString(trimNetworkStdString_(words[i + 1]));
    }
    return info;
}

// Needs an overlay gateway, a valid optional server address and a default route whose device and
// gateway pass the same checks as the overlay values.
bool OrvexNetworkConfigurator::installFullTunnel(TqString const& serverAddress, int metric) {
    if (fullTunnelInstalled_)
        return true;
    if (tunName_.isEmpty() || overlayAddress_.isEmpty()) {
        log_("ERROR: Cannot install full tunnel without an active TUN interface");
        return false;
    }
    if (overlayGateway_.isEmpty()) {
        log_("WARNING: Full tunnel is not available in this Mesh V2-only runtime");
        return false;
    }
    const TqString server = trimmed_(serverAddress);
    if (!isIpv4Literal_(overlayAddress_) || !isIpv4Literal_(overlayGateway_) ||
        (!server.isEmpty() && !isIpv4Literal_(server))) {
        log_("ERROR: Cannot install full tunnel with invalid IPv4 parameters");
        return false;
    }
    if (!isSafeLinuxRouteToken_(tunName_)) {
        log_("ERROR: Cannot install full tunnel with unsafe TUN interface name");
        return false;
    }
    const DefaultRouteInfo_ hostRoute = detectDefaultRouteLinux_();
    if (hostRoute.device.isEmpty()) {
        log_("ERROR: Cannot detect default route device");
        return false;
    }
    if (!isSafeLinuxRouteToken_(hostRoute.device) ||
        (!hostRoute.gateway.isEmpty() && !isIpv4Literal_(hostRoute.gateway))) {
        log_("ERROR: Detected default route contains unsafe values");
        return false;
    }
    hostDefaultGateway_ = hostRoute.gateway;
    hostDefaultDevice_ = hostRoute.device;

    // The server's /32 is routed through the host's own default route at metric 1, so its traffic
    // does not enter the tunnel. A failure here returns before the flag is set and records
    // nothing.
    if (!server.isEmpty()) {
        std::vector<TqString> exclusion{"ip", "route", "replace", server + "/32"};
        if (!hostDefaultGateway_.isEmpty())
            exclusion.insert(exclusion.end(), {"via", hostDefaultGateway_});
        exclusion.insert(exclusion.end(), {"dev", hostDefaultDevice_, "metric", "1"});
        if (!runCommand_(exclusion, "Adding WebSocket server exclusion route"))
            return false;
        excludedServerAddress_ = server;
    }
    // Marked before the half routes, so that a rollback removes whatever part was added.
    fullTunnelInstalled_ = true;
    // The two /1 halves together cover all of IPv4 and are more specific than the host's default
    // route, so they win without replacing it. Either half failing removes the full tunnel,
    // including the exclusion route.
    const TqString metricText = TqString::number(metric);
    if (!runCommand_(
            {"ip", "route", "replace", "0.0.0.0/1", "via", overlayGateway_, "dev", tunName_, "metric", metricText},
            "Adding lower half default route")) {
        removeFullTunnel();
        return false;
    }
    if (!runCommand_(
            {"ip", "route", "replace", "128.0.0.0/1", "via", overlayGateway_, "dev", tunName_, "metric", metricText},
            "Adding upper half default route")) {
        removeFullTunnel();
        return false;
    }
    log_("Full tunnel routes installed");
    return true;
}

// Besides deleting the routes, it forgets the excluded server and the detected host route, so the
// next install detects them again.
void OrvexNetworkConfigurator::removeFullTunnel() {
    if (!fullTunnelInstalled_)
        return;
    if (!tunName_.isEmpty()) {
        runCommandAllowFailure_({"ip", "route", "del", "0.0.0.0/1", "dev", tunName_},
                                "Removing lower half default route");
        runCommandAllowFailure_({"ip", "route", "del", "128.0.0.0/1", "dev", tunName_},
                                "Removing upper half default route");
    }
    if (!excludedServerAddress_.isEmpty())
        runCommandAllowFailure_({"ip", "route", "del", excludedServerAddress_ + "/32"},
                                "Removing WebSocket server exclusion route");
    fullTunnelInstalled_ = false;
    excludedServerAddress_.clear();
    hostDefaultGateway_.clear();
    hostDefaultDevice_.clear();
    log_("Full tunnel routes removed");
}

// The full tunnel goes first, while the interface name it needs for its deletions is still stored.
void OrvexNetworkConfigurator::teardown() {
    removeFullTunnel();
    removeOverlayRoutes_();
    tunName_.clear();
    overlayAddress_.clear();
    overlayGateway_.clear();
    overlayPrefix_ = 0;
    mtu_ = 0;
}

// The command line is logged before it runs; only an exit status of 0 counts as success, and any
// other status is logged with its value.
bool OrvexNetworkConfigurator::runCommand_(std::vector<TqString> const& command, TqString const& description) {
    log_(description + ": " + OrvexCommand::describe(command));
    const int status = OrvexCommand::run(command);
    if (status == 0)
        return true;
    log_("ERROR: " + description + " failed (rc=" + TqString::number(status) + ")");
    return false;
}

void OrvexNetworkConfigurator::runCommandAllowFailure_(std::vector<TqString> const& command,
                                                       TqString const& description) {
    log_(description + ": " + OrvexCommand::describe(command));
    const int status = OrvexCommand::run(command);
    if (status != 0)
        log_("WARNING: " + description + " failed (rc=" + TqString::number(status) + ")");
}

void OrvexNetworkConfigurator::log_(TqString const& message) const {
    if (logSink_)
        logSink_(message);
}
