// Loop watches: descriptors whose readiness the owning loop waits on itself (watchOnLoop), without
// the dispatcher's epoll thread in between.
#include "core/loop/tqcoreapplication.h"

#include "core/loop/tqatomicthread.h"
#include "support/tqrunon.h"
#include "support/tqsanitizer.h"
#include "support/tqwaitfor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using tqtest::runOn;
using tqtest::waitFor;

namespace {

// A connected pair of non-blocking Unix stream sockets; `a` is watched, `b` written. Held by the
// callbacks that read `a`, so it is closed only once no callback can run any more.
struct Pair {
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    ~Pair() {
        if (a >= 0)
            ::close(a);
        if (b >= 0)
            ::close(b);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    void send(int count = 1) const {
        const std::vector<char> bytes(static_cast<std::size_t>(count), 'x');
        [[maybe_unused]] const ssize_t n = ::write(b, bytes.data(), bytes.size());
    }
    int readOne() const {
        char byte = 0;
        return ::read(a, &byte, 1) == 1 ? 1 : 0;
    }
    int readAll() const {
        int total = 0;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(a, buffer, sizeof buffer);
            if (n <= 0)
                return total;
            total += static_cast<int>(n);
        }
    }
    int a = -1;
    int b = -1;
};

// What the callbacks of one watch saw.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> bytes{0};
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> offThread{false};
    std::thread::id loopThread;
};

unsigned long watchHere(const std::shared_ptr<Pair>& pair, const std::shared_ptr<Seen>& seen, bool readAll) {
    seen->loopThread = std::this_thread::get_id();
    return TqCoreApplication::instance(false)->watchOnLoop(
        pair->a, TqIoDispatcher::Read, [pair, seen, readAll](unsigned int) {
            if (seen->inside.fetch_add(1) != 0)
                seen->overlapped.store(true);
            if (std::this_thread::get_id() != seen->loopThread)
                seen->offThread.store(true);
            seen->bytes.fetch_add(readAll ? pair->readAll() : pair->readOne());
            seen->calls.fetch_add(1);
            seen->inside.fetch_sub(1);
        });
}

void removeHere(unsigned long token) {
    TqCoreApplication::instance(false)->ioDispatcher().remove(token);
}

// Keeps its loop busy: each run posts the next before it returns, so the loop never waits.
void spinUntilStopped(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<long>> spins) {
    spins->fetch_add(1);
    if (!stop->load())
        TqCoreApplication::instance(false)->postEventOnLane([stop, spins] { spinUntilStopped(stop, spins); },
                                                            TqFiberLane::Lane2);
}

} // namespace

// An idle loop is woken by readiness of its own watch (nothing else wakes it: the epoll thread does
// not see the descriptor) and runs the callback on its thread. Level-triggered: a callback that
// takes one byte of three is called again for the rest. Only the owner thread may add such a watch.
TEST(TqCoreApplicationLoopWatch, ReadinessWakesTheIdleLoopOnItsOwnThread) {
    tq::atomic::Thread loop(TqString("lwIdle"));
    ASSERT_TRUE(loop.start());
    auto pair = std::make_shared<Pair>();
    auto seen = std::make_shared<Seen>();
    unsigned long token = 0;
    bool loopWatches = false;
    ASSERT_TRUE(runOn(loop, [&] {
        token = watchHere(pair, seen, false);
        loopWatches = TqCoreApplication::instance(false)->ioDispatcher().hasLoopWatches();
    }));
    ASSERT_NE(token, 0u);
    EXPECT_TRUE(loopWatches);

    pair->send(3);
    EXPECT_TRUE(waitFor([&] { return seen->bytes.load() == 3; }));
    EXPECT_EQ(seen->calls.load(), 3);
    pair->send(1);
    EXPECT_TRUE(waitFor([&] { return seen->bytes.load() == 4; }));
    EXPECT_FALSE(seen->offThread.load());
    EXPECT_FALSE(seen->overlapped.load());

    // Off the owner thread the loop refuses; the caller falls back to the dispatcher.
    TqCoreApplication* application = nullptr;
    ASSERT_TRUE(runOn(loop, [&] { application = TqCoreApplication::instance(false); }));
    EXPECT_EQ(application->watchOnLoop(pair->a, TqIoDispatcher::Read, [](unsigned int) {}), 0u);

    ASSERT_TRUE(runOn(loop, [&] {
        removeHere(token);
        loopWatches = TqCoreApplication::instance(false)->ioDispatcher().hasLoopWatches();
    }));
    EXPECT_FALSE(loopWatches);
}

