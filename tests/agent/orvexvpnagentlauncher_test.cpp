/*
 * Checks how orvexReadLauncherSettings fills OrvexLauncherSettings from command-line words and
 * from a node configuration given as JSON text or as a file. readFrom puts a program name in front
 * of the words, builds a fresh TqCoreApplication from them and returns the success flag, the error
 * text and the settings together. The tests cover the agent's identity (sys, ns, name) and its run
 * limit, then the switches, parameters and options, and finally the refusals of a bad
 * configuration with the start of their reason.
 */
#include "agent/orvexvpnagentlauncher.h"

#include "core/types/tqjsondocument.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The outcome of one read: ok mirrors the reader's return value, and error is only meaningful when
// ok is false.
struct Read {
    bool ok = false;
    TqString error;
    OrvexLauncherSettings settings;
};

// The words are taken by value because argv keeps pointers into these strings, so they must live
// until the read is over.
Read readFrom(std::vector<std::string> words) {
    // The program name goes in before any pointer is taken, since inserting afterwards could
    // reallocate the vector and leave argv pointing at freed strings.
    words.insert(words.begin(), "OrvexVpnAgent");
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    TqCoreApplication app(static_cast<int>(argv.size()), argv.data());
    Read read;
    read.ok = orvexReadLauncherSettings(app, read.settings, read.error);
    return read;
}

// Serialises an object in one fixed form so a whole parameter or option set can be compared as a
// single string.
std::string compact(const TqJsonObject& object) {
    return TqJsonDocument(object).toJson(TqJsonDocument::Compact).toStdString();
}

} // namespace

// Each case lists the words and the expected sys, ns, name and limit. A duration that is not a
// number, or that overflows (99999999999), gives 0, while -5 is kept as given.
TEST(OrvexVpnAgentLauncher, IdentityAndLimitFromArgumentsAndNodeConfiguration) {
    struct Case {
        std::vector<std::string> args;
        const char* sys;
        const char* ns;
        const char* name;
        int durationMs;
    } cases[] = {
        {{}, "demo", "tunvpn", "OrvexVpnAgent", 0},
        {{"--sys=s1", "--ns=n1", "--name=a1", "--duration_ms=1000"}, "s1", "n1", "a1", 1000},
        // The long forms count only when the short one was given empty.
        {{"--ns=", "--namespace=n2", "--name=", "--object=o2"}, "demo", "n2", "o2", 0},
        {{"--namespace=n2", "--object=o2"}, "demo", "tunvpn", "OrvexVpnAgent", 0},
        {{"--ns=", "--name="}, "demo", "tunvpn", "OrvexVpnAgent", 0},
        {{"--duration_ms=soon"}, "demo", "tunvpn", "OrvexVpnAgent", 0},
        {{"--duration_ms=99999999999"}, "demo", "tunvpn", "OrvexVpnAgent", 0},
        {{"--duration_ms=-5"}, "demo", "tunvpn", "OrvexVpnAgent", -5},
        // The command line wins over the node configuration; what it leaves out comes from there.
        {{"--sys=cli", R"(--config_json={"sys": "cfg", "ns": "cn", "duration_ms": 500})"}, "cli", "cn",
         "OrvexVpnAgent", 500},
        {{R"(--config_json={"sys": "cfg", "duration_ms": 500.9})"}, "cfg", "tunvpn", "OrvexVpnAgent", 500},
        // A text that is no number gives no limit (the reader takes a quoted plain number as a number).
        {{R"(--config_json={"duration_ms": "500 ms"})"}, "demo", "tunvpn", "OrvexVpnAgent", 0},
        {{R"(--config_json={"ns": "", "namespace": "cns", "name": "", "object": "cobj"})"}, "demo", "cns", "cobj", 0},
        {{R"(--config_json={"namespace": "cns", "object": "cobj"})"}, "demo", "tunvpn", "OrvexVpnAgent", 0},
        {{"--duration_ms=7", R"(--config_json={"duration_ms": 500})"}, "demo", "tunvpn", "OrvexVpnAgent", 7},
    };
    // The joined words are traced so that a failing case names its own argument list.
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        const Read read = readFrom(c.args);
        ASSERT_TRUE(read.ok) << read.error.toStdString();
        EXPECT_EQ(read.settings.sys.toStdString(), c.sys);
        EXPECT_EQ(read.settings.ns.toStdString(), c.ns);
        EXPECT_EQ(read.settings.name.toStdString(), c.name);
        EXPECT_EQ(read.settings.durationMs, c.durationMs);
    }
}

// With no words, shared-memory publishing is on, saving to disk is off, there is no node
// configuration, and the parameters and root are empty.
TEST(OrvexVpnAgentLauncher, ParametersOptionsAndSwitches) {
    const Read plain = readFrom({});
    EXPECT_TRUE(plain.settings.publishToShm);
    EXPECT_FALSE(plain.settings.saveToDisk);
    EXPECT_FALSE(plain.settings.haveNodeConfig);
    EXPECT_TRUE(plain.settings.params.isEmpty());
    EXPECT_TRUE(plain.settings.configRoot.isEmpty());

    // Top-level keys that are not launcher fields (ws/port) are merged into params with the
    // members of the "params" object, while sys and config_root are taken as fields.
    const Read read = readFrom({"--publish_to_shm=0", "--save_to_disk=1",
                                R"(--config_json={"config_root": "r", "ws/port": 81, "options": {"watchdog": 0},)"
                                R"( "params": {"log/to_file": true}, "sys": "x"})"});
    ASSERT_TRUE(read.ok);
    EXPECT_FALSE(read.settings.publishToShm);
    EXPECT_TRUE(read.settings.saveToDisk);
    EXPECT_EQ(read.settings.configRoot.toStdString(), "r");
    EXPECT_EQ(compact(read.settings.params), R"({"log/to_file": true,"ws/port": 81})");
    EXPECT_EQ(compact(read.settings.options), R"({"watchdog": 0})");

    // The command line's root wins; an "options" that is no object gives none.
    const Read cli = readFrom({"--config_root=cli", R"(--config_json={"config_root": "r", "options": 3})"});
    EXPECT_EQ(cli.settings.configRoot.toStdString(), "cli");
    EXPECT_TRUE(cli.settings.options.isEmpty());
}

// Each bad source is refused, and the error must begin with the listed reason; text after it, such
// as the parser's message, is not checked.
TEST(OrvexVpnAgentLauncher, InvalidNodeConfigurationIsRefusedWithItsReason) {
    struct Case {
        std::string arg;
        const char* error;
    } cases[] = {
        {"--config_json=[1, 2]", "json root must be an object"},
        {"--config_json={\"a\": ", "json parse error: "},
        {"--config_file=/nonexistent/orvex-node.json", "config_file not found: /nonexistent/orvex-node.json"},
        {"--config_file=/tmp", "config_file not found: /tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        const Read read = readFrom({c.arg});
        EXPECT_FALSE(read.ok);
        // rfind at position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(read.error.toStdString().rfind(c.error, 0), 0u) << read.error.toStdString();
    }
}
