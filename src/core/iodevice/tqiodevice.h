#pragma once

#include "core/object/tqobject.h"
#include "core/types/tqbytearray.h"
#include "core/types/tqstring.h"

// The base of the framework's byte-stream devices: files, child processes and sockets. It fixes the
// virtual operations through which a device is opened, closed, read, written and asked whether it is
// open, and the readyRead() signal by which it announces new input. Its own implementations are inert
// (false, nothing, the empty text); each device overrides the ones it supports, and sockets append
// further virtual operations after these.
//
// A device may hold an I/O-dispatcher watch and an inotify watch on its path; the base owns their
// release: the destructor (and TqFile::close) removes the dispatcher watch from the calling thread's
// core application and closes the inotify descriptors. A device that overrides one write() form
// should bring the other into scope (`using TqIODevice::write;`): the byte-array form converts to
// text and calls the virtual text form.
class TqIODevice : public TqObject {
public:
    explicit TqIODevice(TqObject* parent = nullptr);
    ~TqIODevice() override;

    TQ_OBJECT_CLASS_NAMES(TqIODevice, TqObject)

    virtual bool open(int mode);
    virtual void close();
    // At most maxSize bytes of pending input.
    virtual TqString read(long maxSize);
    virtual bool write(const TqString& data);
    // Every byte of `data` (zero bytes included; a null array is the empty text) through the text form.
    virtual bool write(const TqByteArray& data);
    virtual bool isOpen() const;

    // Signal: new input is available.
    void readyRead();

protected:
    // Adopts a dispatcher watch (token of TqIoDispatcher::watchFd) or an inotify descriptor and
    // watch; the device releases them when it is closed or destroyed.
    void setDispatcherRegistration_(unsigned long token) { dispatcherToken_ = token; }
    unsigned long dispatcherRegistration_() const { return dispatcherToken_; }
    void setInotifyWatch_(int inotifyFd, int watchDescriptor) {
        inotifyFd_ = inotifyFd;
        inotifyWatch_ = watchDescriptor;
    }
    // Removes the dispatcher watch from the calling thread's core application (if it has one) and
    // closes the inotify watch and descriptor. Makes no system call when nothing is held.
    void releaseWatches_();

    TqString path_;
    bool watching_ = false;

private:
    unsigned long dispatcherToken_ = 0;
    int inotifyFd_ = -1;
    int inotifyWatch_ = -1;
};
