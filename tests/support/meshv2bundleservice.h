#pragma once

// The Python issuer of signed offline bundles (tests/support/meshv2_bundles.py) as a child process,
// one JSON request per line (the requests are listed in the script's `serve`). Written apart from
// the C++ library, it is the independent side of the canonical text and the signatures; stand-in
// servers issue their bundles through it. For many bundles in a hurry, see meshv2testissuer.h.
//
// Example:
//     tqtest::MeshV2BundleService issuer;
//     if (!issuer.available()) GTEST_SKIP() << issuer.unavailableReason();
//     ASSERT_TRUE(issuer.start());
//     TqJsonObject key = issuer.request(parse(R"({"cmd": "issuer"})"));

#include "core/types/tqjsondocument.h"
#include "support/tqchildprocess.h"
#include "support/tqlinechild.h"
#include "support/tqtestpaths.h"

#include <string>

namespace tqtest {

class MeshV2BundleService {
public:
    static std::string scriptPath() { return std::string(testsSourceDir()) + "/support/meshv2_bundles.py"; }

    // Debian's interpreter with its python3-cryptography module (scripts/test installs both).
    bool available() {
        const ChildResult probe =
            runCommand({"/usr/bin/python3", "-c", "import cryptography.hazmat.primitives.asymmetric.ed25519"});
        if (!probe.succeeded())
            reason_ = "/usr/bin/python3 with python3-cryptography is not installed: " + probe.err;
        return probe.succeeded();
    }
    const std::string& unavailableReason() const { return reason_; }

    bool start() { return child_.start({"/usr/bin/python3", scriptPath(), "serve"}); }

    // The answer object; {"ok": false, "error": "no answer"} when the issuer said nothing in time.
    TqJsonObject request(const TqJsonObject& request) {
        std::string answer;
        if (!child_.writeLine(TqJsonDocument(request).toJson(TqJsonDocument::Compact).toStdString()) ||
            !child_.readLine(answer)) {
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

    int stop() {
        child_.writeLine(R"({"cmd": "quit"})");
        return child_.stop();
    }

private:
    LineChild child_;
    std::string reason_;
};

} // namespace tqtest
