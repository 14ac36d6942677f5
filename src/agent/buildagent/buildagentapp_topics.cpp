#include "agent/buildagent/buildagentapp.h"

#include "agent/buildagent/buildagentjson_p.h"
#include "core/http/tqhttpcontext.h"
#include "core/platform/tqprocess.h"
#include "core/threads/tqtimer.h"
#include "core/types/tqjsonarray.h"
#include "core/types/tqjsondocument.h"
#include "core/types/tqjsonobject.h"

#include <chrono>

// Topics and the commands that run in them. Every handler and every process signal runs on the
// agent's loop thread; the topic's mutex still guards its members so no answer reads a half-changed
// topic. No path takes topicsMutex_ while holding a topic's mutex.

namespace {

// How long the end of a run waits for the last output still in the pipes, looking every few
// milliseconds: the loop goes on meanwhile, and a descendant that keeps the pipes open only delays
// the run's end by this much.
constexpr int kOutputDrainMs = 500;
constexpr int kOutputPollMs = 5;

TqString topicStatusValue(TopicStatus status) {
    switch (status) {
    case TopicStatus::Idle:
        return "idle";
    case TopicStatus::Running:
        return "running";
    case TopicStatus::Done:
        return "done";
    case TopicStatus::Failed:
        return "failed";
    }
    return "unknown";
}

TqJsonArray argsJson(const TqList<TqString>& args) {
    TqJsonArray array;
    for (const TqString& arg : args)
        array.append(TqJsonValue(arg));
    return array;
}

// The builders below expect the topic's mutex held.
TqJsonObject topicSummaryJson(const Topic& topic) {
    TqJsonObject object;
    object["id"] = topic.id;
    object["name"] = topic.name;
    object["description"] = topic.description;
    object["status"] = topicStatusValue(topic.status);
    object["exitCode"] = topic.exitCode;
    return object;
}

TqJsonObject topicDetailJson(const Topic& topic) {
    TqJsonObject object = topicSummaryJson(topic);
    object["command"] = topic.command;
    object["cwd"] = topic.cwd;
    object["args"] = argsJson(topic.args);
    object["logCount"] = static_cast<long long>(topic.logLines.size());
    return object;
}

TqJsonObject topicStatusJson(const Topic& topic) {
    TqJsonObject object;
    object["id"] = topic.id;
    object["status"] = topicStatusValue(topic.status);
    object["exitCode"] = topic.exitCode;
    object["command"] = topic.command;
    object["cwd"] = topic.cwd;
    object["args"] = argsJson(topic.args);
    return object;
}

// Each chunk is split by itself: carriage returns go, empty pieces are not kept.
void appendLogLines(Topic& topic, const TqString& chunk, const char* prefix) {
    if (chunk.isEmpty())
        return;
    TqString text = chunk;
    text.replace("\r", "");
    const TqList<TqString> pieces = text.split('\n');
    TqMutexLocker lock(&topic.mutex);
    for (const TqString& piece : pieces) {
        if (!piece.isEmpty())
            topic.logLines.push_back(TqString(prefix) + piece);
    }
}

} // namespace

std::shared_ptr<Topic> BuildAgentApp::topicFromRequest_(TqHttpContext& context) const {
    bool ok = false;
    const int id = buildagent::requestInt(context.request.pathParams.value("id"), ok);
    if (!ok) {
        buildagent::jsonError(context, "Invalid topic id", 400);
        return nullptr;
    }
    std::shared_ptr<Topic> topic = findTopic_(id);
    if (!topic)
        buildagent::jsonError(context, "Topic not found", 404);
    return topic;
}

void BuildAgentApp::handleListTopics_(TqHttpContext& context) {
    TqMutexLocker lock(&topicsMutex_);
    TqJsonArray list;
    for (const auto& entry : topics_) {
        TqMutexLocker topicLock(&entry.second->mutex);
        list.append(TqJsonValue(topicSummaryJson(*entry.second)));
    }
    buildagent::jsonAnswer(context, TqJsonValue(list), 200);
}

void BuildAgentApp::handleCreateTopic_(TqHttpContext& context) {
    TqJsonObject body;
    if (!buildagent::requestObject(context, body)) {
        buildagent::jsonError(context, "Expected JSON object with {name, description}", 400);
        return;
    }
    const TqString name = buildagent::textOf(body["name"]).trimmed();
    if (name.isEmpty()) {
        buildagent::jsonError(context, "Field 'name' is required and must not be empty", 400);
        return;
    }
    const TqString description = buildagent::textOf(body["description"]).trimmed();
    auto topic = std::make_shared<Topic>(nextId_(), name, description);
    {
        TqMutexLocker lock(&topicsMutex_);
        topics_.insert(topic->id, topic);
    }
    TqMutexLocker lock(&topic->mutex);
    buildagent::jsonAnswer(context, TqJsonValue(topicSummaryJson(*topic)), 201);
}

