/*
 * Tests the shared-memory registry tables: an apps table listing each domain's processes, a
 * per-domain channel table recording who owns a signal, and a per-domain subscribers table.
 * Entries carry pids and stamps, and they are removed when their stamps go stale, their process
 * dies or the process exits. A table of another format, or a full table, refuses new entries and
 * writes a log line. Forked children hold entries while the parent checks them, with Handshake
 * pipes ordering the two processes, and each test runs under an IpcSandbox whose tag goes into the
 * table names.
 */
#include "core/ipc/tqipcregistry.h"

#include "core/ipc/tqipcnames.h"
#include "support/tqipcsandbox.h"
#include "support/tqlogcapture.h"
#include "support/tqshmtest.h"
#include "support/tqwaitfor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace tq::ipc::detail;
using tq::ipc::byteHash;
using tq::ipc::shmMagic;
using tqtest::ForkedChild;

namespace {

// Returns the pid as the unsigned 32-bit value the tables store.
std::uint32_t self() {
    return std::uint32_t(::getpid());
}

// Returns one pid per matching entry, so a process subscribed through two subscriber objects
// appears twice.
std::vector<std::uint32_t> listed(const TqString& domain, const TqString& object, const TqString& channel) {
    std::vector<std::uint32_t> pids;
    SubscribersRegistryTable::listSubscriberPids(domain, object, channel, pids);
    return pids;
}

// Pipes for a forked child to say it is ready and to be told to end.
struct Handshake {
    Handshake() {
        (void)::pipe(ready);
        (void)::pipe(release);
    }
    ~Handshake() {
        for (int fd : {ready[0], ready[1], release[0], release[1]})
            ::close(fd);
    }
    void signalReady() { (void)::write(ready[1], "r", 1); }
    // Returns false when no byte can be read, and the callers assert on that before checking the
    // child's entries.
    bool awaitReady() {
        char c;
        return ::read(ready[0], &c, 1) == 1;
    }
    void awaitRelease() {
        char c;
        (void)::read(release[0], &c, 1);
    }
    void doRelease() { (void)::write(release[1], "x", 1); }
    int ready[2];
    int release[2];
};

} // namespace

TEST(TqIpcRegistry, TableNamesAndFormats) {
    tqtest::IpcSandbox sandbox;
    const TqString domain = sandbox.domain("fmt");
    const std::string tag = sandbox.tag();
    EXPECT_EQ(AppsRegistryTable::name(), TqString("/tq_ipc_" + tag + "_registry"));
    // The domain goes through sanitizeRegistrySuffix_ before it is joined into the table name.
    EXPECT_EQ(RegistryTable::name(domain), TqString("/tq_ipc_" + tag + "_registry_") + sanitizeRegistrySuffix_(domain));
    EXPECT_EQ(SubscribersRegistryTable::name(domain),
              TqString("/tq_ipc_" + tag + "_subs_") + sanitizeRegistrySuffix_(domain));

    ASSERT_TRUE(SubscribersRegistryTable::registerSubscription(domain, "obj", "chan", self(), TqString()));
    auto subs = SubscribersRegistryTable::openOrCreate_(domain);
    ASSERT_TRUE(subs);
    // Compares the first sixteen bytes of the mapped table, byte for byte, with the expected
    // header after one registration.
    const unsigned char subsHeader[] = {0x31, 0x42, 0x55, 0x53, 0x01, 0, 0, 0, 1, 0, 0, 0, 0x31, 0x53, 0x4d, 0x54};
    EXPECT_EQ(std::memcmp(subs->layout, subsHeader, sizeof subsHeader), 0);
    const SubscriberEntry& e = subs->layout->entries[0];
    // With no subscriber object, the key hashes domain, object, channel, "sub" and the pid joined
    // by "|".
    EXPECT_EQ(e.key, byteHash(domain + "|obj|chan|sub|" + TqString::number(self())));
    EXPECT_EQ(e.refCount, 1u);
    EXPECT_STREQ(e.channel, "chan");

    // A subscriber object adds "|subObject|" and its name to the hashed text, so entries of
    // different subscriber objects get different keys.
    EXPECT_EQ(SubscribersRegistryTable::subscriptionHash_("d", "o", "c", 7, "ns/obj"),
              byteHash(TqString("d|o|c|sub|7|subObject|ns/obj")));
    EXPECT_EQ(AppsRegistryTable::name().size() > 0, true);
    EXPECT_EQ(AppLayout::kMagic, 0x0000000241505031ULL);
    EXPECT_EQ(ChannelRegistryLayout::kMagic, 0x0000000252454731ULL);
    EXPECT_EQ(SubscribersLayout::kMagic, 0x0000000153554231ULL);
}

