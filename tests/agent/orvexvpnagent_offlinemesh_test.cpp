// Agent processes that lose their control server keep talking over the local network. Each agent
// runs as a program of its own in a network namespace of its own with a real TUN device; the
// namespaces hang on Linux bridges (multicast snooping off) in further namespaces, where the
// stand-in control server lives. The server signs every device's offline bundle and hands it out in
// its welcome and peer lists; the agents cache it, and when the server goes away they find each
// other by multicast, exchange bundles, negotiate sessions and ping across the overlay.

#include "agent/mesh/meshprotocol.h"
#include "agent/mesh/offlineprotocol.h"
#include "agent/mesh/orvexmeshcrypto.h"
#include "agent/mesh/orvexmeshsessionpolicy.h"
#include "core/loop/tqatomicthread.h"
#include "support/meshv2testissuer.h"
#include "support/orvexcontrolserver.h"
#include "support/tqagentprocess.h"
#include "support/tqchildprocess.h"
#include "support/tqhomedir.h"
#include "support/tqnetns.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using orvex::meshv2::ControlAction;
using orvex::meshv2::OfflineNegotiateMessage;
using orvex::meshv2::SessionControlMessage;

namespace {

constexpr const char* kGroup = "239.77.0.1";
constexpr int kPort = 47011;

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// A thread that lives in a network namespace of its own; what runs on it (and every process it
// starts) is inside that namespace.
struct Netns {
    std::unique_ptr<tq::atomic::Thread> loop;
    long tid = 0;
};

// One device: its namespace, its agent's world (home, configuration, cache) and its running program.
struct Device {
    std::string id;
    std::string lanIp;
    std::string overlayIp;
    Netns ns;
    std::unique_ptr<tqtest::AgentWorld> world;
    std::unique_ptr<tqtest::AgentProcess> process;
    int runs = 0;
    std::string logPath() const { return world->file("agent-" + std::to_string(runs) + ".log"); }
    std::string log() const { return tqtest::readText(logPath()); }
};

class OfflineMeshTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = tqtest::netnsUnavailableReason();
        if (why.empty())
            why = tqtest::ControlServer::unavailableReason();
        if (why.empty() && !tqtest::runCommand({"/usr/bin/python3", "-c", "import cryptography"}).succeeded())
            why = "python3-cryptography is not installed";
        if (why.empty() && ::access("/dev/net/tun", R_OK | W_OK) != 0)
            why = "no /dev/net/tun";
        if (why.empty() && ::access("/usr/bin/ping", X_OK) != 0 && ::access("/bin/ping", X_OK) != 0)
            why = "ping is not installed";
        if (!why.empty())
            GTEST_SKIP() << why;
        started = true;
    }
    void TearDown() override {
        if (!started)
            return;
        for (auto& device : devices)
            stop(*device);
        // The logs are complete once the programs have ended.
        if (HasFailure())
            for (auto& device : devices)
                std::cerr << "---- " << device->id << " (last run)\n" << device->log() << "\n";
        if (serverNs) {
            EXPECT_TRUE(tqtest::runOn(*serverNs->loop, [this] { server.reset(); }, 30s));
        }
        for (auto& device : devices)
            quit(device->ns);
        for (auto& lan : lans)
            quit(*lan);
    }

    static void quit(Netns& ns) {
        if (ns.loop) {
            ns.loop->quit();
            ns.loop->join();
            ns.loop.reset();
        }
    }

    static bool makeNetns(Netns& ns, const std::string& name) {
        ns.loop = std::make_unique<tq::atomic::Thread>(TqString(name));
        if (!ns.loop->start())
            return false;
        bool ok = false;
        tqtest::runOn(
            *ns.loop,
            [&] {
                ns.tid = static_cast<long>(::syscall(SYS_gettid));
                ok = ::unshare(CLONE_NEWNET) == 0 && tqtest::runIp({"link", "set", "lo", "up"});
                std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1\n";
                std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << "1\n";
            },
            30s);
        return ok;
    }
    bool on(Netns& ns, std::function<bool()> fn) {
        bool ok = false;
        return tqtest::runOn(
                   *ns.loop, [&] { ok = fn(); }, 60s) &&
               ok;
    }

    // A namespace holding a bridge `bridge` that forwards multicast to every port (snooping off),
    // with `address` (/24) on the bridge itself.
    Netns* addLan(const std::string& bridge, const std::string& address) {
        lans.push_back(std::make_unique<Netns>());
        Netns& lan = *lans.back();
        if (!makeNetns(lan, "lan-" + bridge))
            return nullptr;
        const bool ok = on(lan, [&] {
            return tqtest::runIp({"link", "add", "name", bridge, "type", "bridge", "mcast_snooping", "0"}) &&
                   tqtest::runIp({"addr", "add", address + "/24", "dev", bridge}) &&
                   tqtest::runIp({"link", "set", bridge, "up"});
        });
        return ok ? &lan : nullptr;
    }

    Device* addDevice(const std::string& id, const std::string& overlayIp) {
        devices.push_back(std::make_unique<Device>());
        Device& device = *devices.back();
        device.id = id;
        device.overlayIp = overlayIp;
        device.world = std::make_unique<tqtest::AgentWorld>();
        return makeNetns(device.ns, "dev-" + id) ? &device : nullptr;
    }

    // A veth from the device to the bridge of `lan`; `lanIp`/24 on the device's end, named `name`.
    // With `defaultRoute`, the host's default route leaves by it.
    bool plug(Device& device, Netns& lan, const std::string& bridge, const std::string& name, const std::string& lanIp,
              bool defaultRoute) {
        // Named apart on the bridge's side; the device's end takes its name in the device's namespace.
        const std::string port = "p-" + device.id + name.substr(name.size() - 1);
        const std::string moving = "v-" + device.id + name.substr(name.size() - 1);
        const bool made = on(lan, [&] {
            return tqtest::runIp({"link", "add", moving, "type", "veth", "peer", "name", port}) &&
                   tqtest::runIp({"link", "set", port, "master", bridge}) &&
                   tqtest::runIp({"link", "set", port, "up"}) &&
                   tqtest::runIp({"link", "set", moving, "netns", std::to_string(device.ns.tid), "name", name});
        });
        if (!made)
            return false;
        if (device.lanIp.empty())
            device.lanIp = lanIp;
        return on(device.ns, [&] {
            return tqtest::runIp({"addr", "add", lanIp + "/24", "dev", name}) &&
                   tqtest::runIp({"link", "set", name, "up"}) &&
                   (!defaultRoute || tqtest::runIp({"route", "add", "default", "dev", name}));
        });
    }

    // One bridge on 10.97.<subnet>.0/24 with the stand-in server at .1 and a device per member, plugged
    // in as lan0 (its default route) at .<lanHost>, overlay address 10.66.0.<overlayHost>. The bridge's
    // namespace and the devices in the order given; a null namespace (a failure added) when a step fails.
    struct Member {
        std::string id;
        int overlayHost;
        int lanHost;
    };
    struct Bridge {
        Netns* lan = nullptr;
        std::vector<Device*> devices;
    };
    Bridge oneBridge(const std::string& bridge, int subnet, std::vector<Member> const& members) {
        const std::string net = "10.97." + std::to_string(subnet) + ".";
        Bridge out;
        Netns* lan = addLan(bridge, net + "1");
        if (!lan) {
            ADD_FAILURE() << "no bridge " << bridge;
            return {};
        }
        for (Member const& m : members) {
            Device* device = addDevice(m.id, "10.66.0." + std::to_string(m.overlayHost));
            if (!device || !plug(*device, *lan, bridge, "lan0", net + std::to_string(m.lanHost), true)) {
                ADD_FAILURE() << "device " << m.id << " not on " << bridge;
                return {};
            }
            out.devices.push_back(device);
        }
        if (!startServer(*lan, net + "1")) {
            ADD_FAILURE() << (server ? server->failure() : std::string());
            return {};
        }
        out.lan = lan;
        return out;
    }

    // Two bridges, 10.97.<first>.0/24 and 10.97.<second>.0/24 (the bridges' namespaces at .1), with
    // three devices: A on the first at .11, B on both at .12 (its default route on the first), C on
    // the second at .13 with its default route through B; overlay addresses 10.66.0.<overlayBase + 1..3>.
    // The stand-in server runs in B's namespace on its first address. Empty (a failure added) when a
    // step fails.
    struct Bridges {
        Netns* lan1 = nullptr;
        Device *a = nullptr, *b = nullptr, *c = nullptr;
    };
    Bridges twoBridges(const std::string& prefix, int first, int second, int overlayBase) {
        const std::string net1 = "10.97." + std::to_string(first) + ".";
        const std::string net2 = "10.97." + std::to_string(second) + ".";
        const std::string bridge1 = "br-" + prefix + "one", bridge2 = "br-" + prefix + "two";
        Netns* lan1 = addLan(bridge1, net1 + "1");
        Netns* lan2 = addLan(bridge2, net2 + "1");
        const auto overlay = [&](int n) { return "10.66.0." + std::to_string(overlayBase + n); };
        Device* a = lan1 && lan2 ? addDevice(prefix + "a", overlay(1)) : nullptr;
        Device* b = a ? addDevice(prefix + "b", overlay(2)) : nullptr;
        Device* c = b ? addDevice(prefix + "c", overlay(3)) : nullptr;
        const bool plugged = c && plug(*a, *lan1, bridge1, "lan0", net1 + "11", true) &&
                             plug(*b, *lan1, bridge1, "lan0", net1 + "12", true) &&
                             plug(*b, *lan2, bridge2, "lan1", net2 + "12", false) &&
                             plug(*c, *lan2, bridge2, "lan0", net2 + "13", false) && on(c->ns, [&] {
                                 return tqtest::runIp({"route", "add", "default", "via", net2 + "12", "dev", "lan0"});
                             });
        if (!plugged) {
            ADD_FAILURE() << "bridges " << bridge1 << " and " << bridge2 << " not set up";
            return {};
        }
        if (!startServer(b->ns, net1 + "12")) {
            ADD_FAILURE() << (server ? server->failure() : std::string());
            return {};
        }
        return {lan1, a, b, c};
    }

    // The stand-in server in `ns`, listening on `address`, signing offline bundles for "hs-1".
    bool startServer(Netns& ns, const std::string& address) {
        serverNs = &ns;
        serverAddress = address;
        if (!on(ns, [&] {
                server = std::make_unique<tqtest::ControlServer>(true, address);
                return server->ok();
            }))
            return false;
        TqJsonObject settings;
        settings["welcome"] =
            TqJsonValue(TqJsonDocument::fromJson(R"({"ok": true, "ip": "10.66.0.250", "subnet": "10.66.0.0/24"})")
                            .root()
                            .toObject());
        settings["mesh_relay"] = TqJsonValue(true);
        TqJsonObject addresses;
        for (auto const& device : devices)
            addresses[TqString(device->id)] = TqJsonValue(TqString(device->overlayIp));
        settings["mesh_addresses"] = TqJsonValue(addresses);
        settings["offline_bundles"] = TqJsonValue(true);
        settings["offline_hotspot"] = TqJsonValue(TqString("hs-1"));
        return server->configure(settings);
    }

    // Starts the agent program in the device's namespace (a new log file per run).
    bool start(Device& device) {
        ++device.runs;
        TqJsonObject params;
        params["client/id"] = TqJsonValue(TqString(device.id));
        params["ws/host"] = TqJsonValue(TqString(serverAddress));
        params["ws/port"] = TqJsonValue(int(server->port()));
        params["ws/secure"] = TqJsonValue(true);
        params["ws/hotspot"] = TqJsonValue(TqString("hs-1"));
        params["ws/ca_file"] = TqJsonValue(TqString(server->caFile()));
        params["ws/device_token"] = TqJsonValue(TqString("tok-" + device.id));
        params["startup/connect_ws"] = TqJsonValue(true);
        params["tun/adapter_name"] = TqJsonValue(TqString("orvexoff"));
        params["log/to_file"] = TqJsonValue(true);
        params["log/file_path"] = TqJsonValue(TqString(device.logPath()));
        params["mesh_v2/offline_enabled"] = TqJsonValue(true);
        params["mesh_v2/offline_multicast_group"] = TqJsonValue(TqString(kGroup));
        params["mesh_v2/offline_multicast_port"] = TqJsonValue(kPort);
        params["mesh_v2/offline_announce_interval_ms"] = TqJsonValue(300);
        params["mesh_v2/offline_server_loss_grace_ms"] = TqJsonValue(1500);
        TqJsonObject node;
        node["params"] = TqJsonValue(params);
        const std::string config = device.world->file("node-" + std::to_string(device.runs) + ".json");
        tqtest::writeFileBytes(config, TqJsonDocument(node).toJson(TqJsonDocument::Compact).toStdString());
        return on(device.ns, [&] {
            device.process = std::make_unique<tqtest::AgentProcess>(
                *device.world, std::vector<std::string>{"--sys=" + device.world->sys(), "--config_file=" + config});
            return device.process->pid() > 0;
        });
    }
    void stop(Device& device) {
        if (!device.process)
            return;
        ::kill(device.process->pid(), SIGTERM);
        EXPECT_TRUE(device.process->wait(30s)) << tqtest::runText(*device.process);
        // The programs are built with the tests' sanitizers; a report of theirs fails the test.
        EXPECT_EQ(device.process->err().find("Sanitizer"), std::string::npos) << tqtest::runText(*device.process);
        device.process.reset();
    }

    // A ping from the device's namespace over the overlay succeeds within the time.
    bool pings(Device& from, const std::string& address, std::chrono::milliseconds timeout = 20s) {
        bool ok = false;
        tqtest::runOn(
            *from.ns.loop,
            [&] {
                ok = tqtest::waitFor(
                    [&] {
                        return tqtest::runCommand({"ping", "-n", "-q", "-c", "1", "-W", "1", address}, {}, 10s)
                            .succeeded();
                    },
                    timeout);
            },
            timeout + 30s);
        return ok;
    }

    // Starts the agents of `group` with the server up, waits until the server has welcomed them all
    // and until each has cached the signed peer list naming every device of the group (the list is
    // pushed again now and then: a welcome lists only the devices connected when it was sent).
    // With `signedExtra`, the list also names that many devices that never connect ("extra-0" on),
    // each with a signed bundle, and the caches must hold the last of them too.
    void startAndCachePeers(std::vector<Device*> const& group, int signedExtra = 0) {
        for (Device* d : group)
            ASSERT_TRUE(start(*d));
        ASSERT_TRUE(tqtest::waitFor([&] { return welcomed() >= group.size(); }, 30s)) << server->errors();
        std::vector<std::string> ids;
        for (Device* d : group)
            ids.push_back(d->id);
        if (signedExtra > 0)
            ids.push_back("extra-" + std::to_string(signedExtra - 1));
        int round = 0;
        ASSERT_TRUE(tqtest::waitFor(
            [&] {
                if (round++ % 200 == 0)
                    server->pushPeers("hs-1", TqJsonArray(), signedExtra);
                for (Device* d : group)
                    if (!cacheNames(*d, ids))
                        return false;
                return true;
            },
            30s))
            << server->errors();
        for (Device* d : group)
            ASSERT_TRUE(overlayUp(*d)) << logs();
    }

    // What ping saw of `count` echoes 100 ms apart from the device's namespace over the overlay.
    struct PingRun {
        int received = 0;
        double maxMs = 0;
    };
    PingRun pingRun(Device& from, const std::string& address, int count) {
        PingRun run;
        tqtest::runOn(
            *from.ns.loop,
            [&] {
                const auto result = tqtest::runCommand(
                    {"ping", "-n", "-q", "-c", std::to_string(count), "-i", "0.1", "-W", "1", address}, {}, 60s);
                const std::string& out = result.out;
                // "20 packets transmitted, 20 received, ..." and "rtt min/avg/max/mdev = 0.1/0.2/0.3/0.1 ms"
                const std::size_t got = out.find(" received");
                if (got != std::string::npos) {
                    const std::size_t start = out.rfind(", ", got);
                    run.received = std::atoi(out.c_str() + (start == std::string::npos ? 0 : start + 2));
                }
                const std::size_t rtt = out.find(" = ");
                if (rtt != std::string::npos) {
                    const std::size_t first = out.find('/', rtt);
                    const std::size_t second = first == std::string::npos ? first : out.find('/', first + 1);
                    if (second != std::string::npos)
                        run.maxMs = std::atof(out.c_str() + second + 1);
                }
            },
            90s);
        return run;
    }

    // The device's offline cache file as text; empty when there is none.
    static std::string cacheText(Device& device) {
        for (auto const& entry : std::filesystem::recursive_directory_iterator(device.world->path()))
            if (entry.path().filename() == "mesh-offline-cache.json")
                return tqtest::readText(entry.path().string());
        return std::string();
    }
    // The group's hash as the device's cache file holds it (every device of the LAN hears it in
    // announcements); empty when the file has none.
    static std::string groupHashOf(Device& device) {
        const std::string text = cacheText(device);
        const std::size_t at = text.find("\"groupHash\": \"");
        return at == std::string::npos ? std::string() : text.substr(at + 14, 64);
    }

    // With their peers cached: takes the server down and returns the group's hash once A's pings
    // reach B. With the server gone a ping and its answer travel only between the offline sockets,
    // which A and B open when they turn offline discovery on; so what a test sends then meets open
    // offline sockets. Their logs, written through a buffer, show it only once the programs have
    // ended. Empty, with a failure added, when a step fails.
    std::string offlineAndPinging(Device& a, Device& b) {
        if (!server->down()) {
            ADD_FAILURE() << "the stand-in server did not go down";
            return {};
        }
        if (!pings(a, b.overlayIp, 30s)) {
            ADD_FAILURE() << "no pings offline\n" << logs();
            return {};
        }
        const std::string groupHash = groupHashOf(a);
        if (groupHash.size() != 64)
            ADD_FAILURE() << "no group hash in " << cacheText(a);
        return groupHash.size() == 64 ? groupHash : std::string();
    }

    // The device's overlay routes lead into its TUN. The TUN comes up on a worker after the welcome;
    // before, a ping to a peer's overlay address takes the default route over the LAN, and the peer's
    // kernel, which holds that address, answers it without the mesh.
    bool overlayUp(Device& device) {
        return on(device.ns, [] {
            return tqtest::waitFor(
                [] {
                    const auto route = tqtest::runCommand({"ip", "-o", "route", "get", "10.66.0.254"}, {}, 10s);
                    return route.succeeded() && route.out.find(" dev orvexoff ") != std::string::npos;
                },
                30s);
        });
    }

    // The device's offline cache file names all the given devices.
    static bool cacheNames(Device& device, std::vector<std::string> const& ids) {
        for (auto const& entry : std::filesystem::recursive_directory_iterator(device.world->path())) {
            if (entry.path().filename() != "mesh-offline-cache.json")
                continue;
            const std::string text = tqtest::readText(entry.path().string());
            for (auto const& id : ids)
                if (text.find("\"clientId\": \"" + id + "\"") == std::string::npos)
                    return false;
            return true;
        }
        return false;
    }

    // Authentications the server accepted so far.
    std::size_t welcomed() {
        std::size_t count = 0;
        for (auto const& record : server->received())
            count += record.auth && record.authOk;
        return count;
    }

    std::string logs() const {
        std::string all;
        for (auto const& device : devices)
            all += "---- " + device->id + "\n" + device->log() +
                   (device->process ? tqtest::runText(*device->process) : std::string()) + "\n";
        return all;
    }

    bool started = false;
    std::vector<std::unique_ptr<Netns>> lans;
    std::vector<std::unique_ptr<Device>> devices;
    Netns* serverNs = nullptr;
    std::string serverAddress;
    std::unique_ptr<tqtest::ControlServer> server;
};