void BuildAgentApp::handleTopicDetail_(TqHttpContext& context) {
    const std::shared_ptr<Topic> topic = topicFromRequest_(context);
    if (!topic)
        return;
    TqMutexLocker lock(&topic->mutex);
    buildagent::jsonAnswer(context, TqJsonValue(topicDetailJson(*topic)), 200);
}

void BuildAgentApp::handleDeleteTopic_(TqHttpContext& context) {
    bool ok = false;
    const int id = buildagent::requestInt(context.request.pathParams.value("id"), ok);
    if (!ok) {
        buildagent::jsonError(context, "Invalid topic id", 400);
        return;
    }
    std::shared_ptr<Topic> topic;
    {
        TqMutexLocker lock(&topicsMutex_);
        auto it = topics_.find(id);
        if (it == topics_.end()) {
            buildagent::jsonError(context, "Topic not found", 404);
            return;
        }
        topic = it->second;
        topics_.erase(it);
    }
    TqMutexLocker lock(&topic->mutex);
    stopRun_(*topic, false);
    buildagent::jsonAnswer(context, TqJsonValue(topicSummaryJson(*topic)), 200);
}

void BuildAgentApp::handleRunTopic_(TqHttpContext& context) {
    const std::shared_ptr<Topic> topic = topicFromRequest_(context);
    if (!topic)
        return;
    {
        TqMutexLocker lock(&topic->mutex);
        if (topic->status == TopicStatus::Running) {
            buildagent::jsonError(context, "Topic is already running. Call /stop first.", 409);
            return;
        }
    }
    TqJsonObject body;
    if (!buildagent::requestObject(context, body)) {
        buildagent::jsonError(context, "Expected JSON object with {command, args?, cwd?, credentials?}", 400);
        return;
    }
    const TqString command = buildagent::textOf(body["command"]).trimmed();
    if (command.isEmpty()) {
        buildagent::jsonError(context, "Field 'command' is required", 400);
        return;
    }
    TqList<TqString> args;
    if (const TqJsonArray* array = body["args"].arrayIfArray()) {
        for (const TqJsonValue& element : *array)
            args.push_back(buildagent::textOf(element));
    }
    const TqString cwd = buildagent::textOf(body["cwd"]);
    bool wantsCredentials = false;
    if (const TqJsonObject* credentials = body["credentials"].objectIfObject()) {
        const TqString username = buildagent::textOf((*credentials)["username"]);
        const TqString password = buildagent::textOf((*credentials)["password"]);
        wantsCredentials = !username.isEmpty() && !password.isEmpty();
    }

    RunRequest run;
    run.command = command;
    run.args = args;
    run.cwd = cwd;
    run.wantsCredentials = wantsCredentials;
    const RunRefusal refusal = startRun_(topic, run);
    if (refusal.status != 0) {
        buildagent::jsonError(context, refusal.error, refusal.status);
        return;
    }
    TqJsonObject answer;
    answer["id"] = topic->id;
    answer["status"] = "running";
    buildagent::jsonAnswer(context, TqJsonValue(answer), 202);
}

BuildAgentApp::RunRefusal BuildAgentApp::startRun_(const std::shared_ptr<Topic>& topic, const RunRequest& run) {
    TqProcess* previous = nullptr;
    {
        TqMutexLocker lock(&topic->mutex);
        previous = topic->process;
        topic->process = nullptr;
        topic->logLines.clear();
        topic->command = run.command;
        topic->args = run.args;
        topic->cwd = run.cwd;
        topic->status = TopicStatus::Running;
        topic->exitCode = -1;
    }
    if (previous) {
        if (previous->isOpen())
            previous->close();
        delete previous;
    }

    if (run.wantsCredentials) {
        // Nothing runs, so the topic must not stay running: it takes a new run at once.
        {
            TqMutexLocker lock(&topic->mutex);
            topic->status = TopicStatus::Failed;
            topic->exitCode = -1;
        }
        return {501, "Credential-based execution is only supported on Windows"};
    }

    auto* process = new TqProcess();
    const std::weak_ptr<Topic> weak = topic;
    TqObject::connect(process, &TqProcess::readyReadStdOut, [weak, process] { onProcessOutput_(weak, process, false); });
    TqObject::connect(process, &TqProcess::readyReadStdErr, [weak, process] { onProcessOutput_(weak, process, true); });
    TqObject::connect<TqProcess, int>(process, TqString("processTerminated"),
                                      [weak, process](int code) { onProcessTerminated_(weak, process, code); });

    if (!process->start(run.command, run.args, ProcessFlags(1), run.cwd)) {
        delete process;
        TqMutexLocker lock(&topic->mutex);
        topic->logLines.push_back("[err] Failed to start process: " + run.command);
        topic->status = TopicStatus::Failed;
        topic->exitCode = -1;
        return {500, "Failed to start process"};
    }
    TqMutexLocker lock(&topic->mutex);
    topic->process = process;
    return {};
}

