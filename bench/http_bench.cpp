// Request parsing per request and per byte for four connection streams (a load-generator GET, a
// browser GET of about 600 bytes, 16 pipelined GETs, a 64 KiB chunked POST), beside libhttp-parser on
// the same bytes. Ours builds a full request value (headers map, decoded path, body); the baseline
// only finds the message boundaries and calls back, so the gap shows what the request values cost.

#include <benchmark/benchmark.h>

#include <http_parser.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/http/tqhttpparser.h"

namespace {

struct Input {
    const char* name;
    std::string bytes;
    int requests;
};

std::string wrkGet() { return "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"; }

std::string browserGet() {
    return "GET /api/topics/42/logs?from=120&limit=50 HTTP/1.1\r\n"
           "Host: build.example.internal:9000\r\n"
           "Connection: keep-alive\r\n"
           "sec-ch-ua: \"Chromium\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
           "sec-ch-ua-mobile: ?0\r\n"
           "sec-ch-ua-platform: \"Linux\"\r\n"
           "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 "
           "Safari/537.36\r\n"
           "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
           "Sec-Fetch-Site: same-origin\r\n"
           "Sec-Fetch-Mode: navigate\r\n"
           "Sec-Fetch-Dest: document\r\n"
           "Referer: https://build.example.internal:9000/topics\r\n"
           "Accept-Encoding: gzip, deflate, br\r\n"
           "Accept-Language: en-GB,en;q=0.9\r\n"
           "Cookie: session=4f1c2a9e7b3d; theme=dark\r\n"
           "\r\n";
}

std::string pipelined() {
    std::string out;
    for (int i = 0; i < 16; ++i)
        out += "GET /topics/" + std::to_string(i) + "/status HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nAccept: */*\r\n\r\n";
    return out;
}

std::string chunkedPost() {
    std::string out = "POST /files/upload.bin HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n"
                      "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 16; ++i)
        out += "1000\r\n" + chunk + "\r\n";
    return out + "0\r\n\r\n";
}

const Input& input(int index) {
    static const Input inputs[] = {
        {"wrk_get", wrkGet(), 1},
        {"browser_get", browserGet(), 1},
        {"pipelined_16", pipelined(), 16},
        {"chunked_post_64k", chunkedPost(), 1},
    };
    return inputs[index];
}

void report(benchmark::State& state, const Input& in) {
    state.SetLabel(in.name);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(in.bytes.size()));
    // Seconds per request, shown with an SI prefix (n for nanoseconds).
    state.counters["per_request"] = benchmark::Counter(
        static_cast<double>(in.requests), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One connection's parser: each iteration the stream arrives and every request is taken out.
void Parse_Tq(benchmark::State& state) {
    const Input& in = input(static_cast<int>(state.range(0)));
    TqHttpParser parser;
    TqList<TqHttpRequest> out;
    for (auto _ : state) {
        parser.append(in.bytes.data(), in.bytes.size());
        bool progressed = false;
        if (parser.drainAvailable_(out, progressed) != 0 || out.size() != static_cast<std::size_t>(in.requests)) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        out.clear();
    }
    report(state, in);
}

int countMessage(http_parser* p) {
    ++*static_cast<int*>(p->data);
    return 0;
}

// The baseline on one connection: boundaries and callbacks only, nothing kept.
void Parse_HttpParser(benchmark::State& state) {
    const Input& in = input(static_cast<int>(state.range(0)));
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_message_complete = countMessage;
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    int messages = 0;
    parser.data = &messages;
    for (auto _ : state) {
        messages = 0;
        const std::size_t used = http_parser_execute(&parser, &settings, in.bytes.data(), in.bytes.size());
        if (used != in.bytes.size() || parser.http_errno != HPE_OK || messages != in.requests) {
            state.SkipWithError("baseline parse failed");
            break;
        }
        benchmark::DoNotOptimize(messages);
    }
    report(state, in);
}

} // namespace

BENCHMARK(Parse_Tq)->DenseRange(0, 3);
BENCHMARK(Parse_HttpParser)->DenseRange(0, 3);
