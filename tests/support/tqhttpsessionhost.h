#pragma once

// An HTTP endpoint for tests of the session: a TCP or TLS listener on a loop thread that hands every
// accepted connection to a TqHttpSession over one router, and a reader of raw HTTP replies for
// clients written with plain sockets.

#include "core/httpserver/tqhttprouter.h"
#include "core/httpserver/tqhttpsession.h"
#include "core/loop/tqatomicthread.h"
#include "core/net/tqsslserver.h"
#include "core/net/tqtcpserver.h"
#include "core/net/tqtcpsocket.h"
#include "support/tqrunon.h"

#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace tqtest {

class HttpSessionHost {
public:
    explicit HttpSessionHost(tq::atomic::Thread& loop) : loop_(loop) {}
    ~HttpSessionHost() { stop(); }
    HttpSessionHost(const HttpSessionHost&) = delete;
    HttpSessionHost& operator=(const HttpSessionHost&) = delete;

    // Set up before start(); the loop thread reads them from then on.
    TqHttpRouter router;
    TqHttpLimits limits;
    TqHttpTimeouts timeouts;
    // The kernel's send buffer of every accepted connection in bytes (0: the system's choice), so
    // that an answer a client does not read stays in the session instead of the kernel.
    int sendBuffer = 0;
    // Installed on every session when set; the router answers otherwise.
    TqHttpSession::DispatchHandler dispatch;

    // Listens on `address` (empty: every address, dual stack where the host has it), port chosen by
    // the kernel; TLS with the given certificate and key when both are set.
    bool start(const std::string& address = "127.0.0.1", const std::string& certificate = "",
               const std::string& key = "") {
        bool ok = false;
        const bool tls = !certificate.empty() && !key.empty();
        const bool ran = runOn(loop_, [&] {
            if (tls) {
                auto* server = new TqSslServer();
                server_ = server;
                TqList<TqTlsCredentialEntry> entries;
                entries.push_back({TqString(""), TqString(certificate), TqString(key)});
                ok = server->reloadLocalCredentials(entries) && server->listen(TqString(address), 0);
            } else {
                server_ = new TqTcpServer();
                ok = server_->listen(TqString(address), 0);
            }
            port_ = server_->boundPort();
            dualStack_ = server_->isDualStack();
            TqObject::connect(server_, &TqTcpServer::newConnection, [this, tls] {
                while (TqTcpSocket* socket = server_->nextPendingConnection()) {
                    if (sendBuffer > 0)
                        ::setsockopt(socket->socketDescriptor(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
                    auto* session = new TqHttpSession(socket, &router, limits, timeouts, tls, port_, server_);
                    if (dispatch)
                        session->setDispatchHandler(dispatch);
                    session->setFinishedCallback([this](TqHttpSession* s) {
                        ++finished_;
                        s->deleteLater();
                    });
                    ++accepted_;
                    session->onReadyRead_();
                }
            });
        });
        return ran && ok;
    }

    // Stops listening and ends every session; their sockets close.
    void stop() {
        if (!server_)
            return;
        runOn(loop_, [this] {
            server_->close();
            for (TqObject* child : TqVector<TqObject*>(server_->children())) {
                if (auto* session = dynamic_cast<TqHttpSession*>(child))
                    session->cleanup_();
            }
            delete server_;
            server_ = nullptr;
        });
        drain(loop_);
    }

    // Bytes the sockets of the open sessions have handed to the kernel so far.
    std::uint64_t bytesSentByOpenSessions() {
        std::uint64_t sent = 0;
        runOn(loop_, [&] {
            if (!server_)
                return;
            for (TqObject* child : server_->children()) {
                auto* session = dynamic_cast<TqHttpSession*>(child);
                if (auto* socket = session ? dynamic_cast<TqTcpSocket*>(session->socket()) : nullptr)
                    sent += socket->bytesSent();
            }
        });
        return sent;
    }

    std::uint16_t port() const { return port_; }
    bool isDualStack() const { return dualStack_; }
    int accepted() const { return accepted_.load(); }
    int finished() const { return finished_.load(); }

private:
    tq::atomic::Thread& loop_;
    TqTcpServer* server_ = nullptr;
    std::uint16_t port_ = 0;
    bool dualStack_ = false;
    std::atomic<int> accepted_{0};
    std::atomic<int> finished_{0};
};

// One reply as read off the wire; header names lower-cased, in their order.
struct HttpReply {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(const std::string& name) const {
        for (const auto& [k, v] : headers) {
            if (k == name)
                return v;
        }
        return std::string();
    }
    bool has(const std::string& name) const {
        for (const auto& entry : headers) {
            if (entry.first == name)
                return true;
        }
        return false;
    }
};

// The replies complete in `raw`, in order; a reply without a length takes the rest. Replies to
// HEAD requests carry no body: `headOnly` says which ones (by position) are such.
inline std::vector<HttpReply> parseReplies(const std::string& raw, const std::vector<bool>& headOnly = {}) {
    std::vector<HttpReply> replies;
    std::size_t at = 0;
    while (at < raw.size()) {
        const std::size_t end = raw.find("\r\n\r\n", at);
        if (end == std::string::npos)
            break;
        HttpReply reply;
        std::size_t line = at;
        std::size_t eol = raw.find("\r\n", line);
        const std::string status = raw.substr(line, eol - line);
        if (status.rfind("HTTP/1.1 ", 0) != 0 || status.size() < 12)
            break;
        reply.status = std::atoi(status.substr(9, 3).c_str());
        reply.reason = status.size() > 13 ? status.substr(13) : std::string();
        for (line = eol + 2; line < end; line = eol + 2) {
            eol = raw.find("\r\n", line);
            const std::string text = raw.substr(line, eol - line);
            const std::size_t colon = text.find(':');
            std::string name = text.substr(0, colon);
            for (char& c : name)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            std::string value = colon == std::string::npos ? std::string() : text.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(value.begin());
            reply.headers.emplace_back(name, value);
        }
        std::size_t next = end + 4;
        const bool head = replies.size() < headOnly.size() && headOnly[replies.size()];
        if (head) {
        } else if (reply.header("transfer-encoding") == "chunked") {
            for (;;) {
                const std::size_t sizeEnd = raw.find("\r\n", next);
                if (sizeEnd == std::string::npos)
                    return replies;
                const std::size_t size = std::strtoul(raw.substr(next, sizeEnd - next).c_str(), nullptr, 16);
                if (raw.size() < sizeEnd + 2 + size + 2)
                    return replies;
                reply.body.append(raw, sizeEnd + 2, size);
                next = sizeEnd + 2 + size + 2;
                if (size == 0)
                    break;
            }
        } else if (reply.has("content-length")) {
            const std::size_t length = std::strtoul(reply.header("content-length").c_str(), nullptr, 10);
            if (raw.size() < next + length)
                return replies;
            reply.body = raw.substr(next, length);
            next += length;
        } else {
            reply.body = raw.substr(next);
            next = raw.size();
        }
        replies.push_back(std::move(reply));
        at = next;
    }
    return replies;
}

} // namespace tqtest
