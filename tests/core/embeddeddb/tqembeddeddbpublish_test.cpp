// Change announcements: a manifest write publishes (last sequence, next manifest id) on the
// database's change channel and wakes a subscriber in another process; without the option, or
// without a channel, nothing is published.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/loop/tqcoreapplication.h"
#include "support/tqchildprocess.h"
#include "support/tqembeddeddbtestdb.h"
#include "support/tqipcsandbox.h"
#include "support/tqtempdir.h"
#include "support/tqwaitfor.h"

using Access = TqEmbeddedDbTestAccess;

namespace {

uint64_t slotSequence(tq::ipc::Signal<uint64_t, uint64_t>& signal) {
    return std::atomic_ref<std::uint64_t>(signal.mapping()->layout()->seq).load();
}

} // namespace

// Prints every announcement as "lastSequence manifestId" and ends once the manifest id named in
// TQ_TEST_LAST_MANIFEST has arrived.
TQ_CHILD_ENTRY(embeddedDbChangeSubscriber) {
    tqtest::IpcSandbox::joinFromEnvironment();
    tq::ipc::Registry registry{TqString(std::getenv("TQ_TEST_DOMAIN")), TqString("db")};
    tq::ipc::Signal<uint64_t, uint64_t> changes(registry, "changes");
    const uint64_t last = std::strtoull(std::getenv("TQ_TEST_LAST_MANIFEST"), nullptr, 10);
    TqCoreApplication app;
    auto subscription = changes.connect([&](uint64_t sequence, uint64_t manifestId) {
        std::printf("%llu %llu\n", static_cast<unsigned long long>(sequence),
                    static_cast<unsigned long long>(manifestId));
        std::fflush(stdout);
        if (manifestId >= last)
            app.quit();
    });
    app.exec(30'000'000);
    return 0;
}

TEST(TqEmbeddedDbPublish, FlushWakesSubscriberInAnotherProcess) {
    tqtest::IpcSandbox sandbox;
    const TqString domain = sandbox.domain("dbchanges");
    sandbox.channel(domain, "db", "changes");
    tqtest::TempDir dir;
    TqEmbeddedDb db;
    TqEmbeddedDbOptions options;
    options.publishChanges = true;
    ASSERT_TRUE(Access::open(db, dir.path().string(), options).ok());
    Access::attachChangeChannel(db, domain, "db");

    auto env = sandbox.env();
    env.emplace_back("TQ_TEST_DOMAIN", domain.toStdString());
    env.emplace_back("TQ_TEST_LAST_MANIFEST", "2");
    tqtest::ChildResult result;
    std::thread child([&] { result = tqtest::runChildEntry("embeddedDbChangeSubscriber", env); });
    ASSERT_TRUE(tqtest::waitFor([&] {
        std::vector<std::uint32_t> pids;
        tq::ipc::detail::SubscribersRegistryTable::listSubscriberPids(domain, "db", "changes", pids);
        return pids.size() == 1;
    }));

    Access::put(db, TqByteArray("a", 1), TqByteArray("1", 1));
    Access::put(db, TqByteArray("b", 1), TqByteArray("2", 1));
    Access::flushAll(db); // MANIFEST-0: announces (2, 1)
    Access::put(db, TqByteArray("c", 1), TqByteArray("3", 1));
    Access::flushAll(db); // MANIFEST-1: announces (3, 2)
    child.join();
    ASSERT_TRUE(result.succeeded()) << result.err;
    // Two publications may arrive as one (the channel keeps the newest value); the last is certain.
    EXPECT_TRUE(result.out == "2 1\n3 2\n" || result.out == "3 2\n") << result.out;
}

TEST(TqEmbeddedDbPublish, NothingPublishedWithoutOptionOrChannel) {
    tqtest::IpcSandbox sandbox;
    const TqString domain = sandbox.domain("dbquiet");
    sandbox.channel(domain, "db", "changes");
    tqtest::TempDir dir;
    {
        TqEmbeddedDb db; // option set, but no channel: the write still succeeds
        TqEmbeddedDbOptions options;
        options.publishChanges = true;
        ASSERT_TRUE(Access::open(db, dir.file("a"), options).ok());
        EXPECT_TRUE(Access::persistManifest(db).ok());
    }
    TqEmbeddedDb db;
    ASSERT_TRUE(Access::open(db, dir.file("b")).ok());
    auto& signal = Access::attachChangeChannel(db, domain, "db");
    const uint64_t before = slotSequence(signal);
    ASSERT_TRUE(Access::persistManifest(db).ok());
    EXPECT_EQ(slotSequence(signal), before);
    Access::options(db).publishChanges = true;
    ASSERT_TRUE(Access::persistManifest(db).ok());
    EXPECT_EQ(slotSequence(signal), before + 1);
}