void BuildAgentApp::stopRun_(Topic& topic, bool recordKill) {
    if (topic.process && topic.process->isOpen()) {
        topic.process->shutdown_(TqProcess::StopKill, false);
        // The stop drops the run's exit report, so the topic records the kill itself.
        if (recordKill && topic.status == TopicStatus::Running) {
            topic.status = TopicStatus::Failed;
            topic.exitCode = -9;
        }
    }
}

void BuildAgentApp::handleStopTopic_(TqHttpContext& context) {
    const std::shared_ptr<Topic> topic = topicFromRequest_(context);
    if (!topic)
        return;
    {
        TqMutexLocker lock(&topic->mutex);
        stopRun_(*topic, true);
    }
    TqJsonObject answer;
    answer["id"] = topic->id;
    answer["status"] = "stop_requested";
    buildagent::jsonAnswer(context, TqJsonValue(answer), 200);
}

void BuildAgentApp::handleTopicStatus_(TqHttpContext& context) {
    const std::shared_ptr<Topic> topic = topicFromRequest_(context);
    if (!topic)
        return;
    TqMutexLocker lock(&topic->mutex);
    buildagent::jsonAnswer(context, TqJsonValue(topicStatusJson(*topic)), 200);
}

void BuildAgentApp::handleTopicLogs_(TqHttpContext& context) {
    const std::shared_ptr<Topic> topic = topicFromRequest_(context);
    if (!topic)
        return;
    int from = 0;
    if (context.request.queryParams.contains("from")) {
        bool ok = false;
        const int value = buildagent::requestInt(context.request.queryParams.value("from"), ok);
        if (ok && value > 0)
            from = value;
    }
    TqMutexLocker lock(&topic->mutex);
    const int total = int(topic->logLines.size());
    TqJsonArray entries;
    for (int i = from; i < total; ++i)
        entries.append(TqJsonValue(topic->logLines[std::size_t(i)]));
    TqJsonObject answer;
    answer["id"] = topic->id;
    answer["status"] = topicStatusValue(topic->status);
    answer["total"] = total;
    answer["from"] = from;
    answer["entries"] = entries;
    buildagent::jsonAnswer(context, TqJsonValue(answer), 200);
}

void BuildAgentApp::onProcessOutput_(const std::weak_ptr<Topic>& weak, TqProcess* process, bool standardError) {
    const std::shared_ptr<Topic> topic = weak.lock();
    if (!topic)
        return;
    const TqString chunk = standardError ? process->readStdErr(0) : process->read(0);
    appendLogLines(*topic, chunk, standardError ? "[err] " : "[out] ");
}

void BuildAgentApp::onProcessTerminated_(const std::weak_ptr<Topic>& weak, TqProcess* process, int exitCode) {
    if (weak.expired())
        return;
    // The exit may be reported before the readers took the last bytes: the run ends once they reach
    // the end of the pipes, or at the deadline. Until then the topic stays running and the output
    // that comes in is logged as it arrives.
    if (process->waitForOutputEnd(0)) {
        finishRun_(weak, process, exitCode);
        return;
    }
    // A child of the process: it goes with the process, so it never fires for a process that a new
    // run or the topic's end has deleted.
    auto* timer = new TqTimer(process);
    timer->setInterval(kOutputPollMs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOutputDrainMs);
    TqObject::connect(timer, &TqTimer::timeout, [weak, process, timer, exitCode, deadline] {
        // A stop meanwhile has recorded the run's end itself.
        if (process->isOpen() && !process->waitForOutputEnd(0) && std::chrono::steady_clock::now() < deadline)
            return;
        timer->stop();
        if (process->isOpen())
            finishRun_(weak, process, exitCode);
    });
    timer->start();
}

void BuildAgentApp::finishRun_(const std::weak_ptr<Topic>& weak, TqProcess* process, int exitCode) {
    const std::shared_ptr<Topic> topic = weak.lock();
    if (!topic)
        return;
    appendLogLines(*topic, process->read(0), "[out] ");
    appendLogLines(*topic, process->readStdErr(0), "[err] ");
    process->close();
    TqMutexLocker lock(&topic->mutex);
    topic->exitCode = exitCode;
    topic->status = exitCode == 0 ? TopicStatus::Done : TopicStatus::Failed;
}

