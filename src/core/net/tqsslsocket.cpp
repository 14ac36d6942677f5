/*
 * Runs TLS over a non-blocking TCP socket, with the TLS library reading and writing the descriptor
 * itself. Readiness, close and write events only set flags and schedule serviceTls_ on a
 * zero-delay timer. Each service pass picks one step (handshake, read or write) from the phase,
 * the blocked operation and the readiness it awaits, runs it, and reschedules itself while work
 * remains. Decrypted input collects in decrypted_ for read(), queued plaintext in writeBuffer_ for
 * SSL_write, and every failure ends in failSsl_, which logs, emits and closes. SigpipeBlock
 * surrounds library calls so a reset connection yields an error rather than SIGPIPE.
 */
#include "core/net/tqsslsocket.h"

#include "core/net/tqnetdetail.h"
#include "core/net/tqbackendssl.h"
#include "core/base/tqdebug.h"
#include "core/base/tqlogthrottle.h"
#include "core/threads/tqtimer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>

using tq::net::LiveGuard;

namespace {

// Bytes asked of each SSL_read call; a step repeats the call until kReadStepBytes or the library
// has nothing more.
constexpr int kReadBuffer = 4096;
// The most one service step decrypts before its user hears of it. A peer that sends as fast as the
// connection takes its bytes would otherwise keep the step reading, and the decrypted buffer growing
// by whatever arrived meanwhile (hundreds of megabytes), before the user could take any of it.
constexpr std::size_t kReadStepBytes = 1024 * 1024;
// The most plaintext handed to one SSL_write; a 40000-byte buffer goes out as 16384, 16384 and
// 7232 bytes.
constexpr int kWriteSlice = 16384;

// The library writes to the descriptor with plain write(), which raises SIGPIPE on a connection the
// peer has reset. While a library call runs the signal is blocked for the calling thread, and one
// raised by the call is taken off the thread's pending set before the mask is restored, so the
// failure comes back as an error result instead of ending the process.
class SigpipeBlock {
public:
    // Records whether SIGPIPE was already pending, so the destructor only consumes one raised
    // while the block held.
    SigpipeBlock() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe, &saved_) == 0;
    }
    ~SigpipeBlock() {
        if (!blocked_)
            return;
        // A signal pending before the block is left for the thread as it was.
        if (!wasPending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                const timespec zero{0, 0};
                // A zero timeout takes the pending signal without waiting; it is retried only when
                // interrupted.
                while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        // The mask saved in the constructor comes back whatever happened.
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t saved_{};
    bool blocked_ = false;
    bool wasPending_ = false;
};

} // namespace

TqSslSocket::TqSslSocket(TqObject* parent) : TqTcpSocket(parent) {
    // Marks the traffic record as TLS under its own mutex.
    if (trafficEntry_) {
        std::lock_guard<std::mutex> lock(trafficEntry_->mutex);
        trafficEntry_->transportKind = TqSocketTrafficTransportKind::Tls;
    }
}

TqSslSocket::~TqSslSocket() {
    TqSslSocket::close();
}

void TqSslSocket::encrypted() {
    emitSignal(&TqSslSocket::encrypted, "encrypted");
}

void TqSslSocket::sslErrors(const TqList<TqString>& errors) {
    emitSignal(&TqSslSocket::sslErrors, "sslErrors", errors);
}

// Returns the socket to plain TCP behaviour (phase Off) and drops undelivered decrypted bytes;
// writeBuffer_ and remoteClosed_ are left alone.
void TqSslSocket::resetTls_() {
    readableSeen_ = false;
    writableSeen_ = false;
    serviceScheduled_ = false;
    inService_ = false;
    serviceAgain_ = false;
    peerCloseRead_ = false;
    tlsPhase_ = Off;
    blocked_ = None;
    awaited_ = Nothing;
    decrypted_.clear();
    if (serviceTimer_)
        serviceTimer_->stop();
}

