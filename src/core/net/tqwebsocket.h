#pragma once

#include "core/net/tqabstractsocket.h"
#include "core/object/tqobject.h"
#include "core/types/tqbytearray.h"
#include "core/types/tqlist.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <memory>

class TqSslSocket;
class TqTcpSocket;
class TqTimer;

// A WebSocket endpoint (protocol version 13) over one owned transport: a TqTcpSocket for "ws" URLs,
// a TqSslSocket for "wss" URLs. As a client it opens a URL, directly or through an HTTP CONNECT
// proxy, follows redirects (never from "wss" down to "ws", never to another host), and offers
// permessage-deflate; as a server it answers the opening request of an adopted connection.
//
// Messages go out as one frame each and are delivered whole, after reassembly, decompression and,
// for text, a UTF-8 check. The closing handshake runs with two timers: one for the peer's reply to
// our close, one for the peer to drop the connection after the close frames crossed.
//
// Errors are negative codes through errorOccurred(int) (or the transport's own code passed on):
// -100 bad URL, -101 connect call failed, -102 opening handshake refused, cut short or timed out,
// -103 protocol violation, -104 message too big, -106 closing handshake timed out, -107 invalid UTF-8,
// -108 compression failed, -109 proxy settings incomplete, -110 proxy tunnel failed, cut short or
// timed out, -111 too many redirects, -112 redirect without a location.
//
// A connection that reached SocketConnected emits disconnected() exactly once when it ends, however
// it ends (peer, transport error, framing violation, abort), so its owner can always clean up. A
// failed opening never emits disconnected(), but always errorOccurred(): also when the transport ends
// before the opening handshake is answered (a server that closes the connection, or ends TLS, without
// an answer) and when no answer comes within the handshake time-out. An opening attempt so never
// stays in SocketConnecting without an end that its owner hears of.
//
// Every transport the socket carries frames on sends without Nagle's delay (TCP_NODELAY): messages
// are small and written whole, and waiting for the peer's acknowledgement would add its delayed-ACK
// time to every message sent while another is still unacknowledged.
//
// Thread affinity: everything runs on the thread that created the object; no locks.
class TqWebSocket : public TqObject {
public:
    enum CloseCode : unsigned short {
        CloseCodeNormal = 1000,
        CloseCodeGoingAway = 1001,
        CloseCodeProtocolError = 1002,
        CloseCodeDatatypeNotSupported = 1003,
        CloseCodeReserved1004 = 1004,
        CloseCodeMissingStatusCode = 1005,
        CloseCodeAbnormalDisconnection = 1006,
        CloseCodeWrongDatatype = 1007,
        CloseCodePolicyViolated = 1008,
        CloseCodeTooMuchData = 1009,
        CloseCodeMissingExtension = 1010,
        CloseCodeBadOperation = 1011,
        CloseCodeTlsHandshakeFailed = 1015,
    };

    struct PendingPing {
        TqByteArray payload;
        std::chrono::steady_clock::time_point sentAt;
    };

    struct ParsedExtension {
        TqString name;
        TqMap<TqString, TqString> params;
    };

    static constexpr int kInvalidUrl = -100;
    static constexpr int kConnectFailed = -101;
    static constexpr int kHandshakeFailed = -102;
    static constexpr int kProtocolError = -103;
    static constexpr int kMessageTooBig = -104;
    static constexpr int kCloseTimeout = -106;
    static constexpr int kInvalidUtf8 = -107;
    static constexpr int kCompressionFailed = -108;
    static constexpr int kProxyMisconfigured = -109;
    static constexpr int kProxyFailed = -110;
    static constexpr int kTooManyRedirects = -111;
    static constexpr int kRedirectWithoutLocation = -112;

    // The longest reply or request head accepted while the opening road waits for its end.
    static constexpr std::size_t kMaxHeadSize = 64 * 1024;
    // How long an opening handshake may take by default, from open() (or acceptConnection()) to the
    // accepted upgrade.
    static constexpr int kDefaultHandshakeTimeoutMs = 15000;

    explicit TqWebSocket(TqObject* parent = nullptr);
    ~TqWebSocket() override;

    TQ_OBJECT_CLASS_NAMES(TqWebSocket, TqObject)

    // Client: starts a connection to a "ws://" or "wss://" URL; the outcome arrives as signals.
    void open(const TqString& url);
    // One attempt; `redirect` marks a followed redirect, which counts against the redirect limit.
    // The agent opens with this directly (false: a fresh open).
    void openInternal_(const TqString& url, bool redirect);
    // Ends the connection at once without a closing handshake.
    void abort();
    // Starts the closing handshake (aborts while the opening handshake is incomplete).
    void close(CloseCode code = CloseCodeNormal, const TqString& reason = TqString());
    // False when nothing was handed to the transport: not connected, the opening handshake not
    // complete, compression failed (errorOccurred(-108) then) or the transport refused the bytes.
    bool sendTextMessage(const TqString& message);
    // As sendTextMessage.
    bool sendBinaryMessage(const TqByteArray& data);
    void ping(const TqByteArray& payload = TqByteArray());

