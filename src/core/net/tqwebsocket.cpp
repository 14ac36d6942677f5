/*
 * Drives the client side of opening a WebSocket connection, plus the teardown that every ending
 * shares. openInternal_ parses the URL, makes a TCP or TLS transport, wires its signals and starts
 * the connect. onTcpConnected and onTcpReadyRead then move handshakePhase_ through its steps: 1
 * waiting for the transport, 2 proxy CONNECT sent, 3 tunnel up and TLS starting, 4 upgrade request
 * sent, 5 open. Bytes collect in receiveBuffer_ until a head ending in a blank line is complete.
 * Failures go through failAndAbort_ or failOpening_, which report the code and then teardown_ the
 * transport and protocol state. Since any emitted signal may reach a slot that deletes this
 * object, methods copy alive_ first and stop as soon as it reads false.
 */
#include "core/net/tqwebsocket.h"

#include "core/base/tqdebug.h"
#include "core/base/tqlogthrottle.h"
#include "core/net/tqsslsocket.h"
#include "core/net/tqtcpsocket.h"
#include "core/threads/tqtimer.h"
#include "core/types/tqcrypto.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#define TQ_WS_LOG_ERROR tqCriticalC("tq.core.io.tqwebsocket") << "[TqWebSocket] "
#define TQ_WS_LOG_DEBUG tqDebugC("tq.core.io.tqwebsocket") << "[TqWebSocket] "

namespace {

// Header text that would end its line early (request splitting).
bool hasLineBreak(const TqString& text) {
    // Any CR, LF or NUL anywhere rejects the whole text; a resource such as "/a\r\nX: y" would
    // otherwise add its own header line.
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0')
            return true;
    return false;
}

} // namespace

TqWebSocket::TqWebSocket(TqObject* parent) : TqObject(parent) {}

// alive_ is cleared first, so a caller holding a copy of the flag sees the object as gone after
// any signal emitted below. releaseTransport_ cuts the transport's slots before its deletion is
// queued.
TqWebSocket::~TqWebSocket() {
    *alive_ = false;
    stopTimers_();
    releaseTransport_();
    receiveBuffer_.clear();
    resetProtocolState(false);
    handshakePhase_ = 0;
    setState_(TqAbstractSocket::SocketUnconnected);
}

void TqWebSocket::connected() {
    // Each signal body passes its own member pointer, name and arguments to emitSignal; the
    // connect calls below use these same members.
    emitSignal(&TqWebSocket::connected, "connected");
}

void TqWebSocket::disconnected() {
    emitSignal(&TqWebSocket::disconnected, "disconnected");
}

void TqWebSocket::stateChanged(TqAbstractSocket::SocketState state) {
    emitSignal(&TqWebSocket::stateChanged, "stateChanged", state);
}

void TqWebSocket::errorOccurred(int code) {
    emitSignal(&TqWebSocket::errorOccurred, "errorOccurred", code);
}

void TqWebSocket::textMessageReceived(const TqString& message) {
    emitSignal(&TqWebSocket::textMessageReceived, "textMessageReceived", message);
}

void TqWebSocket::binaryMessageReceived(const TqByteArray& data) {
    emitSignal(&TqWebSocket::binaryMessageReceived, "binaryMessageReceived", data);
}

void TqWebSocket::pong(unsigned long elapsedMs, const TqByteArray& payload) {
    emitSignal(&TqWebSocket::pong, "pong", elapsedMs, payload);
}

void TqWebSocket::aboutToClose() {
    emitSignal(&TqWebSocket::aboutToClose, "aboutToClose");
}

void TqWebSocket::setProxy(int type, const TqString& host, unsigned short port, const TqString& user,
                           const TqString& password) {
    // These are only stored; openInternal_ reads them on the next open and acts on type 1 alone.
    proxyType_ = type;
    proxyHost_ = host;
    proxyPort_ = port;
    proxyUser_ = user;
    proxyPassword_ = password;
}

void TqWebSocket::reportError(int code) {
    // The code is stored before the emission, so a slot reading lastError() sees it.
    lastError_ = code;
    errorOccurred(code);
}

void TqWebSocket::setState_(TqAbstractSocket::SocketState state) {
    // stateChanged is emitted only on a real change, so repeated teardowns of an unconnected
    // socket stay silent.
    if (state_ == state)
        return;
    state_ = state;
    stateChanged(state);
}

