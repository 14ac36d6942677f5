#include "core/loop/linux_fiber.h"

#include "core/base/tqdebug.h"
#include "support/tqfiberstack.h"
#include "support/tqsanitizer.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <execinfo.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using tqcore::linux_fiber::currentFiberRef;
using tqcore::linux_fiber::Fiber;

namespace {

Fiber* record(void* fiber) {
    return static_cast<Fiber*>(fiber);
}

// Two fibers and the thread fiber passing control around in a fixed order.
struct Relay {
    void* main = nullptr;
    void* a = nullptr;
    void* b = nullptr;
    std::vector<std::string> trace;
    std::vector<void*> parameters;
};

void relayA(void* parameter) {
    auto* relay = static_cast<Relay*>(parameter);
    relay->parameters.push_back(parameter);
    relay->trace.push_back(currentFiberRef() == relay->a ? "a1" : "a1-wrong-current");
    SwitchToFiber(relay->b);
    relay->trace.push_back("a2");
    SwitchToFiber(relay->main);
    relay->trace.push_back("a-resumed-after-end");
    SwitchToFiber(relay->main);
}

void relayB(void* parameter) {
    auto* relay = static_cast<Relay*>(parameter);
    relay->parameters.push_back(parameter);
    relay->trace.push_back("b1");
    SwitchToFiber(relay->main);
    relay->trace.push_back("b2");
    SwitchToFiber(relay->a);
    relay->trace.push_back("b-resumed-after-end");
    SwitchToFiber(relay->main);
}

// Deep frames that throw and catch on a fiber stack, with a switch in between: exercises the
// sanitizer's view of which stack is current.
[[gnu::noinline]] int throwFromDepth(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == 0)
        throw std::runtime_error("deep");
    return throwFromDepth(depth - 1) + frame[0];
}

struct Thrower {
    void* main = nullptr;
    int caught = 0;
};

void throwingRoutine(void* parameter) {
    auto* state = static_cast<Thrower*>(parameter);
    for (;;) {
        try {
            throwFromDepth(40);
        } catch (const std::runtime_error&) {
            ++state->caught;
        }
        SwitchToFiber(state->main);
    }
}

// Sixteen values live across every yield, more than there are callee-saved registers: some ride in
// them, the rest in the frame. Integral doubles keep the sums exact in any rounding mode.
[[gnu::noinline]] std::uint64_t juggle(int rounds, void (*yield)(void*), void* context) {
    volatile std::uint64_t seed = 0x9e3779b97f4a7c15u;
    std::uint64_t a = seed, b = seed * 3, c = seed * 5, d = seed * 7, e = seed * 11, f = seed * 13, g = seed * 17,
                  h = seed * 19;
    double p = double(seed >> 40), q = p + 1, r = p + 2, s = p + 3, t = p + 4, u = p + 5, v = p + 6, w = p + 7;
    for (int round = 0; round < rounds; ++round) {
        yield(context);
        a += b ^ std::uint64_t(round);
        b += c >> 3;
        c ^= d + 1;
        d += e << 1;
        e -= f;
        f ^= g * 3;
        g += h;
        h ^= a >> 7;
        p += q - 1;
        q += 2;
        r += s - t;
        s += 1;
        t += u - v;
        u += 3;
        v += w - p;
        w += 4;
    }
    return a ^ b ^ c ^ d ^ e ^ f ^ g ^ h ^ std::uint64_t(p + 2 * q + 3 * r + 5 * s + 7 * t + 11 * u + 13 * v + 17 * w);
}

struct Juggler {
    void* main = nullptr;
    void* fiber = nullptr;
    int rounds = 0;
    std::uint64_t fiberResult = 0;
    int fiberModeMisses = 0;
    int mainModeMisses = 0;
};

// A division whose result depends on the rounding mode in force (1/3 is inexact).
[[gnu::noinline]] double oneThird() {
    volatile double one = 1.0;
    volatile double three = 3.0;
    return one / three;
}

} // namespace

