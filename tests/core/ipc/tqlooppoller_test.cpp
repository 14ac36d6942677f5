/*
 * Tests the per-process loop poller. Tasks added on a loop thread run once right away and again in
 * each pass, and a pass follows a datagram sent to an abstract Unix socket named after the pid.
 * Attached means the poller holds that address; the tests show it bound after an add on a loop
 * thread and freed when the last task is removed or the loop ends. The fixture removes its tasks
 * on the loop thread and unlinks the process's dispatch table. Helper tests cover the wake-up
 * address, the truncating copy and the nested subscriber-object guards; child processes cover the
 * per-pid dispatch table from creation to removal.
 */
#include "core/ipc/tqlooppoller.h"

#include "core/ipc/tqipcnames.h"
#include "core/ipc/tqshmregion.h"
#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"
#include "support/tqchildprocess.h"
#include "support/tqlogcapture.h"
#include "support/tqrunon.h"
#include "support/tqshmtest.h"
#include "support/tqslotio.h"
#include "support/tqwaitfor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using tq::ipc::detail::LoopPoller;
using tq::ipc::detail::LoopPollerDispatchRegistry;
using tqtest::waitFor;

namespace {

LoopPoller& poller() {
    return LoopPoller::instance();
}
LoopPoller::IpcWakeup& wakeup() {
    return LoopPoller::IpcWakeup::instance();
}
// Sends a wake-up datagram to this process's own address.
void wakeSelf() {
    LoopPoller::IpcWakeup::notifyPid(static_cast<std::uint32_t>(::getpid()));
}

// A started loop thread; every task this test registered is removed (on that thread) at the end,
// and this process's dispatch table is unlinked.
class TqLoopPoller : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(loop.start()); }
    void TearDown() override {
        // Tasks are removed on the loop thread, where they were added, before the loop quits.
        tqtest::runOn(loop, [this] {
            for (std::uint64_t id : ids)
                poller().remove(id);
        });
        loop.quit();
        loop.join();
        ::shm_unlink(LoopPollerDispatchRegistry::tableName(std::uint32_t(::getpid())).c_str());
    }
    // Adds a counting task on the loop thread.
    std::uint64_t addOnLoop(std::function<void()> task) {
        std::uint64_t id = 0;
        // The id is recorded for TearDown even if the test removes it itself, since removing an
        // unknown id is harmless.
        EXPECT_TRUE(tqtest::runOn(loop, [&] { id = poller().add(std::move(task)); }));
        ids.push_back(id);
        return id;
    }

    tq::atomic::Thread loop{TqString("ipc-loop")};
    std::vector<std::uint64_t> ids;
};

bool canBindOwnAddress() {
    // Binding succeeds only when no socket holds this process's wake-up address, so true means the
    // poller is detached.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    socklen_t length = 0;
    LoopPoller::IpcWakeup::fillAddr_(std::uint32_t(::getpid()), address, length);
    // The probe socket is closed at once, which frees the address again.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::close(fd);
    return ok;
}

} // namespace

TEST(TqLoopPollerHelpers, WakeUpAddress) {
    struct Case {
        std::uint32_t pid;
        std::string name;
        socklen_t length;
    };
    const Case cases[] = {
        {7, "tq_ipc_notify_7", 18}, {4242, "tq_ipc_notify_4242", 21}, {4294967295u, "tq_ipc_notify_4294967295", 27}};
    for (const Case& c : cases) {
        sockaddr_un address;
        // The 0x55 fill shows that fillAddr_ writes the NUL bytes itself rather than relying on a
        // zeroed struct.
        std::memset(&address, 0x55, sizeof address);
        socklen_t length = 0;
        LoopPoller::IpcWakeup::fillAddr_(c.pid, address, length);
        EXPECT_EQ(address.sun_family, AF_UNIX);
        // A leading NUL puts the name in the abstract namespace, so no file is made.
        EXPECT_EQ(address.sun_path[0], '\0');
        EXPECT_EQ(std::string(address.sun_path + 1, c.name.size()), c.name);
        // A NUL follows the name although the length does not count it.
        EXPECT_EQ(address.sun_path[1 + c.name.size()], '\0');
        EXPECT_EQ(length, c.length) << c.pid;
    }
}

