#pragma once

// The embedded build agent that the agent runs when "build_agent/enabled" is set. Only its lifetime
// is known here: destroying it stops it and frees its state.
class BuildAgentApp {
public:
    BuildAgentApp() = default;
    virtual ~BuildAgentApp() = default;
    BuildAgentApp(const BuildAgentApp&) = delete;
    BuildAgentApp& operator=(const BuildAgentApp&) = delete;
};