// ---- opening ----

void TqWebSocket::open(const TqString& url) {
    // A direct open always starts with a redirect count of zero.
    openInternal_(url, false);
}

void TqWebSocket::openInternal_(const TqString& url, bool redirect) {
    if (redirect) {
        // A followed redirect is counted before anything else. With the default limit of 5, the
        // sixth redirect fails with kTooManyRedirects; a negative limit skips the check.
        if (maxRedirects_ >= 0 && redirectCount_ >= maxRedirects_) {
            failAndAbort_(kTooManyRedirects);
            return;
        }
        ++redirectCount_;
    } else {
        redirectCount_ = 0;
    }
    const auto alive = alive_;
    // abort() may emit stateChanged and disconnected for the previous connection, and a slot may
    // delete us; hence the copy of alive_ taken just before.
    abort();
    if (!*alive)
        return;

    lastError_ = 0;
    errorText_.clear();
    // role_ 0 marks this side as the client.
    role_ = 0;
    url_ = url;
    // The whole URL is checked for line breaks, because host and resource later go into request
    // lines.
    if (!parseUrl(url, scheme_, host_, port_, resource_) || hasLineBreak(url)) {
        TQ_WS_LOG_ERROR << "Invalid URL: " << url.toStdString();
        reportError(kInvalidUrl);
        return;
    }
    secure_ = scheme_.toLower() == "wss";
    // A CONNECT proxy needs both a host and a port. The attempt stops before any transport exists,
    // so there is nothing to tear down and the state stays as abort() left it.
    if (proxyType_ == 1 && (proxyHost_.isEmpty() || proxyPort_ == 0)) {
        reportError(kProxyMisconfigured);
        return;
    }

    if (secure_) {
        sslTransport_ = new TqSslSocket(this);
        transport_ = sslTransport_;
        // The TLS socket is given the target host as its peer name, also when the TCP connection
        // goes to a proxy, since TLS then starts only through the tunnel in phase 3.
        sslTransport_->setPeerHostName(host_);
        if (!caFile_.isEmpty())
            sslTransport_->setCaFile(caFile_);
        TqObject::connect(sslTransport_, &TqSslSocket::sslErrors, this, &TqWebSocket::onSslErrors_);
    } else {
        transport_ = new TqTcpSocket(this);
        sslTransport_ = nullptr;
    }
    // Slots are wired before connectToHost, so a report made during the connect call still reaches
    // them.
    connectTransport_();
    // Which signal starts the handshake: a plain socket's connected; for wss, encrypted, plus
    // connected when proxied, since that connection first reaches the proxy in clear and
    // onTcpConnected must send CONNECT in phase 1.
    if (sslTransport_ == nullptr) {
        TqObject::connect(transport_, &TqAbstractSocket::connected, this, &TqWebSocket::onTcpConnected);
    } else {
        if (proxyType_ == 1)
            TqObject::connect(transport_, &TqAbstractSocket::connected, this, &TqWebSocket::onTcpConnected);
        TqObject::connect(sslTransport_, &TqSslSocket::encrypted, this, &TqWebSocket::onTcpConnected);
    }

    // The phase is set before the state change, because a stateChanged slot may already act on the
    // socket.
    handshakePhase_ = 1;
    setState_(TqAbstractSocket::SocketConnecting);
    if (!*alive)
        return;
    armHandshakeTimer_();

    // The connect may report synchronously (a refused name lookup); every path below checks that the
    // transport it started is still ours.
    TqAbstractSocket* started = transport_;
    bool ok;
    // Through a proxy the transport connects in clear to the proxy even for wss; encryption is
    // started later by handleProxyReply_.
    if (proxyType_ == 1)
        ok = transport_->connectToHost(proxyHost_, proxyPort_);
    else if (secure_)
        ok = sslTransport_->connectToHostEncrypted(host_, port_);
    else
        ok = transport_->connectToHost(host_, port_);
    if (!*alive)
        return;
    // transport_ == started fails when a synchronous error already ran failAndAbort_ and released
    // or replaced the transport; that attempt has already been reported.
    if (ok && transport_ == started && transport_ != nullptr)
        setTransportNoDelay_();
    // Teardown is done by hand, and the state reaches SocketUnconnected before errorOccurred, so a
    // slot of errorOccurred already sees the socket unconnected.
    if (!ok && transport_ == started && transport_ != nullptr) {
        TQ_WS_LOG_ERROR << "connectToHost failed";
        stopTimers_();
        cleanupSocket();
        handshakePhase_ = 0;
        setState_(TqAbstractSocket::SocketUnconnected);
        if (!*alive)
            return;
        reportError(kConnectFailed);
    }
}