// A loop that never goes idle (a task that posts itself again and again) still finds the readiness
// of its watches between turns, and its own work goes on meanwhile.
TEST(TqCoreApplicationLoopWatch, BusyLoopStillDeliversReadiness) {
    tq::atomic::Thread loop(TqString("lwBusy"));
    ASSERT_TRUE(loop.start());
    auto pair = std::make_shared<Pair>();
    auto seen = std::make_shared<Seen>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto spins = std::make_shared<std::atomic<long>>(0);
    unsigned long token = 0;
    ASSERT_TRUE(runOn(loop, [&] {
        token = watchHere(pair, seen, true);
        spinUntilStopped(stop, spins);
    }));
    ASSERT_NE(token, 0u);
    for (int round = 1; round <= 20; ++round) {
        const long spinsBefore = spins->load();
        pair->send(1);
        ASSERT_TRUE(waitFor([&] { return seen->bytes.load() == round; })) << "round " << round;
        EXPECT_GT(spins->load(), spinsBefore);
    }
    stop->store(true);
    ASSERT_TRUE(runOn(loop, [&] { removeHere(token); }));
    EXPECT_FALSE(seen->overlapped.load());
    EXPECT_FALSE(seen->offThread.load());
}

// A watch removed while its readiness has been found and its hand-off is queued never calls back;
// removed from another thread while data keeps coming, no call begins once the removal returned
// and the calls already past their check have ended.
TEST(TqCoreApplicationLoopWatch, RemovedWhileReadyEndsTheCallbacks) {
    tq::atomic::Thread loop(TqString("lwRemove"));
    ASSERT_TRUE(loop.start());
    {
        auto pair = std::make_shared<Pair>();
        auto seen = std::make_shared<Seen>();
        bool queued = false;
        ASSERT_TRUE(runOn(loop, [&] {
            const unsigned long token = watchHere(pair, seen, true);
            pair->send(1);
            // Found (the loop set is level-triggered: readable until read) and queued behind this task.
            TqIoDispatcher& dispatcher = TqCoreApplication::instance(false)->ioDispatcher();
            queued = waitFor([&] { return dispatcher.drainLoopWatches(); }, std::chrono::seconds(10));
            removeHere(token);
        }));
        EXPECT_TRUE(queued);
        ASSERT_TRUE(tqtest::drain(loop));
        ASSERT_TRUE(tqtest::drain(loop));
        EXPECT_EQ(seen->calls.load(), 0);
    }
    for (int round = 0; round < tqtest::raceRounds(30, 5); ++round) {
        auto pair = std::make_shared<Pair>();
        auto seen = std::make_shared<Seen>();
        unsigned long token = 0;
        TqIoDispatcher* dispatcher = nullptr;
        ASSERT_TRUE(runOn(loop, [&] {
            token = watchHere(pair, seen, true);
            dispatcher = &TqCoreApplication::instance(false)->ioDispatcher();
        }));
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            while (!stop.load()) {
                pair->send(1);
                std::this_thread::yield();
            }
        });
        EXPECT_TRUE(waitFor([&] { return seen->calls.load() > 0; }));
        dispatcher->remove(token);
        ASSERT_TRUE(waitFor([&] { return seen->inside.load() == 0; }));
        const int calls = seen->calls.load();
        ASSERT_TRUE(tqtest::drain(loop));
        ASSERT_TRUE(tqtest::drain(loop));
        stop.store(true);
        writer.join();
        EXPECT_EQ(seen->calls.load(), calls) << "round " << round;
        EXPECT_FALSE(seen->overlapped.load());
    }
}

