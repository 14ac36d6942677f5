// The agent's mesh data plane per packet, in one process, beside the Mesh V2 library's raw seal and
// open of the same packet under the same header:
// - Send: trySendMeshPacket_ on an agent with a usable session (peer lookup by destination, seal,
//   frame, hand-over to a path that keeps nothing); baseline: encryptPacket and encodeDataFrame.
// - Send and receive: the frame handed straight to the peer agent's handleMeshBinaryFrame_ (decode,
//   window, open, address check; no TUN); baseline: seal, frame, decode and open.
// 64 and 1320 bytes (the tunnel's MTU). Two agents on a loop thread, where each timed loop runs.
#include "agent/mesh/meshprotocol.h"
#include "agent/mesh/orvexmeshcrypto.h"
#include "agent/orvexvpnagent.h"
#include "core/loop/tqatomicthread.h"
#include "core/types/tqjsondocument.h"
#include "support/orvexagenttest.h"
#include "support/tqhomedir.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrunon.h"
#include "support/tqtempdir.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <deque>
#include <memory>
#include <string>

using orvex::meshv2::SessionControlMessage;

namespace {

TqJsonObject parse(TqString const& text) {
    TqJsonDocument document;
    TqString error;
    document.loadFromJson(text, error);
    return document.root().toObject();
}

TqJsonObject peerObject(TqString const& id, TqString const& ip, TqString const& staticKey) {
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

const char* const kIps[2] = {"10.70.0.2", "10.70.0.3"};

// An IPv4 UDP packet of `size` bytes from agent 0 to agent 1.
TqByteArray packetOf(std::size_t size) {
    std::string p(size, 'p');
    std::memset(p.data(), 0, 28);
    p[0] = 0x45;
    p[2] = char(size >> 8);
    p[3] = char(size);
    p[8] = 64;
    p[9] = 17;
    const unsigned char source[] = {10, 70, 0, 2}, destination[] = {10, 70, 0, 3};
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = char(source[i]);
        p[16 + i] = char(destination[i]);
    }
    return TqByteArray(p.data(), p.size());
}

class Pair {
public:
    Pair() {
        loop.start();
        on([this] {
            for (int i = 0; i < 2; ++i) {
                homes[i] = std::make_unique<tqtest::TempDir>();
                ::setenv("HOME", homes[i]->path().c_str(), 1);
                const TqString object = TqString("BenchDataAgent") + TqString::number(i);
                agents[i] = std::make_unique<OrvexVpnAgent>(env.system(), "tunvpn", object);
                tqtest::adoptAgentNames(env.sandbox(), env.system(), object, agents[i].get());
                OrvexVpnAgent& agent = *agents[i];
                agent.clientId_ = ids[i];
                agent.wsHotspot_ = "hs-1";
                agent.wsAuthenticated_ = true;
                agent.assignedIp_ = kIps[i];
                agent.meshRekeyPacketLimit_ = 0;
                agent.meshRekeyIntervalSec_ = 0;
                agent.ensureMeshIdentity_();
                agent.meshControlSendOverride_ = [this](SessionControlMessage const& m) {
                    wire.push_back({m.targetClientId, TqJsonDocument(m.toJson()).toJson(TqJsonDocument::Compact)});
                    return true;
                };
                agent.meshFrameSendOverride_ = [this](TqString const&, TqByteArray const& frame) {
                    if (deliver)
                        agents[1]->handleMeshBinaryFrame_(frame);
                    else
                        benchmark::DoNotOptimize(frame.constData());
                    return OrvexVpnAgent::MeshSendResult_::Sent;
                };
            }
            ::setenv("HOME", home.path().c_str(), 1);
            TqJsonArray list;
            for (int i = 0; i < 2; ++i)
                list.append(peerObject(ids[i], kIps[i], agents[i]->meshIdentity_.snapshot().staticEncryptionPublicKey));
            for (int i = 0; i < 2; ++i)
                agents[i]->applyMeshPeerList_("hs-1", list);
            agents[0]->startMeshSession_(*agents[0]->meshPeerDirectory_.findByClientId(ids[1]), false);
            while (!wire.empty()) {
                auto w = wire.front();
                wire.pop_front();
                agents[w.first == ids[0] ? 0 : 1]->handleMeshControlMessage_(parse(w.second));
            }
        });
    }
    ~Pair() {
        on([this] {
            agents[0].reset();
            agents[1].reset();
        });
        loop.quit();
        loop.join();
    }
    void on(std::function<void()> fn) { tqtest::runOn(loop, std::move(fn), std::chrono::minutes(10)); }
    bool usable() {
        auto const found = agents[0]->meshSessions_.find(ids[1]);
        return found != agents[0]->meshSessions_.end() && found->second.established && found->second.peerReady;
    }

