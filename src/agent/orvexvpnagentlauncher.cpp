/*
 * Builds the launcher settings in three layers: built-in defaults and command-line arguments
 * first, then members of the optional node configuration for keys absent from the command line,
 * then a fallback for an empty namespace or name. The configuration also supplies the agent
 * parameters and the application options, which no argument sets.
 */
#include "agent/orvexvpnagentlauncher.h"

#include "core/remoteobject/tqremoteobjectnode.h"

bool orvexReadLauncherSettings(const TqCoreApplication& app, OrvexLauncherSettings& settings, TqString& error) {
    using namespace tq::node::detail;
    // Both outputs are reset, so a reused settings object or error string carries nothing from an
    // earlier call.
    settings = OrvexLauncherSettings();
    error = TqString();

    settings.sys = app.getArgument("sys", "demo");
    // An empty "ns" (or "name") given on purpose falls back to the long form of the argument.
    settings.ns = app.getArgument("ns", "tunvpn");
    if (settings.ns.isEmpty())
        settings.ns = app.getArgument("namespace", "tunvpn");
    settings.name = app.getArgument("name", "OrvexVpnAgent");
    if (settings.name.isEmpty())
        settings.name = app.getArgument("object", "OrvexVpnAgent");
    bool durationOk = false;
    // A value that does not parse becomes 0, meaning no limit. Example: " 1500 " gives 1500, and
    // "abc" gives 0.
    settings.durationMs = app.getArgument("duration_ms", "0").trimmed().toInt(&durationOk);
    if (!durationOk)
        settings.durationMs = 0;
    settings.publishToShm = argToBool_(app, "publish_to_shm", true);
    settings.saveToDisk = argToBool_(app, "save_to_disk", false);
    settings.configRoot = app.getArgument("config_root");

    TqJsonObject config;
    // A false result with an empty error means no configuration was given, which is not a failure.
    settings.haveNodeConfig = loadJsonObjectFromArgs_(app, config, error);
    if (!settings.haveNodeConfig && !error.isEmpty())
        return false;

    if (settings.haveNodeConfig) {
        auto text = [&config](const char* key) { return config.value(TqString(key)).toString(TqString()); };
        // hasArgument decides precedence, so "--sys=" given empty still beats the configuration's
        // "sys".
        if (!app.hasArgument("sys") && config.contains("sys"))
            settings.sys = text("sys");
        if (!app.hasArgument("ns") && config.contains("ns"))
            settings.ns = text("ns");
        if (!app.hasArgument("name") && config.contains("name"))
            settings.name = text("name");
        if (!app.hasArgument("duration_ms") && config.contains("duration_ms"))
            settings.durationMs = durationFromJson_(config.value(TqString("duration_ms")));
        if (!app.hasArgument("config_root") && config.contains("config_root"))
            settings.configRoot = text("config_root");
        // "namespace" and "object" are consulted only when the short key left an empty value and
        // was not given on the command line.
        if (!app.hasArgument("ns") && settings.ns.isEmpty() && config.contains("namespace"))
            settings.ns = text("namespace");
        if (!app.hasArgument("name") && settings.name.isEmpty() && config.contains("object"))
            settings.name = text("object");
        settings.params = extractParams_(config);
        const TqJsonValue options = config.value(TqString("options"));
        if (options.isObject())
            settings.options = options.toObject();
    }
    // An empty value from either source still ends as the default, so the namespace and name are
    // never empty on success.
    if (settings.ns.isEmpty())
        settings.ns = "tunvpn";
    if (settings.name.isEmpty())
        settings.name = "OrvexVpnAgent";
    return true;
}
