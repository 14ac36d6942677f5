// The agent process: crash handling first, then the main loop, the launcher's settings, the one
// agent object, and the loop until a signal, a shutdown request or the run-time limit ends it.

#include "agent/orvexcrashhandling.h"
#include "agent/orvexvpnagent.h"
#include "agent/orvexvpnagentlauncher.h"

#include "core/base/tqdebug.h"
#include "core/platform/tqprogramimage.h"
#include "core/remoteobject/tqremoteobjectnode.h"
#include "core/threads/tqtimer.h"

#include <memory>

namespace {

TqString clientIdOf(const TqJsonObject& config) {
    return config.value(TqString("client")).toObject().value(TqString("id")).toString(TqString()).trimmed();
}

// The constructor settled the client id and restored the device token under the default root; the
// new root's documents replace those values. A root that keeps no client id of its own takes the
// one the constructor made (and already published), rather than a second new one.
void moveConfigRoot(OrvexVpnAgent& agent, const TqString& root) {
    const TqString idBefore = clientIdOf(agent.mergedConfig());
    agent.setConfigRootDirectory(root);
    if (clientIdOf(agent.mergedConfig()).isEmpty() && !idBefore.isEmpty())
        agent.setConfigValue("client/id", TqJsonValue(idBefore), true, false);
    agent.ensureClientIdentity_();
    agent.restoreDeviceTokenSecret_();
}

// Most of the program's code runs once, while it starts; an idle agent uses a small part of it. Once
// start-up is over its pages are unmapped (they stay in the page cache and come back on a touch),
// so that they do not stay resident for as long as the agent runs.
constexpr int kReleaseStartupCodeAfterMs = 5000;

} // namespace

int main(int argc, char** argv) {
    orvexVpnAgentInstallCrashHandling();
    for (int i = 1; i < argc; ++i)
        if (orvexVpnAgentIsCrashTestSwitch(argv[i]))
            orvexVpnAgentTriggerCrashTest();

    auto app = std::make_unique<TqCoreApplication>(argc, argv);

    OrvexLauncherSettings settings;
    TqString error;
    if (!orvexReadLauncherSettings(*app, settings, error)) {
        tqCriticalC("tq.core.remote.tqremoteobjectnode") << "[TqNode] invalid config: " << error;
        app.reset();
        return 2;
    }
    tq::node::detail::applyOptions_(*app, settings.options);

    int exitCode = 0;
    {
        OrvexVpnAgent agent(settings.sys, settings.ns, settings.name, nullptr);
        if (!settings.configRoot.isEmpty())
            moveConfigRoot(agent, settings.configRoot);
        tq::node::detail::applyParams_(agent, settings.params, settings.saveToDisk, settings.publishToShm);

        TqTimer::singleShot(kReleaseStartupCodeAfterMs, [] { TqProgramImage::releaseReadOnlyPages(); });
        if (settings.durationMs > 0) {
            TqCoreApplication* loop = app.get();
            TqTimer::singleShot(settings.durationMs, [loop] { loop->quit(); });
        }
        exitCode = app->exec(0);
    }
    app.reset();
    return exitCode;
}