void TqSslSocket::close() {
    // A close right after connectToHostEncrypted set both flags keeps encryptOnConnect_ once; any
    // later close clears it.
    const bool keep = keepEncryptOnConnect_;
    keepEncryptOnConnect_ = false;
    if (!keep)
        encryptOnConnect_ = false;
    resetTls_();
    if (backend_) {
        if (backend_->connection && backend_->table) {
            SigpipeBlock noSigpipe;
            backend_->table->SSL_shutdown(backend_->connection);
            // A shutdown refused (during the handshake, say) leaves its reason behind.
            backend_->clearErrorQueue();
        }
        // Resetting the backend drops its server-bundle reference, if it holds one.
        backend_.reset();
    }
    TqTcpSocket::close();
}

TqString TqSslSocket::read(long maxSize) {
    if (tlsPhase_ == Off)
        return TqTcpSocket::read(maxSize);
    // Nothing is returned while handshaking, because the socket is then connecting.
    if (state_ != SocketConnected || decrypted_.isEmpty())
        return TqString();
    // With 250 bytes buffered, maxSize 100 returns 100 and leaves 150; maxSize 0 returns all 250.
    std::size_t n = decrypted_.size();
    if (maxSize > 0 && std::size_t(maxSize) < n)
        n = std::size_t(maxSize);
    TqString out(decrypted_.constData(), n);
    if (n >= decrypted_.size())
        decrypted_.clear();
    else
        decrypted_.remove(0, int(n));
    // Inside a service step (a readyRead handler reading) the step itself ends the connection once
    // it is through, after any error it has to report.
    if (remoteClosed_ && !inService_ && shouldCloseAfterTransportClose_() && state_ != SocketUnconnected)
        close();
    return out;
}

// Returns true once the bytes are queued; encryption and sending happen in a later service step.
bool TqSslSocket::write(const TqString& data) {
    if (tlsPhase_ == Off)
        return TqTcpSocket::write(data);
    if (descriptor_ < 0 || state_ != SocketConnected)
        return false;
    writeBuffer_.append(data.data(), data.size());
    scheduleTlsService_();
    return true;
}

bool TqSslSocket::shutdownWrite() {
    if (tlsPhase_ == Off)
        return TqTcpSocket::shutdownWrite();
    // Refused while plaintext is queued or a write is blocked, so the close-notify cannot precede
    // data.
    if (tlsPhase_ != Established || state_ != SocketConnected || descriptor_ < 0 || !writeBuffer_.isEmpty() ||
        blocked_ == Writing || !backend_ || !backend_->connection || !backend_->table)
        return false;
    {
        SigpipeBlock noSigpipe;
        backend_->table->SSL_shutdown(backend_->connection);
    }
    return ::shutdown(descriptor_, SHUT_WR) == 0;
}

bool TqSslSocket::connectToHostEncrypted(const TqString& host, unsigned short port) {
    // A name set with setPeerHostName is kept; otherwise the connect host is used.
    if (peerHostName_.isEmpty())
        peerHostName_ = host;
    encryptOnConnect_ = true;
    keepEncryptOnConnect_ = true;
    return connectToHost(host, port);
}

bool TqSslSocket::handleTransportConnectedEvent_() {
    // The flag is consumed, so a later connected event behaves as plain TCP.
    if (encryptOnConnect_) {
        encryptOnConnect_ = false;
        return beginClientEncryption_();
    }
    return TqTcpSocket::handleTransportConnectedEvent_();
}

