#pragma once

// The stand-in control server (orvexcontrolserver.py beside this file) as a child process that a
// test drives through its command pipe: one JSON command per line on its standard input, one JSON
// reply per line on its standard output. Over TLS by default, with a certificate for "localhost"
// (and 127.0.0.1) signed by a CA made at test time with the openssl command line; the agent gets the
// CA in "ws/ca_file".
//
// The process lives in the network namespace of the thread that constructs the object; it ends
// when the object goes (its command pipe closes), and is killed when it does not end in time.

#include "core/types/tqjsonarray.h"
#include "core/types/tqjsondocument.h"
#include "core/types/tqjsonobject.h"
#include "support/tqchildprocess.h"
#include "support/tqtestpaths.h"
#include "support/tqtlsmaterial.h"
#include "support/tqwaitfor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tqtest {

class ControlServer {
public:
    // One message the server received.
    struct Record {
        int conn = 0;
        bool binary = false;
        bool relay = false; // a "mesh-v2" text the server relayed to `conn` (with "mesh_relay")
        std::string data;   // the text, or the bytes of a binary message
        bool auth = false;  // the first text of its connection
        bool authOk = false;
        std::string authProblem;
    };

    // Empty when the server can run here; otherwise why not (for GTEST_SKIP).
    static std::string unavailableReason() {
        if (!runCommand({"/usr/bin/python3", "-c", "import websockets"}).succeeded())
            return "python3-websockets is not installed";
        return {};
    }

    // Listens on `address` (an IPv4 address of the namespace; the certificate names it too).
    // `script` names a server in tests/support that builds on this one and speaks its pipe.
    explicit ControlServer(bool tls = true, const std::string& address = "127.0.0.1",
                           const std::string& script = "orvexcontrolserver.py") {
        // A command written after the server died must fail, not end the test program.
        ::signal(SIGPIPE, SIG_IGN);
        std::vector<std::string> argv{"/usr/bin/python3", std::string(testsSourceDir()) + "/support/" + script};
        if (tls) {
            material_ = std::make_unique<TlsMaterial>();
            if (!material_->ok() ||
                !material_->makeLeaf("server", "localhost", 3, "ca", address == "127.0.0.1" ? std::string() : address)) {
                failure_ = "the openssl command could not make the certificates";
                return;
            }
            argv.insert(argv.end(), {"--cert", material_->path("server.pem"), "--key", material_->path("server.key")});
        }
        argv.insert(argv.end(), {"--host", address});
        start(argv);
    }

