#pragma once

// A TqHttpApp on a loop thread for tests and benchmarks of the server and the web application layer:
// made and configured there, listening on loopback (plain or TLS), read and destroyed there.

#include "core/httpserver/tqhttpapp.h"
#include "core/httpserver/tqhttpserver.h"
#include "core/loop/tqatomicthread.h"
#include "core/net/tqsslserver.h"
#include "support/tqrunon.h"

#include <cstdint>
#include <cstddef>
#include <functional>
#include <string>

namespace tqtest {

class HttpAppHost {
public:
    explicit HttpAppHost(tq::atomic::Thread& loop) : loop_(loop) {}
    ~HttpAppHost() { destroy(); }
    HttpAppHost(const HttpAppHost&) = delete;
    HttpAppHost& operator=(const HttpAppHost&) = delete;

    // Makes the application on the loop thread and runs `configure` on it there (routes, limits,
    // dispatch) before anything listens.
    bool create(const std::function<void(TqHttpApp&)>& configure = {}) {
        destroy();
        return runOn(loop_, [&] {
            app_ = new TqHttpApp();
            if (configure)
                configure(*app_);
        });
    }

    // Listens on `address`, port chosen by the kernel: on the TLS listener with the given
    // certificate and key when both are set, else on the plain one.
    bool listen(const std::string& certificate = "", const std::string& key = "",
                const std::string& address = "127.0.0.1") {
        bool ok = false;
        const bool ran = runOn(loop_, [&] {
            if (!app_)
                return;
            TqHttpServer& server = app_->server();
            if (!certificate.empty() && !key.empty()) {
                TqList<TqTlsCredentialEntry> entries;
                entries.push_back({TqString(""), TqString(certificate), TqString(key)});
                ok = server.sslServer().reloadLocalCredentials(entries) &&
                     server.sslServer().listen(TqString(address), 0);
                port_ = server.sslServer().boundPort();
            } else {
                ok = server.tcpServer().listen(TqString(address), 0);
                port_ = server.tcpServer().boundPort();
            }
        });
        return ran && ok;
    }

    // Runs `fn` with the application on the loop thread and waits for it; false when there is no
    // application or the loop did not run it in time.
    bool on(const std::function<void(TqHttpApp&)>& fn) {
        bool ran = false;
        return runOn(loop_, [&] {
            if (app_) {
                fn(*app_);
                ran = true;
            }
        }) && ran;
    }

    // Deletes the application on the loop thread, then lets what it left to be deleted later go.
    void destroy() {
        if (!app_)
            return;
        runOn(loop_, [this] {
            delete app_;
            app_ = nullptr;
        });
        drain(loop_);
    }

    // A copy of the counters, taken on the loop thread.
    TqHttpServer::Statistics statistics() {
        TqHttpServer::Statistics copy;
        on([&](TqHttpApp& app) { copy = app.server().statistics(); });
        return copy;
    }
    // Open sessions; SIZE_MAX when the loop could not be asked, so that no wait for a count is met
    // by accident.
    std::size_t sessionCount() {
        std::size_t count = SIZE_MAX;
        on([&](TqHttpApp& app) { count = app.server().sessions().size(); });
        return count;
    }

    std::uint16_t port() const { return port_; }
    TqHttpApp* app() const { return app_; }

private:
    tq::atomic::Thread& loop_;
    TqHttpApp* app_ = nullptr;
    std::uint16_t port_ = 0;
};

} // namespace tqtest
