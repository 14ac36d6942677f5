/*
 * Runs one HTTP/1.1 request at a time over a TCP or TLS socket and parses the response as it
 * arrives. request() checks and parses the URL, resets the response state and starts the socket;
 * once it is connected (or encrypted), onConnected_ writes the text from buildRequest_.
 * onReadyRead_ drains the socket into receiveBuffer_, and processBuffer_ splits that into a header
 * block (parseHeaders_) and a body framed by Content-Length, by chunked coding (processChunked_)
 * or by the close of the connection. Every end goes through finishRequest_ or failRequest_, which
 * tear the socket down before emitting. The draining_ flag holds back a close or error reported
 * during a read until the bytes already read are worked through.
 */
#include "core/net/tqhttpclient.h"

#include "core/net/tqnetdetail.h"
#include "core/net/tqsslsocket.h"
#include "core/net/tqtcpsocket.h"
#include "core/base/tqdebug.h"

#include <algorithm>
#include <limits>

using tq::net::LiveGuard;

namespace {

// True when a CR or LF appears anywhere in the text; used to refuse URLs, content types and header
// fields that could split the request into extra lines.
bool holdsLineBreak(const TqString& text) {
    return text.toStdString().find_first_of("\r\n") != std::string::npos;
}

// Get and any value not listed fall through to "GET".
const char* methodText(TqHttpClient::Method method) {
    switch (method) {
    case TqHttpClient::Head:
        return "HEAD";
    case TqHttpClient::Post:
        return "POST";
    case TqHttpClient::Put:
        return "PUT";
    case TqHttpClient::Patch:
        return "PATCH";
    case TqHttpClient::Delete:
        return "DELETE";
    case TqHttpClient::Options:
        return "OPTIONS";
    default:
        return "GET";
    }
}

// A complete, non-negative base-16 number (optional sign, optional 0x) that fits a signed 64-bit
// value; -1 otherwise.
long long parseChunkSize(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // A 0x or 0X prefix is skipped; "0x" alone, an empty string or a lone sign then fail the check
    // below.
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X'))
        i += 2;
    if (i >= text.size())
        return -1;
    unsigned long long value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return -1;
        // Checked before multiplying, so value * 16 can never pass the signed maximum:
        // "7fffffffffffffff" (16 digits) is accepted, while a 17th digit is refused here.
        if (value > (static_cast<unsigned long long>(std::numeric_limits<long long>::max()) >> 4))
            return -1;
        value = value * 16 + unsigned(digit);
        if (value > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            return -1;
    }
    // A minus sign is accepted only on zero, so "-0" yields 0 while "-1" fails; "1a" yields 26.
    if (negative && value != 0)
        return -1;
    return static_cast<long long>(value);
}

} // namespace

TqHttpClient::TqHttpClient(TqObject* parent) : TqObject(parent) {}

TqHttpClient::~TqHttpClient() {
    tearDownSocket_();
}

// The signal method emits itself through emitSignal; errorOccurred below works the same way.
void TqHttpClient::finished(const TqByteArray& body) {
    emitSignal(&TqHttpClient::finished, "finished", body);
}

void TqHttpClient::errorOccurred(int code) {
    emitSignal(&TqHttpClient::errorOccurred, "errorOccurred", code);
}

bool TqHttpClient::parseUrl_(const TqString& url, TqString& scheme, TqString& host, std::uint16_t& port,
                             TqString& path) {
    const TqString lower = url.toLower();
    std::size_t skip = 0;
    if (lower.startsWith("http://")) {
        scheme = "http";
        port = 80;
        skip = 7;
    } else if (lower.startsWith("https://")) {
        scheme = "https";
        port = 443;
        skip = 8;
    } else {
        return false;
    }
    const std::string rest = url.toStdString().substr(skip);
    const std::size_t slash = rest.find('/');
    std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
    path = slash == std::string::npos ? TqString("/") : TqString(rest.substr(slash));
    const std::size_t colon = authority.find(':');
    if (colon != std::string::npos) {
        bool ok = false;
        const int value = TqString(authority.substr(colon + 1)).toInt(&ok);
        // A port that is not a whole number from 1 to 65535, such as ":0" or ":http", makes the
        // URL unusable.
        if (!ok || value < 1 || value > 65535)
            return false;
        port = std::uint16_t(value);
        authority = authority.substr(0, colon);
    }
    host = TqString(authority);
    if (path.isEmpty())
        path = "/";
    return !host.isEmpty();
}

