#include "agent/orvexvpnagent.h"

#include "agent/buildagent/buildagentapp.h"
#include "agent/orvexagentlog.h"
#include "core/loop/tqcoreapplication.h"
#include "core/loop/tqdeadlinetimer.h"
#include "core/threads/tqrunnable.h"

bool OrvexVpnAgent::requestShutdown() {
    if (shuttingDown_.exchange(true, std::memory_order_acq_rel))
        return true;
    log_("Shutdown requested by ORVEX VPN Console");
    wsManualDisconnect_ = true;
    wsNoReconnect_ = true;
    wsConnectQueued_.store(false);
    wsReconnectScheduled_.store(false);
    tunCreateQueued_.store(false);
    ++wsGeneration_;

    statsTimer_->stop();
    pingTimer_->stop();
    userDataPollTimer_->stop();
    meshOfflineAnnounceTimer_->stop();
    meshOfflineGraceTimer_->stop();

    stopBuildAgent_();
    closeMeshUdpSocket_();
    closeMeshOfflineSocket_();

    ws_->close(TqWebSocket::CloseCodeNormal, TqString());

    TqTimer::singleShot(0, [] {
        if (TqCoreApplication* app = TqCoreApplication::instance())
            app->quit();
    });
    return true;
}

OrvexVpnAgent::~OrvexVpnAgent() {
    shuttingDown_.store(true);
    // The last state of the offline cache is on disk when the agent is gone.
    finishMeshOfflineCacheWrites_();
    stopBuildAgent_();
    tunTransition_.store(true, std::memory_order_release);
    refreshSystemSleepState_();
    closeMeshUdpSocket_();
    closeMeshOfflineSocket_();

    tunWorkerPool_->waitForDone(TqDeadlineTimer(15000));
    // A task still running past the deadline may be inside the configurator or the device: the
    // teardown below must not overlap it, so its end is awaited however long it takes.
    if (tunTaskRunning_.load()) {
        log_("WARNING: Tunnel worker still busy after 15000 ms; waiting for it before closing the TUN");
        tunTaskRunning_.wait(true);
    }

    // The device's readiness watch belongs to the worker's dispatcher, so the close runs there as
    // the worker's last task (queued directly: the task wrapper skips bodies once shutting down).
    // When the worker can't run it (its loop ended with the process stop, the pool refused it, or it
    // did not start in time) the close runs here; TqTun then hands the watch removal to the worker's
    // thread, or closes the descriptor itself when that thread's loop is gone. Whoever claims the
    // close first does it, so it never runs on two threads.
    enum : int { Unclaimed, WorkerClosing, WorkerDone, ClosedHere };
    auto claim = std::make_shared<std::atomic<int>>(Unclaimed);
    if (!TqCoreApplication::processStopRequested()) {
        auto* lastTask = new TqCallableRunnable<std::function<void()>>(std::function<void()>([this, claim] {
            int expected = Unclaimed;
            if (!claim->compare_exchange_strong(expected, WorkerClosing))
                return;
            closeTunBlocking_();
            claim->store(WorkerDone);
            claim->notify_all();
        }));
        if (tunWorkerPool_->tryStart(lastTask, 0))
            tunWorkerPool_->waitForDone(TqDeadlineTimer(15000));
        else
            delete lastTask;
    }
    int expected = Unclaimed;
    if (claim->compare_exchange_strong(expected, ClosedHere)) {
        // After a process stop the worker's loop has ended and would never take the watch removal
        // the device hands it: the worker is ended first (nothing runs on it any more), so the device
        // finds no live holder and closes its descriptor itself.
        if (TqCoreApplication::processStopRequested())
            tunWorkerPool_.reset();
        closeTunBlocking_();
    } else {
        for (int state = claim->load(); state == WorkerClosing; state = claim->load())
            claim->wait(WorkerClosing);
    }

    tunTransition_.store(false, std::memory_order_release);
    refreshSystemSleepState_();

    if (logFile_)
        OrvexAgentLog::closeFile(logFile_);

    // Results and log lines the worker posted meanwhile wait on this thread's loop: drop them.
    agentAlive_->store(false, std::memory_order_release);
}
