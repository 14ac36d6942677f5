/*
 * Base I/O device whose default open, read, write and isOpen report failure or nothing; subclasses
 * override them. Teardown drops the dispatcher registration and the inotify watch and descriptor.
 */
#include "core/iodevice/tqiodevice.h"

#include "core/loop/tqcoreapplication.h"

#include <sys/inotify.h>
#include <unistd.h>

TqIODevice::TqIODevice(TqObject* parent) : TqObject(parent) {}

TqIODevice::~TqIODevice() {
    releaseWatches_();
}

bool TqIODevice::open(int) {
    return false;
}

void TqIODevice::close() {}

TqString TqIODevice::read(long) {
    return TqString();
}

bool TqIODevice::write(const TqString&) {
    return false;
}

// Converts to text, so a subclass overriding only the string write handles both.
bool TqIODevice::write(const TqByteArray& data) {
    return write(TqString(data));
}

bool TqIODevice::isOpen() const {
    return false;
}

void TqIODevice::readyRead() {
    emitSignal(&TqIODevice::readyRead, "readyRead");
}

// Removes the watch before closing its descriptor; resetting each field makes repeated calls do
// nothing.
void TqIODevice::releaseWatches_() {
    if (dispatcherToken_ != 0) {
        if (TqCoreApplication* app = TqCoreApplication::instance(false))
            app->ioDispatcher().remove(dispatcherToken_);
        dispatcherToken_ = 0;
    }
    if (inotifyWatch_ >= 0 && inotifyFd_ >= 0) {
        ::inotify_rm_watch(inotifyFd_, inotifyWatch_);
        inotifyWatch_ = -1;
    }
    if (inotifyFd_ >= 0) {
        ::close(inotifyFd_);
        inotifyFd_ = -1;
    }
}
