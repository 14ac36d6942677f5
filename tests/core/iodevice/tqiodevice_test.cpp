/*
 * Tests for the base I/O device: a bare device refuses to open or write and reads nothing, reports
 * its class names, forwards byte-array writes to a text-only override, delivers readyRead to both
 * kinds of connection, and on destruction releases an inotify descriptor and a dispatcher watch
 * handed to it. TextOnlyDevice exposes the protected setters, so a test can give the device a
 * resource and then check what its destructor did with it.
 */
#include "core/iodevice/tqiodevice.h"

#include "core/loop/tqcoreapplication.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// Overrides only the text form of write, as the process device and the sockets do.
class TextOnlyDevice : public TqIODevice {
public:
    using TqIODevice::write;
    // The byte-array overload brought in by the using declaration has to land here, with its full
    // length and contents.
    bool write(const TqString& data) override {
        received.push_back(data.toStdString());
        return true;
    }
    // Gives the device a dispatcher registration token, so the last test can check that
    // destruction ends the watch.
    void adoptDispatcherWatch(unsigned long token) { setDispatcherRegistration_(token); }
    void adoptInotify(int fd, int wd) { setInotifyWatch_(fd, wd); }

    std::vector<std::string> received;
};

// F_GETFD returns -1 on a closed descriptor, which shows whether the device's destructor closed
// it.
bool descriptorIsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

} // namespace

TEST(TqIODevice, BareDeviceIsInert) {
    TqIODevice device;
    EXPECT_FALSE(device.isOpen());
    EXPECT_FALSE(device.open(0));
    EXPECT_FALSE(device.open(1));
    EXPECT_FALSE(device.write(TqString("abc")));
    EXPECT_FALSE(device.write(TqByteArray("abc")));
    // Negative, zero, small and 1 MiB sizes must all give an empty result on a device that was
    // never opened.
    for (long size : {-1L, 0L, 1L, 1L << 20})
        EXPECT_TRUE(device.read(size).isEmpty()) << size;
    device.close();
    EXPECT_FALSE(device.isOpen());
}

TEST(TqIODevice, ClassNamesMostDerivedFirst) {
    TqIODevice device;
    EXPECT_EQ(device.className(), "TqIODevice");
    EXPECT_EQ(device.classHierarchy(), (TqList<TqString>{"TqIODevice", "TqObject"}));
}

TEST(TqIODevice, ByteArrayWriteReachesTextOverrideWhole) {
    TextOnlyDevice device;
    // The embedded zero bytes show that the text conversion keeps all four bytes and does not stop
    // at the first zero.
    const std::string withZeros("a\0b\0", 4);
    EXPECT_TRUE(device.write(TqByteArray()));
    EXPECT_TRUE(device.write(TqByteArray(withZeros.data(), withZeros.size())));
    ASSERT_EQ(device.received.size(), 2u);
    EXPECT_EQ(device.received[0], "");
    EXPECT_EQ(device.received[1], withZeros);
}

TEST(TqIODevice, ReadyReadReachesSlotsByNameAndByKey) {
    TqIODevice device;
    int byName = 0;
    int byKey = 0;
    TqObject::connect<TqIODevice>(
        &device, TqString("readyRead"), [&] { ++byName; }, ConnectionType::Direct);
    TqObject::connect(
        &device, &TqIODevice::readyRead, [&] { ++byKey; }, ConnectionType::Direct);
    device.readyRead();
    EXPECT_EQ(byName, 1);
    EXPECT_EQ(byKey, 1);
}

TEST(TqIODevice, DestructionClosesInotifyDescriptor) {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Any valid watch will do, so "/" with IN_ATTRIB just gives the device a live watch descriptor
    // to own.
    const int wd = ::inotify_add_watch(fd, "/", IN_ATTRIB);
    ASSERT_GE(wd, 0);
    {
        TextOnlyDevice device;
        device.adoptInotify(fd, wd);
    }
    EXPECT_FALSE(descriptorIsOpen(fd));
}

TEST(TqIODevice, DestructionEndsDispatcherWatch) {
    TqCoreApplication* app = TqCoreApplication::instance(true);
    ASSERT_NE(app, nullptr);
    const int watched = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int witness = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(watched, 0);
    ASSERT_GE(witness, 0);
    std::atomic<int> watchedCalls{0};
    std::atomic<int> witnessCalls{0};
    {
        TextOnlyDevice device;
        const unsigned long token =
            app->ioDispatcher().watchFd(watched, TqIoDispatcher::Read, nullptr, [&](unsigned int) { ++watchedCalls; });
        ASSERT_NE(token, 0u);
        device.adoptDispatcherWatch(token);
    }
    // The witness is registered after the device is gone, and its calls prove the dispatcher is
    // running the rounds in which the ended watch stays silent.
    const unsigned long witnessToken =
        app->ioDispatcher().watchFd(witness, TqIoDispatcher::Read, nullptr, [&](unsigned int) { ++witnessCalls; });
    ASSERT_NE(witnessToken, 0u);
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(watched, &one, sizeof one), ssize_t(sizeof one));
    ASSERT_EQ(::write(witness, &one, sizeof one), ssize_t(sizeof one));
    // Both stay readable (nothing drains them), so a live watch would be reported in the same rounds.
    EXPECT_TRUE(tqtest::waitFor([&] { return witnessCalls.load() >= 3; }));
    EXPECT_EQ(watchedCalls.load(), 0);
    app->ioDispatcher().remove(witnessToken);
    ::close(watched);
    ::close(witness);
}
