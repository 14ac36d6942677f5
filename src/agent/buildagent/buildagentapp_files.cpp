#include "agent/buildagent/buildagentapp.h"

#include "agent/buildagent/buildagentjson_p.h"
#include "agent/buildagent/buildagentpath_p.h"
#include "core/fs/tqdir.h"
#include "core/fs/tqdirplatform.h"
#include "core/fs/tqwriteall.h"
#include "core/http/tqhttpcontext.h"
#include "core/types/tqjsonarray.h"
#include "core/types/tqjsonobject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

// The files API and the help text. A request names a file by a path relative to the files
// directory; dot segments are dropped, and every open goes through openBeneath so that symbolic
// links cannot lead outside either. Uploads replace a file atomically.

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int value = -1) : fd(value) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int value = -1) {
        if (fd >= 0)
            ::close(fd);
        fd = value;
    }
    bool ok() const { return fd >= 0; }
};

// The usable segments of a requested name, joined by "/": backslashes separate like "/", and empty,
// "." and ".." segments are dropped (not applied). Empty for a name with a NUL byte.
TqString relativeName(const TqString& name) {
    if (name.toStdString().find('\0') != std::string::npos)
        return TqString();
    TqString text = name;
    text.replace("\\", "/");
    TqString joined;
    for (const TqString& segment : text.split('/')) {
        if (segment.isEmpty() || segment == "." || segment == "..")
            continue;
        if (!joined.isEmpty())
            joined += "/";
        joined += segment;
    }
    return joined;
}

TqString parentOf(const TqString& relative) {
    const std::string& text = relative.toStdString();
    const std::size_t slash = text.rfind('/');
    return slash == std::string::npos ? TqString() : TqString(text.substr(0, slash));
}

TqString leafOf(const TqString& relative) {
    const std::string& text = relative.toStdString();
    const std::size_t slash = text.rfind('/');
    return slash == std::string::npos ? relative : TqString(text.substr(slash + 1));
}

std::atomic<unsigned> gUploadCounter{0};

enum class UploadResult { Written, InvalidPath, CannotCreateDirectory, CannotWrite };

// Creates the missing directories of `relative`'s parent below the root, one at a time and never
// through a link that leaves it; the parent directory open for reading, or -1 with `result` set.
int makeParentBeneath(int rootFd, const TqString& relative, UploadResult& result) {
    const TqString parent = parentOf(relative);
    Fd current(buildagent::openBeneath(rootFd, TqString(), O_RDONLY | O_DIRECTORY));
    if (!current.ok()) {
        result = UploadResult::CannotCreateDirectory;
        return -1;
    }
    if (parent.isEmpty())
        return std::exchange(current.fd, -1);
    TqString prefix;
    for (const TqString& segment : parent.split('/')) {
        prefix = prefix.isEmpty() ? segment : prefix + "/" + segment;
        int next = buildagent::openBeneath(rootFd, prefix, O_RDONLY | O_DIRECTORY);
        if (next < 0 && errno == ENOENT) {
            // Made by name in the directory reached so far, which is below the root.
            if (::mkdirat(current.fd, segment.constData(), 0777) != 0 && errno != EEXIST) {
                result = UploadResult::CannotCreateDirectory;
                return -1;
            }
            next = buildagent::openBeneath(rootFd, prefix, O_RDONLY | O_DIRECTORY);
        }
        if (next < 0) {
            result = errno == EXDEV ? UploadResult::InvalidPath : UploadResult::CannotCreateDirectory;
            return -1;
        }
        current.reset(next);
    }
    return std::exchange(current.fd, -1);
}

