#pragma once

// Named network namespaces (`ip netns`) for the benchmarks that run programs and their baselines in
// them: commands inside one, ping across them, and a LAN of several namespaces on one bridge. Root
// and iproute2 are needed; every namespace made here is removed with its owner.

#include "support/tqchildprocess.h"
#include "support/tqwaitfor.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tqbench {

inline tqtest::ChildResult command(std::vector<std::string> const& argv,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return tqtest::runCommand(argv, {}, timeout);
}

// argv run inside the namespace `ns`.
inline tqtest::ChildResult inNetns(std::string const& ns, std::vector<std::string> argv,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return command(argv, timeout);
}

// The average RTT in milliseconds of `count` pings 20 ms apart from `ns` to `target`; 0 when the
// output has none.
inline double pingAverageMs(std::string const& ns, std::string const& target, int count = 50) {
    const tqtest::ChildResult result =
        inNetns(ns, {"ping", "-n", "-q", "-c", std::to_string(count), "-i", "0.02", "-W", "2", target});
    // rtt min/avg/max/mdev = 0.041/0.052/0.081/0.010 ms
    const std::size_t at = result.out.find(" = ");
    if (at == std::string::npos)
        return 0;
    const std::size_t slash = result.out.find('/', at);
    return slash == std::string::npos ? 0 : std::atof(result.out.c_str() + slash + 1);
}

// Whether a ping from `ns` to `target` is answered within `timeout` (one ping a second until then;
// a tunnel may still be setting up its session).
inline bool answersPing(std::string const& ns, std::string const& target, std::chrono::milliseconds timeout) {
    return tqtest::waitFor(
        [&] {
            return inNetns(ns, {"ping", "-n", "-q", "-c", "1", "-W", "1", target}, std::chrono::seconds(10))
                .succeeded();
        },
        timeout, std::chrono::milliseconds(10));
}

// A LAN: a bridge in a namespace of its own ("<prefix>h<pid>", the hub, holding `hubAddress`/24) and
// one namespace per member ("<prefix><i><pid>") plugged into it by a veth pair, its end "lan0" with
// the member's address (/24). IPv6 is off in all of them, so nothing but what a benchmark sends moves.
class BridgedLan {
public:
    BridgedLan(std::string const& prefix, std::string const& hubAddress, std::vector<std::string> const& addresses)
        : hubAddress_(hubAddress), addresses_(addresses) {
        const std::string tag = std::to_string(::getpid());
        hub_ = prefix + "h" + tag;
        for (std::size_t i = 0; i < addresses.size(); ++i)
            members_.push_back(prefix + std::to_string(i) + tag);
        ok_ = ::geteuid() == 0 && make_(hub_) &&
              command({"ip", "-n", hub_, "link", "add", "br0", "type", "bridge"}).succeeded() &&
              command({"ip", "-n", hub_, "addr", "add", hubAddress + "/24", "dev", "br0"}).succeeded() &&
              command({"ip", "-n", hub_, "link", "set", "br0", "up"}).succeeded();
        for (std::size_t i = 0; ok_ && i < members_.size(); ++i) {
            const std::string& ns = members_[i];
            const std::string port = "port" + std::to_string(i);
            ok_ = make_(ns) &&
                  command({"ip", "link", "add", "lan0", "netns", ns, "type", "veth", "peer", "name", port, "netns", hub_})
                      .succeeded() &&
                  command({"ip", "-n", hub_, "link", "set", port, "master", "br0", "up"}).succeeded() &&
                  command({"ip", "-n", ns, "addr", "add", addresses[i] + "/24", "dev", "lan0"}).succeeded() &&
                  command({"ip", "-n", ns, "link", "set", "lan0", "up"}).succeeded();
        }
    }
    ~BridgedLan() {
        for (std::string const& ns : made_)
            command({"ip", "netns", "del", ns});
    }
    BridgedLan(BridgedLan const&) = delete;
    BridgedLan& operator=(BridgedLan const&) = delete;

    bool ok() const { return ok_; }
    std::string const& hub() const { return hub_; }
    std::string const& hubAddress() const { return hubAddress_; }
    std::string const& member(std::size_t i) const { return members_[i]; }
    std::string const& address(std::size_t i) const { return addresses_[i]; }
    std::size_t size() const { return members_.size(); }

private:
    // A namespace with lo up and IPv6 off (also for the interfaces moved into it later).
    bool make_(std::string const& ns) {
        if (!command({"ip", "netns", "add", ns}).succeeded())
            return false;
        made_.push_back(ns);
        return command({"ip", "-n", ns, "link", "set", "lo", "up"}).succeeded() &&
               inNetns(ns, {"sh", "-c",
                            "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6 && "
                            "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6"})
                   .succeeded();
    }

    std::string hub_;
    std::string hubAddress_;
    std::vector<std::string> addresses_;
    std::vector<std::string> members_;
    std::vector<std::string> made_;
    bool ok_ = false;
};

} // namespace tqbench
