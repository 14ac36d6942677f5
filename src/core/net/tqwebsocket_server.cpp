/*
 * Accepts a server-side WebSocket connection on a TCP or SSL socket that is already connected,
 * then checks the client's opening handshake and answers it. acceptConnection resets this object
 * and takes ownership of the socket. It wires the socket's signals, moves the state to connecting
 * and reads any request bytes that have already arrived. handleServerHandshakeRequest_ splits the
 * raw request head into a path and lowercased headers, and finishAcceptedHandshake_ checks them.
 * It also picks a subprotocol and extensions, writes the 101 response and records resource_,
 * scheme_ and url_.
 */
#include "core/net/tqwebsocket.h"

#include "core/net/tqsslsocket.h"
#include "core/net/tqtcpsocket.h"

bool TqWebSocket::acceptConnection(TqTcpSocket* socket) {
    if (socket == nullptr || socket->state() != TqAbstractSocket::SocketConnected)
        return false;
    // abort() may run code that ends this object, so the flag is copied first and checked
    // afterwards instead of touching members.
    const auto alive = alive_;
    abort();
    if (!*alive)
        return false;
    lastError_ = 0;
    errorText_.clear();
    role_ = 1;
    url_.clear();
    redirectCount_ = 0;
    // The socket becomes a child, so it is deleted along with this object.
    socket->setParent(this);
    transport_ = socket;
    // Encryption is decided by the socket's real class, not by a flag: only a TqSslSocket makes
    // the connection secure and gets its sslErrors wired.
    sslTransport_ = dynamic_cast<TqSslSocket*>(socket);
    secure_ = sslTransport_ != nullptr;
    if (sslTransport_ != nullptr)
        TqObject::connect(sslTransport_, &TqSslSocket::sslErrors, this, &TqWebSocket::onSslErrors_);
    connectTransport_();
    handshakePhase_ = 4;
    setTransportNoDelay_();
    setState_(TqAbstractSocket::SocketConnecting);
    // setState_ may run handlers that destroy this object; the socket was still accepted, so true
    // is returned without touching members.
    if (!*alive)
        return true;
    armHandshakeTimer_();
    // The request may already be waiting.
    onTcpReadyRead();
    return true;
}

bool TqWebSocket::handleServerHandshakeRequest_(const TqString& head) {
    const TqList<TqString> lines = head.split("\r\n");
    if (lines.isEmpty())
        return false;
    const TqString requestLine = lines[0].trimmed();
    if (!requestLine.startsWith("GET "))
        return false;
    // Example: "GET /chat HTTP/1.1" gives first = 3 and second = 9, so mid(4, 5) yields "/chat".
    const long long first = requestLine.indexOf(' ');
    // A request line ending right after its first space has no target to read.
    if (first < 0 || std::size_t(first) + 1 >= requestLine.size())
        return false;
    const long long second = requestLine.indexOf(' ', std::size_t(first) + 1);
    if (second < 0)
        return false;
    // Two adjacent spaces give an empty target, which falls back to "/".
    TqString path = requestLine.mid(int(first) + 1, int(second - first - 1));
    if (path.isEmpty())
        path = "/";
    TqMap<TqString, TqString> headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const TqString& line = lines[i];
        const long long colon = line.indexOf(':');
        // Lines without a colon, including the blank line that ends the head, are skipped.
        if (line.isEmpty() || colon < 0)
            continue;
        headers.insert(line.left(int(colon)).trimmed().toLower(), line.mid(int(colon) + 1).trimmed());
    }
    return finishAcceptedHandshake_(path, headers);
}

bool TqWebSocket::finishAcceptedHandshake_(const TqString& rawPath, const TqMap<TqString, TqString>& rawHeaders) {
    // Names are lowercased and values trimmed again, so callers other than
    // handleServerHandshakeRequest_ may pass headers as received.
    TqMap<TqString, TqString> headers;
    for (const auto& [name, value] : rawHeaders)
        headers.insert(name.toLower(), value.trimmed());
    TqString path = rawPath.trimmed();
    if (path.isEmpty())
        path = "/";
    if (!headers.value("upgrade").contains("websocket", Tq::CaseInsensitive))
        return false;
    // A substring test, so a list such as "keep-alive, Upgrade" passes.
    if (!headers.value("connection").toLower().contains("upgrade"))
        return false;
    // Only the exact text "13" is accepted.
    if (headers.value("sec-websocket-version") != "13")
        return false;
    const TqString key = headers.value("sec-websocket-key");
    if (key.isEmpty())
        return false;

    // Cleared so that a choice from an earlier connection is never echoed.
    selectedSubprotocol_.clear();
    const TqString offered = headers.value("sec-websocket-protocol");
    if (!acceptedSubprotocols_.isEmpty() && !offered.isEmpty()) {
        bool found = false;
        // The client's order wins: with offered "chat, superchat" and accepted {"superchat",
        // "chat"}, "chat" is selected.
        for (const TqString& raw : offered.split(',')) {
            const TqString name = raw.trimmed();
            if (name.isEmpty())
                continue;
            for (const TqString& accepted : acceptedSubprotocols_) {
                if (accepted == name) {
                    selectedSubprotocol_ = name;
                    found = true;
                    break;
                }
            }
            if (found)
                break;
        }
    }
    // A failed extension negotiation rejects the whole handshake before anything is written.
    if (!negotiateServerExtensions_(headers.value("sec-websocket-extensions")))
        return false;

    TqString response = "HTTP/1.1 101 Switching Protocols\r\n";
    response += "Upgrade: websocket\r\n";
    response += "Connection: Upgrade\r\n";
    response += "Sec-WebSocket-Accept: " + computeAcceptKey(key) + "\r\n";
    if (!selectedSubprotocol_.isEmpty())
        response += "Sec-WebSocket-Protocol: " + selectedSubprotocol_ + "\r\n";
    if (compressionNegotiated_ && !negotiatedExtensions_.isEmpty())
        response += "Sec-WebSocket-Extensions: " + negotiatedExtensions_ + "\r\n";
    response += "\r\n";
    // The response must be written in full before the connection is recorded as accepted.
    if (transport_ == nullptr || !transport_->write(response))
        return false;

    resource_ = path;
    scheme_ = secure_ ? "wss" : "ws";
    const TqString host = headers.value("host");
    url_ = host.isEmpty() ? TqString() : scheme_ + "://" + host + path;
    return true;
}