void TqWebSocket::connectTransport_() {
    // Slots common to both transport kinds; the slot that starts the handshake is wired separately
    // by openInternal_.
    TqObject::connect(transport_, &TqAbstractSocket::disconnected, this, &TqWebSocket::onTcpDisconnected);
    TqObject::connect(transport_, &TqAbstractSocket::errorOccurred, this, &TqWebSocket::onTcpError);
    TqObject::connect(transport_, &TqIODevice::readyRead, this, &TqWebSocket::onTcpReadyRead);
}

bool TqWebSocket::parseUrl(const TqString& url, TqString& scheme, TqString& host, unsigned short& port,
                           TqString& resource) {
    const TqString lower = url.toLower();
    int prefix;
    if (lower.startsWith("ws://")) {
        scheme = "ws";
        port = 80;
        prefix = 5;
    } else if (lower.startsWith("wss://")) {
        scheme = "wss";
        port = 443;
        prefix = 6;
    } else {
        return false;
    }
    const TqString rest = url.mid(prefix);
    TqString authority;
    const long long slash = rest.indexOf('/');
    if (slash >= 0) {
        authority = rest.left(int(slash));
        resource = rest.mid(int(slash));
    } else {
        authority = rest;
        resource = "/";
    }
    const long long colon = authority.indexOf(':');
    if (colon >= 0) {
        host = authority.left(int(colon));
        const TqString portText = authority.mid(int(colon) + 1);
        bool ok = false;
        const int value = portText.isEmpty() ? 0 : portText.toInt(&ok);
        if (!ok || value < 1 || value > 65535)
            return false;
        port = static_cast<unsigned short>(value);
    } else {
        host = authority;
    }
    if (resource.isEmpty())
        resource = "/";
    return !host.isEmpty();
}

TqString TqWebSocket::hostHeaderValue() const {
    const unsigned short defaultPort = secure_ ? 443 : 80;
    // The port is shown only when it differs from the scheme's default: wss on 443 gives "host",
    // ws on 8080 gives "host:8080".
    if (port_ == 0 || port_ == defaultPort)
        return host_;
    return host_ + ":" + TqString::number(static_cast<unsigned int>(port_));
}

TqString TqWebSocket::computeAcceptKey(const TqString& key) {
    // SHA-1 of the key followed by the protocol's fixed GUID, then Base64 of the 20-byte digest;
    // the server's Sec-WebSocket-Accept must equal this value exactly.
    const std::vector<unsigned char> digest =
        TqCrypto::computeHash(key.toStdString() + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", TqCrypto::Sha1);
    return TqString(TqByteArray(reinterpret_cast<const char*>(digest.data()), digest.size()).toBase64());
}

TqString TqWebSocket::buildHandshakeRequest() {
    unsigned char nonce[16];
    // 16 bytes Base64-encode to a 24-character key. When RAND_bytes fails, the static table's
    // bytes are used instead.
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
        static const unsigned char fallback[16] = {0x5a, 0x1c, 0x93, 0x27, 0xe4, 0x0b, 0x6d, 0xf2,
                                                   0x38, 0xa7, 0x41, 0xce, 0x86, 0x15, 0x7b, 0xd9};
        std::copy(std::begin(fallback), std::end(fallback), nonce);
    }
    clientKey_ = TqString(TqByteArray(reinterpret_cast<const char*>(nonce), sizeof nonce).toBase64());
    // Kept for parseHandshakeResponse, which compares the server's accept header against it.
    expectedAcceptKey_ = computeAcceptKey(clientKey_);

    TqString request;
    request += "GET " + (resource_.isEmpty() ? TqString("/") : resource_) + " HTTP/1.1\r\n";
    request += "Host: " + hostHeaderValue() + "\r\n";
    request += "Upgrade: websocket\r\n";
    request += "Connection: Upgrade\r\n";
    request += "Sec-WebSocket-Version: 13\r\n";
    request += "Sec-WebSocket-Key: " + clientKey_ + "\r\n";
    if (!origin_.isEmpty())
        request += "Origin: " + origin_ + "\r\n";
    // Several names go on one line joined by ", ", e.g. "chat, superchat".
    if (!requestedSubprotocols_.isEmpty()) {
        TqString joined;
        for (std::size_t i = 0; i < requestedSubprotocols_.size(); ++i) {
            if (i > 0)
                joined += ", ";
            joined += requestedSubprotocols_[i];
        }
        request += "Sec-WebSocket-Protocol: " + joined + "\r\n";
    }
    if (compressionOffered_)
        request += "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover; "
                   "server_no_context_takeover\r\n";
    // Extra headers cannot replace the five fixed ones; names are compared in lower case. Other
    // names, such as Origin, are not filtered, so an extra one adds a second line.
    for (const auto& [name, value] : extraHeaders_) {
        const TqString lower = name.toLower();
        if (lower == "host" || lower == "upgrade" || lower == "connection" || lower == "sec-websocket-version" ||
            lower == "sec-websocket-key")
            continue;
        request += name + ": " + value + "\r\n";
    }
    request += "\r\n";
    return request;
}

