#pragma once

#include "core/base/tqmutex.h"
#include "core/embeddeddb/tqembeddeddb.h"
#include "core/httpserver/tqhttpappconfigs.h"
#include "core/net/tqbackendssl.h"
#include "core/object/tqobject.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class TqHttpApp;
class TqHttpAppServicesTestAccess;
class TqTcpServer;

// The mail service's store: its database and the configuration it was opened with. close() runs the
// database's close sequence once, however many threads call it.
class TqMailStore {
public:
    explicit TqMailStore(const TqMailConfig& config = TqMailConfig()) : config_(config) {}
    TqMailStore(const TqMailStore&) = delete;
    TqMailStore& operator=(const TqMailStore&) = delete;

    // Closes the database when it is open; nothing otherwise.
    void close();

private:
    friend class ::TqHttpAppServicesTestAccess;

    TqEmbeddedDb db_;
    TqMailConfig config_;
    // Guards isOpen_ and the close of db_ (not the database's own mutex).
    TqMutex openMutex_;
    bool isOpen_ = false;
};

// A mail service: its configuration, its store, up to three listeners, a shared TLS server bundle and
// a worker thread. What exists of it here is its teardown: stop() ends the worker, closes the
// listeners, drops the service's reference to the bundle and closes the store.
class TqMailService : public TqObject {
public:
    explicit TqMailService(const TqMailConfig& config = TqMailConfig(),
                           const TqDomainTlsConfig& tlsConfig = TqDomainTlsConfig());
    // Runs stop(); the listeners are not deleted (they are not the service's to delete).
    ~TqMailService() override;

    TQ_OBJECT_CLASS_NAMES(TqMailService, TqObject)

    // Safe to call again, also from several threads at once: a second call finds the worker joined,
    // the bundle dropped and the store closed, and at most closes the listeners again.
    void stop();

private:
    friend class ::TqHttpAppServicesTestAccess;

    struct AuthThrottle_ {
        uint32_t failures = 0;
        int64_t blockedUntilMs = 0;
    };

    // Guards running_, listeners_ and tlsBundle_. Taken before the store's mutex.
    TqMutex stateMutex_;
    TqMailConfig config_;
    TqDomainTlsConfig tlsConfig_;
    TqMailStore store_;
    std::array<TqTcpServer*, 3> listeners_{};
    TqBackendSsl::ServerContextBundle* tlsBundle_ = nullptr;
    std::thread worker_;
    // Guards stopRequested_.
    std::mutex workerMutex_;
    std::condition_variable workerCv_;
    bool stopRequested_ = false;
    bool running_ = false;
    TqMap<TqString, AuthThrottle_> authThrottles_;
};

// An authentication service: its configuration, hooks, its store and per-key throttle state. What
// exists of it here is its teardown, which closes the store's database once.
class TqHttpAuthService : public TqObject {
public:
    explicit TqHttpAuthService(const TqHttpAuthConfig& config = TqHttpAuthConfig());
    ~TqHttpAuthService() override;

    TQ_OBJECT_CLASS_NAMES(TqHttpAuthService, TqObject)

private:
    friend class ::TqHttpApp;
    friend class ::TqHttpAppServicesTestAccess;

    struct ThrottleState_ {
        uint32_t attempts = 0;
        int64_t windowStartMs = 0;
    };

    // Clears the throttle state, then closes the store's database when it is open. The application
    // runs this before it deletes the service, so the destructor's own run finds nothing to do.
    void releaseStore_();

    TqHttpAuthConfig config_;
    std::function<void(const TqString& address, const TqString& subject, const TqString& body)> sendMail_;
    std::function<void(const TqString& userId)> onRegistered_;
    std::function<void(const TqString& userId)> onVerified_;
    std::function<void(const TqString& userId)> onSignedIn_;
    std::function<void(const TqString& userId)> onSignedOut_;
    std::function<void(const TqString& userId)> onPasswordReset_;
    TqEmbeddedDb storeDb_;
    TqHttpAuthConfig storeConfig_;
    // Guards storeOpen_ and the close of storeDb_.
    TqMutex storeMutex_;
    bool storeOpen_ = false;
    // Not owned; cleared by the application when it destroys its mail service.
    TqMailService* linkedMailService_ = nullptr;
    // Guards throttles_.
    TqMutex throttleMutex_;
    TqMap<TqString, ThrottleState_> throttles_;
};
