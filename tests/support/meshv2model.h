#pragma once

// The Python model of the Mesh V2 handshake (tests/support/meshv2_model.py) as a child process: one
// JSON request per line in, one JSON answer per line out. The model is written apart from the C++
// library and plays either role of a handshake, or seals and opens packets with the keys it split.
//
// Example:
//     tqtest::MeshV2Model model;
//     if (!model.available()) GTEST_SKIP() << model.unavailableReason();
//     ASSERT_TRUE(model.start());
//     TqJsonObject answer = model.request(R"({"cmd": "responder", ...})");

#include "core/types/tqjsondocument.h"
#include "support/tqchildprocess.h"
#include "support/tqlinechild.h"
#include "support/tqtestpaths.h"

#include <string>

namespace tqtest {

class MeshV2Model {
public:
    static std::string scriptPath() { return std::string(testsSourceDir()) + "/support/meshv2_model.py"; }

    // Debian's interpreter with its python3-cryptography module (scripts/test installs both).
    bool available() {
        const ChildResult probe =
            runCommand({"/usr/bin/python3", "-c", "import cryptography.hazmat.primitives.asymmetric.x25519"});
        if (!probe.succeeded())
            reason_ = "/usr/bin/python3 with python3-cryptography is not installed: " + probe.err;
        return probe.succeeded();
    }
    const std::string& unavailableReason() const { return reason_; }

    bool start() { return child_.start({"/usr/bin/python3", scriptPath(), "serve"}); }

    // The answer object; {"ok": false, "error": "no answer"} when the model said nothing in time.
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

    // Asks the model to end and waits for it; its exit code.
    int stop() {
        child_.writeLine(R"({"cmd": "quit"})");
        return child_.stop();
    }

private:
    LineChild child_;
    std::string reason_;
};

} // namespace tqtest
