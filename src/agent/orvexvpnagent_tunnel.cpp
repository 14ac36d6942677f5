#include "agent/orvexvpnagent.h"

#include "core/loop/tqatomicthread.h"
#include "core/threads/tqrunnable.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <utility>

void OrvexVpnAgent::enqueueBlockingTunTask_(TqString const& name, std::function<void()> task) {
    if (shuttingDown_.load(std::memory_order_acquire))
        return;
    // The wrapper reads the agent's flags on the worker: the destructor sets shuttingDown_ and then
    // waits for the worker, so the agent outlives every wrapper that reads them.
    auto* runnable =
        new TqCallableRunnable<std::function<void()>>(std::function<void()>([this, name, body = std::move(task)] {
            // Running is announced before shutdown is checked, and the destructor sets the flag before
            // it looks at running (both sequentially consistent): either this body is skipped or the
            // destructor sees it and waits for its end.
            tunTaskRunning_.store(true);
            struct Done {
                std::atomic<bool>& running;
                ~Done() {
                    running.store(false);
                    running.notify_all();
                }
            } done{tunTaskRunning_};
            if (shuttingDown_.load())
                return;
            postLogAsync_("Async task started: " + name);
            body();
            postLogAsync_("Async task finished: " + name);
        }));
    tunWorkerPool_->start(runnable, 0);
}

void OrvexVpnAgent::postToObjectThread_(std::function<void()> callable) {
    if (!callable)
        return;
    tq::atomic::Thread* target = thread();
    if (target && !tq::atomic::Thread::isLive(target))
        target = nullptr;
    if (target && target != tq::atomic::Thread::currentThread()) {
        target->postTask([alive = agentAlive_, callable = std::move(callable)] {
            if (alive->load(std::memory_order_acquire))
                callable();
        });
        return;
    }
    if (agentAlive_->load(std::memory_order_acquire))
        callable();
}

void OrvexVpnAgent::closeTunBlocking_() {
    if (networkConfigurator_)
        networkConfigurator_->teardown();
    tun_->close();
    externalTunFdMode_ = false;
}

bool OrvexVpnAgent::createTun() {
    bool expected = false;
    if (!tunCreateQueued_.compare_exchange_strong(expected, true)) {
        log_("TUN creation already queued - skipping duplicate create request");
        return true;
    }
    if (tunTransition_.load()) {
        log_("TUN transition already in progress - skipping duplicate create request");
        tunCreateQueued_.store(false);
        return true;
    }
    TqString address = tunIp_.trimmed();
    int prefix = tunMask_;
    int mtu = tunMtu_;
    const bool serverAssigned = tunUseServerAssignedNetwork_ && !assignedIp_.trimmed().isEmpty();
    if (serverAssigned) {
        address = assignedIp_.trimmed();
        if (assignedPrefix_ > 0)
            prefix = assignedPrefix_;
        if (assignedMtu_ > 0)
            mtu = assignedMtu_;
    }
    if (address.isEmpty()) {
        log_("ERROR: TUN address is empty");
        tunStateSignal_.publish(false, TqString("FAILED"));
        tunCreateQueued_.store(false);
        return false;
    }
    openTunWithAddress_(address, prefix, mtu, serverAssigned);
    return true;
}

bool OrvexVpnAgent::openTunWithAddress_(TqString const& address, int prefix, int mtu, bool serverAssigned) {
    const std::uint64_t generation = ++tunOperationGeneration_;
    tunTransition_.store(true);
    refreshSystemSleepState_();
    tunStateSignal_.publish(false, TqString("OPENING"));
    // Everything the task needs is copied here: the members it came from belong to this thread.
    const TqString adapter = tunAdapterName_;
    const TqString gateway = assignedGateway_;
    const TqString dns = tunDns_;
    const TqString url = wsUrl_;
    const int metric = tunMetric_;
    const int maxQueue = perfMaxPacketQueue_;
    const bool fullTunnel = vpnFullMode_;
    enqueueBlockingTunTask_("open-tun", [=, this] {
        closeTunBlocking_();
        tun_->setMtu(std::clamp(mtu, 576, 9000));
        if (maxQueue > 0)
            tun_->setMaxPacketQueue(static_cast<std::uint64_t>(maxQueue));
        bool ok = tun_->open(adapter, address, prefix);
        if (!ok) {
            postLogAsync_("ERROR: Failed to create TUN interface");
        } else if (networkConfigurator_) {
            if (!networkConfigurator_->applyAssignedOverlay(tun_->interfaceName(), address, prefix,
                                                            std::clamp(mtu, 576, 9000), gateway, dns)) {
                postLogAsync_("ERROR: Failed to apply TUN overlay configuration");
                ok = false;
            } else if (!networkConfigurator_->installOverlayRoutes()) {
                postLogAsync_("ERROR: Failed to install overlay routes");
                ok = false;
            } else if (fullTunnel && !networkConfigurator_->installFullTunnel(extractServerIpFromUrl_(url), metric)) {
                postLogAsync_("ERROR: Full VPN route setup failed; TUN closed to prevent overlay-only full tunnel");
                ok = false;
            }
            if (!ok)
                closeTunBlocking_();
        }
        const TqString interfaceName = tun_->interfaceName();
        postToObjectThread_([this, generation, ok, interfaceName, address, prefix, serverAssigned] {
            if (generation != tunOperationGeneration_.load())
                return;
            tunCreateQueued_.store(false);
            tunTransition_.store(false);
            refreshSystemSleepState_();
            if (ok) {
                const TqString status =
                    "UP  " + address + "/" + TqString::number(prefix) + (serverAssigned ? " [SERVER]" : "");
                log_("TUN interface " + status + " on " + interfaceName);
                tunStateSignal_.publish(true, status);
            } else {
                tunStateSignal_.publish(false, TqString("FAILED"));
            }
            sendClientState_();
        });
    });
    return true;
}