// Server loss, offline sessions, the server's return and a restart from the cache alone. The agents'
// log files are read once the programs have ended (they are written through a buffer).
TEST_F(OfflineMeshTest, AgentsOnOneBridgeGoOfflineComeBackAndRestartFromTheirCache) {
    const Bridge net = oneBridge("br-off", 0, {{"off-a", 11, 11}, {"off-b", 12, 12}, {"off-c", 13, 13}});
    ASSERT_TRUE(net.lan);
    Device *a = net.devices[0], *b = net.devices[1], *c = net.devices[2];

    // Every agent caches the signed peer list with all three devices.
    ASSERT_NO_FATAL_FAILURE(startAndCachePeers({a, b, c}));

    // The server goes: after the grace the agents are offline, and new sessions form over the LAN
    // (announce, gossip, negotiate).
    ASSERT_TRUE(server->down());
    EXPECT_TRUE(pings(*a, b->overlayIp, 30s));
    EXPECT_TRUE(pings(*c, a->overlayIp));

    // The server returns: the welcome ends the mode; the offline sessions stay and keep carrying.
    ASSERT_TRUE(server->up());
    ASSERT_TRUE(tqtest::waitFor([&] { return welcomed() >= 6; }, 30s)) << server->errors();
    // A welcome lists only the devices connected when it was sent, and the first agent back may be
    // alone in it: the full list is sent again, as the server does when devices join.
    ASSERT_TRUE(server->pushPeers("hs-1")) << server->errors();
    EXPECT_TRUE(pings(*a, b->overlayIp));

    ASSERT_TRUE(server->down());
    for (Device* d : {a, b, c}) {
        stop(*d);
        const std::string log = d->log();
        EXPECT_NE(log.find("Mesh offline discovery enabled for hotspot hs-1"), std::string::npos) << log;
        EXPECT_EQ(occurrences(log, "Authenticated! Assigned IP: " + d->overlayIp), 2u) << log;
    }

    // With the server still down, restarted agents go offline from the cache file alone.
    for (Device* d : {a, b, c})
        ASSERT_TRUE(start(*d));
    for (Device* d : {a, b, c})
        ASSERT_TRUE(overlayUp(*d)) << logs();
    EXPECT_TRUE(pings(*b, c->overlayIp, 30s));
    for (Device* d : {a, b, c}) {
        stop(*d);
        const std::string log = d->log();
        EXPECT_NE(log.find("Mesh offline discovery enabled for hotspot hs-1"), std::string::npos) << log;
        EXPECT_EQ(log.find("Authenticated!"), std::string::npos) << log;
    }
}