bool TqHttpClient::request(Method method, const TqString& url, const TqByteArray& body, const TqString& contentType) {
    TqString scheme;
    TqString host;
    TqString path;
    std::uint16_t port = 0;
    // A line break in the URL or the content type would let it write lines of its own.
    if (holdsLineBreak(url) || holdsLineBreak(contentType) || !parseUrl_(url, scheme, host, port, path)) {
        // Nothing has been torn down yet, so a request already running keeps going.
        errorOccurred(-1);
        return false;
    }
    // The old socket is cut off before the state is cleared, so none of its signals can reach the
    // new request.
    tearDownSocket_();
    resetResponseState_();
    method_ = method;
    scheme_ = scheme.toLower();
    host_ = host;
    path_ = path.isEmpty() ? TqString("/") : path;
    port_ = port;
    tls_ = scheme_ == "https";
    requestBody_ = body;
    contentType_ = contentType;
    head_ = method == Head;
    resetResponseState_();

    TqTcpSocket* socket = nullptr;
    if (tls_) {
        // The peer host name goes to the TLS socket before connecting. sslErrors only logs the
        // first message; it does not end the request by itself.
        auto* ssl = new TqSslSocket(this);
        ssl->setPeerHostName(host_);
        TqObject::connect(ssl, &TqSslSocket::sslErrors, this, [](const TqList<TqString>& errors) {
            if (!errors.isEmpty())
                tqCriticalC("tq.core.io.tqhttpclient") << "[TqHttpClient] TLS error: " << errors.first().toStdString();
        });
        socket = ssl;
    } else {
        socket = new TqTcpSocket(this);
    }
    socket_ = socket;
    TqObject::connect(socket, &TqAbstractSocket::errorOccurred, this, &TqHttpClient::onError_);
    TqObject::connect(socket, &TqAbstractSocket::disconnected, this, &TqHttpClient::onDisconnected_);
    TqObject::connect(socket, &TqIODevice::readyRead, this, &TqHttpClient::onReadyRead_);
    // For TLS the request is written only after the handshake (encrypted), not at the TCP connect.
    if (tls_)
        TqObject::connect(static_cast<TqSslSocket*>(socket), &TqSslSocket::encrypted, this,
                          &TqHttpClient::onConnected_);
    else
        TqObject::connect(socket, &TqAbstractSocket::connected, this, &TqHttpClient::onConnected_);

    // The socket reports a failed start with its own error as well; the request ends once, with -2.
    const LiveGuard guard(this);
    // While starting_ is set, onError_ stores an error in startError_ instead of ending the
    // request from inside connectToHost. The guard ends the method when a slot has deleted the
    // client meanwhile.
    starting_ = true;
    startError_ = 0;
    const bool started = tls_ ? static_cast<TqSslSocket*>(socket)->connectToHostEncrypted(host_, port_)
                              : socket->connectToHost(host_, port_);
    if (guard.gone())
        return false;
    starting_ = false;
    if (socket_ != socket)
        return started; // a slot started something else meanwhile
    if (!started) {
        tearDownSocket_();
        errorOccurred(-2);
        return false;
    }
    // An error recorded during the start ends the request here, once, with the socket's code,
    // after the connect call has returned.
    if (startError_ != 0) {
        const int code = startError_;
        startError_ = 0;
        tearDownSocket_();
        errorOccurred(code);
        return true;
    }
    return true;
}