TEST(TqLoopPollerHelpers, CopyTrunc) {
    struct Case {
        std::size_t capacity;
        std::string expected; // the field's bytes after the copy, '#' untouched
    };
    const Case cases[] = {
        {4, std::string("abc\0", 4)}, {3, std::string("ab\0#", 4)}, {1, std::string("\0###", 4)}, {0, "####"}};
    for (const Case& c : cases) {
        char field[4] = {'#', '#', '#', '#'};
        tq::ipc::detail::copyTrunc(field, c.capacity, TqString("abc"));
        EXPECT_EQ(std::string(field, 4), c.expected) << c.capacity;
    }
    // A null destination must be accepted without a crash.
    tq::ipc::detail::copyTrunc(nullptr, 4, TqString("abc"));
}

TEST(TqLoopPollerHelpers, SubscriberObjectGuardsNest) {
    using tq::ipc::detail::currentSubscriberObject_;
    EXPECT_TRUE(currentSubscriberObject_().isEmpty());
    {
        tq::ipc::detail::ScopedSubscriberObject outer(TqString("ns/outer"));
        {
            // The inner guard overrides the outer one and restores it when it goes out of scope.
            tq::ipc::detail::ScopedSubscriberObject inner(TqString("ns/inner"));
            EXPECT_EQ(currentSubscriberObject_(), TqString("ns/inner"));
            // The current object is per thread: a new thread sees it empty.
            std::thread([] { EXPECT_TRUE(tq::ipc::detail::currentSubscriberObject_().isEmpty()); }).join();
        }
        EXPECT_EQ(currentSubscriberObject_(), TqString("ns/outer"));
    }
    EXPECT_TRUE(currentSubscriberObject_().isEmpty());
}

TEST(TqLoopPollerHelpers, WakeUpToAProcessWithoutSocketDoesNothing) {
    // The child has already exited, so no socket holds its address and the datagram has nowhere to
    // go.
    tqtest::ForkedChild gone([] { return 0; });
    ASSERT_TRUE(gone.succeeded());
    LoopPoller::IpcWakeup::notifyPid(std::uint32_t(gone.pid()));
}

TEST_F(TqLoopPoller, NewTaskRunsOnceThenOnEveryWakeUpUntilRemoved) {
    std::atomic<int> runs{0};
    const std::uint64_t id = addOnLoop([&] { ++runs; });
    // The first run comes from add itself, without any wake-up.
    ASSERT_TRUE(waitFor([&] { return runs == 1; }));
    EXPECT_TRUE(wakeup().isAttached());
    // While attached, the poller holds the address, so the probe bind fails.
    EXPECT_FALSE(canBindOwnAddress());

    wakeSelf();
    ASSERT_TRUE(waitFor([&] { return runs == 2; }));
    wakeSelf();
    ASSERT_TRUE(waitFor([&] { return runs == 3; }));

    ASSERT_TRUE(tqtest::runOn(loop, [&] {
        poller().remove(id);
        // Removing an id twice, or one never added, is harmless.
        poller().remove(id);
        poller().remove(987654321);
    }));
    // With its last task gone the poller releases the address.
    EXPECT_FALSE(wakeup().isAttached());
    EXPECT_TRUE(canBindOwnAddress());
    EXPECT_EQ(poller().taskCount(), 0u);
    wakeSelf();
    tqtest::drain(loop);
    // A wake-up after removal runs nothing.
    EXPECT_EQ(runs, 3);
}

TEST_F(TqLoopPoller, BurstOfWakeUpsCausesOnePass) {
    std::atomic<int> runs{0};
    addOnLoop([&] { ++runs; });
    ASSERT_TRUE(waitFor([&] { return runs == 1; }));
    {
        // Ten wake-ups sent while the loop is held lead to one more pass, not ten: runs goes from
        // 1 to 2.
        tqtest::LoopGate gate(loop);
        for (int i = 0; i < 10; ++i)
            wakeSelf();
    }
    ASSERT_TRUE(waitFor([&] { return runs >= 2; }));
    // Two drains give any late pass a chance to show before runs is checked.
    tqtest::drain(loop);
    tqtest::drain(loop);
    EXPECT_EQ(runs, 2);
}

