/*
 * Checks TqJsonDocument's path lookup, its root accessors, its equality, keyed encryption of
 * values, and its handling of deeply nested documents. Most checks build a document with
 * loadFromJson or from TqJsonObject and TqJsonValue, then compare the compact text from toJson. So
 * expected results are written in that form: ": " after a key and "," with no space between
 * members. runOnSmallStack runs a body on its own pthread with a small stack and joins that thread
 * before returning.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>

#include "core/types/TqJsonDocument"
#include "support/tqlogcapture.h"

namespace {

std::string compact(const TqJsonDocument& doc) {
    return doc.toJson().toStdString();
}

// A failed load is reported as a test failure with the text and the error, but the document is
// still returned, so the caller's own checks also run.
TqJsonDocument parsed(const std::string& text) {
    TqJsonDocument doc;
    TqString error;
    EXPECT_TRUE(doc.loadFromJson(TqString(text), error)) << text << ": " << error.toStdString();
    return doc;
}

// Runs the function on a thread whose stack is as small as an agent fiber's.
void runOnSmallStack(std::function<void()> body) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // The size is set on the attributes before the thread is created, so it applies only to the
    // thread made from them.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 128 * 1024), 0);
    pthread_t thread;
    // The captureless lambda converts to the plain function pointer that pthread_create takes.
    // body is passed by address and stays alive because the thread is joined before this function
    // returns.
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* arg) -> void* {
                      (*static_cast<std::function<void()>*>(arg))();
                      return nullptr;
                  },
                  &body),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

} // namespace

TEST(TqJsonDocument, FindWalksAndCreatesThePath) {
    const struct {
        const char* before;
        const char* path;
        const char* after; // the document once 9 is assigned through the reference
    } cases[] = {
        {"null", "a/b/c", "{\"a\": {\"b\": {\"c\": 9}}}"},
        {"null", "a\\b\\c", "{\"a\": {\"b\": {\"c\": 9}}}"},
        {"{\"a\":\"text\"}", "a/b", "{\"a\": {\"b\": 9}}"},
        {"{\"a\":{\"b\":1,\"z\":2}}", "a/b", "{\"a\": {\"b\": 9,\"z\": 2}}"},
        {"{}", "a//b", "{\"a\": {\"\": {\"b\": 9}}}"},
        {"{}", "a/b/", "{\"a\": {\"b\": 9}}"},
        {"{}", "/a", "{\"\": {\"a\": 9}}"},
        {"[1,2]", "x", "{\"x\": 9}"},
        {"[1,2]", "", "9"},
    };
    // Both "/" and "\" separate members. Any non-object met on the way (text, an array, null) is
    // replaced by an object, and existing siblings such as z are kept. A doubled or leading
    // separator makes an empty-named member, while a trailing one adds nothing. An empty path
    // yields the root itself.
    for (const auto& c : cases) {
        TqJsonDocument doc = parsed(c.before);
        // find returns a reference into the document, so assigning through it changes the document
        // in place.
        doc.find(c.path, true) = 9;
        EXPECT_EQ(compact(doc), c.after) << c.path;
    }

    // A missing last member is created as an empty object; an existing one is returned unchanged.
    TqJsonDocument doc;
    EXPECT_TRUE(doc.find("a/b").isObject());
    EXPECT_EQ(compact(doc), "{\"a\": {\"b\": {}}}");
    doc.find("a/b") = 7;
    EXPECT_EQ(doc.find("a/b").toInt(), 7);
    // With an empty path an array root comes back as it is, unlike the "x" case above, where it
    // was replaced.
    TqJsonDocument array = parsed("[1]");
    EXPECT_TRUE(array.find("").isArray());
    EXPECT_EQ(compact(array), "[1]");
}

TEST(TqJsonDocument, RootAccessorsCopyAndLogOnTheWrongKind) {
    TqLogCapture log;
    TqJsonDocument doc = parsed("{\"a\":1}");
    // object() hands out a copy, so changing that copy leaves doc unchanged.
    TqJsonObject object = doc.object();
    object["a"] = 2;
    EXPECT_EQ(compact(doc), "{\"a\": 1}");
    EXPECT_EQ(log.count("Root is not"), 0u);

    // Asking an array root for an object yields an empty object and one error-level log line.
    EXPECT_TRUE(parsed("[1]").object().empty());
    EXPECT_EQ(log.count("Root is not a JSON object."), 1u);
    EXPECT_EQ(log.count("[ERROR]"), 1u);
    EXPECT_TRUE(TqJsonDocument().array().empty());
    EXPECT_EQ(log.count("Root is not a JSON array."), 1u);
    EXPECT_EQ(parsed("[1,2]").array().size(), 2u);

    // With this rule set, neither wrong-kind access logs anything. The rules are set back with
    // nullptr so the rule does not carry over into later tests.
    TqDebug::instance().setLoggingRules("tq.core.types.tqjsondocument.critical=false");
    log.reset();
    EXPECT_TRUE(parsed("3").object().empty());
    EXPECT_TRUE(parsed("3").array().empty());
    EXPECT_TRUE(log.lines().empty());
    TqDebug::instance().setLoggingRules(nullptr);
}

TEST(TqJsonDocument, EqualityComparesCompactTexts) {
    TqJsonObject ab;
    ab["a"] = 1;
    ab["b"] = "x";
    TqJsonObject ba;
    ba["b"] = "x";
    ba["a"] = 1;
    // Insertion order does not matter because members are written sorted by key.
    EXPECT_TRUE(TqJsonDocument(ab) == TqJsonDocument(ba));
    // The integer 1 and the double 1.0 both write as 1, so they are equal.
    EXPECT_TRUE(TqJsonDocument(TqJsonValue(1)) == TqJsonDocument(TqJsonValue(1.0)));
    EXPECT_TRUE(TqJsonDocument() == TqJsonDocument());
    // A Null root writes as null and an empty object writes as {}, so they differ. In the same
    // way, the string "1" is quoted and the number 1 is not.
    EXPECT_FALSE(TqJsonDocument() == TqJsonDocument(TqJsonObject()));
    EXPECT_FALSE(TqJsonDocument(TqJsonValue("1")) == TqJsonDocument(TqJsonValue(1)));
    // Doubles are written so that they read back unchanged, so distinct doubles stay distinct.
    EXPECT_FALSE(TqJsonDocument(TqJsonValue(0.1234567)) == TqJsonDocument(TqJsonValue(0.1234568)));
}

TEST(TqJsonDocument, EncryptedValuesReadBackWithTheKey) {
    const TqString key = "0123456789abcdef0123456789abcdef";
    TqJsonObject inner;
    inner["s"] = TqJsonValue("12");
    inner["t"] = true;
    TqJsonObject root;
    root["inner"] = inner;
    root["int"] = -12;
    root["half"] = 0.5;
    root["text"] = "h\xC3\xA9llo \"quoted\"";
    root["none"] = TqJsonValue();
    root["list"] = TqJsonArray{1, "two"};
    const TqJsonDocument doc(root);

    // With a key, the int and text members are written as encryptAES of their plain text, the
    // plain -12 appears nowhere, and null stays null.
    const std::string encrypted = doc.toJson(TqJsonDocument::Compact, key).toStdString();
    EXPECT_NE(encrypted.find("\"int\": " + TqString("-12").encryptAES(key).toStdString() + ","), std::string::npos);
    EXPECT_NE(encrypted.find("\"text\": \"" + TqString("h\xC3\xA9llo \"quoted\"").encryptAES(key).toStdString()),
              std::string::npos);
    EXPECT_NE(encrypted.find("\"none\": null"), std::string::npos);
    EXPECT_EQ(encrypted.find("-12"), std::string::npos);

    for (const auto format : {TqJsonDocument::Compact, TqJsonDocument::Indented}) {
        TqJsonDocument back;
        TqString error;
        // Loading with the same key reads the values back from both the compact and the indented
        // output.
        ASSERT_TRUE(back.loadFromJson(doc.toJson(format, key), error, key)) << error.toStdString();
        // The same as reading the plain text: the String "12" comes back as the Integer 12 either way.
        EXPECT_EQ(compact(back), compact(parsed(compact(doc))));
        EXPECT_TRUE(back.root().toObject()["inner"].toObject()["s"].isInteger());
    }

    // A string value that is no ciphertext of the key decrypts to empty text.
    TqJsonDocument plain;
    TqString error;
    ASSERT_TRUE(plain.loadFromJson("{\"a\":\"not a ciphertext\"}", error, key));
    EXPECT_EQ(compact(plain), "{\"a\": \"\"}");
}

TEST(TqJsonDocument, DeepDocumentsFitAFiberStack) {
    // This is 512 levels, the deepest the reader accepts; the reader tests show that 513 fails.
    const std::string arrays = std::string(512, '[') + "1" + std::string(512, ']');
    std::string objects;
    for (int k = 0; k < 512; ++k)
        objects += "{\"k\": ";
    objects += "1" + std::string(512, '}');
    for (const std::string& text : {arrays, objects}) {
        bool done = false;
        runOnSmallStack([&] {
            TqJsonDocument doc;
            TqString error;
            ASSERT_TRUE(doc.loadFromJson(TqString(text), error)) << error.toStdString();
            TqJsonDocument copy = doc;
            TqJsonValue assigned;
            assigned = copy.root();
            // Both texts are already in compact form, so writing the copy must reproduce them byte
            // for byte.
            EXPECT_EQ(copy.toJson().toStdString(), text);
            EXPECT_TRUE(copy == doc);
            // Indenting only adds whitespace, so the indented text is longer than the compact one.
            EXPECT_EQ(TqJsonDocument(assigned).toJson(TqJsonDocument::Indented).size() > text.size(), true);
            done = true;
        });
        // done is set only when the body runs to its end; a failed ASSERT inside the body returns
        // early and leaves it false.
        EXPECT_TRUE(done);
    }
}