TEST(TqIpcRegistry, SubscriptionsCountReferencesAndKeepSubscriberObjectsApart) {
    tqtest::IpcSandbox sandbox;
    const TqString domain = sandbox.domain("refs");
    // Registering the same pid and object twice raises one entry's refCount to 2 instead of adding
    // an entry, while "b" gets an entry of its own.
    ASSERT_TRUE(SubscribersRegistryTable::registerSubscription(domain, "obj", "chan", self(), "a"));
    ASSERT_TRUE(SubscribersRegistryTable::registerSubscription(domain, "obj", "chan", self(), "a"));
    ASSERT_TRUE(SubscribersRegistryTable::registerSubscription(domain, "obj", "chan", self(), "b"));
    EXPECT_EQ(listed(domain, "obj", "chan"), (std::vector<std::uint32_t>{self(), self()}));
    auto subs = SubscribersRegistryTable::openOrCreate_(domain);
    EXPECT_EQ(subs->layout->header.count, 2u);
    // The subscriber object is stored in the channel field after the channel name and its NUL, at
    // offset 4 + 1 = 5.
    EXPECT_STREQ(subs->layout->entries[0].channel + 5, "a"); // after "chan" and its NUL

    // The first unregister of "a" only lowers its refCount from 2 to 1, so both entries remain.
    SubscribersRegistryTable::unregisterSubscription(domain, "obj", "chan", self(), "a");
    EXPECT_EQ(subs->layout->header.count, 2u);
    SubscribersRegistryTable::unregisterSubscription(domain, "obj", "chan", self(), "a");
    SubscribersRegistryTable::unregisterSubscription(domain, "obj", "chan", self(), "b");
    EXPECT_EQ(subs->layout->header.count, 0u);
    EXPECT_TRUE(listed(domain, "obj", "chan").empty());
    EXPECT_TRUE(listed(domain, "obj", "other").empty());
}

TEST(TqIpcRegistry, StaleStampsAreDroppedFreshOnesKept) {
    tqtest::IpcSandbox sandbox;
    const TqString domain = sandbox.domain("stale");
    ASSERT_TRUE(SubscribersRegistryTable::registerSubscription(domain, "obj", "fresh", self(), TqString()));
    ASSERT_TRUE(SubscribersRegistryTable::registerSubscription(domain, "obj", "old", self(), TqString()));
    ASSERT_TRUE(SubscribersRegistryTable::registerSubscription(domain, "obj", "future", self(), TqString()));
    auto subs = SubscribersRegistryTable::openOrCreate_(domain);
    const std::uint64_t now = monotonicMs();
    // A stamp 14000 ms old is within the stale limit and one 15100 ms old is past it. A stamp
    // ahead of the clock is kept.
    const std::uint64_t freshStamp = now - 14000;
    for (std::uint32_t i = 0; i < subs->layout->header.count; ++i) {
        SubscriberEntry& e = subs->layout->entries[i];
        if (std::strcmp(e.channel, "fresh") == 0)
            e.stamp = freshStamp;
        else if (std::strcmp(e.channel, "old") == 0)
            e.stamp = now - 15100;
        else
            e.stamp = now + 60000;
    }
    // After these listings the table holds two of its three entries, with "old" gone.
    const std::size_t freshListed = listed(domain, "obj", "fresh").size();
    EXPECT_TRUE(listed(domain, "obj", "old").empty());
    EXPECT_EQ(listed(domain, "obj", "future").size(), 1u);
    const std::uint32_t count = subs->layout->header.count;
    // The fresh entry ages with the clock: every look above found it within the limit unless the
    // machine stopped this thread for the second it had left.
    if (monotonicMs() - freshStamp <= kStaleAfterMs) {
        EXPECT_EQ(freshListed, 1u);
        EXPECT_EQ(count, 2u);
    }
}