bool TqSslSocket::beginClientEncryption_() {
    if (!backend_)
        backend_ = std::make_unique<TqBackendSsl>();
    const TqString host = peerHostName_.isEmpty() ? host_ : peerHostName_;
    if (host.isEmpty())
        return failSsl_(kHandshakeFailed, TqString("[TqSslSocket] TLS peer hostname missing"));
    TqBackendSsl& b = *backend_;
    auto initFailed = [this, &b] {
        return failSsl_(kHandshakeFailed, TqString("[TqSslSocket] OpenSSL client init failed: ") + b.lastError);
    };
    if (!b.ensureLoaded())
        return initFailed();
    TqBackendSsl::Loader& t = *b.table;
    // Each library function the client path needs is checked; a missing one fails the connection
    // with kHandshakeFailed.
    if (!t.TLS_client_method) {
        b.lastError = TqString("OpenSSL TLS_client_method missing");
        return initFailed();
    }
    if (!t.SSL_CTX_set_verify) {
        b.lastError = TqString("SSL_CTX_set_verify missing");
        return initFailed();
    }
    if (!t.SSL_set1_host) {
        b.lastError = TqString("SSL_set1_host missing");
        return initFailed();
    }
    if (!t.SSL_set_connect_state) {
        b.lastError = TqString("SSL_set_connect_state missing");
        return initFailed();
    }
    b.context = t.SSL_CTX_new(t.TLS_client_method());
    if (!b.context) {
        b.lastError = TqString("SSL_CTX_new failed");
        return initFailed();
    }
    // Peer verification is requested with no callback, so the library's own result decides.
    t.SSL_CTX_set_verify(b.context, SSL_VERIFY_PEER, nullptr);
    if (!b.configureClientTrust_(caFile_))
        return initFailed();
    // Partial writes let SSL_write take less than a slice, and the moving-buffer mode allows a
    // retried write to pass writeBuffer_ at a new address after appends reallocated it; both are
    // set only when SSL_CTX_ctrl exists.
    if (t.SSL_CTX_ctrl)
        t.SSL_CTX_ctrl(b.context, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
                       nullptr);
    b.connection = t.SSL_new(b.context);
    if (!b.connection) {
        b.lastError = TqString("SSL_new failed");
        return initFailed();
    }
    if (t.SSL_set_fd(b.connection, descriptor_) != 1) {
        b.lastError = TqString("SSL_set_fd failed");
        return initFailed();
    }
    // Without the expected name the chain would verify for any host: a name that cannot be set
    // ends the connection.
    if (t.SSL_set1_host(b.connection, host.constData()) != 1) {
        b.lastError = TqString("SSL_set1_host failed");
        return initFailed();
    }
    // SNI is sent only when SSL_ctrl is available, while the certificate name check is required.
    if (t.SSL_ctrl)
        t.SSL_ctrl(b.connection, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                   const_cast<char*>(host.constData()));
    t.SSL_set_connect_state(b.connection);
    beginHandshake_();
    return true;
}

// A missing descriptor or bundle, or a socket not connected, returns false without any signal;
// later failures go through failSsl_.
bool TqSslSocket::startServerEncryption_(void* bundlePointer) {
    auto* bundle = static_cast<TqBackendSsl::ServerContextBundle*>(bundlePointer);
    if (descriptor_ < 0 || !bundle || state_ != SocketConnected)
        return false;
    if (!backend_)
        backend_ = std::make_unique<TqBackendSsl>();
    TqBackendSsl& b = *backend_;
    auto initFailed = [this, &b] {
        return failSsl_(kHandshakeFailed, TqString("[TqSslSocket] OpenSSL server init failed: ") + b.lastError);
    };
    if (!bundle->defaultContext) {
        b.lastError = TqString("Null server SSL_CTX");
        return initFailed();
    }
    if (!b.ensureLoaded())
        return initFailed();
    if (!b.table->SSL_set_accept_state) {
        b.lastError = TqString("SSL_set_accept_state not available");
        return initFailed();
    }
    // The backend holds this reference from here on and drops it exactly once, when it is reset.
    bundle->references.fetch_add(1, std::memory_order_acq_rel);
    b.serverBundle = bundle;
    // The bundle's function table is used so the connection calls the same library that built its
    // contexts.
    if (bundle->table)
        b.table = bundle->table;
    TqBackendSsl::Loader& t = *b.table;
    // Made from the default context; the bundle's server-name callback can pick another during the
    // handshake.
    b.connection = t.SSL_new(bundle->defaultContext);
    if (!b.connection) {
        b.lastError = TqString("SSL_new (server) failed");
        return initFailed();
    }
    if (t.SSL_set_fd(b.connection, descriptor_) != 1) {
        b.lastError = TqString("SSL_set_fd failed");
        return initFailed();
    }
    t.SSL_set_accept_state(b.connection);
    beginHandshake_();
    updateDispatcherInterest_();
    return true;
}

