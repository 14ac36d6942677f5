/*
 * Tests remote method calls served by a TqRemoteObject subclass over shared-memory request and
 * reply queues, with callers in forked child processes. The fixture starts a loop thread and
 * registers the request queues and the object with the sandbox. start() then builds the service on
 * that loop, so every call is served there. adoptCaller registers each child's reply queues and
 * pid, which are removed at the end. A SharedReport mapped before the fork lets a child send
 * results back and wait for the parent's signal.
 */
#include "core/remoteobject/tqremoteobject.h"

#include "core/loop/tqatomicthread.h"
#include "support/tqlogcapture.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrpccaller.h"
#include "support/tqrunon.h"
#include "support/tqshmtest.h"
#include "support/tqwaitfor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

using namespace std::chrono_literals;
using tqtest::callRemote;

namespace {

// A remote object with a few methods of the shapes remote methods have.
class Service : public TqRemoteObject {
public:
    Service(const TqString& sys, const TqString& ns, const TqString& name) : TqRemoteObject(sys, ns, name) {
        // The first name is reduced from a spelled member reference to "rename", which must match
        // the request queue the fixture registered.
        ipcExposeRpcT(rpcMethodNameFromMacro_(" ( &Service::rename ) "), this, &Service::rename, true);
        ipcExposeRpcT("fail", this, &Service::fail, true);
        ipcExposeRpcT("explode", this, &Service::explode, true);
        ipcExposeRpcT("login", this, &Service::login, true);
    }
    bool rename(TqString to) {
        renamed = to.toStdString();
        // Recorded so a test can check that the call ran on the loop thread that built the
        // service.
        servedOn = tq::atomic::Thread::currentThread();
        ++calls;
        return true;
    }
    bool fail() {
        ++calls;
        return false;
    }
    // Throws instead of returning, so the serving side must turn the exception into an error
    // reply.
    bool explode() { throw std::runtime_error("kaboom"); }
    // The third argument is unnamed and unused; only user and password decide the result, and the
    // password is the text later searched for in shared memory.
    bool login(TqString user, TqString password, TqString) {
        ++calls;
        return !user.isEmpty() && !password.isEmpty();
    }

    std::string renamed;
    tq::atomic::Thread* servedOn = nullptr;
    // Atomic because the test thread polls it while the loop thread increments it.
    std::atomic<int> calls{0};
};

// What a forked caller reports back, in memory shared with it.
struct Report {
    // Handshake flags between parent and child; they are atomics because two processes read and
    // write them through the shared mapping.
    std::atomic<int> step{0};
    std::atomic<int> go{0};
    unsigned long callId = 0;
    bool ok = false;
    bool value = false;
    // A fixed buffer rather than a string, since the struct lives in memory shared across
    // processes and cannot point into either process's heap.
    char error[512] = {};
};

class SharedReport {
public:
    // Maps an anonymous shared region before any fork, so parent and child see the same Report,
    // and builds the Report in place there.
    SharedReport() {
        void* p = ::mmap(nullptr, sizeof(Report), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        report_ = new (p) Report();
    }
    // Unmaps without running the Report destructor, which is fine here since every member is
    // trivially destructible.
    ~SharedReport() { ::munmap(report_, sizeof(Report)); }
    Report* operator->() { return report_; }
    Report& get() { return *report_; }
    void fill(const tqtest::RpcReply& reply) {
        report_->callId = reply.callId;
        report_->ok = reply.ok;
        report_->value = reply.value;
        // Copies at most 511 bytes and never writes the last byte, which stays zero from the
        // initializer, so error is always terminated.
        std::strncpy(report_->error, reply.error.c_str(), sizeof report_->error - 1);
    }

private:
    Report* report_;
};

// A service on its own loop thread, the thread that also serves the wake-ups.
class TqRemoteObjectRpc : public ::testing::Test {
protected:
    // The loop must be running before work is posted to it. The request queues and the object are
    // registered with the sandbox before the service exists, just as adoptCaller does for reply
    // queues.
    void SetUp() override {
        ASSERT_TRUE(loop.start());
        for (const char* method : {"rename", "fail", "explode", "login"})
            env.sandbox().channel(env.system(), "tunvpn/Svc", tq::ipc::rpcRequestQueueName(method));
        env.adopt("tunvpn", "Svc");
        address = tq::ipc::Registry{env.system(), "tunvpn/Svc"};
    }
    void TearDown() override {
        // The service is destroyed on the loop thread that created it, before the loop quits and
        // is joined.
        tqtest::runOn(loop, [this] { service.reset(); });
        loop.quit();
        loop.join();
    }
    // Tests call this only after anything that must come before construction, such as the stale
    // requests pushed in RequestsOfAnEarlierRunAreNotServed.
    void start() {
        ASSERT_TRUE(
            tqtest::runOn(loop, [this] { service = std::make_unique<Service>(env.system(), "tunvpn", "Svc"); }));
    }
    // Reply queues of a caller process are removed at the end.
    void adoptCaller(pid_t pid) {
        for (const char* method : {"rename", "fail", "explode", "login"})
            env.sandbox().channel(env.system(), "tunvpn/Svc",
                                  tq::ipc::rpcResponseQueueName(method, static_cast<std::uint32_t>(pid)));
        env.sandbox().adoptPid(static_cast<std::uint32_t>(pid));
    }

