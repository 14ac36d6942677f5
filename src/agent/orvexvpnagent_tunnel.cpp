/*
 * Opens, adopts and closes the overlay TUN device and its routes. The open, close and route steps
 * run as tasks on the tunnel worker pool, and the agent's own thread keeps the published state.
 * Each operation bumps tunOperationGeneration_, sets tunTransition_, queues its task through
 * enqueueBlockingTunTask_ and reports back through postToObjectThread_. A report whose generation
 * is no longer current is dropped, so only the latest operation settles the state.
 * tunCreateQueued_ holds off duplicate creates until a result lands, and on the
 * platform-descriptor path the caller blocks until the worker has adopted or refused the
 * descriptor.
 */
#include "agent/orvexvpnagent.h"

#include "core/loop/tqatomicthread.h"
#include "core/threads/tqrunnable.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

// Queues a body on the tunnel worker pool with priority 0. Nothing is queued once shutdown has
// begun; the moved task is then destroyed at return, which matters to attachTunFileDescriptor's
// guard. The wrapper posts log lines before and after the body.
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
            // The guard clears tunTaskRunning_ and wakes its waiters, among them the destructor's
            // wait(true). It does so on every exit: the early shutdown return, a normal end, or an
            // exception leaving body.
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

// Runs callable on the agent's thread. It is posted when the caller is on another live thread, and
// called directly when the caller is already on it or when that thread is absent or no longer
// live. Either way it runs only while agentAlive_ is true, and the destructor clears that flag
// last.
void OrvexVpnAgent::postToObjectThread_(std::function<void()> callable) {
    if (!callable)
        return;
    tq::atomic::Thread* target = thread();
    if (target && !tq::atomic::Thread::isLive(target))
        target = nullptr;
    if (target && target != tq::atomic::Thread::currentThread()) {
        // The task holds its own copy of the agentAlive_ handle, so the check stays valid after
        // the agent is gone; callable, and with it any captured this, is reached only when the
        // flag is still true.
        target->postTask([alive = agentAlive_, callable = std::move(callable)] {
            if (alive->load(std::memory_order_acquire))
                callable();
        });
        return;
    }
    if (agentAlive_->load(std::memory_order_acquire))
        callable();
}

// Blocking. The configurator's teardown runs before the device closes. Clearing external
// descriptor mode sends the next open through the normal path and not the platform-descriptor
// branch.
void OrvexVpnAgent::closeTunBlocking_() {
    if (networkConfigurator_)
        networkConfigurator_->teardown();
    tun_->close();
    externalTunFdMode_ = false;
}

namespace {

// Any prefix outside 1..32 falls back to 24: 0 becomes 24, 33 becomes 24, and 16 stays 16.
int validPrefix(int prefix) {
    return prefix < 1 || prefix > 32 ? 24 : prefix;
}

// "perf/max_packet_queue" as the device's limit: the value sign-extended and read unsigned, so a
// negative one sets no practical limit; 0 becomes 1 in the device.
std::uint64_t queueLimitFrom(int configured) {
    // For example, -1 becomes 18446744073709551615, while 500 stays 500.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(configured));
}

} // namespace

// Uses the server-assigned address and prefix when that mode is on and an address has been
// assigned; otherwise it uses the configured ones. It returns true when the open is queued, when a
// duplicate is skipped or when the device already matches. It returns false only when the open is
// refused before any task is queued.
bool OrvexVpnAgent::createTun() {
    TqString address = tunIp_.trimmed();
    int prefix = tunMask_;
    bool serverAssigned = false;
    if (tunUseServerAssignedNetwork_ && !assignedIp_.trimmed().isEmpty()) {
        address = assignedIp_.trimmed();
        prefix = assignedPrefix_;
        serverAssigned = true;
    }
    prefix = validPrefix(prefix);
    const TqString adapter = tunAdapterName_.isEmpty() ? TqString("TqVPN") : tunAdapterName_;

    bool expected = false;
    // The compare-exchange claims the queued flag. Every early exit below clears it again, while a
    // queued open leaves it set until the worker's report clears it.
    if (!tunCreateQueued_.compare_exchange_strong(expected, true)) {
        log_("TUN creation already queued - skipping duplicate create request");
        return true;
    }
    if (tunTransition_.load()) {
        log_("TUN transition already in progress - skipping duplicate create request");
        tunCreateQueued_.store(false);
        return true;
    }
    // No operation is in flight (the transition flag is clear), so the worker leaves the device's
    // name, address and prefix alone while they are read here.
    if (tun_->isOpen() && tun_->adapterName() == adapter && tun_->ipAddress() == address &&
        tun_->prefixLength() == prefix) {
        log_("TUN interface already matches requested overlay - keeping existing adapter");
        tunStateSignal_.publish(true, "UP  " + address + "/" + TqString::number(prefix) +
                                          (serverAssigned ? " [SERVER]" : ""));
        sendClientState_();
        tunCreateQueued_.store(false);
        return true;
    }
    // A true result means only that the task was queued; the outcome arrives later as a published
    // state.
    if (openTunWithAddress_(address, prefix, effectiveTunMtu_(), serverAssigned))
        return true;
    tunCreateQueued_.store(false);
    return false;
}

