#pragma once

#include <utility>

#include "core/types/tqstring.h"

// Result of a database operation: a code and, on failure, a text for people. Plain copyable value.
struct TqDbStatus {
    enum Code : int {
        Ok = 0,
        InvalidArgument = 4, // the request itself is invalid
        Closing = 5,         // the database is closing
        IoError = 6,         // a file operation failed; the message is the file layer's text
        Corruption = 7,      // a table file failed validation
    };

    int code = Ok;
    TqString message;

    static TqDbStatus success() { return TqDbStatus(); }
    static TqDbStatus make(int code, TqString message) {
        TqDbStatus status;
        status.code = code;
        status.message = std::move(message);
        return status;
    }

    bool ok() const { return code == Ok; }
};
