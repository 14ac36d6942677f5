/*
 * Tests the node launcher in two ways. First it runs a probe program as a child process in the
 * sandbox environment and checks what it prints: an identity line "sys|ns|name", the merged
 * configuration and the bound port on stdout, and error messages with exit code 2 on stderr. The
 * remaining tests call the detail helpers in-process: the boolean parsing of arguments, loading a
 * JSON object from arguments, duration conversion, and the extraction of parameters from a node
 * configuration.
 */
#include "core/remoteobject/tqremoteobjectnode.h"

#include "support/tqtestpaths.h"
#include "support/tqchildprocess.h"
#include "support/tqremoteobjectenv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using tq::node::detail::argToBool_;
using tq::node::detail::durationFromJson_;
using tq::node::detail::extractParams_;
using tq::node::detail::loadJsonObjectFromArgs_;

TqJsonObject object(const char* json) {
    return TqJsonDocument::fromJson(json).root().toObject();
}

std::string compact(const TqJsonObject& o) {
    return TqJsonDocument(o).toJson(TqJsonDocument::Compact).toStdString();
}

// Runs the probe node with the arguments; its shared memory is removed with the environment.
tqtest::ChildResult runProbe(tqtest::RemoteObjectEnv& env, const TqString& ns, const TqString& name,
                             std::vector<std::string> args) {
    // Registering the namespace, name and key with the environment lets it remove the probe's
    // shared memory afterwards.
    env.adopt(ns, name, {"ws/port"});
    // The probe program becomes argv[0], so callers pass only the options.
    args.insert(args.begin(), tqtest::nodeProbeProgram());
    return tqtest::runCommand(args, env.sandbox().env());
}

} // namespace

TEST(TqRemoteObjectNode, RunsTheObjectFromArgumentsAndNodeConfiguration) {
    tqtest::RemoteObjectEnv env;
    const std::string sys = env.system().toStdString();

    // Arguments alone; the limit ends the loop.
    auto plain = runProbe(env, "tunvpn", "OrvexVpnAgent", {"--sys=" + sys, "--duration_ms=1"});
    ASSERT_TRUE(plain.succeeded()) << plain.err;
    // The identity line is "sys|ns|name" with the sys given on the command line.
    EXPECT_NE(plain.out.find("identity " + sys + "|tunvpn|OrvexVpnAgent\n"), std::string::npos) << plain.out;

    // Inline configuration: the command line wins, "params" wins over top-level members, the
    // limit comes from the configuration (2.9 ms is 2 ms).
    auto inlined = runProbe(env, "n1", "Probe",
                            {"--sys=" + sys, "--config_json",
                             R"({"sys": "other", "ns": "n1", "name": "Probe", "duration_ms": 2.9,)"
                             R"( "params": {"a": 1, "ws/port": 81}, "a": 2, "b": 3})"});
    ASSERT_TRUE(inlined.succeeded()) << inlined.err;
    EXPECT_NE(inlined.out.find("identity " + sys + "|n1|Probe\n"), std::string::npos) << inlined.out;
    // The launcher keys sys, ns, name and duration_ms are absent here. "params" supplies a=1 over
    // the top-level a=2, b=3 comes from the top level, and the key "ws/port" appears nested as
    // ws.port.
    EXPECT_NE(inlined.out.find(R"(config {"a": 1,"b": 3,"ws": {"port": 81}})"), std::string::npos) << inlined.out;
    // The value 81 reached the object's bound port member, not only the document.
    EXPECT_NE(inlined.out.find("port 81\n"), std::string::npos);

    // A file with a root of its own; "save_to_disk" on the command line saves the parameters there.
    const std::string file = env.dir().file("node.json");
    tqtest::writeText(file, R"({"config_root": "alt", "ns": "n2", "name": "Filed", "duration_ms": 1,)"
                            R"( "save_to_disk": true, "options": {"watchdog": "on"}})");
    // The file supplies the root "alt", so the user file is written under alt/user with the
    // sanitized system, namespace and name in its file name.
    auto filed = runProbe(env, "n2", "Filed", {"--sys=" + sys, "--config_file=" + file, "--save_to_disk=yes"});
    ASSERT_TRUE(filed.succeeded()) << filed.err;
    const std::string userFile =
        env.dir().file("alt/user/" + TqRemoteObject::sanitizeNsForFile_(env.system()).toStdString() + "_n2_Filed.json");
    // Only the parameter save_to_disk is saved; "options" and the launcher keys are left out.
    EXPECT_EQ(tqtest::readText(userFile), "{\n  \"save_to_disk\": true\n}\n");
}

