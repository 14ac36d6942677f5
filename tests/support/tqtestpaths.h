#pragma once

// Where the suite finds its data and helper programs. The paths are fixed when the build is
// configured and compiled into one generated file, so the test sources themselves do not depend on
// where the checkout lies (their objects can be shared between checkouts by the compiler cache).
namespace tqtest {

// The shared test data beside the project (for example the JSON test suite).
const char* sharedTestDataDir();
// tests/data of this checkout.
const char* testsDataDir();
// tests/ of this checkout (helper scripts in tests/support).
const char* testsSourceDir();
// Where scripts/test installs the npm packages that serve as independent WebSocket peers.
const char* wsPeersDir();
// Where scripts/test installs the official MCP SDK (pinned by tests/mcpsdk/package-lock.json).
const char* mcpSdkDir();
// The node program the launcher tests start.
const char* nodeProbeProgram();
// The agent program.
const char* agentProgram();

} // namespace tqtest