bool TqWebSocket::sendWebSocketHandshake_() {
    if (transport_ == nullptr)
        return false;
    // Text that would end a header line early is never put on the wire.
    if (hasLineBreak(resource_) || hasLineBreak(host_) || hasLineBreak(origin_))
        return false;
    for (const TqString& name : requestedSubprotocols_)
        if (hasLineBreak(name))
            return false;
    for (const auto& [name, value] : extraHeaders_)
        if (hasLineBreak(name) || hasLineBreak(value) || name.contains(":"))
            return false;
    return transport_->write(buildHandshakeRequest());
}

bool TqWebSocket::sendProxyConnectRequest_() {
    if (transport_ == nullptr || proxyType_ != 1 || proxyHost_.isEmpty() || proxyPort_ == 0)
        return false;
    if (hasLineBreak(host_) || hasLineBreak(proxyUser_) || hasLineBreak(proxyPassword_))
        return false;
    // The target always carries the port, e.g. "CONNECT example.org:443", even when it is the
    // default.
    const TqString target = host_ + ":" + TqString::number(static_cast<unsigned int>(port_));
    TqString request;
    request += "CONNECT " + target + " HTTP/1.1\r\n";
    request += "Host: " + target + "\r\n";
    request += "Proxy-Connection: Keep-Alive\r\n";
    request += "Connection: Keep-Alive\r\n";
    if (!proxyUser_.isEmpty()) {
        // Credentials are sent as Basic user:password in Base64 only when a user is set; an empty
        // password still sends "user:".
        const TqString credentials = proxyUser_ + ":" + proxyPassword_;
        request += "Proxy-Authorization: Basic " + TqString(TqByteArray(credentials).toBase64()) + "\r\n";
    }
    request += "\r\n";
    return transport_->write(request);
}

bool TqWebSocket::parseHttpResponseHeaders_(const TqString& head, int& status, TqMap<TqString, TqString>& headers) {
    status = 0;
    headers.clear();
    const TqList<TqString> lines = head.split("\r\n");
    if (lines.isEmpty())
        return false;
    const TqString first = lines[0].trimmed();
    const long long space = first.indexOf(' ');
    if (space < 0)
        return false;
    // The status is the three characters after the first space: "HTTP/1.1 101 Switching Protocols"
    // gives 101, while "HTTP/1.1 10" fails the size check.
    const TqString code = first.mid(int(space) + 1, 3);
    if (code.size() != 3)
        return false;
    for (char c : code)
        if (c < '0' || c > '9')
            return false;
    status = code.toInt();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const TqString& line = lines[i];
        const long long colon = line.indexOf(':');
        // Lines without a colon are skipped; names are trimmed and lowered, so
        // "Sec-WebSocket-Accept" is looked up as "sec-websocket-accept".
        if (line.isEmpty() || colon < 0)
            continue;
        headers.insert(line.left(int(colon)).trimmed().toLower(), line.mid(int(colon) + 1).trimmed());
    }
    return true;
}

