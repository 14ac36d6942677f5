/*
 * Tears down the application's optional services. The mail store closes its database at most once
 * under its own mutex. The mail service stops its worker and listeners, drops its TLS bundle
 * reference and closes the store. The auth service clears its throttle state and then closes its
 * store's database.
 */
#include "core/httpserver/tqhttpappservices.h"

#include "core/net/tqtcpserver.h"

void TqMailStore::close() {
    TqMutexLocker lock(&openMutex_);
    if (isOpen_) {
        db_.close();
        isOpen_ = false;
    }
}

TqMailService::TqMailService(const TqMailConfig& config, const TqDomainTlsConfig& tlsConfig)
    : TqObject(nullptr), config_(config), tlsConfig_(tlsConfig), store_(config) {}

TqMailService::~TqMailService() {
    stop();
}

void TqMailService::stop() {
    TqMutexLocker state(&stateMutex_);
    const bool noListener = listeners_[0] == nullptr && listeners_[1] == nullptr && listeners_[2] == nullptr;
    // Nothing was started: only the store and any bundle reference are released.
    if (!running_ && noListener && !worker_.joinable()) {
        store_.close();
        if (tlsBundle_) {
            TqBackendSsl::releaseServerContextBundle_(tlsBundle_);
            tlsBundle_ = nullptr;
        }
        return;
    }
    running_ = false;
    // The worker and the bundle reference are taken while the state is held, so that of two stops
    // running at once only one joins the worker and only one drops the reference.
    std::thread worker = std::move(worker_);
    TqBackendSsl::ServerContextBundle* bundle = tlsBundle_;
    tlsBundle_ = nullptr;
    const std::array<TqTcpServer*, 3> listeners = listeners_;
    // The state lock is let go before the join, so it is not held while waiting for the worker.
    state.unlock();

    {
        std::lock_guard<std::mutex> lock(workerMutex_);
        // Setting the flag under workerMutex_ before notify_all means a waiter that checks it
        // under the same mutex cannot miss the wake-up.
        stopRequested_ = true;
    }
    workerCv_.notify_all();
    if (worker.joinable())
        worker.join();
    for (TqTcpServer* listener : listeners) {
        if (listener)
            listener->close();
    }
    TqBackendSsl::releaseServerContextBundle_(bundle);
    store_.close();
}

TqHttpAuthService::TqHttpAuthService(const TqHttpAuthConfig& config)
    : TqObject(nullptr), config_(config), storeConfig_(config) {}

TqHttpAuthService::~TqHttpAuthService() {
    releaseStore_();
}

void TqHttpAuthService::releaseStore_() {
    {
        TqMutexLocker lock(&throttleMutex_);
        throttles_.clear();
    }
    // The throttle lock is released before the store lock is taken, so the two locks are never
    // held together.
    TqMutexLocker lock(&storeMutex_);
    if (storeOpen_) {
        storeDb_.close();
        storeOpen_ = false;
    }
}
