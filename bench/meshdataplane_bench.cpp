// The agent's mesh data plane per packet, in one process, beside the Mesh V2 library's raw seal and
// open of the same packet under the same header:
// - Send: trySendMeshPacket_ on an agent with a usable session (peer lookup by destination, seal,
//   frame, hand-over to a path that keeps nothing); baseline: encryptPacket and encodeDataFrame.
// - Send and receive: the frame handed straight to the peer agent's handleMeshBinaryFrame_ (decode,
//   window, open, address check; no TUN); baseline: seal, frame, decode and open.
// 64 and 1320 bytes (the tunnel's MTU). Two agents on a loop thread, where each timed loop runs.
#include "agent/mesh/meshprotocol.h"
#include "agent/mesh/orvexmeshcrypto.h"
#include "tqbenchmeshagents.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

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

// The two agents with a usable session from agent 0 to agent 1 and no rekeying; frames agent 0
// sends go straight to agent 1's receive when `deliver` is set, else nowhere.
class Pair : public tqbench::MeshAgents {
public:
    Pair()
        : MeshAgents(TqString("bench-dataplane"), TqString("BenchDataAgent"), [this](OrvexVpnAgent& agent, int i) {
              agent.wsAuthenticated_ = true;
              agent.assignedIp_ = kIps[i];
              agent.meshRekeyPacketLimit_ = 0;
              agent.meshRekeyIntervalSec_ = 0;
              agent.meshFrameSendOverride_ = [this](TqString const&, TqByteArray const& frame) {
                  if (deliver)
                      agents[1]->handleMeshBinaryFrame_(frame);
                  else
                      benchmark::DoNotOptimize(frame.constData());
                  return OrvexVpnAgent::MeshSendResult_::Sent;
              };
          }) {
        on([this] {
            const TqJsonArray list = peerList(kIps[0], kIps[1]);
            for (int i = 0; i < 2; ++i)
                agents[i]->applyMeshPeerList_("hs-1", list);
            agents[0]->startMeshSession_(*agents[0]->meshPeerDirectory_.findByClientId(ids[1]), false);
            pump();
        });
    }
    bool usable() {
        auto const found = agents[0]->meshSessions_.find(ids[1]);
        return found != agents[0]->meshSessions_.end() && found->second.established && found->second.peerReady;
    }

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
        if (deliver && p.agents[1]->meshRxPackets_ - before != std::uint64_t(state.iterations()))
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
