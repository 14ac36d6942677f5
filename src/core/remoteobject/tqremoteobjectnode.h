#pragma once

// The node launcher: starts one remote object as a process. From the command line ("--key=value")
// and an optional JSON node configuration (a file named by "config_file", or inline text in
// "config_json"; the file wins) it settles the object's system name ("sys", default "demo"),
// namespace ("ns", then "namespace"; default "tunvpn") and object name ("name", then "object";
// default "OrvexVpnAgent"), a configuration root ("config_root"), values written into the object's
// configuration (the parameters), application options and a run-time limit ("duration_ms"); then
// it creates the object, applies the root and the parameters and runs the application loop.
// Command-line arguments win over the node configuration's members.
//
// An invalid node configuration is logged as "[TqNode] invalid config: " + reason and ends the
// launcher with exit code 2 before any object exists.

#include "core/remoteobject/tqremoteobject.h"
#include "core/loop/tqcoreapplication.h"
#include "core/types/tqjsonobject.h"

#include <functional>
#include <memory>

namespace tq::node {

using ObjectFactory =
    std::function<std::unique_ptr<TqRemoteObject>(const TqString& sys, const TqString& ns, const TqString& name)>;

// Runs the launcher on the calling (main) thread; returns the process's exit code.
int runNode(int argc, char** argv, const ObjectFactory& factory);

template <typename T> int runNode(int argc, char** argv) {
    return runNode(argc, argv, [](const TqString& sys, const TqString& ns, const TqString& name) {
        return std::unique_ptr<TqRemoteObject>(new T(sys, ns, name, nullptr));
    });
}

namespace detail {

// True with the configuration; false with an empty error when neither "config_file" nor
// "config_json" is given (or both are empty); false with the reason when the configuration is
// invalid.
bool loadJsonObjectFromArgs_(const TqCoreApplication& app, TqJsonObject& config, TqString& error);
// "params" when it is an object, plus every top-level member that is not reserved and that
// "params" does not hold.
TqJsonObject extractParams_(const TqJsonObject& config);
// "watchdog" and "activeWatchDog" start the application's watchdog when truthy.
void applyOptions_(TqCoreApplication& app, const TqJsonObject& options);
// An absent argument gives the default; "1", "true", "yes", "on" (any case) and other non-zero
// integers give true; everything else false.
bool argToBool_(const TqCoreApplication& app, const TqString& name, bool defaultValue);
void applyParams_(TqRemoteObject& object, const TqJsonObject& params, bool saveToDisk, bool publishToShm);
// The run-time limit of a node configuration member in milliseconds, saturated to the int range.
int durationFromJson_(const TqJsonValue& value);

} // namespace detail
} // namespace tq::node