// A and C sit on separate bridges and B on both: A and C reach each other through B, which relays
// their session messages and frames. B's default route is on A's side: it meets C only because it
// joins the group and announces on every LAN it is on.
TEST_F(OfflineMeshTest, PeersOnSeparateBridgesPingThroughTheDeviceOnBoth) {
    const Bridges net = twoBridges("rel-", 1, 2, 20);
    ASSERT_TRUE(net.lan1);
    Device *a = net.a, *b = net.b, *c = net.c;

    ASSERT_NO_FATAL_FAILURE(startAndCachePeers({a, b, c}));

    ASSERT_TRUE(server->down());
    // Direct sessions with B first: their gossip tells A and C about each other, reached through B.
    EXPECT_TRUE(pings(*a, b->overlayIp, 30s));
    EXPECT_TRUE(pings(*c, b->overlayIp));
    EXPECT_TRUE(pings(*a, c->overlayIp));
    EXPECT_TRUE(pings(*c, a->overlayIp));
}

// What a hostile device on the LAN sends: junk, frames of nobody, announcements by the thousand, a
// gossip with a bundle of another signer, a negotiate in a peer's name from its own address and a
// relay message twice. The agents answer the flood only within their budget, accept nothing of it,
// and their session goes on over the right endpoints.
TEST_F(OfflineMeshTest, AHostileDeviceOnTheLanMovesNothing) {
    // bad-m is the hostile one: no agent, a socket.
    const Bridge net = oneBridge("br-bad", 3, {{"bad-a", 31, 11}, {"bad-b", 32, 12}, {"bad-m", 39, 19}});
    ASSERT_TRUE(net.lan);
    Device *a = net.devices[0], *b = net.devices[1], *m = net.devices[2];
    ASSERT_NO_FATAL_FAILURE(startAndCachePeers({a, b}));
    const std::string groupHash = offlineAndPinging(*a, *b);
    ASSERT_FALSE(groupHash.empty());

    const tqtest::MeshV2TestIssuer stranger;
    const auto foreign = stranger.issue("hs-1", "bad-m", "10.66.0.39", tqtest::MeshV2TestIssuer::makeIdentity());
    TqJsonObject gossip;
    gossip["type"] = TqJsonValue(TqString("mesh-v2-offline-gossip"));
    gossip["groupHash"] = TqJsonValue(TqString(groupHash));
    gossip["sourceBundle"] = TqJsonValue(foreign.toJson());
    gossip["peers"] = TqJsonValue(TqJsonArray());
    gossip["hopLimit"] = TqJsonValue(1);
    const std::string gossipText = TqJsonDocument(gossip).toJson(TqJsonDocument::Compact).toStdString();
    const std::string announce = "{\"type\":\"mesh-v2-offline-announce\",\"groupHash\":\"" + groupHash +
                                 "\",\"nonce\":\"00112233445566778899aabb\"}";
    const std::string negotiate =
        "{\"type\":\"mesh-v2-offline-negotiate\",\"groupHash\":\"" + groupHash +
        "\",\"control\":{\"type\":\"mesh-v2\",\"action\":\"session-open\",\"sourceClientId\":\"bad-b\","
        "\"targetClientId\":\"bad-a\",\"sessionId\":\"forged-session-1\",\"ephemeralPubKey\":"
        "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\"keyVersion\":1}}";
    const std::string relay = "{\"type\":\"mesh-v2-offline-relay\",\"groupHash\":\"" + groupHash +
                              "\",\"relayId\":\"0123456789abcdef0123456789abcdef\",\"sourceClientId\":\"bad-b\","
                              "\"targetClientId\":\"bad-a\",\"previousHopClientId\":\"bad-b\",\"ttl\":4,"
                              "\"payloadKind\":\"data\",\"dataFrameBase64\":\"T00yRA==\"}";
    // A frame in a peer's name from the hostile device's address: its source's session knows that
    // peer's endpoint, so the frame is dropped before anything else looks at it.
    const auto framedAs = [](const char* source, const char* target) {
        orvex::meshv2::DataFrame frame;
        frame.header.sourceClientId = TqString(source);
        frame.header.targetClientId = TqString(target);
        frame.header.sessionId = TqString("forged-session-2");
        frame.header.sequence = 1;
        frame.ciphertext = TqByteArray(std::string(48, 'c').c_str(), 48);
        return orvex::meshv2::encodeDataFrame(frame).toStdString();
    };
    const std::string framedByB = framedAs("bad-b", "bad-a");
    const std::string framedByA = framedAs("bad-a", "bad-b");
    std::size_t answers = 0;
    ASSERT_TRUE(on(m->ns, [&] {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s < 0)
            return false;
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_port = htons(kPort);
        const int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self);
        const auto sendTo = [&](const char* address, std::string const& bytes) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(kPort);
            ::inet_pton(AF_INET, address, &to.sin_addr);
            (void)::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        };
        // Neighbours resolved first, so nothing waits in (and falls out of) the address resolution queue.
        for (const char* target : {"10.97.3.11", "10.97.3.12"})
            tqtest::runCommand({"ping", "-n", "-q", "-c", "1", "-W", "2", target}, {}, 10s);
        for (const char* target : {"10.97.3.11", "10.97.3.12"}) {
            sendTo(target, "junk that is neither a message nor a frame");
            sendTo(target, "{}");
            sendTo(target, std::string("OM2D\x01\x00\x05\x00\x05", 9) + std::string(40, 'x'));
            sendTo(target, gossipText);
            sendTo(target, negotiate);
            sendTo(target, relay);
            sendTo(target, relay);
        }
        sendTo("10.97.3.11", framedByB);
        sendTo("10.97.3.12", framedByA);
        // Two thousand announcements to A in a burst: gossip answers come back within the budget.
        for (int i = 0; i < 2000; ++i)
            sendTo("10.97.3.11", announce);
        tqtest::waitFor([] { return false; }, 1500ms);
        char buffer[65536];
        while (::recv(s, buffer, sizeof buffer, 0) > 0)
            ++answers;
        ::close(s);
        return true;
    }));
    EXPECT_GE(answers, 1u);
    EXPECT_LE(answers, 100u);

    // The session of A and B still runs over their own endpoints.
    EXPECT_TRUE(pings(*a, b->overlayIp));
    EXPECT_TRUE(pings(*b, a->overlayIp));
    for (Device* d : {a, b}) {
        stop(*d);
        const std::string log = d->log();
        EXPECT_NE(log.find("Mesh offline dropped unexpected datagram from 10.97.3.19:"), std::string::npos) << log;
        const std::string peer = d == a ? "bad-b" : "bad-a";
        const std::size_t endpoint = log.find("Mesh offline dropped frame from unexpected endpoint 10.97.3.19:");
        if (endpoint == std::string::npos)
            ADD_FAILURE() << log;
        else
            EXPECT_EQ(log.compare(log.find(" for peer ", endpoint), 10 + peer.size(), " for peer " + peer), 0) << log;
        EXPECT_NE(log.find("Mesh offline ignored gossip source bundle: bundle-signer-or-group-mismatch"),
                  std::string::npos)
            << log;
        EXPECT_LE(occurrences(log, "Mesh offline dropped unexpected datagram"), 10u) << log;
        EXPECT_EQ(log.find("bad-m"), std::string::npos) << log;
        EXPECT_NE(log.find("Mesh offline discovery enabled for hotspot hs-1"), std::string::npos) << log;
    }
}

