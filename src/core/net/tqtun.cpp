#include "core/net/tqtun.h"

#include "core/base/tqdebug.h"
#include "core/iodevice/tqownerdelivery.h"
#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"
#include "core/net/tqnetdetail.h"
#include "core/net/tqpagebuffer.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

using tq::net::LiveGuard;
using tq::net::setNonBlocking;

namespace {

namespace offload = tq::net::tunoffload;

// The largest packet with its virtio-net header, and room to tell a longer read apart.
constexpr std::size_t kReadBuffer = 65536 + 64;
const unsigned char kPlainVnetHeader[offload::kVnetHeaderSize] = {};

bool isValidIpv4(const TqString& text) {
    const std::string& s = text.toStdString();
    int groups = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t digits = 0;
        int value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (++digits > 3)
                return false;
            value = value * 10 + (s[i] - '0');
            ++i;
        }
        if (digits == 0 || value > 255)
            return false;
        ++groups;
        if (i == s.size())
            return groups == 4;
        if (s[i] != '.' || groups == 4)
            return false;
        ++i;
    }
}

// The `ip` tool with an argument vector, found through PATH; its exit status, or -1 when it could not
// be started or did not exit normally.
int runIp(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "ip", nullptr, nullptr, pointers.data(), environ) != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TqString joined(const std::vector<std::string>& args) {
    std::string text = "ip";
    for (const std::string& arg : args)
        text += " " + arg;
    return TqString(text);
}

} // namespace

TqTun::TqTun(TqObject* parent) : TqObject(parent) {}

TqTun::~TqTun() {
    if (open_.load())
        close_(false);
}

void TqTun::packetReceived() {
    emitSignal(&TqTun::packetReceived, "packetReceived");
}

void TqTun::errorOccurred(int code) {
    emitSignal(&TqTun::errorOccurred, "errorOccurred", code);
}

bool TqTun::open(const TqString& name, const TqString& address, int prefixLength) {
    if (open_.load()) {
        tqWarningC("tq.core.io.tqtun") << "[TqTun] Already open";
        return false;
    }
    if (prefixLength < 1 || prefixLength > 32) {
        tqCriticalC("tq.core.io.tqtun") << "[TqTun] Invalid prefix: " << prefixLength;
        return false;
    }
    if (name.size() < 1 || name.size() > 64) {
        tqCriticalC("tq.core.io.tqtun") << "[TqTun] Invalid adapter name length";
        return false;
    }
    for (char c : name.toStdString()) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == ' ';
        if (!ok) {
            tqCriticalC("tq.core.io.tqtun") << "[TqTun] Invalid character in adapter name: " << c;
            return false;
        }
    }
    if (!isValidIpv4(address)) {
        tqCriticalC("tq.core.io.tqtun") << "[TqTun] Invalid IPv4 address: " << address.toStdString();
        return false;
    }
    if (!openLinux_(name, address, prefixLength))
        return false;
    markOpen_(name, address, prefixLength);
    return true;
}

bool TqTun::openLinux_(const TqString& name, const TqString& address, int prefixLength) {
    const int opened = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (opened < 0) {
        const int error = errno;
        tqCriticalC("tq.core.io.tqtun") << "[TqTun] Failed to open /dev/net/tun: " << std::strerror(error);
        errorOccurred(error);
        return false;
    }
    int fd = opened;
    ifreq request{};
    if (!attach_(fd, name, request)) {
        const int error = errno;
        tqCriticalC("tq.core.io.tqtun") << "[TqTun] TUNSETIFF failed: " << std::strerror(error);
        if (fd >= 0)
            ::close(fd);
        errorOccurred(error);
        return false;
    }
    request.ifr_name[IFNAMSIZ - 1] = '\0';
    const TqString kernelName(request.ifr_name);

    // The interface is only usable with its address and up: a failed command fails the open, and
    // closing the descriptor removes the half-configured interface again.
    const std::vector<std::vector<std::string>> commands{
        {"addr", "add", address.toStdString() + "/" + std::to_string(prefixLength), "dev", kernelName.toStdString()},
        {"link", "set", "dev", kernelName.toStdString(), "up", "mtu", std::to_string(mtu_)},
    };
    const char* const what[] = {"ip addr add", "ip link set"};
    for (std::size_t i = 0; i < commands.size(); ++i) {
        tqDebugC("tq.core.io.tqtun") << "[TqTun] " << joined(commands[i]).toStdString();
        const int result = runIp(commands[i]);
        if (result != 0) {
            tqCriticalC("tq.core.io.tqtun") << "[TqTun] " << what[i] << " returned " << result;
            ::close(fd);
            return false;
        }
    }
    setNonBlocking(fd);
    descriptor_ = fd;
    ownsDescriptor_ = true;
    interfaceName_ = kernelName;
    return true;
}

