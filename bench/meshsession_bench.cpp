// The agent's mesh session code against the Mesh V2 library it is built on, in one process.
// - One whole handshake through the agents' handlers: two agents, the initiator's open, the
//   responder's ack, the finalize and the ready passed directly between them as the JSON texts the
//   control channel carries, until both hold the usable session; against the same handshake driven
//   by the library's steps alone (both roles, no agent, no JSON), as the library's own benchmark does.
// - A rekey storm: one agent with usable sessions to 100 peers rekeys all of them at once; each peer
//   answers with the library's responder role. Against 100 library handshakes.
// - A directory rebuild from a list of 1000 peers while 100 of them hold sessions (every peer
//   still listed unchanged, so the sessions stay); against the library's directory rebuild alone.
//
// Every figure is wall-clock time: the agents live on a loop thread, where each timed loop runs.
#include "agent/mesh/meshprotocol.h"
#include "agent/mesh/orvexmeshcrypto.h"
#include "support/meshv2handshake.h"
#include "tqbenchmeshagents.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using orvex::meshv2::ControlAction;
using orvex::meshv2::SessionControlMessage;
using tqbench::meshParse;
using tqbench::meshPeerObject;

namespace {

TqString ipOf(int n) {
    return "10.70." + TqString::number(n / 250) + "." + TqString::number(n % 250 + 2);
}

// Two agents and 1000 scripted peers' keys.
class Mesh : public tqbench::MeshAgents {
public:
    Mesh() : MeshAgents(TqString("bench-mesh"), TqString("BenchMeshAgent")) {
        for (int i = 0; i < 1000; ++i) {
            OrvexMeshKeyPair keys;
            OrvexMeshCrypto::generateX25519KeyPair(keys);
            scripted.push_back(keys);
        }
        on([this] {
            const TqJsonArray list = peerList(ipOf(1000), ipOf(1001));
            for (int i = 0; i < 2; ++i)
                agents[i]->applyMeshPeerList_("hs-1", list);
        });
    }

    std::vector<OrvexMeshKeyPair> scripted;
};

Mesh& mesh() {
    static Mesh instance;
    return instance;
}

tqtest::MeshV2RoleConfig libraryRole(TqString const& sessionId, TqString const& local, TqString const& peer,
                                     OrvexMeshKeyPair const& keys, TqString const& peerStatic) {
    tqtest::MeshV2RoleConfig config;
    config.sessionId = sessionId;
    config.localId = local;
    config.peerId = peer;
    config.staticKeys = keys;
    config.peerStaticPublicKey = peerStatic;
    return config;
}

bool libraryHandshake(OrvexMeshKeyPair const& a, OrvexMeshKeyPair const& b) {
    tqtest::MeshV2Initiator initiator(
        libraryRole("0f1e2d3c4b5a69788796a5b4c3d2e1f0", "3f2c9a70-5c1e-4d8e", "a81b4e02-77c3-4f19", a, b.publicKey));
    tqtest::MeshV2Responder responder(
        libraryRole("0f1e2d3c4b5a69788796a5b4c3d2e1f0", "a81b4e02-77c3-4f19", "3f2c9a70-5c1e-4d8e", b, a.publicKey));
    SessionControlMessage open, ack, finalize;
    return initiator.open(open) && responder.onOpen(open, ack) && initiator.onAck(ack, finalize) &&
           responder.onFinalize(finalize) && initiator.sendKey == responder.receiveKey;
}

void BM_AgentHandshake(benchmark::State& state) {
    Mesh& m = mesh();
    m.on([&] {
        OrvexVpnAgent& a = m.agent(0);
        OrvexVpnAgent& b = m.agent(1);
        OrvexMeshPeerRecord const peer = *a.meshPeerDirectory_.findByClientId(m.id(1));
        for (auto _ : state) {
            a.clearMeshSessions_();
            b.clearMeshSessions_();
            a.startMeshSession_(peer, false);
            m.pump();
            auto const found = a.meshSessions_.find(m.id(1));
            if (found == a.meshSessions_.end() || !found->second.peerReady) {
                state.SkipWithError("handshake failed");
                break;
            }
        }
    });
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}

void BM_LibraryHandshake(benchmark::State& state) {
    OrvexMeshKeyPair a, b;
    OrvexMeshCrypto::generateX25519KeyPair(a);
    OrvexMeshCrypto::generateX25519KeyPair(b);
    for (auto _ : state)
        if (!libraryHandshake(a, b))
            state.SkipWithError("handshake failed");
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}

// The scripted peers' side of the storm: each answers an open or rekey with the library's responder
// and the agent's finalize with a ready.
struct ScriptedResponders {
    Mesh& m;
    std::vector<std::unique_ptr<tqtest::MeshV2Responder>> roles;