// Both roles, once the connection object is set up: the socket is connecting again until the
// handshake ends, and the first service pass tries the handshake at once.
void TqSslSocket::beginHandshake_() {
    // Connecting again makes write() refuse and read() return nothing until the handshake is done.
    state_ = SocketConnecting;
    if (trafficEntry_)
        trafficEntry_->open.store(true, std::memory_order_relaxed);
    refreshTrafficMonitorEndpoints_();
    tlsPhase_ = Handshaking;
    blocked_ = None;
    awaited_ = Nothing;
    // Both readiness flags set means the first pass attempts the handshake without waiting for an
    // event.
    readableSeen_ = true;
    writableSeen_ = true;
    peerCloseRead_ = false;
    decrypted_.clear();
    scheduleTlsService_();
}

void TqSslSocket::scheduleTlsService_() {
    // Requests made while a run is pending collapse into that one run; none is scheduled for a
    // socket being destroyed.
    if (serviceScheduled_ || !TqObject::isLive(this))
        return;
    serviceScheduled_ = true;
    if (!serviceTimer_) {
        serviceTimer_ = new TqTimer(this);
        serviceTimer_->setSingleShot(true);
        serviceTimer_->setInterval(0);
        TqObject::connect(serviceTimer_, &TqTimer::timeout, this, [this] { serviceTls_(); });
    }
    serviceTimer_->stop();
    serviceTimer_->start();
    // Write interest depends on the state just changed, so the dispatcher is told at once.
    updateDispatcherInterest_();
}

bool TqSslSocket::handleTransportReadableEvent_() {
    if (tlsPhase_ == Off)
        return TqTcpSocket::handleTransportReadableEvent_();
    // Readiness is recorded only; the library call happens in the service step.
    readableSeen_ = true;
    scheduleTlsService_();
    return true;
}

bool TqSslSocket::handleTransportWritableEvent_() {
    if (tlsPhase_ == Off)
        return TqTcpSocket::handleTransportWritableEvent_();
    writableSeen_ = true;
    scheduleTlsService_();
    return true;
}

void TqSslSocket::handleTransportCloseEvent_() {
    if (tlsPhase_ == Off) {
        TqTcpSocket::handleTransportCloseEvent_();
        return;
    }
    // The hang-up is kept and a read scheduled, so records and the close-notify still queued in
    // the kernel are reached.
    remoteClosed_ = true;
    readableSeen_ = true;
    scheduleTlsService_();
}

bool TqSslSocket::shouldCloseAfterTransportClose_() const {
    if (tlsPhase_ == Off)
        return TqTcpSocket::shouldCloseAfterTransportClose_();
    // Only the TLS layer's own end (close-notify or a failed read) closes the socket, and only once
    // the scheduled service step has read what waits in the kernel: records the peer sent before it
    // hung up would otherwise be lost, a response arriving together with the close among them.
    return remoteClosed_ && peerCloseRead_ && !serviceScheduled_ && decrypted_.isEmpty() &&
           writeBuffer_.isEmpty() && blocked_ == None;
}

void TqSslSocket::onWriteQueued_() {
    if (tlsPhase_ == Off) {
        TqTcpSocket::onWriteQueued_();
        return;
    }
    scheduleTlsService_();
}

unsigned int TqSslSocket::desiredDispatcherEvents_() const {
    if (tlsPhase_ == Off)
        return TqTcpSocket::desiredDispatcherEvents_();
    // Write readiness is wanted while connecting or handshaking, while plaintext is queued, while
    // a write is blocked, or while a handshake or read waits for writability; wantWrite selects 15
    // over 13.
    const bool wantWrite = connectPending_ || tlsPhase_ == Handshaking || !writeBuffer_.isEmpty() ||
                           blocked_ == Writing || ((blocked_ == Handshake || blocked_ == Reading) && awaited_ == Writable);
    return wantWrite ? 15u : 13u;
}