TEST_F(TqLoopPoller, TaskAddedWithoutALoopRunsFromTheNextAddOnALoopThread) {
    std::atomic<int> early{0};
    std::atomic<int> late{0};
    // Added on the test thread, which has no loop: the task is stored but neither runs nor
    // attaches the wake-up.
    const std::uint64_t earlyId = poller().add([&] { ++early; }); // the test thread has no loop
    ids.push_back(earlyId);
    EXPECT_FALSE(wakeup().isAttached());
    EXPECT_TRUE(canBindOwnAddress());
    tqtest::drain(loop);
    EXPECT_EQ(early, 0);

    // The next add on a loop thread attaches and runs the earlier task as well.
    addOnLoop([&] { ++late; });
    ASSERT_TRUE(waitFor([&] { return early == 1 && late == 1; }));
    EXPECT_TRUE(wakeup().isAttached());
}

TEST_F(TqLoopPoller, ThrowingTaskDoesNotEndThePass) {
    TqLogCapture log;
    std::atomic<int> before{0};
    std::atomic<int> after{0};
    addOnLoop([&] { ++before; });
    // The exception is logged, and the tasks around it still run in the same pass and in later
    // ones.
    addOnLoop([] { throw std::runtime_error("poll failed"); });
    addOnLoop([&] { ++after; });
    ASSERT_TRUE(waitFor([&] { return after >= 1; }));
    tqtest::drain(loop);
    const int beforeSoFar = before;
    const int afterSoFar = after;
    wakeSelf();
    ASSERT_TRUE(waitFor([&] { return after == afterSoFar + 1; }));
    // The task added before the throwing one also ran once more in that pass.
    EXPECT_EQ(before, beforeSoFar + 1);
    EXPECT_GE(log.count("poll failed"), 1u);
}

TEST_F(TqLoopPoller, TaskRemovingItselfFinishesItsCallAndIsSkippedAfterwards) {
    std::atomic<int> selfRuns{0};
    std::atomic<int> otherRuns{0};
    // The id is shared because it is stored only after add returns, while the task needs it to
    // remove itself.
    auto selfId = std::make_shared<std::atomic<std::uint64_t>>(0);
    ASSERT_TRUE(tqtest::runOn(loop, [&, selfId] {
        selfId->store(poller().add([&, selfId] {
            // The task removes itself during its own first run, still finishes it (selfRuns 1),
            // and later passes skip it.
            poller().remove(selfId->load());
            ++selfRuns;
        }));
    }));
    addOnLoop([&] { ++otherRuns; });
    ASSERT_TRUE(waitFor([&] { return otherRuns >= 1; }));
    wakeSelf();
    ASSERT_TRUE(waitFor([&] { return otherRuns >= 2; }));
    EXPECT_EQ(selfRuns, 1);
}

TEST_F(TqLoopPoller, WakeUpNameInUseLeavesTheProcessDetachedUntilFree) {
    const int squatter = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    socklen_t length = 0;
    LoopPoller::IpcWakeup::fillAddr_(std::uint32_t(::getpid()), address, length);
    // Another socket takes the process's address first.
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), length), 0);

    std::atomic<int> runs{0};
    addOnLoop([&] { ++runs; });
    // Binding fails, but the pass posted by add still runs the task once.
    ASSERT_TRUE(waitFor([&] { return runs == 1; })); // the pass posted by add still runs
    EXPECT_FALSE(wakeup().isAttached());

    ::close(squatter);
    // Once the address is free, the next add on the loop retries the bind, attaches, and its pass
    // runs the counting task again: runs goes 1 → 2.
    addOnLoop([] {});
    ASSERT_TRUE(waitFor([&] { return runs == 2; }));
    EXPECT_TRUE(wakeup().isAttached());
    wakeSelf();
    ASSERT_TRUE(waitFor([&] { return runs == 3; }));
}