    // Server: takes over an accepted, connected socket (TCP, or TLS from TqSslServer) and answers its
    // opening request. False, with the socket untouched, when it is not connected.
    bool acceptConnection(TqTcpSocket* socket);

    TqAbstractSocket::SocketState state() const { return state_; }
    TqString errorString() const { return errorText_; }
    int lastError() const { return lastError_; }
    // Sets the last error and emits errorOccurred(code); for owners that write frames themselves.
    void reportError(int code);

    // Options; they apply to the next open.
    void setCaFile(const TqString& path) { caFile_ = path; }
    void setCompressionEnabled(bool on) { compressionOffered_ = on; }
    bool isCompressionEnabled() const { return compressionOffered_; }
    // Type 1: tunnel through an HTTP proxy with CONNECT; anything else: direct.
    void setProxy(int type, const TqString& host, unsigned short port, const TqString& user = TqString(),
                  const TqString& password = TqString());
    void setFollowRedirects(bool on) { followRedirects_ = on; }
    // Negative: no limit.
    void setMaxRedirects(int count) { maxRedirects_ = count; }
    void setOrigin(const TqString& origin) { origin_ = origin; }
    void setRequestedSubprotocols(const TqList<TqString>& names) { requestedSubprotocols_ = names; }
    void setAcceptedSubprotocols(const TqList<TqString>& names) { acceptedSubprotocols_ = names; }
    void setExtraRequestHeaders(const TqMap<TqString, TqString>& headers) { extraHeaders_ = headers; }
    // 0: no limit.
    void setMaxMessageSize(std::uint64_t bytes) { maxMessageSize_ = bytes; }
    void setCloseTimeout(int ms) { closeTimeoutMs_ = ms; }
    void setCloseReplyTimeout(int ms) { closeReplyTimeoutMs_ = ms; }
    // Bound of the whole opening road (connect, TLS, proxy tunnel, upgrade; on the server side the
    // client's request); when it passes, the attempt fails as a refused one would (-110 while the
    // proxy tunnel is set up, else -102). Below 1: no bound.
    void setHandshakeTimeout(int ms) { handshakeTimeoutMs_ = ms; }
    int handshakeTimeout() const { return handshakeTimeoutMs_; }

    // What the current or last connection negotiated and how it ended.
    TqAbstractSocket* transport() const { return transport_; }
    bool isHandshakeComplete() const { return handshakeComplete_; }
    // 0 client, 1 server.
    int role() const { return role_; }
    bool isCompressionNegotiated() const { return compressionNegotiated_; }
    TqString negotiatedExtensions() const { return negotiatedExtensions_; }
    TqString selectedSubprotocol() const { return selectedSubprotocol_; }
    unsigned short closeCode() const { return closeCode_; }
    TqString closeReason() const { return closeReason_; }
    TqString url() const { return url_; }
    TqString resource() const { return resource_; }
    int redirectCount() const { return redirectCount_; }

    // Frame building for owners that write data frames themselves on transport(): one encoded frame,
    // masked with maskKey when `masked`. fillMaskKey draws a fresh key (client frames).
    static TqByteArray buildFrame(unsigned char opcode, const TqByteArray& payload, bool masked, bool fin, bool rsv1,
                                  const unsigned char* maskKey);
    static void fillMaskKey(unsigned char key[4], bool control = false);
    // Compresses one message payload with this connection's deflate state; false on failure.
    bool deflateMessage_(const TqByteArray& input, TqByteArray& output);
    bool inflateMessage_(const TqByteArray& input, TqByteArray& output);

    // Steps of the opening handshakes and the frame layer, public so they can be tested alone.
    static bool parseUrl(const TqString& url, TqString& scheme, TqString& host, unsigned short& port,
                         TqString& resource);
    static TqString computeAcceptKey(const TqString& key);
    static bool parseHttpResponseHeaders_(const TqString& head, int& status, TqMap<TqString, TqString>& headers);
    static bool isValidUtf8_(const TqByteArray& data);
    static bool parseWindowBits_(const TqString& text, int& bits);
    static TqList<ParsedExtension> parseExtensionsHeader_(const TqString& header);

    // Signals.
    void connected();
    void disconnected();
    void stateChanged(TqAbstractSocket::SocketState state);
    void errorOccurred(int code);
    void textMessageReceived(const TqString& message);
    void binaryMessageReceived(const TqByteArray& data);
    void pong(unsigned long elapsedMs, const TqByteArray& payload);
    void aboutToClose();

private:
    // Transport slots.
    void onTcpConnected();
    void onTcpReadyRead();
    void onTcpError(int code);
    void onTcpDisconnected();
    void onSslErrors_(const TqList<TqString>& errors);

