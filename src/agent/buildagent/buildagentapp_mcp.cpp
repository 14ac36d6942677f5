/*
 * Serves the build agent's MCP endpoint by mounting four routes on one path. A POST passes the
 * gate and is checked as JSON-RPC 2.0. Its protocol version header is then compared with the
 * version its session negotiated, and it is dispatched by method to ping, tools/list or
 * tools/call, whose tool names go on to the topic or file tool handlers. Sessions are made by
 * initialize, kept under a mutex in a map keyed by a random id, and found again through the
 * mcp-session-id header. A bounded per-address penalty table, kept in least-recently-failed order,
 * backs a 429 answer.
 */
#include "agent/buildagent/buildagentapp.h"

#include "agent/buildagent/buildagentjson_p.h"
#include "core/http/tqhttpcontext.h"
#include "core/httpserver/tqhttpapp.h"
#include "core/types/tqcrypto.h"
#include "core/types/tqjsonarray.h"
#include "core/types/tqjsondocument.h"
#include "core/types/tqjsonobject.h"

#include <openssl/rand.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

// The MCP endpoint: JSON-RPC 2.0 over HTTP, one message per POST answered with one JSON body, no
// event stream. Every request passes the build agent's access rules first (with the CORS headers of
// the endpoint); then the message is checked, its session looked up and its method answered.

namespace {

// The versions spoken, newest first. A client asking for another one gets the newest.
constexpr const char* kNewestProtocol = "2025-06-18";
constexpr const char* kOlderProtocol = "2025-03-26";

// The comparison is exact and case-sensitive, so callers trim the text before asking.
bool isSupportedMcpProtocol_(const TqString& version) {
    return version == kNewestProtocol || version == kOlderProtocol;
}

// The session a request names in its header; empty, and the 400 answer given, when it names none.
TqString mcpSessionIdOf(TqHttpContext& context) {
    // Header names are looked up in lower case, and trimming makes a header holding only
    // whitespace count as missing.
    const TqString id = context.headerValue("mcp-session-id").trimmed();
    // After an empty result the 400 answer is already written, so callers must return without
    // writing another.
    if (id.isEmpty())
        buildagent::jsonError(context, "Missing Mcp-Session-Id header", 400);
    return id;
}

// The id is echoed exactly as the client sent it, whether a number or a string.
TqJsonObject jsonRpcResult_(const TqJsonValue& id, const TqJsonObject& result) {
    TqJsonObject response;
    response["jsonrpc"] = "2.0";
    response["id"] = id;
    response["result"] = result;
    return response;
}

// Passing a null data value leaves the data member out of the error object entirely.
TqJsonObject jsonRpcError_(const TqJsonValue& id, int code, const TqString& message, const TqJsonValue& data) {
    TqJsonObject error;
    error["code"] = code;
    error["message"] = message;
    if (!data.isNull())
        error["data"] = data;
    TqJsonObject response;
    response["jsonrpc"] = "2.0";
    response["id"] = id;
    response["error"] = error;
    return response;
}

// True only for a double whose fractional part is nonzero: 3.5 gives true, 3.0 gives false, and
// integers or non-numbers give false.
bool hasFraction(const TqJsonValue& value) {
    return value.isDouble() && std::trunc(value.toDouble()) != value.toDouble();
}

// Accepts the integer 2, a double within 0.0001 of 2.0, or the string "2.0" after trimming. A
// missing member, the string "2" or a boolean all fail.
bool isJsonRpc2(const TqJsonObject& message) {
    if (!message.contains("jsonrpc"))
        return false;
    const TqJsonValue& version = message["jsonrpc"];
    if (version.isInteger())
        return version.toLongLong() == 2;
    if (version.isDouble())
        return std::fabs(version.toDouble() - 2.0) < 0.0001;
    return version.isString() && version.toString().trimmed() == "2.0";
}

// "mcp-" + milliseconds since the epoch + "-" + a process-wide counter: the session id when the
// random source fails.
TqString fallbackSessionId() {
    // These statics are shared by every call, and the counter is bumped under the mutex. Two ids
    // made in the same millisecond therefore still differ.
    static std::mutex mutex;
    static unsigned long long counter = 0;
    unsigned long long value = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        value = ++counter;
    }
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // For example, the third fallback at 1000 ms gives "mcp-1000-3".
    return "mcp-" + TqString::number(ms) + "-" + TqString::number(static_cast<long long>(value));
}