    ~ControlServer() {
        if (in_ >= 0) {
            const std::string quit = "{\"cmd\": \"quit\"}\n";
            (void)!::write(in_, quit.data(), quit.size());
            ::close(in_);
        }
        if (pid_ > 0) {
            int status = 0;
            const bool ended =
                waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5));
            if (!ended) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        if (outReader_.joinable())
            outReader_.join();
        if (errReader_.joinable())
            errReader_.join();
    }
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    bool ok() const { return port_ != 0; }
    // Why the server did not start, with what it wrote on its error output.
    std::string failure() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_ + " " + errors_;
    }
    std::uint16_t port() const { return port_; }
    // The server's process (for its CPU time in benchmarks).
    int pid() const { return pid_; }
    std::string caFile() const { return material_ ? material_->caFile() : std::string(); }
    // What the server wrote on its error output so far (tracebacks).
    std::string errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

    // One command; its reply, or an empty object when none came in time.
    TqJsonObject command(TqJsonObject const& cmd, std::chrono::milliseconds timeout = std::chrono::seconds(40)) {
        const std::string line = TqJsonDocument(cmd).toJson(TqJsonDocument::Compact).toStdString() + "\n";
        std::unique_lock<std::mutex> lock(commandMutex_);
        if (in_ < 0 || !writeAll(line))
            return TqJsonObject();
        std::string reply;
        if (!takeLine(reply, timeout))
            return TqJsonObject();
        TqJsonDocument document;
        TqString error;
        document.loadFromJson(TqString(reply), error);
        return document.root().toObject();
    }
    bool commandOk(TqJsonObject const& cmd, std::chrono::milliseconds timeout = std::chrono::seconds(40)) {
        const TqJsonObject reply = command(cmd, timeout);
        return reply.contains("ok") && reply["ok"].toBool();
    }

    // "welcome" (an object or null), "welcome_delay_ms", "auth_error" (a text or null), "expect_token",
    // "mesh_relay" (bool), "mesh_relay_drop" (action names), "mesh_addresses" (client id -> overlay
    // address) and "offline_bundles" (bool, with "offline_hotspot": welcomes and peer lists carry
    // offline bundles signed by a key made at that moment): see orvexcontrolserver.py.
    bool configure(TqJsonObject settings) {
        settings["cmd"] = TqJsonValue(TqString("configure"));
        return commandOk(settings);
    }
    // A text message, `repeat` times over, to the newest open connection.
    bool send(const std::string& text, int repeat = 1) {
        TqJsonObject cmd = named("send");
        cmd["text"] = TqJsonValue(TqString(text));
        cmd["repeat"] = TqJsonValue(repeat);
        return commandOk(cmd);
    }
    bool sendBinary(const std::string& bytes) {
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char c : bytes) {
            hex += kHex[c >> 4];
            hex += kHex[c & 15];
        }
        TqJsonObject cmd = named("send_binary");
        cmd["hex"] = TqJsonValue(TqString(hex));
        return commandOk(cmd);
    }
    bool close(int code, const std::string& reason = std::string()) {
        TqJsonObject cmd = named("close");
        cmd["code"] = TqJsonValue(code);
        cmd["reason"] = TqJsonValue(TqString(reason));
        return commandOk(cmd);
    }
    bool drop() { return commandOk(named("drop")); }
    // The server goes away for its clients: open connections are cut and upgrades answered 503
    // until up(); the process and its port stay.
    bool down() { return commandOk(named("down")); }
    bool up() { return commandOk(named("up")); }
    // How the server meets every upgrade from now on, without answering it: "close" (TCP ends, under
    // TLS without a close_notify), "close_notify" (the connection ends cleanly, under TLS with a
    // close_notify) or "silent" (never answered); "" answers again. See orvexcontrolserver.py.
    bool setOpening(const std::string& mode) {
        TqJsonObject settings;
        settings["opening"] = TqJsonValue(TqString(mode));
        return configure(settings);
    }
    // How many upgrades the server has left unanswered so far.
    long long unanswered() { return static_cast<long long>(command(named("stats"))["unanswered"].toLongLong()); }
    // With "mesh_relay" configured: the peer list made from the welcomed connections, to each of them.
    // `extra` peer objects are appended to the list; then, with "offline_bundles", `signedExtra`
    // devices that never connect ("extra-0" on), each with a bundle the server signed.
    bool pushPeers(const std::string& hotspot, TqJsonArray const& extra = TqJsonArray(), int signedExtra = 0) {
        TqJsonObject cmd = named("push_peers");
        cmd["hotspot"] = TqJsonValue(TqString(hotspot));
        cmd["extra"] = TqJsonValue(extra);
        cmd["signed_extra"] = TqJsonValue(signedExtra);
        return commandOk(cmd);
    }
    bool waitReceived(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        TqJsonObject cmd = named("wait_received");
        cmd["count"] = TqJsonValue(static_cast<long long>(count));
        cmd["timeout"] = TqJsonValue(double(timeout.count()) / 1000.0);
        return commandOk(cmd, timeout + std::chrono::seconds(10));
    }
    bool waitConnections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        TqJsonObject cmd = named("wait_connections");
        cmd["count"] = TqJsonValue(static_cast<long long>(count));
        cmd["timeout"] = TqJsonValue(double(timeout.count()) / 1000.0);
        return commandOk(cmd, timeout + std::chrono::seconds(10));
    }
    // With "mesh_relay": how many binary messages the server passed on to their target.
    long long relayedBinaries() { return static_cast<long long>(command(named("stats"))["binary_relayed"].toLongLong()); }
    // A peer played by the handshake's Python model (see orvexcontrolserver.py for the faults).
    bool modelPeer(const std::string& id, const std::string& ip, const std::string& fault = std::string()) {
        TqJsonObject cmd = named("model_peer");
        cmd["id"] = TqJsonValue(TqString(id));
        cmd["ip"] = TqJsonValue(TqString(ip));
        cmd["fault"] = TqJsonValue(TqString(fault));
        return commandOk(cmd);
    }
    bool modelOpen(const std::string& id, const std::string& target, const std::string& sessionId) {
        TqJsonObject cmd = named("model_open");
        cmd["id"] = TqJsonValue(TqString(id));
        cmd["target"] = TqJsonValue(TqString(target));
        cmd["session_id"] = TqJsonValue(TqString(sessionId));
        return commandOk(cmd);
    }
    // Every text relayed to an agent so far, sent again in order.
    bool replay() { return commandOk(named("replay")); }
    std::vector<Record> received(std::size_t from = 0) {
        TqJsonObject cmd = named("received");
        cmd["from"] = TqJsonValue(static_cast<long long>(from));
        const TqJsonArray records = command(cmd)["records"].toArray();
        std::vector<Record> out;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const TqJsonObject r = records[i].toObject();
            Record record;
            record.conn = r["conn"].toInt();
            record.binary = r["kind"].toString() == "binary";
            record.relay = r["kind"].toString() == "relay";
            // Both travel with a one-letter prefix, so the reader never takes them for numbers.
            const std::string data = r[record.binary ? "hex" : "data"].toString().toStdString();
            record.data = record.binary ? fromHex(data.substr(1)) : data.substr(1);
            record.auth = r.contains("auth");
            record.authOk = r["auth_ok"].toBool();
            record.authProblem = r["auth_problem"].toString().toStdString();
            out.push_back(record);
        }
        return out;
    }
    // The texts received, in order (optionally of one connection only).
    std::vector<std::string> texts(int conn = 0) {
        std::vector<std::string> out;
        for (const Record& r : received())
            if (!r.binary && !r.relay && (conn == 0 || r.conn == conn))
                out.push_back(r.data);
        return out;
    }
    // Each accepted connection: "id", "path", "open", "close_code".
    std::vector<TqJsonObject> connections() {
        const TqJsonArray list = command(named("connections"))["connections"].toArray();
        std::vector<TqJsonObject> out;
        for (std::size_t i = 0; i < list.size(); ++i)
            out.push_back(list[i].toObject());
        return out;
    }

