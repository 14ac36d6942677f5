#pragma once

#include "core/object/tqobject.h"
#include "core/types/tqbytearray.h"
#include "core/types/tqlist.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

#include <cstdint>
#include <vector>

class TqAbstractSocket;

// The framework's HTTP/1.1 client: one request at a time, over a connection of its own (TCP for
// "http", TLS for "https"), asking the server to close it after the response. Each request ends
// exactly once: finished(body), whatever the status code, or errorOccurred(code). It follows no
// redirects and has no time-out of its own: the owner arms a timer and calls abort().
//
// Error codes: -1 unusable URL (or CR/LF in it), -2 the connection could not be started, -3 the
// request could not be sent, -4 bad chunk size line, -5 chunk data not followed by CR LF, -6 a
// response outside the protocol or the size bounds (negative Content-Length, header block over
// 64 KiB, body or chunk over 64 MiB), -8 the connection closed before the response was complete;
// any other code is the socket's own, passed on unchanged.
//
// Each end tears the socket down before it emits, so a handler may start the next request, abort
// or delete the client. Request headers persist across requests; names or values holding CR or LF
// are refused. Thread affinity: the owner thread; the client has no lock.
class TqHttpClient : public TqObject {
public:
    enum Method : std::int32_t { Get = 0, Head = 1, Post = 2, Put = 3, Patch = 4, Delete = 5, Options = 6 };

    static constexpr long long kMaxHeaderBytes = 64 * 1024;
    static constexpr long long kMaxBodyBytes = 64LL * 1024 * 1024;

    explicit TqHttpClient(TqObject* parent = nullptr);
    ~TqHttpClient() override;

    TQ_OBJECT_CLASS_NAMES(TqHttpClient, TqObject)

    // True when the connection attempt has started; false after errorOccurred(-1) or (-2), emitted
    // from inside the call. A request in progress is abandoned silently.
    bool request(Method method, const TqString& url, const TqByteArray& body = TqByteArray(),
                 const TqString& contentType = TqString());
    // Ignored for a blank name or a name or value holding CR or LF (logged).
    void setHeader(const TqString& name, const TqString& value);
    // Abandons the request in progress without a signal; its connection is aborted at once.
    void abort();

    // The completed response; 0 and empty before completion and after the next request() or abort().
    int statusCode() const { return completedStatus_; }
    TqString reasonPhrase() const { return completedReason_; }
    TqMap<TqString, TqString> responseHeaders() const { return completedHeaders_; }
    TqString rawResponseHeaders() const { return completedHeaderBlock_; }
    TqByteArray responseBody() const { return completedBody_; }

    // Signals.
    void finished(const TqByteArray& body);
    void errorOccurred(int code);

    // The request text for the current request (built when the connection is up).
    TqString buildRequest_() const;
    static bool parseUrl_(const TqString& url, TqString& scheme, TqString& host, std::uint16_t& port, TqString& path);

private:
    void onConnected_();
    void onReadyRead_();
    void onDisconnected_();
    void onError_(int code);
    // Works through the receive buffer; false when the request ended (with a signal) meanwhile.
    bool processBuffer_();
    void parseHeaders_(const TqString& block);
    bool processChunked_();
    void finishRequest_();
    void failRequest_(int code);
    void resetResponseState_();
    // Cuts the socket's signals and deletes it later, which closes it; `abortive` aborts it now.
    void tearDownSocket_(bool abortive = false);

    TqAbstractSocket* socket_ = nullptr;
    Method method_ = Get;
    TqString scheme_;
    TqString host_;
    TqString path_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
    bool head_ = false;
    TqMap<TqString, TqString> requestHeaders_;
    TqByteArray requestBody_;
    TqString contentType_;

    TqByteArray receiveBuffer_;
    TqByteArray body_;
    TqString headerBlock_;
    TqMap<TqString, TqString> headers_;
    bool headersParsed_ = false;
    bool finished_ = false;
    long long contentLength_ = -1;
    long long bodyReceived_ = 0;
    bool chunked_ = false;
    long long chunkRemaining_ = -1;
    int status_ = 0;
    TqString reason_;
    bool badContentLength_ = false;
    // Set while the socket is drained, so a close reported meanwhile is handled after the bytes.
    bool draining_ = false;
    bool closedWhileDraining_ = false;
    // An error the socket reported while drained: the bytes read before it are worked through
    // first, since they may already complete the response.
    int errorWhileDraining_ = 0;
    // Set while the socket starts connecting: an error it reports then ends the request as -2.
    bool starting_ = false;
    int startError_ = 0;

    int completedStatus_ = 0;
    TqString completedReason_;
    TqByteArray completedBody_;
    TqString completedHeaderBlock_;
    TqMap<TqString, TqString> completedHeaders_;
};
