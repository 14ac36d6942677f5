#pragma once

#include <string>

#include "core/types/tqjsonarray.h"
#include "core/types/tqjsonobject.h"
#include "core/types/tqjsonvalue.h"
#include "core/types/tqstring.h"

// A JSON document: one root value (Null when default-constructed), its reader and its writer.
//
// The reader accepts strict JSON plus a leading UTF-8 byte-order mark, a comma before a closing
// bracket, repeated keys (the last wins), vertical tab and form feed as whitespace, and quoted
// scalars: a string value spelling true, false, null or a plain number is read as that value, unless
// the caller asks for PlainStrings, which keeps every string value as the text sent. It stops at the
// first error and reports it as "<message> (index N) near \"<excerpt>\"". It keeps no state between
// calls and runs in constant stack space; input nested deeper than kMaxDepth levels is refused.
//
// The writer gives canonical text: members in key order and one text form per number, so two
// documents compare equal exactly when their compact texts are equal.
//
// A non-empty key switches on per-value encryption (writer) and decryption (reader) of scalar values
// with TqString::encryptAES / decryptAES; object keys, null and the structure stay plain. Text written
// so is no longer JSON and is meant only for this reader with the same key.
//
// No locks: one thread at a time uses a given document; parses on different threads are independent.
class TqJsonDocument {
public:
    enum JsonFormat { Compact = 0, Indented = 1 };
    // How the reader takes a string value whose text spells true, false, null or a plain number:
    // as that scalar (the default), or as the text it is. Text from clients that is stored, written
    // to files or passed to programs is read with PlainStrings, so it arrives as it was sent.
    enum StringValues { QuotedScalars = 0, PlainStrings = 1 };

    // Deepest nesting of objects and arrays the reader accepts.
    static constexpr int kMaxDepth = 512;

    TqJsonDocument() = default;
    explicit TqJsonDocument(const TqJsonObject& object) : root_(object) {}
    explicit TqJsonDocument(const TqJsonArray& array) : root_(array) {}
    explicit TqJsonDocument(const TqJsonValue& root) : root_(root) {}

    const TqJsonValue& root() const { return root_; }
    TqJsonValue& root() { return root_; }

    // Reads the text into the root. Returns false with one error text on failure: after a parse error
    // the root is Null; when only the check for trailing non-whitespace fails, the error is exactly
    // "Unexpected characters at the end of JSON." and the root keeps the value read.
    bool loadFromJson(const TqString& json, TqString& error, const TqString& key = TqString(),
                      StringValues strings = QuotedScalars);
    // A new document read from the text; any error, trailing characters included, gives a Null root.
    static TqJsonDocument fromJson(const std::string& json, const TqString& key = TqString());

    // The text of the root; Indented puts every member and element on a line of its own, indented by
    // two spaces per level, every other format is compact. No line break at the end.
    TqString toJson(JsonFormat format = Compact, const TqString& key = TqString()) const;
    // Appends the text of value at nesting depth level to output (never clears it).
    void generateJson(const TqJsonValue& value, TqString& output, bool pretty, int level, const TqString& key) const;

    // The value at a "/"-separated key path ("\" counts as "/"), created as it is walked: nodes on the
    // way that are not objects become empty objects, missing members are added as empty objects. An
    // empty path gives the root. Never fails. The walk always creates; `create` is accepted for callers
    // that pass it and changes nothing.
    TqJsonValue& find(const TqString& path, bool create = true);

    // A copy of the root object or array; a root of another kind gives an empty one and a critical
    // record "Root is not a JSON object." / "Root is not a JSON array." in "tq.core.types.tqjsondocument".
    TqJsonObject object() const;
    TqJsonArray array() const;

    // Compares the compact texts of the two roots.
    friend bool operator==(const TqJsonDocument& a, const TqJsonDocument& b);

    // The reader's steps, reachable for callers that parse inline. `index` is a byte offset that only
    // moves forward; `error` stays empty while the parse is sound and holds the first report after.
    //
    // Reads the value that begins at index (after whitespace) and leaves index just past it; Null on error.
    TqJsonValue parseJson(const TqString& json, unsigned long& index, const TqString& key, TqString& error,
                          StringValues strings = QuotedScalars) const;
    // Decodes the string literal whose opening quote is at index; leaves index past the closing quote.
    // On failure returns "" with the report in error.
    TqString parseString(const TqString& json, unsigned long& index, TqString& error) const;
    // Reads four hex digits at index and advances past them; on failure reports, returns 0 and leaves index.
    unsigned int parseUnicodeEscapeSequence(const TqString& json, unsigned long& index, TqString& error) const;
    // Fills an empty error with "<message> (index N) near \"<up to 20 bytes either side>\"".
    void reportError(TqString& error, const TqString& json, unsigned long position, const std::string& message) const;

private:
    TqJsonValue root_;
};
