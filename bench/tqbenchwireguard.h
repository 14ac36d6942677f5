#pragma once

// wireguard-go daemons in named network namespaces, configured with `wg`: the baseline of the agent's
// tunnel and footprint figures. The Debian packages "wireguard-go" and "wireguard-tools" are
// installed by scripts/bench only.

#include "tqbenchchild.h"
#include "tqbenchnetns.h"

#include "support/tqtempdir.h"
#include "support/tqwaitfor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace tqbench {

class WireguardGo {
public:
    struct Node {
        std::string ns;            // its network namespace
        std::string device;        // its interface; the control sockets' directory is host-wide, so unique
        std::string lanAddress;    // where its peers reach it (UDP port 51820)
        std::string tunnelAddress; // its address inside the tunnel (a /24)
    };

    static bool available() {
        return ::geteuid() == 0 && ::access("/usr/bin/wireguard-go", X_OK) == 0 && ::access("/usr/bin/wg", X_OK) == 0;
    }

    // One daemon per node, each with a key pair of its own; failure() says what did not start.
    explicit WireguardGo(std::vector<Node> nodes) : nodes_(std::move(nodes)) {
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            const std::string key = keyPath_(i);
            if (!command({"/bin/sh", "-c", "umask 077; wg genkey > " + key + ".key && wg pubkey < " + key + ".key > " +
                                               key + ".pub"})
                     .succeeded())
                failure_ = "wg genkey failed";
            pids_.push_back(startQuiet({"ip", "netns", "exec", nodes_[i].ns, "wireguard-go", "-f", nodes_[i].device},
                                       {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "LOG_LEVEL=error"}));
        }
    }
    ~WireguardGo() {
        for (const pid_t pid : pids_)
            stopProcess(pid, std::chrono::seconds(5));
    }
    WireguardGo(WireguardGo const&) = delete;
    WireguardGo& operator=(WireguardGo const&) = delete;

    // Node `i` listens on 51820 with its address and `mtu` on its interface, and reaches the nodes
    // `peers` at their LAN addresses, each allowed its own tunnel address. False (failure() says
    // why) when something did not take.
    bool configure(std::size_t i, std::vector<std::size_t> const& peers, int mtu) {
        if (!failure_.empty())
            return false;
        Node const& node = nodes_[i];
        const std::string sock = "/var/run/wireguard/" + node.device + ".sock";
        struct stat info {};
        if (!tqtest::waitFor([&] { return ::stat(sock.c_str(), &info) == 0; }, std::chrono::seconds(20))) {
            failure_ = "wireguard-go did not start";
            return false;
        }
        std::vector<std::string> set = {"wg", "set", node.device, "listen-port", "51820", "private-key", keyPath_(i) + ".key"};
        for (const std::size_t p : peers) {
            std::ifstream in(keyPath_(p) + ".pub");
            std::string publicKey;
            in >> publicKey;
            set.insert(set.end(), {"peer", publicKey, "endpoint", nodes_[p].lanAddress + ":51820", "allowed-ips",
                                   nodes_[p].tunnelAddress + "/32"});
        }
        if (!inNetns(node.ns, set).succeeded() ||
            !command({"ip", "-n", node.ns, "addr", "add", node.tunnelAddress + "/24", "dev", node.device}).succeeded() ||
            !command({"ip", "-n", node.ns, "link", "set", node.device, "mtu", std::to_string(mtu), "up"}).succeeded()) {
            failure_ = "wg could not configure the interface";
            return false;
        }
        return true;
    }

    std::string const& failure() const { return failure_; }
    pid_t pid(std::size_t i) const { return pids_[i]; }
    std::vector<pid_t> const& pids() const { return pids_; }

private:
    std::string keyPath_(std::size_t i) const { return keys_.path().string() + "/" + std::to_string(i); }

    tqtest::TempDir keys_;
    std::vector<Node> nodes_;
    std::vector<pid_t> pids_;
    std::string failure_;
};

} // namespace tqbench