bool TqWebSocket::parseHandshakeResponse(const TqString& head) {
    int status = 0;
    TqMap<TqString, TqString> headers;
    if (!parseHttpResponseHeaders_(head, status, headers) || status != 101)
        return false;
    const TqString upgrade = headers.value("upgrade").trimmed();
    if (!upgrade.contains("websocket", Tq::CaseInsensitive)) {
        TQ_WS_LOG_ERROR << "Missing/invalid Upgrade header: " << upgrade.toStdString();
        return false;
    }
    // Lowered and checked as a substring, so "keep-alive, Upgrade" passes.
    const TqString connection = headers.value("connection").toLower();
    if (!connection.contains("upgrade")) {
        TQ_WS_LOG_ERROR << "Missing/invalid Connection header: " << connection.toStdString();
        return false;
    }
    const TqString accept = headers.value("sec-websocket-accept").trimmed();
    if (accept.isEmpty() || accept != expectedAcceptKey_) {
        TQ_WS_LOG_ERROR << "Accept mismatch expected=" << expectedAcceptKey_.toStdString()
                        << " got=" << accept.toStdString();
        return false;
    }
    // Only the first name of a list counts: "chat, superchat" selects chat. A name outside the
    // requested list fails, but any name passes when none was requested.
    selectedSubprotocol_ = headers.value("sec-websocket-protocol").trimmed();
    const long long comma = selectedSubprotocol_.indexOf(',');
    if (comma >= 0)
        selectedSubprotocol_ = selectedSubprotocol_.left(int(comma)).trimmed();
    if (!selectedSubprotocol_.isEmpty() && !requestedSubprotocols_.isEmpty()) {
        bool known = false;
        for (const TqString& name : requestedSubprotocols_)
            known = known || name == selectedSubprotocol_;
        if (!known) {
            TQ_WS_LOG_ERROR << "Server returned unsupported subprotocol: " << selectedSubprotocol_.toStdString();
            return false;
        }
    }
    // The extensions answer decides the result last; its empty value is passed on as it is.
    return negotiateClientExtensions_(headers.value("sec-websocket-extensions").trimmed());
}

bool TqWebSocket::resolveRedirectUrl_(const TqString& location, TqString& url) const {
    const TqString trimmed = location.trimmed();
    if (trimmed.isEmpty())
        return false;
    const TqString lower = trimmed.toLower();
    if (lower.startsWith("ws://") || lower.startsWith("wss://")) {
        url = trimmed;
    } else if (lower.startsWith("http://")) {
        url = "ws://" + trimmed.mid(7);
    } else if (lower.startsWith("https://")) {
        url = "wss://" + trimmed.mid(8);
    } else if (lower.startsWith("//")) {
        url = scheme_ + ":" + trimmed;
    } else {
        TqString path;
        if (trimmed.startsWith("/")) {
            path = trimmed;
        } else {
            TqString base = resource_;
            long long cut = base.indexOf('?');
            if (cut >= 0)
                base = base.left(int(cut));
            cut = base.indexOf('#');
            if (cut >= 0)
                base = base.left(int(cut));
            const long long lastSlash = base.lastIndexOf('/');
            base = lastSlash >= 0 ? base.left(int(lastSlash) + 1) : TqString("/");
            path = base + trimmed;
            if (!path.startsWith("/"))
                path = "/" + path;
        }
        url = scheme_ + "://" + hostHeaderValue() + path;
    }
    return true;
}

// A redirect never leaves TLS and never moves to another host.
bool TqWebSocket::redirectAllowed_(const TqString& url) const {
    TqString scheme, host, resource;
    unsigned short port = 0;
    if (!parseUrl(url, scheme, host, port, resource))
        return true; // the new attempt reports the bad URL itself
    // Ports are not compared, so the same host on another port is allowed, and a ws connection may
    // move to wss.
    if (secure_ && scheme != "wss")
        return false;
    return host.toLower() == host_.toLower();
}

