#pragma once

#include "core/types/tqstring.h"

#include <functional>
#include <vector>

// Changes the host's IPv4 routing table for the agent's tunnel: it records the overlay assignment of
// the open TUN interface, installs and removes the overlay routes (multicast, limited broadcast and
// the overlay subnet), and installs and removes the full tunnel (two half-default routes through the
// overlay gateway, plus a host route that keeps the control server reachable through the host's own
// default route).
//
// Every change is one run of the `ip` tool from an argument vector, never through a shell, and every
// address, prefix, gateway and device name is checked before it reaches a command, including values
// that came from the server or from the host's routing table. A refusal runs nothing and leaves the
// recorded state as it was.
//
// The object has no lock: it is used only on the tunnel worker, one task at a time, and by its owner
// after that worker has stopped. Its log sink is called on the same thread.
class OrvexNetworkConfigurator {
public:
    using LogSink = std::function<void(TqString const&)>;

    // An empty sink logs nothing.
    explicit OrvexNetworkConfigurator(LogSink logSink);

    // Checks and records the overlay of the interface `tunName`; runs no command. Outer blanks are
    // trimmed from the addresses and the name. The DNS address is checked only. False, with an
    // "ERROR: Refusing network configuration ..." line and nothing changed, for the first value that
    // fails: address, gateway (may be empty), DNS (may be empty), prefix (1..32), MTU (576..9000),
    // interface name.
    bool applyAssignedOverlay(TqString const& tunName, TqString const& address, int prefix, int mtu,
                              TqString const& gateway, TqString const& dns);

    // Adds the multicast, limited broadcast and overlay subnet routes of the recorded overlay. True at
    // once when they are already installed. A failed multicast or broadcast route removes what was
    // added and gives false; a failed subnet route only warns.
    bool installOverlayRoutes();

    // Adds a host route for `serverAddress` (an IPv4 address, or empty for none) through the host's
    // current default route, then the two half-default routes through the overlay gateway with the
    // given metric. True at once when already installed. Needs an overlay gateway. Any failed command
    // removes what was added and gives false.
    bool installFullTunnel(TqString const& serverAddress, int metric);

    // Deletes the full tunnel's routes; nothing when it is not installed. Failed deletes only warn.
    void removeFullTunnel();

    // Removes the full tunnel and the overlay routes and forgets the overlay, so that a new one can be
    // applied.
    void teardown();

private:
    struct DefaultRouteInfo_ {
        TqString gateway;
        TqString device;
    };

    void removeOverlayRoutes_();
    // The gateway and device of the first line of "ip route show default"; both empty when it cannot
    // be read.
    DefaultRouteInfo_ detectDefaultRouteLinux_();
    bool runCommand_(std::vector<TqString> const& command, TqString const& description);
    void runCommandAllowFailure_(std::vector<TqString> const& command, TqString const& description);
    void log_(TqString const& message) const;

    LogSink logSink_;
    bool fullTunnelInstalled_ = false;
    bool overlayRoutesInstalled_ = false;
    TqString tunName_;
    TqString overlayAddress_;
    TqString overlayGateway_;
    int overlayPrefix_ = 0;
    // Recorded only; the interface's MTU is set where the interface is configured.
    int mtu_ = 0;
    TqString hostDefaultGateway_;
    TqString hostDefaultDevice_;
    TqString excludedServerAddress_;
};