void TqHttpClient::setHeader(const TqString& name, const TqString& value) {
    if (name.trimmed().isEmpty())
        return;
    if (holdsLineBreak(name) || holdsLineBreak(value)) {
        tqCriticalC("tq.core.io.tqhttpclient") << "[TqHttpClient] header refused (line break): " << name.toStdString();
        return;
    }
    // A later call with the same name replaces the stored value; the headers survive request() and
    // abort().
    requestHeaders_[name] = value;
}

void TqHttpClient::abort() {
    // The connection is aborted at once. resetResponseState_ also clears the completed_* fields,
    // so statusCode() reads 0 afterwards.
    tearDownSocket_(true);
    resetResponseState_();
}

// Header names are compared lower-cased, so a caller's "HOST" or "content-length" replaces the
// default instead of doubling it. Caller headers are written sorted by name, so the same set of
// headers always gives the same text.
TqString TqHttpClient::buildRequest_() const {
    bool hasHost = false, hasConnection = false, hasAccept = false, hasUserAgent = false, hasContentType = false,
         hasContentLength = false;
    for (const auto& [name, value] : requestHeaders_) {
        const TqString lower = name.toLower();
        hasHost = hasHost || lower == "host";
        hasConnection = hasConnection || lower == "connection";
        hasAccept = hasAccept || lower == "accept";
        hasUserAgent = hasUserAgent || lower == "user-agent";
        hasContentType = hasContentType || lower == "content-type";
        hasContentLength = hasContentLength || lower == "content-length";
    }
    std::string text = methodText(method_);
    // Appended piece by piece: a literal plus a string here makes GCC 12 at -O3 warn falsely.
    text += ' ';
    text += path_.toStdString();
    text += " HTTP/1.1\r\n";
    if (!hasHost) {
        text += "Host: ";
        text += host_.toStdString();
        // Example: http on port 8080 gives "Host: h:8080", while https on 443 gives "Host: h";
        // port 0 never gets a suffix.
        const std::uint16_t defaultPort = tls_ ? 443 : 80;
        if (port_ != defaultPort && port_ != 0) {
            text += ':';
            text += std::to_string(port_);
        }
        text += "\r\n";
    }
    std::vector<std::pair<std::string, std::string>> ordered;
    for (const auto& [name, value] : requestHeaders_)
        ordered.emplace_back(name.toStdString(), value.toStdString());
    std::sort(ordered.begin(), ordered.end());
    for (const auto& [name, value] : ordered)
        text += name + ": " + value + "\r\n";
    if (!hasConnection)
        text += "Connection: close\r\n";
    if (!hasAccept)
        text += "Accept: */*\r\n";
    if (!hasUserAgent)
        text += "User-Agent: TqHttpClient/1.0\r\n";
    // POST, PUT and PATCH always carry Content-Type and Content-Length, even with an empty body
    // ("Content-Length: 0"). Other methods carry them only when a body is set. Without a content
    // type the body goes out as application/octet-stream.
    if (method_ == Post || method_ == Put || method_ == Patch || !requestBody_.isEmpty()) {
        if (!hasContentType)
            text += "Content-Type: " +
                    (contentType_.isEmpty() ? std::string("application/octet-stream") : contentType_.toStdString()) +
                    "\r\n";
        if (!hasContentLength)
            text += "Content-Length: " + std::to_string(requestBody_.size()) + "\r\n";
    }
    text += "\r\n";
    // The body follows the blank line as raw bytes; onConnected_ sends the whole text in one
    // write.
    text.append(requestBody_.constData(), requestBody_.size());
    return TqString(std::move(text));
}

void TqHttpClient::onConnected_() {
    if (!socket_)
        return;
    const LiveGuard guard(this);
    // A false return from write ends the request with -3, unless the guard reports that a slot
    // deleted the client during the write.
    const bool sent = socket_->write(buildRequest_());
    if (guard.gone() || sent)
        return;
    failRequest_(-3);
}

