// The web application that httpserver_bench measures, as a program of its own so that it can be
// pinned to a core and its memory read from outside: a TqHttpApp on one loop thread (inline
// dispatch, as the build agent runs it) listening on 127.0.0.1.
//
//     httpserver_bench_server ROOT
//
// GET /files/NAME   the file ROOT/NAME through sendFile
// GET /mem/100, /mem/2k   a 100-byte or 2 KiB body held in memory
// POST /upload      takes a body of up to 128 MiB and answers 204
// GET /timer        lateness of a 10 ms repeating timer on the server's loop since the last
//                   /timer: "samples max_us p99_us" (and starts a new measurement)
//
// Prints "PORT <port>" once listening; ends on SIGTERM or SIGINT.

#include "core/httpserver/tqhttpapp.h"
#include "core/threads/tqtimer.h"

#include "tqbenchserverprogram.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Lateness of each expiry of a 10 ms repeating timer against its schedule, on the loop thread.
class TimerProbe {
public:
    ~TimerProbe() { delete timer_; }
    void start() {
        timer_ = new TqTimer();
        timer_->setInterval(10);
        timer_->setSingleShot(false);
        TqObject::connect(timer_, &TqTimer::timeout, [this] { onTimeout_(); });
        restart();
        timer_->start();
    }
    void restart() {
        samples_.clear();
        last_ = Clock::now();
    }
    // "samples max_us p99_us"; starts a new measurement.
    std::string report() {
        std::vector<std::int64_t> sorted = samples_;
        std::sort(sorted.begin(), sorted.end());
        const std::int64_t max = sorted.empty() ? 0 : sorted.back();
        const std::int64_t p99 = sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
        restart();
        return std::to_string(sorted.size()) + " " + std::to_string(max) + " " + std::to_string(p99);
    }

private:
    void onTimeout_() {
        const Clock::time_point now = Clock::now();
        // The timer is due 10 ms after the previous expiry; what is beyond that is lateness.
        const std::int64_t gapUs = std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count();
        samples_.push_back(std::max<std::int64_t>(0, gapUs - 10000));
        last_ = now;
    }

    TqTimer* timer_ = nullptr;
    std::vector<std::int64_t> samples_;
    Clock::time_point last_;
};

void setBody(TqHttpContext& context, const std::string& body) {
    context.setHeader("content-type", "text/plain");
    context.response.body = TqByteArray(body.data(), body.size());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ROOT\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    TqHttpApp* app = nullptr;
    TimerProbe* probe = nullptr;
    return tqbench::serveUntilStopped(
        "httpServer",
        [&] {
            app = new TqHttpApp();
            probe = new TimerProbe();
            TqHttpLimits limits;
            limits.maxBodyBytes = 128u << 20;
            app->server().setLimits(limits);
            TqHttpTimeouts timeouts;
            // Long enough for the idle connections of the memory figure to stay while it is read.
            timeouts.idleTimeoutMs = 120000;
            timeouts.headerTimeoutMs = 120000;
            app->server().setTimeouts(timeouts);
            static const std::string small(100, 's');
            static const std::string twoKiB(2048, 'k');
            app->get("/mem/100", [](TqHttpContext& c) { setBody(c, small); });
            app->get("/mem/2k", [](TqHttpContext& c) { setBody(c, twoKiB); });
            app->get("/files/*name", [root](TqHttpContext& c) {
                if (!c.sendFile(TqString(root + "/" + c.request.pathParams.value("name").toStdString())))
                    c.noContent(404);
            });
            app->post("/upload", [](TqHttpContext& c) { c.noContent(); });
            app->get("/timer", [probe](TqHttpContext& c) { setBody(c, probe->report()); });
            probe->start();
            const bool ok = app->server().tcpServer().listen("127.0.0.1", 0);
            return ok ? app->server().tcpServer().boundPort() : 0;
        },
        [&] {
            delete app;
            delete probe;
        });
}