// A null description leaves the member out, which is how the array item type for command arguments
// is described.
TqJsonObject toolProperty(const char* type, const char* description) {
    TqJsonObject property;
    property["type"] = type;
    if (description)
        property["description"] = description;
    return property;
}

// The title repeats the name. The required array is written only when at least one field is named,
// so tools without arguments get a schema with properties alone.
TqJsonObject toolDescription(const char* name, const char* description, const TqJsonObject& properties,
                             std::initializer_list<const char*> required) {
    TqJsonObject schema;
    schema["type"] = "object";
    schema["properties"] = properties;
    if (required.size() > 0) {
        TqJsonArray names;
        for (const char* field : required)
            names.append(TqJsonValue(field));
        schema["required"] = names;
    }
    TqJsonObject tool;
    tool["name"] = name;
    tool["title"] = name;
    tool["description"] = description;
    tool["inputSchema"] = schema;
    return tool;
}

} // namespace

// All penalty timing reads the time through clock_, so this is the gate's only time source.
std::chrono::steady_clock::time_point BuildAgentApp::now_() const { return clock_(); }

// All four routes share one path, and each lambda captures only this, so handlers run against the
// app's current state.
void BuildAgentApp::mountMcpRoutes_() {
    const TqString path = mcpPath_;
    app_->addRoute("OPTIONS", path, [this](TqHttpContext& context) { handleMcpOptions_(context); },
                   TqHttpApp::TqHttpRouteOptions());
    app_->get(path, [this](TqHttpContext& context) { handleMcpGet_(context); });
    app_->addRoute("POST", path, [this](TqHttpContext& context) { handleMcpPost_(context); },
                   TqHttpApp::TqHttpRouteOptions());
    app_->addRoute("DELETE", path, [this](TqHttpContext& context) { handleMcpDelete_(context); },
                   TqHttpApp::TqHttpRouteOptions());
}

// ---- the gate

TqString BuildAgentApp::mcpClientAddress_(TqHttpContext& context) const {
    // The connection's peer address wins. Only when it is empty is the first entry of
    // x-forwarded-for used, so "a, b" yields "a".
    const TqString peer = context.request.peerAddress.trimmed();
    if (!peer.isEmpty())
        return peer;
    TqString forwarded = context.headerValue("x-forwarded-for").trimmed();
    const long long comma = forwarded.indexOf(",");
    if (comma >= 0)
        forwarded = forwarded.left(int(comma));
    return forwarded.trimmed();
}

void BuildAgentApp::applyMcpCorsHeaders_(TqHttpContext& context) const {
    // No-store is set on every answer, whether or not the origin matches.
    context.setHeader("cache-control", "no-store");
    const TqString origin = context.headerValue("origin").trimmed();
    // CORS headers are added only when the request's origin equals the configured one exactly;
    // with nothing configured, no origin is ever allowed.
    if (!origin.isEmpty() && !mcpAllowedOrigin_.isEmpty() && origin == mcpAllowedOrigin_) {
        context.setHeader("access-control-allow-origin", origin);
        context.setHeader("access-control-allow-credentials", "true");
        context.setHeader("vary", "origin");
    }
}