bool TqTun::attach_(int& fd, const TqString& name, ifreq& request) {
    request = ifreq{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(request.ifr_name, name.constData(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) == 0) {
        int headerSize = int(offload::kVnetHeaderSize);
        const unsigned long offloads = TUN_F_CSUM | TUN_F_TSO4;
        if (::ioctl(fd, TUNSETVNETHDRSZ, &headerSize) == 0 && ::ioctl(fd, TUNSETOFFLOAD, offloads) == 0) {
            vnetHeader_ = true;
            return true;
        }
        tqDebugC("tq.core.io.tqtun") << "[TqTun] Offload refused: " << std::strerror(errno);
        // An attached descriptor cannot drop the header again: a fresh one attaches plainly (the
        // interface made by the first goes with it).
        const int plain = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        const int error = errno;
        ::close(fd);
        fd = plain;
        if (plain < 0) {
            errno = error;
            return false;
        }
    } else {
        tqDebugC("tq.core.io.tqtun") << "[TqTun] Virtio-net header refused: " << std::strerror(errno);
    }
    vnetHeader_ = false;
    request = ifreq{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.constData(), IFNAMSIZ - 1);
    return ::ioctl(fd, TUNSETIFF, &request) == 0;
}

bool TqTun::openFromFileDescriptor(int descriptor, const TqString& name, const TqString& address, int prefixLength,
                                   bool ownsDescriptor) {
    if (open_.load()) {
        tqWarningC("tq.core.io.tqtun") << "[TqTun] Already open";
        return false;
    }
    if (descriptor < 0) {
        tqCriticalC("tq.core.io.tqtun") << "[TqTun] Invalid TUN file descriptor";
        return false;
    }
    if (prefixLength < 1 || prefixLength > 32) {
        tqCriticalC("tq.core.io.tqtun") << "[TqTun] Invalid prefix: " << prefixLength;
        return false;
    }
    if (!isValidIpv4(address)) {
        tqCriticalC("tq.core.io.tqtun") << "[TqTun] Invalid IPv4 address: " << address.toStdString();
        return false;
    }
    descriptor_ = descriptor;
    ownsDescriptor_ = ownsDescriptor;
    vnetHeader_ = false;
    interfaceName_ = name.isEmpty() ? TqString("tun-fd") : name;
    setNonBlocking(descriptor);
    markOpen_(interfaceName_, address, prefixLength);
    return true;
}

// The device state once a descriptor is in hand, whichever way it came: an empty queue and counters
// from zero, then readiness watched.
void TqTun::markOpen_(const TqString& name, const TqString& address, int prefixLength) {
    adapterName_ = name;
    address_ = address;
    prefixLength_ = prefixLength;
    {
        TqMutexLocker lock(&queueMutex_);
        queue_.clear();
    }
    packetsRead_.store(0);
    packetsDropped_.store(0);
    open_.store(true);
    registerDispatcher_();
}

void TqTun::registerDispatcher_() {
    if (!open_.load() || descriptor_ < 0)
        return;
    auto active = std::make_shared<std::atomic<bool>>(true);
    {
        TqMutexLocker lock(&watchMutex_);
        watchActive_ = active;
    }
    tq::atomic::Thread* owner = thread();
    if (owner && owner != tq::atomic::Thread::currentThread()) {
        // Opened on a worker (the `ip` commands block): the watch is made on the owner's thread, so
        // its own loop watches the descriptor and a packet wakes that thread alone, not a dispatcher
        // thread that then hands over to it. A close before that happens ends it unmade.
        const int fd = descriptor_;
        TqOwnerDelivery(this).run([this, active, fd] {
            if (active->load() && TqObject::isLive(this))
                watch_(active, fd);
        });
        return;
    }
    watch_(active, descriptor_);
}

void TqTun::watch_(const std::shared_ptr<std::atomic<bool>>& active, int fd) {
    auto callback = [this, active](unsigned int bits) {
        if (!active->load() || !open_.load())
            return;
        if (bits & (4u | 8u)) {
            close();
            return;
        }
        if (bits & 1u)
            pollTun_();
    };
    // Under the lock a close either comes first (the flag is down: nothing is watched and the close
    // has released the descriptor) or finds the watch to end.
    TqMutexLocker lock(&watchMutex_);
    if (!active->load())
        return;
    const unsigned long token = tqWatchOnOwnerLoop(this, fd, 1u, callback);
    if (token != 0) {
        watchId_ = token;
        watchThread_ = tq::atomic::Thread::currentThread();
        watchThreadSerial_ = watchThread_ ? watchThread_->serial() : 0;
    }
}

void TqTun::releaseDescriptor_() {
    const int fd = descriptor_;
    const bool closeFd = fd >= 0 && ownsDescriptor_;
    descriptor_ = -1;
    unsigned long token = 0;
    tq::atomic::Thread* holder = nullptr;
    std::uint64_t holderSerial = 0;
    {
        TqMutexLocker lock(&watchMutex_);
        token = watchId_;
        watchId_ = 0;
        if (watchActive_)
            watchActive_->store(false);
        watchActive_.reset();
        holder = watchThread_;
        holderSerial = watchThreadSerial_;
        watchThread_ = nullptr;
        watchThreadSerial_ = 0;
    }

    auto finish = [token, fd, closeFd] {
        // The descriptor may only be closed once epoll has let go of it, or its number could be
        // reused by a descriptor that the removal would then hit.
        if (token != 0) {
            if (TqCoreApplication* application = TqCoreApplication::instance(false))
                application->ioDispatcher().remove(token);
        }
        if (closeFd)
            ::close(fd);
    };
    if (token == 0 || !holder || holder == tq::atomic::Thread::currentThread()) {
        finish();
        return;
    }
    if (closeFd) {
        // The number stays taken until the holder has ended the watch, but the device is let go of
        // now: the interface goes away at once, so it can be made again under its name right after.
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup3(null, fd, O_CLOEXEC);
            ::close(null);
        }
    }
    if (!tq::atomic::Thread::isLive(holder, holderSerial) || !holder->postTask(finish)) {
        // The holding thread and its dispatcher are gone: nothing watches the descriptor any more.
        if (closeFd)
            ::close(fd);
    }
}

