#include "agent/orvexvpnagent.h"

#include "agent/buildagent/buildagentapp.h"
#include "core/fs/tqdirplatform.h"
#include "core/fs/tqvolt.h"
#include "core/types/tqcrypto.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

// The agent's side of the embedded build agent: the nine "build_agent/" keys decide whether one
// runs; every change stops the running one and starts a new one when the keys allow it, so its
// topics, MCP sessions and failure records go with it. The token reaches the build agent only: it
// is neither logged nor published. Without a configured token the build agent still requires one:
// a random token made at the first start and kept in the secret store "buildAgent", readable by the
// agent's user only, so that other users of the machine cannot run commands as the agent's user.

namespace {

// An empty or blank bind address serves this machine only; every interface is asked for by name.
constexpr const char* kDefaultBindAddress = "127.0.0.1";

// A path as the configuration gives it, made absolute against `base`: a path beginning with "/" or
// holding a ":" (a drive letter) is taken as it is, with backslashes read as "/". Nothing else is
// done to it: no dot segments are applied, nothing is checked.
TqString resolveBuildAgentPath_(TqString const& path, TqString const& base) {
    const TqString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        return TqString();
    const TqString normalized = tqDirPlatform()->normalizePath(trimmed);
    if (normalized.startsWith("/") || normalized.indexOf(":") >= 0)
        return normalized;
    const TqString root = base.trimmed().isEmpty() ? tqDirPlatform()->currentPath() : base;
    return tqDirPlatform()->normalizePath(root + "/" + normalized);
}

constexpr const char* kTokenKey = "mcpToken";

TqVolt buildAgentVolt() {
    return TqVolt("ORVEX", "OrvexVpnAgent", "buildAgent");
}

void wipe(TqString& secret) {
    if (!secret.isEmpty())
        OPENSSL_cleanse(secret.str().data(), secret.size());
    secret.clear();
}

// The token kept in the secret store, made and stored at the first call. False, with `error` set,
// when it cannot be read or kept: a stored token that cannot be read is never replaced, since its
// owner may have handed it to clients already.
bool storedBuildAgentToken(TqString& token, TqString& error) {
    const TqVolt store = buildAgentVolt();
    struct stat info {};
    if (::lstat(store.secretPath(kTokenKey).constData(), &info) == 0) {
        if (store.readSecret(kTokenKey, token, &error) && !token.trimmed().isEmpty())
            return true;
        if (error.isEmpty())
            error = "the stored token is empty";
        wipe(token);
        return false;
    }
    std::vector<unsigned char> bytes(32);
    if (RAND_bytes(bytes.data(), int(bytes.size())) != 1) {
        error = "no random bytes";
        return false;
    }
    std::string hex = TqCrypto::hexEncode(bytes);
    token = TqString(hex);
    OPENSSL_cleanse(hex.data(), hex.size());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!store.writeSecret(kTokenKey, token, &error)) {
        wipe(token);
        return false;
    }
    return true;
}

} // namespace

TqString OrvexVpnAgent::buildAgentBaseDir_() const {
    // The directory that holds the configuration root, as the root was given.
    TqString root = configRootDirectory();
    root.replace("\\", "/");
    const long long slash = root.lastIndexOf('/');
    const TqString base = slash > 0 ? root.left(int(slash)) : TqString();
    return base.trimmed().isEmpty() ? tqDirPlatform()->currentPath() : base;
}

TqString OrvexVpnAgent::resolvedBuildAgentFilesDir_() const {
    const TqString base = buildAgentBaseDir_();
    const TqString resolved = resolveBuildAgentPath_(buildAgentFilesDir_, base);
    if (!resolved.trimmed().isEmpty())
        return resolved;
    return tqDirPlatform()->normalizePath(base + "/build-agent-files");
}

void OrvexVpnAgent::syncBuildAgentRuntime_() {
    if (!buildAgentArmed_)
        return;
    const TqString base = buildAgentBaseDir_();
    const bool noCert = buildAgentTlsCertPath_.trimmed().isEmpty();
    const bool noKey = buildAgentTlsKeyPath_.trimmed().isEmpty();
    stopBuildAgent_();
    if (!buildAgentEnabled_)
        return;
    if (buildAgentPort_ < 1 || buildAgentPort_ > 65535) {
        log_("Embedded build agent disabled: invalid build_agent/port");
        return;
    }
    if (noCert != noKey) {
        log_("Embedded build agent disabled: build_agent/tls_cert_path and build_agent/tls_key_path must be set "
             "together");
        return;
    }

    const TqString filesDir = resolvedBuildAgentFilesDir_();
    const TqString certPath = resolveBuildAgentPath_(buildAgentTlsCertPath_, base);
    const TqString keyPath = resolveBuildAgentPath_(buildAgentTlsKeyPath_, base);
    TqString address = buildAgentBind_.trimmed();
    if (address.isEmpty())
        address = kDefaultBindAddress;
    TqString mcpPath = buildAgentMcpPath_.trimmed();
    if (mcpPath.isEmpty())
        mcpPath = "/mcp";

    TqString token = buildAgentMcpToken_.trimmed();
    if (token.isEmpty()) {
        TqString error;
        if (!storedBuildAgentToken(token, error)) {
            log_("Embedded build agent disabled: no token: " + error);
            return;
        }
    }

    auto app = std::make_unique<BuildAgentApp>();
    app->setFilesDir(filesDir);
    app->setMcpPath(mcpPath);
    app->setMcpBearerToken(token);
    wipe(token);
    app->setMcpAllowedOrigin(buildAgentMcpAllowedOrigin_);
    const TqString where = address + ":" + TqString::number(buildAgentPort_);
    if (app->start(address, std::uint16_t(buildAgentPort_), certPath, keyPath)) {
        buildAgent_ = std::move(app);
        buildAgentRunning_ = true;
        log_("Embedded build agent listening on " + where + " with MCP path " + mcpPath);
        publishBuildAgentState_();
        return;
    }
    log_("Embedded build agent failed to start on " + where);
    publishBuildAgentState_();
}

void OrvexVpnAgent::stopBuildAgent_() {
    if (buildAgent_) {
        std::unique_ptr<BuildAgentApp> app = std::move(buildAgent_);
        app->stop();
    }
    if (buildAgentRunning_)
        log_("Embedded build agent stopped");
    buildAgentRunning_ = false;
    publishBuildAgentState_();
}

void OrvexVpnAgent::publishBuildAgentState_() {
    buildAgentStateSignal_.publish(buildAgentRunning_, buildAgentBind_, buildAgentPort_, resolvedBuildAgentFilesDir_());
}