// Writes `body` as the file `relative` below the root: into a temporary file beside the target that
// is synced and then renamed over it, so a failure or a crash leaves the old file whole. A link that
// stays below the root is written through (its target is replaced).
UploadResult writeBeneath(int rootFd, const TqString& relative, const TqByteArray& body) {
    UploadResult result = UploadResult::Written;
    Fd directory(makeParentBeneath(rootFd, relative, result));
    if (!directory.ok())
        return result;

    TqString leaf = leafOf(relative);
    mode_t mode = 0666;
    bool keepMode = false;
    Fd existing(buildagent::openBeneath(rootFd, relative, O_PATH));
    if (existing.ok()) {
        struct stat info{};
        if (::fstat(existing.fd, &info) != 0 || !S_ISREG(info.st_mode))
            return UploadResult::CannotWrite;
        mode = info.st_mode & 07777;
        keepMode = true;
        // The file the name resolves to, which a link inside may put in another directory.
        const TqString real = buildagent::descriptorPath(existing.fd);
        const std::string& text = real.toStdString();
        const std::size_t slash = text.rfind('/');
        if (real.isEmpty() || slash == std::string::npos)
            return UploadResult::CannotWrite;
        directory.reset(::open(slash == 0 ? "/" : text.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!directory.ok())
            return UploadResult::CannotWrite;
        leaf = TqString(text.substr(slash + 1));
    } else if (errno == EXDEV || errno == EINVAL) {
        return UploadResult::InvalidPath;
    } else if (errno != ENOENT) {
        return UploadResult::CannotWrite;
    }

    const std::string temporary = "." + leaf.toStdString() + ".upload-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(gUploadCounter.fetch_add(1));
    Fd file(::openat(directory.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file.ok())
        return UploadResult::CannotWrite;
    const bool written = (!keepMode || ::fchmod(file.fd, mode) == 0) &&
                         tq::fs::writeAll(file.fd, body.constData(), body.size()) && ::fsync(file.fd) == 0;
    const int closed = ::close(std::exchange(file.fd, -1));
    if (!written || closed != 0 || ::renameat(directory.fd, temporary.c_str(), directory.fd, leaf.constData()) != 0) {
        ::unlinkat(directory.fd, temporary.c_str(), 0);
        return UploadResult::CannotWrite;
    }
    // The rename itself reaches the disk with the directory.
    ::fsync(directory.fd);
    return UploadResult::Written;
}

} // namespace

TqString BuildAgentApp::safeFilePath_(const TqString& name) const {
    const TqString joined = relativeName(name);
    if (joined.isEmpty())
        return TqString();
    return tqDirPlatform()->normalizePath(filesDir_ + "/" + joined);
}

void BuildAgentApp::listFilesRecursive_(const TqString& directory, const TqString& prefix,
                                        TqList<TqString>& out) const {
    TqDir dir;
    dir.setPath(directory);
    const TqList<TqString> files = dir.entryList(TqFlagSet<EntryType>(EntryType::Files));
    for (const TqString& name : files)
        out.push_back(prefix.isEmpty() ? name : prefix + "/" + name);
    const TqList<TqString> directories = dir.entryList(TqFlagSet<EntryType>(EntryType::Directories));
    for (const TqString& name : directories) {
        listFilesRecursive_(tqDirPlatform()->normalizePath(directory + "/" + name),
                            prefix.isEmpty() ? name : prefix + "/" + name, out);
    }
}

void BuildAgentApp::handleFilesGet_(TqHttpContext& context) const {
    const TqString wildcard = context.request.pathParams.value("path");
    if (wildcard.isEmpty()) {
        TqList<TqString> names;
        if (tqDirPlatform()->exists(filesDir_))
            listFilesRecursive_(filesDir_, TqString(), names);
        TqJsonArray files;
        for (const TqString& name : names)
            files.append(TqJsonValue(name));
        TqJsonObject answer;
        answer["files"] = files;
        buildagent::jsonAnswer(context, TqJsonValue(answer), 200);
        return;
    }
    const TqString relative = relativeName(wildcard);
    if (relative.isEmpty()) {
        buildagent::jsonError(context, "Invalid path", 400);
        return;
    }
    Fd root(::open(filesDir_.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Fd file(root.ok() ? buildagent::openBeneath(root.fd, relative, O_PATH) : -1);
    if (!file.ok() && root.ok() && errno == EXDEV) {
        buildagent::jsonError(context, "Invalid path", 400);
        return;
    }
    // The session opens the file by name later; the name it gets has no link left in it.
    const TqString real = file.ok() ? buildagent::descriptorPath(file.fd) : TqString();
    if (real.isEmpty() || !context.sendFile(real, TqString()))
        buildagent::jsonError(context, "File not found", 404);
}

void BuildAgentApp::handleFilesPost_(TqHttpContext& context) const {
    const TqString wildcard = context.request.pathParams.value("path");
    const TqString relative = relativeName(wildcard);
    if (relative.isEmpty()) {
        buildagent::jsonError(context, "Invalid path", 400);
        return;
    }
    if (!tqDirPlatform()->exists(filesDir_) && !TqDir::mkpathAbsolute(filesDir_, true)) {
        buildagent::jsonError(context, "Cannot create directory", 500);
        return;
    }
    Fd root(::open(filesDir_.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const UploadResult result =
        root.ok() ? writeBeneath(root.fd, relative, context.request.body) : UploadResult::CannotCreateDirectory;
    switch (result) {
    case UploadResult::InvalidPath:
        buildagent::jsonError(context, "Invalid path", 400);
        return;
    case UploadResult::CannotCreateDirectory:
        buildagent::jsonError(context, "Cannot create directory", 500);
        return;
    case UploadResult::CannotWrite:
        buildagent::jsonError(context, "Cannot write file", 500);
        return;
    case UploadResult::Written:
        break;
    }
    TqJsonObject answer;
    answer["path"] = wildcard;
    answer["bytes"] = static_cast<long long>(context.request.body.size());
    buildagent::jsonAnswer(context, TqJsonValue(answer), 201);
}

void BuildAgentApp::handleFilesDelete_(TqHttpContext& context) const {
    const TqString wildcard = context.request.pathParams.value("path");
    const TqString relative = relativeName(wildcard);
    if (relative.isEmpty()) {
        buildagent::jsonError(context, "Invalid path", 400);
        return;
    }
    // The name itself goes, not what a link points to; only its directory is resolved.
    Fd root(::open(filesDir_.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Fd parent(root.ok() ? buildagent::openBeneath(root.fd, parentOf(relative), O_PATH | O_DIRECTORY) : -1);
    if (!parent.ok() && root.ok() && errno == EXDEV) {
        buildagent::jsonError(context, "Invalid path", 400);
        return;
    }
    if (!parent.ok() || ::unlinkat(parent.fd, leafOf(relative).constData(), 0) != 0) {
        buildagent::jsonError(context, "File not found or cannot be deleted", 404);
        return;
    }
    TqJsonObject answer;
    answer["path"] = wildcard;
    answer["deleted"] = true;
    buildagent::jsonAnswer(context, TqJsonValue(answer), 200);
}

void BuildAgentApp::handleHelp_(TqHttpContext& context) const {
    static const char* const kFixedLines[] = {
        "OrvexBuildAgent API",
        "===================",
        "HTTP JSON API for running commands and managing build tasks.",
        "All request/response bodies are JSON (application/json).",
        "",
        "TOPICS",
        "------",
        "A topic is a named slot. Create it once, then run commands in it.",
        "",
        "  GET    /topics              List all topics",
        "  POST   /topics              Create topic",
        "                               Body: {\"name\":\"...\", \"description\":\"...\"}",
        "  GET    /topics/:id          Get topic detail",
        "  DELETE /topics/:id          Delete topic (kills process if running)",
        "",
        "COMMANDS",
        "--------",
        "  POST   /topics/:id/run      Launch a command",
        "                               Body: {",
        "                                 \"command\": \"ninja\",",
        "                                 \"args\":    [\"-j4\"],",
        "                                 \"cwd\":     \"C:/build\",",
        "                                 \"credentials\": {        (optional, Windows only)",
        "                                   \"username\": \"admin\",",
        "                                   \"password\": \"h1dd3n\",",
        "                                   \"domain\":   \".\"       (optional, defaults to '.')",
        "                                 }",
        "                               }",
        "  POST   /topics/:id/stop     Kill the running command",
        "  GET    /topics/:id/status   Status + exit code",
        "  GET    /topics/:id/logs     Accumulated output",
        "                               Query: ?from=N  (line offset)",
        "",
        "TOPIC STATUS VALUES: idle | running | done | failed",
        "",
        "FILES",
        "-----",
        "  GET    /files               List all files",
        "  GET    /files/*path         Download a file",
        "  POST   /files/*path         Upload a file (raw body = file content)",
        "  DELETE /files/*path         Delete a file",
        "",
        "MCP",
        "---",
    };
    std::string text;
    for (const char* line : kFixedLines) {
        text += line;
        text += '\n';
    }
    const std::string gap(16, ' ');
    const std::string path = mcpPath_.toStdString();
    text += "  POST   " + path + gap + "Streamable HTTP MCP endpoint (JSON responses only)\n";
    text += "  GET    " + path + gap + "Returns 405 (SSE not implemented)\n";
    text += "  DELETE " + path + gap + "Ends an MCP session\n";

    TqHttpResponse& response = context.response;
    response.statusCode = 200;
    response.reasonPhrase = "OK";
    response.headers.insert(TqString("content-type"), TqString("text/plain; charset=utf-8"));
    response.body = TqByteArray(text);
    response.chunked = false;
    response.streamFile = false;
    context.produced = true;
}

namespace {

bool isBase64Alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// What Base64 text decodes to up to its first character outside the alphabet (padding included).
TqByteArray decodeBase64Prefix(const TqString& text) {
    const std::string& raw = text.toStdString();
    std::size_t end = 0;
    while (end < raw.size() && isBase64Alphabet(raw[end]))
        ++end;
    return TqByteArray::fromBase64(TqByteArray(raw.substr(0, end)));
}

bool readAll(int fd, std::string& out) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        out.append(buffer, std::size_t(n));
    }
}

} // namespace

// The file tools of the MCP endpoint: the same confined operations as the files API, with the file's
// content inside the JSON payload as text or Base64.
TqJsonObject BuildAgentApp::mcpFileTool_(const TqString& name, const TqJsonObject& arguments) const {
    using buildagent::toolErrorResult;
    using buildagent::toolTextResult;

    if (name == "file_list") {
        TqList<TqString> names;
        if (tqDirPlatform()->exists(filesDir_))
            listFilesRecursive_(filesDir_, TqString(), names);
        TqJsonArray files;
        for (const TqString& file : names)
            files.append(TqJsonValue(file));
        TqJsonObject payload;
        payload["files"] = files;
        return toolTextResult(payload, false);
    }

    const TqString path = buildagent::textOf(arguments["path"]).trimmed();
    if (path.isEmpty())
        return toolErrorResult("Field 'path' is required", 400);
    const TqString relative = relativeName(path);
    if (relative.isEmpty())
        return toolErrorResult("Invalid path", 400);
    TqString encoding = "text";
    const TqJsonValue& asked = arguments["encoding"];
    if (asked.isString() && !asked.toString().trimmed().isEmpty())
        encoding = asked.toString().trimmed().toLower();

    if (name == "file_read") {
        Fd root(::open(filesDir_.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        Fd file(root.ok() ? buildagent::openBeneath(root.fd, relative, O_PATH) : -1);
        if (!file.ok() && root.ok() && errno == EXDEV)
            return toolErrorResult("Invalid path", 400);
        struct stat info{};
        if (!file.ok() || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
            return toolErrorResult("File not found", 404);
        // Reopened through the descriptor: the name cannot be swapped for a link meanwhile.
        Fd reader(::open(("/proc/self/fd/" + std::to_string(file.fd)).c_str(), O_RDONLY | O_CLOEXEC));
        std::string bytes;
        if (!reader.ok() || !readAll(reader.fd, bytes))
            return toolErrorResult("Cannot open file", 500);
        TqJsonObject payload;
        payload["path"] = path;
        payload["encoding"] = encoding;
        payload["content"] = encoding == "base64" ? TqString(TqByteArray(bytes).toBase64().toStdString()) : TqString(bytes);
        return toolTextResult(payload, false);
    }

    if (name == "file_write") {
        const TqString content = buildagent::textOf(arguments["content"]);
        TqByteArray data = encoding == "base64" ? decodeBase64Prefix(content) : TqByteArray(content.toStdString());
        if (!tqDirPlatform()->exists(filesDir_) && !TqDir::mkpathAbsolute(filesDir_, true))
            return toolErrorResult("Cannot create directory", 500);
        Fd root(::open(filesDir_.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        const UploadResult result = root.ok() ? writeBeneath(root.fd, relative, data) : UploadResult::CannotCreateDirectory;
        switch (result) {
        case UploadResult::InvalidPath:
            return toolErrorResult("Invalid path", 400);
        case UploadResult::CannotCreateDirectory:
            return toolErrorResult("Cannot create directory", 500);
        case UploadResult::CannotWrite:
            return toolErrorResult("Cannot write file", 500);
        case UploadResult::Written:
            break;
        }
        TqJsonObject payload;
        payload["path"] = path;
        payload["bytes"] = static_cast<long long>(data.size());
        return toolTextResult(payload, false);
    }

    // file_delete: the name itself goes, not what a link points to.
    Fd root(::open(filesDir_.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Fd parent(root.ok() ? buildagent::openBeneath(root.fd, parentOf(relative), O_PATH | O_DIRECTORY) : -1);
    if (!parent.ok() && root.ok() && errno == EXDEV)
        return toolErrorResult("Invalid path", 400);
    if (!parent.ok() || ::unlinkat(parent.fd, leafOf(relative).constData(), 0) != 0)
        return toolErrorResult("File not found or cannot be deleted", 404);
    TqJsonObject payload;
    payload["path"] = path;
    payload["deleted"] = true;
    return toolTextResult(payload, false);
}