// Returns true only after writing the 429 answer, so the caller must stop. A request with no known
// address is never limited.
bool BuildAgentApp::shouldRateLimitMcpRequest_(TqHttpContext& context) const {
    const TqString address = mcpClientAddress_(context);
    if (address.isEmpty())
        return false;
    long long seconds = 0;
    {
        TqMutexLocker lock(&mcpPenaltiesMutex_);
        auto it = mcpPenalties_.find(address);
        if (it == mcpPenalties_.end())
            return false;
        // The clock is read under the lock, so an entry cannot be refreshed between the expiry
        // check and the subtraction.
        const auto now = now_();
        if (now >= it->second.penaltyUntil)
            return false;
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(it->second.penaltyUntil - now).count();
        // Rounds up to whole seconds: 1500 ms gives 2 and 1 ms gives 1. A remainder under a
        // millisecond gives 0, which the next check lets through.
        seconds = (ms + 999) / 1000;
    }
    if (seconds == 0)
        return false;
    context.setHeader("retry-after", TqString::number(seconds));
    TqJsonObject body;
    body["error"] = "Too many failed MCP attempts";
    body["retryAfterSeconds"] = seconds;
    buildagent::jsonAnswer(context, TqJsonValue(body), 429);
    return true;
}

// Each failure refreshes the address's entry and starts a new penalty measured from now, not from
// the old expiry.
void BuildAgentApp::recordMcpFailure_(TqHttpContext& context) const {
    const TqString address = mcpClientAddress_(context);
    if (address.isEmpty())
        return;
    TqMutexLocker lock(&mcpPenaltiesMutex_);
    auto it = mcpPenalties_.find(address);
    if (it == mcpPenalties_.end()) {
        // The table holds at most kMaxPenaltyRecords addresses. Each failure moves its address to
        // the back of the order list, so the front is the address whose latest failure is oldest,
        // and it is dropped first.
        if (mcpPenalties_.size() >= kMaxPenaltyRecords) {
            mcpPenalties_.remove(mcpPenaltyOrder_.front());
            mcpPenaltyOrder_.pop_front();
        }
        // The list iterator is stored in the state so later refreshes and removals reach the list
        // node without a search.
        it = mcpPenalties_.emplace(address, McpPenaltyState()).first;
        it->second.order = mcpPenaltyOrder_.insert(mcpPenaltyOrder_.end(), address);
    } else {
        // Splice relinks the existing node at the back, and the stored iterator stays valid.
        mcpPenaltyOrder_.splice(mcpPenaltyOrder_.end(), mcpPenaltyOrder_, it->second.order);
    }
    McpPenaltyState& state = it->second;
    // Failures are capped at 2. The first failure gives a 5 second penalty; the second and every
    // later one give 60 seconds, counted afresh each time.
    if (state.failures < 2)
        ++state.failures;
    state.penaltyUntil = now_() + (state.failures < 2 ? std::chrono::seconds(5) : std::chrono::seconds(60));
}

// Removes the address's penalty completely. The list node is erased before the map entry because
// the iterator lives inside that entry.
void BuildAgentApp::clearMcpFailure_(TqHttpContext& context) const {
    const TqString address = mcpClientAddress_(context);
    if (address.isEmpty())
        return;
    TqMutexLocker lock(&mcpPenaltiesMutex_);
    const auto it = mcpPenalties_.find(address);
    if (it == mcpPenalties_.end())
        return;
    mcpPenaltyOrder_.erase(it->second.order);
    mcpPenalties_.erase(it);
}

// CORS headers are applied before authorization, so a refusal written by authorize_ carries them
// too.
bool BuildAgentApp::validateMcpRequest_(TqHttpContext& context) const {
    applyMcpCorsHeaders_(context);
    return authorize_(context, true);
}

// ---- the routes

void BuildAgentApp::handleMcpOptions_(TqHttpContext& context) {
    // The same order as the gate, but authorize_ is called with false here.
    applyMcpCorsHeaders_(context);
    if (!authorize_(context, false))
        return;
    context.setHeader("allow", "POST, GET, DELETE, OPTIONS");
    context.setHeader("access-control-allow-methods", "POST, GET, DELETE, OPTIONS");
    context.setHeader("access-control-allow-headers", "authorization, content-type, accept, mcp-protocol-version, mcp-session-id");
    context.noContent(204);
}

