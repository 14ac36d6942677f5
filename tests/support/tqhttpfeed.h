#pragma once

// Feeds one byte stream to a request parser in a chosen slicing and describes what came out, so
// tests can check that slicing never changes the requests or the error.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/http/tqhttpparser.h"

namespace tqtest {

// A request as canonical text: every field the parser fills, headers in order, and the content of
// each streamed part read from its file (the file name itself differs from run to run).
inline std::string describeRequest(const TqHttpRequest& r) {
    std::ostringstream out;
    out << r.method << ' ' << r.target << ' ' << r.version << "\npath=" << r.path << "\nquery=" << r.queryString
        << "\nkeepAlive=" << r.keepAlive << " chunked=" << r.chunked << " multipart=" << r.multipartParsed << '\n';
    for (const auto& [k, v] : r.headers)
        out << "h:" << k << '=' << v << '\n';
    for (const auto& [k, v] : r.queryParams)
        out << "q:" << k << '=' << v << '\n';
    out << "body=" << r.body.toStdString() << '\n';
    for (const auto& p : r.multipartParts) {
        out << "part name=" << p.name << " file=" << p.fileName << " type=" << p.contentType << " size=" << p.size
            << " isFile=" << p.isFile << '\n';
        for (const auto& [k, v] : p.headers)
            out << "  ph:" << k << '=' << v << '\n';
        if (p.storedInFile) {
            std::ifstream in(p.tempFilePath.toStdString(), std::ios::binary);
            out << "  content=" << std::string(std::istreambuf_iterator<char>(in), {}) << '\n';
        } else {
            out << "  content=" << p.data.toStdString() << '\n';
        }
    }
    for (const auto& [k, v] : r.formFields)
        out << "f:" << k << '=' << v << '\n';
    return out.str();
}

struct HttpFeedResult {
    std::vector<std::string> requests;
    int status = 0; // 0: no error
    std::string error;
    TqHttpParser::State state = TqHttpParser::RequestLine;

    bool operator==(const HttpFeedResult& o) const {
        return requests == o.requests && status == o.status && error == o.error && state == o.state;
    }
};

inline std::ostream& operator<<(std::ostream& out, const HttpFeedResult& r) {
    out << "status=" << r.status << " error=" << r.error << " state=" << r.state << " requests=" << r.requests.size();
    for (const auto& d : r.requests)
        out << "\n---\n" << d;
    return out;
}

enum class Slicing { AtOnce, ByteByByte, Random };

// Feeds `stream` in pieces (random sizes from `seed` for Slicing::Random), draining after each piece.
// `keep` receives the completed requests when given (their files then stay with the caller).
inline HttpFeedResult feedHttp(const std::string& stream, const TqHttpLimits& limits, Slicing slicing,
                               unsigned seed = 1, std::vector<TqHttpRequest>* keep = nullptr) {
    TqHttpParser parser;
    parser.setLimits(limits);
    HttpFeedResult result;
    std::mt19937 rng(seed);
    std::size_t pos = 0;
    bool more = true;
    while (more) {
        std::size_t n = stream.size() - pos;
        if (slicing == Slicing::ByteByByte)
            n = std::min<std::size_t>(1, n);
        else if (slicing == Slicing::Random)
            n = std::min<std::size_t>(std::uniform_int_distribution<std::size_t>(1, 64)(rng), n);
        parser.append(stream.data() + pos, n);
        pos += n;
        more = pos < stream.size();
        TqList<TqHttpRequest> out;
        bool progressed = false;
        const int rc = parser.drainAvailable_(out, progressed);
        for (auto& r : out) {
            result.requests.push_back(describeRequest(r));
            if (keep)
                keep->push_back(r);
            else
                for (const auto& p : r.multipartParts)
                    if (p.storedInFile)
                        std::remove(p.tempFilePath.c_str());
        }
        if (rc == 2)
            break;
    }
    result.state = parser.state();
    if (parser.state() == TqHttpParser::Error) {
        result.status = parser.errorStatus();
        result.error = parser.errorMessage().toStdString();
    }
    return result;
}

} // namespace tqtest