// A host of the LAN without keys, as an attacker would be: a UDP socket on the offline port in a
// namespace of its own, a member of the group, so that it hears the announcements (and learns the
// group's hash from them) and receives whatever a device sends to its address.
class LanHost {
public:
    ~LanHost() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Call on a thread inside the host's namespace: the socket belongs to that namespace.
    bool open() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0)
            return false;
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_port = htons(kPort);
        ip_mreq group{};
        ::inet_pton(AF_INET, kGroup, &group.imr_multiaddr);
        return ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
               ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    }
    // The group's hash, from the first announcement heard from `from` (which is then offline, its
    // socket open); empty when none came in time.
    std::string groupHash(std::string const& from, std::chrono::milliseconds timeout = 10s) {
        std::string hash;
        tqtest::waitFor(
            [&] {
                for (auto const& [sender, datagram] : drain()) {
                    if (sender != from)
                        continue;
                    const TqJsonObject message = TqJsonDocument::fromJson(datagram).root().toObject();
                    if (message["type"].toString() == "mesh-v2-offline-announce")
                        hash = message["groupHash"].toString().toStdString();
                }
                return hash.size() == 64;
            },
            timeout, 20ms);
        return hash;
    }
    void sendTo(std::string const& address, std::string const& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // OM2D frames received since the last call.
    std::size_t frames() {
        std::size_t count = 0;
        for (auto const& [sender, datagram] : drain())
            count += datagram.rfind("OM2D", 0) == 0;
        return count;
    }

private:
    // What came in, with each sender's address.
    std::vector<std::pair<std::string, std::string>> drain() {
        std::vector<std::pair<std::string, std::string>> all;
        char buffer[65536];
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        for (ssize_t n;
             (n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length)) > 0;
             length = sizeof sender) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
            all.emplace_back(text, std::string(buffer, std::size_t(n)));
        }
        return all;
    }
    int fd_ = -1;
};