void TqWebSocket::onSslErrors_(const TqList<TqString>& errors) {
    if (errors.isEmpty())
        return;
    // Only the first message is kept, for errorString(); this slot does not itself end the
    // attempt.
    errorText_ = errors[0];
    TQ_WS_LOG_ERROR << "TLS error: " << errorText_.toStdString();
}

void TqWebSocket::onTcpConnected() {
    if (transport_ == nullptr)
        return;
    // Phase 1 behind a proxy sends CONNECT. Phase 1 directly, or phase 3 once TLS over the tunnel
    // is done, sends the upgrade. A signal in any other phase is ignored.
    if (handshakePhase_ == 1 && proxyType_ == 1) {
        TQ_WS_LOG_DEBUG << "Connected to proxy, sending CONNECT";
        if (sendProxyConnectRequest_()) {
            handshakePhase_ = 2;
        } else {
            failAndAbort_(kProxyFailed);
        }
    } else if (handshakePhase_ == 1 || handshakePhase_ == 3) {
        if (handshakePhase_ == 1)
            TQ_WS_LOG_DEBUG << "TCP connected, sending handshake";
        else
            TQ_WS_LOG_DEBUG << "TLS ready, sending handshake";
        if (sendWebSocketHandshake_()) {
            handshakePhase_ = 4;
        } else {
            failAndAbort_(kHandshakeFailed);
        }
    }
}

bool TqWebSocket::takeHead_(TqString& head) {
    // Bytes after the blank line stay in the buffer, e.g. "H\r\n\r\nXY" yields head "H" and leaves
    // "XY", so frames sent together with the reply are handled afterwards.
    const long long end = receiveBuffer_.indexOf(TqByteArray("\r\n\r\n", 4));
    if (end < 0)
        return false;
    head = TqString(receiveBuffer_.constData(), std::size_t(end));
    receiveBuffer_.remove(0, int(end) + 4);
    return true;
}

// Returns true when the caller should go on with the buffer (phase 4 reached).
bool TqWebSocket::handleProxyReply_() {
    TqString head;
    if (!takeHead_(head)) {
        // The size bound applies only while no blank line has arrived; a complete head of any size
        // is parsed.
        if (receiveBuffer_.size() > kMaxHeadSize) {
            TQ_WS_LOG_ERROR << "Proxy reply head too large";
            failAndAbort_(kProxyFailed);
        }
        return false;
    }
    int status = 0;
    TqMap<TqString, TqString> headers;
    if (!parseHttpResponseHeaders_(head, status, headers)) {
        failAndAbort_(kProxyFailed);
        return false;
    }
    if (status != 200) {
        TQ_WS_LOG_ERROR << "Proxy CONNECT failed status=" << status;
        failAndAbort_(kProxyFailed);
        return false;
    }
    if (secure_) {
        handshakePhase_ = 3;
        // For wss, TLS starts on the tunnel now. Success returns false because the upgrade waits
        // for encrypted, which reaches onTcpConnected in phase 3.
        if (sslTransport_ != nullptr && sslTransport_->socketDescriptor() >= 0 &&
            (sslTransport_->state() == TqAbstractSocket::SocketConnecting ||
             sslTransport_->state() == TqAbstractSocket::SocketConnected) &&
            sslTransport_->beginClientEncryption_())
            return false;
        failAndAbort_(kProxyFailed);
        return false;
    }
    if (!sendWebSocketHandshake_()) {
        failAndAbort_(kHandshakeFailed);
        return false;
    }
    handshakePhase_ = 4;
    return true;
}

