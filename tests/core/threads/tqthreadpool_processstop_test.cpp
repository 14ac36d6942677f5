#include "core/threads/tqthreadpool.h"

#include "core/loop/tqcoreapplication.h"
#include "core/threads/tqrunnable.h"
#include "support/tqchildprocess.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>

// SIGTERM ends every loop of the process, the pool's workers' too: from then on the pool takes no
// task it could never run, so an owner that falls back to doing the work itself (or frees a task it
// kept) is told the truth. Runs in a child, since the stop is process-wide and final.
TEST(TqThreadPoolProcessStop, WorkersWhoseLoopEndedTakeNoTask) {
    const tqtest::ChildResult result = tqtest::runInChild([] {
        TqCoreApplication app;
        TqThreadPool pool;
        pool.setMaxThreadCount(1);
        pool.setExpiryTimeout(-1);
        std::atomic<int> ran{0};
        if (!pool.tryStart(new TqCallableRunnable([&ran] { ++ran; })))
            return 10;
        if (!tqtest::waitFor([&] { return ran.load() == 1; }))
            return 11;

        ::raise(SIGTERM);
        // The worker's loop notices the stop on its next turn; until then it may still take work.
        auto kept = std::make_unique<TqCallableRunnable<std::function<void()>>>(std::function<void()>([&ran] { ++ran; }));
        kept->setAutoDelete(false);
        bool refused = false;
        const bool settled = tqtest::waitFor(
            [&] {
                if (!pool.tryStart(kept.get()))
                    return refused = true;
                // Taken by a live worker: let it run before offering it again.
                pool.waitForDone();
                return false;
            },
            std::chrono::seconds(10));
        if (!settled || !refused)
            return 12;
        // A refused task stays the caller's: freeing it leaves the pool nothing dangling.
        kept.reset();
        pool.waitForDone();
        return 0;
    });
    EXPECT_TRUE(result.succeeded()) << "exit " << result.exitCode << " signal " << result.termSignal << "\n"
                                    << result.err;
}