// The negotiate datagram that carries `control`.
std::string negotiateDatagram(std::string const& groupHash, SessionControlMessage const& control) {
    OfflineNegotiateMessage message;
    message.groupHash = TqString(groupHash);
    message.control = control;
    return TqJsonDocument(message.toJson()).toJson(TqJsonDocument::Compact).toStdString();
}

// Each attack of a keyless host on the LAN beside its control run, identical but for the forged
// datagram (the parameter: true sends it).
class OfflineMeshForgeryTest : public OfflineMeshTest, public ::testing::WithParamInterface<bool> {
protected:
    // The attacker's namespace on `lan`, with its socket open and the group's hash learnt from the
    // announcements of `victim`.
    bool addAttacker(Netns& lan, std::string const& bridge, std::string const& lanIp, Device const& victim,
                     LanHost& host, std::string& groupHash) {
        Device* m = addDevice(lanIp.substr(lanIp.rfind('.') + 1) + "m", "10.66.0.99");
        if (!m || !plug(*m, lan, bridge, "lan0", lanIp, true) || !on(m->ns, [&] { return host.open(); }))
            return false;
        attacker = m;
        groupHash = host.groupHash(victim.lanIp);
        return groupHash.size() == 64;
    }
    // Sends from the attacker's namespace, its neighbour resolved first so that nothing waits in the
    // address resolution queue.
    bool forge(LanHost& host, std::string const& to, std::string const& datagram) {
        return on(attacker->ns, [&] {
            tqtest::runCommand({"ping", "-n", "-q", "-c", "1", "-W", "2", to}, {}, 10s);
            host.sendTo(to, datagram);
            return true;
        });
    }
    // A session-ready in `from`'s name for a session nobody holds: it needs no key at all.
    static SessionControlMessage forgedReady(Device const& from, Device const& to) {
        SessionControlMessage ready;
        ready.action = ControlAction::SessionReady;
        ready.sourceClientId = TqString(from.id);
        ready.targetClientId = TqString(to.id);
        ready.sessionId = OrvexMeshSessionPolicy::randomSessionId();
        ready.keyVersion = 1;
        return ready;
    }
    // The device's signed offline bundle, as its cache file keeps it.
    static TqJsonObject ownBundle(Device const& device) {
        for (auto const& entry : std::filesystem::recursive_directory_iterator(device.world->path()))
            if (entry.path().filename() == "mesh-offline-cache.json") {
                const TqJsonObject root =
                    TqJsonDocument::fromJson(tqtest::readText(entry.path().string())).root().toObject();
                return root["localAssignmentsByHotspot"].toObject()["hs-1"].toObject()["offlineBundle"].toObject();
            }
        return TqJsonObject();
    }
    Device* attacker = nullptr;
};

