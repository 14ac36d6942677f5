// The baseline of buildagentmcp_bench: the official MCP SDK's own server over Node's HTTP server, in
// its JSON-response mode with sessions, offering a trivial tool ("echo") and "file_read" of a file
// of FILES_DIR as Base64, as the build agent's tool answers it.
//     node sdk_server.mjs SDK_DIR FILES_DIR
// Prints "PORT <port>" once listening; ends on SIGTERM.

import { randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import path from "node:path";

const [sdkDir, filesDir] = process.argv.slice(2);
const require = createRequire(path.join(sdkDir, "package.json"));
const { Server } = require("@modelcontextprotocol/sdk/server/index.js");
const { StreamableHTTPServerTransport } = require("@modelcontextprotocol/sdk/server/streamableHttp.js");
const { CallToolRequestSchema, ListToolsRequestSchema, isInitializeRequest } = require("@modelcontextprotocol/sdk/types.js");

function makeServer() {
    const server = new Server({ name: "baseline", version: "1.0.0" }, { capabilities: { tools: {} } });
    server.setRequestHandler(ListToolsRequestSchema, async () => ({
        tools: [
            { name: "echo", description: "Echo.", inputSchema: { type: "object", properties: { text: { type: "string" } } } },
            { name: "file_read", description: "Read.", inputSchema: { type: "object", properties: { path: { type: "string" } } } },
        ],
    }));
    server.setRequestHandler(CallToolRequestSchema, async (request) => {
        const args = request.params.arguments ?? {};
        let payload;
        if (request.params.name === "echo") {
            payload = { text: String(args.text ?? "") };
        } else {
            const bytes = readFileSync(path.join(filesDir, String(args.path)));
            payload = { path: args.path, encoding: "base64", content: bytes.toString("base64") };
        }
        return { content: [{ type: "text", text: JSON.stringify(payload) }], structuredContent: payload };
    });
    return server;
}

const transports = new Map();

function readBody(req) {
    return new Promise((resolve, reject) => {
        const chunks = [];
        req.on("data", (chunk) => chunks.push(chunk));
        req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
        req.on("error", reject);
    });
}

const httpServer = http.createServer(async (req, res) => {
    const sessionId = req.headers["mcp-session-id"];
    const text = req.method === "POST" ? await readBody(req) : "";
    const body = text ? JSON.parse(text) : undefined;
    let transport = sessionId ? transports.get(sessionId) : undefined;
    if (!transport && req.method === "POST" && isInitializeRequest(body)) {
        transport = new StreamableHTTPServerTransport({
            sessionIdGenerator: () => randomUUID(),
            enableJsonResponse: true,
            onsessioninitialized: (id) => transports.set(id, transport),
        });
        transport.onclose = () => transport.sessionId && transports.delete(transport.sessionId);
        await makeServer().connect(transport);
    }
    if (!transport) {
        res.writeHead(404).end();
        return;
    }
    await transport.handleRequest(req, res, body);
});

httpServer.listen(0, "127.0.0.1", () => {
    process.stdout.write(`PORT ${httpServer.address().port}\n`);
});
process.on("SIGTERM", () => process.exit(0));