TEST(TqIpcRegistry, SubscriberOfAKilledProcessIsPurged) {
    tqtest::IpcSandbox sandbox;
    const TqString domain = sandbox.domain("killed");
    Handshake handshake;
    ForkedChild child([&] {
        SubscribersRegistryTable::registerSubscription(domain, "obj", "chan", self(), TqString());
        handshake.signalReady();
        handshake.awaitRelease();
        return 0;
    });
    ASSERT_TRUE(handshake.awaitReady());
    EXPECT_EQ(listed(domain, "obj", "chan"), (std::vector<std::uint32_t>{std::uint32_t(child.pid())}));
    // After SIGKILL the child runs no exit handling of its own, so its entry stays in the table.
    child.kill(SIGKILL);
    ASSERT_TRUE(child.wait());
    // The heartbeat (or any registration) tests the processes; a listing alone does not.
    SubscribersRegistryTable::beat_(domain);
    EXPECT_TRUE(listed(domain, "obj", "chan").empty());
}

TEST(TqIpcRegistry, RefusedSubscriptionsAreReported) {
    tqtest::IpcSandbox sandbox;
    const TqString domain = sandbox.domain("refused");
    TqLogCapture log;
    struct Case {
        TqString domain;
        TqString object;
        TqString channel;
    };
    // Each case is one character over its field: the domain and object are refused at 64
    // characters and the channel at 160.
    const Case tooLong[] = {
        {domain + TqString(std::string(64, 'd')), "obj", "chan"},
        {domain, TqString(std::string(64, 'o')), "chan"},
        {domain, "obj", TqString(std::string(160, 'c'))},
    };
    for (const Case& c : tooLong)
        EXPECT_FALSE(SubscribersRegistryTable::registerSubscription(c.domain, c.object, c.channel, self(), ""));
    EXPECT_EQ(log.count("name too long"), 3u);
    // The longest names that fit are kept whole and matched.
    const TqString channel159(std::string(159, 'c'));
    // At 63 and 159 characters the object and channel are kept whole, so the listing matches them
    // exactly.
    ASSERT_TRUE(SubscribersRegistryTable::registerSubscription(domain, TqString(std::string(63, 'o')), channel159,
                                                               self(), "subscriber"));
    EXPECT_EQ(listed(domain, TqString(std::string(63, 'o')), channel159).size(), 1u);

    // A full table refuses the next subscription and says so.
    for (int i = 1; i < 512; ++i)
        ASSERT_TRUE(SubscribersRegistryTable::registerSubscription(domain, "obj", "fill", self(), TqString::number(i)))
            << i;
    EXPECT_FALSE(SubscribersRegistryTable::registerSubscription(domain, "obj", "fill", self(), "one more"));
    EXPECT_EQ(log.count("subscribers table full"), 1u);
    EXPECT_EQ(listed(domain, "obj", "fill").size(), 511u);
}

TEST(TqIpcRegistry, TableOfAnotherFormatIsLeftAlone) {
    tqtest::IpcSandbox sandbox;
    const TqString domain = sandbox.domain("foreign");
    const TqString name = SubscribersRegistryTable::name(domain);
    // A table is created by hand with O_EXCL, at the right size but with another version in its
    // magic.
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, sizeof(SubscribersLayout)), 0);
    const std::uint64_t header[2] = {shmMagic('S', 'U', 'B', '1', 9), 0x0000000500000005ULL};
    ASSERT_EQ(::pwrite(fd, header, sizeof header, 0), ssize_t(sizeof header));
    ::close(fd);

    TqLogCapture log;
    // The registration must fail without rewriting the region, so both header words read back
    // unchanged.
    EXPECT_FALSE(SubscribersRegistryTable::registerSubscription(domain, "obj", "chan", self(), ""));
    EXPECT_TRUE(listed(domain, "obj", "chan").empty());
    std::uint64_t after[2] = {};
    const int again = ::shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_EQ(::pread(again, after, sizeof after, 0), ssize_t(sizeof after));
    ::close(again);
    EXPECT_EQ(after[0], header[0]);
    EXPECT_EQ(after[1], header[1]);
    EXPECT_GE(log.count("SHM layout mismatch"), 1u);
}