TEST(LinuxFiber, FibersRunOnFirstSwitchAndContinueWhereTheyLeft) {
    Relay relay;
    relay.main = ConvertThreadToFiber(nullptr);
    ASSERT_NE(relay.main, nullptr);
    EXPECT_TRUE(record(relay.main)->threadFiber);
    EXPECT_EQ(currentFiberRef(), relay.main);

    relay.a = CreateFiber(0, &relayA, &relay);
    relay.b = CreateFiber(0, &relayB, &relay);
    ASSERT_NE(relay.a, nullptr);
    ASSERT_NE(relay.b, nullptr);
    EXPECT_EQ(record(relay.a)->stackSize, 65536u);
    EXPECT_FALSE(record(relay.a)->threadFiber);
    EXPECT_TRUE(relay.trace.empty()) << "creating a fiber runs nothing";

    SwitchToFiber(nullptr);
    SwitchToFiber(relay.main); // the current fiber itself
    EXPECT_EQ(currentFiberRef(), relay.main);
    EXPECT_TRUE(relay.trace.empty());

    SwitchToFiber(relay.a); // a1, then b1, back here
    EXPECT_EQ(currentFiberRef(), relay.main);
    SwitchToFiber(relay.b); // b2, then a2, back here
    EXPECT_EQ(currentFiberRef(), relay.main);
    EXPECT_EQ(relay.trace, (std::vector<std::string>{"a1", "b1", "b2", "a2"}));
    EXPECT_EQ(relay.parameters, (std::vector<void*>{&relay, &relay}));

    DeleteFiber(relay.a);
    DeleteFiber(relay.b);
    EXPECT_EQ(currentFiberRef(), relay.main);
}

TEST(LinuxFiber, FirstSwitchOnAPlainThreadConvertsIt) {
    // A routine that returns has nowhere to continue: control comes back to the thread fiber that
    // the first switch made, so SwitchToFiber returns.
    std::thread([] {
        EXPECT_EQ(currentFiberRef(), nullptr);
        SwitchToFiber(nullptr);
        EXPECT_EQ(currentFiberRef(), nullptr);

        struct Seen {
            void* current = nullptr;
            int runs = 0;
        } seen;
        void* fiber = CreateFiber(0, [](void* p) {
            auto* s = static_cast<Seen*>(p);
            s->current = currentFiberRef();
            ++s->runs;
        }, &seen);
        ASSERT_NE(fiber, nullptr);
        SwitchToFiber(fiber);
        EXPECT_EQ(seen.runs, 1);
        EXPECT_EQ(seen.current, fiber);
        ASSERT_NE(currentFiberRef(), nullptr);
        EXPECT_TRUE(record(currentFiberRef())->threadFiber);

        SwitchToFiber(fiber); // finished: it hands control straight back
        EXPECT_EQ(seen.runs, 1);
        DeleteFiber(fiber);
    }).join();
}

TEST(LinuxFiber, ConvertTwiceAndDeleteEdgeCases) {
    std::thread([] {
        void* first = ConvertThreadToFiber(nullptr);
        void* second = ConvertThreadToFiber(nullptr);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_NE(first, second);
        EXPECT_EQ(currentFiberRef(), second);

        DeleteFiber(nullptr);
        DeleteFiber(first); // thread fibers are never deleted this way
        EXPECT_EQ(currentFiberRef(), second);

        // Deleting the fiber the thread-local names leaves the thread-local null.
        void* created = CreateFiber(4096, [](void*) {}, nullptr);
        ASSERT_NE(created, nullptr);
        currentFiberRef() = created;
        DeleteFiber(created);
        EXPECT_EQ(currentFiberRef(), nullptr);
        currentFiberRef() = second;
        // Both thread fiber records are freed when the thread ends (the sanitizer run reports any
        // that is not).
    }).join();
}

TEST(LinuxFiber, StackHasAnInaccessibleGuardPageBelowIt) {
    void* fiber = CreateFiber(10000, [](void*) {}, nullptr);
    ASSERT_NE(fiber, nullptr);
    Fiber* f = record(fiber);
    const std::size_t page = tqcore::linux_fiber::guardSize();
    EXPECT_EQ(f->stackSize % page, 0u);
    EXPECT_GE(f->stackSize, 10000u);
    EXPECT_EQ(static_cast<void*>(f->stack), static_cast<unsigned char*>(f->mapping()) + page);
    // The kernel's view of the mapping: the page below the stack has no access at all.
    bool foundGuard = false;
    const auto guard = reinterpret_cast<std::uintptr_t>(f->mapping());
    if (FILE* maps = std::fopen("/proc/self/maps", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, maps)) {
            unsigned long lo = 0, hi = 0;
            char perms[8] = {};
            if (std::sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && lo <= guard && guard < hi) {
                foundGuard = std::string(perms).rfind("---", 0) == 0;
                EXPECT_LE(guard + page, hi);
            }
        }
        std::fclose(maps);
    }
    EXPECT_TRUE(foundGuard);
    DeleteFiber(fiber);
}

