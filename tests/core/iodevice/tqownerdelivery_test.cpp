#include "core/iodevice/tqownerdelivery.h"

#include "core/loop/tqcoreapplication.h"
#include "core/threads/tqthread.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"
#include "support/tqsanitizer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace {

using tqtest::waitFor;

int boundUdp(std::uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

void sendByte(int fd, std::uint16_t port, char byte) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    [[maybe_unused]] const ssize_t n = ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The watched descriptor with what its callback saw. Held by the callback, so the descriptor is
// closed only once no callback can run any more (one past its check may outlast remove()).
struct Receiver {
    explicit Receiver(int descriptor) : fd(descriptor) {}
    ~Receiver() {
        if (fd >= 0)
            ::close(fd);
    }
    const int fd;
    std::atomic<int> received{0};
    std::atomic<bool> lastSeen{false};
};

} // namespace

// An object lives on one thread while its descriptor is watched on another thread's dispatcher.
// The owner thread is deleted while readiness is being handed to it: whatever its loop had taken
// must still run or be dropped, so that the dispatcher issues readiness again; a datagram sent
// after the owner is gone reaches the callback (which then runs off the owner's thread).
// Both ways a thread object goes: deleted by another thread (which waits for the thread to end),
// or by a task on its own thread (which only asks its loop to stop).
class TqOwnerDeliveryOwnerGone : public ::testing::TestWithParam<bool> {};

TEST_P(TqOwnerDeliveryOwnerGone, ReadinessContinuesAfterOwnerThreadIsDeleted) {
    const bool deletedOnItsOwnThread = GetParam();
    tq::atomic::Thread host(TqString("odHost"));
    ASSERT_TRUE(host.start());
    for (int round = 0; round < tqtest::raceRounds(40, 5); ++round) {
        auto* owner = new TqThread(TqString("odOwner"));
        ASSERT_TRUE(owner->start());
        TqObject* object = nullptr;
        ASSERT_TRUE(tqtest::runOn(*owner->thread(), [&] { object = new TqObject; }));
        ASSERT_NE(object, nullptr);

        std::uint16_t port = 0;
        auto receiver = std::make_shared<Receiver>(boundUdp(&port));
        ASSERT_GE(receiver->fd, 0);
        std::atomic<int>& received = receiver->received;
        std::atomic<bool>& lastSeen = receiver->lastSeen;
        unsigned long token = 0;
        ASSERT_TRUE(tqtest::runOn(host, [&] {
            token = tqWatchForObject(object, receiver->fd, TqIoDispatcher::Read, [receiver](unsigned int) {
                char byte = 0;
                while (::recv(receiver->fd, &byte, 1, 0) == 1) {
                    ++receiver->received;
                    if (byte == 'z')
                        receiver->lastSeen.store(true);
                }
            });
        }));
        ASSERT_NE(token, 0u);

        const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sender, 0);
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            while (!stop.load())
                sendByte(sender, port, 'x');
        });
        // Hand-offs are in flight to the owner when it goes.
        EXPECT_TRUE(waitFor([&] { return received.load() > 0; }));
        if (deletedOnItsOwnThread) {
            tq::atomic::Thread* ownerThread = owner->thread();
            const std::uint64_t serial = ownerThread->serial();
            ASSERT_TRUE(owner->postTaskOnLane([owner] { delete owner; }, TqFiberLane::Lane2));
            EXPECT_TRUE(waitFor([&] { return !tq::atomic::Thread::isLive(ownerThread, serial); }));
        } else {
            delete owner;
        }
        stop.store(true);
        flood.join();

        // Sent until one arrives: while the receive queue is full from the flood a datagram is
        // dropped, and only readiness handled further empties it.
        EXPECT_TRUE(waitFor(
            [&] {
                sendByte(sender, port, 'z');
                return lastSeen.load();
            },
            std::chrono::seconds(5)))
            << "round " << round << ": readiness stopped after the owner thread was deleted";

        ASSERT_TRUE(tqtest::runOn(host, [&] { TqCoreApplication::instance(false)->ioDispatcher().remove(token); }));
        ::close(sender);
        delete object;
        if (::testing::Test::HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(DeletedBy, TqOwnerDeliveryOwnerGone, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OwnThread" : "OtherThread";
                         });
