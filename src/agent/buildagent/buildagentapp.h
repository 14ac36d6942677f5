#pragma once

#include "core/base/tqmutex.h"
#include "core/types/tqlist.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

class TqHttpApp;
class TqHttpContext;
class TqJsonObject;
class TqJsonValue;
class TqProcess;

// State of a topic's command.
enum class TopicStatus : int { Idle = 0, Running = 1, Done = 2, Failed = 3 };

// A named slot in which commands run one at a time. Shared between the topic map and the handlers
// that work on it; `mutex` guards every member below it, and every answer about the topic is built
// while holding it. The topic owns the process of its last run: destroying the topic kills a process
// that still runs.
struct Topic {
    Topic(int topicId, const TqString& topicName, const TqString& topicDescription);
    ~Topic();
    Topic(const Topic&) = delete;
    Topic& operator=(const Topic&) = delete;

    const int id;
    const TqString name;
    const TqString description;
    TqMutex mutex;
    TopicStatus status = TopicStatus::Idle;
    // Of the last finished run; -1 while none finished.
    int exitCode = -1;
    TqString command;
    TqList<TqString> args;
    TqString cwd;
    // Output of the last run, "[out] " or "[err] " and one line each, oldest first.
    TqList<TqString> logLines;
    TqProcess* process = nullptr;
};

// One MCP client's session, opened by "initialize" and named by the "mcp-session-id" header of its
// later requests. Shared between the store and the requests that found it.
struct McpSession {
    TqString id;
    // One of the versions the endpoint speaks.
    TqString protocolVersion;
    TqString clientName;
    TqString clientVersion;
    // Set by the client's "notifications/initialized".
    std::atomic<bool> initialized{false};
};

// Failed access attempts of one client address: the first costs 5 s, every later one 60 s, until a
// request from the address passes the access rules.
struct McpPenaltyState {
    int failures = 0;
    std::chrono::steady_clock::time_point penaltyUntil{};
    // The address's place in the order of last failures.
    std::list<TqString>::iterator order;
};

// The build agent: one web application on one address and port, plain or TLS, serving a JSON API
// that runs commands in named topics, a files API below one directory, and a help text.
//
// Access: GET "/help" is open; every other route (the MCP endpoint included) needs the bearer token
// when one is set (compared in constant time), and without a token serves loopback peers only
// (others are closed at accept), asks the Host to name loopback or the bind address, and refuses a
// browser Origin other than the allowed one. A request path never leaves the files directory: dot
// segments are dropped, and a name that reaches outside through a symbolic link or holds a NUL byte
// is refused. A client address whose request was refused access is itself refused (429) for 5 s, for
// 60 s after every later refusal, until one of its requests passes.
//
// Clients pick their source addresses, so at most kMaxPenaltyRecords addresses are remembered; the one
// whose last refusal is oldest is forgotten first.
//
// The MCP endpoint speaks JSON-RPC 2.0, one message per POST answered with one JSON body, and offers
// the topics and files as twelve tools.
//
// A plain object, not copied. It lives on the thread that calls start(), which must run an event
// loop: the listeners, the sessions, every handler and the signals of the topics' processes run
// there, one at a time. Topics live as long as the object, not as long as one run of the listener.
class BuildAgentApp {
public:
    static constexpr std::size_t kMaxPenaltyRecords = 1024;

    BuildAgentApp();
    // Stops, then frees the topics (killing processes that still run).
    ~BuildAgentApp();
    BuildAgentApp(const BuildAgentApp&) = delete;
    BuildAgentApp& operator=(const BuildAgentApp&) = delete;

    // Stored as given; the agent passes an absolute path.
    void setFilesDir(const TqString& directory) { filesDir_ = directory; }
    const TqString& filesDir() const { return filesDir_; }
    // Trimmed; an empty path means "/mcp", a missing leading "/" is added and trailing ones dropped.
    void setMcpPath(const TqString& path);
    const TqString& mcpPath() const { return mcpPath_; }
    // Trimmed; empty means no token is required (and only loopback peers are served).
    void setMcpBearerToken(const TqString& token);
    // Trimmed; empty means no browser Origin is allowed.
    void setMcpAllowedOrigin(const TqString& origin);

    // Creates the files directory when missing, then the web application with its routes, and
    // listens on `host` (trimmed; empty means 127.0.0.1) and `port`: TLS when both paths are
    // non-empty, plain TCP otherwise. False when the directory cannot be made, the credentials are
    // refused or listening fails; nothing listens then.
    bool start(const TqString& host, std::uint16_t port, const TqString& certPath, const TqString& keyPath);
    // Stops listening, ends every open connection and destroys the web application. Does nothing
    // when not running.
    void stop();
    bool isRunning() const { return app_ != nullptr; }
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
    // The clock of the failure penalties; the steady clock unless a test sets another.
    void setSteadyClock(const SteadyClock& clock) { clock_ = clock; }
    // The port listened on (the kernel's choice for port 0); 0 when not running.
    std::uint16_t boundPort() const;

private:
    struct RunRequest {
        TqString command;
        TqList<TqString> args;
        TqString cwd;
        bool wantsCredentials = false;
    };
    // What a refused run answers: its status and error text; status 0 when the run started.
    struct RunRefusal {
        int status = 0;
        TqString error;
    };

    int nextId_();
    std::shared_ptr<Topic> findTopic_(int id) const;
    void mountRoutes_();

