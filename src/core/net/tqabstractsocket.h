#pragma once

#include "core/iodevice/tqiodevice.h"

// The abstract base of the stream sockets (TCP and TLS). It fixes the connection state, the socket
// signals and the virtual interface that users of a connection program against; nobody creates one
// itself.
//
// State moves Unconnected -> Connecting -> Connected and back to Unconnected on every close; an
// accepted connection starts Connected. Only in SocketConnected do read, write and flush act, and
// isOpen() answers true exactly there. Closing is only entered by handshakes above the transport.
//
// Thread affinity: a socket is used, opened, closed and destroyed on its owner thread; its signals
// are emitted there.
class TqAbstractSocket : public TqIODevice {
public:
    enum SocketState : int {
        SocketUnconnected = 0,
        SocketConnecting = 2,
        SocketConnected = 3,
        SocketClosing = 6,
    };

    explicit TqAbstractSocket(TqObject* parent = nullptr);
    ~TqAbstractSocket() override;

    TQ_OBJECT_CLASS_NAMES(TqAbstractSocket, TqIODevice)

    using TqIODevice::write;
    void close() override = 0;
    // Ends the connection at once, without the care close() takes to end it cleanly; close() by
    // default.
    virtual void abort();
    TqString read(long maxSize) override = 0;
    bool write(const TqString& data) override = 0;
    bool isOpen() const override;
    // Closes what was there and starts connecting; true while a connect is under way or done.
    virtual bool connectToHost(const TqString& host, unsigned short port) = 0;
    // Nested waits that keep the thread's loop running; a negative time-out waits without a limit.
    virtual bool waitForConnected(int timeoutMs) = 0;
    virtual bool waitForBytesWritten(int timeoutMs) = 0;
    // The peer has ended its sending direction.
    virtual bool isRemoteClosed() const;
    virtual bool hasPendingWrites() const;
    // Ends this side's sending direction while reading goes on: the peer reads end of stream after
    // the last byte sent. Only once nothing is queued; false when not connected, when bytes are
    // still queued, or when the connection cannot be half-closed. Writes fail afterwards.
    virtual bool shutdownWrite();

    SocketState state() const { return state_; }
    // The operating-system socket, -1 when there is none.
    int socketDescriptor() const { return descriptor_; }

    // Signals.
    void connected();
    void disconnected();
    void writeFinished();
    // An errno value for failures of the TCP layer; TLS adds codes of its own.
    void errorOccurred(int code);

protected:
    SocketState state_ = SocketUnconnected;
    int descriptor_ = -1;
};