    tqtest::RemoteObjectEnv env;
    tq::atomic::Thread loop{TqString("rpc-server")};
    tq::ipc::Registry address;
    std::unique_ptr<Service> service;
};

} // namespace

// Spaces, outer parentheses, a leading & and everything up to the last :: are dropped, and a
// quoted string is unquoted with its inner spaces kept. Text it cannot reduce, like "a::" or the
// unbalanced "(open", comes back unchanged, and "&&&" reduces to empty.
TEST(TqRemoteObjectRpcNames, MethodNameFromASpelledReference) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"createTun", "createTun"},
        {" &OrvexVpnAgent::connectWs ", "connectWs"},
        {"( &OrvexVpnAgent :: connectWs )", "connectWs"},
        {"((a::b::c))", "c"},
        {"a::", "a::"},
        {"::name", "name"},
        {"two words", "twowords"},
        {"\" & a::b \"", " & a::b "},
        {"(\"q r\")", "q r"},
        {"(open", "(open"},
        {"&&&", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TqRemoteObject::rpcMethodNameFromMacro_(c.in), TqString(c.out)) << c.in;
}

// The fail call still arrives with ok true and value false, so ok means the call was answered
// while value is the method's own return.
TEST_F(TqRemoteObjectRpc, RoundTripFromAnotherProcess) {
    start();
    SharedReport report;
    tqtest::ForkedChild caller(loop, [&] {
        auto reply = callRemote(address, "rename", 7ul, 10s, TqString("neo"));
        if (!reply)
            return 1;
        report.fill(*reply);
        auto refused = callRemote(address, "fail", 8ul, 10s);
        return refused && refused->callId == 8 && refused->ok && !refused->value ? 0 : 2;
    });
    adoptCaller(caller.pid());
    ASSERT_TRUE(caller.succeeded()) << caller.exitCode();
    EXPECT_EQ(report->callId, 7u);
    EXPECT_TRUE(report->ok);
    EXPECT_TRUE(report->value);
    EXPECT_STREQ(report->error, "");
    // The service's fields are read on the loop thread, where they were written.
    ASSERT_TRUE(tqtest::runOn(loop, [&] {
        EXPECT_EQ(service->renamed, "neo");
        EXPECT_EQ(service->servedOn, &loop);
    }));
}

// Opening the rename request queue with an extra bool element type throws a type mismatch, so a
// caller built with other argument types cannot attach to it.
TEST_F(TqRemoteObjectRpc, RequestOfAnotherTypeIsRefused) {
    start();
    SharedReport report;
    tqtest::ForkedChild caller(loop, [&] {
        try {
            tq::ipc::RingQueue<100, unsigned long, unsigned int, TqString, bool> wrong(
                address, tq::ipc::rpcRequestQueueName("rename"));
        } catch (const std::runtime_error& e) {
            std::strncpy(report->error, e.what(), sizeof report->error - 1);
            return 0;
        }
        return 1;
    });
    adoptCaller(caller.pid());
    ASSERT_TRUE(caller.succeeded());
    EXPECT_STREQ(report->error, "SHM type mismatch (subscriber/publisher types differ)");
}

