#include "core/loop/tqiodispatcher.h"

#include "support/tqwaitfor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using tqtest::waitFor;

namespace {

// A connected pair of non-blocking Unix stream sockets, closed at the end of the test.
struct SocketPair {
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    ~SocketPair() {
        closeA();
        closeB();
    }
    void closeA() {
        if (a >= 0)
            ::close(a);
        a = -1;
    }
    void closeB() {
        if (b >= 0)
            ::close(b);
        b = -1;
    }
    int a = -1;
    int b = -1;
};

void writeBytes(int fd, int count) {
    std::vector<char> bytes(static_cast<std::size_t>(count), 'x');
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), count);
}

int readAll(int fd) {
    int total = 0;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return total;
        total += static_cast<int>(n);
    }
}

// A poster that keeps the hand-offs until the test runs (or drops) them. Declared before the
// dispatcher, so it outlives the dispatcher thread that may still post to it.
struct HeldHandOffs {
    TqIoDispatcher::Poster poster() {
        return [this](std::function<void()> task) {
            std::lock_guard<std::mutex> lock(mutex);
            tasks.push_back(std::move(task));
            ++posted;
        };
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return tasks.size();
    }
    std::function<void()> take() {
        std::lock_guard<std::mutex> lock(mutex);
        auto task = std::move(tasks.front());
        tasks.pop_front();
        return task;
    }
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    std::atomic<int> posted{0};
};

// A plain worker thread with a task queue, standing in for an owner's loop. Declared before the
// dispatcher, whose thread may post to it until the dispatcher is destroyed.
class Worker {
public:
    Worker() : thread_([this] { run(); }) {}
    ~Worker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        condition_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        condition_.notify_one();
    }
    std::thread::id id() const { return thread_.get_id(); }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            condition_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            if (tasks_.empty())
                return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::thread thread_;
};

// Returns once the epoll thread has handled every report that was ready when pass() was called.
// A watch without a poster runs its callback on the epoll thread, which handles the reports of one
// wait in turn; the kernel hands out ready descriptors in no promised order within a wait, so the
// fence's first report may come before an older one of the same wait. Its second report, made
// once the first was handled, comes from a later wait: every report of the first wait has been
// handled by then.
class EpollThreadFence {
public:
    explicit EpollThreadFence(TqIoDispatcher& dispatcher) : dispatcher_(dispatcher) {
        token_ = dispatcher_.watchFd(pair_.a, TqIoDispatcher::Read, nullptr, [this](unsigned int) {
            readAll(pair_.a);
            ++reports_;
        });
    }
    ~EpollThreadFence() { dispatcher_.remove(token_); }
    bool pass() {
        if (token_ == 0)
            return false;
        for (int round = 0; round < 2; ++round) {
            const int seen = reports_.load();
            writeBytes(pair_.b, 1);
            if (!waitFor([&] { return reports_.load() > seen; }))
                return false;
        }
        return true;
    }

private:
    TqIoDispatcher& dispatcher_;
    SocketPair pair_;
    std::atomic<int> reports_{0};
    unsigned long token_ = 0;
};

std::int64_t processCpuMicros() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000LL + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

} // namespace

TEST(TqIoDispatcher, TokensAreNeverReusedAndInvalidWatchesGetZero) {
    // Declared first, closed last: the dispatcher stops watching before its descriptors go.
    SocketPair pair;
    SocketPair otherPair;
    TqIoDispatcher dispatcher;
    TqIoDispatcher other;
    auto ignore = [](unsigned int) {};
    EXPECT_EQ(dispatcher.watchFd(-1, TqIoDispatcher::Read, nullptr, ignore), 0u);
    EXPECT_EQ(dispatcher.watchFd(pair.a, TqIoDispatcher::Read, nullptr, nullptr), 0u);
    const unsigned long first = dispatcher.watchFd(pair.a, TqIoDispatcher::Read, nullptr, ignore);
    const unsigned long second = dispatcher.watchFd(pair.b, TqIoDispatcher::Read, nullptr, ignore);
    EXPECT_NE(first, 0u);
    EXPECT_GT(second, first);
    dispatcher.remove(first);
    const unsigned long third = dispatcher.watchFd(pair.a, TqIoDispatcher::Read, nullptr, ignore);
    EXPECT_GT(third, second);
    // Another dispatcher's tokens are distinct too: a token removed on the wrong dispatcher leaves
    // that dispatcher's watches alone.
    std::atomic<int> reports{0};
    const unsigned long foreign =
        other.watchFd(otherPair.a, TqIoDispatcher::Read, nullptr, [&](unsigned int) { ++reports; });
    ASSERT_NE(foreign, 0u);
    EXPECT_NE(foreign, first);
    EXPECT_NE(foreign, second);
    EXPECT_NE(foreign, third);
    other.remove(first);
    other.remove(second);
    other.remove(third);
    writeBytes(otherPair.b, 1);
    EXPECT_TRUE(waitFor([&] { return reports.load() > 0; }));
    other.remove(foreign);
    // A descriptor epoll refuses (a regular file) is logged and gets 0.
    const int file = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    EXPECT_EQ(dispatcher.watchFd(file, TqIoDispatcher::Read, nullptr, ignore), 0u);
    ::close(file);
    // Unknown tokens and 0 are ignored.
    dispatcher.remove(0);
    dispatcher.remove(third + 1000);
    dispatcher.updateFd(third + 1000, TqIoDispatcher::Write);
}