TEST_F(TqLoopPoller, LoopThatGoesAwayReleasesTheWakeUp) {
    std::atomic<int> runs{0};
    {
        tq::atomic::Thread first(TqString("ipc-first"));
        ASSERT_TRUE(first.start());
        std::uint64_t id = 0;
        ASSERT_TRUE(tqtest::runOn(first, [&] { id = poller().add([&] { ++runs; }); }));
        ids.push_back(id);
        ASSERT_TRUE(waitFor([&] { return runs == 1; }));
        EXPECT_TRUE(wakeup().isAttached());
        // Ending the loop thread releases the wake-up even though its task is still registered.
        first.quit();
        first.join();
    }
    EXPECT_FALSE(wakeup().isAttached());
    EXPECT_TRUE(canBindOwnAddress());

    // The task from the ended loop runs in the new loop's pass: runs goes 1 → 2.
    addOnLoop([] {});
    ASSERT_TRUE(waitFor([&] { return runs == 2; }));
    wakeSelf();
    ASSERT_TRUE(waitFor([&] { return runs == 3; }));
}

// A table left by an earlier process with this pid holds addresses that mean nothing here; they
// are cleared, never called, and the process's own marker takes a slot.
TQ_CHILD_ENTRY(ipcStaleDispatchTable) {
    const TqString name = LoopPollerDispatchRegistry::tableName(std::uint32_t(::getpid()));
    std::printf("%d\n", int(::getpid()));
    std::fflush(stdout);
    // O_EXCL makes a new table under this pid before any IPC use, standing in for one left by an
    // earlier process.
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::ftruncate(fd, LoopPollerDispatchRegistry::kSize) != 0)
        return 2;
    // The first word is the magic value; every slot gets a small value where no code lives.
    std::uint64_t words[1 + LoopPollerDispatchRegistry::kSlots] = {LoopPollerDispatchRegistry::kMagic};
    for (int i = 1; i <= LoopPollerDispatchRegistry::kSlots; ++i)
        words[i] = 0x10 + i; // no code lives there
    if (::pwrite(fd, words, sizeof words, 0) != ssize_t(sizeof words))
        return 3;
    ::close(fd);

    TqCoreApplication app;
    int runs = 0;
    // Quits on the second run: the first comes from add, the second from the wake-up.
    LoopPoller::instance().add([&] {
        if (++runs == 2)
            app.quit();
    });
    // The wake-up is posted to the loop, so it is sent after exec starts.
    app.postEventOnLane([] { wakeSelf(); }, TqFiberLane::Lane2);
    app.exec(10'000'000);
    if (runs != 2)
        return 4;
    // After the run, no slot may still hold a small stale value, and exactly one non-zero marker
    // must be present.
    std::atomic<std::uint64_t>* slots = LoopPollerDispatchRegistry::table();
    int marked = 0;
    for (int i = 0; i < LoopPollerDispatchRegistry::kSlots; ++i) {
        const std::uint64_t v = slots[i].load();
        if (v != 0 && v < 0x100)
            return 5;
        marked += v != 0;
    }
    // Each exit code names the failed step: 2 and 3 for the setup, 4 for the runs, 5 for a stale
    // value kept, 6 for the marker count.
    return marked == 1 ? 0 : 6;
}

TEST(TqLoopPollerProcesses, StaleDispatchTableIsClearedAndNeverCalled) {
    const auto result = tqtest::runChildEntry("ipcStaleDispatchTable");
    // The child's pid, from its first output line, names the table the test unlinks.
    const int pid = std::atoi(result.out.c_str());
    if (pid > 0)
        ::shm_unlink(LoopPollerDispatchRegistry::tableName(std::uint32_t(pid)).c_str());
    EXPECT_TRUE(result.succeeded()) << result.exitCode << " signal " << result.termSignal << result.err;
}

