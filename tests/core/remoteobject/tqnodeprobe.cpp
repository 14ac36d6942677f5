// A small node started by the launcher tests: a remote object with one bound key that writes its
// identity and configuration to standard output when the launcher ends it.

#include "core/remoteobject/tqremoteobjectnode.h"
#include "support/tqipcsandbox.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace {

class Probe : public TqRemoteObject {
public:
    Probe(const TqString& sys, const TqString& ns, const TqString& name, TqObject* parent)
        : TqRemoteObject(sys, ns, name, parent) {
        ipcRegisterConfigT(port, "ws/port", 9800);
    }
    ~Probe() override {
        std::printf("identity %s|%s|%s\n", systemName().c_str(), nameSpace().c_str(), objectName().c_str());
        std::printf("config %s\n", TqJsonDocument(mergedConfig()).toJson(TqJsonDocument::Compact).c_str());
        std::printf("port %d\n", port);
        std::fflush(stdout);
    }
    int port = 0;
};

} // namespace

int main(int argc, char** argv) {
    tqtest::IpcSandbox::joinFromEnvironment();
    const int code = tq::node::runNode<Probe>(argc, argv);
    // The test's sandbox does not know this process's pid: its dispatch table goes here.
    ::shm_unlink(
        tq::ipc::detail::LoopPollerDispatchRegistry::tableName(static_cast<std::uint32_t>(::getpid())).c_str());
    return code;
}
