#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/types/TqAny"
#include "support/tqallocationhook.h"
#include "support/tqchildprocess.h"

#if defined(TQ_SANITIZE)
#include <sanitizer/lsan_interface.h>
#endif

// The registry is filled on the first use in a process, so every case here runs in a fresh child
// process: this binary started again, with the case's body in place of main.

namespace {

// Allocation failure on demand: while armed, the allocation after `allocationBudget` more succeed throws.
std::atomic<bool> failureArmed{false};
std::atomic<long> allocationBudget{0};


// What the registry must hold after the registration, whoever ran it and however often it was tried.
// Returns a description of the first difference, empty when it matches.
std::string registryProblem() {
    const auto& rules = TqAny::getConversionRules();
    std::size_t targets = 0;
    for (const auto& [from, list] : rules) {
        const std::set<std::string> unique(list.begin(), list.end());
        if (unique.size() != list.size())
            return "a target is listed twice under " + from;
        targets += list.size();
        for (const std::string& to : list) {
            if (!TqAny::getConverters().count({from, to}))
                return "no converter for " + from + " -> " + to;
        }
    }
    if (rules.size() != 12 || targets != 31 || TqAny::getConverters().size() != 31)
        return "unexpected rule count " + std::to_string(targets);
    if (TqAny::getDynamicClearMap().size() != 12 || TqAny::getDynamicCopyFromMap().size() != 12 ||
        TqAny::getDynamicMoveFromMap().size() != 12 || TqAny::getDynamicDataMap().size() != 12 ||
        TqAny::getDynamicFromVoidPtrMap().size() != 12)
        return "unexpected meta type count";
    return {};
}

int finishChild(const std::string& problem) {
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }
#if defined(TQ_SANITIZE)
    // The child ends with _exit, which skips the leak check at exit.
    if (__lsan_do_recoverable_leak_check() != 0)
        return 4;
#endif
    return 0;
}

bool registryUntouched() {
    return TqAny::getConversionRules().empty() && TqAny::getConverters().empty() && TqAny::getDynamicClearMap().empty();
}

} // namespace

void* tqtestAllocate(std::size_t size, std::size_t alignment) {
    if (failureArmed.load(std::memory_order_relaxed) && allocationBudget.fetch_sub(1) <= 0)
        return nullptr;
    return tqtestSystemAllocate(size, alignment);
}

// Eight threads make their first use at the same moment, in four different ways.
TQ_CHILD_ENTRY(anyConcurrentFirstUse) {
    if (!registryUntouched())
        return 2;
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            switch (i % 4) {
            case 0:
                if (TqAny(TqString("42")).convert<int>().get<int>() != 42)
                    ++wrong;
                break;
            case 1:
                if (!TqAny::registerAllType())
                    ++wrong;
                break;
            case 2:
                TqAny::ensureRegistryInitialized();
                break;
            default:
                if (TqAny(1.5).convert<TqString>().get<TqString>() != TqString("1.5"))
                    ++wrong;
                break;
            }
            if (TqAny(TqString(" on ")).toBool() != true || TqAny(TqString("7")).toInt() != 7)
                ++wrong;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    if (wrong.load() != 0)
        return 3;
    return finishChild(registryProblem());
}

// Every allocation of the first registration fails in turn; each abandoned attempt is run again by the
// next use and the registry finally holds every rule exactly once.
TQ_CHILD_ENTRY(anyAbandonedFirstUse) {
    if (!registryUntouched())
        return 2;
    long abandoned = 0;
    for (long budget = 0;; ++budget) {
        allocationBudget.store(budget);
        failureArmed.store(true);
        try {
            TqAny value;
            failureArmed.store(false);
            break;
        } catch (const std::bad_alloc&) {
            failureArmed.store(false);
            ++abandoned;
        }
        if (budget > 5000) // a fresh registration makes a few hundred allocations
            return 5;
    }
    // Entries that survive an abandoned attempt are reused by the next, so later attempts need fewer
    // allocations; still, the registration makes far more than this.
    if (abandoned < 50)
        return 6;
    if (TqAny(TqString("12")).toInt() != 12)
        return 3;
    return finishChild(registryProblem());
}

TEST(TqAnyFirstUse, ConcurrentFirstUsersRegisterEverythingOnce) {
    // Several fresh processes, each a new race for the registration.
    for (int run = 0; run < 10; ++run) {
        const tqtest::ChildResult result =
            tqtest::runChildEntry("anyConcurrentFirstUse", {}, std::chrono::seconds(120));
        ASSERT_TRUE(result.succeeded()) << "run " << run << " exit " << result.exitCode << " signal "
                                        << result.termSignal << "\n"
                                        << result.err;
    }
}

TEST(TqAnyFirstUse, AbandonedRegistrationRunsAgainFromTheStart) {
    const tqtest::ChildResult result = tqtest::runChildEntry("anyAbandonedFirstUse", {}, std::chrono::seconds(240));
    EXPECT_TRUE(result.succeeded()) << "exit " << result.exitCode << " signal " << result.termSignal << "\n"
                                    << result.err;
}
