// JSON reading and writing throughput (bytes of the input text per second) for a small message, a
// configuration document and a large array, each beside nlohmann/json and RapidJSON on the same text.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "core/types/TqJsonDocument"

namespace {

// A control message of about 1 KB: a few peers with keys, endpoints and counters.
std::string messageText() {
    std::string text = "{\"type\":\"peerUpdate\",\"sequence\":48213,\"ok\":true,\"peers\":[";
    for (int k = 0; k < 4; ++k) {
        if (k)
            text += ',';
        text += "{\"publicKey\":\"mC4mQnT8p3yXz0QvJb7kLq2Hc9Wd1Rf5Ns6Gt" + std::to_string(k) +
                "A=\",\"endpoint\":\"198.51.100." + std::to_string(10 + k) + ":51820\",\"allowedIps\":[\"10.8.0." +
                std::to_string(2 + k) + "/32\"],\"lastHandshake\":1718000" + std::to_string(100 + k) +
                ",\"rxBytes\":" + std::to_string(123456789 + k * 1000) + ",\"latencyMs\":" + std::to_string(12.5 + k) +
                ",\"online\":" + (k % 2 ? "true" : "false") + "}";
    }
    text += "],\"note\":\"relay \\\"eu-west\\\" rotated\\n\"}";
    return text;
}

// A configuration document of about 50 KB, indented as configurations are saved.
std::string configurationText() {
    TqJsonObject root;
    for (int s = 0; s < 100; ++s) {
        TqJsonObject section;
        for (int k = 0; k < 12; ++k) {
            const std::string key = "setting" + std::to_string(k);
            switch (k % 4) {
            case 0:
                section[key.c_str()] = "value-" + std::to_string(s * 100 + k) + " with some text";
                break;
            case 1:
                section[key.c_str()] = s * 1000 + k;
                break;
            case 2:
                section[key.c_str()] = (k % 3) == 0;
                break;
            default:
                section[key.c_str()] = s + k / 8.0;
            }
        }
        TqJsonArray list;
        for (int k = 0; k < 6; ++k)
            list.append("10.0." + std::to_string(s) + "." + std::to_string(k));
        section["routes"] = list;
        root[("section" + std::to_string(s)).c_str()] = section;
    }
    return TqJsonDocument(root).toJson(TqJsonDocument::Indented).toStdString();
}

// An array of about 1 MB: numbers, integers and short decimals alternating.
std::string arrayText() {
    std::string text = "[";
    for (int k = 0; text.size() < 1024 * 1024; ++k) {
        if (k)
            text += ',';
        text += k % 2 ? std::to_string(k * 7919 % 1000003) : std::to_string(k % 1000) + "." + std::to_string(k % 97);
    }
    text += ']';
    return text;
}

const std::string& input(int which) {
    static const std::string texts[] = {messageText(), configurationText(), arrayText()};
    return texts[which];
}

void setBytes(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["input_bytes"] = static_cast<double>(bytes);
}

void Parse_Tq(benchmark::State& state) {
    const TqString text(input(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        TqJsonDocument doc;
        TqString error;
        if (!doc.loadFromJson(text, error))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc);
    }
    setBytes(state, text.size());
}

void Parse_Nlohmann(benchmark::State& state) {
    const std::string& text = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        nlohmann::json doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    setBytes(state, text.size());
}

void Parse_RapidJson(benchmark::State& state) {
    const std::string& text = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(text.c_str(), text.size());
        if (doc.HasParseError())
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc);
    }
    setBytes(state, text.size());
}

void Write_Tq(benchmark::State& state) {
    const std::string& text = input(static_cast<int>(state.range(0)));
    TqJsonDocument doc;
    TqString error;
    doc.loadFromJson(TqString(text), error);
    for (auto _ : state) {
        TqString out = doc.toJson(TqJsonDocument::Compact);
        benchmark::DoNotOptimize(out);
    }
    setBytes(state, text.size());
}

void Write_Nlohmann(benchmark::State& state) {
    const std::string& text = input(static_cast<int>(state.range(0)));
    const nlohmann::json doc = nlohmann::json::parse(text);
    for (auto _ : state) {
        std::string out = doc.dump();
        benchmark::DoNotOptimize(out);
    }
    setBytes(state, text.size());
}

void Write_RapidJson(benchmark::State& state) {
    const std::string& text = input(static_cast<int>(state.range(0)));
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        doc.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    setBytes(state, text.size());
}

// Argument: 0 = 1 KB message, 1 = 50 KB configuration, 2 = 1 MB array.
BENCHMARK(Parse_Tq)->DenseRange(0, 2);
BENCHMARK(Parse_Nlohmann)->DenseRange(0, 2);
BENCHMARK(Parse_RapidJson)->DenseRange(0, 2);
BENCHMARK(Write_Tq)->DenseRange(0, 2);
BENCHMARK(Write_Nlohmann)->DenseRange(0, 2);
BENCHMARK(Write_RapidJson)->DenseRange(0, 2);

} // namespace