// The topic tools of the MCP endpoint: the operations of the topic API, with the topic's id taken
// from the arguments and every failure a tool result carrying its status.
TqJsonObject BuildAgentApp::mcpTopicTool_(const TqString& name, const TqJsonObject& arguments) {
    using buildagent::toolErrorResult;
    using buildagent::toolTextResult;

    if (name == "topic_list") {
        TqJsonArray list;
        TqMutexLocker lock(&topicsMutex_);
        for (const auto& entry : topics_) {
            TqMutexLocker topicLock(&entry.second->mutex);
            list.append(TqJsonValue(topicSummaryJson(*entry.second)));
        }
        TqJsonObject payload;
        payload["topics"] = list;
        return toolTextResult(payload, false);
    }
    if (name == "topic_create") {
        const TqString topicName = buildagent::textOf(arguments["name"]).trimmed();
        if (topicName.isEmpty())
            return toolErrorResult("Field 'name' is required and must not be empty", 400);
        const TqJsonValue& described = arguments["description"];
        const TqString description = described.isString() ? described.toString().trimmed() : TqString();
        auto topic = std::make_shared<Topic>(nextId_(), topicName, description);
        {
            TqMutexLocker lock(&topicsMutex_);
            topics_.insert(topic->id, topic);
        }
        TqMutexLocker lock(&topic->mutex);
        return toolTextResult(topicSummaryJson(*topic), false);
    }

    const bool byTopicId = name == "command_run" || name == "command_logs";
    int id = 0;
    if (!buildagent::toolInt(arguments[byTopicId ? "topicId" : "id"], id))
        return toolErrorResult(byTopicId ? "Field 'topicId' must be an integer" : "Field 'id' must be an integer", 400);

    if (name == "topic_delete") {
        std::shared_ptr<Topic> topic;
        {
            TqMutexLocker lock(&topicsMutex_);
            auto it = topics_.find(id);
            if (it == topics_.end())
                return toolErrorResult("Topic not found", 404);
            topic = it->second;
            topics_.erase(it);
        }
        TqMutexLocker lock(&topic->mutex);
        stopRun_(*topic, false);
        return toolTextResult(topicSummaryJson(*topic), false);
    }

    const std::shared_ptr<Topic> topic = findTopic_(id);
    if (!topic)
        return toolErrorResult("Topic not found", 404);

    if (name == "topic_get") {
        TqMutexLocker lock(&topic->mutex);
        return toolTextResult(topicDetailJson(*topic), false);
    }
    if (name == "command_stop") {
        {
            TqMutexLocker lock(&topic->mutex);
            stopRun_(*topic, true);
        }
        TqJsonObject payload;
        payload["id"] = id;
        payload["status"] = "stop_requested";
        return toolTextResult(payload, false);
    }
    if (name == "command_status") {
        TqMutexLocker lock(&topic->mutex);
        return toolTextResult(topicStatusJson(*topic), false);
    }
    if (name == "command_logs") {
        int from = 0;
        if (!buildagent::toolInt(arguments["from"], from) || from < 1)
            from = 0;
        TqMutexLocker lock(&topic->mutex);
        const int total = int(topic->logLines.size());
        TqJsonArray entries;
        for (int i = from; i < total; ++i)
            entries.append(TqJsonValue(topic->logLines[std::size_t(i)]));
        TqJsonObject payload;
        payload["id"] = id;
        payload["status"] = topicStatusValue(topic->status);
        payload["total"] = total;
        payload["from"] = from;
        payload["entries"] = entries;
        return toolTextResult(payload, false);
    }

    // command_run
    {
        TqMutexLocker lock(&topic->mutex);
        if (topic->status == TopicStatus::Running)
            return toolErrorResult("Topic is already running. Stop it first.", 409);
    }
    RunRequest run;
    run.command = buildagent::textOf(arguments["command"]).trimmed();
    if (run.command.isEmpty())
        return toolErrorResult("Field 'command' is required", 400);
    if (const TqJsonArray* array = arguments["args"].arrayIfArray()) {
        for (const TqJsonValue& element : *array)
            run.args.push_back(buildagent::textOf(element));
    }
    const TqJsonValue& cwd = arguments["cwd"];
    run.cwd = cwd.isString() ? cwd.toString().trimmed() : TqString();
    if (const TqJsonObject* credentials = arguments["credentials"].objectIfObject()) {
        run.wantsCredentials = !buildagent::textOf((*credentials)["username"]).isEmpty() &&
                               !buildagent::textOf((*credentials)["password"]).isEmpty();
    }
    const RunRefusal refusal = startRun_(topic, run);
    if (refusal.status != 0)
        return toolErrorResult(refusal.error, refusal.status);
    TqJsonObject payload;
    payload["id"] = id;
    payload["status"] = "running";
    return toolTextResult(payload, false);
}
