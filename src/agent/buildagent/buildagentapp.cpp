#include "agent/buildagent/buildagentapp.h"

#include "agent/buildagent/buildagentjson_p.h"
#include "core/fs/tqdir.h"
#include "core/fs/tqdirplatform.h"
#include "core/http/tqhttpcontext.h"
#include "core/http/tqhttptext.h"
#include "core/httpserver/tqhttpapp.h"
#include "core/platform/tqprocess.h"
#include "core/types/tqcrypto.h"
#include "core/types/tqjsonobject.h"

#include <openssl/crypto.h>

#include <arpa/inet.h>

#include <cstdio>

namespace {

constexpr std::uint64_t kMaxBodyBytes = 268435456;
// Connections served at once; one more is closed at accept without an answer. Enough for a few
// build clients with their MCP sessions, few enough that connections held open cannot take the
// agent's memory or descriptors.
constexpr std::uint64_t kMaxConnections = 64;

// A peer address as the session reports it: IPv4 in dotted form, IPv6 (an IPv4-mapped one included)
// in its text form.
bool isLoopbackAddress(const TqString& text) {
    TqString address = text.trimmed();
    if (address.startsWith("[") && address.endsWith("]"))
        address = address.mid(1, int(address.size()) - 2);
    in_addr v4{};
    if (::inet_pton(AF_INET, address.constData(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.constData(), &v6) != 1)
        return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// The name part of a Host header: without the port, without IPv6 brackets, lower case.
TqString hostName(const TqString& header) {
    TqString host = header.trimmed().toLower();
    if (host.startsWith("[")) {
        const int end = int(host.indexOf("]"));
        return end > 0 ? host.mid(1, end - 1) : host;
    }
    const long long colon = host.indexOf(":");
    if (colon >= 0 && host.indexOf(":", std::size_t(colon) + 1) < 0)
        host = host.left(int(colon));
    if (host.endsWith("."))
        host = host.left(int(host.size()) - 1);
    return host;
}

std::vector<unsigned char> digest(const TqString& text) {
    return TqCrypto::computeHash(text.toStdString(), TqCrypto::Sha256);
}

} // namespace

Topic::Topic(int topicId, const TqString& topicName, const TqString& topicDescription)
    : id(topicId), name(topicName), description(topicDescription) {}

Topic::~Topic() {
    if (process) {
        if (process->isOpen())
            process->close();
        delete process;
    }
}

BuildAgentApp::BuildAgentApp() : clock_([] { return std::chrono::steady_clock::now(); }) {}

BuildAgentApp::~BuildAgentApp() {
    stop();
    TqMap<int, std::shared_ptr<Topic>> topics;
    {
        TqMutexLocker lock(&topicsMutex_);
        topics.swap(topics_);
    }
}

void BuildAgentApp::setMcpPath(const TqString& path) {
    TqString value = path.trimmed();
    if (value.isEmpty())
        value = "/mcp";
    if (!value.startsWith("/"))
        value = TqString("/") + value;
    while (value.size() >= 2 && value.endsWith("/"))
        value = value.left(int(value.size()) - 1);
    mcpPath_ = value;
}

void BuildAgentApp::setMcpBearerToken(const TqString& token) { mcpBearerToken_ = token.trimmed(); }

void BuildAgentApp::setMcpAllowedOrigin(const TqString& origin) { mcpAllowedOrigin_ = origin.trimmed(); }

std::uint16_t BuildAgentApp::boundPort() const {
    if (!app_)
        return 0;
    TqHttpServer& server = app_->server();
    return server.sslServer().isListening() ? server.sslServer().boundPort() : server.tcpServer().boundPort();
}

bool BuildAgentApp::start(const TqString& host, std::uint16_t port, const TqString& certPath,
                          const TqString& keyPath) {
    if (app_)
        return true;
    if (!tqDirPlatform()->exists(filesDir_) && !TqDir::mkpathAbsolute(filesDir_, true)) {
        std::fprintf(stderr, "[BuildAgent] Cannot create files dir: %s\n", filesDir_.constData());
        return false;
    }

    app_ = new TqHttpApp();
    TqHttpServer& server = app_->server();
    server.setDispatchMode(TqHttpServer::Inline);
    TqHttpLimits limits = server.limits();
    limits.maxBodyBytes = kMaxBodyBytes;
    limits.maxConnections = kMaxConnections;
    server.setLimits(limits);
    // Access is decided on the head: a refused client's body is never read, let alone kept.
    server.setHeadFilter([this](const TqHttpRequest& head, TqHttpResponse& refusal) {
        TqHttpContext context(head);
        if (admitsHead_(context))
            return true;
        refusal = context.response;
        return false;
    });

    // An unset host stays on this machine: serving every interface is asked for by name.
    bindHost_ = host.trimmed();
    if (bindHost_.isEmpty())
        bindHost_ = "127.0.0.1";
    // Without a token only this machine is served; others are closed before anything is read.
    if (mcpBearerToken_.isEmpty())
        server.setConnectionFilter([](const TqString& address, std::uint16_t) { return isLoopbackAddress(address); });

    mountRoutes_();

    bool listening = false;
    server.tcpServer().close();
    server.sslServer().close();
    if (!certPath.isEmpty() && !keyPath.isEmpty()) {
        TqList<TqTlsCredentialEntry> credentials;
        const TqString cert = certPath.trimmed();
        const TqString key = keyPath.trimmed();
        if (!cert.isEmpty() && !key.isEmpty())
            credentials.push_back({TqString(), cert, key});
        listening = server.sslServer().reloadLocalCredentials(credentials) && server.sslServer().listen(bindHost_, port);
    } else {
        listening = server.tcpServer().listen(bindHost_, port);
    }
    if (!listening) {
        delete app_;
        app_ = nullptr;
        return false;
    }
    return true;
}

void BuildAgentApp::stop() {
    if (!app_)
        return;
    app_->server().close();
    delete app_;
    app_ = nullptr;
}

int BuildAgentApp::nextId_() { return nextTopicId_.fetch_add(1, std::memory_order_relaxed); }

std::shared_ptr<Topic> BuildAgentApp::findTopic_(int id) const {
    TqMutexLocker lock(&topicsMutex_);
    auto it = topics_.find(id);
    return it == topics_.end() ? nullptr : it->second;
}

void BuildAgentApp::mountRoutes_() {
    // A handler that fails answers a plain 500, never what it had half built.
    app_->setRecoveryHandler([](TqHttpContext& context, const TqString&) {
        context.response = TqHttpResponse();
        context.produced = false;
        buildagent::jsonError(context, "Internal Server Error", 500);
        context.response.closeConnection = true;
    });

    // Before the middleware below: the endpoint runs its own gate, which adds the CORS headers.
    mountMcpRoutes_();

    app_->get("/help", [this](TqHttpContext& context) { handleHelp_(context); });

    app_->use([this](TqHttpContext& context, const TqHttpApp::Next& next) {
        if (authorize_(context))
            next();
    });
    app_->get("/topics", [this](TqHttpContext& context) { handleListTopics_(context); });
    app_->post("/topics", [this](TqHttpContext& context) { handleCreateTopic_(context); });
    app_->get("/topics/:id", [this](TqHttpContext& context) { handleTopicDetail_(context); });
    app_->addRoute("DELETE", "/topics/:id", [this](TqHttpContext& context) { handleDeleteTopic_(context); },
                   TqHttpApp::TqHttpRouteOptions());
    app_->post("/topics/:id/run", [this](TqHttpContext& context) { handleRunTopic_(context); });
    app_->post("/topics/:id/stop", [this](TqHttpContext& context) { handleStopTopic_(context); });
    app_->get("/topics/:id/status", [this](TqHttpContext& context) { handleTopicStatus_(context); });
    app_->get("/topics/:id/logs", [this](TqHttpContext& context) { handleTopicLogs_(context); });
    app_->get("/files/*path", [this](TqHttpContext& context) { handleFilesGet_(context); });
    app_->post("/files/*path", [this](TqHttpContext& context) { handleFilesPost_(context); });
    app_->addRoute("DELETE", "/files/*path", [this](TqHttpContext& context) { handleFilesDelete_(context); },
                   TqHttpApp::TqHttpRouteOptions());
}

bool BuildAgentApp::authorize_(TqHttpContext& context, bool full) const {
    // A client that was just refused waits before it may try again, so a token cannot be guessed
    // at the speed of the network.
    if (shouldRateLimitMcpRequest_(context))
        return false;

    // A page in a browser must not drive the agent: only the configured origin may.
    const TqString origin = context.headerValue("origin").trimmed();
    if (!origin.isEmpty() && (mcpAllowedOrigin_.isEmpty() || origin != mcpAllowedOrigin_)) {
        recordMcpFailure_(context);
        buildagent::jsonError(context, "Origin not allowed", 403);
        return false;
    }
    if (!full)
        return true;

    if (!mcpBearerToken_.isEmpty()) {
        const TqString header = context.headerValue("authorization").trimmed();
        TqString presented;
        if (header.size() >= 7 && header.left(7).toLower() == "bearer ")
            presented = header.mid(7).trimmed();
        // Digests of equal length, compared without an early exit, tell nothing of the token.
        const std::vector<unsigned char> expected = digest(mcpBearerToken_);
        const std::vector<unsigned char> given = digest(presented);
        if (expected.size() != given.size() || expected.empty() ||
            CRYPTO_memcmp(expected.data(), given.data(), expected.size()) != 0) {
            recordMcpFailure_(context);
            context.setHeader("www-authenticate", "Bearer realm=\"orvex-build-agent-mcp\"");
            buildagent::jsonError(context, "Authentication required", 401);
            return false;
        }
    } else {
        if (!isLoopbackAddress(context.request.peerAddress)) {
            recordMcpFailure_(context);
            buildagent::jsonError(context, "Remote access requires a token", 403);
            return false;
        }
        // Against DNS rebinding: a page of another site that resolves its name to this machine
        // sends that name as its Host.
        const TqString host = context.headerValue("host");
        if (!host.trimmed().isEmpty() && !hostAllowed_(hostName(host))) {
            recordMcpFailure_(context);
            buildagent::jsonError(context, "Host not allowed", 403);
            return false;
        }
    }
    clearMcpFailure_(context);
    return true;
}

bool BuildAgentApp::admitsHead_(TqHttpContext& context) const {
    // As the routes will see it: the router ignores repeated and trailing slashes.
    TqString path = tqHttpNormalizePath(context.request.path);
    while (path.size() > 1 && path.endsWith("/"))
        path = path.left(int(path.size()) - 1);
    const TqString method = context.request.method.toUpper();
    if (path == mcpPath_) {
        if (method == "OPTIONS") {
            applyMcpCorsHeaders_(context);
            return authorize_(context, false);
        }
        return validateMcpRequest_(context);
    }
    if (path == "/help" && (method == "GET" || method == "HEAD"))
        return true;
    return authorize_(context);
}

bool BuildAgentApp::hostAllowed_(const TqString& host) const {
    if (host == "localhost" || isLoopbackAddress(host))
        return true;
    const TqString bind = hostName(bindHost_);
    return !bind.isEmpty() && host == bind;
}