void BuildAgentApp::handleMcpGet_(TqHttpContext& context) {
    if (!validateMcpRequest_(context))
        return;
    // GET never opens a stream; once authorized, it always answers 405 and names the methods that
    // work.
    context.setHeader("allow", "POST, DELETE, OPTIONS");
    buildagent::jsonError(context, "SSE stream is not implemented on this endpoint", 405);
}

void BuildAgentApp::handleMcpDelete_(TqHttpContext& context) {
    if (!validateMcpRequest_(context))
        return;
    // An empty id means the 400 answer is already sent. Otherwise the answer is 204 when a session
    // was removed and 404 when none had that id.
    const TqString id = mcpSessionIdOf(context);
    if (!id.isEmpty())
        context.noContent(deleteMcpSession_(id) ? 204 : 404);
}

void BuildAgentApp::handleMcpPost_(TqHttpContext& context) {
    if (!validateMcpRequest_(context))
        return;

    TqJsonObject message;
    // A body that does not yield one object gets a plain HTTP 400, not a JSON-RPC error object.
    if (!buildagent::requestObject(context, message)) {
        buildagent::jsonError(context, "Expected a single JSON-RPC object", 400);
        return;
    }
    const TqJsonValue& methodValue = message["method"];
    // A present null id differs from an absent one: only absence makes the message a notification.
    const bool hasId = message.contains("id");
    const TqJsonValue id = hasId ? message["id"] : TqJsonValue();

    if (!isJsonRpc2(message)) {
        // With a bad version, a usable id (integer, string or whole-number double) earns a
        // JSON-RPC -32600 error at HTTP 200. Any other id, or none, gets a plain 400.
        if (hasId && (id.isInteger() || id.isString() || (id.isDouble() && !hasFraction(id)))) {
            buildagent::jsonAnswer(context, TqJsonValue(jsonRpcError_(id, -32600, "Invalid Request", TqJsonValue())),
                                   200);
        } else {
            buildagent::jsonError(context, "Invalid JSON-RPC version", 400);
        }
        return;
    }
    // A message without a string method, such as a client's reply to a request, is accepted with
    // 202 and no body.
    if (!methodValue.isString()) {
        context.noContent(202);
        return;
    }
    const TqString method = methodValue.toString();
    const bool initialize = method == "initialize";

    // The version a client names in its header must be one spoken here; initialize is what
    // negotiates it, so its header is not held against it.
    const TqString headerVersion = context.headerValue("mcp-protocol-version").trimmed();
    // A header is only checked here when present; an absent header is settled later against the
    // session.
    if (!initialize && !headerVersion.isEmpty() && !isSupportedMcpProtocol_(headerVersion)) {
        buildagent::jsonError(context, "Unsupported MCP protocol version", 400);
        return;
    }

    // Notifications carry no id and get 202. Only notifications/initialized acts, marking its
    // session; a missing or unknown session has already been answered with 400 or 404.
    if (!hasId) {
        if (method == "notifications/initialized") {
            const std::shared_ptr<McpSession> session = mcpSessionOf_(context);
            if (!session)
                return;
            session->initialized.store(true);
        }
        context.noContent(202);
        return;
    }

    // An id that is present but null, boolean, an object, an array or a fractional double gets
    // -32600 with a null id, since it cannot be echoed.
    if (id.isNull() || id.isBool() || id.isObject() || id.isArray() || hasFraction(id)) {
        buildagent::jsonAnswer(context, TqJsonValue(jsonRpcError_(TqJsonValue(), -32600, "Invalid Request", TqJsonValue())),
                               200);
        return;
    }

    // Initialize needs no existing session. The session header is set only when one was created,
    // which the missing protocolVersion error skips.
    if (initialize) {
        TqString sessionId;
        const TqJsonObject response = handleMcpInitialize_(message, sessionId);
        if (!sessionId.isEmpty())
            context.setHeader("mcp-session-id", sessionId);
        buildagent::jsonAnswer(context, TqJsonValue(response), 200);
        return;
    }

    const std::shared_ptr<McpSession> session = mcpSessionOf_(context);
    if (!session)
        return;
    // With no header the session's own version is used, so it matches by construction. A header
    // naming the other spoken version still fails as a mismatch.
    const TqString version = headerVersion.isEmpty() ? session->protocolVersion : headerVersion;
    if (!isSupportedMcpProtocol_(version) || version != session->protocolVersion) {
        buildagent::jsonError(context, "MCP protocol version mismatch", 400);
        return;
    }
    buildagent::jsonAnswer(context, TqJsonValue(handleMcpRequestObject_(message, session)), 200);
}

