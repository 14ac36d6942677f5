// The Mesh V2 library's per-packet and per-session costs against libcrypto used directly.
// - Packet sealing and opening (encryptPacket, decryptPacket) at 64, 576, 1320 and 1400 bytes with a
//   frame header as associated data, against a raw EVP ChaCha20-Poly1305 loop that keeps one context
//   and one key and only sets a new nonce per packet.
// - One whole session handshake, both roles in this thread (ephemeral keys, six agreements, the
//   symmetric state of both sides, the split), against the raw X25519 rate: one key generation and
//   one agreement per iteration with reused contexts; a handshake needs eight such operations, so the
//   baseline's "handshake_equivalent" counter is that rate divided by 8.
// - OM2D frame encoding and decoding per packet against copying the same frame bytes once.
#include "agent/mesh/meshprotocol.h"
#include "agent/mesh/orvexmeshcrypto.h"
#include "support/meshv2handshake.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace {

const TqByteArray& packetKey() {
    static const TqByteArray key(std::string(32, 'k'));
    return key;
}

orvex::meshv2::DataFrameHeader frameHeader(std::uint64_t sequence) {
    orvex::meshv2::DataFrameHeader header;
    header.sourceClientId = "3f2c9a70-5c1e-4d8e-9b1a-0c6a1f2e7d41";
    header.targetClientId = "a81b4e02-77c3-4f19-8e55-2d90b6c4f3a8";
    header.sessionId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    header.sequence = sequence;
    return header;
}

void BM_EncryptPacket(benchmark::State& state) {
    const std::size_t size = std::size_t(state.range(0));
    const TqByteArray packet(std::string(size, 'p'));
    const TqByteArray aad = orvex::meshv2::sessionFrameHeaderAad(frameHeader(1), std::uint32_t(size + 16));
    TqByteArray out;
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        if (!OrvexMeshCrypto::encryptPacket(packetKey(), ++sequence, aad, packet, out))
            state.SkipWithError("encryptPacket failed");
        benchmark::DoNotOptimize(out.constData());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}

void BM_DecryptPacket(benchmark::State& state) {
    const std::size_t size = std::size_t(state.range(0));
    const TqByteArray packet(std::string(size, 'p'));
    const TqByteArray aad = orvex::meshv2::sessionFrameHeaderAad(frameHeader(1), std::uint32_t(size + 16));
    TqByteArray sealed;
    OrvexMeshCrypto::encryptPacket(packetKey(), 1, aad, packet, sealed);
    TqByteArray out;
    for (auto _ : state) {
        if (!OrvexMeshCrypto::decryptPacket(packetKey(), 1, aad, sealed, out))
            state.SkipWithError("decryptPacket failed");
        benchmark::DoNotOptimize(out.constData());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}

// The floor: one context, the key set once, per packet a new nonce, the associated data, the
// payload, the final step and the tag, into a buffer that is reused.
void rawAead(benchmark::State& state, bool encrypt) {
    const std::size_t size = std::size_t(state.range(0));
    const std::string packet(size, 'p');
    const TqByteArray aad = orvex::meshv2::sessionFrameHeaderAad(frameHeader(1), std::uint32_t(size + 16));
    const auto* key = reinterpret_cast<const unsigned char*>(packetKey().constData());
    unsigned char nonce[12] = {};
    std::string sealed(size + 16, '\0');
    {
        TqByteArray out;
        OrvexMeshCrypto::encryptPacket(packetKey(), 1, aad, TqByteArray(packet), out);
        std::memcpy(sealed.data(), out.constData(), out.size());
    }
    nonce[11] = 1;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    const auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    init(ctx, cipher, nullptr, key, nonce);
    std::string out(size + 16, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    const auto* src = reinterpret_cast<const unsigned char*>(encrypt ? packet.data() : sealed.data());
    for (auto _ : state) {
        int n = 0;
        int f = 0;
        bool ok = init(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
                  update(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.constData()), int(aad.size())) ==
                      1 &&
                  update(ctx, dst, &n, src, int(size)) == 1;
        if (encrypt) {
            ok = ok && EVP_EncryptFinal_ex(ctx, dst + n, &f) == 1 &&
                 EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, dst + size) == 1;
        } else {
            ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + size) == 1 &&
                 EVP_DecryptFinal_ex(ctx, dst + n, &f) == 1;
        }
        if (!ok)
            state.SkipWithError("raw EVP loop failed");
        benchmark::DoNotOptimize(dst);
    }
    EVP_CIPHER_free(cipher);
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}

void BM_RawEvpSeal(benchmark::State& state) {
    rawAead(state, true);
}

void BM_RawEvpOpen(benchmark::State& state) {
    rawAead(state, false);
}

