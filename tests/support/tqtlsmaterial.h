#pragma once

// TLS material made at test time with the openssl command line, and a command that runs in the
// background (openssl s_server) while the test talks to it.

#include "support/tqchildprocess.h"
#include "support/tqtempdir.h"
#include "support/tqwaitfor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tqtest {

// Certificates and keys in a temporary directory: a CA and leaves signed by it. Keys are P-256: the
// suite makes two for every TLS fixture, and an RSA key costs a tenth of a second or more each.
class TlsMaterial {
public:
    // Makes a CA named `caName`; ok() tells whether openssl did its part.
    explicit TlsMaterial(const std::string& caName = "ca") { ok_ = makeCa(caName); }

    bool ok() const { return ok_; }
    std::string path(const std::string& name) const { return dir_.file(name); }
    std::string caFile(const std::string& caName = "ca") const { return path(caName + ".pem"); }

    // A self-signed CA: <name>.pem and <name>.key.
    bool makeCa(const std::string& name) {
        return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", path(name + ".key"), "-out",
                    path(name + ".pem"), "-days", "3", "-subj", "/CN=Tq Test " + name});
    }

    // A leaf for `dnsName` (also valid for 127.0.0.1, and for `extraIp` when given) signed by
    // `caName`: <name>.pem and <name>.key. `days` below 0 makes it expired already.
    bool makeLeaf(const std::string& name, const std::string& dnsName, int days = 3, const std::string& caName = "ca",
                  const std::string& extraIp = std::string()) {
        const std::string ext = path(name + ".ext");
        std::ofstream(ext) << "subjectAltName=DNS:" << dnsName << ",IP:127.0.0.1"
                           << (extraIp.empty() ? std::string() : ",IP:" + extraIp) << "\n";
        return run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", path(name + ".key"), "-out",
                    path(name + ".csr"), "-subj", "/CN=" + dnsName}) &&
               run({"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", caFile(caName), "-CAkey",
                    path(caName + ".key"), "-CAcreateserial", "-out", path(name + ".pem"), "-days",
                    std::to_string(days), "-extfile", ext});
    }

private:
    bool run(const std::vector<std::string>& argv) {
        const ChildResult result = runCommand(argv, {}, std::chrono::seconds(60));
        return result.succeeded();
    }

    TempDir dir_;
    bool ok_ = false;
};

// A command running in the background with its standard output and error collected; killed and
// reaped when the object goes.
class BackgroundCommand {
public:
    explicit BackgroundCommand(const std::vector<std::string>& argv) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (std::string& a : args)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int devNull = ::open("/dev/null", O_RDONLY);
            if (devNull >= 0)
                ::dup2(devNull, 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::execvp(argp[0], argp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        if (pid_ < 0) {
            ::close(out[0]);
            return;
        }
        reader_ = std::thread([this, fd = out[0]] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                std::lock_guard<std::mutex> lock(mutex_);
                output_.append(buffer, std::size_t(n));
            }
            ::close(fd);
        });
    }
    ~BackgroundCommand() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (reader_.joinable())
            reader_.join();
    }
    BackgroundCommand(const BackgroundCommand&) = delete;
    BackgroundCommand& operator=(const BackgroundCommand&) = delete;

    bool started() const { return pid_ > 0; }
    std::string output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }
    // Waits until `text` stands on a whole line of the output: the line it is on has ended with a
    // newline, so whatever the command prints after `text` on that line is there too (a child may
    // write a line in several pieces, and the reader may take the first piece alone). A `text` that
    // ends with a newline must end its line ("held 1\n" is not found in "held 12").
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = kPatience) {
        return waitForLine(text, timeout).has_value();
    }
    // The first whole line holding `text`, without its newline, once it has arrived; nothing when
    // none did within the time. `text` holds no newline but perhaps a last one, which ties it to the
    // line's end.
    std::optional<std::string> waitForLine(const std::string& text,
                                           std::chrono::milliseconds timeout = kPatience) {
        std::optional<std::string> line;
        waitFor(
            [&] {
                line = completeLineHolding(output(), text);
                return line.has_value();
            },
            timeout);
        return line;
    }
    // The port the command prints on a line of its own as `prefix` followed by the number ("PORT
    // 40123"); 0 when no such line came within the time or what follows the prefix is not a port.
    std::uint16_t waitForPort(const std::string& prefix, std::chrono::milliseconds timeout = kPatience) {
        const std::optional<std::string> line = waitForLine(prefix, timeout);
        if (!line)
            return 0;
        const std::string digits = line->substr(line->find(prefix) + prefix.size());
        unsigned value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error != std::errc() || end == digits.data() || value == 0 || value > 65535)
            return 0;
        return static_cast<std::uint16_t>(value);
    }

private:
    // Only lines that have ended count.
    static std::optional<std::string> completeLineHolding(const std::string& output, std::string text) {
        const bool atEnd = !text.empty() && text.back() == '\n';
        if (atEnd)
            text.pop_back();
        for (std::size_t begin = 0, end; (end = output.find('\n', begin)) != std::string::npos; begin = end + 1) {
            std::string line = output.substr(begin, end - begin);
            if (atEnd ? line.ends_with(text) : line.find(text) != std::string::npos)
                return line;
        }
        return std::nullopt;
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
};

} // namespace tqtest
