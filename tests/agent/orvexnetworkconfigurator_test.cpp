/*
 * Exercises the network configurator, which checks and records an assigned overlay (TUN name, IPv4
 * address, prefix, MTU, gateway, DNS) and then adds or removes routes by running `ip`. Most tests
 * put a shell-script `ip` first in PATH that logs each call's arguments and can fail on chosen
 * text, so the exact command sequence, rollback order and log lines can be asserted without
 * touching the host. Calls must come in order: applyAssignedOverlay records the overlay,
 * installOverlayRoutes and installFullTunnel act on it, and teardown and removeFullTunnel undo
 * only what was marked installed. The fixture at the end repeats key paths with the real `ip`
 * inside a private network namespace.
 */
#include "agent/orvexnetworkconfigurator.h"

#include "support/tqchildprocess.h"
#include "support/tqnetns.h"
#include "support/tqtempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Collects what the configurator logs.
struct LogRecorder {
    // Every line passed to the sink, in arrival order.
    Lines lines;
    // The sink captures `this`, so the recorder must outlive the configurator that holds it.
    OrvexNetworkConfigurator::LogSink sink() {
        return [this](TqString const& line) { lines.push_back(line.toStdString()); };
    }
    // Matches a whole line exactly, not a substring.
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

// When the file does not exist yet, the stream fails and the result is empty text, which is how
// takeCalls reports no calls.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A last line without a newline is still returned; empty text gives no lines.
Lines splitLines(const std::string& text) {
    Lines lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// An `ip` of our own first in PATH: it records each call's arguments as one line, prints
// `defaultRoute` for "route show default", and exits with 2 when its arguments contain `failOn`.
// PATH is restored when the object goes.
class FakeIp {
public:
    explicit FakeIp(const std::string& defaultRoute = "default via 192.168.1.1 dev eth0 proto dhcp metric 100",
                    const std::string& failOn = "") {
        std::ofstream(dir_.file("route")) << defaultRoute << "\n";
        std::ofstream script(dir_.file("ip"));
        script << "#!/bin/sh\n"
               << "echo \"$*\" >> '" << dir_.file("calls") << "'\n"
               << "if [ \"$*\" = 'route show default' ]; then cat '" << dir_.file("route") << "'; fi\n";
        // failOn sits inside single quotes in the case pattern, so dots and slashes in it match
        // literally as a substring.
        if (!failOn.empty())
            script << "case \"$*\" in *'" << failOn << "'*) exit 2;; esac\n";
        script << "exit 0\n";
        script.close();
        ::chmod(dir_.file("ip").c_str(), 0755);
        // The previous PATH is kept so the destructor can restore it. When PATH was unset, a
        // conventional system path follows the fake directory instead.
        if (const char* path = std::getenv("PATH"))
            oldPath_ = path;
        ::setenv("PATH", (dir_.path().string() + ":" + oldPath_.value_or("/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);
    }
    ~FakeIp() {
        if (oldPath_)
            ::setenv("PATH", oldPath_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    // A copy would restore PATH twice and share one temporary directory, so copying is removed.
    FakeIp(const FakeIp&) = delete;
    FakeIp& operator=(const FakeIp&) = delete;

    // Every call so far, and forgets them.
    Lines takeCalls() {
        // Deleting the file makes the next takeCalls see only later calls.
        Lines calls = splitLines(readFile(dir_.file("calls")));
        std::remove(dir_.file("calls").c_str());
        return calls;
    }

private:
    tqtest::TempDir dir_;
    std::optional<std::string> oldPath_;
};

// One validation case: the inputs to applyAssignedOverlay and the single log line expected when
// the overlay is refused.
struct OverlayCase {
    const char* what;
    const char* tunName;
    const char* address;
    int prefix;
    int mtu;
    const char* gateway;
    const char* dns;
    const char* refusal; // nullptr: accepted
};

// The refusal lines are compared in full, so any change of wording in the configurator must be
// mirrored here.
const char* const kBadAddress = "ERROR: Refusing network configuration with invalid assigned IPv4 address";
const char* const kBadGateway = "ERROR: Refusing network configuration with invalid gateway IPv4 address";
const char* const kBadDns = "ERROR: Refusing network configuration with invalid DNS IPv4 address";
const char* const kBadPrefix = "ERROR: Refusing network configuration with invalid IPv4 prefix";
const char* const kBadMtu = "ERROR: Refusing network configuration with invalid MTU";
const char* const kBadName = "ERROR: Refusing network configuration with unsafe TUN interface name";

// 64 characters is the longest accepted TUN name and 65 the shortest refused one. These strings
// are defined before the table so their c_str pointers are valid when it is initialised.
const std::string kLongName(64, 'a');
const std::string kTooLongName(65, 'a');

// The last case has every field but the address wrong, yet expects only the gateway refusal. This
// shows the gateway is checked before DNS, prefix, MTU and name, and that checking stops at the
// first failure. Blank-only DNS counts as absent, and a leading zero is refused because `ip` would
// read it as octal.
const OverlayCase kOverlayCases[] = {
    {"plain", "tun0", "10.8.0.7", 24, 1400, "10.8.0.1", "10.8.0.1", nullptr},
    {"outer blanks trimmed", " tun0\t", " 10.8.0.7\r\n", 24, 1400, "\t10.8.0.1 ", " ", nullptr},
    {"no gateway, no dns", "tun0", "10.8.0.7", 24, 1400, "", "", nullptr},
    {"bounds accepted", "a-b.c:d@e_F9", "10.8.0.7", 32, 576, "", "", nullptr},
    {"upper bounds accepted", kLongName.c_str(), "10.8.0.7", 1, 9000, "", "", nullptr},
    {"empty address", "tun0", "", 24, 1400, "", "", kBadAddress},
    {"octet over 255", "tun0", "10.8.0.256", 24, 1400, "", "", kBadAddress},
    {"three parts", "tun0", "10.8.0", 24, 1400, "", "", kBadAddress},
    {"five parts", "tun0", "10.8.0.7.1", 24, 1400, "", "", kBadAddress},
    {"leading zero read as octal by ip", "tun0", "010.8.0.7", 24, 1400, "", "", kBadAddress},
    {"sign", "tun0", "+10.8.0.7", 24, 1400, "", "", kBadAddress},
    {"negative zero", "tun0", "10.8.-0.7", 24, 1400, "", "", kBadAddress},
    {"blank inside", "tun0", "10.8. 0.7", 24, 1400, "", "", kBadAddress},
    {"trailing option", "tun0", "10.8.0.7 via 1.2.3.4", 24, 1400, "", "", kBadAddress},
    {"shell text", "tun0", "10.8.0.7;reboot", 24, 1400, "", "", kBadAddress},
    {"prefix in address", "tun0", "10.8.0.7/24", 24, 1400, "", "", kBadAddress},
    {"hexadecimal", "tun0", "0x0a.8.0.7", 24, 1400, "", "", kBadAddress},
    {"ipv6", "tun0", "2001:db8::7", 24, 1400, "", "", kBadAddress},
    {"bad gateway", "tun0", "10.8.0.7", 24, 1400, "10.8.0.1 dev eth0", "", kBadGateway},
    {"gateway with sign", "tun0", "10.8.0.7", 24, 1400, "-10.8.0.1", "", kBadGateway},
    {"bad dns", "tun0", "10.8.0.7", 24, 1400, "10.8.0.1", "8.8.8.x", kBadDns},
    {"prefix 0", "tun0", "10.8.0.7", 0, 1400, "", "", kBadPrefix},
    {"prefix 33", "tun0", "10.8.0.7", 33, 1400, "", "", kBadPrefix},
    {"mtu 575", "tun0", "10.8.0.7", 24, 575, "", "", kBadMtu},
    {"mtu 9001", "tun0", "10.8.0.7", 24, 9001, "", "", kBadMtu},
    {"empty name", "", "10.8.0.7", 24, 1400, "", "", kBadName},
    {"blank in name", "tun 0", "10.8.0.7", 24, 1400, "", "", kBadName},
    {"slash in name", "tun/0", "10.8.0.7", 24, 1400, "", "", kBadName},
    {"semicolon in name", "tun;0", "10.8.0.7", 24, 1400, "", "", kBadName},
    {"dollar in name", "tun$0", "10.8.0.7", 24, 1400, "", "", kBadName},
    {"name of 65", kTooLongName.c_str(), "10.8.0.7", 24, 1400, "", "", kBadName},
    {"first failing check wins", "tun 0", "10.8.0.7", 0, 1, "x", "y", kBadGateway},
};

// Validation runs before any command, so `ip` is never called here. A refused overlay is not
// recorded, which makes the later install fail for lack of a TUN interface. An accepted one
// installs routes whose last command carries the trimmed name.
TEST(OrvexNetworkConfigurator, AppliedOverlayIsCheckedBeforeAnythingRuns) {
    for (const OverlayCase& c : kOverlayCases) {
        SCOPED_TRACE(c.what);
        FakeIp ip;
        LogRecorder log;
        OrvexNetworkConfigurator configurator(log.sink());
        const bool accepted =
            configurator.applyAssignedOverlay(c.tunName, c.address, c.prefix, c.mtu, c.gateway, c.dns);
        EXPECT_EQ(accepted, c.refusal == nullptr);
        EXPECT_TRUE(ip.takeCalls().empty());
        if (c.refusal) {
            EXPECT_EQ(log.lines, Lines{c.refusal});
            // Nothing was recorded.
            EXPECT_FALSE(configurator.installOverlayRoutes());
            EXPECT_TRUE(log.has("ERROR: Cannot install overlay routes without an active TUN interface"));
            EXPECT_TRUE(ip.takeCalls().empty());
        } else {
            EXPECT_TRUE(log.lines.empty());
            // What reaches `ip` is the trimmed value.
            EXPECT_TRUE(configurator.installOverlayRoutes());
            const Lines calls = ip.takeCalls();
            ASSERT_FALSE(calls.empty());
            // Tabs or carriage returns here would show that untrimmed input reached the command
            // line.
            EXPECT_EQ(calls.back().find_first_of("\t\r"), std::string::npos) << calls.back();
            EXPECT_NE(calls.back().find(" dev " + TqString(c.tunName).trimmed().toStdString() + " metric"),
                      std::string::npos)
                << calls.back();
        }
    }
}

TEST(OrvexNetworkConfigurator, RefusedOverlayKeepsTheOneRecordedBefore) {
    FakeIp ip;
    LogRecorder log;
    OrvexNetworkConfigurator configurator(log.sink());
    ASSERT_TRUE(configurator.applyAssignedOverlay("tun0", "10.8.0.7", 24, 1400, "10.8.0.1", ""));
    EXPECT_FALSE(configurator.applyAssignedOverlay("evil0", "10.9.0.7", 24, 1400, "10.9.0.1;id", ""));
    ASSERT_TRUE(configurator.installOverlayRoutes());
    EXPECT_EQ(ip.takeCalls(), (Lines{"route replace 224.0.0.0/4 via 10.8.0.1 dev tun0 metric 1",
                                     "route replace 255.255.255.255/32 dev tun0 metric 1",
                                     "route replace 10.8.0.0/24 via 10.8.0.1 dev tun0 metric 5"}));
}

// Routes go in the order multicast (metric 1), limited broadcast (metric 1), subnet (metric 5) and
// are deleted in the same order. Without a gateway every "via" is dropped, and the subnet deletion
// never names the gateway.
TEST(OrvexNetworkConfigurator, OverlayRoutesAddedAndRemovedInOrder) {
    struct Case {
        const char* gateway;
        Lines installed;
        Lines removed;
    };
    const Case cases[] = {
        {"10.8.0.1",
         {"route replace 224.0.0.0/4 via 10.8.0.1 dev tun0 metric 1",
          "route replace 255.255.255.255/32 dev tun0 metric 1",
          "route replace 10.8.0.0/24 via 10.8.0.1 dev tun0 metric 5"},
         {"route del 224.0.0.0/4 via 10.8.0.1 dev tun0", "route del 255.255.255.255/32 dev tun0",
          "route del 10.8.0.0/24 dev tun0 metric 5"}},
        {"",
         {"route replace 224.0.0.0/4 dev tun0 metric 1", "route replace 255.255.255.255/32 dev tun0 metric 1",
          "route replace 10.8.0.0/24 dev tun0 metric 5"},
         {"route del 224.0.0.0/4 dev tun0", "route del 255.255.255.255/32 dev tun0",
          "route del 10.8.0.0/24 dev tun0 metric 5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("gateway '") + c.gateway + "'");
        FakeIp ip;
        LogRecorder log;
        OrvexNetworkConfigurator configurator(log.sink());
        ASSERT_TRUE(configurator.applyAssignedOverlay("tun0", "10.8.0.7", 24, 1400, c.gateway, ""));
        ASSERT_TRUE(configurator.installOverlayRoutes());
        EXPECT_EQ(ip.takeCalls(), c.installed);
        EXPECT_TRUE(log.has("Adding multicast overlay route: ip " + c.installed[0]));
        EXPECT_TRUE(log.has("Overlay routes installed"));

        // Installed already: nothing runs, even for a changed overlay.
        ASSERT_TRUE(configurator.applyAssignedOverlay("tun1", "10.9.0.7", 16, 1400, "", ""));
        EXPECT_TRUE(configurator.installOverlayRoutes());
        EXPECT_TRUE(ip.takeCalls().empty());
        ASSERT_TRUE(configurator.applyAssignedOverlay("tun0", "10.8.0.7", 24, 1400, c.gateway, ""));

        configurator.teardown();
        EXPECT_EQ(ip.takeCalls(), c.removed);
        EXPECT_TRUE(log.has("Overlay routes removed"));

        // The overlay is forgotten.
        EXPECT_FALSE(configurator.installOverlayRoutes());
        EXPECT_TRUE(ip.takeCalls().empty());
    }
}

// With nothing installed, teardown and removeFullTunnel run no command and log nothing.
TEST(OrvexNetworkConfigurator, TeardownOfEmptyConfiguratorDoesNothing) {
    FakeIp ip;
    LogRecorder log;
    OrvexNetworkConfigurator configurator(log.sink());
    configurator.teardown();
    configurator.removeFullTunnel();
    EXPECT_TRUE(ip.takeCalls().empty());
    EXPECT_TRUE(log.lines.empty());

    // An overlay recorded but never installed removes nothing either.
    ASSERT_TRUE(configurator.applyAssignedOverlay("tun0", "10.8.0.7", 24, 1400, "10.8.0.1", ""));
    configurator.teardown();
    EXPECT_TRUE(ip.takeCalls().empty());
    EXPECT_TRUE(log.lines.empty());
}

// The second of three required routes fails. Rollback then deletes all three, including the subnet
// route that was never added, and the failure is logged with the wait status 512.
TEST(OrvexNetworkConfigurator, FailedRequiredOverlayRouteRollsBack) {
    // An empty default route is enough here because overlay routes never ask for it. The delete
    // lines lack "metric 1", so they do not match failOn and succeed.
    FakeIp ip("", "255.255.255.255/32 dev tun0 metric 1");
    LogRecorder log;
    OrvexNetworkConfigurator configurator(log.sink());
    ASSERT_TRUE(configurator.applyAssignedOverlay("tun0", "10.8.0.7", 24, 1400, "10.8.0.1", ""));
    EXPECT_FALSE(configurator.installOverlayRoutes());
    EXPECT_EQ(
        ip.takeCalls(),
        (Lines{"route replace 224.0.0.0/4 via 10.8.0.1 dev tun0 metric 1",
               "route replace 255.255.255.255/32 dev tun0 metric 1", "route del 224.0.0.0/4 via 10.8.0.1 dev tun0",
               "route del 255.255.255.255/32 dev tun0", "route del 10.8.0.0/24 dev tun0 metric 5"}));
    EXPECT_TRUE(log.has("ERROR: Adding limited broadcast overlay route failed (rc=512)"));
    EXPECT_FALSE(log.has("Overlay routes installed"));

    // Not marked installed: the next call tries again.
    EXPECT_FALSE(configurator.installOverlayRoutes());
    EXPECT_FALSE(ip.takeCalls().empty());
}

// Only the subnet route fails, which is logged as a warning while the install still succeeds and
// is marked installed.
TEST(OrvexNetworkConfigurator, FailedSubnetRouteOnlyWarns) {
    FakeIp ip("", "10.8.0.0/24");
    LogRecorder log;
    OrvexNetworkConfigurator configurator(log.sink());
    ASSERT_TRUE(configurator.applyAssignedOverlay("tun0", "10.8.0.7", 24, 1400, "", ""));
    EXPECT_TRUE(configurator.installOverlayRoutes());
    EXPECT_TRUE(log.has("WARNING: Adding VPN subnet route failed (rc=512)"));
    EXPECT_TRUE(log.has("Overlay routes installed"));
}

// Full tunnel first reads the host default route. It pins the server with a /32 route through that
// route's gateway and device (metric 1), then adds the two /1 halves through the overlay gateway
// with the given metric. The halves are more specific than the default route, so they take all
// other traffic. Removal deletes the halves first and the exclusion last. An empty server skips
// the exclusion both ways.
TEST(OrvexNetworkConfigurator, FullTunnelCommandsFollowTheHostDefaultRoute) {
    struct Case {
        const char* defaultRoute;
        const char* server;
        Lines installed;
        Lines removed;
    };
    const Case cases[] = {
        {"default via 192.168.1.1 dev eth0 proto dhcp metric 100",
         " 203.0.113.5 ",
         {"route show default", "route replace 203.0.113.5/32 via 192.168.1.1 dev eth0 metric 1",
          "route replace 0.0.0.0/1 via 10.8.0.1 dev tun0 metric 10",
          "route replace 128.0.0.0/1 via 10.8.0.1 dev tun0 metric 10"},
         {"route del 0.0.0.0/1 dev tun0", "route del 128.0.0.0/1 dev tun0", "route del 203.0.113.5/32"}},
        {"default dev ppp0 scope link",
         "203.0.113.5",
         {"route show default", "route replace 203.0.113.5/32 dev ppp0 metric 1",
          "route replace 0.0.0.0/1 via 10.8.0.1 dev tun0 metric 10",
          "route replace 128.0.0.0/1 via 10.8.0.1 dev tun0 metric 10"},
         {"route del 0.0.0.0/1 dev tun0", "route del 128.0.0.0/1 dev tun0", "route del 203.0.113.5/32"}},
        {"default via 192.168.1.1 dev eth0\ndefault via 10.1.1.1 dev wlan0",
         "",
         {"route show default", "route replace 0.0.0.0/1 via 10.8.0.1 dev tun0 metric 10",
          "route replace 128.0.0.0/1 via 10.8.0.1 dev tun0 metric 10"},
         {"route del 0.0.0.0/1 dev tun0", "route del 128.0.0.0/1 dev tun0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.defaultRoute);
        FakeIp ip(c.defaultRoute);
        LogRecorder log;
        OrvexNetworkConfigurator configurator(log.sink());
        ASSERT_TRUE(configurator.applyAssignedOverlay("tun0", "10.8.0.7", 24, 1400, "10.8.0.1", ""));
        ASSERT_TRUE(configurator.installFullTunnel(c.server, 10));
        EXPECT_EQ(ip.takeCalls(), c.installed);
        EXPECT_TRUE(log.has("Full tunnel routes installed"));
        // Already installed: a second call with another server runs nothing and still succeeds.
        EXPECT_TRUE(configurator.installFullTunnel("198.51.100.1", 10));
        EXPECT_TRUE(ip.takeCalls().empty());
        configurator.removeFullTunnel();
        EXPECT_EQ(ip.takeCalls(), c.removed);
        EXPECT_TRUE(log.has("Full tunnel routes removed"));
        // The first removal cleared the installed mark, so removing again runs nothing.
        configurator.removeFullTunnel();
        EXPECT_TRUE(ip.takeCalls().empty());
    }
}

// Each refusal logs exactly one line and changes no route. Overlay and server problems are caught
// before the default route is queried; problems in the default route itself (no device, a shell
// character, a leading-zero gateway) are caught only after the single "route show default".
TEST(OrvexNetworkConfigurator, FullTunnelRefusalsChangeNoRoute) {
    struct Case {
        const char* what;
        const char* gateway;
        const char* server;
        const char* defaultRoute;
        const char* refusal;
        bool askedForDefaultRoute;
    };
    const Case cases[] = {
        {"no overlay gateway", "", "203.0.113.5", "default via 192.168.1.1 dev eth0",
         "WARNING: Full tunnel is not available in this Mesh V2-only runtime", false},
        {"server with a prefix", "10.8.0.1", "203.0.113.5/0", "default via 192.168.1.1 dev eth0",
         "ERROR: Cannot install full tunnel with invalid IPv4 parameters", false},
        {"server with more words", "10.8.0.1", "203.0.113.5 via 10.8.0.9", "default via 192.168.1.1 dev eth0",
         "ERROR: Cannot install full tunnel with invalid IPv4 parameters", false},
        {"server name", "10.8.0.1", "vpn.example.test", "default via 192.168.1.1 dev eth0",
         "ERROR: Cannot install full tunnel with invalid IPv4 parameters", false},
        {"no default route", "10.8.0.1", "203.0.113.5", "", "ERROR: Cannot detect default route device", true},
        {"default route without device", "10.8.0.1", "203.0.113.5", "default via 192.168.1.1",
         "ERROR: Cannot detect default route device", true},
        {"unsafe device", "10.8.0.1", "203.0.113.5", "default via 192.168.1.1 dev eth0;reboot",
         "ERROR: Detected default route contains unsafe values", true},
        {"unsafe gateway", "10.8.0.1", "203.0.113.5", "default via 192.168.01.1 dev eth0",
         "ERROR: Detected default route contains unsafe values", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeIp ip(c.defaultRoute);
        LogRecorder log;
        OrvexNetworkConfigurator configurator(log.sink());
        ASSERT_TRUE(configurator.applyAssignedOverlay("tun0", "10.8.0.7", 24, 1400, c.gateway, ""));
        EXPECT_FALSE(configurator.installFullTunnel(c.server, 10));
        EXPECT_EQ(log.lines, Lines{c.refusal});
        EXPECT_EQ(ip.takeCalls(), c.askedForDefaultRoute ? Lines{"route show default"} : Lines{});
        configurator.removeFullTunnel();
        EXPECT_TRUE(ip.takeCalls().empty());
    }

    // A configurator without a recorded overlay refuses the full tunnel before running anything.
    FakeIp ip;
    LogRecorder log;
    OrvexNetworkConfigurator empty(log.sink());
    EXPECT_FALSE(empty.installFullTunnel("203.0.113.5", 10));
    EXPECT_EQ(log.lines, Lines{"ERROR: Cannot install full tunnel without an active TUN interface"});
    EXPECT_TRUE(ip.takeCalls().empty());
}

// If an upper-half route fails, the halves and the exclusion are all deleted. If the exclusion
// itself fails, nothing was added, so nothing is deleted. In both cases the tunnel is not marked
// installed.
TEST(OrvexNetworkConfigurator, FailedFullTunnelRouteRemovesWhatWasAdded) {
    struct Case {
        const char* failOn;
        const char* error;
        Lines calls;
    };
    const Case cases[] = {
        {"128.0.0.0/1",
         "ERROR: Adding upper half default route failed (rc=512)",
         {"route show default", "route replace 203.0.113.5/32 via 192.168.1.1 dev eth0 metric 1",
          "route replace 0.0.0.0/1 via 10.8.0.1 dev tun0 metric 10",
          "route replace 128.0.0.0/1 via 10.8.0.1 dev tun0 metric 10", "route del 0.0.0.0/1 dev tun0",
          "route del 128.0.0.0/1 dev tun0", "route del 203.0.113.5/32"}},
        {"replace 203.0.113.5/32",
         "ERROR: Adding WebSocket server exclusion route failed (rc=512)",
         {"route show default", "route replace 203.0.113.5/32 via 192.168.1.1 dev eth0 metric 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failOn);
        FakeIp ip("default via 192.168.1.1 dev eth0 proto dhcp metric 100", c.failOn);
        LogRecorder log;
        OrvexNetworkConfigurator configurator(log.sink());
        ASSERT_TRUE(configurator.applyAssignedOverlay("tun0", "10.8.0.7", 24, 1400, "10.8.0.1", ""));
        EXPECT_FALSE(configurator.installFullTunnel("203.0.113.5", 10));
        EXPECT_EQ(ip.takeCalls(), c.calls);
        EXPECT_TRUE(log.has(c.error));
        EXPECT_FALSE(log.has("Full tunnel routes installed"));
        // Not marked installed: removing does nothing more.
        configurator.removeFullTunnel();
        EXPECT_TRUE(ip.takeCalls().empty());
    }
}

// With an empty PATH, `ip` cannot be started: the overlay install reports rc=-1, and the full
// tunnel cannot read a default route. PATH is put back before the checks of the log.
TEST(OrvexNetworkConfigurator, MissingIpToolIsAFailureNotASuccess) {
    const char* oldPath = std::getenv("PATH");
    const std::string saved = oldPath ? oldPath : "";
    tqtest::TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    LogRecorder log;
    OrvexNetworkConfigurator configurator(log.sink());
    ASSERT_TRUE(configurator.applyAssignedOverlay("tun0", "10.8.0.7", 24, 1400, "10.8.0.1", ""));
    EXPECT_FALSE(configurator.installOverlayRoutes());
    EXPECT_FALSE(configurator.installFullTunnel("203.0.113.5", 10));
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_TRUE(log.has("ERROR: Adding multicast overlay route failed (rc=-1)"));
    EXPECT_TRUE(log.has("ERROR: Cannot detect default route device"));
}

// Routes in a namespace of the test's own, with real `ip`. Both interfaces are persistent TUN devices
// without carrier: the kernel keeps routes on them ("linkdown"), which is all the configurator needs.
class OrvexNetworkConfiguratorRoutes : public ::testing::Test {
protected:
    // Skips when network namespaces cannot be used here, and otherwise snapshots the host's routes
    // for TearDown.
    void SetUp() override {
        const std::string unavailable = tqtest::netnsUnavailableReason();
        if (!unavailable.empty())
            GTEST_SKIP() << unavailable;
        hostRoutes_ = routes();
    }

    // The namespace work must leave the host's main table exactly as it was.
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_EQ(routes(), hostRoutes_) << "the host's routes changed";
        }
    }

    // Runs `ip` with the arguments; its standard output, or a test failure.
    static std::string ip(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"ip"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const tqtest::ChildResult result = tqtest::runCommand(argv);
        EXPECT_TRUE(result.succeeded()) << "ip " << arguments.front() << ": " << result.err;
        return result.out;
    }

    // A TUN without a reader has no carrier, so its routes stay in the table marked "linkdown".
    static void addTun(const std::string& name, const std::string& addressWithPrefix) {
        ip({"tuntap", "add", "dev", name, "mode", "tun"});
        ip({"addr", "add", addressWithPrefix, "dev", name});
        ip({"link", "set", "dev", name, "up"});
    }

    // The IPv4 main table, one route a line without the "linkdown" flag, sorted.
    static Lines routes() {
        Lines lines;
        for (std::string line : splitLines(ip({"-4", "route", "show", "table", "main"}))) {
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            if (line.ends_with(" linkdown"))
                line.resize(line.size() - std::string(" linkdown").size());
            lines.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // Sorting keeps the result comparable with routes().
    static Lines plus(Lines lines, const Lines& added) {
        lines.insert(lines.end(), added.begin(), added.end());
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // The device that traffic to `address` would leave through.
    static std::string deviceFor(const std::string& address) {
        const std::string route = ip({"-4", "route", "get", address});
        const std::size_t at = route.find(" dev ");
        if (at == std::string::npos)
            return route;
        return route.substr(at + 5, route.find(' ', at + 5) - at - 5);
    }

    Lines hostRoutes_;

    // Failing to enter the namespace is fatal. An ASSERT inside the body returns only from the
    // body.
    static void inNamespace(const std::function<void()>& body) {
        std::string reason;
        ASSERT_TRUE(tqtest::runInNetns(body, &reason)) << reason;
    }
};

// The real kernel lists the /32 broadcast route without its prefix and with "scope link", since it
// has no gateway.
TEST_F(OrvexNetworkConfiguratorRoutes, OverlayRoutesInstalledAndRemoved) {
    inNamespace([] {
        addTun("tvpn0", "10.8.0.7/24");
        const Lines before = routes();
        LogRecorder log;
        OrvexNetworkConfigurator configurator(log.sink());
        ASSERT_TRUE(configurator.applyAssignedOverlay("tvpn0", "10.8.0.7", 24, 1400, "10.8.0.1", ""));
        ASSERT_TRUE(configurator.installOverlayRoutes());
        EXPECT_EQ(routes(), plus(before, {"224.0.0.0/4 via 10.8.0.1 dev tvpn0 metric 1",
                                          "255.255.255.255 dev tvpn0 scope link metric 1",
                                          "10.8.0.0/24 via 10.8.0.1 dev tvpn0 metric 5"}));
        // The added subnet route coexists with the kernel's own prefix route because their metrics
        // differ, so no warning is logged.
        EXPECT_FALSE(log.has("WARNING: Adding VPN subnet route failed (rc=512)"));

        // The interface's own route to its subnet survives; only what was added goes.
        configurator.teardown();
        EXPECT_EQ(routes(), before);
        for (const std::string& line : log.lines)
            EXPECT_EQ(line.rfind("WARNING: ", 0), std::string::npos) << line;
    });
}

// Checks the exclusion both with and without a gateway on the host default route, and traces where
// traffic would actually go.
TEST_F(OrvexNetworkConfiguratorRoutes, FullTunnelHalvesExcludeTheServer) {
    struct Case {
        const char* what;
        std::vector<std::string> defaultRoute;
        const char* exclusion;
    };
    const Case cases[] = {
        {"default through a gateway",
         {"route", "add", "default", "via", "198.51.100.1", "dev", "twan0"},
         "203.0.113.5 via 198.51.100.1 dev twan0 metric 1"},
        {"default on a link",
         {"route", "add", "default", "dev", "twan0", "scope", "link"},
         "203.0.113.5 dev twan0 scope link metric 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        inNamespace([&] {
            addTun("tvpn0", "10.8.0.7/24");
            addTun("twan0", "198.51.100.2/24");
            ip(c.defaultRoute);
            const Lines before = routes();
            LogRecorder log;
            OrvexNetworkConfigurator configurator(log.sink());
            ASSERT_TRUE(configurator.applyAssignedOverlay("tvpn0", "10.8.0.7", 24, 1400, "10.8.0.1", ""));
            ASSERT_TRUE(configurator.installOverlayRoutes());
            const Lines withOverlay = routes();

            ASSERT_TRUE(configurator.installFullTunnel("203.0.113.5", 10));
            EXPECT_EQ(routes(), plus(withOverlay, {c.exclusion, "0.0.0.0/1 via 10.8.0.1 dev tvpn0 metric 10",
                                                   "128.0.0.0/1 via 10.8.0.1 dev tvpn0 metric 10"}));
            // The server follows its /32 exclusion, other addresses follow the /1 halves, and
            // twan0's own /24 stays more specific than either half.
            EXPECT_EQ(deviceFor("203.0.113.5"), "twan0");
            EXPECT_EQ(deviceFor("203.0.113.77"), "tvpn0");
            EXPECT_EQ(deviceFor("198.51.100.77"), "twan0");

            configurator.removeFullTunnel();
            EXPECT_EQ(routes(), withOverlay);
            // With the halves gone, other traffic falls back to the host default route.
            EXPECT_EQ(deviceFor("203.0.113.77"), "twan0");

            // Installed again after the removal, then all of it goes with the teardown.
            ASSERT_TRUE(configurator.installFullTunnel("203.0.113.5", 10));
            configurator.teardown();
            EXPECT_EQ(routes(), before);
        });
    }
}

} // namespace