// Reads until the socket yields nothing more, then parses once. While draining_ is set, a close or
// error reported from inside read() is only recorded. The bytes read so far are parsed first; the
// close then goes to onDisconnected_ and the error to failRequest_.
void TqHttpClient::onReadyRead_() {
    if (!socket_)
        return;
    const LiveGuard guard(this);
    TqAbstractSocket* socket = socket_;
    draining_ = true;
    for (;;) {
        const TqString chunk = socket->read(0);
        if (guard.gone())
            return;
        if (socket_ != socket) {
            draining_ = false;
            return; // a slot started or ended something else meanwhile
        }
        if (chunk.isEmpty() || errorWhileDraining_ != 0)
            break;
        receiveBuffer_.append(chunk.constData(), chunk.size());
        // Bounded: what cannot be a valid response is not buffered without end.
        if (!headersParsed_ && (long long)receiveBuffer_.size() > kMaxHeaderBytes + kMaxBodyBytes)
            break;
    }
    draining_ = false;
    // When parsing already ended the request, a recorded close or error is not acted on.
    if (!processBuffer_())
        return;
    if (errorWhileDraining_ != 0) {
        const int code = errorWhileDraining_;
        errorWhileDraining_ = 0;
        failRequest_(code);
        return;
    }
    if (closedWhileDraining_) {
        closedWhileDraining_ = false;
        onDisconnected_();
    }
}

// Headers end at the first CR LF CR LF. A block of up to 65536 bytes, terminator included, is
// accepted, and 65537 fails with -6. Without a terminator, the request fails as soon as more than
// 64 KiB is buffered.
bool TqHttpClient::processBuffer_() {
    if (!headersParsed_) {
        const long long end = receiveBuffer_.indexOf(TqByteArray("\r\n\r\n"));
        if (end < 0) {
            if ((long long)receiveBuffer_.size() > kMaxHeaderBytes) {
                failRequest_(-6);
                return false;
            }
            return true;
        }
        if (end + 4 > kMaxHeaderBytes) {
            failRequest_(-6);
            return false;
        }
        headerBlock_ = TqString(receiveBuffer_.constData(), std::size_t(end + 4));
        receiveBuffer_.remove(0, int(end + 4));
        parseHeaders_(headerBlock_);
        headersParsed_ = true;
        // A declared body over 64 MiB fails before any of it is read. Chunked bodies are bounded
        // chunk by chunk instead.
        if (badContentLength_ || (!chunked_ && contentLength_ > kMaxBodyBytes)) {
            failRequest_(-6);
            return false;
        }
        // A HEAD response finishes at its headers whatever Content-Length says, as does
        // Content-Length: 0 even when chunked coding is also announced.
        if (head_ || contentLength_ == 0) {
            if (!finished_)
                finishRequest_();
            return false;
        }
    }
    if (finished_)
        return false;
    // Chunked coding takes precedence over Content-Length when both are present.
    if (chunked_)
        return processChunked_();
    if (contentLength_ >= 0) {
        // Bytes beyond the declared length never become part of the body.
        const long long want = contentLength_ - bodyReceived_;
        const long long take = std::min<long long>((long long)receiveBuffer_.size(), want);
        if (take > 0) {
            body_.append(receiveBuffer_.constData(), std::size_t(take));
            receiveBuffer_.remove(0, int(take));
            bodyReceived_ += take;
        }
        if (bodyReceived_ >= contentLength_) {
            finishRequest_();
            return false;
        }
        return true;
    }
    // With neither a length nor chunked coding, the body runs until the connection closes, and
    // onDisconnected_ turns that close into a finish. The 64 MiB bound is checked before
    // appending.
    if (!receiveBuffer_.isEmpty()) {
        bodyReceived_ += (long long)receiveBuffer_.size();
        if (bodyReceived_ > kMaxBodyBytes) {
            failRequest_(-6);
            return false;
        }
        body_.append(receiveBuffer_);
        receiveBuffer_.clear();
    }
    return true;
}