void BM_Handshake(benchmark::State& state) {
    OrvexMeshKeyPair initiatorStatic;
    OrvexMeshKeyPair responderStatic;
    OrvexMeshCrypto::generateX25519KeyPair(initiatorStatic);
    OrvexMeshCrypto::generateX25519KeyPair(responderStatic);
    tqtest::MeshV2RoleConfig ic;
    ic.sessionId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    ic.localId = "3f2c9a70-5c1e-4d8e-9b1a-0c6a1f2e7d41";
    ic.peerId = "a81b4e02-77c3-4f19-8e55-2d90b6c4f3a8";
    ic.staticKeys = initiatorStatic;
    ic.peerStaticPublicKey = responderStatic.publicKey;
    tqtest::MeshV2RoleConfig rc = ic;
    std::swap(rc.localId, rc.peerId);
    rc.staticKeys = responderStatic;
    rc.peerStaticPublicKey = initiatorStatic.publicKey;
    for (auto _ : state) {
        tqtest::MeshV2Initiator initiator(ic);
        tqtest::MeshV2Responder responder(rc);
        orvex::meshv2::SessionControlMessage open, ack, finalize;
        const bool ok = initiator.open(open) && responder.onOpen(open, ack) && initiator.onAck(ack, finalize) &&
                        responder.onFinalize(finalize) && initiator.sendKey == responder.receiveKey;
        if (!ok)
            state.SkipWithError("handshake failed");
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}

// One X25519 key generation and one agreement per iteration, contexts reused, keys never encoded.
void BM_RawX25519(benchmark::State& state) {
    EVP_PKEY_CTX* keygen = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    EVP_PKEY_keygen_init(keygen);
    EVP_PKEY* peer = nullptr;
    EVP_PKEY_keygen(keygen, &peer);
    unsigned char secret[32];
    for (auto _ : state) {
        EVP_PKEY* key = nullptr;
        std::size_t size = sizeof secret;
        EVP_PKEY_CTX* derive = nullptr;
        const bool ok = EVP_PKEY_keygen(keygen, &key) == 1 && (derive = EVP_PKEY_CTX_new(key, nullptr)) &&
                        EVP_PKEY_derive_init(derive) == 1 && EVP_PKEY_derive_set_peer(derive, peer) == 1 &&
                        EVP_PKEY_derive(derive, secret, &size) == 1;
        if (!ok)
            state.SkipWithError("raw X25519 failed");
        EVP_PKEY_CTX_free(derive);
        EVP_PKEY_free(key);
        benchmark::DoNotOptimize(secret);
    }
    EVP_PKEY_free(peer);
    EVP_PKEY_CTX_free(keygen);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * 2);
    state.counters["handshake_equivalent"] =
        benchmark::Counter(double(state.iterations()) * 2.0 / 8.0, benchmark::Counter::kIsRate);
}

orvex::meshv2::DataFrame frameOf(std::size_t size) {
    orvex::meshv2::DataFrame frame;
    frame.header = frameHeader(42);
    frame.ciphertext = TqByteArray(std::string(size + 16, 'c'));
    return frame;
}

void BM_EncodeDataFrame(benchmark::State& state) {
    const orvex::meshv2::DataFrame frame = frameOf(std::size_t(state.range(0)));
    for (auto _ : state) {
        TqByteArray bytes = orvex::meshv2::encodeDataFrame(frame);
        benchmark::DoNotOptimize(bytes.constData());
    }
}

void BM_DecodeDataFrame(benchmark::State& state) {
    const TqByteArray bytes = orvex::meshv2::encodeDataFrame(frameOf(std::size_t(state.range(0))));
    orvex::meshv2::DataFrame frame;
    TqByteArray header;
    for (auto _ : state) {
        if (!orvex::meshv2::decodeDataFrame(bytes, frame, &header))
            state.SkipWithError("decodeDataFrame failed");
        benchmark::DoNotOptimize(frame.ciphertext.constData());
    }
}

// The floor for both: the frame's bytes copied once into a new buffer.
void BM_CopyFrameBytes(benchmark::State& state) {
    const TqByteArray bytes = orvex::meshv2::encodeDataFrame(frameOf(std::size_t(state.range(0))));
    for (auto _ : state) {
        TqByteArray copy(bytes.constData(), bytes.size());
        benchmark::DoNotOptimize(copy.constData());
    }
}

} // namespace

BENCHMARK(BM_EncryptPacket)->Arg(64)->Arg(576)->Arg(1320)->Arg(1400);
BENCHMARK(BM_RawEvpSeal)->Arg(64)->Arg(576)->Arg(1320)->Arg(1400);
BENCHMARK(BM_DecryptPacket)->Arg(64)->Arg(576)->Arg(1320)->Arg(1400);
BENCHMARK(BM_RawEvpOpen)->Arg(64)->Arg(576)->Arg(1320)->Arg(1400);
BENCHMARK(BM_Handshake);
BENCHMARK(BM_RawX25519);
BENCHMARK(BM_EncodeDataFrame)->Arg(1400);
BENCHMARK(BM_DecodeDataFrame)->Arg(1400);
BENCHMARK(BM_CopyFrameBytes)->Arg(1400);