// A and C reach each other only through B; the attacker sits on A's LAN and sends datagrams in C's
// name. An address from an unauthenticated datagram must move no session: A's frames for C keep
// going through B, none reach the attacker.
TEST_P(OfflineMeshForgeryTest, ANegotiateOrGossipInARelayedPeersNameMovesNoTraffic) {
    const Bridges net = twoBridges("fr", 5, 6, 50);
    ASSERT_TRUE(net.lan1);
    Device *a = net.a, *b = net.b, *c = net.c;
    ASSERT_NO_FATAL_FAILURE(startAndCachePeers({a, b, c}));
    ASSERT_TRUE(server->down());
    ASSERT_TRUE(pings(*a, b->overlayIp, 30s));
    ASSERT_TRUE(pings(*c, b->overlayIp));
    ASSERT_TRUE(pings(*a, c->overlayIp));

    LanHost host;
    std::string groupHash;
    ASSERT_TRUE(addAttacker(*net.lan1, "br-frone", "10.97.5.19", *a, host, groupHash));
    // One datagram at a time: a negotiate in C's name, then a copy of C's signed bundle as the
    // attacker's own gossip (a bundle is long-lived and passes from device to device).
    TqJsonObject gossip;
    gossip["type"] = TqJsonValue(TqString("mesh-v2-offline-gossip"));
    gossip["groupHash"] = TqJsonValue(TqString(groupHash));
    gossip["sourceBundle"] = TqJsonValue(ownBundle(*c));
    gossip["peers"] = TqJsonValue(TqJsonArray());
    gossip["hopLimit"] = TqJsonValue(1);
    const std::string forged[] = {negotiateDatagram(groupHash, forgedReady(*c, *a)),
                                  TqJsonDocument(gossip).toJson(TqJsonDocument::Compact).toStdString()};
    for (std::string const& datagram : forged) {
        if (GetParam()) {
            ASSERT_TRUE(forge(host, a->lanIp, datagram));
        }
        // The session had carried both ways within a second; a path taken down shows in a few.
        EXPECT_TRUE(pings(*a, c->overlayIp, 6s)) << datagram;
        EXPECT_TRUE(pings(*c, a->overlayIp, 6s)) << datagram;
        EXPECT_EQ(host.frames(), 0u) << datagram;
    }
}

