/*
 * Tests the mesh crypto layer. ChaCha20-Poly1305, X25519, Ed25519, HKDF and HMAC-SHA-256 are
 * checked against published vectors, followed by key-text parsing, the per-thread reuse of keys
 * and contexts, packet sealing by sequence number, handshake and session key derivation, random
 * bytes and the lenient base64 decoder. Public OrvexMeshCrypto calls are checked alongside the
 * detail helpers with trailing underscores, which also build the reference results. Keys always
 * travel as base64 texts; the helpers below turn hex vectors into such texts.
 */
#include "agent/mesh/orvexmeshcrypto.h"

#include "agent/mesh/orvexmeshcrypto_p.h"
#include "core/types/tqcrypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace orvexmeshcrypto_detail;

namespace {

// Hex text to bytes; an unreadable hex string fails the test instead of passing silently.
TqByteArray hex(const std::string& text) {
    bool ok = false;
    const TqByteArray bytes = TqByteArray::fromHex(TqByteArray(text), &ok);
    EXPECT_TRUE(ok) << text;
    return bytes;
}

// Comparisons with the lower-case vector strings rely on toHex writing lower-case digits.
std::string hexOf(const TqByteArray& bytes) {
    return bytes.toHex().toStdString();
}

// The key text of raw key bytes given in hex.
TqString keyText(const std::string& hexKey) {
    const TqByteArray raw = hex(hexKey);
    return TqString(TqCrypto::base64Encode(raw.constData(), raw.size()));
}

// Decodes with the module's own decoder, so sizes checked through it are the sizes the crypto code
// sees.
TqByteArray decoded(const TqString& text) {
    std::vector<unsigned char> raw;
    EXPECT_TRUE(decodeBase64_(text, raw, nullptr));
    return TqByteArray(reinterpret_cast<const char*>(raw.data()), raw.size());
}

// n copies of one byte.
TqByteArray repeat(char c, std::size_t n) {
    return TqByteArray(std::string(n, c));
}

// Consecutive byte values from from up to to - 1; range(0x80, 0xa0) gives the 32 bytes 0x80 to
// 0x9f.
TqByteArray range(int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i)
        s.push_back(char(i));
    return TqByteArray(s);
}

// Ciphertext body of the published sealing vector; its 16-byte tag is appended in the test.
const char* const kRfc8439Ciphertext282 =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
    "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
    "3ff4def08e4b7a9de576d26586cec64b6116";

// Ciphertext body of the published decryption vector; its tag is likewise appended separately.
const char* const kRfc8439CiphertextA5 =
    "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0"
    "bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c855"
    "9797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e9"
    "9040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a"
    "0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049e617d91d361094fa68f0ff77987130"
    "305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b";

// Expected plaintext of that decryption vector.
const char* const kRfc8439PlaintextA5 =
    "Internet-Drafts are draft documents valid for a maximum of six months and may be updated, replaced, or "
    "obsoleted by other documents at any time. It is inappropriate to use Internet-Drafts as reference material "
    "or to cite them other than as /\xe2\x80\x9cwork in progress./\xe2\x80\x9d";

} // namespace

