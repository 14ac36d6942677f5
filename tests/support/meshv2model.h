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

#include "support/tqpythonjsonchild.h"
#include "support/tqtestpaths.h"

#include <string>

namespace tqtest {

class MeshV2Model : public PythonJsonChild {
public:
    static std::string scriptPath() { return std::string(testsSourceDir()) + "/support/meshv2_model.py"; }

    MeshV2Model() : PythonJsonChild(scriptPath(), "cryptography.hazmat.primitives.asymmetric.x25519") {}
};

} // namespace tqtest