private:
    static TqJsonObject named(const char* name) {
        TqJsonObject cmd;
        cmd["cmd"] = TqJsonValue(TqString(name));
        return cmd;
    }
    static std::string fromHex(const std::string& hex) {
        std::string out;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        return out;
    }

    void start(const std::vector<std::string>& argv) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            failure_ = "pipe failed";
            return;
        }
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (std::string& a : args)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execv(argp[0], argp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        if (pid_ < 0) {
            ::close(in[1]);
            ::close(out[0]);
            ::close(err[0]);
            failure_ = "fork failed";
            return;
        }
        in_ = in[1];
        outReader_ = std::thread([this, fd = out[0]] { readInto(fd, false); });
        errReader_ = std::thread([this, fd = err[0]] { readInto(fd, true); });
        std::string first;
        if (!takeLine(first, std::chrono::seconds(30)) || first.rfind("port=", 0) != 0) {
            failure_ = "the server did not start: " + first;
            return;
        }
        port_ = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
    }

    void readInto(int fd, bool errors) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            std::lock_guard<std::mutex> lock(mutex_);
            (errors ? errors_ : output_).append(buffer, std::size_t(n));
            lines_.notify_all();
        }
        ::close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!errors)
            outputEnded_ = true;
        lines_.notify_all();
    }

    bool takeLine(std::string& line, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool got =
            lines_.wait_for(lock, timeout, [&] { return output_.find('\n') != std::string::npos || outputEnded_; });
        const std::size_t end = output_.find('\n');
        if (!got || end == std::string::npos)
            return false;
        line = output_.substr(0, end);
        output_.erase(0, end + 1);
        return true;
    }

    bool writeAll(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(in_, data.data() + done, data.size() - done);
            if (n <= 0)
                return false;
            done += std::size_t(n);
        }
        return true;
    }

    std::unique_ptr<TlsMaterial> material_;
    pid_t pid_ = -1;
    int in_ = -1;
    std::uint16_t port_ = 0;
    std::thread outReader_;
    std::thread errReader_;
    std::mutex commandMutex_;
    std::mutex mutex_;
    std::condition_variable lines_;
    std::string output_;
    std::string errors_;
    bool outputEnded_ = false;
    std::string failure_;
};


// Settings for configure() that relay mesh traffic and welcome every connection with the overlay
// address `ip` in `subnet`; with `udp`, the welcome also announces a UDP relay at `udpHost`:`udpPort`.
inline TqJsonObject meshRelaySettings(const char* ip, const char* subnet, bool udp = false, long long udpPort = 0,
                                      const char* udpHost = "") {
    TqJsonObject welcome;
    welcome["ok"] = TqJsonValue(true);
    welcome["ip"] = TqJsonValue(TqString(ip));
    welcome["subnet"] = TqJsonValue(TqString(subnet));
    if (udp) {
        TqJsonObject transport;
        transport["supportsUdp"] = TqJsonValue(true);
        TqJsonObject mesh;
        mesh["transport"] = TqJsonValue(transport);
        mesh["udpPort"] = TqJsonValue(udpPort);
        mesh["udpBindToken"] = TqJsonValue(TqString("relay-token"));
        mesh["udpHost"] = TqJsonValue(TqString(udpHost));
        welcome["meshV2"] = TqJsonValue(mesh);
    }
    TqJsonObject settings;
    settings["welcome"] = TqJsonValue(welcome);
    settings["mesh_relay"] = TqJsonValue(true);
    return settings;
}

} // namespace tqtest