// The first non-empty line is the status line: "HTTP/1.1 404 Not Found" gives 404 and "Not Found",
// and a code that does not parse gives 0. Later lines split at the first colon, with names trimmed
// and lower-cased and values trimmed. A repeated name keeps its last value, and lines without a
// colon are skipped.
void TqHttpClient::parseHeaders_(const TqString& block) {
    const std::string& text = block.toStdString();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    bool statusSeen = false;
    for (const std::string& line : lines) {
        if (line.empty())
            continue;
        if (!statusSeen) {
            statusSeen = true;
            const std::size_t space = line.find(' ');
            if (space == std::string::npos)
                continue;
            const std::size_t second = line.find(' ', space + 1);
            bool ok = false;
            const int code = TqString(line.substr(space + 1, second == std::string::npos ? std::string::npos
                                                                                          : second - space - 1))
                                 .toInt(&ok);
            status_ = ok ? code : 0;
            if (second != std::string::npos)
                reason_ = TqString(line.substr(second + 1)).trimmed();
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const TqString name = TqString(line.substr(0, colon)).trimmed().toLower();
        const TqString value = TqString(line.substr(colon + 1)).trimmed();
        headers_[name] = value;
        if (name == "content-length") {
            bool ok = false;
            const long long length = value.toLongLong(&ok);
            // For example, "12" gives 12, while "abc" or "-1" give -1, so the body is framed by
            // the close. "-7" sets badContentLength_, which processBuffer_ turns into -6.
            contentLength_ = ok ? length : -1;
            // -1 reads as "none"; any other negative length is no length at all.
            badContentLength_ = ok && length < -1;
        } else if (name == "transfer-encoding") {
            // Any value mentioning "chunked", such as "gzip, chunked", turns chunked framing on; a
            // later header never turns it off.
            if (value.toLower().contains("chunked"))
                chunked_ = true;
        }
    }
}

// chunkRemaining_ of -1 means a size line is awaited; 0 or more means that many data bytes plus CR
// LF are awaited. For "5\r\nhello\r\n0\r\n\r\n", size 5 waits for 7 bytes and appends "hello",
// then size 0 finishes. Trailer lines after the last chunk are never read.
bool TqHttpClient::processChunked_() {
    for (;;) {
        if (chunkRemaining_ >= 0) {
            // Data are taken only once the whole chunk and its CR LF are buffered; a partial chunk
            // waits for the next readyRead.
            if ((long long)receiveBuffer_.size() < chunkRemaining_ + 2)
                return true;
            body_.append(receiveBuffer_.constData(), std::size_t(chunkRemaining_));
            bodyReceived_ += chunkRemaining_;
            const char* after = receiveBuffer_.constData() + chunkRemaining_;
            if (after[0] != '\r' || after[1] != '\n') {
                tqCriticalC("tq.core.io.tqhttpclient") << "[TqHttpClient] missing CRLF after chunk";
                failRequest_(-5);
                return false;
            }
            receiveBuffer_.remove(0, int(chunkRemaining_ + 2));
            chunkRemaining_ = -1;
        }
        const long long lineEnd = receiveBuffer_.indexOf(TqByteArray("\r\n"));
        if (lineEnd < 0) {
            if ((long long)receiveBuffer_.size() > kMaxHeaderBytes) {
                failRequest_(-6);
                return false;
            }
            return true;
        }
        // Chunk extensions after ';' are dropped, so "1a;name=x" gives 26.
        TqString line = TqString(receiveBuffer_.constData(), std::size_t(lineEnd)).trimmed();
        receiveBuffer_.remove(0, int(lineEnd + 2));
        const long long semicolon = line.indexOf(';');
        if (semicolon >= 0)
            line = line.left(int(semicolon)).trimmed();
        const long long size = parseChunkSize(line.toStdString());
        if (size < 0) {
            tqCriticalC("tq.core.io.tqhttpclient") << "[TqHttpClient] invalid chunk size: " << line.toStdString();
            failRequest_(-4);
            return false;
        }
        if (size == 0) {
            if (!finished_)
                finishRequest_();
            return false;
        }
        // Written as a subtraction, so the running total plus the size cannot overflow. With 60
        // MiB received, a 5 MiB chunk fails with -6.
        if (size > kMaxBodyBytes - bodyReceived_) {
            failRequest_(-6);
            return false;
        }
        chunkRemaining_ = size;
    }
}

// The response is copied into the completed_* fields before teardown, so the getters answer inside
// the finished handler. The body is passed as a local copy, since a handler that calls request()
// or abort() clears completedBody_ while the signal is still running.
void TqHttpClient::finishRequest_() {
    finished_ = true;
    completedStatus_ = status_;
    completedReason_ = reason_;
    completedHeaderBlock_ = headerBlock_;
    completedHeaders_ = headers_;
    completedBody_ = body_;
    tearDownSocket_();
    const TqByteArray body = completedBody_;
    finished(body);
}

// Tearing down first lets the handler start another request or delete the client. The completed_*
// fields are not filled on failure.
void TqHttpClient::failRequest_(int code) {
    tearDownSocket_();
    errorOccurred(code);
}

void TqHttpClient::onDisconnected_() {
    if (!socket_)
        return;
    // A close reported from inside a read is left to the draining loop, which calls back here once
    // its bytes are parsed.
    if (draining_) {
        closedWhileDraining_ = true;
        return;
    }
    // Bytes that came with the close are worked through first.
    if (!finished_ && !processBuffer_())
        return;
    if (finished_)
        return;
    // Only a response with neither Content-Length nor chunked coding is complete at close. A cut
    // length-framed or chunked body, or a close before the headers, fails with -8.
    if (headersParsed_ && !chunked_ && contentLength_ < 0) {
        finishRequest_();
        return;
    }
    failRequest_(-8);
}

void TqHttpClient::onError_(int code) {
    // The order matters: during the start, the error is left for request(); during a drain, it is
    // left for onReadyRead_.
    if (starting_) {
        startError_ = code;
        return;
    }
    if (draining_) {
        errorWhileDraining_ = code;
        return;
    }
    // A TLS peer that ends without close-notify is reported as an error while decrypted bytes may
    // still wait in the socket: they can complete the response, which then wins.
    if (socket_ && !finished_) {
        const LiveGuard guard(this);
        TqAbstractSocket* socket = socket_;
        draining_ = true;
        // At most 1024 reads, so a socket that keeps yielding data cannot hold this handler
        // without end.
        for (int i = 0; i < 1024; ++i) {
            const TqString chunk = socket->read(0);
            if (guard.gone())
                return;
            if (socket_ != socket || chunk.isEmpty())
                break;
            receiveBuffer_.append(chunk.constData(), chunk.size());
        }
        draining_ = false;
        // Errors reported by reads in this loop are dropped. If the buffered bytes do not complete
        // the response, the code passed in ends the request.
        errorWhileDraining_ = 0;
        if (socket_ == socket && !processBuffer_())
            return;
    }
    failRequest_(code);
}

// Clears the completed_* fields as well as the working state, so the getters read 0 and empty
// until the next finish.
void TqHttpClient::resetResponseState_() {
    receiveBuffer_ = TqByteArray();
    body_ = TqByteArray();
    headerBlock_ = TqString();
    headers_ = TqMap<TqString, TqString>();
    headersParsed_ = false;
    finished_ = false;
    contentLength_ = -1;
    bodyReceived_ = 0;
    chunked_ = false;
    chunkRemaining_ = -1;
    status_ = 0;
    reason_ = TqString();
    badContentLength_ = false;
    closedWhileDraining_ = false;
    errorWhileDraining_ = 0;
    completedStatus_ = 0;
    completedReason_ = TqString();
    completedBody_ = TqByteArray();
    completedHeaderBlock_ = TqString();
    completedHeaders_ = TqMap<TqString, TqString>();
}

// socket_ is cleared and every slot cut before the socket goes away, so no later signal from it
// can reach the client. deleteLater defers the deletion past a signal that may still be running on
// that socket.
void TqHttpClient::tearDownSocket_(bool abortive) {
    if (!socket_)
        return;
    TqAbstractSocket* socket = socket_;
    socket_ = nullptr;
    socket->disconnectAllSlots();
    if (abortive)
        socket->abort();
    socket->deleteLater();
}