bool TqSslSocket::drainsPlainWrites_() const {
    // With TLS active, queued plaintext leaves through SSL_write, never as raw bytes.
    return tlsPhase_ == Off;
}

void TqSslSocket::serviceTls_() {
    serviceScheduled_ = false;
    // A pass started from a signal handler inside a running step only marks that one more pass is
    // needed.
    if (inService_) {
        serviceAgain_ = true;
        return;
    }
    if (!backend_ || descriptor_ < 0)
        return;
    // Signals emitted by the steps may delete the socket; the guard shows it afterwards.
    const LiveGuard guard(this);
    // Every library call of the run may write to the descriptor.
    const SigpipeBlock noSigpipe;
    inService_ = true;
    serviceAgain_ = false;

    Step_ step = NoStep;
    if (tlsPhase_ == Off || tlsPhase_ == FailedPhase) {
        step = NoStep;
    } else if (blocked_ == Handshake) {
        // A blocked handshake retries only once the readiness it awaits was seen, consuming that
        // flag.
        if (awaited_ == Nothing) {
            step = HandshakeStep;
        } else if (awaited_ == Readable && readableSeen_) {
            readableSeen_ = false;
            step = HandshakeStep;
        } else if (awaited_ == Writable && writableSeen_) {
            writableSeen_ = false;
            step = HandshakeStep;
        }
    } else if (blocked_ == Reading) {
        // While a read waits for readiness not yet seen, queued writes still go out.
        if (awaited_ == Nothing || (awaited_ == Readable && readableSeen_) || (awaited_ == Writable && writableSeen_))
            step = ReadStep;
        else if (!writeBuffer_.isEmpty())
            step = WriteStep;
    } else if (blocked_ == Writing) {
        if (awaited_ == Nothing) {
            step = WriteStep;
        } else if (awaited_ == Readable && readableSeen_) {
            readableSeen_ = false;
            step = WriteStep;
        } else if (awaited_ == Writable && writableSeen_) {
            writableSeen_ = false;
            step = WriteStep;
        } else if (awaited_ == Writable && readableSeen_) {
            step = ReadStep;
        }
    } else if (tlsPhase_ == Handshaking) {
        if (awaited_ == Readable)
            readableSeen_ = false;
        if (awaited_ == Writable)
            writableSeen_ = false;
        step = HandshakeStep;
    } else if (tlsPhase_ == Established) {
        // Reading comes before writing; a hung-up peer with nothing else pending still gets a
        // read, which reaches its close-notify or the failure.
        if (readableSeen_)
            step = ReadStep;
        else if (!writeBuffer_.isEmpty())
            step = WriteStep;
        else if (remoteClosed_)
            step = ReadStep;
    }

    bool ok = true;
    switch (step) {
    case HandshakeStep:
        handshakeStep_();
        break;
    case ReadStep:
        ok = pumpOpenSslRead_();
        break;
    case WriteStep:
        ok = writeStep_();
        break;
    case NoStep:
        break;
    }
    // A deleted socket's members must not be touched.
    if (guard.gone())
        return;
    inService_ = false;
    updateDispatcherInterest_();
    // After a failure the socket has been closed, so nothing is rescheduled.
    if (!ok || descriptor_ < 0)
        return;

    const bool waitSeen = (awaited_ == Readable && readableSeen_) || (awaited_ == Writable && writableSeen_);
    bool again = serviceAgain_;
    // Decides whether another pass is due. Example: established, unblocked, a read step just ran
    // and plaintext is queued, so again is true; after a write step only newly seen input
    // reschedules.
    if (!again) {
        if (blocked_ == None && tlsPhase_ == Handshaking)
            again = true;
        else if (blocked_ == None && tlsPhase_ == Established)
            again = step == ReadStep ? !writeBuffer_.isEmpty()
                                     : readableSeen_ || (step != WriteStep && !writeBuffer_.isEmpty());
        else if (blocked_ == Reading)
            again = !writeBuffer_.isEmpty() || waitSeen;
        else if (blocked_ == Writing)
            again = readableSeen_ || (awaited_ == Writable && writableSeen_);
        else if (blocked_ == Handshake)
            again = waitSeen;
    }
    if (again)
        scheduleTlsService_();
}