    // The access rules above, with the penalties: false when it has answered. `full` false checks
    // the penalty and the Origin only (a preflight) and clears nothing.
    bool authorize_(TqHttpContext& context, bool full = true) const;
    bool hostAllowed_(const TqString& host) const;
    // The access rules of the route a request's head names, before its body is read: false when it
    // has answered.
    bool admitsHead_(TqHttpContext& context) const;
    std::chrono::steady_clock::time_point now_() const;

    // The MCP endpoint.
    void mountMcpRoutes_();
    void handleMcpOptions_(TqHttpContext& context);
    void handleMcpGet_(TqHttpContext& context);
    void handleMcpPost_(TqHttpContext& context);
    void handleMcpDelete_(TqHttpContext& context);
    bool validateMcpRequest_(TqHttpContext& context) const;
    void applyMcpCorsHeaders_(TqHttpContext& context) const;
    bool shouldRateLimitMcpRequest_(TqHttpContext& context) const;
    void recordMcpFailure_(TqHttpContext& context) const;
    void clearMcpFailure_(TqHttpContext& context) const;
    TqString mcpClientAddress_(TqHttpContext& context) const;
    std::shared_ptr<McpSession> createMcpSession_(const TqString& protocolVersion, const TqString& clientName,
                                                  const TqString& clientVersion);
    std::shared_ptr<McpSession> findMcpSession_(const TqString& id) const;
    // The live session a request's header names; null, with the 400 or 404 answer given, otherwise.
    std::shared_ptr<McpSession> mcpSessionOf_(TqHttpContext& context) const;
    bool deleteMcpSession_(const TqString& id);
    TqJsonObject handleMcpInitialize_(const TqJsonObject& message, TqString& sessionIdOut);
    TqJsonObject handleMcpRequestObject_(const TqJsonObject& message, const std::shared_ptr<McpSession>& session);
    TqJsonObject handleMcpPing_(const TqJsonObject& message) const;
    TqJsonObject handleMcpToolsList_(const TqJsonObject& message) const;
    TqJsonObject buildMcpToolListResult_() const;
    TqJsonObject handleMcpToolsCall_(const TqJsonObject& message, const std::shared_ptr<McpSession>& session);
    TqJsonObject executeMcpTool_(const TqString& name, const TqJsonObject& arguments);
    TqJsonObject mcpTopicTool_(const TqString& name, const TqJsonObject& arguments);
    TqJsonObject mcpFileTool_(const TqString& name, const TqJsonObject& arguments) const;

    // Shared by the topic API and the tools. Under the topic's mutex the caller checked that it is
    // not running; replaces its last run and starts the command.
    RunRefusal startRun_(const std::shared_ptr<Topic>& topic, const RunRequest& run);
    // Kills the topic's process when one runs; the topic records the kill as a failure (-9).
    static void stopRun_(Topic& topic, bool recordKill);

    // Topics and their commands.
    void handleListTopics_(TqHttpContext& context);
    void handleCreateTopic_(TqHttpContext& context);
    void handleTopicDetail_(TqHttpContext& context);
    void handleDeleteTopic_(TqHttpContext& context);
    void handleRunTopic_(TqHttpContext& context);
    void handleStopTopic_(TqHttpContext& context);
    void handleTopicStatus_(TqHttpContext& context);
    void handleTopicLogs_(TqHttpContext& context);
    // The topic named by ":id", or null after answering 400 or 404.
    std::shared_ptr<Topic> topicFromRequest_(TqHttpContext& context) const;
    static void onProcessOutput_(const std::weak_ptr<Topic>& topic, TqProcess* process, bool standardError);
    static void onProcessTerminated_(const std::weak_ptr<Topic>& topic, TqProcess* process, int exitCode);
    // Takes the run's last output, closes the process and records the exit.
    static void finishRun_(const std::weak_ptr<Topic>& topic, TqProcess* process, int exitCode);

    // Files and help.
    void handleHelp_(TqHttpContext& context) const;
    void handleFilesGet_(TqHttpContext& context) const;
    void handleFilesPost_(TqHttpContext& context) const;
    void handleFilesDelete_(TqHttpContext& context) const;
    // The files directory + "/" + the usable segments of `name` (backslashes read as "/", empty, "."
    // and ".." segments dropped); empty when none is left or the name holds a NUL byte.
    TqString safeFilePath_(const TqString& name) const;
    // Appends the names of all files below `directory`, each after `prefix` and "/" when the prefix
    // is not empty: a directory's files first, then its subdirectories depth first.
    void listFilesRecursive_(const TqString& directory, const TqString& prefix, TqList<TqString>& out) const;

    TqHttpApp* app_ = nullptr;
    TqString filesDir_ = "ba_files";
    TqString mcpPath_ = "/mcp";
    TqString mcpBearerToken_;
    TqString mcpAllowedOrigin_;
    // The address listened on, for the Host check.
    TqString bindHost_;
    mutable TqMutex topicsMutex_;
    TqMap<int, std::shared_ptr<Topic>> topics_;
    std::atomic<int> nextTopicId_{1};

    mutable TqMutex mcpSessionsMutex_;
    TqMap<TqString, std::shared_ptr<McpSession>> mcpSessions_;
    mutable TqMutex mcpPenaltiesMutex_;
    mutable TqMap<TqString, McpPenaltyState> mcpPenalties_;
    // The addresses of mcpPenalties_, the oldest last failure first.
    mutable std::list<TqString> mcpPenaltyOrder_;
    SteadyClock clock_;
};
