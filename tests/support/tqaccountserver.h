#pragma once

// The stand-in account service (tests/support/orvex_account_server.py) run in the background for a
// test: HTTPS with a certificate of a CA made at test time, a plain-HTTP twin, and the control port
// through which the test sets users, workspaces, hotspots, devices and scripted replies and reads
// the requests the service saw.
//
// Example:
//     tqtest::TlsMaterial tls;                     // the CA; the server's leaf is made here
//     tqtest::AccountServer server(tls);
//     ASSERT_TRUE(server.ok()) << server.output();
//     server.addUser("ann@example.org", "pw", "ws-1");
//     ::setenv("TQ_SSL_CA_FILE", tls.caFile().c_str(), 1);   // before any loop thread runs
//     ... agent->loginUser(server.baseUrl(), "ann@example.org", "pw") ...
//     EXPECT_EQ(server.requests("/api/app/me").size(), 1u);

#include "core/types/tqjsonarray.h"
#include "core/types/tqjsondocument.h"
#include "core/types/tqjsonobject.h"
#include "support/tqloopbackpeer.h"
#include "support/tqtestpaths.h"
#include "support/tqtlsmaterial.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace tqtest {

class AccountServer {
public:
    // One request as the service saw it.
    struct Request {
        std::string method;
        std::string path; // raw, as sent (percent-encoding kept)
        TqJsonObject headers; // lower-case names
        std::string body;
        std::string header(const char* name) const { return headers[name].toString(TqString()).toStdString(); }
        bool hasHeader(const char* name) const { return headers.contains(name); }
    };

    // Starts the service with a leaf for "localhost" signed by the material's CA; ok() tells
    // whether it runs.
    explicit AccountServer(TlsMaterial& material) {
        if (::access("/usr/bin/python3", X_OK) != 0 || !material.ok() || !material.makeLeaf("account", "localhost"))
            return;
        const std::string script = std::string(testsSourceDir()) + "/support/orvex_account_server.py";
        process_ = std::make_unique<BackgroundCommand>(std::vector<std::string>{
            "/usr/bin/python3", script, "--cert", material.path("account.pem"), "--key", material.path("account.key")});
        if (!process_->waitForOutput("\n"))
            return;
        const std::string out = process_->output();
        httpsPort_ = portAfter(out, "https=");
        httpPort_ = portAfter(out, "http=");
        controlPort_ = portAfter(out, "control=");
    }