// Sealed output is the ciphertext followed by the 16-byte tag, and a successful call clears an
// error text left from before.
TEST(OrvexMeshCryptoVectors, ChaCha20Poly1305SealsTheSunscreenText) {
    const TqByteArray key = range(0x80, 0xa0);
    const TqByteArray nonce = hex("070000004041424344454647");
    const TqByteArray aad = hex("50515253c0c1c2c3c4c5c6c7");
    const TqByteArray plaintext("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                                "future, sunscreen would be it.");
    TqByteArray sealed;
    TqString error = "stale";
    ASSERT_TRUE(encryptChaCha20Poly1305_(key, nonce, aad, plaintext, sealed, &error)) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(hexOf(sealed), std::string(kRfc8439Ciphertext282) + "1ae10b594f09e26a7e902ecbd0600691");

    TqByteArray opened;
    ASSERT_TRUE(decryptChaCha20Poly1305_(key, nonce, aad, sealed, opened, &error)) << error;
    EXPECT_EQ(opened, plaintext);
}

TEST(OrvexMeshCryptoVectors, ChaCha20Poly1305OpensTheDecryptionExample) {
    // The decryption input is the ciphertext body with its tag appended.
    const TqByteArray key = hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
    const TqByteArray nonce = hex("000000000102030405060708");
    const TqByteArray aad = hex("f33388860000000000004e91");
    TqByteArray input = hex(kRfc8439CiphertextA5);
    input.append(hex("eead9d67890cbb22392336fea1851f38"));
    TqByteArray opened;
    TqString error;
    ASSERT_TRUE(decryptChaCha20Poly1305_(key, nonce, aad, input, opened, &error)) << error;
    EXPECT_EQ(opened.toStdString(), kRfc8439PlaintextA5);

    // Any changed byte, in the body, the tag or the associated data, fails authentication.
    for (std::size_t at : {std::size_t(0), std::size_t(200), input.size() - 1}) {
        TqByteArray bad = input;
        bad[at] = char(bad[at] ^ 0x01);
        EXPECT_FALSE(decryptChaCha20Poly1305_(key, nonce, aad, bad, opened, &error)) << at;
        EXPECT_EQ(error, "ChaCha20-Poly1305 authentication failed");
        EXPECT_TRUE(opened.isEmpty());
    }
    // Changing only the last byte of the associated data fails in the same way.
    EXPECT_FALSE(decryptChaCha20Poly1305_(key, nonce, hex("f33388860000000000004e92"), input, opened, &error));
    EXPECT_EQ(error, "ChaCha20-Poly1305 authentication failed");
}

// Key sizes 31, 33 and 0 and an 8-byte nonce: encryption reports the key or nonce, while
// decryption reports the ciphertext for the same inputs.
TEST(OrvexMeshCryptoVectors, InnerAeadRefusesWrongSizes) {
    const TqByteArray key = repeat('k', 32);
    const TqByteArray nonce = repeat('n', 12);
    TqByteArray out;
    TqString error;
    struct Case {
        TqByteArray key;
        TqByteArray nonce;
    } cases[] = {{repeat('k', 31), nonce}, {repeat('k', 33), nonce}, {key, repeat('n', 8)}, {TqByteArray(), nonce}};
    for (const Case& c : cases) {
        EXPECT_FALSE(encryptChaCha20Poly1305_(c.key, c.nonce, TqByteArray(), TqByteArray("x"), out, &error));
        EXPECT_EQ(error, "Invalid ChaCha20-Poly1305 key or nonce");
        EXPECT_FALSE(decryptChaCha20Poly1305_(c.key, c.nonce, TqByteArray(), repeat('c', 32), out, &error));
        EXPECT_EQ(error, "Invalid ChaCha20-Poly1305 ciphertext");
    }
    // With a valid key and nonce, 15 bytes is shorter than the 16-byte tag and is refused.
    EXPECT_FALSE(decryptChaCha20Poly1305_(key, nonce, TqByteArray(), repeat('c', 15), out, &error));
    EXPECT_EQ(error, "Invalid ChaCha20-Poly1305 ciphertext");
}

// Raw scalar multiplication through the public agreement call: the scalar goes in as the private
// key text and the u coordinate as the public key text.
TEST(OrvexMeshCryptoVectors, X25519ScalarMultiplication) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* result;
    } cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const Case& c : cases) {
        TqByteArray out;
        TqString error;
        ASSERT_TRUE(OrvexMeshCrypto::deriveSharedSecretX25519(keyText(c.scalar), keyText(c.u), out, &error)) << error;
        EXPECT_EQ(hexOf(out), c.result);
    }
}

