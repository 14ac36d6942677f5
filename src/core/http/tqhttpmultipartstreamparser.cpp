/*
 * Parses a multipart/form-data body while it arrives. begin sets the boundary and limits, append
 * buffers bytes, and process_ runs the Preamble, PartHeaders, PartData, Done and Failed states
 * over the buffer as far as the bytes allow. Text parts are kept in memory up to
 * maxMultipartFieldBytes. File parts are written to newly created temporary files, and each part
 * carries its file's path. takeParts and takeFormFields hand over the finished results.
 * discardFiles, which the destructor also calls, removes the files of parts not yet taken.
 */
#include "core/http/tqhttpmultipartstreamparser.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "core/http/tqhttpfs_p.h"
#include "core/http/tqhttpmultipart.h"

namespace {

std::string_view viewOf(const TqByteArray& b) { return std::string_view(b.constData(), b.size()); }

// Attempts to find a free temporary file name before giving up.
constexpr int kTempNameAttempts = 64;

} // namespace

TqHttpMultipartStreamParser::~TqHttpMultipartStreamParser() {
    // Files go first, while parts_ still lists their paths, because reset clears that list.
    discardFiles();
    reset();
}

void TqHttpMultipartStreamParser::begin(const TqHttpLimits& limits, const TqString& boundary,
                                        const TqString& tempDirectory) {
    // Clears any earlier body so one parser can be reused; a file still open is closed but not
    // removed.
    reset();
    limits_ = limits;
    boundaryLine_ = TqByteArray("--" + boundary.toStdString());
    // The delimiter includes the CR LF before the boundary, so that CR LF never ends up in part
    // content.
    delimiter_ = TqByteArray("\r\n--" + boundary.toStdString());
    tempDirectory_ = tempDirectory;
}

void TqHttpMultipartStreamParser::append(const char* data, std::size_t size) {
    // Once Done, any further bytes are dropped.
    if (state_ == Done || size == 0)
        return;
    buffer_.append(data, size);
}

TqList<TqHttpRequest::MultipartPart> TqHttpMultipartStreamParser::takeParts() {
    // Moved out and cleared, so these parts and their files now belong to the caller and
    // discardFiles no longer removes them.
    TqList<TqHttpRequest::MultipartPart> out = std::move(parts_);
    parts_.clear();
    return out;
}

TqMap<TqString, TqString> TqHttpMultipartStreamParser::takeFormFields() {
    TqMap<TqString, TqString> out = std::move(formFields_);
    formFields_.clear();
    return out;
}

void TqHttpMultipartStreamParser::discardFiles() {
    closeCurrentFile_();
    // The current part's file exists only while inside a part, and its path is cleared once the
    // file is removed.
    if (inPart_ && current_.storedInFile)
        tqhttp_detail::removeFile(current_.tempFilePath);
    for (const auto& part : parts_)
        if (part.storedInFile)
            tqhttp_detail::removeFile(part.tempFilePath);
    if (inPart_ && current_.storedInFile)
        current_.tempFilePath.clear();
    parts_.clear();
}

void TqHttpMultipartStreamParser::reset() {
    closeCurrentFile_();
    buffer_.clear();
    boundaryLine_.clear();
    delimiter_.clear();
    parts_.clear();
    formFields_.clear();
    current_ = TqHttpRequest::MultipartPart();
    limits_ = TqHttpLimits();
    tempDirectory_.clear();
    state_ = Preamble;
    currentBytes_ = 0;
    inPart_ = false;
    atBodyStart_ = true;
    headerScanned_ = 0;
}

