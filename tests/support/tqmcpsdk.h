#pragma once

// The official MCP TypeScript SDK as an independent client: tests/mcpsdk/client.mjs run with Node
// against an MCP endpoint. scripts/test installs the SDK (pinned by tests/mcpsdk/package-lock.json).

#include "core/types/tqjsondocument.h"
#include "core/types/tqjsonobject.h"
#include "support/tqchildprocess.h"
#include "support/tqtestpaths.h"

#include <filesystem>
#include <string>

namespace tqtest {

struct McpSdkRun {
    ChildResult child;
    // The client's JSON summary (its last line of output).
    TqJsonObject summary;
    std::string text() const { return "exit " + std::to_string(child.exitCode) + "\n" + child.out + "\n" + child.err; }
};

inline bool mcpSdkInstalled() {
    return std::filesystem::exists(std::string(mcpSdkDir()) + "/node_modules/@modelcontextprotocol/sdk/package.json");
}

// `mode` "session" (the whole session, which must succeed) or "refused" (a connection expected to
// fail).
inline McpSdkRun runMcpSdkClient(const std::string& url, const std::string& token, const std::string& mode) {
    McpSdkRun run;
    run.child = runCommand({"node", std::string(testsSourceDir()) + "/mcpsdk/client.mjs", mcpSdkDir(), url, token, mode});
    std::string last = run.child.out;
    while (!last.empty() && last.back() == '\n')
        last.pop_back();
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    run.summary = TqJsonDocument::fromJson(last).root().toObject();
    return run;
}

} // namespace tqtest
