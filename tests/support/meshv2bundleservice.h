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

#include "support/tqpythonjsonchild.h"
#include "support/tqtestpaths.h"

#include <string>

namespace tqtest {

class MeshV2BundleService : public PythonJsonChild {
public:
    static std::string scriptPath() { return std::string(testsSourceDir()) + "/support/meshv2_bundles.py"; }

    MeshV2BundleService() : PythonJsonChild(scriptPath(), "cryptography.hazmat.primitives.asymmetric.ed25519") {}
};

} // namespace tqtest
