#pragma once

#include <cstddef>
#include <cstdint>

#include "core/http/tqhttplimits.h"
#include "core/http/tqhttprequest.h"
#include "core/types/tqbytearray.h"
#include "core/types/tqlist.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

// Parses a multipart/form-data body while it arrives (same framing as tqHttpParseMultipartFormData):
// file parts go straight to temporary files, other parts stay in memory up to maxMultipartFieldBytes.
// It never holds more than one part's header block and the tail that may begin a delimiter.
//
// Temporary files are named "multipart_" + this object's address + "_" + a counter + ".part" in the
// temporary directory. The counter keeps counting across the bodies one parser sees, and files are
// created exclusively (a name in use is skipped, never truncated), so the files of an earlier request
// that someone still holds are never overwritten.
//
// Finished parts handed out with takeParts() belong to the caller together with their files. Files of
// parts still held here are deleted by discardFiles() and by the destructor; reset() leaves them.
// Used by one thread; no locks.
class TqHttpMultipartStreamParser {
public:
    enum State { Preamble = 0, PartHeaders = 1, PartData = 2, Done = 3, Failed = 4 };

    TqHttpMultipartStreamParser() = default;
    ~TqHttpMultipartStreamParser();
    TqHttpMultipartStreamParser(const TqHttpMultipartStreamParser&) = delete;
    TqHttpMultipartStreamParser& operator=(const TqHttpMultipartStreamParser&) = delete;

    // Prepares for one body: resets, then takes the limits, the boundary (without the leading dashes)
    // and the directory of the temporary files, which must exist.
    void begin(const TqHttpLimits& limits, const TqString& boundary, const TqString& tempDirectory);
    // Appends body bytes to the input; process_ consumes them. Bytes after the closing boundary are
    // dropped.
    void append(const char* data, std::size_t size);
    // Consumes what it can of the input. False when the body is invalid, with the reason; a failed
    // parser stays failed ("Malformed multipart body").
    bool process_(TqString& error);

    State state() const { return state_; }
    // A part has been opened and not finished.
    bool inPart() const { return inPart_; }
    const TqList<TqHttpRequest::MultipartPart>& parts() const { return parts_; }
    const TqMap<TqString, TqString>& formFields() const { return formFields_; }
    // Hands the finished parts (and the ownership of their files) and the form fields to the caller.
    TqList<TqHttpRequest::MultipartPart> takeParts();
    TqMap<TqString, TqString> takeFormFields();
    // Deletes the temporary files of the part in progress and of the finished parts still held here.
    void discardFiles();
    // Back to the state of a new parser (the file counter keeps counting); closes the temporary file
    // of the part in progress without deleting it.
    void reset();

private:
    bool consumePartHeaders_(bool& progressed, TqString& error);
    bool consumePartData_(bool& progressed, TqString& error);
    bool appendCurrentData_(const char* data, std::size_t size, TqString& error);
    bool finalizeCurrentPart_(TqString& error);
    TqString makeTempFilePath_();
    bool openTempFile_();
    void closeCurrentFile_();
    void consume_(std::size_t n);
    bool fail_(TqString& error, const char* text);

    State state_ = Preamble;
    TqHttpLimits limits_;
    TqString tempDirectory_;
    TqByteArray boundaryLine_;
    TqByteArray delimiter_;
    TqByteArray buffer_;
    TqList<TqHttpRequest::MultipartPart> parts_;
    TqMap<TqString, TqString> formFields_;
    TqHttpRequest::MultipartPart current_;
    std::uint64_t currentBytes_ = 0;
    bool inPart_ = false;
    bool atBodyStart_ = true;
    // Bytes at the front of the input already searched for the end of a header block.
    std::size_t headerScanned_ = 0;
    std::uint64_t fileCounter_ = 0;
    // Descriptor of the open temporary file of the current part, or -1.
    int file_ = -1;
};