// ---- sessions

std::shared_ptr<McpSession> BuildAgentApp::createMcpSession_(const TqString& protocolVersion,
                                                             const TqString& clientName,
                                                             const TqString& clientVersion) {
    auto session = std::make_shared<McpSession>();
    // 24 random bytes hex-encode to a 48-character id. The counter-based fallback is used whenever
    // RAND_bytes does not report success.
    std::vector<unsigned char> bytes(24);
    if (RAND_bytes(bytes.data(), int(bytes.size())) == 1)
        session->id = TqString(TqCrypto::hexEncode(bytes));
    else
        session->id = fallbackSessionId();
    session->protocolVersion = protocolVersion;
    session->clientName = clientName;
    session->clientVersion = clientVersion;
    // The lock is taken only to insert, after every field is set, so other threads never see a
    // half-filled session.
    TqMutexLocker lock(&mcpSessionsMutex_);
    mcpSessions_.insert(session->id, session);
    return session;
}

// Returns null after writing 400 (no header) or 404 (unknown id), so callers just return.
std::shared_ptr<McpSession> BuildAgentApp::mcpSessionOf_(TqHttpContext& context) const {
    const TqString id = mcpSessionIdOf(context);
    if (id.isEmpty())
        return nullptr;
    std::shared_ptr<McpSession> session = findMcpSession_(id);
    if (!session)
        context.noContent(404);
    return session;
}

std::shared_ptr<McpSession> BuildAgentApp::findMcpSession_(const TqString& id) const {
    TqMutexLocker lock(&mcpSessionsMutex_);
    auto it = mcpSessions_.find(id);
    // The shared pointer keeps a session alive for its current user even if a concurrent DELETE
    // removes it from the map.
    return it == mcpSessions_.end() ? nullptr : it->second;
}

bool BuildAgentApp::deleteMcpSession_(const TqString& id) {
    TqMutexLocker lock(&mcpSessionsMutex_);
    // True only when an entry with that id was actually removed.
    return mcpSessions_.remove(id) > 0;
}

// ---- methods

TqJsonObject BuildAgentApp::handleMcpInitialize_(const TqJsonObject& message, TqString& sessionIdOut) {
    // Cleared first so that any error return leaves it empty; handleMcpPost_ relies on that to
    // skip the session header.
    sessionIdOut.clear();
    const TqJsonValue id = message["id"];
    const TqJsonValue& paramsValue = message["params"];
    // Params that are not an object are treated as empty, which leads straight to the
    // missing-version error.
    const TqJsonObject params = paramsValue.isObject() ? paramsValue.toObject() : TqJsonObject();

    TqString version = buildagent::textOf(params["protocolVersion"]).trimmed();
    if (version.isEmpty())
        return jsonRpcError_(id, -32602, "Missing params.protocolVersion", TqJsonValue());
    // A client asking for a version not spoken here is offered the newest one; it may go on with
    // it or close.
    if (!isSupportedMcpProtocol_(version))
        version = kNewestProtocol;

    TqString clientName;
    TqString clientVersion;
    // Client info is optional; when it is absent or not an object, the name and version stay
    // empty.
    if (const TqJsonObject* clientInfo = params["clientInfo"].objectIfObject()) {
        clientName = buildagent::textOf((*clientInfo)["name"]).trimmed();
        clientVersion = buildagent::textOf((*clientInfo)["version"]).trimmed();
    }
    // The session exists before the reply is built, so the reply's version is the one stored in
    // it.
    const std::shared_ptr<McpSession> session = createMcpSession_(version, clientName, clientVersion);
    sessionIdOut = session->id;

    TqJsonObject tools;
    // The tool list is fixed, so clients are told not to expect change notifications.
    tools["listChanged"] = false;
    TqJsonObject capabilities;
    capabilities["tools"] = tools;
    TqJsonObject serverInfo;
    serverInfo["name"] = "orvex-build-agent";
    serverInfo["title"] = "Orvex Build Agent";
    serverInfo["version"] = "0.1.0";
    TqJsonObject result;
    result["protocolVersion"] = version;
    result["capabilities"] = capabilities;
    result["serverInfo"] = serverInfo;
    result["instructions"] =
        "Remote build and file management tools backed by OrvexBuildAgent. Command execution and file mutation "
        "are high-risk operations and should require explicit user confirmation in the MCP client.";
    return jsonRpcResult_(id, result);
}

