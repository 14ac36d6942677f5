/*
 * Checks how a remote object builds its configuration from three JSON documents, read from global,
 * local and user files, and checks the static helpers behind that merge. Environment tests call
 * writeFiles before env.make() because the object reads the files when it is built. Some of these
 * tests then bind defaults through the test access class and compare compacted JSON text.
 * Table-driven tests call the static helpers directly: override building against a baseline,
 * touched-path metadata, key-path lookup, typed readers and text conversion. The last test checks
 * how bound keys are named and what a blank registered entry holds.
 */
#include "core/remoteobject/tqremoteobject.h"

#include "support/tqremoteobjectenv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using Access = TqRemoteObjectTestAccess;

namespace {

// A parse failure is recorded as a test failure showing the text and the error, but the root is
// still returned, so the calling case carries on with whatever the document holds.
TqJsonValue parse(const std::string& text) {
    TqJsonDocument doc;
    TqString error;
    EXPECT_TRUE(doc.loadFromJson(TqString(text), error)) << text << ": " << error.toStdString();
    return doc.root();
}

// Cases compare exact text, so the expected strings follow the serializer's layout, e.g. {"a":
// {"x": 1,"y": 3}}, with a space after each colon and none after commas.
std::string compact(const TqJsonValue& value) {
    return TqJsonDocument(value).toJson().toStdString();
}

// Joins the map keys with commas in iteration order and ignores the flags, so an entry set to
// false would still appear; the expected lists are in ascending key order.
std::string touchedList(const TqMap<TqString, bool>& touched) {
    std::string out;
    for (const auto& [path, on] : touched)
        out += (out.empty() ? "" : ",") + path.toStdString();
    return out;
}

// Files written before the object is built, as the three documents it loads.
struct Files {
    // A null pointer means the file is not written at all, which is different from an empty or
    // invalid document.
    const char* global;
    const char* local;
    const char* user;
};

// Removes each old file before writing, so a null entry means the file is absent rather than left
// over from the previous case; the table-driven tests reuse one env for every case.
void writeFiles(tqtest::RemoteObjectEnv& env, const Files& files) {
    std::filesystem::create_directories(env.root("global"));
    std::filesystem::create_directories(env.root("local"));
    std::filesystem::create_directories(env.root("user"));
    std::filesystem::remove(env.globalFile());
    std::filesystem::remove(env.localFile());
    std::filesystem::remove(env.userFile());
    if (files.global)
        tqtest::writeText(env.globalFile(), files.global);
    if (files.local)
        tqtest::writeText(env.localFile(), files.local);
    if (files.user)
        tqtest::writeText(env.userFile(), files.user);
}

} // namespace

// Objects merge key by key, with later documents winning in global, local, user order, while
// arrays, scalars and null replace the earlier value whole. In the last case the array in global
// and the number in user are not objects and add nothing, so only local's object is left.
TEST(TqRemoteObjectMerge, LaterDocumentsWinObjectsMergeByKey) {
    tqtest::RemoteObjectEnv env;
    struct Case {
        Files files;
        const char* merged;
    } cases[] = {
        {{R"({"a": {"x": 1, "y": 2}})", R"({"a": {"y": 3}})", R"({"a": {"z": 4}})"},
         R"({"a": {"x": 1,"y": 3,"z": 4}})"},
        {{R"({"a": [1, 2]})", nullptr, R"({"a": [3]})"}, R"({"a": [3]})"},
        {{R"({"a": {"b": 1}})", nullptr, R"({"a": 5})"}, R"({"a": 5})"},
        {{R"({"a": 5})", nullptr, R"({"a": {"b": 1}})"}, R"({"a": {"b": 1}})"},
        {{R"({"a": 5})", nullptr, R"({"a": null})"}, R"({"a": null})"},
        {{"[1]", R"({"l": 1})", "7"}, R"({"l": 1})"},
    };
    for (const Case& c : cases) {
        writeFiles(env, c.files);
        // A fresh object is built for each case because the files are read at construction.
        auto object = env.make();
        EXPECT_EQ(compact(object->mergedConfig()), c.merged) << c.files.global;
    }
}

