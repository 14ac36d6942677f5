/*
 * Gives the abstract socket its default behaviour: it counts as open only while Connected, abort
 * is a plain close, and half-close and pending-write support answer no.
 */
#include "core/net/tqabstractsocket.h"

TqAbstractSocket::TqAbstractSocket(TqObject* parent) : TqIODevice(parent) {}

TqAbstractSocket::~TqAbstractSocket() = default;

bool TqAbstractSocket::isOpen() const {
    return state_ == SocketConnected;
}

void TqAbstractSocket::abort() {
    close();
}

bool TqAbstractSocket::isRemoteClosed() const {
    return false;
}

bool TqAbstractSocket::hasPendingWrites() const {
    return false;
}

bool TqAbstractSocket::shutdownWrite() {
    return false;
}

// Each signal passes its own member pointer and name to emitSignal, along with an argument such as
// the error code.
void TqAbstractSocket::connected() {
    emitSignal(&TqAbstractSocket::connected, "connected");
}

void TqAbstractSocket::disconnected() {
    emitSignal(&TqAbstractSocket::disconnected, "disconnected");
}

void TqAbstractSocket::writeFinished() {
    emitSignal(&TqAbstractSocket::writeFinished, "writeFinished");
}

void TqAbstractSocket::errorOccurred(int code) {
    emitSignal(&TqAbstractSocket::errorOccurred, "errorOccurred", code);
}
