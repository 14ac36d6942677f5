// JSON reading and writing throughput (bytes of the input text per second) for a small message, a
// configuration document, a large array, map coordinates, text with non-ASCII letters and escapes,
// and deeply nested records, each beside nlohmann/json and RapidJSON on the same text.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <cstdint>
#include <random>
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

// Shortest text that reads back as the value, as a producer of full-precision doubles writes it.
void appendDouble(std::string& text, double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    text.append(buffer, result.ptr);
}

// About 1 MB of map tracks: features whose coordinates are [longitude, latitude, elevation]
// triples of full-precision doubles (15 to 17 significant digits), as map services send them.
std::string coordinatesText() {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> step(-0.0005, 0.0005);
    std::uniform_real_distribution<double> climb(-2.5, 2.5);
    std::string text = "{\"type\":\"FeatureCollection\",\"features\":[";
    for (int f = 0; text.size() < 1024 * 1024; ++f) {
        if (f)
            text += ',';
        text += "{\"type\":\"Feature\",\"properties\":{\"id\":" + std::to_string(f) + ",\"name\":\"track " +
                std::to_string(f) + "\"},\"geometry\":{\"type\":\"LineString\",\"coordinates\":[";
        double longitude = 13.404954 + f * 0.0137, latitude = 52.520008 - f * 0.0071, elevation = 34.0 + f % 50;
        for (int k = 0; k < 64; ++k) {
            longitude += step(random);
            latitude += step(random);
            elevation += climb(random);
            text += k ? ",[" : "[";
            appendDouble(text, longitude);
            text += ',';
            appendDouble(text, latitude);
            text += ',';
            appendDouble(text, elevation);
            text += ']';
        }
        text += "]}}";
    }
    text += "]}";
    return text;
}

// About 1 MB of messages in several scripts: multi-byte UTF-8 letters, quotes, backslashes, line
// breaks, tabs and a control byte that must be escaped, in both keys and values; some letters come
// as \u escapes (a surrogate pair among them) that the reader decodes to UTF-8.
std::string textText() {
    static const char* const phrases[] = {
        "Gr\u00fc\u00dfe aus K\u00f6ln \\\"Stra\u00dfenbahn\\\" f\u00e4hrt um 7:15",
        "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440! \\n\u0412\u0442\u043e\u0440\u0430\u044f "
        "\u0441\u0442\u0440\u043e\u043a\u0430",
        "\u6771\u4eac\u3067\u4f1a\u3044\u307e\u3057\u3087\u3046\\t\u3088\u308d\u3057\u304f",
        "path C:\\\\Users\\\\ren\u00e9\\\\notes.txt \\u0001 end",
        "\u00c7a va tr\u00e8s bien, merci \U0001F600 \\ud83d\\ude00 \\r\\n",
        "plain ascii text for the common case, with no escapes at all in it",
    };
    std::string text = "[";
    for (int k = 0; text.size() < 1024 * 1024; ++k) {
        if (k)
            text += ',';
        text += "{\"from\":\"user" + std::to_string(k % 97) + "\",\"subject \u00e9t\u00e9\":\"" + phrases[k % 6] +
                "\",\"body\":\"" + phrases[(k + 1) % 6] + " " + phrases[(k + 3) % 6] + "\"}";
    }
    text += ']';
    return text;
}

// About 1 MB of records nested 200 levels deep: each level an object with a name, a counter and
// an array holding the next level.
std::string nestedText() {
    std::string text = "[";
    for (int r = 0; text.size() < 1024 * 1024; ++r) {
        if (r)
            text += ',';
        for (int level = 0; level < 200; ++level)
            text += "{\"level\":" + std::to_string(level) + ",\"name\":\"n" + std::to_string(r) + "\",\"children\":[";
        text += "true";
        for (int level = 0; level < 200; ++level)
            text += "]}";
    }
    text += ']';
    return text;
}

const std::string& input(int which) {
    static const std::string texts[] = {messageText(),     configurationText(), arrayText(),
                                        coordinatesText(), textText(),          nestedText()};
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

// Argument: 0 = 1 KB message, 1 = 50 KB configuration, 2 = 1 MB array, 3 = 1 MB map coordinates,
// 4 = 1 MB non-ASCII text with escapes, 5 = 1 MB records nested 200 deep.
BENCHMARK(Parse_Tq)->DenseRange(0, 5);
BENCHMARK(Parse_Nlohmann)->DenseRange(0, 5);
BENCHMARK(Parse_RapidJson)->DenseRange(0, 5);
BENCHMARK(Write_Tq)->DenseRange(0, 5);
BENCHMARK(Write_Nlohmann)->DenseRange(0, 5);
BENCHMARK(Write_RapidJson)->DenseRange(0, 5);

} // namespace