// Returns true when the connection is open and frames may follow in the buffer.
bool TqWebSocket::handleUpgradeHead_() {
    if (handshakeComplete_)
        return false;
    TqString head;
    if (!takeHead_(head)) {
        if (receiveBuffer_.size() > kMaxHeadSize) {
            TQ_WS_LOG_ERROR << "Handshake head too large";
            failAndAbort_(kHandshakeFailed);
        }
        return false;
    }
    // Role 1 reads the client's request instead of a reply.
    if (role_ == 1) {
        if (!handleServerHandshakeRequest_(head)) {
            failAndAbort_(kHandshakeFailed);
            return false;
        }
        completeHandshake_();
        return true;
    }
    int status = 0;
    TqMap<TqString, TqString> headers;
    if (!parseHttpResponseHeaders_(head, status, headers)) {
        failAndAbort_(kHandshakeFailed);
        return false;
    }
    if (status == 101) {
        if (!parseHandshakeResponse(head)) {
            failAndAbort_(kHandshakeFailed);
            return false;
        }
        completeHandshake_();
        return true;
    }
    // A redirect is followed only for these statuses and only when following is on; any other
    // non-101 status, e.g. 200 or 404, fails.
    const bool redirectStatus = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirectStatus && followRedirects_) {
        const TqString location = headers.value("location").trimmed();
        TqString target;
        if (location.isEmpty() || !resolveRedirectUrl_(location, target)) {
            failAndAbort_(kRedirectWithoutLocation);
            return false;
        }
        if (!redirectAllowed_(target)) {
            TQ_WS_LOG_ERROR << "Redirect refused: " << target.toStdString();
            failAndAbort_(kHandshakeFailed);
            return false;
        }
        // openInternal_ aborts this transport and clears the buffer; returning false stops the
        // caller from touching either.
        openInternal_(target, true);
        return false;
    }
    failAndAbort_(kHandshakeFailed);
    return false;
}

void TqWebSocket::completeHandshake_() {
    // The timer is stopped before the state change, so a slow stateChanged slot cannot lead to a
    // late time-out.
    if (handshakeTimer_ != nullptr)
        handshakeTimer_->stop();
    handshakePhase_ = 5;
    handshakeComplete_ = true;
    setState_(TqAbstractSocket::SocketConnected);
}

void TqWebSocket::onTcpReadyRead() {
    const auto alive = alive_;
    // A read may fail and report it at once (TLS), which tears the transport down under us, or
    // even lets an owner delete us.
    while (transport_ != nullptr) {
        // The loop drains the transport until a read comes back empty; each read may end or delete
        // the socket, hence the checks after it.
        const TqString chunk = transport_->read(0);
        if (!*alive)
            return;
        if (chunk.isEmpty())
            break;
        receiveBuffer_.append(chunk.data(), chunk.size());
        // Frames are taken as they complete: the transport hands out up to a turn's share before
        // it comes back empty, and the buffer would otherwise hold all of that at once.
        if (handshakePhase_ == 5 && handshakeComplete_) {
            processFrames();
            if (!*alive)
                return;
        }
    }
    if (transport_ == nullptr)
        return;
    // Heads are handled only after the loop, so every byte read so far is in the buffer before it
    // is searched.
    if (handshakePhase_ == 2) {
        if (!handleProxyReply_() || !*alive)
            return;
    }
    if (handshakePhase_ == 4) {
        if (!handleUpgradeHead_() || !*alive)
            return;
        // The state change above may have been answered by a slot that closed or deleted us.
        if (handshakePhase_ != 5 || !handshakeComplete_)
            return;
        connected();
        if (!*alive || handshakePhase_ != 5 || !handshakeComplete_)
            return;
        processFrames();
        return;
    }
    if (handshakePhase_ == 5 && handshakeComplete_)
        processFrames();
}

void TqWebSocket::onTcpError(int code) {
    // A client that reconnects to an unreachable server meets this on every attempt: the first line,
    // then at most one a second with the count.
    static TqLogThrottle socketErrorLog;
    std::uint64_t since = 0;
    if (socketErrorLog.admit(&since))
        TQ_WS_LOG_ERROR << "socket error " << code << TqLogThrottle::sinceSuffix(since, "socket errors since the last line");
    failAndAbort_(code);
}

// ---- teardown ----

void TqWebSocket::stopTimers_() {
    // Timers are only stopped, never deleted here, so armTimeout_ can restart them on the next
    // attempt.
    if (closeTimer_ != nullptr && closeTimer_->isActive())
        closeTimer_->stop();
    if (closeReplyTimer_ != nullptr && closeReplyTimer_->isActive())
        closeReplyTimer_->stop();
    if (handshakeTimer_ != nullptr && handshakeTimer_->isActive())
        handshakeTimer_->stop();
}

void TqWebSocket::armHandshakeTimer_() {
    // At zero or below no timer runs, and the attempt waits on the transport alone.
    if (handshakeTimeoutMs_ > 0)
        armTimeout_(handshakeTimer_, &TqWebSocket::onHandshakeTimeout_, handshakeTimeoutMs_);
}