    tqtest::ScopedHome home;
    tqtest::RemoteObjectEnv env;
    tq::atomic::Thread loop{TqString("bench-dataplane")};
    std::unique_ptr<tqtest::TempDir> homes[2];
    std::unique_ptr<OrvexVpnAgent> agents[2];
    TqString ids[2] = {"3f2c9a70-5c1e-4d8e-9b1a-0c6a1f2e7d41", "a81b4e02-77c3-4f19-8e55-2d90b6c4f3a8"};
    std::deque<std::pair<TqString, TqString>> wire;
    bool deliver = false;
};

Pair& pair() {
    static Pair instance;
    return instance;
}

void agentRun(benchmark::State& state, bool deliver) {
    Pair& p = pair();
    const TqByteArray packet = packetOf(std::size_t(state.range(0)));
    p.on([&] {
        if (!p.usable()) {
            state.SkipWithError("no session");
            return;
        }
        p.deliver = deliver;
        const std::uint64_t before = p.agents[1]->meshRxPackets_;
        for (auto _ : state)
            p.agents[0]->trySendMeshPacket_(packet);
        if (deliver && p.agents[1]->meshRxPackets_ - before != state.iterations())
            state.SkipWithError("frames were lost");
    });
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

void BM_AgentSend(benchmark::State& state) {
    agentRun(state, false);
}

void BM_AgentSendReceive(benchmark::State& state) {
    agentRun(state, true);
}

orvex::meshv2::DataFrameHeader header(std::uint64_t sequence) {
    orvex::meshv2::DataFrameHeader h;
    h.sourceClientId = "3f2c9a70-5c1e-4d8e-9b1a-0c6a1f2e7d41";
    h.targetClientId = "a81b4e02-77c3-4f19-8e55-2d90b6c4f3a8";
    h.sessionId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    h.sequence = sequence;
    return h;
}

// Baseline: the library's seal and frame (and with `open`, decode and open) of the same packet.
void rawRun(benchmark::State& state, bool open) {
    const TqByteArray packet = packetOf(std::size_t(state.range(0)));
    const TqByteArray key(std::string(32, 'k'));
    std::uint64_t sequence = 0;
    orvex::meshv2::DataFrame frame, decoded;
    TqByteArray aad, plain;
    for (auto _ : state) {
        frame.header = header(++sequence);
        aad = orvex::meshv2::sessionFrameHeaderAad(frame.header, std::uint32_t(packet.size() + 16));
        if (!OrvexMeshCrypto::encryptPacket(key, sequence, aad, packet, frame.ciphertext))
            state.SkipWithError("seal failed");
        const TqByteArray bytes = orvex::meshv2::encodeDataFrame(frame);
        if (open && (!orvex::meshv2::decodeDataFrame(bytes, decoded, &aad) ||
                     !OrvexMeshCrypto::decryptPacket(key, sequence, aad, decoded.ciphertext, plain)))
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(bytes.constData());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

void BM_RawSealFrame(benchmark::State& state) {
    rawRun(state, false);
}

void BM_RawSealFrameOpen(benchmark::State& state) {
    rawRun(state, true);
}

} // namespace

BENCHMARK(BM_AgentSend)->Arg(64)->Arg(1320);
BENCHMARK(BM_RawSealFrame)->Arg(64)->Arg(1320);
BENCHMARK(BM_AgentSendReceive)->Arg(64)->Arg(1320);
BENCHMARK(BM_RawSealFrameOpen)->Arg(64)->Arg(1320);