TEST(TqIpcRegistry, ChannelOwnedByALiveProcessKeepsItsOwner) {
    tqtest::IpcSandbox sandbox;
    const TqString domain = sandbox.domain("owner");
    Handshake handshake;
    ForkedChild owner([&] {
        // The child registers first and keeps the channel until it is released.
        RegistryTable::registerSignal(domain, "obj", "chan", "/tq_sig_0", 11, "first");
        handshake.signalReady();
        handshake.awaitRelease();
        return 0;
    });
    ASSERT_TRUE(handshake.awaitReady());
    // The second registration succeeds while the live owner keeps ownerPid. The type id and type
    // name, however, become those of this latest registration.
    ASSERT_TRUE(RegistryTable::registerSignal(domain, "obj", "chan", "/tq_sig_1", 22, "second"));
    auto table = RegistryTable::openOrCreate_(domain);
    // The entry is copied under the table's lock: this process's heartbeat stamps and reorders the
    // entries meanwhile.
    const auto channelEntry = [&](ChannelEntry& copy) {
        if (lockRegion(table->layout->header.mutex(), true) == RegionLock::Failed)
            return false;
        bool found = false;
        for (std::uint32_t i = 0; i < table->layout->header.count; ++i)
            if (std::strcmp(table->layout->entries[i].channel, "chan") == 0) {
                copy = table->layout->entries[i];
                found = true;
            }
        unlockRegion(table->layout->header.mutex());
        return found;
    };
    ChannelEntry entry{};
    ASSERT_TRUE(channelEntry(entry));
    EXPECT_EQ(entry.ownerPid, std::uint32_t(owner.pid()));
    EXPECT_EQ(entry.typeId, 22u);
    EXPECT_STREQ(entry.typeName, "second");
    EXPECT_EQ(entry.key, byteHash(domain + "|obj|chan"));

    // Once the owner is gone, the next registration takes the channel over.
    handshake.doRelease();
    ASSERT_TRUE(owner.succeeded());
    ASSERT_TRUE(RegistryTable::registerSignal(domain, "obj", "chan", "/tq_sig_1", 22, "second"));
    ASSERT_TRUE(channelEntry(entry));
    EXPECT_EQ(entry.ownerPid, self());
}

TEST(TqIpcRegistry, DomainRecordsItsProcessesUntilTheyLeave) {
    tqtest::IpcSandbox sandbox;
    const TqString domain = sandbox.domain("apps");
    // The child registers the domain and exits with status 0 only if the registration succeeds.
    ForkedChild other([&] { return AppsRegistryTable::registerDomain(domain) ? 0 : 1; });
    ASSERT_TRUE(other.succeeded());
    ASSERT_TRUE(AppsRegistryTable::registerDomain(domain));
    auto apps = AppsRegistryTable::openOrCreate_();
    const AppEntry* entry = nullptr;
    // The child is gone: a beat finds it so (a registration only looks at the stamps) and leaves
    // this process alone. A beat skips while this process's own heartbeat holds the table.
    ASSERT_TRUE(tqtest::waitFor([&] {
        AppsRegistryTable::beat_(domain);
        entry = nullptr;
        for (std::uint32_t i = 0; i < apps->layout->header.count; ++i)
            if (apps->layout->entries[i].key == byteHash(domain))
                entry = &apps->layout->entries[i];
        return entry && entry->pidCount == 1;
    }));
    EXPECT_EQ(entry->pids[0], self());
    // The domain's entry names the channel table of that same domain.
    EXPECT_EQ(TqString(entry->channelTable), RegistryTable::name(domain));

    // With this process gone the domain has no pids left, and its entry is removed from the table.
    AppsRegistryTable::onExit_();
    bool present = false;
    for (std::uint32_t i = 0; i < apps->layout->header.count; ++i)
        present = present || apps->layout->entries[i].key == byteHash(domain);
    EXPECT_FALSE(present);
}
