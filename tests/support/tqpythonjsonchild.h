#pragma once

// A Python script run by Debian's /usr/bin/python3 as a child process that answers one JSON request
// per line with one JSON answer per line (its `serve` mode). The independent models and stand-in
// issuers in tests/support are spoken to through it; each names its script and the module it needs.
//
// Example:
//     tqtest::PythonJsonChild child(script, "cryptography.hazmat.primitives.asymmetric.x25519");
//     if (!child.available()) GTEST_SKIP() << child.unavailableReason();
//     ASSERT_TRUE(child.start());
//     TqJsonObject answer = child.requestText(R"({"cmd": "ping"})");

#include "core/types/tqjsondocument.h"
#include "support/tqchildprocess.h"
#include "support/tqlinechild.h"

#include <string>
#include <utility>

namespace tqtest {

class PythonJsonChild {
public:
    PythonJsonChild(std::string scriptPath, std::string requiredModule)
        : script_(std::move(scriptPath)), module_(std::move(requiredModule)) {}

    // The interpreter with the module the script needs (scripts/test installs both).
    bool available() {
        const ChildResult probe = runCommand({"/usr/bin/python3", "-c", "import " + module_});
        if (!probe.succeeded())
            reason_ = "/usr/bin/python3 with python3-cryptography is not installed: " + probe.err;
        return probe.succeeded();
    }
    const std::string& unavailableReason() const { return reason_; }

    bool start() { return child_.start({"/usr/bin/python3", script_, "serve"}); }

    // The answer object; {"ok": false, "error": "no answer"} when the script said nothing in time.
    TqJsonObject request(const TqJsonObject& request) {
        return requestText(TqJsonDocument(request).toJson(TqJsonDocument::Compact).toStdString());
    }

    TqJsonObject requestText(const std::string& line) {
        std::string answer;
        if (!child_.writeLine(line) || !child_.readLine(answer)) {
            TqJsonObject failed;
            failed["ok"] = false;
            failed["error"] = "no answer";
            return failed;
        }
        TqJsonDocument document;
        TqString error;
        document.loadFromJson(TqString(answer), error);
        return document.object();
    }

    // Asks the script to end and waits for it; its exit code.
    int stop() {
        child_.writeLine(R"({"cmd": "quit"})");
        return child_.stop();
    }

private:
    std::string script_;
    std::string module_;
    LineChild child_;
    std::string reason_;
};

} // namespace tqtest