// A callback that parks its fiber leaves its hand-off in flight while the loop has nothing else to
// do and the descriptor stays readable: the loop must still block in its wait rather than spin on
// that readiness, and the watch reports again once the callback has returned.
TEST(TqCoreApplicationLoopWatch, ParkedCallbackNeitherSpinsTheLoopNorEndsTheWatch) {
    tq::atomic::Thread loop(TqString("lwParked"));
    ASSERT_TRUE(loop.start());
    auto pair = std::make_shared<Pair>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto bytes = std::make_shared<std::atomic<int>>(0);
    auto parked = std::make_shared<std::atomic<bool>>(false);
    const int yieldId = TqCoreApplication::generateYieldId();
    unsigned long token = 0;
    ASSERT_TRUE(runOn(loop, [&] {
        token = TqCoreApplication::instance(false)->watchOnLoop(
            pair->a, TqIoDispatcher::Read, [pair, calls, bytes, parked, yieldId](unsigned int) {
                if (calls->fetch_add(1) == 0) {
                    parked->store(true);
                    TqCoreApplication::instance(false)->yieldFiber(yieldId);
                    return; // nothing read: the descriptor is still readable
                }
                bytes->fetch_add(pair->readAll());
            });
    }));
    ASSERT_NE(token, 0u);
    pair->send(1);
    ASSERT_TRUE(waitFor([&] { return parked->load(); }));
    ASSERT_TRUE(tqtest::drain(loop));

    // Turns of the loop over a fifth of a second: a handful when it waits, thousands when it spins
    // (even in a sanitizer build on loaded cores).
    TqCoreApplication* application = nullptr;
    ASSERT_TRUE(runOn(loop, [&] { application = TqCoreApplication::instance(false); }));
    const auto turnsSince = [application](std::int64_t sinceNs) {
        std::int64_t turns = 0;
        for (const auto& measurement : application->iterationMeasurements()) {
            if (measurement.endNs > sinceNs)
                turns += measurement.iterations;
        }
        return turns;
    };
    const std::int64_t startNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(turnsSince(startNs), 500) << "turns of a loop whose parked callback's descriptor stays readable";
    EXPECT_EQ(calls->load(), 1);

    TqCoreApplication::routeYieldWakeAcrossInstances_(yieldId, TqFiberLane::Lane2);
    EXPECT_TRUE(waitFor([&] { return bytes->load() == 1; }));
    pair->send(2);
    EXPECT_TRUE(waitFor([&] { return bytes->load() == 3; }));
    ASSERT_TRUE(runOn(loop, [&] { removeHere(token); }));
}

// The loop is stopped from another thread, or its thread object deleted there, while readiness of
// its watches keeps coming and hand-offs are queued: the loop ends, what it holds is destroyed with
// it, and nothing touches freed memory (the sanitizer builds check).
TEST(TqCoreApplicationLoopWatch, LoopEndedFromAnotherThreadWithReadinessPending) {
    for (int round = 0; round < tqtest::raceRounds(20, 4); ++round) {
        const bool deleteThread = round % 2 == 1;
        auto* loop = new tq::atomic::Thread(TqString("lwQuit"));
        ASSERT_TRUE(loop->start());
        std::vector<std::shared_ptr<Pair>> pairs;
        std::vector<std::shared_ptr<Seen>> seen;
        for (int i = 0; i < 3; ++i) {
            pairs.push_back(std::make_shared<Pair>());
            seen.push_back(std::make_shared<Seen>());
        }
        ASSERT_TRUE(runOn(*loop, [&] {
            for (std::size_t i = 0; i < pairs.size(); ++i)
                ASSERT_NE(watchHere(pairs[i], seen[i], i != 0), 0u);
        }));
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            while (!stop.load()) {
                for (const auto& pair : pairs)
                    pair->send(1);
                std::this_thread::yield();
            }
        });
        EXPECT_TRUE(waitFor([&] { return seen[0]->calls.load() > 0 && seen[2]->calls.load() > 0; }));
        if (deleteThread) {
            delete loop;
            loop = nullptr;
        } else {
            loop->quit();
            loop->join();
        }
        stop.store(true);
        writer.join();
        for (const auto& s : seen)
            EXPECT_FALSE(s->overlapped.load());
        delete loop;
    }
}