#if defined(TQ_LINUX_FIBER_CALL_SWITCH)
// A pool keeps hundreds of fibers ready; their stacks cost memory only once they run.
TEST(LinuxFiber, StackStaysUnallocatedUntilTheFiberFirstRuns) {
    if (tqtest::kThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer builds hand earlier fibers' stacks, pages and all, to new fibers";
    struct Run {
        void* main = nullptr;
        int runs = 0;
    } run;
    run.main = ConvertThreadToFiber(nullptr);
    void* fiber = CreateFiber(64 * 1024, [](void* parameter) {
        auto* r = static_cast<Run*>(parameter);
        for (;;) {
            ++r->runs;
            SwitchToFiber(r->main);
        }
    }, &run);
    ASSERT_NE(fiber, nullptr);
    Fiber* f = record(fiber);
    const std::size_t page = tqcore::linux_fiber::guardSize();
    const auto residentPages = [&] {
        std::vector<unsigned char> pages(f->stackSize / page);
        if (::mincore(f->stack, f->stackSize, pages.data()) != 0)
            return pages.size();
        std::size_t count = 0;
        for (unsigned char p : pages)
            count += p & 1;
        return count;
    };
    EXPECT_EQ(residentPages(), 0u);
    SwitchToFiber(fiber);
    SwitchToFiber(fiber);
    EXPECT_EQ(run.runs, 2);
    EXPECT_GE(residentPages(), 1u);
    DeleteFiber(fiber);
}
#endif

TEST(LinuxFiber, ExceptionsThrownAndCaughtOnFibersStayThere) {
    Thrower state;
    state.main = ConvertThreadToFiber(nullptr);
    void* one = CreateFiber(0, &throwingRoutine, &state);
    void* two = CreateFiber(0, &throwingRoutine, &state);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    for (int i = 0; i < 20; ++i) {
        SwitchToFiber(i % 2 ? one : two);
        try {
            throwFromDepth(10);
        } catch (const std::runtime_error&) {
            ++state.caught;
        }
    }
    EXPECT_EQ(state.caught, 40);
    DeleteFiber(one);
    DeleteFiber(two);
}

TEST(LinuxFiber, CalleeSavedStateAndFloatingPointModesStayWithEachFiber) {
    // Both sides keep values live across their switches, and each runs in its own rounding mode:
    // a switch must hand back the caller's registers and control modes untouched.
    constexpr int kRounds = 200;
    Juggler juggler;
    juggler.rounds = kRounds;
    const std::uint64_t expected = juggle(kRounds, [](void*) {}, nullptr);
    const int savedMode = std::fegetround();
    juggler.main = ConvertThreadToFiber(nullptr);
    juggler.fiber = CreateFiber(0, [](void* parameter) {
        auto* j = static_cast<Juggler*>(parameter);
        std::fesetround(FE_UPWARD);
        j->fiberResult = juggle(j->rounds, [](void* p) {
            auto* jj = static_cast<Juggler*>(p);
            const double before = oneThird();
            SwitchToFiber(jj->main);
            if (std::fegetround() != FE_UPWARD || oneThird() != before)
                ++jj->fiberModeMisses;
        }, j);
        SwitchToFiber(j->main);
    }, &juggler);
    ASSERT_NE(juggler.fiber, nullptr);

    std::fesetround(FE_TOWARDZERO);
    const std::uint64_t mainResult = juggle(kRounds + 1, [](void* p) {
        auto* j = static_cast<Juggler*>(p);
        const double before = oneThird();
        SwitchToFiber(j->fiber);
        if (std::fegetround() != FE_TOWARDZERO || oneThird() != before)
            ++j->mainModeMisses;
    }, &juggler);
    std::fesetround(savedMode);

    EXPECT_EQ(juggler.fiberResult, expected);
    EXPECT_EQ(mainResult, juggle(kRounds + 1, [](void*) {}, nullptr));
    EXPECT_EQ(juggler.fiberModeMisses, 0);
    EXPECT_EQ(juggler.mainModeMisses, 0);
    DeleteFiber(juggler.fiber);
}

TEST(LinuxFiber, BacktraceOnAFiberEndsAtItsEntry) {
    // The first frame of a fiber stops the unwinder; it must not walk on into whatever lies above
    // the stack.
    struct Trace {
        void* main = nullptr;
        int depth = 0;
    } trace;
    trace.main = ConvertThreadToFiber(nullptr);
    void* fiber = CreateFiber(0, [](void* parameter) {
        auto* t = static_cast<Trace*>(parameter);
        void* frames[64];
        t->depth = backtrace(frames, 64);
        SwitchToFiber(t->main);
    }, &trace);
    ASSERT_NE(fiber, nullptr);
    SwitchToFiber(fiber);
    EXPECT_GT(trace.depth, 0);
    EXPECT_LT(trace.depth, 16);
    DeleteFiber(fiber);
}

namespace {

volatile int g_depthLimit = INT_MAX;
std::uintptr_t g_guardLow = 0;
std::uintptr_t g_guardHigh = 0;
int g_reportFd = -1;

[[gnu::noinline]] int recurse(int depth) {
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    if (depth >= g_depthLimit)
        return frame[0];
    return recurse(depth + 1) + frame[0];
}

void onSegv(int, siginfo_t* info, void*) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const char verdict = address >= g_guardLow && address < g_guardHigh ? 'G' : 'X';
    [[maybe_unused]] const auto written = write(g_reportFd, &verdict, 1);
    // The handler was reset on entry: returning faults again and the default action ends the process.
}

} // namespace

