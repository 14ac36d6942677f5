#pragma once

#include "core/base/tqlogthrottle.h"
#include "core/base/tqmutex.h"
#include "core/net/tqtunoffload.h"
#include "core/object/tqobject.h"
#include "core/types/tqbytearray.h"
#include "core/types/tqstring.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

namespace tq::atomic {
class Thread;
}
struct ifreq;

// The Linux TUN interface. open() creates the interface on "/dev/net/tun" (bare IP packets, no
// packet-information header), gives it an IPv4 address and brings it up with the MTU through the
// `ip` tool (run directly, never through a shell); openFromFileDescriptor() adopts a descriptor that
// another component has opened and configured. While open, every readable packet is read into a
// bounded queue (the oldest dropped when full) and packetReceived() says, once per batch, that
// packets wait; the owner drains them with hasPendingPackets()/readPacket().
//
// Segmentation offload: open() asks the kernel for a virtio-net header before each packet and for
// TCP segmentation and checksum offload, so the host's TCP hands over super-packets of up to 64 KiB
// in one read; they are split into MTU-sized segments with their own headers and checksums before
// they are queued, so readers see ordinary packets. Written packets queued with queueWrite() are
// flushed by flushWrites() with a flow's consecutive TCP segments merged into one super-packet, one
// write and one pass through the kernel's receiving stack. When the kernel refuses any of this the
// device works without the header, packet by packet; an adopted descriptor always does.
//
// Threads: the descriptor is watched on the object's own thread (by its loop when it runs one), also
// when another thread opened the device; reading and the signals run there too. The watch is always
// removed through the dispatcher that holds it: a close on another thread hands the removal (and the
// closing of an owned descriptor's number) to the watching thread, while the device itself is let go
// of at once. writePacket may run on any thread while the device is open; the
// owner keeps it from overlapping a close. queueWrite and flushWrites share one batch: one thread
// at a time calls them.
//
// Invariant: the descriptor is valid exactly while the device is open.
class TqTun : public TqObject {
public:
    explicit TqTun(TqObject* parent = nullptr);
    ~TqTun() override;

    TQ_OBJECT_CLASS_NAMES(TqTun, TqObject)

    // True when the interface was created, addressed and brought up. A refused name, prefix or
    // address, a failed device open or TUNSETIFF (errorOccurred(errno)) and a failed `ip` command
    // leave the device closed.
    bool open(const TqString& name, const TqString& address, int prefixLength);
    // Adopts an open TUN descriptor without configuring anything; an empty name becomes "tun-fd".
    // Without ownership, close() leaves the descriptor open for its owner.
    bool openFromFileDescriptor(int descriptor, const TqString& name, const TqString& address, int prefixLength,
                                bool ownsDescriptor);
    void close();
    bool isOpen() const { return open_.load(); }
    bool hasPendingPackets() const;
    // The oldest queued packet; empty when none is queued.
    TqByteArray readPacket();
    // One write of the whole packet; true when the kernel took all of it. A packet it refuses
    // (EAGAIN on the non-blocking descriptor included) is lost.
    bool writePacket(const TqByteArray& packet);
    // Adds a copy of the packet to the batch written by flushWrites(), flushing first when the batch
    // is full; without the virtio-net header the packet is written at once. False when the device is
    // closed or the packet empty or larger than 65535 bytes, or when written at once and refused.
    bool queueWrite(const TqByteArray& packet);
    // Writes the queued packets, merging runs of a flow's TCP segments, and empties the batch (also
    // when the device is closed: the packets are then lost). Returns how many packets the kernel took.
    std::size_t flushWrites();
    bool hasQueuedWrites() const { return !writeBatch_.isEmpty(); }
    // True when the device exchanges packets with a virtio-net header (offload on).
    bool hasOffload() const { return vnetHeader_; }
    // Clamped to 576..9000; used by the next open().
    void setMtu(int mtu);
    // 0 is stored as 1.
    void setMaxPacketQueue(std::uint64_t limit);

    TqString adapterName() const { return adapterName_; }
    TqString interfaceName() const { return interfaceName_; }
    TqString ipAddress() const { return address_; }
    int prefixLength() const { return prefixLength_; }
    int mtu() const { return mtu_; }
    std::uint64_t packetsRead() const { return packetsRead_.load(); }
    std::uint64_t packetsDropped() const { return packetsDropped_.load(); }

    // Signals.
    void packetReceived();
    // errno of a failed device open, TUNSETIFF or read.
    void errorOccurred(int code);

private:
    bool openLinux_(const TqString& name, const TqString& address, int prefixLength);
    // Attaches `fd` to the interface, with the virtio-net header and offloads when the kernel takes
    // them; false with errno set when not even the plain attachment succeeds.
    bool attach_(int& fd, const TqString& name, ifreq& request);
    void markOpen_(const TqString& name, const TqString& address, int prefixLength);
    void registerDispatcher_();
    // Watches `fd` on the calling thread's loop (or its dispatcher) unless `active` is down.
    void watch_(const std::shared_ptr<std::atomic<bool>>& active, int fd);
    void pollTun_();
    void enqueue_(TqByteArray* packets, std::size_t count);
    void schedulePacketReceived_();
    // Ends the watch and releases the descriptor (closing it when owned), through the opening
    // thread when that is another one.
    void releaseDescriptor_();
    void close_(bool keepQueue);

    int descriptor_ = -1;
    bool ownsDescriptor_ = true;
    TqString interfaceName_;
    TqString adapterName_;
    TqString address_;
    int prefixLength_ = 0;
    int mtu_ = 1500;
    std::uint64_t queueLimit_ = 4096;
    mutable TqMutex queueMutex_;
    std::deque<TqByteArray> queue_; // under queueMutex_
    std::atomic<bool> open_{false};
    // Shared with the scheduled delivery, which clears it even when its thread drops it unrun.
    std::shared_ptr<std::atomic<bool>> signalPending_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::uint64_t> packetsRead_{0};
    std::atomic<std::uint64_t> packetsDropped_{0};
    // Set before the device is marked open, read by writers while it is.
    bool vnetHeader_ = false;
    tq::net::tunoffload::WriteBatch writeBatch_;
    TqLogThrottle malformedLog_;
    // The watch is made on the owner's thread and may be ended on another one.
    TqMutex watchMutex_;
    unsigned long watchId_ = 0; // under watchMutex_, as the three below
    // The thread whose dispatcher holds the watch, and the flag that stops its callbacks at close.
    tq::atomic::Thread* watchThread_ = nullptr;
    std::uint64_t watchThreadSerial_ = 0;
    std::shared_ptr<std::atomic<bool>> watchActive_;
};
