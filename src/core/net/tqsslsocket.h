#pragma once

#include "core/net/tqtcpsocket.h"
#include "core/types/tqbytearray.h"
#include "core/types/tqlist.h"

#include <memory>

class TqBackendSsl;
class TqSslServer;
class TqTimer;

// A TCP socket that runs TLS over its connection without blocking. The TCP part connects and watches
// the descriptor; the TLS library reads and writes the descriptor itself, and the socket keeps the
// decrypted bytes for its user. Every TLS step runs from one service routine, scheduled on a
// zero-delay timer of the owner thread: readiness only records what happened.
//
// As a client it verifies the server's chain against the configured trust anchors, checks the
// certificate against the peer host name (a name that cannot be set fails the connection) and sends
// that name as SNI. Accepted connections of TqSslServer run the server side of the same machinery.
//
// Until a handshake starts the socket behaves exactly like a TqTcpSocket. A socket that encrypts on
// connect emits connected() only after the handshake, immediately before encrypted(). Failures are
// reported as sslErrors([text]), errorOccurred(code) and, by the close, disconnected(): code
// -2146893048 for a failed start or handshake, -5 for an encryption and -7 for a decryption failure.
class TqSslSocket : public TqTcpSocket {
public:
    static constexpr int kHandshakeFailed = -2146893048;
    static constexpr int kWriteFailed = -5;
    static constexpr int kReadFailed = -7;

    explicit TqSslSocket(TqObject* parent = nullptr);
    ~TqSslSocket() override;

    TQ_OBJECT_CLASS_NAMES(TqSslSocket, TqTcpSocket)

    using TqIODevice::write;
    // Sends a close-notify when a TLS connection exists, then closes the TCP part.
    void close() override;
    // TLS: up to maxSize decrypted bytes (all of them for a size below 1).
    TqString read(long maxSize) override;
    // TLS: queues plaintext for encryption; false unless connected (so also during the handshake).
    bool write(const TqString& data) override;
    // TLS: sends the close-notify, then half-closes the TCP connection; decrypted input keeps
    // arriving until the peer closes too.
    bool shutdownWrite() override;

    // A TCP connect followed by the client handshake.
    bool connectToHostEncrypted(const TqString& host, unsigned short port);
    // The name sent as SNI and checked against the certificate; the connect host when empty.
    void setPeerHostName(const TqString& name) { peerHostName_ = name; }
    TqString peerHostName() const { return peerHostName_; }
    // A file of trust anchors; empty: the default trust sources.
    void setCaFile(const TqString& path) { caFile_ = path; }
    TqString caFile() const { return caFile_; }
    // Starts the client handshake on the current connection (which must have a descriptor and be
    // connecting or connected).
    bool beginClientEncryption_();

    bool isEncrypted() const { return tlsPhase_ == 2; }

    // Signals.
    void encrypted();
    void sslErrors(const TqList<TqString>& errors);

protected:
    bool handleTransportConnectedEvent_() override;
    bool handleTransportReadableEvent_() override;
    bool handleTransportWritableEvent_() override;
    void handleTransportCloseEvent_() override;
    bool shouldCloseAfterTransportClose_() const override;
    void onWriteQueued_() override;
    unsigned int desiredDispatcherEvents_() const override;
    bool drainsPlainWrites_() const override;

private:
    friend class TqSslServer;

    enum Phase_ : unsigned { Off = 0, Handshaking = 1, Established = 2, FailedPhase = 3 };
    enum Blocked_ : unsigned { None = 0, Handshake = 1, Reading = 2, Writing = 3 };
    enum Await_ : unsigned { Nothing = 0, Readable = 1, Writable = 2 };
    enum Step_ { NoStep, HandshakeStep, ReadStep, WriteStep };

    // Starts the server side on an adopted, connected socket with a reference of `bundle`.
    bool startServerEncryption_(void* bundle);
    void beginHandshake_();
    void scheduleTlsService_();
    void serviceTls_();
    void handshakeStep_();
    bool pumpOpenSslRead_();
    bool writeStep_();
    bool failSsl_(int code, const TqString& message);
    void resetTls_();

    TqString peerHostName_;
    TqString caFile_;
    std::unique_ptr<TqBackendSsl> backend_;
    unsigned tlsPhase_ = Off;
    unsigned blocked_ = None;
    unsigned awaited_ = Nothing;
    bool encryptOnConnect_ = false;
    bool keepEncryptOnConnect_ = false;
    bool readableSeen_ = false;
    bool writableSeen_ = false;
    bool serviceScheduled_ = false;
    bool inService_ = false;
    bool serviceAgain_ = false;
    // The TLS layer has read the peer's close-notify. A hang-up of the transport alone does not end
    // the connection: records may still wait in the kernel behind it, and only a read reaches them.
    bool peerCloseRead_ = false;
    TqByteArray decrypted_;
    // The zero-delay service timer; a child, so it goes with the socket.
    TqTimer* serviceTimer_ = nullptr;
};