    bool ok() const { return httpsPort_ != 0 && httpPort_ != 0 && controlPort_ != 0; }
    std::string output() const { return process_ ? process_->output() : std::string("(not started)"); }
    std::string baseUrl() const { return "https://localhost:" + std::to_string(httpsPort_); }
    std::string plainBaseUrl() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }
    std::uint16_t httpsPort() const { return httpsPort_; }

    // Sends one control command; the service's reply (an empty object when none came).
    TqJsonObject control(const TqJsonObject& command) const {
        const int fd = rawConnect("127.0.0.1", controlPort_);
        if (fd < 0)
            return TqJsonObject();
        const std::string body = TqJsonDocument(command).toJson(TqJsonDocument::Compact).toStdString();
        sendAll(fd, "POST /control HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        const std::string reply = recvUpTo(fd, 0);
        ::close(fd);
        const std::size_t at = reply.find("\r\n\r\n");
        if (at == std::string::npos)
            return TqJsonObject();
        return TqJsonDocument::fromJson(reply.substr(at + 4)).root().toObject();
    }
    bool command(const char* op, TqJsonObject args = TqJsonObject()) const {
        args["op"] = TqJsonValue(op);
        return control(args)["ok"].toBool();
    }

    // A user; an empty workspace id makes one without a workspace.
    bool addUser(const std::string& email, const std::string& password, const std::string& workspaceId,
                 const std::string& role = "member", TqJsonObject extra = TqJsonObject()) const {
        extra["email"] = TqJsonValue(email);
        extra["password"] = TqJsonValue(password);
        extra["role"] = TqJsonValue(role);
        if (!workspaceId.empty())
            extra["workspaceId"] = TqJsonValue(workspaceId);
        return command("addUser", extra);
    }
    bool setHotspots(const std::string& workspace, const TqJsonArray& hotspots) const {
        TqJsonObject args;
        args["workspace"] = TqJsonValue(workspace);
        args["hotspots"] = TqJsonValue(hotspots);
        return command("setHotspots", args);
    }
    bool setDevices(const std::string& workspace, const std::string& hotspot, const TqJsonArray& devices) const {
        TqJsonObject args;
        args["workspace"] = TqJsonValue(workspace);
        args["hotspot"] = TqJsonValue(hotspot);
        args["devices"] = TqJsonValue(devices);
        return command("setDevices", args);
    }
    bool setWorkspaces(const TqJsonArray& workspaces) const {
        TqJsonObject args;
        args["workspaces"] = TqJsonValue(workspaces);
        return command("setWorkspaces", args);
    }
    // `kind` "hotspots" ("array", "hotspots" or "nodes") or "devices" ("array", "clients", "devices").
    bool setShape(const char* kind, const char* shape) const {
        TqJsonObject args;
        args[kind] = TqJsonValue(shape);
        return command("setShape", args);
    }
    // The next `times` requests for `path` ("*" patterns allowed) get this reply instead (-1: all).
    bool script(const std::string& method, const std::string& path, int status, const std::string& body,
                int times = 1, int delayMs = 0) const {
        return command("script", scriptArgs(method, path, status, body, times, delayMs));
    }
    // As script(), but each of these replies is held until release(`hold`), so that a test decides
    // what the client does while it waits; after the release they go at once.
    bool scriptHeld(const std::string& hold, const std::string& method, const std::string& path, int status,
                    const std::string& body, int times = 1) const {
        TqJsonObject args = scriptArgs(method, path, status, body, times, 0);
        args["hold"] = TqJsonValue(hold);
        return command("script", args);
    }
    bool release(const std::string& hold) const {
        TqJsonObject args;
        args["hold"] = TqJsonValue(hold);
        return command("release", args);
    }
    // The requests seen so far (only those for `path` when given).
    std::vector<Request> requests(const std::string& path = std::string()) const {
        TqJsonObject args;
        args["op"] = TqJsonValue("requests");
        if (!path.empty())
            args["path"] = TqJsonValue(path);
        std::vector<Request> result;
        const TqJsonArray seen = control(args)["requests"].toArray();
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const TqJsonObject r = seen[i].toObject();
            result.push_back(Request{r["method"].toString().toStdString(), r["path"].toString().toStdString(),
                                     r["headers"].toObject(), r["body"].toString().toStdString()});
        }
        return result;
    }
    std::size_t count(const std::string& path) const { return requests(path).size(); }

    // Devices: a record as the service keeps it; what it keeps of a device ("record",
    // "registrations", "e2ee", "deviceToken"; empty when unknown); a token rotation.
    bool setDevice(const std::string& workspace, const std::string& clientId, const TqJsonObject& record) const {
        TqJsonObject args;
        args["workspace"] = TqJsonValue(workspace);
        args["clientId"] = TqJsonValue(clientId);
        args["record"] = TqJsonValue(record);
        return command("setDevice", args);
    }
    TqJsonObject device(const std::string& workspace, const std::string& clientId) const {
        TqJsonObject args;
        args["op"] = TqJsonValue("device");
        args["workspace"] = TqJsonValue(workspace);
        args["clientId"] = TqJsonValue(clientId);
        const TqJsonObject reply = control(args);
        return reply["ok"].toBool() ? reply : TqJsonObject();
    }
    bool rotateToken(const std::string& workspace, const std::string& clientId) const {
        TqJsonObject args;
        args["workspace"] = TqJsonValue(workspace);
        args["clientId"] = TqJsonValue(clientId);
        return command("rotateToken", args);
    }
    bool clear() const { return command("clear"); }
    std::vector<std::string> tokens() const {
        TqJsonObject args;
        args["op"] = TqJsonValue("tokens");
        std::vector<std::string> result;
        const TqJsonArray list = control(args)["tokens"].toArray();
        for (std::size_t i = 0; i < list.size(); ++i)
            result.push_back(list[i].toString().toStdString());
        return result;
    }

private:
    static TqJsonObject scriptArgs(const std::string& method, const std::string& path, int status,
                                   const std::string& body, int times, int delayMs) {
        TqJsonObject args;
        args["method"] = TqJsonValue(method);
        args["path"] = TqJsonValue(path);
        args["status"] = TqJsonValue(status);
        args["body"] = TqJsonValue(body);
        args["times"] = TqJsonValue(times);
        args["delayMs"] = TqJsonValue(delayMs);
        return args;
    }
    static std::uint16_t portAfter(const std::string& text, const std::string& key) {
        const std::size_t at = text.find(" " + key);
        if (at == std::string::npos)
            return 0;
        return std::uint16_t(std::stoi(text.substr(at + key.size() + 1)));
    }

    std::unique_ptr<BackgroundCommand> process_;
    std::uint16_t httpsPort_ = 0;
    std::uint16_t httpPort_ = 0;
    std::uint16_t controlPort_ = 0;
};

} // namespace tqtest