TEST(LinuxFiber, StackOverflowFaultsAtTheGuardPage) {
    void* main = ConvertThreadToFiber(nullptr);
    ASSERT_NE(main, nullptr);
    void* fiber = CreateFiber(65536, [](void*) { recurse(0); }, nullptr);
    ASSERT_NE(fiber, nullptr);
    Fiber* f = record(fiber);
    g_guardLow = reinterpret_cast<std::uintptr_t>(f->mapping());
    g_guardHigh = reinterpret_cast<std::uintptr_t>(f->stack);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        g_reportFd = fds[1];
        static char altStack[65536];
        stack_t ss{};
        ss.ss_sp = altStack;
        ss.ss_size = sizeof altStack;
        sigaltstack(&ss, nullptr);
        struct sigaction action{};
        action.sa_sigaction = &onSegv;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, nullptr);
        SwitchToFiber(fiber);
        _exit(3); // not reached: the fiber never comes back
    }
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    char verdict = 0;
    const auto got = read(fds[0], &verdict, 1);
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(verdict, 'G') << "the fault must hit the guard page";
    DeleteFiber(fiber);
}

namespace {

// A fiber that counts its starts and, on each switch back to it, either continues (checking that
// its stack survived) or drops its frame.
struct ResettingFiber {
    void* main = nullptr;
    int starts = 0;
    int continued = 0;
    bool reset = false;
    bool intact = true;

    static void entry(void* parameter) {
        auto* self = static_cast<ResettingFiber*>(parameter);
        ++self->starts;
        for (;;) {
            self->intact &= tqtest::stackSurvives(16384, [self] { SwitchToFiber(self->main); });
            if (self->reset)
                tqcore::linux_fiber::switchAndReset(self->main);
            ++self->continued;
        }
    }
};

} // namespace

// A reset fiber starts over in its routine; only a fiber that holds no frame gives its stack
// pages back, and they come back zeroed and usable.
TEST(LinuxFiber, ResetFiberStartsOverAndOnlyThenReleasesItsStack) {
    if (!tqcore::linux_fiber::canResetFibers())
        GTEST_SKIP() << "fibers cannot be reset on this platform";
    ResettingFiber state;
    state.main = ConvertThreadToFiber(nullptr);
    ASSERT_NE(state.main, nullptr);
    void* fiber = CreateFiber(131072, &ResettingFiber::entry, &state);
    ASSERT_NE(fiber, nullptr);
    const auto* record = static_cast<const Fiber*>(fiber);
    const tqtest::FiberStack stack{record->stack, static_cast<std::size_t>(record->stackSize)};

    EXPECT_TRUE(tqcore::linux_fiber::releaseStackPages(fiber)); // never ran: holds no frame
    SwitchToFiber(fiber);
    EXPECT_EQ(state.starts, 1);
    EXPECT_GE(tqtest::residentPages(stack), 4);
    EXPECT_FALSE(tqcore::linux_fiber::releaseStackPages(fiber)); // suspended with live frames
    EXPECT_GE(tqtest::residentPages(stack), 4);
    SwitchToFiber(fiber);
    EXPECT_EQ(state.continued, 1);
    EXPECT_TRUE(state.intact);

    for (int round = 0; round < 3; ++round) {
        state.reset = true;
        SwitchToFiber(fiber); // checks its stack, drops its frame and comes straight back
        state.reset = false;
        EXPECT_EQ(currentFiberRef(), state.main);
        EXPECT_TRUE(tqcore::linux_fiber::releaseStackPages(fiber));
        EXPECT_EQ(tqtest::residentPages(stack), 0);
        SwitchToFiber(fiber); // starts over
        EXPECT_EQ(state.starts, round + 2);
        SwitchToFiber(fiber);
        EXPECT_TRUE(state.intact);
    }
    EXPECT_EQ(state.continued, 4);
    EXPECT_FALSE(tqcore::linux_fiber::releaseStackPages(state.main)); // a thread fiber
    DeleteFiber(fiber);
}
