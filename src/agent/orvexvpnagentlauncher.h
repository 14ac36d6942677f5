#pragma once

// What the agent program takes from its command line and optional node configuration before the
// agent exists: identity, configuration root, run-time limit, the values to write into the agent's
// configuration and the application options.
//
// Command-line arguments ("--key=value", "--key value" or "-key value") win over the node
// configuration's members. The node configuration is a JSON object, from the file named by
// "config_file" or inline in "config_json" (the file wins when both are given).

#include "core/loop/tqcoreapplication.h"
#include "core/types/tqjsonobject.h"

struct OrvexLauncherSettings {
    TqString sys = "demo";
    TqString ns = "tunvpn";
    TqString name = "OrvexVpnAgent";
    int durationMs = 0; // run-time limit; none when 0 or negative
    bool publishToShm = true;
    bool saveToDisk = false;
    TqString configRoot; // empty: the default root
    bool haveNodeConfig = false;
    TqJsonObject params;  // written into the agent's configuration
    TqJsonObject options; // applied to the core application
};

// Reads the settings from the application's argument table. False with the reason in `error`
// ("config_file not found: ...", "failed to open config_file: ...", "json parse error: ...", "json
// root must be an object") when the node configuration is invalid; `settings` is then unusable.
bool orvexReadLauncherSettings(const TqCoreApplication& app, OrvexLauncherSettings& settings, TqString& error);