bool OrvexVpnAgent::closeTun() {
    const std::uint64_t generation = ++tunOperationGeneration_;
    tunCreateQueued_.store(false);
    tunTransition_.store(true);
    refreshSystemSleepState_();
    tunStateSignal_.publish(false, TqString("CLOSING"));
    enqueueBlockingTunTask_("close-tun", [this, generation] {
        const bool wasOpen = tun_->isOpen();
        closeTunBlocking_();
        postToObjectThread_([this, generation, wasOpen] {
            if (generation != tunOperationGeneration_.load())
                return;
            tunTransition_.store(false);
            refreshSystemSleepState_();
            if (wasOpen)
                log_("TUN interface closed");
            tunStateSignal_.publish(false, TqString("closed"));
            sendClientState_();
        });
    });
    return true;
}

bool OrvexVpnAgent::installVpnRoutes_() {
    if (!networkConfigurator_) {
        log_("ERROR: Network configurator unavailable");
        return false;
    }
    const std::uint64_t generation = tunOperationGeneration_.load();
    const TqString url = wsUrl_;
    const int metric = tunMetric_;
    // The task may close the device; the packet path keeps off it until the result is back.
    tunTransition_.store(true);
    enqueueBlockingTunTask_("install-full-tunnel", [this, generation, url, metric] {
        const bool ok = networkConfigurator_->installFullTunnel(extractServerIpFromUrl_(url), metric);
        if (!ok) {
            postLogAsync_("ERROR: Full VPN route setup failed; TUN closed to prevent overlay-only full tunnel");
            closeTunBlocking_();
        }
        postToObjectThread_([this, generation, ok] {
            if (generation != tunOperationGeneration_.load())
                return;
            tunTransition_.store(false);
            refreshSystemSleepState_();
            if (!ok)
                tunStateSignal_.publish(false, TqString("FAILED"));
        });
    });
    return true;
}

void OrvexVpnAgent::removeVpnRoutes_() {
    if (!networkConfigurator_) {
        log_("ERROR: Network configurator unavailable");
        return;
    }
    enqueueBlockingTunTask_("remove-full-tunnel", [this] { networkConfigurator_->removeFullTunnel(); });
}

bool OrvexVpnAgent::attachTunFileDescriptor(int descriptor, TqString const& address, int prefix, int mtu,
                                            bool takeOwnership) {
    // The descriptor's watch must live on the worker, like a device the agent opened itself.
    const std::uint64_t generation = ++tunOperationGeneration_;
    tunTransition_.store(true);
    const TqString adapter = tunAdapterName_;
    enqueueBlockingTunTask_("attach-tun", [=, this] {
        closeTunBlocking_();
        tun_->setMtu(std::clamp(mtu, 576, 9000));
        const bool ok = tun_->openFromFileDescriptor(descriptor, adapter, address, prefix, takeOwnership);
        if (ok)
            externalTunFdMode_ = true;
        postToObjectThread_([this, generation, ok, address, prefix] {
            if (generation != tunOperationGeneration_.load())
                return;
            tunTransition_.store(false);
            refreshSystemSleepState_();
            tunStateSignal_.publish(ok, ok ? "UP  " + address + "/" + TqString::number(prefix) + " [ANDROID]"
                                           : TqString("FAILED"));
        });
    });
    return true;
}

bool OrvexVpnAgent::startWithTunFileDescriptor(int, TqString const&, int, int, bool) {
    return false;
}

int OrvexVpnAgent::effectiveTunMtu_() const {
    return tunMtu_;
}

TqString OrvexVpnAgent::currentVpnIp_() const {
    return TqString();
}

TqString OrvexVpnAgent::extractWsServerHost_() const {
    return TqString();
}

TqString OrvexVpnAgent::extractWsServerIp_() const {
    return extractServerIpFromUrl_(wsUrl_);
}

TqString OrvexVpnAgent::extractServerIpFromUrl_(TqString const& url) {
    const std::string text = url.trimmed().toStdString();
    if (text.empty())
        return TqString();
    std::size_t start = text.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    const std::size_t end = text.find_first_of(":/", start);
    const std::string host = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (host.empty() || host == "127.0.0.1" || host == "localhost")
        return TqString();
    in_addr literal{};
    if (::inet_pton(AF_INET, host.c_str(), &literal) == 1)
        return TqString(host);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return TqString();
    char buffer[INET_ADDRSTRLEN] = {};
    TqString result;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, buffer, sizeof buffer)) {
            result = TqString(buffer);
            break;
        }
    }
    ::freeaddrinfo(found);
    return result;
}