TEST(TqIoDispatcher, WatchWithoutPosterRunsOnEpollThread) {
    TqIoDispatcher dispatcher;
    SocketPair pair;
    std::atomic<unsigned int> bits{0};
    std::atomic<bool> onTestThread{true};
    const std::thread::id testThread = std::this_thread::get_id();
    const unsigned long token = dispatcher.watchFd(pair.a, TqIoDispatcher::Read, nullptr, [&](unsigned int b) {
        onTestThread = std::this_thread::get_id() == testThread;
        readAll(pair.a);
        bits |= b;
    });
    ASSERT_NE(token, 0u);
    writeBytes(pair.b, 3);
    ASSERT_TRUE(waitFor([&] { return bits.load() != 0; }));
    EXPECT_EQ(bits.load(), TqIoDispatcher::Readable);
    EXPECT_FALSE(onTestThread.load());
    dispatcher.remove(token);
}

TEST(TqIoDispatcher, PosterRunsCallbackOnOwnerThread) {
    SocketPair pair;
    Worker owner;
    std::atomic<int> calls{0};
    std::atomic<bool> onOwner{false};
    TqIoDispatcher dispatcher;
    const unsigned long token = dispatcher.watchFd(
        pair.a, TqIoDispatcher::Read, [&](std::function<void()> task) { owner.post(std::move(task)); },
        [&](unsigned int) {
            onOwner = std::this_thread::get_id() == owner.id();
            readAll(pair.a);
            ++calls;
        });
    writeBytes(pair.b, 1);
    ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }));
    EXPECT_TRUE(onOwner.load());
    dispatcher.remove(token);
}

TEST(TqIoDispatcher, ReportsWhileHandOffPendingAreCoalesced) {
    SocketPair pair;
    HeldHandOffs held;
    std::vector<unsigned int> calls;
    TqIoDispatcher dispatcher;
    EpollThreadFence fence(dispatcher);
    const unsigned long token = dispatcher.watchFd(pair.a, TqIoDispatcher::Read, held.poster(),
                                                   [&](unsigned int bits) { calls.push_back(bits); });
    writeBytes(pair.b, 1);
    ASSERT_TRUE(waitFor([&] { return held.size() == 1; }));
    // A second report (the new write interest) while the hand-off waits only adds bits.
    dispatcher.updateFd(token, TqIoDispatcher::Read | TqIoDispatcher::Write);
    writeBytes(pair.b, 1);
    // The new interest re-armed a ready descriptor: its report (readable and writable) is on its
    // way to the epoll thread, and a wrong second hand-off would be posted there too.
    ASSERT_TRUE(fence.pass());
    ASSERT_EQ(held.size(), 1u);
    held.take()();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], TqIoDispatcher::Readable | TqIoDispatcher::Writable);
    readAll(pair.a);
    dispatcher.remove(token);
}