// The exception comes back as ok false with its message in error and is logged once. The following
// rename call still succeeds, so a throw does not stop serving.
TEST_F(TqRemoteObjectRpc, ThrowingMethodIsAnsweredWithAnError) {
    start();
    SharedReport report;
    TqLogCapture log;
    tqtest::ForkedChild caller(loop, [&] {
        auto reply = callRemote(address, "explode", 1ul, 10s);
        if (!reply)
            return 1;
        report.fill(*reply);
        auto next = callRemote(address, "rename", 2ul, 10s, TqString("after"));
        return next && next->ok && next->value ? 0 : 2;
    });
    adoptCaller(caller.pid());
    ASSERT_TRUE(caller.succeeded()) << caller.exitCode();
    EXPECT_FALSE(report->ok);
    EXPECT_FALSE(report->value);
    EXPECT_NE(std::string(report->error).find("kaboom"), std::string::npos);
    EXPECT_EQ(log.count("kaboom"), 1u);
}

// The child pushes 100 unread replies into its own rename reply queue, then sends a raw request,
// and the server logs that the answer could not be sent. Once the parent sees the log and sets go,
// the child takes one reply to free a slot, and a normal call succeeds.
TEST_F(TqRemoteObjectRpc, FullReplyQueueIsReportedAndServedAgainOnceRead) {
    start();
    SharedReport report;
    TqLogCapture log;
    tqtest::ForkedChild caller(loop, [&] {
        const auto pid = static_cast<unsigned int>(::getpid());
        tqtest::RpcReplyQueue replies(address, tq::ipc::rpcResponseQueueName("rename", pid));
        for (unsigned long i = 0; i < 100; ++i)
            if (replies.push(1000 + i, true, TqString(), false) != tqtest::RpcReplyQueue::PushResult::Queued)
                return 1;
        tq::ipc::RingQueue<100, unsigned long, unsigned int, TqString, TqString> requests(
            address, tq::ipc::rpcRequestQueueName("rename"));
        // Raw request with call id 1 and the child's pid, so the answer is routed to the queue
        // just filled.
        if (requests.push(1ul, pid, TqString(), TqString("lost")) != decltype(requests)::PushResult::Queued)
            return 2;
        report->step = 1;
        if (!tqtest::waitFor([&] { return report->go.load() == 1; }, 10s))
            return 3;
        tqtest::takeReply(replies, 1000); // frees one slot
        auto reply = callRemote(address, "rename", 2ul, 10s, TqString("kept"));
        return reply && reply->ok ? 0 : 4;
    });
    adoptCaller(caller.pid());
    ASSERT_TRUE(tqtest::waitFor([&] { return log.count("not sent: the reply queue is full") == 1; }));
    report->go = 1;
    ASSERT_TRUE(caller.succeeded()) << caller.exitCode();
}