// Every user leaf becomes a touched path, including null but not the empty object. Each string in
// the root __tqconfig__ list also becomes one, with doubled, leading and trailing slashes removed;
// the number 3 is skipped. The meta member is stripped from the user document, and the effective
// text writes it back with v 1, not the file's 9.
TEST(TqRemoteObjectMerge, UserFileMetaAndLeavesAreTouchedAtLoad) {
    tqtest::RemoteObjectEnv env;
    writeFiles(env, {nullptr, nullptr,
                     R"({"ws": {"host": "h", "empty": {}}, "n": null,
                         "__tqconfig__": {"touched": ["/listed//path/", 3], "v": 9}})"});
    auto object = env.make();
    EXPECT_EQ(touchedList(Access::touched(*object)), "listed/path,n,ws/host");
    EXPECT_EQ(compact(Access::userDoc(*object).root()), R"({"n": null,"ws": {"empty": {},"host": "h"}})");
    EXPECT_EQ(object->effectiveConfigJson(),
              TqString(R"({"__tqconfig__": {"touched": ["listed/path","n","ws/host"],"v": 1},"n": null,)"
                       R"("ws": {"empty": {},"host": "h"}})"));
}

TEST(TqRemoteObjectMerge, BaselineAndEffectiveTextCarryBoundDefaults) {
    tqtest::RemoteObjectEnv env;
    writeFiles(env, {R"({"ws": {"port": null}})", R"({"ws": {"host": "local"}})", R"({"ws": {"host": "user"}})"});
    auto object = env.make();
    // Defaults are bound after construction, yet the baseline and effective text below already
    // include them.
    Access::bindKey(*object, "ws/host", TqJsonValue("default-host"));
    Access::bindKey(*object, "ws/port", TqJsonValue(443));
    Access::bindKey(*object, "ws/secure", TqJsonValue(true));
    // Global's null is a value: the default fills only missing keys.
    EXPECT_EQ(compact(Access::baseline(*object)), R"({"ws": {"host": "local","port": null,"secure": true}})");
    // Only ws/host is touched, being the sole user leaf; the effective text lays the user values
    // over the baseline.
    EXPECT_EQ(object->effectiveConfigJson(), TqString(R"({"__tqconfig__": {"touched": ["ws/host"],"v": 1},)"
                                                      R"("ws": {"host": "user","port": null,"secure": true}})"));
    // The merged document itself holds no defaults.
    EXPECT_EQ(compact(object->mergedConfig()), R"({"ws": {"host": "user","port": null}})");
}

// The call returns whether anything should be written and puts only those parts in output. An
// equal value is dropped unless its path is touched. Objects recurse, so only y: 3 remains, while
// a touched object is kept whole. An empty object or an untouched new null yields nothing, whereas
// a differing null or a longer array is kept. 1.0 counts as equal to 1.
TEST(TqRemoteObjectMerge, UserOverrides) {
    const TqJsonValue baseline = parse(R"({"a": 1, "o": {"x": 1, "y": 2}, "arr": [1]})");
    struct Case {
        const char* wanted;
        std::vector<const char*> touched;
        bool any;
        const char* output;
    } cases[] = {
        {R"({"a": 1})", {}, false, ""},
        {R"({"a": 1})", {"a"}, true, R"({"a": 1})"},
        {R"({"a": 2})", {}, true, R"({"a": 2})"},
        {R"({"o": {"x": 1, "y": 3}})", {}, true, R"({"o": {"y": 3}})"},
        {R"({"o": {"x": 1, "y": 2}})", {"o"}, true, R"({"o": {"x": 1,"y": 2}})"},
        {R"({"o": {}})", {}, false, ""},
        {R"({"new": null})", {}, false, ""},
        {R"({"new": null})", {"new"}, true, R"({"new": null})"},
        {R"({"a": null})", {}, true, R"({"a": null})"},
        {R"({"arr": [1]})", {}, false, ""},
        {R"({"arr": [1, 2]})", {}, true, R"({"arr": [1,2]})"},
        {R"({"a": 1.0})", {}, false, ""},
    };
    for (const Case& c : cases) {
        TqMap<TqString, bool> touched;
        for (const char* path : c.touched)
            touched[path] = true;
        TqJsonValue output;
        const bool any = TqRemoteObject::buildUserOverrideValue_(parse(c.wanted), baseline, output, &touched, "");
        EXPECT_EQ(any, c.any) << c.wanted;
        // Output is compared only when any is true; for the other cases only the flag is checked.
        if (any) {
            EXPECT_EQ(compact(output), c.output) << c.wanted;
        }
    }
}

