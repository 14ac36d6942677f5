#pragma once

#include "core/iodevice/tqiodevice.h"

#include <cstdint>

// The framework's file device: one file opened for reading, writing (truncating) or appending, as
// text or binary (the same on this platform). It reads the rest of the file in one call or in chunks
// of a given size, writes text or bytes straight to the file, and names the directory of its path.
// Misuse (no path, a bad mode, reading or writing against the opened mode) is logged at error level
// in "tq.core.io.tqfile" and the operation is still attempted, failing where the file refuses it.
//
// Alongside being open the file keeps stream-like state: `failed` (an open that did not take, a
// failed close) and `bad` (a refused read or write). Reads and writes report failure while either is
// set; the next open that succeeds clears them. The recorded mode follows the last open that opened
// the file and is kept by close(). The descriptor is close-on-exec. One thread at a time; never
// emits readyRead.
class TqFile : public TqIODevice {
public:
    enum OpenMode : int { Read = 0, Write = 1, Append = 2 };

    explicit TqFile(const TqString& path, TqObject* parent = nullptr);
    ~TqFile() override;

    TQ_OBJECT_CLASS_NAMES(TqFile, TqIODevice)

    // True when this call opened the file. Over an already open file it returns false and changes
    // nothing: the open file keeps its mode, position and state (close it first to open it anew).
    // A mode other than Read, Write and Append changes nothing and returns false.
    bool open(OpenMode mode);
    bool openBinary(OpenMode mode);
    using TqIODevice::open;

    bool isOpen() const override;
    // Everything from the current position to the end; the empty text when nothing can be read or
    // the file is failed.
    TqString readAll();
    // Up to maxSize bytes from the current position, fewer only at the end of the file; empty at the
    // end, on a read error, for a file that is not open for reading or is failed, and for maxSize <= 0.
    TqByteArray readChunk(std::int64_t maxSize);
    // Moves the position to `offset` bytes from the start (it may lie past the end). False when the
    // file is not open or the position cannot be set.
    bool seek(std::int64_t offset);
    // Every byte, zero bytes included. True when the file reports no failure afterwards; an empty
    // text still checks the state, an empty byte array returns the state at once.
    bool write(const TqString& data) override;
    bool write(const TqByteArray& data) override;
    void close() override;

    // The path's directory part with backslashes turned into "/": the text before the last "/"
    // (empty when it is the first character or there is none).
    TqString getDirectory() const;
    const TqString& path() const { return path_; }
    OpenMode openMode() const { return mode_; }

private:
    bool openWith_(OpenMode mode, bool binary);
    bool goodForIo_() const { return fd_ >= 0 && !failed_ && !bad_; }
    bool stateGood_() const { return !failed_ && !bad_ && !atEnd_; }
    bool writeBytes_(const char* data, std::size_t size);

    int fd_ = -1;
    OpenMode mode_ = Read;
    bool failed_ = false;
    bool bad_ = false;
    bool atEnd_ = false;
};