bool TqHttpMultipartStreamParser::process_(TqString& error) {
    bool progressed = true;
    // Loops while a state makes progress, so one call handles as many parts as the buffer holds.
    // Each state returns early when it needs more bytes.
    while (progressed) {
        progressed = false;
        switch (state_) {
        case Failed:
            error = "Malformed multipart body";
            return false;
        case Done:
            buffer_.clear();
            return true;
        case Preamble: {
            if (atBodyStart_) {
                // Two bytes are awaited before deciding on a leading CR LF, so a CR LF split
                // across appends is still found.
                if (buffer_.size() < 2)
                    return true;
                if (buffer_.startsWith(TqByteArray("\r\n")))
                    consume_(2);
                atBodyStart_ = false;
            }
            // The boundary line plus two bytes: "--" closes an empty body and CR LF starts the
            // first part. Boundary "ab" needs 6 bytes.
            const std::size_t need = boundaryLine_.size() + 2;
            if (buffer_.size() < need)
                return true;
            if (!buffer_.startsWith(boundaryLine_))
                return fail_(error, "Malformed multipart boundary");
            const char* after = buffer_.constData() + boundaryLine_.size();
            if (after[0] == '-' && after[1] == '-') {
                consume_(need);
                state_ = Done;
                buffer_.clear();
                return true;
            }
            if (after[0] != '\r' || after[1] != '\n')
                return fail_(error, "Malformed multipart boundary delimiter");
            consume_(need);
            state_ = PartHeaders;
            progressed = true;
            break;
        }
        case PartHeaders:
            if (!consumePartHeaders_(progressed, error))
                return false;
            break;
        case PartData:
            if (!consumePartData_(progressed, error))
                return false;
            break;
        }
    }
    return true;
}

bool TqHttpMultipartStreamParser::consumePartHeaders_(bool& progressed, TqString& error) {
    const std::string_view input = viewOf(buffer_);
    // The scan resumes three bytes before where the last one stopped, so a blank-line terminator
    // split across appends is found without scanning the buffer again.
    const std::size_t from = headerScanned_ > 3 ? headerScanned_ - 3 : 0;
    const std::size_t end = input.find("\r\n\r\n", from);
    if (end == std::string_view::npos) {
        headerScanned_ = input.size();
        // The 4 extra bytes allow for the terminator. Beyond that, any block that ends later would
        // already be over the limit.
        if (buffer_.size() > limits_.maxMultipartHeaderBytes + 4)
            return fail_(error, "Multipart part headers too large");
        return true;
    }
    TqMap<TqString, TqString> headers;
    TqString reason;
    if (!tqHttpParseMultipartHeaders_(buffer_.slice(0, end), limits_, headers, reason))
        return fail_(error, reason.c_str());
    consume_(end + 4);
    TqHttpRequest::MultipartPart part;
    if (!tqHttpMakeMultipartPart_(headers, part, reason))
        return fail_(error, reason.c_str());
    current_ = std::move(part);
    currentBytes_ = 0;
    inPart_ = true;
    // A file part gets its temporary file before any of its content arrives.
    if (current_.isFile) {
        current_.storedInFile = true;
        if (!openTempFile_())
            return fail_(error, "Unable to open multipart temp file");
    }
    state_ = PartData;
    progressed = true;
    return true;
}

bool TqHttpMultipartStreamParser::consumePartData_(bool& progressed, TqString& error) {
    const std::string_view input = viewOf(buffer_);
    const std::size_t at = input.find(viewOf(delimiter_));
    if (at == std::string_view::npos) {
        // Everything but a tail that may be the start of a delimiter is content.
        const std::size_t keep = delimiter_.size() - 1;
        if (input.size() > keep) {
            const std::size_t n = input.size() - keep;
            if (!appendCurrentData_(input.data(), n, error)) {
                state_ = Failed;
                return false;
            }
            consume_(n);
            progressed = true;
        }
        return true;
    }
    // Content before a found delimiter is flushed first, and the next pass then sees the delimiter
    // at position 0.
    if (at > 0) {
        if (!appendCurrentData_(input.data(), at, error)) {
            state_ = Failed;
            return false;
        }
        consume_(at);
        progressed = true;
        return true;
    }
    // The two bytes after the delimiter choose between "--" (last part) and CR LF (another part).
    if (input.size() < delimiter_.size() + 2)
        return true;
    const char* after = input.data() + delimiter_.size();
    if (after[0] == '-' && after[1] == '-') {
        consume_(delimiter_.size() + 2);
        if (!finalizeCurrentPart_(error)) {
            state_ = Failed;
            return false;
        }
        state_ = Done;
        buffer_.clear();
        return true;
    }
    if (after[0] != '\r' || after[1] != '\n')
        return fail_(error, "Malformed multipart boundary delimiter");
    consume_(delimiter_.size() + 2);
    if (!finalizeCurrentPart_(error)) {
        state_ = Failed;
        return false;
    }
    state_ = PartHeaders;
    progressed = true;
    return true;
}