TqJsonObject BuildAgentApp::handleMcpRequestObject_(const TqJsonObject& message,
                                                    const std::shared_ptr<McpSession>& session) {
    // The method is already known to be a string, because handleMcpPost_ drops messages without
    // one.
    const TqString method = message["method"].toString();
    if (method == "ping")
        return handleMcpPing_(message);
    if (method == "tools/list")
        return handleMcpToolsList_(message);
    if (method == "tools/call")
        return handleMcpToolsCall_(message, session);
    // An unknown method still returns HTTP 200, with -32601 inside the JSON-RPC body.
    return jsonRpcError_(message["id"], -32601, "Method not found", TqJsonValue());
}

TqJsonObject BuildAgentApp::handleMcpPing_(const TqJsonObject& message) const {
    return jsonRpcResult_(message["id"], TqJsonObject());
}

TqJsonObject BuildAgentApp::handleMcpToolsList_(const TqJsonObject& message) const {
    return jsonRpcResult_(message["id"], buildMcpToolListResult_());
}

TqJsonObject BuildAgentApp::buildMcpToolListResult_() const {
    // Property sets are shared between tools: the id set serves four tools and path serves
    // file_delete. Read and write start as copies of path and add their own fields, and none
    // serves the tools that take no arguments.
    const TqJsonObject none;
    TqJsonObject id;
    id["id"] = toolProperty("integer", "Topic identifier.");
    TqJsonObject path;
    path["path"] = toolProperty("string", "Relative path inside the managed files directory.");
    const TqJsonObject encoding = toolProperty("string", "Either 'text' or 'base64'.");

    TqJsonObject create;
    create["name"] = toolProperty("string", "Unique topic name.");
    create["description"] = toolProperty("string", "Optional topic description.");

    TqJsonObject logs;
    logs["topicId"] = toolProperty("integer", "Topic identifier.");
    logs["from"] = toolProperty("integer", "Optional log line offset.");

    TqJsonObject run;
    run["topicId"] = toolProperty("integer", "Topic identifier.");
    run["command"] = toolProperty("string", "Executable or shell command.");
    TqJsonObject args;
    args["type"] = "array";
    args["items"] = toolProperty("string", nullptr);
    run["args"] = args;
    run["cwd"] = toolProperty("string", "Working directory.");
    // Credentials form a nested object. When it is given, username and password are required and
    // domain may be left out.
    TqJsonObject credentialFields;
    credentialFields["username"] = toolProperty("string", "Windows username.");
    credentialFields["password"] = toolProperty("string", "Windows password.");
    credentialFields["domain"] = toolProperty("string", "Windows domain, default '.'.");
    TqJsonArray credentialRequired;
    credentialRequired.append(TqJsonValue("username"));
    credentialRequired.append(TqJsonValue("password"));
    TqJsonObject credentials;
    credentials["type"] = "object";
    credentials["properties"] = credentialFields;
    credentials["required"] = credentialRequired;
    run["credentials"] = credentials;

    TqJsonObject read = path;
    read["encoding"] = encoding;
    TqJsonObject write = path;
    write["content"] = toolProperty("string", "File content.");
    write["encoding"] = encoding;
    write["createParents"] =
        toolProperty("boolean", "Reserved for compatibility; parent directories are always created.");

    // Twelve tools are listed, in the order clients receive them. Their names must match the
    // tables in executeMcpTool_ to be callable.
    TqJsonArray tools;
    tools.append(TqJsonValue(toolDescription("topic_list", "List all build topics.", none, {})));
    tools.append(TqJsonValue(toolDescription("topic_create", "Create a new build topic.", create, {"name"})));
    tools.append(TqJsonValue(toolDescription("topic_get", "Get topic details.", id, {"id"})));
    tools.append(TqJsonValue(
        toolDescription("topic_delete", "Delete a topic and stop its process if needed.", id, {"id"})));
    tools.append(TqJsonValue(toolDescription("command_stop", "Stop the process running in a topic.", id, {"id"})));
    tools.append(TqJsonValue(
        toolDescription("command_status", "Read the current process status for a topic.", id, {"id"})));
    tools.append(TqJsonValue(toolDescription("command_logs", "Read accumulated logs for a topic.", logs, {"topicId"})));
    tools.append(TqJsonValue(
        toolDescription("command_run", "Launch a command inside a topic.", run, {"topicId", "command"})));
    tools.append(TqJsonValue(
        toolDescription("file_list", "List all files managed under the configured files directory.", none, {})));
    tools.append(TqJsonValue(toolDescription("file_read", "Read a managed file.", read, {"path"})));
    tools.append(TqJsonValue(toolDescription("file_write", "Write a managed file.", write, {"path", "content"})));
    tools.append(TqJsonValue(toolDescription("file_delete", "Delete a managed file.", path, {"path"})));
    TqJsonObject result;
    result["tools"] = tools;
    return result;
}