TEST_F(TqRemoteObjectRpc, CallerThatExitedGetsNoReplyAndItsQueueIsRemoved) {
    start();
    // A caller that leaves before it is answered: its reply is not written, so a later process with
    // the same pid cannot receive it.
    pid_t gone = 0;
    {
        tqtest::LoopGate gate(loop);
        tqtest::ForkedChild caller([&] {
            const auto pid = static_cast<unsigned int>(::getpid());
            tqtest::RpcReplyQueue replies(address, tq::ipc::rpcResponseQueueName("fail", pid));
            tq::ipc::RingQueue<100, unsigned long, unsigned int, TqString> requests(
                address, tq::ipc::rpcRequestQueueName("fail"));
            return requests.push(5ul, pid, TqString()) == decltype(requests)::PushResult::Queued ? 0 : 1;
        });
        gone = caller.pid();
        adoptCaller(gone);
        ASSERT_TRUE(caller.succeeded());
    }
    // The method runs even though its caller is gone.
    ASSERT_TRUE(tqtest::waitFor([&] { return service->calls.load() == 1; }));
    tqtest::drain(loop);
    {
        tqtest::RpcReplyQueue replies(address, tq::ipc::rpcResponseQueueName("fail", std::uint32_t(gone)));
        // Head 0 shows that nothing was written to the exited caller's reply queue.
        EXPECT_EQ(replies.mapping()->layout()->head, 0u);
    }

    // A caller that was answered and then exited: the next reply, to anyone, drops its queue.
    tqtest::ForkedChild answered(loop, [&] { return callRemote(address, "fail", 6ul, 10s) ? 0 : 1; });
    adoptCaller(answered.pid());
    ASSERT_TRUE(answered.succeeded());
    // Names of the answered caller's reply queue and of its shared-memory object, used to check
    // both the server's cache and the system.
    const std::string answeredQueue =
        tq::ipc::rpcResponseQueueName("fail", std::uint32_t(answered.pid())).toStdString();
    const TqString answeredShm = tq::ipc::detail::make_shm_name(address.domain, address.object, answeredQueue);
    ASSERT_TRUE(tqtest::runOn(loop, [&] {
        const auto cached = TqRemoteObjectTestAccess::cachedReplyQueues(*service);
        EXPECT_NE(std::find(cached.begin(), cached.end(), answeredQueue), cached.end());
    }));

    // A call from another process makes the server drop the exited caller's cached queue and
    // unlink its shared memory, so shm_open then fails.
    tqtest::ForkedChild next(loop, [&] { return callRemote(address, "fail", 7ul, 10s) ? 0 : 1; });
    adoptCaller(next.pid());
    ASSERT_TRUE(next.succeeded());
    ASSERT_TRUE(tqtest::runOn(loop, [&] {
        const auto cached = TqRemoteObjectTestAccess::cachedReplyQueues(*service);
        EXPECT_EQ(std::find(cached.begin(), cached.end(), answeredQueue), cached.end());
    }));
    const int fd = ::shm_open(answeredShm.c_str(), O_RDONLY, 0);
    EXPECT_EQ(fd, -1);
    if (fd >= 0)
        ::close(fd);
}

// Requests pushed before the service exists belong to an earlier run. At start the service logs
// how many it skipped and never runs them, so calls stays 0.
TEST_F(TqRemoteObjectRpc, RequestsOfAnEarlierRunAreNotServed) {
    {
        tq::ipc::RingQueue<100, unsigned long, unsigned int, TqString> stale(address,
                                                                             tq::ipc::rpcRequestQueueName("fail"));
        stale.push(1ul, 1u, TqString());
        stale.push(2ul, 1u, TqString());
    }
    TqLogCapture log;
    start();
    EXPECT_EQ(log.count("Skipped 2 request(s) left in __rpc__|100|fail"), 1u);
    tqtest::drain(loop);
    EXPECT_EQ(service->calls.load(), 0);
}

// After the login call is served, the whole request queue mapping is searched for the password,
// which shows the served slot no longer holds it.
TEST_F(TqRemoteObjectRpc, ServedRequestLeavesNoPasswordInSharedMemory) {
    start();
    const std::string password = "hunter2-correct-horse";
    tqtest::ForkedChild caller(loop, [&] {
        auto reply = callRemote(address, "login", 3ul, 10s, TqString("user"), TqString(password), TqString("c"));
        return reply && reply->value ? 0 : 1;
    });
    adoptCaller(caller.pid());
    ASSERT_TRUE(caller.succeeded());
    tq::ipc::RingQueue<100, unsigned long, unsigned int, TqString, TqString, TqString, TqString> requests(
        address, tq::ipc::rpcRequestQueueName("login"));
    const auto* bytes = static_cast<const char*>(requests.mapping()->base);
    const std::string region(bytes, sizeof(*requests.mapping()->layout()));
    EXPECT_EQ(region.find(password), std::string::npos);
}

// With the service gone, the child exits 0 only if callRemote returns no reply within 300 ms.
TEST_F(TqRemoteObjectRpc, CallForADestroyedObjectIsDropped) {
    start();
    ASSERT_TRUE(tqtest::runOn(loop, [&] { service.reset(); }));
    tqtest::ForkedChild caller(loop, [&] { return callRemote(address, "fail", 9ul, 300ms) ? 1 : 0; });
    adoptCaller(caller.pid());
    EXPECT_TRUE(caller.succeeded());
}
