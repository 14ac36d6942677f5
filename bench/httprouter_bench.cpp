// Route selection per request, in nanoseconds and heap allocations per lookup, for the build agent's
// route table and for synthetic tables of 100 and 1000 routes, beside a hash lookup of the literal
// paths of a table of the same size (the floor: one hash and one compare, no patterns). Both sides
// call the same trivial handler, so the gap is what pattern matching, the linear walk and the
// captured parameters cost.

#include <benchmark/benchmark.h>

#include "core/httpserver/tqhttprouter.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// Every allocation of the process is counted; a run reads the count before and after its loop.
namespace {
std::atomic<std::uint64_t> gAllocations{0};
}

#include "support/tqallocationhook.h"

void* tqtestAllocate(std::size_t size, std::size_t alignment) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return tqtestSystemAllocate(size, alignment);
}

namespace {

TqHttpResponse answer(const TqHttpRequest&) {
    TqHttpResponse response;
    response.statusCode = 204;
    return response;
}

TqHttpRequest request(const std::string& method, const std::string& path) {
    TqHttpRequest r;
    r.method = TqString(method);
    r.path = TqString(path);
    r.target = r.path;
    r.version = "HTTP/1.1";
    return r;
}

// The build agent's table: the MCP endpoint (four methods on one path), help, topics and files.
void buildAgentRoutes(TqHttpRouter& router) {
    for (const char* method : {"OPTIONS", "GET", "POST", "DELETE"})
        router.addNamedRoute("", method, "/mcp", answer);
    router.addNamedRoute("", "GET", "/help", answer);
    router.addNamedRoute("", "GET", "/topics", answer);
    router.addNamedRoute("", "POST", "/topics", answer);
    router.addNamedRoute("", "GET", "/topics/:id", answer);
    router.addNamedRoute("", "DELETE", "/topics/:id", answer);
    router.addNamedRoute("", "POST", "/topics/:id/run", answer);
    router.addNamedRoute("", "POST", "/topics/:id/stop", answer);
    router.addNamedRoute("", "GET", "/topics/:id/status", answer);
    router.addNamedRoute("", "GET", "/topics/:id/logs", answer);
    router.addNamedRoute("", "GET", "/files/*path", answer);
    router.addNamedRoute("", "POST", "/files/*path", answer);
    router.addNamedRoute("", "DELETE", "/files/*path", answer);
    router.setFallbackHandler(answer);
}

// n routes, alternately a literal one and one with a constrained parameter.
void syntheticRoutes(TqHttpRouter& router, int n) {
    for (int i = 0; i < n; ++i) {
        const std::string base = "/api/v1/res" + std::to_string(i);
        if (i % 2 == 0)
            router.addNamedRoute("", "GET", TqString(base + "/list"), answer);
        else
            router.addNamedRoute("", "GET", TqString(base + "/:id(int)"), answer);
    }
    router.setFallbackHandler(answer);
}

// Requests spread over the whole table, so the walk goes half-way on average.
std::vector<TqHttpRequest> syntheticRequests(int n, bool literal) {
    std::vector<TqHttpRequest> out;
    for (int k = 0; k < 64; ++k) {
        int i = int((std::uint64_t(k) * 2654435761u) % std::uint64_t(n));
        if (literal && i % 2 == 1)
            i -= 1;
        if (!literal && i % 2 == 0)
            i = (i + 1) % n;
        const std::string base = "/api/v1/res" + std::to_string(i);
        out.push_back(request("GET", literal ? base + "/list" : base + "/" + std::to_string(1000 + k)));
    }
    return out;
}

void run(benchmark::State& state, const TqHttpRouter& router, const std::vector<TqHttpRequest>& requests) {
    TqHttpResponse response;
    std::size_t next = 0;
    const std::uint64_t before = gAllocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        router.route(requests[next], response);
        benchmark::DoNotOptimize(response);
        next = next + 1 == requests.size() ? 0 : next + 1;
    }
    const std::uint64_t allocations = gAllocations.load(std::memory_order_relaxed) - before;
    state.counters["allocs_per_lookup"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}

void BM_RouterBuildAgent(benchmark::State& state, const char* method, const char* path) {
    TqHttpRouter router;
    buildAgentRoutes(router);
    const std::vector<TqHttpRequest> requests = {request(method, path)};
    run(state, router, requests);
}
BENCHMARK_CAPTURE(BM_RouterBuildAgent, literal_help, "GET", "/help");
BENCHMARK_CAPTURE(BM_RouterBuildAgent, mcp_post, "POST", "/mcp");
BENCHMARK_CAPTURE(BM_RouterBuildAgent, param_topic_logs, "GET", "/topics/42/logs");
BENCHMARK_CAPTURE(BM_RouterBuildAgent, wildcard_file, "GET", "/files/src/core/main.cpp");
BENCHMARK_CAPTURE(BM_RouterBuildAgent, method_not_allowed, "PUT", "/topics/42");
BENCHMARK_CAPTURE(BM_RouterBuildAgent, fallback, "GET", "/nothing/here");

void BM_RouterSyntheticLiteral(benchmark::State& state) {
    TqHttpRouter router;
    syntheticRoutes(router, int(state.range(0)));
    run(state, router, syntheticRequests(int(state.range(0)), true));
}
BENCHMARK(BM_RouterSyntheticLiteral)->Arg(100)->Arg(1000);

void BM_RouterSyntheticParam(benchmark::State& state) {
    TqHttpRouter router;
    syntheticRoutes(router, int(state.range(0)));
    run(state, router, syntheticRequests(int(state.range(0)), false));
}
BENCHMARK(BM_RouterSyntheticParam)->Arg(100)->Arg(1000);

// Baseline: literal paths in a hash table of the same number of entries, looked up by the request's
// path, the handler called the same way.
void BM_HashLiteral(benchmark::State& state) {
    const int n = int(state.range(0));
    std::unordered_map<std::string, TqHttpRouter::Handler> table;
    for (int i = 0; i < n; ++i)
        table.emplace("/api/v1/res" + std::to_string(i) + "/list", answer);
    const std::vector<TqHttpRequest> requests = syntheticRequests(std::max(n, 2), true);
    TqHttpResponse response;
    std::size_t next = 0;
    const std::uint64_t before = gAllocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        const TqHttpRequest& r = requests[next];
        auto it = table.find(r.path.toStdString());
        if (it != table.end())
            response = it->second(r);
        benchmark::DoNotOptimize(response);
        next = next + 1 == requests.size() ? 0 : next + 1;
    }
    const std::uint64_t allocations = gAllocations.load(std::memory_order_relaxed) - before;
    state.counters["allocs_per_lookup"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_HashLiteral)->Arg(16)->Arg(100)->Arg(1000);

} // namespace
