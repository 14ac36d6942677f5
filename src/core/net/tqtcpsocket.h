#pragma once

#include "core/net/tqabstractsocket.h"
#include "core/net/tqsockettrafficregistry.h"
#include "core/types/tqbytearray.h"

#include <atomic>
#include <cstdint>
#include <memory>

class TqTcpServer;
class TqTimer;
namespace tq::atomic {
class Thread;
}

// The non-blocking TCP stream socket. A client calls connectToHost; a server adopts each accepted
// descriptor into a fresh socket. Reads return at most 64 KiB a call; writes go to one unbounded
// queue that is flushed when the descriptor is writable. The thread never blocks except for the
// name lookup in connectToHost; the two waits park the calling fiber while the loop keeps running.
//
// Readiness reaches the socket on its owner thread through the I/O dispatcher of the thread that
// connected or adopted it, and runs the transport hooks in the fixed order readable, writable, error
// or hang-up. The TLS socket derives from this class and replaces the hooks.
//
// End of stream from the peer: once the input before it has been read, the socket reports it once
// more through readyRead() with isRemoteClosed() true, keeps sending what it still owes, and closes
// (disconnected()) once nothing is queued, or when the queue has not drained within the write
// time-out.
//
// Every socket keeps its record in the socket traffic registry from construction to destruction.
// Sends never raise SIGPIPE; descriptors are close-on-exec.
class TqTcpSocket : public TqAbstractSocket {
public:
    explicit TqTcpSocket(TqObject* parent = nullptr);
    // Closes (emitting disconnected() when connecting, connected or closing) and leaves the registry.
    ~TqTcpSocket() override;

    TQ_OBJECT_CLASS_NAMES(TqTcpSocket, TqAbstractSocket)

    using TqIODevice::write;
    // Closes at once, dropping the bytes still queued here. What the kernel has taken is still
    // delivered: input that arrived unread is read and dropped first (without waiting, up to 4 MiB),
    // so the peer sees an end of stream rather than a reset.
    void close() override;
    // Closes at once without taking unread input off: with input pending the kernel resets the
    // connection and drops what it had not sent yet. Otherwise as close().
    void abort() override;
    // The bytes of one receive, at most min(maxSize, 65536) (a size below 1 means 65536); empty when
    // nothing is there, at end of stream or on error, and once the reads of the current readiness
    // report have returned 1 MiB: the rest is reported again on a later turn of the loop.
    TqString read(long maxSize) override;
    // Queues the bytes and tries to send; false, with nothing queued, unless connected.
    bool write(const TqString& data) override;
    // Bytes queued by write() that the kernel has not taken yet.
    std::size_t bytesToWrite() const { return writeBuffer_.size(); }
    // Blocks the calling thread for the name lookup only. False when the host cannot be resolved or
    // no address could be tried (errorOccurred emitted), or when the descriptor cannot be watched
    // (no signal).
    bool connectToHost(const TqString& host, unsigned short port) override;
    bool waitForConnected(int timeoutMs) override;
    bool waitForBytesWritten(int timeoutMs) override;
    bool isRemoteClosed() const override;
    bool hasPendingWrites() const override;
    bool shutdownWrite() override;

    // How long bytes still queued when the peer ended its direction may take to drain before the
    // socket gives up and closes; below 1 means no limit. Default 30000 ms.
    void setWriteTimeout(int ms) { writeTimeoutMs_ = ms; }
    int writeTimeout() const { return writeTimeoutMs_; }

    TqString host() const { return host_; }
    std::uint64_t bytesReceived() const { return bytesReceived_.load(std::memory_order_relaxed); }
    std::uint64_t bytesSent() const { return bytesSent_.load(std::memory_order_relaxed); }
    const tq_socket_traffic_monitor::SocketStatePtr& trafficEntry() const { return trafficEntry_; }

protected:
    // Transport hooks, run on the owner thread by the readiness routing.
    virtual bool handleTransportConnectedEvent_();
    virtual bool handleTransportReadableEvent_();
    virtual bool handleTransportWritableEvent_();
    virtual void handleTransportCloseEvent_();
    virtual bool shouldCloseAfterTransportClose_() const;
    virtual void onWriteQueued_();
    virtual void tryFlushWriteBuffer_();
    virtual unsigned int desiredDispatcherEvents_() const;
    // Whether the write queue holds bytes for the wire as they are, so that the socket may push them
    // out on its own after the peer's end of stream. A socket that encrypts its queue says no.
    virtual bool drainsPlainWrites_() const;

    // Watches the descriptor on the calling thread's dispatcher; true when watched.
    bool registerDispatcher_();
    void updateDispatcherInterest_();
    // Closes when the peer has ended its direction and nothing is left to send; with bytes still
    // queued it drains them first (bounded by the write time-out).
    void closeIfRemoteClosedAndIdle_();
    void refreshTrafficMonitorEndpoints_();
    // Adds to the byte counters of the socket and its traffic record.
    void countReceived_(std::uint64_t count);
    void countSent_(std::uint64_t count);

    TqByteArray writeBuffer_;
    TqString host_;
    bool remoteClosed_ = false;
    std::atomic<std::uint64_t> bytesReceived_{0};
    std::atomic<std::uint64_t> bytesSent_{0};
    tq_socket_traffic_monitor::SocketStatePtr trafficEntry_;
    bool connectPending_ = false;

private:
    friend class TqTcpServer;

    void onDispatcherEvent_(unsigned int bits);
    void removeWatch_();
    // Takes over an accepted descriptor: non-blocking, watched, Connected. False when it cannot be
    // watched (the socket is then closed).
    bool adoptDescriptor_(int fd);
    void startDraining_();
    void drainStep_();

    int writeTimeoutMs_ = 30000;
    // What read() has returned since the current readiness report began.
    std::size_t stepReadBytes_ = 0;
    // The interest last given to the dispatcher for the current watch.
    unsigned int watchedInterest_ = 0;
    // Draining after the peer's end of stream: the watch is paused (the hang-up would be reported
    // on every turn) and a short timer drives the sends until the queue is empty or the deadline.
    TqTimer* drainTimer_ = nullptr;
    std::int64_t drainDeadlineNs_ = 0;
    bool draining_ = false;
    // Set while close() announces disconnected(), so a nested close announces nothing.
    bool closing_ = false;
    // Set by abort() for the close it runs.
    bool aborting_ = false;
};