TEST(TqRemoteObjectNode, InvalidNodeConfigurationEndsWithExitCode2) {
    tqtest::RemoteObjectEnv env;
    const std::string sys = env.system().toStdString();
    const std::string array = env.dir().file("array.json");
    tqtest::writeText(array, "[1, 2]");
    std::filesystem::create_directories(env.dir().file("adir"));
    struct Case {
        std::string argument;
        std::string message;
    } cases[] = {
        {"--config_file=" + env.dir().file("adir"), "config_file not found: " + env.dir().file("adir")},
        {"--config_file=" + env.dir().file("missing.json"), "config_file not found: "},
        {"--config_file=" + array, "json root must be an object"},
        {"--config_json={\"a\": 1} x", "json parse error: "},
    };
    for (const Case& c : cases) {
        auto result = runProbe(env, "tunvpn", "OrvexVpnAgent", {"--sys=" + sys, c.argument, "--duration_ms=1"});
        EXPECT_TRUE(result.exited) << c.argument;
        EXPECT_EQ(result.exitCode, 2) << c.argument;
        EXPECT_NE(result.err.find("[TqNode] invalid config: " + c.message), std::string::npos) << c.argument << "\n"
                                                                                               << result.err;
        // Each invalid configuration stops the probe before any object prints its identity.
        EXPECT_EQ(result.out.find("identity"), std::string::npos) << "no object was created";
    }
}

TEST(TqRemoteObjectNode, LauncherValues) {
    std::vector<std::string> words = {"node",   "--t1=1",  "--t2=true", "--t3=YES",   "--t4=on",  "--t5=7",
                                      "--f1=0", "--f2=no", "--f3=",     "--f4=maybe", "--json={}"};
    // argv holds pointers into the strings in words, so words must outlive app.
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    TqCoreApplication app(static_cast<int>(argv.size()), argv.data());
    // A recognized true word in any case counts as true, and so does a number other than zero
    // ("7").
    for (const char* name : {"t1", "t2", "t3", "t4", "t5"})
        EXPECT_TRUE(argToBool_(app, name, false)) << name;
    // Even with default true, a present argument whose value is not a true word ("", "maybe")
    // reads as false; only an absent argument returns the default.
    for (const char* name : {"f1", "f2", "f3", "f4"})
        EXPECT_FALSE(argToBool_(app, name, true)) << name;
    EXPECT_TRUE(argToBool_(app, "absent", true));

    // Neither source given: no configuration and no error.
    TqJsonObject config;
    TqString error = "x";
    // "--json" is not a configuration source, so neither source is given: the call returns false
    // and clears the error it was handed.
    EXPECT_FALSE(loadJsonObjectFromArgs_(app, config, error));
    EXPECT_TRUE(error.isEmpty());

    // Numbers truncate toward zero (2.9 gives 2, -2.9 gives -2) and clamp to the int range. true
    // gives 1, while a string or null gives 0.
    struct DurationCase {
        const char* json;
        int ms;
    } durations[] = {{"2.9", 2},
                     {"-2.9", -2},
                     {"true", 1},
                     {"\"5s\"", 0},
                     {"1e20", 2147483647},
                     {"-1e20", -2147483648},
                     {"99999999999", 2147483647},
                     {"null", 0}};
    for (const DurationCase& c : durations) {
        const TqJsonValue value =
            TqJsonDocument::fromJson(std::string("{\"d\": ") + c.json + "}").root().toObject().value(TqString("d"));
        EXPECT_EQ(durationFromJson_(value), c.ms) << c.json;
    }

    // A "params" value that is not an object is ignored; the top-level members are used instead,
    // without sys and options.
    EXPECT_EQ(compact(extractParams_(object(R"({"params": "text", "b": 3, "sys": "s", "options": {}})"))),
              R"({"b": 3})");
    // An object "params" wins over the top-level a=2. config_file survives as a parameter here.
    EXPECT_EQ(compact(extractParams_(object(R"({"params": {"a": 1}, "a": 2, "config_file": "f"})"))),
              R"({"a": 1,"config_file": "f"})");
}