TqJsonObject BuildAgentApp::handleMcpToolsCall_(const TqJsonObject& message, const std::shared_ptr<McpSession>&) {
    const TqJsonValue id = message["id"];
    const TqJsonObject* params = message["params"].objectIfObject();
    // Checks run in order: params must be an object, then name must be non-empty, then arguments
    // must be absent, null or an object.
    if (!params)
        return jsonRpcError_(id, -32602, "tools/call requires an object params payload", TqJsonValue());
    const TqString name = buildagent::textOf((*params)["name"]).trimmed();
    if (name.isEmpty())
        return jsonRpcError_(id, -32602, "tools/call requires params.name", TqJsonValue());
    const TqJsonValue& argumentsValue = (*params)["arguments"];
    if (params->contains("arguments") && !argumentsValue.isNull() && !argumentsValue.isObject())
        return jsonRpcError_(id, -32602, "tools/call params.arguments must be an object", TqJsonValue());
    // Absent or null arguments become an empty object, so tool handlers always receive an object.
    const TqJsonObject arguments = argumentsValue.isObject() ? argumentsValue.toObject() : TqJsonObject();
    // Whatever the tool returns, including its own errors, is wrapped as a JSON-RPC result, not as
    // an error.
    return jsonRpcResult_(id, executeMcpTool_(name, arguments));
}

// Names are matched by a linear scan of two fixed tables. An unknown name returns a tool error
// result carrying 404, which the caller still wraps as a success.
TqJsonObject BuildAgentApp::executeMcpTool_(const TqString& name, const TqJsonObject& arguments) {
    static const char* const kTopicTools[] = {"topic_list",   "topic_create",   "topic_get",    "topic_delete",
                                              "command_stop", "command_status", "command_logs", "command_run"};
    static const char* const kFileTools[] = {"file_list", "file_read", "file_write", "file_delete"};
    for (const char* tool : kTopicTools) {
        if (name == tool)
            return mcpTopicTool_(name, arguments);
    }
    for (const char* tool : kFileTools) {
        if (name == tool)
            return mcpFileTool_(name, arguments);
    }
    return buildagent::toolErrorResult("Unknown tool: " + name, 404);
}