// Each side combines its own private key with the other's public key; both must reach the same
// published secret.
TEST(OrvexMeshCryptoVectors, X25519DiffieHellmanOfAliceAndBob) {
    const TqString alicePrivate = keyText("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const TqString alicePublic = keyText("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    const TqString bobPrivate = keyText("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const TqString bobPublic = keyText("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    TqByteArray a;
    TqByteArray b;
    ASSERT_TRUE(OrvexMeshCrypto::deriveSharedSecretX25519(alicePrivate, bobPublic, a));
    ASSERT_TRUE(OrvexMeshCrypto::deriveSharedSecretX25519(bobPrivate, alicePublic, b));
    EXPECT_EQ(hexOf(a), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(a, b);
}

// A signature text is 88 characters, the padded base64 of 64 bytes; its decoded bytes must equal
// the published signature.
TEST(OrvexMeshCryptoVectors, Ed25519SignsAndVerifiesTheFirstThreeTests) {
    struct Case {
        const char* secret;
        const char* publicKey;
        const char* message;
        const char* signature;
    } cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
         "be24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb430"
         "2aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716e"
         "d28dc027beceea1ec40a"},
    };
    // The first case signs an empty message.
    for (const Case& c : cases) {
        const TqByteArray message = hex(c.message);
        TqString signature;
        TqString error = "stale";
        ASSERT_TRUE(OrvexMeshCrypto::signEd25519(keyText(c.secret), message, signature, &error)) << error;
        EXPECT_TRUE(error.empty());
        EXPECT_EQ(signature.size(), 88u);
        EXPECT_EQ(hexOf(decoded(signature)), c.signature);
        EXPECT_TRUE(OrvexMeshCrypto::verifyEd25519(keyText(c.publicKey), message, signature, &error)) << error;

        // One appended byte must fail verification with the signature error text.
        TqByteArray other = message;
        other.append('!');
        EXPECT_FALSE(OrvexMeshCrypto::verifyEd25519(keyText(c.publicKey), other, signature, &error));
        EXPECT_EQ(error, "Invalid Mesh V2 signature");
    }
}

// Extract must give the published PRK exactly; expand is checked at 64 bytes and, for longer
// published outputs, at the full length.
TEST(OrvexMeshCryptoVectors, HkdfExtractAndExpand) {
    struct Case {
        TqByteArray ikm;
        TqByteArray salt;
        TqByteArray info;
        int length;
        const char* prk;
        const char* okm;
    } cases[] = {
        {repeat('\x0b', 22), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
         "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {repeat('\x0b', 22), TqByteArray(), TqByteArray(), 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case& c : cases) {
        TqString error;
        const TqByteArray prk = hkdfExtract_(c.salt, c.ikm, &error);
        EXPECT_EQ(hexOf(prk), c.prk);
        // The mesh code always expands to 64 bytes; the published output is its first L bytes.
        TqByteArray okm;
        ASSERT_TRUE(hkdfExpand_(prk, c.info, 64, okm, &error)) << error;
        ASSERT_EQ(okm.size(), 64u);
        const std::string expected = c.okm;
        // The first and third cases publish 84 hex digits (42 bytes), compared in full; the second
        // publishes 164, of which the first 128 are compared here and all 164 below from an
        // 82-byte expand.
        const std::size_t digits = std::min<std::size_t>(expected.size(), 128);
        EXPECT_EQ(hexOf(okm).substr(0, digits), expected.substr(0, digits));
        if (c.length > 64) {
            ASSERT_TRUE(hkdfExpand_(prk, c.info, c.length, okm, &error));
            EXPECT_EQ(hexOf(okm), expected);
        }
    }
}

// The 131-byte key is longer than the hash's 64-byte block, so it is hashed first; a vector given
// in truncated form is compared as a prefix.
TEST(OrvexMeshCryptoVectors, HmacSha256) {
    const TqByteArray longKey = repeat('\xaa', 131);
    struct Case {
        TqByteArray key;
        TqByteArray data;
        const char* mac; // a prefix when the published value is truncated
    } cases[] = {
        {repeat('\x0b', 20), TqByteArray("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {TqByteArray("Jefe"), TqByteArray("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeat('\xaa', 20), repeat('\xdd', 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {range(1, 26), repeat('\xcd', 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeat('\x0c', 20), TqByteArray("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {longKey, TqByteArray("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {longKey,
         TqByteArray("This is a test using a larger than block-size key and a larger than block-size data. The key "
                     "needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) {
        const TqByteArray mac = hmacSha256_(c.key, c.data, nullptr);
        ASSERT_EQ(mac.size(), 32u);
        EXPECT_EQ(hexOf(mac).substr(0, std::string(c.mac).size()), c.mac);
    }
}

TEST(OrvexMeshCryptoVectors, HmacWithAnEmptyKeyAfterAnotherKey) {
    // The MAC context is reused; an empty key must not fall back to the key of the call before.
    ASSERT_EQ(hmacSha256_(TqByteArray("Jefe"), TqByteArray("data"), nullptr).size(), 32u);
    // Both calls with a default-constructed and an empty text key must give the MAC of an empty
    // key.
    EXPECT_EQ(hexOf(hmacSha256_(TqByteArray(), TqByteArray("data"), nullptr)),
              "e528c4d99e6177f5841f712a143b90843299a4aa181a06501422d9ca862bd2a5");
    EXPECT_EQ(hexOf(hmacSha256_(TqByteArray(""), TqByteArray(), nullptr)),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(OrvexMeshCryptoKeys, AgreementsDoNotDependOnWhatTheThreadRemembers) {
    // Each thread remembers the public halves of the last private keys it used or made; results must
    // be the same on a thread that remembers nothing, also after the memory has wrapped around.
    OrvexMeshKeyPair peer;
    ASSERT_TRUE(OrvexMeshCrypto::generateX25519KeyPair(peer));
    std::vector<OrvexMeshKeyPair> pairs(40);
    std::vector<TqByteArray> here(pairs.size());
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        ASSERT_TRUE(OrvexMeshCrypto::generateX25519KeyPair(pairs[k]));
        ASSERT_TRUE(OrvexMeshCrypto::deriveSharedSecretX25519(pairs[k].privateKey, peer.publicKey, here[k]));
    }
    // For each pair: the same call again, the key text without its '=' (43 characters), and the
    // peer's side of the agreement must all match the first result.
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        TqByteArray again;
        TqByteArray unpadded;
        TqByteArray mirrored;
        ASSERT_TRUE(OrvexMeshCrypto::deriveSharedSecretX25519(pairs[k].privateKey, peer.publicKey, again));
        ASSERT_TRUE(
            OrvexMeshCrypto::deriveSharedSecretX25519(pairs[k].privateKey.mid(0, 43), peer.publicKey, unpadded));
        ASSERT_TRUE(OrvexMeshCrypto::deriveSharedSecretX25519(peer.privateKey, pairs[k].publicKey, mirrored));
        EXPECT_EQ(again, here[k]) << k;
        EXPECT_EQ(unpadded, here[k]) << k;
        EXPECT_EQ(mirrored, here[k]) << k;
    }
    std::vector<TqByteArray> elsewhere(pairs.size());
    // A new thread starts with nothing remembered and must still reach the same forty secrets.
    std::thread([&] {
        for (std::size_t k = 0; k < pairs.size(); ++k)
            OrvexMeshCrypto::deriveSharedSecretX25519(pairs[k].privateKey, peer.publicKey, elsewhere[k]);
    }).join();
    EXPECT_EQ(elsewhere, here);
}

TEST(OrvexMeshCryptoKeys, VerificationsDoNotDependOnTheKeyVerifiedBefore) {
    // A thread keeps the verification set up for the key it verified with last; every result must
    // be what a fresh set-up gives, whatever came before: another key, a refusal, the same key again.
    OrvexMeshKeyPair a;
    OrvexMeshKeyPair b;
    ASSERT_TRUE(OrvexMeshCrypto::generateEd25519KeyPair(a));
    ASSERT_TRUE(OrvexMeshCrypto::generateEd25519KeyPair(b));
    const TqByteArray message("bundle text");
    TqString byA;
    TqString byB;
    ASSERT_TRUE(OrvexMeshCrypto::signEd25519(a.privateKey, message, byA));
    ASSERT_TRUE(OrvexMeshCrypto::signEd25519(b.privateKey, message, byB));
    struct Step {
        const OrvexMeshKeyPair* key;
        const TqString* signature;
        const char* text;
        bool valid;
    };
    // The steps mix keys, wrong signatures and a wrong message, and repeat the same key back to
    // back; two rounds start the second with the last key of the first.
    const Step steps[] = {
        {&a, &byA, "bundle text", true},  {&a, &byB, "bundle text", false}, {&a, &byA, "bundle text", true},
        {&b, &byA, "bundle text", false}, {&b, &byB, "bundle text", true},  {&a, &byA, "other text", false},
        {&a, &byA, "bundle text", true},  {&b, &byB, "bundle text", true},  {&b, &byB, "bundle text", true},
    };
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < std::size(steps); ++i) {
            const Step& s = steps[i];
            EXPECT_EQ(OrvexMeshCrypto::verifyEd25519(s.key->publicKey, TqByteArray(s.text), *s.signature), s.valid)
                << "round " << round << " step " << i;
        }
    }
}

TEST(OrvexMeshCryptoKeys, OneKeyTextReadAsBothKeyTypes) {
    // The same 32 bytes are a valid X25519 public key and an Ed25519 public key; each use must get
    // a key of its own type, whichever came first on this thread.
    const TqString signerPublic = keyText("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const TqString signerPrivate = keyText("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    OrvexMeshKeyPair own;
    ASSERT_TRUE(OrvexMeshCrypto::generateX25519KeyPair(own));
    TqString signature;
    ASSERT_TRUE(OrvexMeshCrypto::signEd25519(signerPrivate, TqByteArray("m"), signature));
    // Two rounds switch between agreement and verification on the same key text, so each use
    // follows one of the other kind.
    for (int round = 0; round < 2; ++round) {
        TqByteArray secret;
        TqString error;
        EXPECT_TRUE(OrvexMeshCrypto::deriveSharedSecretX25519(own.privateKey, signerPublic, secret, &error)) << error;
        EXPECT_EQ(secret.size(), 32u);
        EXPECT_TRUE(OrvexMeshCrypto::verifyEd25519(signerPublic, TqByteArray("m"), signature, &error)) << error;
    }
}

// Only the private key text varies; every accepted form must give the published shared secret of
// that pair.
TEST(OrvexMeshCryptoKeys, KeyTextsAreReadLeniently) {
    const std::string alice = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
    const TqString bobPublic = keyText("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const TqString padded = keyText(alice);
    ASSERT_EQ(padded.size(), 44u);
    // Dropping the single '=' gives the unpadded 43-character form.
    const TqString unpadded = padded.mid(0, 43);
    struct Case {
        TqString text;
        bool ok;
    } cases[] = {
        {padded, true},
        {" \t" + padded + "\r\n", true}, // blanks around it are removed
        {unpadded, true},                // no padding
        {unpadded + "!", true},          // anything outside the alphabet ends it
        {unpadded + "*junk", true},
        {padded.mid(0, 20) + " " + padded.mid(20), false}, // a blank inside cuts the key short
    };
    for (const Case& c : cases) {
        TqByteArray out;
        TqString error;
        EXPECT_EQ(OrvexMeshCrypto::deriveSharedSecretX25519(c.text, bobPublic, out, &error), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(hexOf(out), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
        else
            EXPECT_FALSE(error.empty());
    }
}

// Texts that decode to nothing give the call's own messages; texts that decode to a wrong length
// get the library's message, and the output is always cleared.
TEST(OrvexMeshCryptoKeys, JunkKeyTextsFailWithTheirReason) {
    const TqString good = keyText("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    struct Case {
        TqString privateKey;
        TqString publicKey;
        const char* error; // null: the library's own text
    } cases[] = {
        {"", good, "Invalid private key"},
        {" \r\n", good, "Invalid private key"},
        {"=AAAA", good, "Invalid private key"},
        {"*", good, "Invalid private key"},
        {good, "", "Invalid public key"},
        {good, "!!!!", "Invalid public key"},
        {"AAAA", good, nullptr},               // three bytes: the library refuses the length
        {good, keyText(std::string(128, 'e')), nullptr}, // 64 bytes
        {good, good.mid(0, 40), nullptr},      // 30 bytes
    };
    for (const Case& c : cases) {
        TqByteArray out = TqByteArray("left over");
        TqString error;
        EXPECT_FALSE(OrvexMeshCrypto::deriveSharedSecretX25519(c.privateKey, c.publicKey, out, &error));
        EXPECT_TRUE(out.isEmpty());
        if (c.error)
            EXPECT_EQ(error, c.error);
        else
            EXPECT_FALSE(error.empty());
    }
}

// The peer keys are given as hex and turned into key texts like any other key.
TEST(OrvexMeshCryptoKeys, LowOrderPeerKeysAreRefused) {
    OrvexMeshKeyPair own;
    ASSERT_TRUE(OrvexMeshCrypto::generateX25519KeyPair(own));
    // Points of small order: every scalar maps them to the all-zero result, which carries no secret.
    const char* points[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    for (const char* point : points) {
        TqByteArray out;
        TqString error;
        EXPECT_FALSE(OrvexMeshCrypto::deriveSharedSecretX25519(own.privateKey, keyText(point), out, &error)) << point;
        EXPECT_TRUE(out.isEmpty());
        EXPECT_FALSE(error.empty());
    }
    // The library's queue is left empty, so the next failure tells its own cause.
    TqString error;
    TqByteArray out;
    EXPECT_FALSE(OrvexMeshCrypto::deriveSharedSecretX25519("", own.publicKey, out, &error));
    EXPECT_EQ(error, "Invalid private key");
}

// Both kinds of pair replace old contents with 44-character texts of 32 bytes each, clear the
// error text and pass isValid.
TEST(OrvexMeshCryptoKeys, GeneratedPairsHold32ByteKeys) {
    for (int ed = 0; ed < 2; ++ed) {
        OrvexMeshKeyPair pair{"old", "old"};
        TqString error = "stale";
        ASSERT_TRUE(ed ? OrvexMeshCrypto::generateEd25519KeyPair(pair, &error)
                       : OrvexMeshCrypto::generateX25519KeyPair(pair, &error));
        EXPECT_TRUE(error.empty());
        EXPECT_EQ(pair.publicKey.size(), 44u);
        EXPECT_EQ(pair.privateKey.size(), 44u);
        EXPECT_EQ(decoded(pair.publicKey).size(), 32u);
        EXPECT_EQ(decoded(pair.privateKey).size(), 32u);
        EXPECT_TRUE(pair.isValid());
    }
    // Fresh X25519 pairs differ and agree with each other; a fresh Ed25519 pair signs and
    // verifies.
    OrvexMeshKeyPair a;
    OrvexMeshKeyPair b;
    ASSERT_TRUE(OrvexMeshCrypto::generateX25519KeyPair(a));
    ASSERT_TRUE(OrvexMeshCrypto::generateX25519KeyPair(b));
    EXPECT_NE(a.privateKey, b.privateKey);
    TqByteArray ab;
    TqByteArray ba;
    ASSERT_TRUE(OrvexMeshCrypto::deriveSharedSecretX25519(a.privateKey, b.publicKey, ab));
    ASSERT_TRUE(OrvexMeshCrypto::deriveSharedSecretX25519(b.privateKey, a.publicKey, ba));
    EXPECT_EQ(ab.size(), 32u);
    EXPECT_EQ(ab, ba);

    OrvexMeshKeyPair signer;
    ASSERT_TRUE(OrvexMeshCrypto::generateEd25519KeyPair(signer));
    TqString signature;
    ASSERT_TRUE(OrvexMeshCrypto::signEd25519(signer.privateKey, TqByteArray("bundle"), signature));
    EXPECT_TRUE(OrvexMeshCrypto::verifyEd25519(signer.publicKey, TqByteArray("bundle"), signature));
}

// isValid only checks that both texts are non-blank: texts that are not base64 still pass.
TEST(OrvexMeshCryptoKeys, PairValidityLooksOnlyAtTheTexts) {
    EXPECT_FALSE(OrvexMeshKeyPair().isValid());
    EXPECT_FALSE((OrvexMeshKeyPair{" \t", "x"}).isValid());
    EXPECT_FALSE((OrvexMeshKeyPair{"x", "\r\n"}).isValid());
    EXPECT_TRUE((OrvexMeshKeyPair{"not base64", "!"}).isValid());
}

// A signature text that decodes to nothing fails with an empty error text, replacing the stale
// one; a wrong length or a well-sized wrong signature gives the signature error.
TEST(OrvexMeshCryptoKeys, SignatureTextsThatDecodeBadly) {
    OrvexMeshKeyPair signer;
    ASSERT_TRUE(OrvexMeshCrypto::generateEd25519KeyPair(signer));
    const TqByteArray message("offline bundle");
    TqString signature;
    ASSERT_TRUE(OrvexMeshCrypto::signEd25519(signer.privateKey, message, signature));
    struct Case {
        TqString signature;
        const char* error;
    } cases[] = {
        {" " + signature, ""},                 // a leading blank decodes to nothing: no text
        {"", ""},
        {"=" + signature, ""},
        {signature.mid(0, 80), "Invalid Mesh V2 signature"}, // 60 bytes
        {TqString(signature.mid(0, 86)) + "AAAA", "Invalid Mesh V2 signature"}, // 66 bytes
        {TqString(std::string(86, 'A')) + "==", "Invalid Mesh V2 signature"},
    };
    for (const Case& c : cases) {
        TqString error = "stale";
        EXPECT_FALSE(OrvexMeshCrypto::verifyEd25519(signer.publicKey, message, c.signature, &error)) << c.signature;
        EXPECT_EQ(error, c.error) << c.signature;
    }
    // A trailing newline ends decoding after a whole signature, so it still verifies.
    EXPECT_TRUE(OrvexMeshCrypto::verifyEd25519(signer.publicKey, message, signature + "\n"));
    TqString error;
    // An empty public key and an undecodable private key fail with their own messages; failed
    // signing leaves the signature text empty.
    EXPECT_FALSE(OrvexMeshCrypto::verifyEd25519("", message, signature, &error));
    EXPECT_EQ(error, "Invalid public key");
    EXPECT_FALSE(OrvexMeshCrypto::signEd25519("***", message, signature, &error));
    EXPECT_EQ(error, "Invalid private key");
    EXPECT_TRUE(signature.empty());
}

// Packet sealing adds exactly the 16-byte tag, and the nonce comes only from the sequence number.
TEST(OrvexMeshCryptoPackets, SealedPacketsOpenOnlyWithTheirSequence) {
    const TqByteArray key = range(0x20, 0x40);
    const TqByteArray aad("frame header");
    const TqByteArray packet = range(0, 200);
    TqByteArray sealed;
    TqString error = "stale";
    ASSERT_TRUE(OrvexMeshCrypto::encryptPacket(key, 1, aad, packet, sealed, &error)) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(sealed.size(), packet.size() + 16);

    // The nonce of sequence 1 is eleven zero bytes and 01.
    TqByteArray reference;
    ASSERT_TRUE(encryptChaCha20Poly1305_(key, hex("000000000000000000000001"), aad, packet, reference, nullptr));
    EXPECT_EQ(sealed, reference);
    // sequenceNonce_ puts the sequence big-endian in the last eight of twelve bytes; noiseNonce_
    // writes it little-endian after four zero bytes.
    EXPECT_EQ(hexOf(sequenceNonce_(0x0102030405060708ull)), "000000000102030405060708");
    EXPECT_EQ(hexOf(noiseNonce_(0x0102030405060708ull)), "000000000807060504030201");

    TqByteArray opened;
    ASSERT_TRUE(OrvexMeshCrypto::decryptPacket(key, 1, aad, sealed, opened, &error)) << error;
    EXPECT_EQ(opened, packet);
    // A wrong sequence, header or key each fails with the packet error text and an empty output.
    EXPECT_FALSE(OrvexMeshCrypto::decryptPacket(key, 2, aad, sealed, opened, &error));
    EXPECT_EQ(error, "Mesh V2 packet authentication failed");
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_FALSE(OrvexMeshCrypto::decryptPacket(key, 1, TqByteArray("other header"), sealed, opened, &error));
    EXPECT_EQ(error, "Mesh V2 packet authentication failed");
    TqByteArray otherKey = key;
    otherKey[0] = 'x';
    EXPECT_FALSE(OrvexMeshCrypto::decryptPacket(otherKey, 1, aad, sealed, opened, &error));
    EXPECT_EQ(error, "Mesh V2 packet authentication failed");
    // The right key again: nothing of the failed attempts stays behind.
    ASSERT_TRUE(OrvexMeshCrypto::decryptPacket(key, 1, aad, sealed, opened, &error)) << error;
    EXPECT_EQ(opened, packet);
}

TEST(OrvexMeshCryptoPackets, EdgeSizes) {
    const TqByteArray key = repeat('K', 32);
    TqByteArray sealed;
    TqByteArray opened;
    TqString error;
    // An empty packet seals to its tag alone, and that tag opens to an empty packet.
    ASSERT_TRUE(OrvexMeshCrypto::encryptPacket(key, 7, TqByteArray(), TqByteArray(), sealed, &error));
    EXPECT_EQ(sealed.size(), 16u);
    ASSERT_TRUE(OrvexMeshCrypto::decryptPacket(key, 7, TqByteArray(), sealed, opened, &error)) << error;
    EXPECT_TRUE(opened.isEmpty());

    // On opening, a 15-byte input and a 16-byte key both give the packet ciphertext error, while
    // sealing with a 31-byte key passes on the inner cipher's error and clears the output.
    EXPECT_FALSE(OrvexMeshCrypto::decryptPacket(key, 7, TqByteArray(), sealed.mid(0, 15), opened, &error));
    EXPECT_EQ(error, "Invalid Mesh V2 ciphertext");
    EXPECT_FALSE(OrvexMeshCrypto::decryptPacket(repeat('K', 16), 7, TqByteArray(), sealed, opened, &error));
    EXPECT_EQ(error, "Invalid Mesh V2 ciphertext");
    EXPECT_FALSE(OrvexMeshCrypto::encryptPacket(repeat('K', 31), 7, TqByteArray(), TqByteArray("p"), sealed, &error));
    EXPECT_EQ(error, "Invalid ChaCha20-Poly1305 key or nonce");
    EXPECT_TRUE(sealed.isEmpty());

    // Sizes around the cipher's 64-byte blocks and a full datagram.
    for (std::size_t size : {1u, 63u, 64u, 65u, 1320u, 1400u, 65535u}) {
        // Each packet is filled with the byte value of its size and sealed under the sequence
        // number equal to its size, so every size uses its own nonce.
        const TqByteArray packet{std::string(size, char(size))};
        ASSERT_TRUE(OrvexMeshCrypto::encryptPacket(key, size, TqByteArray("h"), packet, sealed, &error));
        EXPECT_EQ(sealed.size(), size + 16);
        ASSERT_TRUE(OrvexMeshCrypto::decryptPacket(key, size, TqByteArray("h"), sealed, opened, &error)) << size;
        EXPECT_EQ(opened, packet);
    }
    // The largest sequence number is a nonce like any other.
    ASSERT_TRUE(OrvexMeshCrypto::encryptPacket(key, ~0ull, TqByteArray(), TqByteArray("p"), sealed, &error));
    ASSERT_TRUE(OrvexMeshCrypto::decryptPacket(key, ~0ull, TqByteArray(), sealed, opened, &error));
}

// Each packet is opened with each of the three keys in turn; only the matching key succeeds, and
// sealing again must repeat the first sealed bytes.
TEST(OrvexMeshCryptoPackets, AlternatingKeysOnOneThread) {
    // One context serves the thread; every change of key must take effect at once.
    const TqByteArray keys[] = {repeat('a', 32), repeat('b', 32), repeat('c', 32)};
    const TqByteArray packet("packet");
    TqByteArray sealed[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(OrvexMeshCrypto::encryptPacket(keys[i], 1, TqByteArray(), packet, sealed[i]));
        TqByteArray reference;
        ASSERT_TRUE(encryptChaCha20Poly1305_(keys[i], sequenceNonce_(1), TqByteArray(), packet, reference, nullptr));
        EXPECT_EQ(sealed[i], reference);
    }
    EXPECT_NE(sealed[0], sealed[1]);
    EXPECT_NE(sealed[1], sealed[2]);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i) {
            for (int k = 0; k < 3; ++k) {
                TqByteArray opened;
                EXPECT_EQ(OrvexMeshCrypto::decryptPacket(keys[k], 1, TqByteArray(), sealed[i], opened), i == k);
            }
            TqByteArray again;
            ASSERT_TRUE(OrvexMeshCrypto::encryptPacket(keys[i], 1, TqByteArray(), packet, again));
            EXPECT_EQ(again, sealed[i]);
        }
    }
}

// Eight threads seal and open 300 packets of sizes 1 to 300; every third packet uses a key shared
// by all threads, the rest a key of the thread's own.
TEST(OrvexMeshCryptoPackets, ManyThreadsSealAndOpenAtOnce) {
    // Each thread has its own key and its own contexts; threads come and go while others work.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            const TqByteArray key(std::string(32, char('A' + t)));
            const TqByteArray shared(std::string(32, 'S'));
            for (int i = 1; i <= 300; ++i) {
                const TqByteArray packet{std::string(std::size_t(i), char(t))};
                const TqByteArray& k = i % 3 == 0 ? shared : key;
                TqByteArray sealed;
                TqByteArray opened;
                if (!OrvexMeshCrypto::encryptPacket(k, std::uint64_t(i), TqByteArray("aad"), packet, sealed) ||
                    !OrvexMeshCrypto::decryptPacket(k, std::uint64_t(i), TqByteArray("aad"), sealed, opened) ||
                    opened != packet)
                    failures.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

// Each side passes its own ephemeral and static private keys with the other side's public keys and
// its role; both must get the same 96 bytes.
TEST(OrvexMeshCryptoDerivation, HandshakeSecretIsTheSameOnBothSides) {
    OrvexMeshKeyPair ie, is, re, rs;
    for (OrvexMeshKeyPair* pair : {&ie, &is, &re, &rs})
        ASSERT_TRUE(OrvexMeshCrypto::generateX25519KeyPair(*pair));
    TqByteArray initiator;
    TqByteArray responder;
    TqString error;
    ASSERT_TRUE(OrvexMeshCrypto::deriveHandshakeSecret(ie.privateKey, re.publicKey, is.privateKey, rs.publicKey, true,
                                                       initiator, &error))
        << error;
    ASSERT_TRUE(OrvexMeshCrypto::deriveHandshakeSecret(re.privateKey, ie.publicKey, rs.privateKey, is.publicKey, false,
                                                       responder, &error))
        << error;
    EXPECT_EQ(initiator.size(), 96u);
    EXPECT_EQ(initiator, responder);

    TqByteArray ee;
    ASSERT_TRUE(OrvexMeshCrypto::deriveSharedSecretX25519(ie.privateKey, re.publicKey, ee));
    // The first 32 bytes are the agreement of the two ephemeral keys.
    EXPECT_EQ(initiator.mid(0, 32), ee);

    TqByteArray swapped;
    // The role flag is part of the derivation: the responder's keys with the initiator flag give
    // another secret.
    ASSERT_TRUE(OrvexMeshCrypto::deriveHandshakeSecret(re.privateKey, ie.publicKey, rs.privateKey, is.publicKey, true,
                                                       swapped, &error));
    EXPECT_NE(swapped, initiator);

    TqByteArray out("old");
    // An empty static private key fails with the key error and clears the output.
    EXPECT_FALSE(OrvexMeshCrypto::deriveHandshakeSecret(ie.privateKey, re.publicKey, "", rs.publicKey, true, out,
                                                        &error));
    EXPECT_EQ(error, "Invalid private key");
    EXPECT_TRUE(out.isEmpty());
}

// The initiator's send key is the responder's receive key and the reverse, and the two directions
// differ.
TEST(OrvexMeshCryptoDerivation, SessionKeysFromHkdf) {
    const TqByteArray secret = repeat('s', 96);
    const TqByteArray salt("salt");
    TqByteArray iSend, iReceive, rSend, rReceive;
    TqString error = "stale";
    ASSERT_TRUE(OrvexMeshCrypto::deriveSessionKeys(secret, salt, true, iSend, iReceive, &error));
    EXPECT_TRUE(error.empty());
    ASSERT_TRUE(OrvexMeshCrypto::deriveSessionKeys(secret, salt, false, rSend, rReceive, &error));
    EXPECT_EQ(iSend.size(), 32u);
    EXPECT_EQ(iSend, rReceive);
    EXPECT_EQ(iReceive, rSend);
    EXPECT_NE(iSend, iReceive);

    // Independently: HKDF-SHA-256 with the info text, by the RFC construction over HMAC.
    const TqByteArray prk = hmacSha256_(salt, secret, nullptr);
    // The expected keys are built directly: T1 is HMAC(PRK, info followed by 0x01) and is the
    // initiator's send key; T2 is HMAC(PRK, T1, info, 0x02) and is its receive key.
    TqByteArray t1 = hmacSha256_(prk, TqByteArray("mesh-v2-session-keys\x01"), nullptr);
    TqByteArray block2 = t1;
    block2.append(TqByteArray("mesh-v2-session-keys\x02"));
    EXPECT_EQ(iSend, t1);
    EXPECT_EQ(iReceive, hmacSha256_(prk, block2, nullptr));

    // An empty salt stands for 32 zero bytes.
    TqByteArray zeroSend, zeroReceive, emptySend, emptyReceive;
    ASSERT_TRUE(OrvexMeshCrypto::deriveSessionKeys(secret, repeat('\0', 32), true, zeroSend, zeroReceive));
    ASSERT_TRUE(OrvexMeshCrypto::deriveSessionKeys(secret, TqByteArray(), true, emptySend, emptyReceive));
    EXPECT_EQ(zeroSend, emptySend);

    // An empty shared secret is refused, and both key outputs are cleared.
    EXPECT_FALSE(OrvexMeshCrypto::deriveSessionKeys(TqByteArray(), salt, true, iSend, iReceive, &error));
    EXPECT_EQ(error, "Empty Mesh V2 shared secret");
    EXPECT_TRUE(iSend.isEmpty());
    EXPECT_TRUE(iReceive.isEmpty());
}

// Expanding to 64 bytes works for empty, one-byte and 1000-byte info.
TEST(OrvexMeshCryptoDerivation, HkdfExpandGives64BytesForAnyInfo) {
    const TqByteArray prk = repeat('p', 32);
    for (const TqByteArray& info : {TqByteArray(), TqByteArray("x"), repeat('i', 1000)}) {
        TqByteArray out;
        ASSERT_TRUE(hkdfExpand_(prk, info, 64, out, nullptr));
        EXPECT_EQ(out.size(), 64u);
    }
    // An empty extract salt is treated as 32 zero bytes.
    EXPECT_EQ(hkdfExtract_(TqByteArray(), TqByteArray("ikm"), nullptr),
              hkdfExtract_(repeat('\0', 32), TqByteArray("ikm"), nullptr));
}

TEST(OrvexMeshCryptoRandom, RandomBytes) {
    TqByteArray out("old");
    TqString error = "stale";
    // A count of zero or below succeeds with an empty output and a cleared error text.
    for (int count : {0, -5}) {
        ASSERT_TRUE(OrvexMeshCrypto::randomBytes(count, out, &error));
        EXPECT_TRUE(out.isEmpty());
        EXPECT_TRUE(error.empty());
    }
    TqByteArray a;
    TqByteArray b;
    // Two 16-byte draws are expected to differ.
    ASSERT_TRUE(OrvexMeshCrypto::randomBytes(16, a));
    ASSERT_TRUE(OrvexMeshCrypto::randomBytes(16, b));
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, b);
}

// The decoder always reports success, even when it stops early: it returns the bytes read before
// the first character outside the standard alphabet or its padding.
TEST(OrvexMeshCryptoBase64, DecoderStopsAtTheFirstForeignCharacter) {
    struct Case {
        const char* text;
        const char* bytes;
    } cases[] = {
        {"", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TWE", "Ma"},
        {"TQ==", "M"},
        {"T", ""},               // six bits make no byte
        {"TWFu TWFu", "Man"},    // a blank ends it
        {"=TWFu", ""},
        {"TWFu\nTWFu", "Man"},
        {"+/+/", "\xfb\xff\xbf"},
        {"-_", ""},              // the URL alphabet is not read
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> out;
        TqString error = "stale";
        ASSERT_TRUE(decodeBase64_(c.text, out, &error));
        EXPECT_TRUE(error.empty());
        EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
    }
}
