// libFuzzer target for the multipart parsers: any body is split or refused without a crash, a hang, a
// leak or undefined behaviour; the streaming parser, fed in slices chosen by the first input byte,
// never keeps a temporary file of a body it did not complete, and whenever both parsers accept a
// body they give the same parts with the same content.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/http/tqhttpmultipart.h"
#include "core/http/tqhttpmultipartstreamparser.h"

namespace {

namespace fs = std::filesystem;

// One directory per process, removed at exit (held on the heap so it outlives static destruction).
const fs::path& tempDirectory() {
    static const fs::path* dir = [] {
        std::string pattern = (fs::temp_directory_path() / "tqmultipartfuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        std::atexit([] { fs::remove_all(tempDirectory()); });
        return new fs::path(pattern);
    }();
    return *dir;
}

std::vector<std::string> summary(const TqList<TqHttpRequest::MultipartPart>& parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) {
        std::string content = p.data.toStdString();
        if (p.storedInFile) {
            std::ifstream in(p.tempFilePath.toStdString(), std::ios::binary);
            content.assign(std::istreambuf_iterator<char>(in), {});
        }
        std::string headers;
        for (const auto& [k, v] : p.headers)
            headers += k.toStdString() + "=" + v.toStdString() + ";";
        out.push_back(p.name.toStdString() + "|" + p.fileName.toStdString() + "|" + p.contentType.toStdString() +
                      "|" + std::to_string(p.size) + "|" + std::to_string(p.isFile) + "|" + headers + "|" + content);
    }
    return out;
}

bool directoryEmpty() { return fs::directory_iterator(tempDirectory()) == fs::directory_iterator(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 8192)
        return 0;
    const unsigned seed = data[0];
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    TqHttpLimits limits;
    limits.maxMultipartParts = 8;
    limits.maxMultipartHeaderBytes = 256;

    TqList<TqHttpRequest::MultipartPart> buffered;
    TqString bufferedError;
    const bool bufferedOk = tqHttpParseMultipartFormData(TqByteArray(body), "B", limits, buffered, bufferedError);
    if (!bufferedOk && bufferedError.isEmpty())
        std::abort();

    {
        TqHttpMultipartStreamParser parser;
        parser.begin(limits, "B", TqString(tempDirectory().string()));
        std::mt19937 rng(seed);
        TqString error;
        bool ok = true;
        for (std::size_t pos = 0; pos < body.size() && ok;) {
            const std::size_t n = std::min<std::size_t>(body.size() - pos, 1 + rng() % 40);
            parser.append(body.data() + pos, n);
            pos += n;
            ok = parser.process_(error);
        }
        if (ok)
            ok = parser.process_(error);
        if (!ok && error.isEmpty())
            std::abort();
        const bool streamOk = ok && parser.state() == TqHttpMultipartStreamParser::Done && !parser.inPart();
        if (streamOk && bufferedOk && summary(parser.parts()) != summary(buffered))
            std::abort();
    }
    if (!directoryEmpty())
        std::abort(); // the parser deletes the files of the parts it still held
    return 0;
}