void TqWebSocket::onHandshakeTimeout_() {
    // A time-out that fires after the opening already ended, e.g. when completion and expiry fall
    // in one turn, does nothing.
    if (state_ != TqAbstractSocket::SocketConnecting || handshakeComplete_)
        return;
    failOpening_("Opening handshake timed out");
}

void TqWebSocket::failOpening_(const char* detail) {
    // A client that keeps reconnecting to a server that misbehaves meets this on every attempt.
    static TqLogThrottle openingLog;
    std::uint64_t since = 0;
    if (openingLog.admit(&since))
        TQ_WS_LOG_ERROR << detail << TqLogThrottle::sinceSuffix(since, "opening failures since the last line");
    errorText_ = detail;
    // Phases 2 and 3 set up the proxy's tunnel; a failure there is the tunnel's.
    failAndAbort_(handshakePhase_ == 2 || handshakePhase_ == 3 ? kProxyFailed : kHandshakeFailed);
}

void TqWebSocket::setTransportNoDelay_() {
    if (transport_ == nullptr)
        return;
    // Called only after a successful connect call; a descriptor below 0 means there is no socket
    // yet to set.
    const int fd = transport_->socketDescriptor();
    if (fd < 0)
        return;
    const int on = 1;
    // Best effort: a descriptor that is no TCP socket keeps its behaviour.
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void TqWebSocket::releaseTransport_(bool abortive) {
    // transport_ is cleared and the old socket's slots are cut before close or abort, so what
    // those emit cannot re-enter this object. Deletion is deferred because we may be inside one of
    // its signals.
    if (transport_ != nullptr) {
        TqAbstractSocket* old = transport_;
        transport_ = nullptr;
        sslTransport_ = nullptr;
        old->disconnectAllSlots();
        if (abortive)
            old->abort();
        else
            old->close();
        old->deleteLater();
    }
    sslTransport_ = nullptr;
}

void TqWebSocket::cleanupSocket() {
    releaseTransport_();
    receiveBuffer_.clear();
}

void TqWebSocket::resetProtocolState(bool keepCloseInfo) {
    handshakeComplete_ = false;
    clientKey_.clear();
    expectedAcceptKey_.clear();
    selectedSubprotocol_.clear();
    negotiatedExtensions_.clear();
    resetPerMessageDeflate_();
    fragmentOpcode_ = -1;
    fragmentCompressed_ = false;
    fragmentBuffer_.clear();
    closeSent_ = false;
    aboutToCloseEmitted_ = false;
    pendingPings_.clear();
    if (!keepCloseInfo) {
        // 1005 is the missing-status code reported when no close frame gave one; keepCloseInfo
        // keeps what a peer's close set.
        closeCode_ = 1005;
        closeReason_.clear();
    }
}

void TqWebSocket::teardown_(bool keepCloseInfo, bool abortive) {
    // established is read before the state changes, so disconnected() fires only for a connection
    // that reached Connected or Closing, and after stateChanged.
    const bool established =
        state_ == TqAbstractSocket::SocketConnected || state_ == TqAbstractSocket::SocketClosing;
    stopTimers_();
    releaseTransport_(abortive);
    receiveBuffer_.clear();
    resetProtocolState(keepCloseInfo);
    handshakePhase_ = 0;
    const auto alive = alive_;
    setState_(TqAbstractSocket::SocketUnconnected);
    if (established && *alive)
        disconnected();
}

// A slot of errorOccurred may delete the socket; only a live one is torn down.
void TqWebSocket::failAndAbort_(int code) {
    // Reporting first lets slots of errorOccurred still see the transport and negotiated state
    // before teardown clears them.
    const auto alive = alive_;
    reportError(code);
    if (*alive)
        abort();
}

void TqWebSocket::abort() {
    teardown_(false, true);
}

void TqWebSocket::onTcpDisconnected() {
    // The transport ended before the opening handshake did: the peer closed the connection (or ended
    // TLS) without an answer. Without a failure here the owner would wait for ever.
    if (state_ == TqAbstractSocket::SocketConnecting) {
        failOpening_("Connection closed during the opening handshake");
        return;
    }
    // Close code and reason are kept, so a peer close received before the drop stays readable.
    teardown_(true);
}