void TqSslSocket::handshakeStep_() {
    if (!backend_ || !backend_->connection || !backend_->table) {
        failSsl_(kHandshakeFailed, TqString("[TqSslSocket] OpenSSL handshake failed: ") +
                                       (backend_ ? backend_->lastError : TqString()));
        return;
    }
    // Leftover errors from earlier calls would otherwise be taken for this call's.
    backend_->clearErrorQueue();
    const int result = backend_->table->SSL_do_handshake(backend_->connection);
    const int m = backend_->mapResult(result);
    if (m == TqBackendSsl::Done) {
        awaited_ = Nothing;
        state_ = SocketConnected;
        tlsPhase_ = Established;
        blocked_ = None;
        const LiveGuard guard(this);
        // connected() comes before encrypted(); a handler that closes or deletes the socket
        // suppresses encrypted().
        connected();
        if (guard.gone() || tlsPhase_ != Established)
            return;
        encrypted();
        return;
    }
    if (m == TqBackendSsl::WantRead || m == TqBackendSsl::WantWrite) {
        blocked_ = Handshake;
        // The library's want decides which readiness the next attempt waits for.
        awaited_ = m == TqBackendSsl::WantRead ? Readable : Writable;
        return;
    }
    failSsl_(kHandshakeFailed, TqString("[TqSslSocket] OpenSSL handshake failed: ") + backend_->lastError);
}

bool TqSslSocket::pumpOpenSslRead_() {
    // Only the flag that unblocks this read is consumed; an unblocked read consumes readableSeen_.
    if (blocked_ == Reading) {
        if (awaited_ == Readable)
            readableSeen_ = false;
        if (awaited_ == Writable)
            writableSeen_ = false;
    } else {
        readableSeen_ = false;
    }
    auto readFailed = [this] {
        blocked_ = None;
        awaited_ = Nothing;
        return failSsl_(kReadFailed, TqString("[TqSslSocket] OpenSSL read failed: ") +
                                         (backend_ ? backend_->lastError : TqString()));
    };
    if (!backend_ || !backend_->connection || !backend_->table)
        return readFailed();
    char buffer[kReadBuffer];
    bool arrived = false;
    std::size_t taken = 0;
    int result = 0;
    // Stops at kReadStepBytes: 256 full reads of 4096 bytes reach 1 MiB, and the step ends with
    // result still positive.
    while (taken < kReadStepBytes) {
        if (!backend_ || !backend_->connection || !backend_->table)
            return readFailed();
        backend_->clearErrorQueue();
        result = backend_->table->SSL_read(backend_->connection, buffer, kReadBuffer);
        if (result <= 0)
            break;
        countReceived_(std::uint64_t(result));
        decrypted_.append(buffer, std::size_t(result));
        taken += std::size_t(result);
        arrived = true;
    }
    const LiveGuard guard(this);
    // A positive result means the step stopped at its limit, not because input ran out.
    if (result > 0) {
        // More may wait: the user takes this part first, and the next step reads on.
        blocked_ = None;
        awaited_ = Nothing;
        readyRead();
        if (guard.gone())
            return false;
        readableSeen_ = true;
        if (descriptor_ >= 0 && tlsPhase_ == Established)
            scheduleTlsService_();
        return true;
    }
    const int m = backend_->mapResult(result);
    if (m == TqBackendSsl::WantRead || m == TqBackendSsl::WantWrite) {
        blocked_ = Reading;
        awaited_ = m == TqBackendSsl::WantRead ? Readable : Writable;
        // Bytes read before the want are announced; with the peer gone the close check below runs
        // too.
        if (arrived) {
            readyRead();
            if (guard.gone())
                return false;
        }
        if (!remoteClosed_)
            return true;
    } else if (m == TqBackendSsl::PeerClosed) {
        blocked_ = None;
        awaited_ = Nothing;
        remoteClosed_ = true;
        peerCloseRead_ = true;
        if (arrived) {
            readyRead();
            if (guard.gone())
                return false;
        }
    } else {
        // What was decrypted before the failure (typically a peer that closed without close-notify
        // right after its last record) is announced before the error ends the connection.
        if (arrived) {
            readyRead();
            if (guard.gone())
                return false;
        }
        return readFailed();
    }
    // Closes once nothing is scheduled, buffered, queued or blocked.
    if (shouldCloseAfterTransportClose_() && state_ != SocketUnconnected)
        close();
    return true;
}

