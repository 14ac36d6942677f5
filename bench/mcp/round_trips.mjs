// The client of buildagentmcp_bench: the official MCP SDK's client over its streamable HTTP
// transport, timing round trips one at a time.
//     node round_trips.mjs SDK_DIR URL agent|baseline COUNT
// agent: ping, tools/list and topic_list (after creating 1000 topics) COUNT times each, then
// file_read of "big.bin" in Base64 five times. baseline: ping and the trivial tool COUNT times
// each, then the same file_read. Prints one JSON object of {name: {p50_us, p99_us}}.

import { createRequire } from "node:module";
import path from "node:path";

const [sdkDir, url, mode, countText] = process.argv.slice(2);
const count = Number(countText);
const require = createRequire(path.join(sdkDir, "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");

async function timed(runs, fn) {
    await fn(); // warm-up
    const samples = [];
    for (let i = 0; i < runs; ++i) {
        const start = process.hrtime.bigint();
        await fn();
        samples.push(Number(process.hrtime.bigint() - start) / 1000);
    }
    samples.sort((a, b) => a - b);
    const at = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
    return { p50_us: at(0.5), p99_us: at(0.99) };
}

const client = new Client({ name: "bench", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(new URL(url));
await client.connect(transport);
const figures = {};
figures.ping = await timed(count, () => client.ping());
if (mode === "agent") {
    figures.tools_list = await timed(count, () => client.listTools());
    for (let i = 0; i < 1000; ++i)
        await client.callTool({ name: "topic_create", arguments: { name: `topic ${i}` } });
    figures.topic_list_1000 = await timed(Math.max(10, count / 10), () => client.callTool({ name: "topic_list", arguments: {} }));
} else {
    figures.tools_list = await timed(count, () => client.listTools());
    figures.trivial_tool = await timed(count, () => client.callTool({ name: "echo", arguments: { text: "x" } }));
}
let size = 0;
figures.file_read_16MiB = await timed(5, async () => {
    const result = await client.callTool({ name: "file_read", arguments: { path: "big.bin", encoding: "base64" } });
    size = Buffer.from(result.structuredContent.content, "base64").length;
});
figures.file_read_16MiB.bytes = size;
await transport.terminateSession().catch(() => {});
await client.close();
process.stdout.write(JSON.stringify(figures) + "\n");