// The server is back and A lingers: its offline session with B keeps the offline socket open, while
// its session with C runs through the server. One negotiate in C's name from the attacker must not
// take that session onto the LAN.
TEST_P(OfflineMeshForgeryTest, ANegotiateWhileLingeringLeavesAServerCarriedSessionAlone) {
    const Bridge net = oneBridge("br-fling", 8, {{"fga", 71, 11}, {"fgb", 72, 12}, {"fgc", 73, 13}});
    ASSERT_TRUE(net.lan);
    Netns* lan = net.lan;
    Device *a = net.devices[0], *b = net.devices[1], *c = net.devices[2];
    ASSERT_NO_FATAL_FAILURE(startAndCachePeers({a, b, c}));
    ASSERT_TRUE(server->down());
    ASSERT_TRUE(pings(*a, b->overlayIp, 30s));

    // The attacker learns the group's hash while A is still offline.
    LanHost host;
    std::string groupHash;
    ASSERT_TRUE(addAttacker(*lan, "br-fling", "10.97.8.19", *a, host, groupHash));

    ASSERT_TRUE(server->up());
    ASSERT_TRUE(tqtest::waitFor([&] { return welcomed() >= 6; }, 30s)) << server->errors();
    ASSERT_TRUE(server->pushPeers("hs-1")) << server->errors();
    ASSERT_TRUE(pings(*a, c->overlayIp));
    if (GetParam()) {
        ASSERT_TRUE(forge(host, a->lanIp, negotiateDatagram(groupHash, forgedReady(*c, *a))));
    }
    EXPECT_TRUE(pings(*a, c->overlayIp, 6s));
    EXPECT_TRUE(pings(*c, a->overlayIp, 6s));
    EXPECT_EQ(host.frames(), 0u);
}

