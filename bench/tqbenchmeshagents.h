#pragma once

// Two agents of one process with mesh identities of their own, on a loop thread where they live and
// where every timed loop runs; the session messages one sends to the other travel as the JSON texts
// the control channel carries and wait on `wire` until the benchmark delivers them. For the
// benchmarks of the agent's mesh code against the Mesh V2 library it is built on.
#include "agent/orvexvpnagent.h"
#include "core/loop/tqatomicthread.h"
#include "core/types/tqjsondocument.h"
#include "support/orvexagenttest.h"
#include "support/tqhomedir.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrunon.h"
#include "support/tqtempdir.h"

#include <stdlib.h>

#include <deque>
#include <functional>
#include <memory>

namespace tqbench {

inline TqJsonObject meshParse(TqString const& text) {
    TqJsonDocument document;
    TqString error;
    document.loadFromJson(text, error);
    return document.root().toObject();
}

// A peer-list element for a verified device with the given static key.
inline TqJsonObject meshPeerObject(TqString const& id, TqString const& ip, TqString const& staticKey) {
    TqJsonObject identity;
    identity["e2eeCapable"] = true;
    identity["e2eeIdentityPubKey"] = TqString("aWRlbnRpdHkta2V5LW9mLXRoZS1iZW5jaC1wZWVyLTE=");
    identity["e2eeStaticEncPubKey"] = staticKey;
    identity["e2eeFingerprint"] = TqString("fp-") + id;
    identity["e2eeVerifiedAt"] = TqString("2026-12-01T00:00:00Z");
    identity["e2eeKeyVersion"] = 1;
    TqJsonObject peer;
    peer["id"] = id;
    peer["reservedIp"] = ip;
    peer["meshV2"] = identity;
    return peer;
}

class MeshAgents {
public:
    struct Wire {
        TqString to;
        TqString text;
    };

    // `objectPrefix` names the agents' objects (shared memory is host-wide); `configure` runs for
    // each agent on the loop thread once its identity exists.
    MeshAgents(TqString const& loopName, TqString const& objectPrefix,
               std::function<void(OrvexVpnAgent&, int)> const& configure = {})
        : loop(loopName) {
        loop.start();
        on([&] {
            for (int i = 0; i < 2; ++i) {
                homes[i] = std::make_unique<tqtest::TempDir>();
                ::setenv("HOME", homes[i]->path().c_str(), 1);
                const TqString object = objectPrefix + TqString::number(i);
                agents[i] = std::make_unique<OrvexVpnAgent>(env.system(), "tunvpn", object);
                tqtest::adoptAgentNames(env.sandbox(), env.system(), object, agents[i].get());
                OrvexVpnAgent& agent = *agents[i];
                agent.clientId_ = ids[i];
                agent.wsHotspot_ = "hs-1";
                agent.ensureMeshIdentity_();
                agent.meshControlSendOverride_ = [this](orvex::meshv2::SessionControlMessage const& m) {
                    send(m);
                    return true;
                };
                if (configure)
                    configure(agent, i);
            }
            ::setenv("HOME", home.path().c_str(), 1);
        });
    }
    ~MeshAgents() {
        on([this] {
            agents[0].reset();
            agents[1].reset();
        });
        loop.quit();
        loop.join();
    }
    MeshAgents(MeshAgents const&) = delete;
    MeshAgents& operator=(MeshAgents const&) = delete;

    void on(std::function<void()> fn) { tqtest::runOn(loop, std::move(fn), std::chrono::minutes(10)); }
    OrvexVpnAgent& agent(int i) { return *agents[i]; }
    TqString const& id(int i) const { return ids[i]; }

    // Both agents as peer-list elements at the given overlay addresses.
    TqJsonArray peerList(TqString const& ip0, TqString const& ip1) {
        TqJsonArray list;
        list.append(meshPeerObject(ids[0], ip0, agents[0]->meshIdentity_.snapshot().staticEncryptionPublicKey));
        list.append(meshPeerObject(ids[1], ip1, agents[1]->meshIdentity_.snapshot().staticEncryptionPublicKey));
        return list;
    }

    void send(orvex::meshv2::SessionControlMessage const& m) {
        wire.push_back(Wire{m.targetClientId, TqJsonDocument(m.toJson()).toJson(TqJsonDocument::Compact)});
    }
    // Delivers what is on the wire to the two agents; messages to anyone else go to `answer`
    // (which may put more on the wire).
    void pump(std::function<void(Wire const&)> const& answer = {}) {
        while (!wire.empty()) {
            Wire w = wire.front();
            wire.pop_front();
            if (w.to == ids[0])
                agents[0]->handleMeshControlMessage_(meshParse(w.text));
            else if (w.to == ids[1])
                agents[1]->handleMeshControlMessage_(meshParse(w.text));
            else if (answer)
                answer(w);
        }
    }

    tqtest::ScopedHome home;
    tqtest::RemoteObjectEnv env;
    tq::atomic::Thread loop;
    std::unique_ptr<tqtest::TempDir> homes[2];
    std::unique_ptr<OrvexVpnAgent> agents[2];
    TqString ids[2] = {"3f2c9a70-5c1e-4d8e-9b1a-0c6a1f2e7d41", "a81b4e02-77c3-4f19-8e55-2d90b6c4f3a8"};
    std::deque<Wire> wire;
};

} // namespace tqbench