namespace {

bool dispatchTableExists(int pid) {
    // Read-only and without O_CREAT, so checking never makes a table.
    const int fd = ::shm_open(LoopPollerDispatchRegistry::tableName(std::uint32_t(pid)).c_str(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

// A process that uses IPC and exits as a program does (exit handlers run): prints its pid and
// whether its dispatch table existed while it ran.
TQ_CHILD_ENTRY(ipcDispatchTableUserExits) {
    bool existed = false;
    {
        // The application is scoped so it is destroyed before exit is called.
        TqCoreApplication app;
        int runs = 0;
        const std::uint64_t id = LoopPoller::instance().add([&] {
            if (++runs == 2)
                app.quit();
        });
        app.postEventOnLane([] { wakeSelf(); }, TqFiberLane::Lane2);
        app.exec(10'000'000);
        // Checked while the process still runs, after both passes happened.
        existed = runs == 2 && dispatchTableExists(::getpid());
        LoopPoller::instance().remove(id);
    }
    std::printf("%d %d\n", int(::getpid()), int(existed));
    std::fflush(stdout);
    // std::exit runs exit handlers, after which the test expects the table gone.
    std::exit(0);
}

// A process that uses IPC and is killed: prints its pid and whether its table existed.
TQ_CHILD_ENTRY(ipcDispatchTableUserKilled) {
    // Adding a task makes the dispatch table; SIGKILL then ends the process with no exit handler,
    // so the table stays.
    LoopPoller::instance().add([] {});
    std::printf("%d %d\n", int(::getpid()), int(dispatchTableExists(::getpid())));
    std::fflush(stdout);
    ::kill(::getpid(), SIGKILL);
    for (;;)
        ::pause();
}

// A later process: its first open of the dispatch registry; prints its pid. It ends with _exit, so
// its own table stays for the test to remove.
// Prints its pid and whether its own table exists once the registry is open (looked at here: once
// this process is gone, any other process's first open may remove the table).
TQ_CHILD_ENTRY(ipcDispatchTableFirstOpen) {
    // The first open of the registry happens here; this process's own table is checked before it
    // ends.
    const bool opened = LoopPollerDispatchRegistry::table() != nullptr;
    std::printf("%d %d\n", int(::getpid()), int(dispatchTableExists(int(::getpid()))));
    return opened ? 0 : 2;
}

TEST(TqLoopPollerProcesses, DispatchTableIsRemovedWhenItsProcessExits) {
    // Names adopted here are unlinked at the end, whatever the children left behind.
    tqtest::ShmNames names;
    const auto result = tqtest::runChildEntry("ipcDispatchTableUserExits");
    int pid = 0;
    int existed = 0;
    ASSERT_EQ(std::sscanf(result.out.c_str(), "%d %d", &pid, &existed), 2) << result.out << result.err;
    names.adopt(LoopPollerDispatchRegistry::tableName(std::uint32_t(pid)).toStdString());
    EXPECT_TRUE(result.succeeded()) << result.exitCode << " signal " << result.termSignal << result.err;
    EXPECT_EQ(existed, 1);
    EXPECT_FALSE(dispatchTableExists(pid));
}

TEST(TqLoopPollerProcesses, FirstOpenRemovesTablesOfProcessesThatAreGone) {
    tqtest::ShmNames names;
    // This process is alive: a table under its pid must survive another process's first open.
    const int self = ::getpid();
    const TqString selfTable = LoopPollerDispatchRegistry::tableName(std::uint32_t(self));
    names.adopt(selfTable.toStdString());
    // A table under the test's own pid, which is alive, must survive the later child's first open.
    const int fd = ::shm_open(selfTable.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);

    const auto killed = tqtest::runChildEntry("ipcDispatchTableUserKilled");
    int killedPid = 0;
    int existed = 0;
    ASSERT_EQ(std::sscanf(killed.out.c_str(), "%d %d", &killedPid, &existed), 2) << killed.out << killed.err;
    names.adopt(LoopPollerDispatchRegistry::tableName(std::uint32_t(killedPid)).toStdString());
    EXPECT_EQ(killed.termSignal, SIGKILL);
    EXPECT_EQ(existed, 1);

    // The later child's first open removes the killed child's table but not this live process's.
    const auto later = tqtest::runChildEntry("ipcDispatchTableFirstOpen");
    int laterPid = 0;
    int laterExisted = 0;
    ASSERT_EQ(std::sscanf(later.out.c_str(), "%d %d", &laterPid, &laterExisted), 2) << later.out << later.err;
    names.adopt(LoopPollerDispatchRegistry::tableName(std::uint32_t(laterPid)).toStdString());
    EXPECT_TRUE(later.succeeded()) << later.exitCode << later.err;
    EXPECT_EQ(laterExisted, 1);

    EXPECT_FALSE(dispatchTableExists(killedPid));
    EXPECT_TRUE(dispatchTableExists(self));
}

// The reader side of a two-process exchange: announces its pid on the control slot, then prints
// every value it finds on the data slot after a wake-up and acknowledges it on the control slot,
// until it reads "quit".
TQ_CHILD_ENTRY(ipcWakeReader) {
    using Slot = tq::ipc::ShmSlotLayout<>;
    const std::uint64_t type = tq::ipc::detail::type_id<TqString>();
    auto data = tq::ipc::ShmMapping<>::openOrCreate(TqString(std::getenv("TQ_TEST_DATA")), type);
    auto control = tq::ipc::ShmMapping<>::openOrCreate(TqString(std::getenv("TQ_TEST_CONTROL")), type);
    Slot* in = data->layout();
    Slot* out = control->layout();
    // Starting from the current sequence, only values published after startup are read.
    std::uint64_t lastSeq = std::atomic_ref<std::uint64_t>(in->seq).load();
    TqCoreApplication app;
    // Runs in each pass; when the data slot's sequence has not moved, it returns without output.
    LoopPoller::instance().add([&] {
        std::tuple<TqString> value;
        if (!tqtest::readSlot(in, lastSeq, value))
            return;
        std::printf("%s\n", std::get<0>(value).c_str());
        std::fflush(stdout);
        tqtest::publishToSlot(out, std::get<0>(value));
        if (std::get<0>(value) == "quit")
            app.quit();
    });
    // Announcing the pid lets the parent address wake-ups to this process.
    tqtest::publishToSlot(out, TqString::number(int(::getpid())));
    app.exec(20'000'000);
    return 0;
}

TEST(TqLoopPollerProcesses, PublishAndWakeBetweenTwoProcesses) {
    tqtest::ShmNames names;
    const std::string dataName = names.make("data");
    const std::string controlName = names.make("control");
    const std::uint64_t type = tq::ipc::detail::type_id<TqString>();
    auto data = tq::ipc::ShmMapping<>::openOrCreate(TqString(dataName), type);
    auto control = tq::ipc::ShmMapping<>::openOrCreate(TqString(controlName), type);

    tqtest::ChildResult result;
    std::thread reader([&] {
        result = tqtest::runChildEntry("ipcWakeReader", {{"TQ_TEST_DATA", dataName}, {"TQ_TEST_CONTROL", controlName}});
    });
    std::uint64_t controlSeq = 1;
    std::tuple<TqString> reply;
    ASSERT_TRUE(waitFor([&] { return tqtest::readSlot(control->layout(), controlSeq, reply); }));
    const int pid = std::get<0>(reply).toInt();
    // The reader's dispatch table name is adopted so the test removes it afterwards.
    names.adopt(LoopPollerDispatchRegistry::tableName(std::uint32_t(pid)).toStdString());

    for (const char* value : {"hello", "quit"}) {
        // Each value is written and then the reader is woken by pid; its echo on the control slot
        // confirms delivery.
        ASSERT_TRUE(tqtest::publishToSlot(data->layout(), TqString(value)));
        LoopPoller::IpcWakeup::notifyPid(std::uint32_t(pid));
        ASSERT_TRUE(waitFor([&] { return tqtest::readSlot(control->layout(), controlSeq, reply); })) << value;
        EXPECT_EQ(std::get<0>(reply), TqString(value));
    }
    reader.join();
    EXPECT_TRUE(result.succeeded()) << result.err;
    // Both values were printed in order, and the reader ended on "quit".
    EXPECT_EQ(result.out, "hello\nquit\n");
}