// The meta may be an object with a touched array, a bare array, or touched nested inside touched.
// Non-strings are ignored, as are a string where the list should be and paths that trim to
// nothing. Spaces and outer slashes are trimmed and doubled slashes collapsed, and the v member
// has no effect on the result.
TEST(TqRemoteObjectMerge, MetaReadingAcceptsMoreThanIsWritten) {
    struct Case {
        const char* meta;
        const char* touched;
    } cases[] = {
        {R"({"touched": ["a"], "v": 2})", "a"},
        {R"(["b", "c"])", "b,c"},
        {R"({"touched": ["a", 1, true, " /x//y/ "]})", "a,x/y"},
        {R"({"touched": {"touched": ["deep"]}})", "deep"},
        {R"({"touched": "a"})", ""},
        {R"(["", "///"])", ""},
    };
    for (const Case& c : cases) {
        TqMap<TqString, bool> touched;
        TqRemoteObject::mergeTouchedPathsFromMeta_(parse(c.meta), touched);
        EXPECT_EQ(touchedList(touched), c.touched) << c.meta;
    }

    // Only the root member is the meta; deeper ones stay as data and never count as leaves.
    TqJsonDocument doc{parse(R"({"__tqconfig__": ["m"], "o": {"__tqconfig__": ["n"], "k": 1}})")};
    TqMap<TqString, bool> touched;
    // The stripped list goes into the same map that the leaf walk then adds to, so m and o/k
    // appear together.
    TqRemoteObject::stripTouchedMetaFromDoc_(doc, &touched);
    EXPECT_EQ(compact(doc.root()), R"({"o": {"__tqconfig__": ["n"],"k": 1}})");
    TqRemoteObject::collectLeafConfigPaths_(doc.root(), "", touched);
    EXPECT_EQ(touchedList(touched), "m,o/k");
}

TEST(TqRemoteObjectMerge, LookupByKeyPath) {
    const TqJsonValue root = parse(R"({"a": {"b": 7}, " a": 1, "arr": [1, 2]})");
    struct Case {
        const char* path;
        bool found;
        const char* value;
    } cases[] = {
        {"a/b", true, "7"},   {"/a//b/", true, "7"}, {"a\\b", true, "7"}, {" a", true, "1"},
        {"arr/0", false, ""}, {"a/b/c", false, ""},  {"x", false, ""},
    };
    for (const Case& c : cases) {
        TqJsonValue out("untouched");
        EXPECT_EQ(TqRemoteObject::tryFindValueNoLog_(root, c.path, out), c.found) << c.path;
        EXPECT_EQ(compact(out), c.found ? std::string(c.value) : std::string("\"untouched\"")) << c.path;
    }
    TqJsonValue out;
    // A path with no segments resolves to the root itself.
    EXPECT_TRUE(TqRemoteObject::tryFindValueNoLog_(root, "//", out));
    EXPECT_TRUE(out.isObject());
}

// The int reader truncates toward zero (3.9 to 3, -3.9 to -3). It clamps both large doubles and
// integers beyond 32 bits to the int range, and reads false as 0. It returns the default for null,
// objects and missing keys. Strings are converted from their text, so " 1_000 " gives 1000 and "x"
// gives 0, not the default.
TEST(TqRemoteObjectMerge, TypedReaders) {
    const TqJsonDocument doc{parse(R"({"d": 3.9, "nd": -3.9, "big": 5e9, "wrap": 4294967297, "neg": -4294967297,
        "half": 0.5, "zero": 0, "text": "hello", "num": "5", "flag": "true", "pi": 3.25, "no": false,
        "n": null, "o": {}, "istr": " 1_000 ", "bad": "x"})")};
    struct IntCase {
        const char* path;
        int value;
    } ints[] = {
        {"d", 3},  {"nd", -3}, {"big", 2147483647}, {"wrap", 2147483647}, {"neg", -2147483648}, {"no", 0},
        {"n", -1}, {"o", -1},  {"missing", -1},     {"istr", 1000},       {"bad", 0},
    };
    for (const IntCase& c : ints)
        EXPECT_EQ(TqRemoteObject::configValueFromDocs_<int>(doc, c.path, -1), c.value) << c.path;

    struct BoolCase {
        const char* path;
        bool def;
        bool value;
    } bools[] = {
        {"half", false, true}, {"zero", true, false}, {"num", true, true},     {"flag", false, true},
        {"text", true, false}, {"n", true, true},     {"missing", true, true},
    };
    for (const BoolCase& c : bools)
        EXPECT_EQ(TqRemoteObject::configValueFromDocs_<bool>(doc, c.path, c.def), c.value) << c.path;

    // The reader turns quoted numbers and booleans into values; a text key still reads their text.
    struct TextCase {
        const char* path;
        const char* value;
    } texts[] = {
        {"text", "hello"}, {"num", "5"}, {"flag", "true"}, {"pi", "3.25"},     {"wrap", "4294967297"},
        {"no", "false"},   {"n", "def"}, {"o", "def"},     {"missing", "def"},
    };
    // The text reader returns numbers in their source spelling, so 4294967297 is not clamped, and
    // false becomes "false"; null, objects and missing keys give the default.
    for (const TextCase& c : texts)
        EXPECT_EQ(TqRemoteObject::configValueFromDocs_<TqString>(doc, c.path, "def"), TqString(c.value)) << c.path;
}

// The output starts at the opposite value, or -7, so a case passes only if the call writes it. The
// call reports success even for text it cannot parse and then writes false or 0. Bool matches only
// the exact lowercase "true"; int trims spaces and drops underscores, and a value out of range
// gives 0.
TEST(TqRemoteObjectMerge, ValueTexts) {
    struct BoolCase {
        const char* text;
        bool value;
    } bools[] = {{"true", true}, {"TRUE", false}, {"1", false}, {"yes", false}, {"", false}};
    for (const BoolCase& c : bools) {
        bool out = !c.value;
        EXPECT_TRUE(TqRemoteObject::stringToValue_<bool>(c.text, out)) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
    struct IntCase {
        const char* text;
        int value;
    } ints[] = {{"42", 42}, {" 1_000 ", 1000}, {"abc", 0}, {"99999999999", 0}};
    for (const IntCase& c : ints) {
        int out = -7;
        EXPECT_TRUE(TqRemoteObject::stringToValue_<int>(c.text, out)) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
}

// Entries are keyed by system/namespace/name#key and iterate in key order, so ws/host comes first
// although it was bound second. A default-built entry has an empty key and name, a null default,
// and neither callback.
TEST(TqRemoteObjectMerge, BoundKeysAreKeptByFullNameInKeyOrder) {
    tqtest::RemoteObjectEnv env;
    auto object = env.make("tunvpn", "Agent");
    Access::bindKey(*object, "ws/port", TqJsonValue(1));
    Access::bindKey(*object, "ws/host", TqJsonValue("h"));
    std::vector<std::string> names;
    for (const auto& [fullName, entry] : Access::boundKeys(*object))
        names.push_back(fullName.toStdString());
    const std::string prefix = env.system().toStdString() + "/tunvpn/Agent#";
    EXPECT_EQ(names, (std::vector<std::string>{prefix + "ws/host", prefix + "ws/port"}));

    TqRemoteObject::RegisteredConfigEntry blank;
    EXPECT_TRUE(blank.key.isEmpty() && blank.fullName.isEmpty() && blank.defaultValue.isNull());
    EXPECT_FALSE(blank.apply || blank.onSet);
}
