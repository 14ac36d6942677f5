/*
 * Implements the node launcher. runNode resolves the names from the command line first, then from
 * the node configuration's members, then from defaults. It builds the parameters and options, asks
 * the factory for the object, sets the configuration root, writes each parameter through
 * setConfigValue, optionally arms a quit timer and runs exec. The detail helpers turn loosely
 * typed text and JSON into booleans and saturated ints. After the loop returns, the object is
 * destroyed before the application.
 */
#include "core/remoteobject/tqremoteobjectnode.h"

#include "core/fs/tqfile.h"
#include "core/base/tqdebug.h"
#include "core/threads/tqtimer.h"
#include "core/types/tqjsondocument.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>

namespace tq::node::detail {

namespace {

bool isTrueWord(const TqString& text) {
    const std::string word = text.trimmed().toLower().toStdString();
    // Only words count here: "1" is not true, and argToBool_ handles numbers separately.
    return word == "true" || word == "yes" || word == "on";
}

bool truthy(const TqJsonValue& value) {
    switch (value.type()) {
    case TqJsonValue::Bool:
        return value.toBool();
    case TqJsonValue::Integer:
        return value.toLongLong() != 0;
    case TqJsonValue::Double:
        return value.toDouble() != 0.0;
    case TqJsonValue::String:
        // A JSON string "1" is false; only a true word or a non-zero JSON number enables an
        // option.
        return isTrueWord(value.toString());
    default:
        return false;
    }
}

int saturate(long long value) {
    // 3000000000 becomes 2147483647, and -3000000000 becomes -2147483648.
    if (value > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

// The command line's limit; a number beyond the int range saturates rather than meaning none.
int durationFromText(const TqString& text) {
    bool ok = false;
    const long long value = text.toLongLong(&ok);
    // Unparsable text gives 0, which runNode treats as no limit; "5000000000" gives the int
    // maximum.
    return ok ? saturate(value) : 0;
}

// These names are the launcher's own members, so they never become parameters.
bool isReserved(const TqString& name) {
    for (const char* reserved :
         {"sys", "ns", "name", "namespace", "object", "duration_ms", "params", "options", "config_root"})
        if (name == reserved)
            return true;
    return false;
}

} // namespace

bool loadJsonObjectFromArgs_(const TqCoreApplication& app, TqJsonObject& config, TqString& error) {
    error = TqString();
    config = TqJsonObject();
    const TqString path = app.getArgument("config_file");
    const TqString json = app.getArgument("config_json");
    TqString text;
    if (!path.isEmpty()) {
        struct stat st {};
        // A missing path and a path that is not a regular file, such as a directory, are both
        // reported as not found.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            error = TqString("config_file not found: ") + path;
            return false;
        }
        TqFile file(path);
        if (!file.open(TqFile::Read)) {
            error = TqString("failed to open config_file: ") + path;
            return false;
        }
        text = file.readAll();
    } else if (!json.isEmpty()) {
        text = json;
    } else {
        // Neither source gives false with an empty error, which runNode treats as having no
        // configuration.
        return false;
    }
    TqJsonDocument doc;
    TqString parseError;
    // The document is rejected when loading fails or when it leaves a parse message.
    if (!doc.loadFromJson(text, parseError) || !parseError.isEmpty()) {
        error = TqString("json parse error: ") + parseError;
        return false;
    }
    if (!doc.root().isObject()) {
        error = TqString("json root must be an object");
        return false;
    }
    config = doc.root().toObject();
    return true;
}

TqJsonObject extractParams_(const TqJsonObject& config) {
    TqJsonObject result;
    auto params = config.find(TqString("params"));
    // A non-object "params" is ignored, and because its name is reserved it is not copied either.
    if (params != config.end() && params->second.isObject())
        result = params->second.toObject();
    for (const auto& [name, value] : config)
        if (!isReserved(name) && !result.contains(name))
            result[name] = value;
    return result;
}

void applyOptions_(TqCoreApplication& app, const TqJsonObject& options) {
    for (const char* option : {"watchdog", "activeWatchDog"}) {
        auto it = options.find(TqString(option));
        // Both keys are checked, so both may call activeWatchDog.
        if (it != options.end() && truthy(it->second))
            app.activeWatchDog(); // started once per application
    }
}

bool argToBool_(const TqCoreApplication& app, const TqString& name, bool defaultValue) {
    if (!app.hasArgument(name))
        return defaultValue;
    const TqString text = app.getArgument(name);
    // For example, "YES" and "2" give true, while " 0 ", "abc" and "" give false; "-1" also gives
    // true.
    if (isTrueWord(text))
        return true;
    const TqString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return false;
    bool ok = false;
    const long long number = trimmed.toLongLong(&ok);
    return ok && number != 0;
}

void applyParams_(TqRemoteObject& object, const TqJsonObject& params, bool saveToDisk, bool publishToShm) {
    for (const auto& [name, value] : params)
        object.setConfigValue(name, value, saveToDisk, publishToShm);
}

int durationFromJson_(const TqJsonValue& value) {
    switch (value.type()) {
    case TqJsonValue::Integer:
        return saturate(value.toLongLong());
    case TqJsonValue::Bool:
        // true gives a 1 ms limit.
        return value.toBool() ? 1 : 0;
    case TqJsonValue::Double: {
        // Truncation toward zero: 2.9 gives 2 and -0.5 gives 0; infinities saturate through the
        // comparisons below.
        const double d = std::trunc(value.toDouble());
        if (std::isnan(d))
            return 0;
        if (d >= static_cast<double>(std::numeric_limits<int>::max()))
            return std::numeric_limits<int>::max();
        if (d <= static_cast<double>(std::numeric_limits<int>::min()))
            return std::numeric_limits<int>::min();
        return static_cast<int>(d);
    }
    default:
        return 0;
    }
}

} // namespace tq::node::detail

namespace tq::node {

int runNode(int argc, char** argv, const ObjectFactory& factory) {
    using namespace detail;
    auto app = std::make_unique<TqCoreApplication>(argc, argv);

    TqString sys = app->getArgument("sys", "demo");
    TqString ns = app->getArgument("ns", "tunvpn");
    // getArgument returns the default when "ns" is absent, so "namespace" is read only when
    // "--ns=" is given empty.
    if (ns.isEmpty())
        ns = app->getArgument("namespace", "tunvpn");
    TqString name = app->getArgument("name", "OrvexVpnAgent");
    if (name.isEmpty())
        name = app->getArgument("object", "OrvexVpnAgent");
    int duration = durationFromText(app->getArgument("duration_ms", "0"));
    const bool publishToShm = argToBool_(*app, "publish_to_shm", true);
    const bool saveToDisk = argToBool_(*app, "save_to_disk", false);
    TqString root = app->getArgument("config_root");

    TqJsonObject config;
    TqString error;
    const bool haveConfig = loadJsonObjectFromArgs_(*app, config, error);
    if (!haveConfig && !error.isEmpty()) {
        tqCriticalC("tq.core.remote.tqremoteobjectnode") << "[TqNode] invalid config: " << error;
        return 2;
    }
    if (haveConfig) {
        // A member that is not a string reads as empty.
        auto text = [&config](const char* key) { return config.value(TqString(key)).toString(TqString()); };
        // Members only fill values the command line did not give.
        if (!app->hasArgument("sys") && config.contains("sys"))
            sys = text("sys");
        if (!app->hasArgument("ns") && config.contains("ns"))
            ns = text("ns");
        if (!app->hasArgument("name") && config.contains("name"))
            name = text("name");
        // "namespace" and "object" are used only when the "ns" or "name" member left the value
        // empty.
        if (!app->hasArgument("ns") && ns.isEmpty() && config.contains("namespace"))
            ns = text("namespace");
        if (!app->hasArgument("name") && name.isEmpty() && config.contains("object"))
            name = text("object");
        if (!app->hasArgument("duration_ms") && config.contains("duration_ms"))
            duration = durationFromJson_(config.value(TqString("duration_ms")));
        if (!app->hasArgument("config_root") && config.contains("config_root"))
            root = text("config_root");
    }
    // These are the final defaults, for values that were left empty or were not strings.
    if (ns.isEmpty())
        ns = "tunvpn";
    if (name.isEmpty())
        name = "OrvexVpnAgent";

    const TqJsonObject params = haveConfig ? extractParams_(config) : TqJsonObject();
    TqJsonObject options;
    if (haveConfig && config.contains("options") && config.value(TqString("options")).isObject())
        options = config.value(TqString("options")).toObject();
    applyOptions_(*app, options);

    std::unique_ptr<TqRemoteObject> object = factory(sys, ns, name);
    // Without a root the object keeps its own configuration directory.
    if (!root.isEmpty())
        object->setConfigRootDirectory(root);
    // The parameters are applied before exec: publishing happens at once, while a timer-based save
    // waits for the loop.
    applyParams_(*object, params, saveToDisk, publishToShm);

    // A limit of zero or less runs the loop until quit or a stop signal.
    if (duration > 0) {
        TqCoreApplication* loop = app.get();
        TqTimer::singleShot(duration, [loop] { loop->quit(); });
    }
    const int code = app->exec();
    // The object is destroyed first, while its application still exists.
    object.reset();
    app.reset();
    return code;
}

} // namespace tq::node