bool TqSslSocket::writeStep_() {
    const LiveGuard guard(this);
    // Reports writeFinished(), then closes if the peer has gone and nothing remains; false if the
    // socket was deleted.
    auto finished = [&] {
        blocked_ = None;
        awaited_ = Nothing;
        writeFinished();
        if (guard.gone())
            return false;
        closeIfRemoteClosedAndIdle_();
        return !guard.gone();
    };
    auto writeFailed = [this] {
        blocked_ = None;
        awaited_ = Nothing;
        return failSsl_(kWriteFailed, TqString("[TqSslSocket] OpenSSL write failed: ") +
                                          (backend_ ? backend_->lastError : TqString()));
    };
    // An empty buffer ends the step at once with writeFinished().
    if (writeBuffer_.isEmpty())
        return finished();
    for (;;) {
        if (!backend_ || !backend_->connection || !backend_->table)
            return writeFailed();
        const int n = int(std::min<std::size_t>(writeBuffer_.size(), kWriteSlice));
        backend_->clearErrorQueue();
        const int result = backend_->table->SSL_write(backend_->connection, writeBuffer_.constData(), n);
        if (result > 0) {
            countSent_(std::uint64_t(result));
            // Sent bytes leave the front of the buffer; the loop continues with the rest.
            if (std::size_t(result) >= writeBuffer_.size())
                writeBuffer_.clear();
            else
                writeBuffer_.remove(0, result);
            if (writeBuffer_.isEmpty())
                return finished();
            continue;
        }
        const int m = backend_->mapResult(result);
        if (m == TqBackendSsl::WantRead || m == TqBackendSsl::WantWrite) {
            // The same buffer front is offered again when the awaited readiness arrives.
            blocked_ = Writing;
            awaited_ = m == TqBackendSsl::WantRead ? Readable : Writable;
            return true;
        }
        // The peer closed while writing; the queued plaintext stays and the socket closes if idle.
        if (m == TqBackendSsl::PeerClosed) {
            blocked_ = None;
            awaited_ = Nothing;
            remoteClosed_ = true;
            peerCloseRead_ = true;
            closeIfRemoteClosedAndIdle_();
            return !guard.gone();
        }
        return writeFailed();
    }
}

bool TqSslSocket::failSsl_(int code, const TqString& message) {
    // Set first so that any pass reached through the signals below runs no step.
    tlsPhase_ = FailedPhase;
    blocked_ = None;
    awaited_ = Nothing;
    // Peers decide how often a connection fails (a client that drops without a close-notify, a bad
    // handshake): the first line, then at most one a second with the number of failures since.
    static TqLogThrottle failureLog;
    std::uint64_t failures = 0;
    if (failureLog.admit(&failures))
        tqCriticalC("tq.core.io.tqsslsocket")
            << message.toStdString()
            << TqLogThrottle::sinceSuffix(failures, "TLS failures since the last line");
    const LiveGuard guard(this);
    TqList<TqString> errors;
    errors.push_back(message);
    // sslErrors, then errorOccurred, then close; a handler deleting the socket stops the sequence,
    // and the result is always false.
    sslErrors(errors);
    if (guard.gone())
        return false;
    errorOccurred(code);
    if (guard.gone())
        return false;
    close();
    return false;
}