TEST(TqIoDispatcher, HandedOffReadinessDoesNotSpinTheEpollThread) {
    SocketPair pair;
    HeldHandOffs held;
    TqIoDispatcher dispatcher;
    const unsigned long token = dispatcher.watchFd(pair.a, TqIoDispatcher::Read, held.poster(), [](unsigned int) {});
    writeBytes(pair.b, 1);
    ASSERT_TRUE(waitFor([&] { return held.size() == 1; }));
    // The descriptor stays readable, but its readiness is already handed off.
    const std::int64_t before = processCpuMicros();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::int64_t used = processCpuMicros() - before;
    EXPECT_LT(used, 60'000) << "CPU time while a level-triggered report waits for its owner";
    EXPECT_EQ(held.posted.load(), 1);
    dispatcher.remove(token);
}

TEST(TqIoDispatcher, ReadinessLeftAfterCallbackIsReportedAgain) {
    SocketPair pair;
    Worker owner;
    std::atomic<int> calls{0};
    std::atomic<int> consumed{0};
    TqIoDispatcher dispatcher;
    const unsigned long token = dispatcher.watchFd(
        pair.a, TqIoDispatcher::Read, [&](std::function<void()> task) { owner.post(std::move(task)); },
        [&](unsigned int) {
            ++calls; // counted before the byte, so a call is never missing once its byte is seen
            char byte;
            if (::read(pair.a, &byte, 1) == 1) // one byte per call: the rest stays ready
                ++consumed;
        });
    writeBytes(pair.b, 5);
    ASSERT_TRUE(waitFor([&] { return consumed.load() == 5; }));
    EXPECT_GE(calls.load(), 5);
    dispatcher.remove(token);
}

TEST(TqIoDispatcher, RefusedHandOffIsIssuedAgain) {
    SocketPair pair;
    Worker owner;
    std::atomic<int> offered{0};
    std::atomic<unsigned int> bits{0};
    TqIoDispatcher dispatcher;
    // The first hand-off is dropped unrun, as a saturated loop does; later ones run.
    const unsigned long token = dispatcher.watchFd(
        pair.a, TqIoDispatcher::Read,
        [&](std::function<void()> task) {
            if (offered++ == 0)
                return;
            owner.post(std::move(task));
        },
        [&](unsigned int b) {
            readAll(pair.a);
            bits |= b;
        });
    writeBytes(pair.b, 1);
    ASSERT_TRUE(waitFor([&] { return bits.load() != 0; }));
    EXPECT_EQ(bits.load(), TqIoDispatcher::Readable);
    EXPECT_GE(offered.load(), 2);
    // The watch keeps delivering afterwards.
    bits = 0;
    writeBytes(pair.b, 1);
    ASSERT_TRUE(waitFor([&] { return bits.load() != 0; }));
    dispatcher.remove(token);
}

TEST(TqIoDispatcher, EmptyInterestStillReportsHangUp) {
    TqIoDispatcher dispatcher;
    SocketPair pair;
    std::atomic<unsigned int> bits{0};
    const unsigned long token = dispatcher.watchFd(pair.a, 0, nullptr, [&](unsigned int b) { bits |= b; });
    writeBytes(pair.b, 1); // readable, but read interest is off
    pair.closeB();
    ASSERT_TRUE(waitFor([&] { return (bits.load() & TqIoDispatcher::HangUp) != 0; }));
    EXPECT_EQ(bits.load() & TqIoDispatcher::Readable, 0u);
    dispatcher.remove(token);
}

TEST(TqIoDispatcher, TcpPeerCloseReachesCallbackAsReadableAndHangUp) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);

    Worker owner;
    std::mutex mutex;
    std::vector<unsigned int> calls;
    TqIoDispatcher dispatcher;
    const unsigned long token = dispatcher.watchFd(
        accepted, TqIoDispatcher::Read, [&](std::function<void()> task) { owner.post(std::move(task)); },
        [&](unsigned int bits) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(bits);
        });
    ::close(peer);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !calls.empty();
    }));
    dispatcher.remove(token);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(calls.front(), TqIoDispatcher::Readable | TqIoDispatcher::HangUp);
    }
    ::close(accepted);
    ::close(listener);
}

TEST(TqIoDispatcher, RemovedWatchSkipsQueuedHandOff) {
    SocketPair pair;
    HeldHandOffs held;
    int calls = 0;
    TqIoDispatcher dispatcher;
    const unsigned long token =
        dispatcher.watchFd(pair.a, TqIoDispatcher::Read, held.poster(), [&](unsigned int) { ++calls; });
    writeBytes(pair.b, 1);
    ASSERT_TRUE(waitFor([&] { return held.size() == 1; }));
    dispatcher.remove(token);
    held.take()();
    EXPECT_EQ(calls, 0);
}

TEST(TqIoDispatcher, CallbacksNeverOverlapAndNoReadinessIsLost) {
    SocketPair pair;
    Worker first;
    Worker second;
    std::atomic<int> turn{0};
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> received{0};
    TqIoDispatcher dispatcher;
    // Hand-offs alternate between two threads.
    const unsigned long token = dispatcher.watchFd(
        pair.a, TqIoDispatcher::Read,
        [&](std::function<void()> task) { (turn++ % 2 ? first : second).post(std::move(task)); },
        [&](unsigned int) {
            if (inside++ != 0)
                overlapped = true;
            received += readAll(pair.a);
            --inside;
        });
    constexpr int kWrites = 2000;
    std::thread writer([&] {
        for (int i = 0; i < kWrites; ++i) {
            const char byte = 'x';
            while (::write(pair.b, &byte, 1) != 1)
                std::this_thread::yield();
        }
    });
    writer.join();
    ASSERT_TRUE(waitFor([&] { return received.load() == kWrites; }));
    EXPECT_FALSE(overlapped.load());
    dispatcher.remove(token);
}

TEST(TqIoDispatcher, HandOffOutlivingTheDispatcherIsSafe) {
    SocketPair pair;
    HeldHandOffs held;
    int calls = 0;
    {
        TqIoDispatcher dispatcher;
        dispatcher.watchFd(pair.a, TqIoDispatcher::Read, held.poster(), [&](unsigned int) { ++calls; });
        writeBytes(pair.b, 1);
        ASSERT_TRUE(waitFor([&] { return held.size() == 1; }));
    }
    // The dispatcher is gone; the late hand-off still finds what it needs (checked by the
    // sanitizer build) and delivers what was reported.
    held.take()();
    EXPECT_EQ(calls, 1);
}
