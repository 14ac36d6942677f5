#pragma once

// Agents of one process that build their mesh sessions with each other: each agent's control
// messages are caught on their way out and handed to the other agent's handler as the JSON text the
// control channel would carry, so every step runs through the real handlers; data frames are caught
// the same way on `frames`. A scripted peer (the test's own handshake roles over the crypto library)
// sends what a faulty or hostile peer would. Included by one test file per folder executable at
// most once per file; everything lives in an anonymous namespace.

#include "agent/orvexvpnagent.h"

#include "agent/mesh/meshprotocol.h"
#include "agent/mesh/orvexmeshcrypto.h"
#include "core/loop/tqatomicthread.h"
#include "core/types/tqjsondocument.h"
#include "support/orvexagenttest.h"
#include "support/tqfilecontent.h"
#include "support/tqhomedir.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrunon.h"
#include "support/tqtempdir.h"

#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using orvex::meshv2::ControlAction;
using orvex::meshv2::SessionControlMessage;

using tqtest::occurrences;

TqString compact(SessionControlMessage const& m) {
    return TqJsonDocument(m.toJson()).toJson(TqJsonDocument::Compact);
}

TqJsonObject parse(TqString const& text) {
    TqJsonDocument document;
    TqString error;
    document.loadFromJson(text, error);
    return document.root().toObject();
}

// One device of the test's mesh: an agent, or a scripted peer that only has an identity.
struct Device {
    TqString id;
    TqString ip;
    std::unique_ptr<OrvexVpnAgent> agent; // null for a scripted peer
    OrvexMeshKeyPair staticKeys;          // a scripted peer's
    std::string logPath;
};

// A data frame on its way.
struct Frame {
    TqString from;
    TqString to;
    TqByteArray bytes;
};

// A message on its way, as the control channel would carry it.
struct Wire {
    TqString from;
    TqString to;
    TqString text;
    SessionControlMessage message() const { return SessionControlMessage::fromJson(parse(text)); }
};

class MeshSessionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(loop.start()); }
    void TearDown() override {
        on([this] {
            for (auto& device : devices)
                device->agent.reset();
        });
        loop.quit();
        loop.join();
    }
    void on(std::function<void()> fn) { ASSERT_TRUE(tqtest::runOn(loop, std::move(fn), 60s)); }

    // The fingerprint the agent's directory holds for each device of `bundles`, in their order (""
    // when it holds none), and the fingerprints the bundles carry.
    template <typename Bundles>
    std::vector<TqString> directoryFingerprints(OrvexVpnAgent& agent, Bundles const& bundles) {
        std::vector<TqString> out;
        on([&] {
            for (auto const& bundle : bundles) {
                OrvexMeshPeerRecord const* record = agent.meshPeerDirectory_.findByClientId(bundle.clientId);
                out.push_back(record ? record->identity.fingerprint : TqString());
            }
        });
        return out;
    }
    template <typename Bundles> static std::vector<TqString> bundleFingerprints(Bundles const& bundles) {
        std::vector<TqString> out;
        for (auto const& bundle : bundles)
            out.push_back(bundle.identity.fingerprint);
        return out;
    }

    // An agent with its own identity (made below a home directory of its own, so that two agents of
    // one process hold different keys) and its client id; its control messages go on `wire`.
    Device& addAgent(const char* id, const char* ip) {
        auto device = std::make_unique<Device>();
        device->id = id;
        device->ip = ip;
        const TqString object = tqtest::nextAgentObjectName("MeshAgent");
        homes.push_back(std::make_unique<tqtest::TempDir>());
        const std::string home = homes.back()->path().string();
        Device* raw = device.get();
        on([&] {
            ::setenv("HOME", home.c_str(), 1);
            raw->agent = std::make_unique<OrvexVpnAgent>(env.system(), "tunvpn", object);
            OrvexVpnAgent& agent = *raw->agent;
            agent.clientId_ = raw->id;
            agent.wsHotspot_ = "hs-1";
            raw->logPath = env.dir().file(object.toStdString() + ".log");
            tqtest::logUnbuffered(agent, raw->logPath);
            EXPECT_TRUE(agent.ensureMeshIdentity_());
            raw->staticKeys.publicKey = agent.meshIdentity_.snapshot().staticEncryptionPublicKey;
            raw->staticKeys.privateKey = agent.meshIdentity_.snapshot().staticEncryptionPrivateKey;
            agent.meshControlSendOverride_ = [this, raw](SessionControlMessage const& m) {
                if (refuseSends)
                    return false;
                wire.push_back(Wire{raw->id, m.targetClientId, compact(m)});
                sent.push_back(wire.back());
                return true;
            };
            agent.meshFrameSendOverride_ = [this, raw](TqString const& peer, TqByteArray const& frame) {
                if (frameResult == OrvexVpnAgent::MeshSendResult_::Sent)
                    frames.push_back(Frame{raw->id, peer, frame});
                return frameResult;
            };
            ::setenv("HOME", scopedHome.path().c_str(), 1);
        });
        tqtest::adoptAgentNames(env.sandbox(), env.system(), object, device->agent.get());
        devices.push_back(std::move(device));
        return *devices.back();
    }
    // A peer scripted by the test: an X25519 static key pair and nothing else.
    Device& addScripted(const char* id, const char* ip) {
        auto device = std::make_unique<Device>();
        device->id = id;
        device->ip = ip;
        EXPECT_TRUE(OrvexMeshCrypto::generateX25519KeyPair(device->staticKeys));
        devices.push_back(std::move(device));
        return *devices.back();
    }

    // The peer object a server lists for a device; `mutate` changes it before it goes out.
    TqJsonObject peerObject(Device const& device, int keyVersion = 1, bool verified = true) const {
        TqJsonObject identity;
        identity["e2eeCapable"] = true;
        identity["e2eeIdentityPubKey"] = TqString("aWRlbnRpdHkta2V5LW9mLXRoZS10ZXN0LXBlZXItMDE=");
        identity["e2eeStaticEncPubKey"] = device.staticKeys.publicKey;
        identity["e2eeFingerprint"] = TqString("fp-") + device.id;
        identity["e2eeVerifiedAt"] = verified ? TqString("2026-12-01T00:00:00Z") : TqString();
        identity["e2eeKeyVersion"] = keyVersion;
        TqJsonObject peer;
        peer["id"] = device.id;
        peer["reservedIp"] = device.ip;
        peer["meshV2"] = identity;
        return peer;
    }
    // Every agent gets the list of all devices (itself included: the directory skips its own id).
    void listAll(std::function<void(TqJsonArray&)> mutate = {}) {
        TqJsonArray peers;
        for (auto const& device : devices)
            peers.append(peerObject(*device));
        if (mutate)
            mutate(peers);
        for (auto& device : devices)
            if (device->agent)
                device->agent->applyMeshPeerList_("hs-1", peers);
    }

    Device& device(TqString const& id) {
        for (auto& d : devices)
            if (d->id == id)
                return *d;
        throw std::runtime_error("no such device");
    }
    // Delivers every message on the wire to its agent (a message to a scripted peer stays in
    // `toScripted`); what the deliveries send goes out in turn. On the loop thread.
    void pump() {
        int guard = 0;
        while (!wire.empty() && ++guard < 1000) {
            Wire w = wire.front();
            wire.pop_front();
            Device& target = device(w.to);
            if (target.agent)
                EXPECT_TRUE(target.agent->handleMeshControlMessage_(parse(w.text)));
            else
                toScripted.push_back(w);
        }
    }
    // Hands a message to an agent as if its peer had sent it (on the loop thread).
    bool deliver(OrvexVpnAgent& agent, SessionControlMessage const& m) {
        return agent.handleMeshControlMessage_(parse(compact(m)));
    }
    // The closes sent so far from one device to another, as their reasons.
    std::vector<std::string> closes(TqString const& from, TqString const& to) const {
        std::vector<std::string> out;
        for (Wire const& w : sent)
            if (w.from == from && w.to == to && w.message().action == ControlAction::SessionClose)
                out.push_back(w.message().error.toStdString());
        return out;
    }
    // `from` opens (or rekeys) a session to `to` as the directory lists it (on the loop thread).
    void startSession(Device& from, Device& to, bool rekey = false) {
        from.agent->startMeshSession_(peerRecord(*from.agent, to.id), rekey);
    }
    // `from` opens a session to `to` and every message on the wire is delivered: both then hold it,
    // usable.
    ::testing::AssertionResult establish(Device& from, Device& to) {
        startSession(from, to);
        pump();
        return pairedUsable(from, to);
    }
    OrvexMeshPeerRecord peerRecord(OrvexVpnAgent& agent, TqString const& id) {
        OrvexMeshPeerRecord const* record = agent.meshPeerDirectory_.findByClientId(id);
        EXPECT_NE(record, nullptr) << id;
        return record ? *record : OrvexMeshPeerRecord();
    }
    // A's and B's records describe one usable session: same id, keys crosswise.
    ::testing::AssertionResult pairedUsable(Device& a, Device& b) {
        auto& sa = a.agent->meshSessions_;
        auto& sb = b.agent->meshSessions_;
        if (!sa.contains(b.id) || !sb.contains(a.id))
            return ::testing::AssertionFailure() << "a record is missing";
        auto const& x = sa[b.id];
        auto const& y = sb[a.id];
        if (!(x.established && x.peerReady && !x.handshakePending && y.established && y.peerReady &&
              !y.handshakePending))
            return ::testing::AssertionFailure() << "not usable on both sides";
        if (x.sessionId != y.sessionId)
            return ::testing::AssertionFailure() << "session ids differ: " << x.sessionId << " " << y.sessionId;
        if (x.txKey.size() != 32 || x.txKey != y.rxKey || x.rxKey != y.txKey || x.txKey == x.rxKey)
            return ::testing::AssertionFailure() << "keys do not pair";
        if (a.agent->meshSessionPeers_.value(x.sessionId) != b.id ||
            b.agent->meshSessionPeers_.value(y.sessionId) != a.id)
            return ::testing::AssertionFailure() << "index misses the session";
        return ::testing::AssertionSuccess();
    }
    std::string log(Device const& device) const { return tqtest::readText(device.logPath); }

    tqtest::ScopedHome scopedHome;
    tqtest::RemoteObjectEnv env;
    tq::atomic::Thread loop{TqString("mesh-loop")};
    std::vector<std::unique_ptr<tqtest::TempDir>> homes;
    std::vector<std::unique_ptr<Device>> devices;
    std::deque<Wire> wire;
    std::vector<Wire> sent;
    std::vector<Wire> toScripted;
    bool refuseSends = false;
    // Data frames the agents sent, and what their path answers.
    std::deque<Frame> frames;
    OrvexVpnAgent::MeshSendResult_ frameResult = OrvexVpnAgent::MeshSendResult_::Sent;
};

} // namespace
