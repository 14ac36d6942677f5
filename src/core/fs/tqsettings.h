#pragma once

#include "core/types/tqany.h"
#include "core/types/tqjsondocument.h"
#include "core/types/tqjsonvalue.h"
#include "core/types/tqlist.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

#include <sys/types.h>

// Small persistent values of one application: one JSON file per organisation and application,
// "settings.json" in <config location>/<organisation>/<application>. Values are addressed by
// "/"-separated keys, optionally below a stack of groups, held in memory as a sorted map from the
// full key to a JSON value, and written back as one nested compact JSON object.
//
// The file is loaded once, by the constructor; changes stay in memory until saveToDisk(), sync() or
// the destructor (which saves only unsaved changes). A save replaces the whole file in one step (new
// file, sync, rename, directory sync): after a crash the file holds the old or the new values, never
// a torn mixture. A failed save leaves the file as it was and the changes unsaved. A settings file
// that is a symbolic link is replaced at the place it points to; the link stays.
//
// A file that exists but cannot be read or parsed loads as no values and is logged. Its content is
// never silently replaced by those empty values: a file that did not parse is kept beside the new one
// as "settings.json.corrupt" (".corrupt.1", ... when that name is taken) by the next save, and a file
// that could not be read is not overwritten at all (saves fail until it is readable).
//
// Values come back by kind: null as an empty TqAny, bool, every number as double, text as TqString,
// objects and arrays as TqJsonObject / TqJsonArray. Integers of every width (int, long, long long,
// the unsigned ones) are stored as JSON integers; unsigned values above the signed 64-bit range as
// their decimal text. Other types go through the TqAny conversions (to TqJsonValue, else to text);
// a type with none is stored as null.
//
// No lock: an object belongs to the thread that uses it. Objects for the same file (in one process
// or several) do not see each other's changes; the last save wins.
class TqSettings {
public:
    TqSettings(const TqString& organisation, const TqString& application);
    ~TqSettings();
    TqSettings(const TqSettings&) = delete;
    TqSettings& operator=(const TqSettings&) = delete;

    // A copy of defaultValue for an empty key or a key that is not stored.
    TqAny value(const TqString& key, const TqAny& defaultValue = TqAny()) const;
    // Nothing for an empty key; marks the settings changed even when the value is the same.
    void setValue(const TqString& key, const TqAny& value);
    // Removes the key and every key below it ("a" takes "a/b", not "ab").
    void remove(const TqString& key);
    bool contains(const TqString& key) const;
    // Pushes the trimmed prefix when it is not empty.
    void beginGroup(const TqString& prefix);
    void endGroup();

    // saveToDisk() when there are unsaved changes; true when nothing remains unsaved.
    bool sync();
    // Writes every value; false (logged) when the file could not be replaced, the changes then stay
    // unsaved and the file keeps its previous content.
    bool saveToDisk();
    // Discards the values in memory and reads the file again; false (logged) when a file exists but
    // cannot be read or parsed. A missing file is no values and true.
    bool loadFromDisk();

    const TqString& fileName() const { return filePath_; }
    bool isDirty() const { return dirty_; }
    // True when the last load met a file it could not read or parse (until a save replaces it).
    bool loadFailed() const { return loadState_ != LoadState_::Clean; }

    // Exposed helpers of the path rules, also used by tests.
    static TqString parentDirectory(const TqString& path);
    static TqString sanitizeName(const TqString& name);
    static TqString joinPath(const TqString& a, const TqString& b);

private:
    // What the last load found on disk, which decides how the next save may treat the file there.
    enum class LoadState_ { Clean, Unreadable, Unparsable };

    TqString canonicalKey(const TqString& key) const;
    static void ensureDirectory(const TqString& path);
    static void flattenJson(const TqString& prefix, const TqJsonValue& value, TqMap<TqString, TqJsonValue>& map);
    static void buildJsonTree(const TqString& key, const TqJsonValue& value, TqJsonDocument& tree);
    static TqAny jsonToAny(const TqJsonValue& value);
    static TqJsonValue anyToJson_(const TqAny& value);
    // Keeps the unparsable file `name` in `directory` (open as dirFd) that the last load found under a
    // ".corrupt" name; true when it is kept or is no longer that file.
    bool keepUnparsableFile_(int dirFd, const TqString& directory, const TqString& name);

    TqString organisation_;
    TqString application_;
    TqString filePath_;
    TqMap<TqString, TqJsonValue> values_;
    TqList<TqString> groups_;
    bool dirty_ = false;
    LoadState_ loadState_ = LoadState_::Clean;
    // Identity of the file the last load could not use, so a save keeps that file and not a newer one.
    dev_t badDevice_ = 0;
    ino_t badInode_ = 0;
};