    TqString hostHeaderValue() const;
    TqString buildHandshakeRequest();
    bool sendWebSocketHandshake_();
    bool sendProxyConnectRequest_();
    bool parseHandshakeResponse(const TqString& head);
    bool resolveRedirectUrl_(const TqString& location, TqString& url) const;
    bool redirectAllowed_(const TqString& url) const;
    bool negotiateClientExtensions_(const TqString& value);
    bool negotiateServerExtensions_(const TqString& offer);
    // Cuts the head that ends at the first CR LF CR LF off the receive buffer; false while incomplete.
    bool takeHead_(TqString& head);
    bool handleProxyReply_();
    bool handleUpgradeHead_();
    void completeHandshake_();
    bool handleServerHandshakeRequest_(const TqString& head);
    bool finishAcceptedHandshake_(const TqString& path, const TqMap<TqString, TqString>& headers);

    void connectTransport_();
    // Closes the transport (aborts it with `abortive`), cuts its signals and deletes it later.
    void releaseTransport_(bool abortive = false);
    void cleanupSocket();
    void resetProtocolState(bool keepCloseInfo);
    void resetPerMessageDeflate_();
    void setState_(TqAbstractSocket::SocketState state);
    // Teardown shared by abort and the failure paths: emits disconnected() when the connection had
    // been established. `abortive` aborts the transport instead of closing it.
    void teardown_(bool keepCloseInfo, bool abortive = false);
    void stopTimers_();
    void failAndAbort_(int code);
    // Starts the bound of the opening road that now begins (none when the time-out is below 1).
    void armHandshakeTimer_();
    void onHandshakeTimeout_();
    // An opening attempt that ends without an answer: the detail text, then the failure of its phase.
    void failOpening_(const char* detail);
    // Lets the transport send small frames at once.
    void setTransportNoDelay_();

    bool sendDataMessage_(unsigned char opcode, const TqByteArray& payload);
    bool writeFrame_(unsigned char opcode, const char* data, std::size_t size, bool rsv1);
    void sendControlFrame(unsigned char opcode, const TqByteArray& payload);
    void sendCloseFrame(unsigned short code, const TqString& reason);
    void processFrames();
    bool finalizeMessage_();
    void handlePong_(const TqByteArray& payload);
    void handlePeerClose_(const TqByteArray& payload);
    void protocolAbort_();
    void finishClosing_();
    void onCloseTimeout_();
    void onCloseReplyTimeout_();
    // Announces the close once, enters the closing state and sends the close frame; false when the
    // socket or its transport went away on the way (nothing was sent then; `this` may be gone).
    bool sendClose_(unsigned short code, const TqString& reason);
    // (Re)starts a single-shot timer, made on first use, that calls `onTimeout` after `ms`.
    void armTimeout_(TqTimer*& timer, void (TqWebSocket::*onTimeout)(), int ms);

    TqAbstractSocket* transport_ = nullptr;
    TqSslSocket* sslTransport_ = nullptr;
    TqString caFile_;
    TqString url_;
    TqString scheme_;
    TqString host_;
    unsigned short port_ = 0;
    TqString resource_;
    bool secure_ = false;
    int handshakePhase_ = 0;
    int proxyType_ = 0;
    TqString proxyHost_;
    unsigned short proxyPort_ = 0;
    TqString proxyUser_;
    TqString proxyPassword_;
    bool followRedirects_ = true;
    int maxRedirects_ = 5;
    int redirectCount_ = 0;
    int role_ = 0;
    TqList<TqString> acceptedSubprotocols_;
    TqString origin_;
    TqList<TqString> requestedSubprotocols_;
    TqString selectedSubprotocol_;
    TqString negotiatedExtensions_;
    TqMap<TqString, TqString> extraHeaders_;
    TqAbstractSocket::SocketState state_ = TqAbstractSocket::SocketUnconnected;
    TqByteArray receiveBuffer_;
    bool handshakeComplete_ = false;
    TqString clientKey_;
    TqString expectedAcceptKey_;
    int fragmentOpcode_ = -1;
    TqByteArray fragmentBuffer_;
    bool fragmentCompressed_ = false;
    bool compressionOffered_ = true;
    bool compressionNegotiated_ = false;
    bool deflateNoContextTakeover_ = true;
    int deflateWindowBits_ = 15;
    bool inflateNoContextTakeover_ = true;
    int inflateWindowBits_ = 15;
    bool deflateInitialised_ = false;
    z_stream deflateStream_{};
    bool inflateInitialised_ = false;
    z_stream inflateStream_{};
    std::uint64_t maxMessageSize_ = 16777216;
    int closeTimeoutMs_ = 3000;
    TqTimer* closeTimer_ = nullptr;
    int closeReplyTimeoutMs_ = 200;
    TqTimer* closeReplyTimer_ = nullptr;
    int handshakeTimeoutMs_ = kDefaultHandshakeTimeoutMs;
    TqTimer* handshakeTimer_ = nullptr;
    int lastError_ = 0;
    TqString errorText_;
    bool closeSent_ = false;
    bool aboutToCloseEmitted_ = false;
    unsigned short closeCode_ = 1005;
    TqString closeReason_;
    TqList<PendingPing> pendingPings_;
    // Cleared by the destructor; held across signal emissions to notice a slot that deleted us.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