// The attacker sends A one open in B's name with the smallest session id there is and a fresh
// ephemeral key, before A and B have a session. B's own opens must still get through: an answer to
// an open that never completed takes no part in the tie-break of simultaneous opens.
TEST_P(OfflineMeshForgeryTest, AnOpenInAPeersNameLocksNobodyOut) {
    const Bridge net = oneBridge("br-flock", 7, {{"fla", 61, 11}, {"flb", 62, 12}});
    ASSERT_TRUE(net.lan);
    Netns* lan = net.lan;
    Device *a = net.devices[0], *b = net.devices[1];
    ASSERT_NO_FATAL_FAILURE(startAndCachePeers({a, b}));
    ASSERT_TRUE(server->down());

    // The attacker hears A's announcements once A is offline, and strikes before any session.
    LanHost host;
    std::string groupHash;
    ASSERT_TRUE(addAttacker(*lan, "br-flock", "10.97.7.19", *a, host, groupHash));
    if (GetParam()) {
        OrvexMeshKeyPair ephemeral;
        ASSERT_TRUE(OrvexMeshCrypto::generateX25519KeyPair(ephemeral));
        SessionControlMessage open;
        open.action = ControlAction::SessionOpen;
        open.sourceClientId = TqString(b->id);
        open.targetClientId = TqString(a->id);
        open.sessionId = TqString("00000000000000000000000000000000");
        open.ephemeralPubKey = ephemeral.publicKey;
        open.keyVersion = 1;
        ASSERT_TRUE(forge(host, a->lanIp, negotiateDatagram(groupHash, open)));
    }
    // B starts the session; A answers it (its own first packet for B is only the echo reply).
    EXPECT_TRUE(pings(*b, a->overlayIp, 8s));
    stop(*a);
    EXPECT_EQ(a->log().find("Mesh V2 replaced unfinished handshake with peer flb") != std::string::npos, GetParam())
        << a->log();
}

INSTANTIATE_TEST_SUITE_P(Lan, OfflineMeshForgeryTest, ::testing::Values(false, true),
                         [](::testing::TestParamInfo<bool> const& info) { return info.param ? "Forged" : "Control"; });

// A host of the LAN captures the gossip B answers its announcement with and replays it to A by the
// hundred a second while A pings B; A caches a thousand more peers of the hotspot, so whatever a
// gossip makes A redo for the whole list shows. A keeps carrying the pings as in the run before
// without the replay, and its cache is left as it was.
TEST_F(OfflineMeshTest, AReplayedGossipLeavesTheAgentCarryingItsPackets) {
    // rep-m is the replaying host: no agent, a socket.
    const Bridge net = oneBridge("br-rep", 4, {{"rep-a", 41, 11}, {"rep-b", 42, 12}, {"rep-m", 49, 19}});
    ASSERT_TRUE(net.lan);
    Device *a = net.devices[0], *b = net.devices[1], *m = net.devices[2];
    ASSERT_NO_FATAL_FAILURE(startAndCachePeers({a, b}, 1000));
    const std::string groupHash = offlineAndPinging(*a, *b);
    ASSERT_FALSE(groupHash.empty());

    // The capture: B answers an announcement with its gossip.
    int s = -1;
    std::string captured;
    const auto sendTo = [&](const char* address, std::string const& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        ::inet_pton(AF_INET, address, &to.sin_addr);
        (void)::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    ASSERT_TRUE(on(m->ns, [&] {
        s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s < 0)
            return false;
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_port = htons(kPort);
        ::bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self);
        const std::string announce = "{\"type\":\"mesh-v2-offline-announce\",\"groupHash\":\"" + groupHash +
                                     "\",\"nonce\":\"00112233445566778899aabb\"}";
        int round = 0;
        return tqtest::waitFor(
            [&] {
                if (round++ % 20 == 0)
                    sendTo("10.97.4.12", announce);
                char buffer[65536];
                const ssize_t got = ::recv(s, buffer, sizeof buffer, 0);
                if (got > 0 &&
                    std::string(buffer, std::size_t(got)).find("mesh-v2-offline-gossip") != std::string::npos)
                    captured.assign(buffer, std::size_t(got));
                return !captured.empty();
            },
            10s, 50ms);
    })) << "no gossip came back";
    ASSERT_NE(captured.find("rep-b"), std::string::npos) << captured;

    // The control run, then the same with the replay running meanwhile.
    const std::string cacheBefore = cacheText(*a);
    ASSERT_NE(cacheBefore.find("extra-999"), std::string::npos);
    const PingRun control = pingRun(*a, b->overlayIp, 20);
    EXPECT_GE(control.received, 19) << logs();

    std::atomic<bool> replaying{true};
    std::atomic<long> replayed{0};
    std::thread replay([&] {
        tqtest::runOn(
            *m->ns.loop,
            [&] {
                while (replaying.load()) {
                    sendTo("10.97.4.11", captured);
                    ++replayed;
                    ::usleep(1000);
                }
            },
            120s);
    });
    const PingRun attacked = pingRun(*a, b->overlayIp, 20);
    replaying = false;
    replay.join();
    ::close(s);
    // Two seconds of pings: hundreds a second even when the machine is busy.
    EXPECT_GE(replayed.load(), 200);
    EXPECT_GE(attacked.received, 19) << "control: " << control.received << " in " << control.maxMs << " ms at most";
    EXPECT_LT(attacked.maxMs, std::max(250.0, 10 * control.maxMs)) << "control: " << control.maxMs << " ms at most";
    EXPECT_EQ(cacheText(*a), cacheBefore);
    EXPECT_TRUE(pings(*b, a->overlayIp));
    for (Device* d : {a, b}) {
        stop(*d);
        const std::string log = d->log();
        EXPECT_NE(log.find("Mesh offline discovery enabled for hotspot hs-1"), std::string::npos) << log;
    }
}

} // namespace