    void operator()(Mesh::Wire const& w) {
        const SessionControlMessage in = SessionControlMessage::fromJson(meshParse(w.text));
        const int index = w.to.mid(5).toInt();
        OrvexVpnAgent& a = m.agent(0);
        if (in.action == ControlAction::SessionOpen || in.action == ControlAction::SessionRekey) {
            roles[index] = std::make_unique<tqtest::MeshV2Responder>(libraryRole(
                in.sessionId, w.to, m.id(0), m.scripted[index], a.meshIdentity_.snapshot().staticEncryptionPublicKey));
            SessionControlMessage ack;
            if (roles[index]->onOpen(in, ack))
                m.send(ack);
        } else if (in.action == ControlAction::SessionFinalize && roles[index] && roles[index]->onFinalize(in)) {
            SessionControlMessage ready;
            ready.action = ControlAction::SessionReady;
            ready.sourceClientId = w.to;
            ready.targetClientId = m.id(0);
            ready.sessionId = in.sessionId;
            ready.keyVersion = 1;
            m.send(ready);
        }
    }
};

void BM_AgentRekeyStorm100(benchmark::State& state) {
    Mesh& m = mesh();
    m.on([&] {
        OrvexVpnAgent& a = m.agent(0);
        TqJsonArray list;
        for (int i = 0; i < 100; ++i)
            list.append(meshPeerObject("peer-" + TqString::number(i), ipOf(i), m.scripted[std::size_t(i)].publicKey));
        a.applyMeshPeerList_("hs-1", list);
        std::vector<OrvexMeshPeerRecord> peers;
        for (int i = 0; i < 100; ++i)
            peers.push_back(*a.meshPeerDirectory_.findByClientId("peer-" + TqString::number(i)));
        ScriptedResponders responders{m, {}};
        responders.roles.resize(100);
        const auto answer = [&](Mesh::Wire const& w) { responders(w); };
        for (OrvexMeshPeerRecord const& peer : peers)
            a.startMeshSession_(peer, false);
        m.pump(answer);
        for (auto _ : state) {
            for (OrvexMeshPeerRecord const& peer : peers)
                a.startMeshSession_(peer, true);
            m.pump(answer);
        }
        std::size_t usable = 0;
        for (auto const& [id, session] : a.meshSessions_)
            usable += session.established && session.peerReady ? 1 : 0;
        if (usable != 100)
            state.SkipWithError("not every session came back");
        // Back to the pair for the other benchmarks.
        a.clearMeshSessions_();
        TqJsonArray pair;
        for (int i = 0; i < 2; ++i)
            pair.append(
                meshPeerObject(m.id(i), ipOf(1000 + i), m.agent(i).meshIdentity_.snapshot().staticEncryptionPublicKey));
        a.applyMeshPeerList_("hs-1", pair);
    });
    state.SetItemsProcessed(std::int64_t(state.iterations()) * 100);
}

void BM_LibraryHandshakes100(benchmark::State& state) {
    OrvexMeshKeyPair a;
    OrvexMeshCrypto::generateX25519KeyPair(a);
    Mesh& m = mesh();
    for (auto _ : state)
        for (int i = 0; i < 100; ++i)
            if (!libraryHandshake(a, m.scripted[std::size_t(i)]))
                state.SkipWithError("handshake failed");
    state.SetItemsProcessed(std::int64_t(state.iterations()) * 100);
}

TqJsonArray thousandPeers(Mesh& m) {
    TqJsonArray list;
    for (int i = 0; i < 1000; ++i)
        list.append(meshPeerObject("peer-" + TqString::number(i), ipOf(i), m.scripted[std::size_t(i)].publicKey));
    return list;
}

void BM_AgentDirectoryRebuild1000(benchmark::State& state) {
    Mesh& m = mesh();
    m.on([&] {
        OrvexVpnAgent& a = m.agent(0);
        a.applyMeshPeerList_("hs-1", thousandPeers(m));
        // 100 peers with sessions (placeholders are enough: the rebuild looks at who holds one).
        for (int i = 0; i < 100; ++i) {
            OrvexVpnAgent::MeshSessionState_ session;
            session.peerId = "peer-" + TqString::number(i * 10);
            a.meshSessions_[session.peerId] = session;
        }
        for (auto _ : state)
            a.rebuildMeshPeerDirectory_();
        if (a.meshSessions_.size() != 100 || a.meshPeerDirectory_.size() != 1000)
            state.SkipWithError("the rebuild lost sessions or peers");
        a.clearMeshSessions_();
        TqJsonArray pair;
        for (int i = 0; i < 2; ++i)
            pair.append(
                meshPeerObject(m.id(i), ipOf(1000 + i), m.agent(i).meshIdentity_.snapshot().staticEncryptionPublicKey));
        a.applyMeshPeerList_("hs-1", pair);
    });
}

void BM_LibraryDirectoryRebuild1000(benchmark::State& state) {
    const TqJsonArray list = thousandPeers(mesh());
    OrvexMeshPeerDirectory directory;
    for (auto _ : state)
        directory.rebuild(list, "3f2c9a70-5c1e-4d8e-9b1a-0c6a1f2e7d41");
    benchmark::DoNotOptimize(directory.size());
}

} // namespace

BENCHMARK(BM_AgentHandshake)->UseRealTime();
BENCHMARK(BM_LibraryHandshake)->UseRealTime();
BENCHMARK(BM_AgentRekeyStorm100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryHandshakes100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentDirectoryRebuild1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryDirectoryRebuild1000)->UseRealTime()->Unit(benchmark::kMillisecond);
