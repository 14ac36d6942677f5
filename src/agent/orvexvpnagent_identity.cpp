/*
 * Derives this machine's identity: the host name, a client id built from it, and the fixed
 * platform label. ensureClientIdentity_ refreshes the name and platform on every call. It saves
 * the client id only when the stored one is blank (a new id is generated) or padded (the trimmed
 * id is saved), and it always publishes the client state.
 */
#include "agent/orvexvpnagent.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

// Built once as a function-local static and returned by value.
TqString OrvexVpnAgent::className() const {
    static const TqString name("OrvexVpnAgent");
    return name;
}

// The own class name is prepended, so the list runs from most derived to base.
TqList<TqString> OrvexVpnAgent::classHierarchy() const {
    TqList<TqString> names = TqRemoteObject::classHierarchy();
    names.insert(names.begin(), className());
    return names;
}

TqString OrvexVpnAgent::resolveMachineName_() const {
    char buffer[128] = {};
    std::string name;
    // Passing 127 leaves the last zeroed byte untouched, so the buffer stays terminated even when
    // the name is truncated.
    if (::gethostname(buffer, 127) == 0)
        name = buffer;
    if (name.empty()) {
        const char* fromEnvironment = std::getenv("HOSTNAME");
        name = fromEnvironment ? fromEnvironment : "node";
    }
    const std::size_t first = name.find_first_not_of(" \t\n\r");
    // A name that is blank or only whitespace becomes "node"; otherwise "  box\n" is trimmed to
    // "box".
    if (first == std::string::npos)
        return TqString("node");
    const std::size_t last = name.find_last_not_of(" \t\n\r");
    return TqString(name.substr(first, last - first + 1));
}

// ASCII letters are lowercased; any byte other than a-z, 0-9, '-' and '_' becomes '-'. For
// example, "My Box.local" becomes "my-box-local", capped at 40 characters. The 12 hex digits come
// from rand seeded with seed, so the same name and seed always give the same id.
TqString OrvexVpnAgent::makeClientId_(TqString const& machineName, unsigned int seed) {
    std::string host;
    for (char c : machineName.toStdString()) {
        const unsigned char byte = static_cast<unsigned char>(c);
        const char lower = (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : c;
        const bool keep =
            (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-' || lower == '_';
        host += keep ? lower : '-';
    }
    if (host.empty())
        host = "node";
    if (host.size() > 40)
        host.resize(40);
    std::srand(seed);
    static const char kDigits[] = "0123456789abcdef";
    std::string suffix;
    for (int i = 0; i < 12; ++i)
        suffix += kDigits[static_cast<unsigned int>(std::rand()) % 16];
    return TqString("node-" + host + "-" + suffix);
}

TqString OrvexVpnAgent::generateClientId_() const {
    // A stable label for this installation, not a secret: the standard generator is enough.
    const unsigned int seed = static_cast<unsigned int>(std::time(nullptr)) ^ static_cast<unsigned int>(std::clock()) ^
                              static_cast<unsigned int>(::getpid());
    return makeClientId_(resolveMachineName_(), seed);
}

TqString OrvexVpnAgent::currentPlatformName_() const {
    return TqString("linux");
}

void OrvexVpnAgent::ensureClientIdentity_() {
    machineName_ = resolveMachineName_();
    platform_ = currentPlatformName_();
    const TqString trimmed = clientId_.trimmed();
    // A padded id is trimmed and saved, and a blank one is replaced by a generated id. An id
    // already trimmed causes no configuration write.
    if (!trimmed.isEmpty() && trimmed != clientId_) {
        clientId_ = trimmed;
        setConfigValue("client/id", TqJsonValue(clientId_), true, false);
    } else if (trimmed.isEmpty()) {
        clientId_ = generateClientId_();
        setConfigValue("client/id", TqJsonValue(clientId_), true, false);
    }
    publishClientConfigState_();
}

void OrvexVpnAgent::publishClientConfigState_() {
    clientConfigStateSignal_.publish(clientId_, tunUseServerAssignedNetwork_);
}

void OrvexVpnAgent::publishAssignedNetworkState_() {
    assignedNetworkStateSignal_.publish(assignedIp_, assignedSubnet_, assignedGateway_);
}

bool OrvexVpnAgent::wsIsConnected() {
    return ws_->state() == TqAbstractSocket::SocketConnected;
}

bool OrvexVpnAgent::tunIsOpen() {
    return tun_->isOpen();
}

// Returns true while a tunnel transition is in progress or the tunnel is open.
bool OrvexVpnAgent::shouldPreventSystemSleep_() const {
    return tunTransition_.load() || tun_->isOpen();
}

void OrvexVpnAgent::refreshSystemSleepState_() {
    // This program never keeps the system awake.
    systemSleepPrevented_ = false;
}