void TqTun::close() {
    close_(false);
}

void TqTun::close_(bool keepQueue) {
    if (!open_.exchange(false))
        return;
    signalPending_->store(false);
    releaseDescriptor_();
    ownsDescriptor_ = true;
    if (!keepQueue) {
        TqMutexLocker lock(&queueMutex_);
        queue_.clear();
        packetsRead_.store(0);
        packetsDropped_.store(0);
    }
}

// The queue keeps the newest packets: past its limit the oldest make room, counted as dropped.
void TqTun::enqueue_(TqByteArray* packets, std::size_t count) {
    packetsRead_.fetch_add(count);
    TqMutexLocker lock(&queueMutex_);
    for (std::size_t i = 0; i < count; ++i) {
        if (queue_.size() >= queueLimit_) {
            queue_.pop_front();
            packetsDropped_.fetch_add(1);
        }
        queue_.push_back(std::move(packets[i]));
    }
}

void TqTun::pollTun_() {
    // Per thread rather than on the stack: the loop runs this on a pooled fiber with a small stack.
    // Pages on demand: a packet of the tunnel's size makes one of the sixteen resident.
    static thread_local TqPageBuffer storage;
    storage.reserve(kReadBuffer);
    char* buffer = storage.data();
    bool queued = false;
    while (open_.load() && descriptor_ >= 0) {
        const ssize_t n = ::read(descriptor_, buffer, kReadBuffer);
        if (n > 0 && std::size_t(n) < kReadBuffer && vnetHeader_) {
            // Per thread for the reason above; the segments' storage moves on into the queue.
            static thread_local std::vector<TqByteArray> packets;
            packets.clear();
            const offload::SplitError error =
                offload::splitFrame(reinterpret_cast<unsigned char*>(buffer), std::size_t(n), packets);
            if (error != offload::SplitError::None) {
                packetsDropped_.fetch_add(1);
                std::uint64_t since = 0;
                if (malformedLog_.admit(&since))
                    tqWarningC("tq.core.io.tqtun")
                        << "[TqTun] Dropped a malformed packet from the device: " << offload::splitErrorText(error)
                        << TqLogThrottle::sinceSuffix(since, "dropped since the last warning");
                continue;
            }
            enqueue_(packets.data(), packets.size());
            queued = true;
            continue;
        }
        if (n > 0 && std::size_t(n) < kReadBuffer) {
            TqByteArray packet(buffer, std::size_t(n));
            enqueue_(&packet, 1);
            queued = true;
            continue;
        }
        if (n > 0)
            continue; // filled the buffer: cut, so dropped
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // A read error ends the device, but the packets already read in this pass stay queued and
        // are announced, so the owner can still take them.
        const int error = n < 0 ? errno : EIO;
        const LiveGuard guard(this);
        errorOccurred(error);
        if (guard.gone())
            return;
        close_(true);
        break;
    }
    if (queued)
        schedulePacketReceived_();
}