// Every value the worker needs (adapter, gateway, DNS, metric, queue limit, URL, status text) is
// captured on this thread, so the task reads no agent settings. The gateway is passed only for a
// server-assigned network. The method returns true once the task is queued and false only on an
// empty address or a missing external descriptor.
bool OrvexVpnAgent::openTunWithAddress_(TqString const& requestedAddress, int requestedPrefix, int mtu,
                                        bool serverAssigned) {
    const TqString address = requestedAddress.trimmed();
    if (address.isEmpty()) {
        log_("ERROR: TUN address is empty");
        tunStateSignal_.publish(false, TqString("FAILED"));
        tunCreateQueued_.store(false);
        return false;
    }
    const int prefix = validPrefix(requestedPrefix);
    const TqString adapter = tunAdapterName_.isEmpty() ? TqString("TqVPN") : tunAdapterName_;
    const TqString gateway = serverAssigned ? assignedGateway_ : TqString();
    const bool fullMode = vpnFullMode_;
    // The server's address may need a name lookup: the worker does it, never this thread.
    const TqString serverUrl = fullMode ? wsUrl_ : TqString();
    const TqString status = "UP  " + address + "/" + TqString::number(prefix) + (serverAssigned ? " [SERVER]" : "") +
                            (fullMode ? " [FULL VPN]" : "");
    // fetch_add returns the old value, so adding 1 gives this operation's number. For example, if
    // the counter was 7, this open is 8; a later closeTun moves it to 9, and this open's report is
    // then ignored.
    const std::uint64_t generation = tunOperationGeneration_.fetch_add(1) + 1;

    // In external descriptor mode the platform owns the device, so a request is only acknowledged
    // when a device is already open.
    if (externalTunFdMode_.load()) {
        // The platform's descriptor stays: nothing is opened in its place.
        if (tun_->isOpen()) {
            log_("Keeping Android VpnService TUN fd for requested overlay " + address + "/" + TqString::number(prefix));
            tunStateSignal_.publish(true, status + " [ANDROID]");
            sendClientState_();
            tunCreateQueued_.store(false);
            return true;
        }
        log_("ERROR: External TUN fd mode is active but no TUN is open");
        tunStateSignal_.publish(false, TqString("FAILED"));
        tunCreateQueued_.store(false);
        return false;
    }

    log_("Creating TUN " + adapter + " " + address + "/" + TqString::number(prefix) + " MTU=" + TqString::number(mtu) +
         (serverAssigned ? " [server-assigned]" : ""));
    // The transition flag is set before queuing. createTun then skips reading the device's name
    // and address while the worker changes them, and the sleep state is re-evaluated with the
    // flag.
    tunTransition_.store(true);
    refreshSystemSleepState_();
    tunStateSignal_.publish(false, TqString("OPENING"));

    const TqString dns = tunDns_;
    const int metric = tunMetric_;
    const std::uint64_t queueLimit = queueLimitFrom(perfMaxPacketQueue_);
    // The task closes whatever was open and then opens and configures. Each configuration step
    // runs only when the one before it succeeded. Any failure closes the device again, so a partly
    // configured TUN does not stay up; in full mode a failed full-tunnel install counts as a
    // failure.
    enqueueBlockingTunTask_("open-tun", [=, this] {
        closeTunBlocking_();
        // Clamps the MTU to 576..9000: 10000 becomes 9000, 500 becomes 576 and 1400 stays 1400.
        const int deviceMtu = std::clamp(mtu, 576, 9000);
        tun_->setMtu(deviceMtu);
        tun_->setMaxPacketQueue(queueLimit);
        TqString error;
        if (!tun_->open(adapter, address, prefix)) {
            error = "ERROR: Failed to create TUN interface";
        } else if (networkConfigurator_) {
            if (!networkConfigurator_->applyAssignedOverlay(tun_->interfaceName(), address, prefix, deviceMtu, gateway,
                                                            dns))
                error = "ERROR: Failed to apply TUN overlay configuration";
            else if (!networkConfigurator_->installOverlayRoutes())
                error = "ERROR: Failed to install overlay routes";
            else if (fullMode && !networkConfigurator_->installFullTunnel(extractServerIpFromUrl_(serverUrl), metric))
                error = "ERROR: Full VPN route setup failed; TUN closed to prevent overlay-only full tunnel";
        }
        const bool ok = error.isEmpty();
        if (!ok)
            closeTunBlocking_();
        // The report settles the state only if no newer operation started. A stale report
        // therefore neither clears another operation's transition and queued flags nor publishes
        // UP over a later CLOSING.
        postToObjectThread_([this, generation, ok, error, status] {
            if (generation != tunOperationGeneration_.load())
                return;
            tunCreateQueued_.store(false);
            tunTransition_.store(false);
            refreshSystemSleepState_();
            if (ok) {
                log_("TUN interface " + status);
                tunStateSignal_.publish(true, status);
            } else {
                if (!error.isEmpty())
                    log_(error);
                tunStateSignal_.publish(false, TqString("FAILED"));
            }
            sendClientState_();
        });
    });
    return true;
}

