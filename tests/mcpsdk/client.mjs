// The official MCP TypeScript SDK as a client of the build agent's MCP endpoint.
//   node client.mjs <sdk dir> <endpoint url> <token> session
//       connects, lists the tools, runs echo in a new topic, writes and reads a file of all byte
//       values, calls an unknown tool and ends the session; prints a JSON summary on stdout.
//   node client.mjs <sdk dir> <endpoint url> <token> refused
//       connects with the token given (a wrong one) and prints how the connection failed.
// Any failed check throws, which ends the process with a non-zero code.

import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";

const [sdkDir, url, token, mode] = process.argv.slice(2);
const require = createRequire(path.join(sdkDir, "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");
const { LATEST_PROTOCOL_VERSION } = require("@modelcontextprotocol/sdk/types.js");

// Every request the SDK sends and the status it got, for the summary.
const exchanges = [];
async function recordingFetch(input, init) {
    const response = await fetch(input, init);
    let body = null;
    if (typeof init?.body === "string") {
        try {
            body = JSON.parse(init.body);
        } catch {
            body = init.body;
        }
    }
    exchanges.push({ method: init?.method ?? "GET", status: response.status, body });
    return response;
}

function connect(bearer) {
    const client = new Client({ name: "orvex-sdk-test", version: "1.0.0" });
    const transport = new StreamableHTTPClientTransport(new URL(url), {
        requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
        fetch: recordingFetch,
    });
    return { client, transport };
}

async function call(client, name, args) {
    const result = await client.callTool({ name, arguments: args });
    // The text content is the structured content written as JSON.
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
    return result;
}

async function session() {
    const { client, transport } = connect(token);
    await client.connect(transport);
    const initialize = exchanges.find((e) => e.body?.method === "initialize");
    const summary = {
        asked: initialize.body.params.protocolVersion,
        latest: LATEST_PROTOCOL_VERSION,
        negotiated: transport.protocolVersion,
        sessionId: transport.sessionId,
        server: client.getServerVersion(),
    };

    const { tools } = await client.listTools();
    summary.tools = tools.map((tool) => tool.name);

    const topic = (await call(client, "topic_create", { name: "sdk", description: "from the SDK" })).structuredContent;
    summary.topicId = topic.id;
    const run = await call(client, "command_run", { topicId: topic.id, command: "echo", args: ["hello from", "sdk"] });
    assert.equal(run.structuredContent.status, "running");
    let status;
    for (let i = 0; i < 3000; ++i) {
        status = (await call(client, "command_status", { id: topic.id })).structuredContent;
        if (status.status !== "running") break;
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
    summary.status = status;
    summary.logs = (await call(client, "command_logs", { topicId: topic.id })).structuredContent.entries;

    const all = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
    const written = await call(client, "file_write", { path: "sdk/all.bin", encoding: "base64", content: all.toString("base64") });
    summary.written = written.structuredContent.bytes;
    const read = await call(client, "file_read", { path: "sdk/all.bin", encoding: "base64" });
    summary.readBack = Buffer.from(read.structuredContent.content, "base64").equals(all);

    const unknown = await call(client, "no_such_tool", {});
    summary.unknown = { isError: unknown.isError, payload: unknown.structuredContent };

    await transport.terminateSession();
    summary.terminate = exchanges.filter((e) => e.method === "DELETE").map((e) => e.status);
    await client.close();
    summary.statuses = exchanges.map((e) => e.status);
    return summary;
}

async function refused() {
    const { client, transport } = connect(token);
    try {
        await client.connect(transport);
    } catch (error) {
        return { refused: true, error: `${error.name}: ${error.message}`, statuses: exchanges.map((e) => e.status) };
    }
    await client.close();
    return { refused: false, statuses: exchanges.map((e) => e.status) };
}

const summary = mode === "refused" ? await refused() : await session();
process.stdout.write(JSON.stringify(summary) + "\n");