bool TqHttpMultipartStreamParser::appendCurrentData_(const char* data, std::size_t size, TqString& error) {
    if (size == 0)
        return true;
    if (!inPart_) {
        error = "Multipart state mismatch";
        return false;
    }
    if (current_.storedInFile) {
        if (file_ < 0) {
            error = "Multipart file stream not open";
            return false;
        }
        if (!tqhttp_detail::writeAll(file_, data, size)) {
            error = "Unable to write multipart file data";
            return false;
        }
    } else {
        // Only in-memory fields are bounded; file content has no size check here.
        if (current_.data.size() + size > limits_.maxMultipartFieldBytes) {
            error = "Multipart form field too large";
            return false;
        }
        current_.data.append(data, size);
    }
    currentBytes_ += size;
    current_.size += size;
    return true;
}

bool TqHttpMultipartStreamParser::finalizeCurrentPart_(TqString& error) {
    if (!inPart_) {
        error = "Multipart state mismatch";
        return false;
    }
    closeCurrentFile_();
    // The count is checked after the part's content has been read; on failure the part stays in
    // current_ with inPart_ set, so discardFiles can still find its file.
    if (parts_.size() >= limits_.maxMultipartParts) {
        error = "Too many multipart parts";
        return false;
    }
    if (!current_.isFile && !current_.name.empty())
        formFields_.insert(current_.name, TqString(current_.data));
    parts_.append(std::move(current_));
    current_ = TqHttpRequest::MultipartPart();
    currentBytes_ = 0;
    inPart_ = false;
    return true;
}

TqString TqHttpMultipartStreamParser::makeTempFilePath_() {
    TqString dir = tqhttp_detail::normalizeSeparators(tempDirectory_);
    if (!dir.endsWith("/"))
        dir += "/";
    // The object's address and a running counter form the name. The counter moves on with every
    // attempt, so a clash leads to a new name.
    const long long id = static_cast<long long>(reinterpret_cast<std::intptr_t>(this));
    TqString path = dir + "multipart_" + TqString::number(id) + "_" +
                    TqString::number(static_cast<unsigned long long>(fileCounter_++)) + ".part";
    return tqhttp_detail::absolutePath(path);
}

bool TqHttpMultipartStreamParser::openTempFile_() {
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        current_.tempFilePath = makeTempFilePath_();
        file_ = tqhttp_detail::createExclusive(current_.tempFilePath);
        if (file_ >= 0)
            return true;
        // Only a name clash is retried, up to kTempNameAttempts times; any other error stops at
        // once.
        if (errno != EEXIST)
            break;
    }
    // Nothing of ours is at that name: keep the failure handling away from someone else's file.
    current_.tempFilePath.clear();
    return false;
}

void TqHttpMultipartStreamParser::closeCurrentFile_() { tqhttp_detail::closeFile(file_); }

void TqHttpMultipartStreamParser::consume_(std::size_t n) {
    // Any consumption makes the next header scan start again from the buffer's new beginning.
    headerScanned_ = 0;
    while (n > 0) {
        // remove takes an int count, so larger amounts are removed in steps of at most INT_MAX.
        const std::size_t step = n > static_cast<std::size_t>(INT_MAX) ? static_cast<std::size_t>(INT_MAX) : n;
        buffer_.remove(0, static_cast<int>(step));
        n -= step;
    }
}

// Failed stays set, so every later process_ call reports the general malformed-body error.
bool TqHttpMultipartStreamParser::fail_(TqString& error, const char* text) {
    error = text;
    state_ = Failed;
    return false;
}