void TqTun::schedulePacketReceived_() {
    if (signalPending_->exchange(true))
        return;
    auto run = [this, pending = TqPendingFlagRelease(signalPending_)] {
        if (!TqObject::isLive(this))
            return;
        pending.release();
        if (hasPendingPackets())
            packetReceived();
    };
    TqOwnerDelivery(this).run(std::move(run));
}

bool TqTun::hasPendingPackets() const {
    TqMutexLocker lock(&queueMutex_);
    return !queue_.empty();
}

TqByteArray TqTun::readPacket() {
    TqMutexLocker lock(&queueMutex_);
    if (queue_.empty())
        return TqByteArray();
    TqByteArray packet = std::move(queue_.front());
    queue_.pop_front();
    return packet;
}

bool TqTun::writePacket(const TqByteArray& packet) {
    const int fd = descriptor_;
    if (!open_.load() || fd < 0 || packet.isEmpty())
        return false;
    if (!vnetHeader_)
        return ::write(fd, packet.constData(), packet.size()) == ssize_t(packet.size());
    iovec pieces[2] = {{const_cast<unsigned char*>(kPlainVnetHeader), offload::kVnetHeaderSize},
                       {const_cast<char*>(packet.constData()), packet.size()}};
    return ::writev(fd, pieces, 2) == ssize_t(offload::kVnetHeaderSize + packet.size());
}

bool TqTun::queueWrite(const TqByteArray& packet) {
    if (!open_.load() || descriptor_ < 0 || packet.isEmpty() || packet.size() > offload::kMaxPacket)
        return false;
    if (!vnetHeader_)
        return writePacket(packet);
    if (writeBatch_.isFull())
        flushWrites();
    return writeBatch_.add(packet.constData(), packet.size());
}

std::size_t TqTun::flushWrites() {
    if (writeBatch_.isEmpty())
        return 0;
    const int fd = descriptor_;
    if (!open_.load() || fd < 0) {
        writeBatch_.clear();
        return 0;
    }
    return writeBatch_.flush(vnetHeader_, [fd](const iovec* pieces, int count) {
        std::size_t total = 0;
        for (int i = 0; i < count; ++i)
            total += pieces[i].iov_len;
        return ::writev(fd, pieces, count) == ssize_t(total);
    });
}

void TqTun::setMtu(int mtu) {
    mtu_ = mtu < 576 ? 576 : (mtu > 9000 ? 9000 : mtu);
}

void TqTun::setMaxPacketQueue(std::uint64_t limit) {
    queueLimit_ = limit == 0 ? 1 : limit;
}