// Always returns true. Bumping the generation makes any open still in flight report to nobody, and
// clearing the queued flag lets a new create be accepted at once. The state goes CLOSING now and
// "closed" once the worker reports.
bool OrvexVpnAgent::closeTun() {
    const std::uint64_t generation = tunOperationGeneration_.fetch_add(1) + 1;
    tunCreateQueued_.store(false);
    tunTransition_.store(true);
    refreshSystemSleepState_();
    tunStateSignal_.publish(false, TqString("CLOSING"));
    enqueueBlockingTunTask_("close-tun", [this, generation] {
        // Read on the worker, so it reflects the device just before this close and not when
        // closeTun was called.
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

// Returns false when no configurator exists or no device is open, and true once the install is
// queued. The URL and metric are captured now; the name lookup and the install happen on the
// worker.
bool OrvexVpnAgent::installVpnRoutes_() {
    if (!networkConfigurator_) {
        log_("ERROR: Network configurator unavailable");
        return false;
    }
    if (!tun_->isOpen())
        return false;
    const TqString url = wsUrl_;
    const int metric = tunMetric_;
    enqueueBlockingTunTask_("install-full-tunnel", [this, url, metric] {
        if (!networkConfigurator_ || networkConfigurator_->installFullTunnel(extractServerIpFromUrl_(url), metric))
            return;
        // Without the cover of the half routes the TUN does not stay up with its overlay alone.
        const std::uint64_t generation = tunOperationGeneration_.fetch_add(1) + 1;
        // On a failed install the worker itself starts a new generation and marks the transition,
        // so any report still pending from an earlier operation is discarded. The two posts
        // bracket the blocking close with CLOSING before and FAILED after; both are skipped if yet
        // another operation starts meanwhile.
        tunCreateQueued_.store(false);
        tunTransition_.store(true);
        postToObjectThread_([this, generation] {
            if (generation != tunOperationGeneration_.load())
                return;
            refreshSystemSleepState_();
            log_("ERROR: Full VPN route setup failed; closing TUN to prevent overlay-only full tunnel");
            tunStateSignal_.publish(false, TqString("CLOSING"));
        });
        closeTunBlocking_();
        postToObjectThread_([this, generation] {
            if (generation != tunOperationGeneration_.load())
                return;
            tunTransition_.store(false);
            refreshSystemSleepState_();
            tunStateSignal_.publish(false, TqString("FAILED"));
            sendClientState_();
        });
    });
    return true;
}

// Queued without waiting and without any published state; nothing happens when no configurator is
// present.
void OrvexVpnAgent::removeVpnRoutes_() {
    enqueueBlockingTunTask_("remove-full-tunnel", [this] {
        if (networkConfigurator_)
            networkConfigurator_->removeFullTunnel();
    });
}

// Returns false on an empty address, a negative descriptor or a refused adoption. It blocks the
// caller until the worker has handled the task or the task has been dropped.
bool OrvexVpnAgent::attachTunFileDescriptor(int descriptor, TqString const& requestedAddress, int requestedPrefix,
                                            int requestedMtu, bool takeOwnership) {
    // Runs on whatever thread the platform wrapper calls from: log lines and the client state go to
    // the agent's thread; the close and the adoption run on the tunnel worker, which is the only
    // thread that touches the configurator and the device, and this call waits for them.
    const TqString address = requestedAddress.trimmed();
    if (address.isEmpty()) {
        postLogAsync_("ERROR: Android TUN address is empty");
        tunStateSignal_.publish(false, TqString("FAILED"));
        return false;
    }
    const int prefix = validPrefix(requestedPrefix);
    // An out-of-range MTU falls back to 1400 here: 100 becomes 1400 and 1500 stays 1500.
    const int mtu = requestedMtu < 576 || requestedMtu > 9000 ? 1400 : requestedMtu;
    if (descriptor < 0) {
        postLogAsync_("ERROR: Android TUN fd is invalid");
        tunStateSignal_.publish(false, TqString("FAILED"));
        return false;
    }
    const TqString name = tunAdapterName_.isEmpty() ? TqString("AndroidVpnService") : tunAdapterName_;
    const std::uint64_t queueLimit = queueLimitFrom(perfMaxPacketQueue_);
    const std::uint64_t generation = tunOperationGeneration_.fetch_add(1) + 1;
    tunCreateQueued_.store(false);
    tunTransition_.store(true);
    tunStateSignal_.publish(false, TqString("OPENING"));

    // Filled by the task; `finished` is also set when the task is dropped unrun (refused, or skipped
    // once shutdown began), because the guard goes with the task's callable either way.
    struct Handoff {
        std::mutex mutex;
        std::condition_variable changed;
        bool finished = false;
        bool adopted = false;
    };
    // The guard's destructor marks the handoff finished under the lock and wakes the waiter. The
    // task's callable owns the only remaining copy, so this fires whenever that callable is
    // destroyed: after it ran, after it was skipped for shutdown, or when it was never queued.
    struct FinishGuard {
        explicit FinishGuard(std::shared_ptr<Handoff> handoff) : state(std::move(handoff)) {}
        FinishGuard(FinishGuard const&) = delete;
        FinishGuard& operator=(FinishGuard const&) = delete;
        std::shared_ptr<Handoff> state;
        ~FinishGuard() {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->finished = true;
            state->changed.notify_all();
        }
    };
    auto handoff = std::make_shared<Handoff>();
    auto guard = std::make_shared<FinishGuard>(handoff);
    enqueueBlockingTunTask_("attach-tun", [this, guard, descriptor, name, address, prefix, mtu, queueLimit,
                                           takeOwnership] {
        closeTunBlocking_();
        tun_->setMtu(mtu);
        tun_->setMaxPacketQueue(queueLimit);
        // takeOwnership is passed to the device unchanged; the attach itself does not close the
        // descriptor on failure.
        const bool ok = tun_->openFromFileDescriptor(descriptor, name, address, prefix, takeOwnership);
        if (ok)
            externalTunFdMode_ = true;
        std::lock_guard<std::mutex> lock(guard->state->mutex);
        guard->state->adopted = ok;
    });
    // Dropping this thread's copy leaves the task as the guard's sole owner. If this copy were
    // kept, finished would never be set and the wait below would never end.
    guard.reset();
    bool adopted = false;
    {
        std::unique_lock<std::mutex> lock(handoff->mutex);
        handoff->changed.wait(lock, [&] { return handoff->finished; });
        adopted = handoff->adopted;
    }

    // On success the transition is cleared here, on the calling thread. Only the report goes to
    // the agent's thread, and it is skipped when a newer operation started meanwhile; the sleep
    // state is refreshed either way.
    if (adopted) {
        tunTransition_.store(false);
        const TqString text = "UP  " + address + "/" + TqString::number(prefix) + " [ANDROID]";
        postToObjectThread_([this, generation, text] {
            refreshSystemSleepState_();
            if (generation != tunOperationGeneration_.load())
                return;
            log_("TUN interface " + text);
            tunStateSignal_.publish(true, text);
            sendClientState_();
        });
        return true;
    }
    // The failure report is not compared with the generation: FAILED is published even if another
    // operation began during the wait.
    externalTunFdMode_ = false;
    tunTransition_.store(false);
    postToObjectThread_([this] {
        refreshSystemSleepState_();
        log_("ERROR: Failed to attach Android TUN fd");
        tunStateSignal_.publish(false, TqString("FAILED"));
        sendClientState_();
    });
    return false;
}

// Returns false only when the attach fails. After that it returns connectWs()'s result when called
// on the agent's thread or with no owner thread, and true when the connect is posted.
bool OrvexVpnAgent::startWithTunFileDescriptor(int descriptor, TqString const& address, int prefix, int mtu,
                                               bool takeOwnership) {
    if (!attachTunFileDescriptor(descriptor, address, prefix, mtu, takeOwnership))
        return false;
    if (!hasConfiguredWsTarget_()) {
        postLogAsync_("Android TUN attached; no VPN target configured yet");
        return true;
    }
    // The control channel belongs to the agent's thread: from another thread the connect is handed
    // there, and its outcome shows on "wsState".
    tq::atomic::Thread* owner = thread();
    if (!owner || owner == tq::atomic::Thread::currentThread())
        return connectWs();
    postToObjectThread_([this] { connectWs(); });
    return true;
}

// Uses the server-assigned MTU only when that mode is on and the MTU is positive; values outside
// 576..9000 become 1320. For example, 9500 becomes 1320, 1500 with a relay port set becomes 1320,
// and 1280 stays 1280.
int OrvexVpnAgent::effectiveTunMtu_() const {
    int mtu = tunUseServerAssignedNetwork_ && assignedMtu_ > 0 ? assignedMtu_ : tunMtu_;
    if (mtu < 576 || mtu > 9000)
        mtu = 1320;
    // Frames through the UDP relay carry the packet plus their own header within the path's MTU.
    if (mtu > 1320 && meshUdpRelayPort_ > 0)
        return 1320;
    return mtu;
}

// Empty while no device is open; otherwise the same address choice as createTun.
TqString OrvexVpnAgent::currentVpnIp_() const {
    if (!tun_->isOpen())
        return TqString();
    if (tunUseServerAssignedNetwork_ && !assignedIp_.trimmed().isEmpty())
        return assignedIp_.trimmed();
    return tunIp_;
}

TqString OrvexVpnAgent::extractWsServerHost_() const {
    const std::string url = wsUrl_.trimmed().toStdString();
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos || scheme + 3 >= url.size())
        return TqString();
    const std::size_t start = scheme + 3;
    const std::size_t slash = url.find('/', start);
    const std::string part = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty())
        return TqString();
    if (part[0] == '[') {
        const std::size_t close = part.find(']');
        if (close != std::string::npos)
            return TqString(part.substr(1, close - 1));
    }
    const std::size_t colon = part.find(':');
    if (colon != std::string::npos && part.find(':', colon + 1) == std::string::npos)
        return TqString(part.substr(0, colon));
    return TqString(part);
}

TqString OrvexVpnAgent::extractWsServerIp_() const {
    return extractServerIpFromUrl_(wsUrl_);
}

TqString OrvexVpnAgent::extractServerIpFromUrl_(TqString const& url) {
    const std::string text = url.toStdString();
    std::size_t start = text.find("://");
    if (start == std::string::npos)
        return TqString();
    start += 3;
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
    // The first IPv4 entry whose text conversion succeeds wins; later entries are ignored.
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
