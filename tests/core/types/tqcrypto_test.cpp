/*
 * Checks TqCrypto digests, AES-ECB with padding, Base64 and hex against fixed vectors. When an
 * openssl command is available, the same results are compared with that tool run over temporary
 * files. TqString::encryptAES and decryptAES are checked for key derivation (raw key bytes when
 * the key is 32 bytes long, otherwise its SHA-256), Base64 output, round trips with zero bytes,
 * and for logging exactly one error line and returning empty text on failure. Helpers convert
 * between hex, std::string and byte vectors, capture log lines through a TqDebug listener, and
 * create and delete files.
 */
#include "core/types/tqcrypto.h"

#include "core/base/tqdebug.h"
#include "core/types/tqbytearray.h"
#include "core/types/tqstring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Bad hex fails the calling test through EXPECT but still returns whatever fromHex produced.
Bytes fromHex(const std::string& hex) {
    bool ok = false;
    const TqByteArray b = TqByteArray::fromHex(TqByteArray(hex), &ok);
    EXPECT_TRUE(ok) << hex;
    return Bytes(b.cbegin(), b.cend());
}

Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string textOf(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

template <typename F>
void expectThrowText(F&& f, const char* text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

// Collects the log lines written while it lives.
class LogCapture {
public:
    LogCapture() {
        // The listener captures this; std::mutex can be neither copied nor moved, so a LogCapture
        // always stays at the address that was registered.
        id_ = TqDebug::instance().addLineListener([this](const std::string& line) {
            // lines_ is guarded by mutex_ both here and in lines(), so listener calls and reads
            // may come from different threads.
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    // Unregistering happens in the destructor body, before mutex_ and lines_ are destroyed.
    ~LogCapture() { TqDebug::instance().removeLineListener(id_); }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy, so callers can read it without holding the lock.
        return lines_;
    }

private:
    std::uint64_t id_ = 0;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A file in a fresh temporary directory, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& content) {
        // Uses TMPDIR when it is set and non-empty, otherwise /tmp.
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/tqcrypto_test_XXXXXX";
        path_ = templ;
        // mkstemp replaces the trailing XXXXXX in path_ in place and creates the file. The
        // descriptor is closed and the file is reopened as a stream.
        const int fd = mkstemp(path_.data());
        if (fd < 0)
            throw std::runtime_error("mkstemp failed");
        close(fd);
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        // Binary mode writes zero bytes and line endings unchanged.
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    ~TempFile() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Standard output of a shell command; false when it could not run or exited non-zero.
bool runCommand(const std::string& command, std::string& output) {
    // output is cleared first, so it holds only this command's output even on failure.
    output.clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return false;
    char buffer[4096];
    std::size_t n = 0;
    // Reads until fread returns 0, at end of stream or on error.
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    // pclose returns the wait status, which is 0 only when the command exited normally with code
    // 0.
    return pclose(pipe) == 0;
}

bool haveOpenSslCli() {
    std::string out;
    // command -v succeeds only when openssl is found on PATH; all output is discarded.
    return runCommand("command -v openssl >/dev/null 2>&1", out);
}

std::string randomBytes(std::size_t n, unsigned seed) {
    // Seeded, so each seed gives the same bytes on every run; rng() & 0xff keeps one byte.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng() & 0xff);
    return s;
}

} // namespace

TEST(TqCrypto, DigestsMatchPublishedVectors) {
    struct Case {
        TqCrypto::HashAlgo algo;
        std::string data;
        const char* digest;
    };
    const std::string sha2Two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const Case cases[] = {
        // RFC 1321 test suite
        {TqCrypto::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {TqCrypto::Md5, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {TqCrypto::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {TqCrypto::Md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {TqCrypto::Md5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {TqCrypto::Md5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {TqCrypto::Md5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // RFC 3174 tests 1, 2, 3 and 4
        {TqCrypto::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {TqCrypto::Sha1, sha2Two, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {TqCrypto::Sha1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {TqCrypto::Sha1,
         [] {
             // 80 copies of 8 characters make 640 bytes.
             std::string s;
             for (int i = 0; i < 80; ++i)
                 s += "01234567";
             return s;
         }(),
         "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
        // FIPS 180-4 examples
        {TqCrypto::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {TqCrypto::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {TqCrypto::Sha256, sha2Two, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {TqCrypto::Sha256, std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {TqCrypto::Sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {TqCrypto::Sha512,
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d"
         "329eeb6dd26545e96e55b874be909"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.algo) + " " + c.data.substr(0, 20));
        const Bytes digest = TqCrypto::computeHash(c.data, c.algo);
        EXPECT_EQ(TqCrypto::hexEncode(digest), c.digest);
        // Two hex digits per byte, so the digest is raw bytes and not hex text.
        EXPECT_EQ(digest.size() * 2, std::string(c.digest).size()); // raw bytes, not text
    }
}

TEST(TqCrypto, DigestOfUnknownAlgorithmThrows) {
    // Values outside the enum, such as 4 and -1, throw std::runtime_error instead of picking some
    // algorithm.
    expectThrowText([] { TqCrypto::computeHash("x", static_cast<TqCrypto::HashAlgo>(4)); },
                    "EVP sha algo unavailable.");
    EXPECT_THROW(TqCrypto::computeHash("x", static_cast<TqCrypto::HashAlgo>(-1)), std::runtime_error);
}

TEST(TqCrypto, DigestsMatchOpenSslCli) {
    if (!haveOpenSslCli())
        GTEST_SKIP() << "openssl command not available";
    // 10007 bytes, which is not a multiple of any block size, so the tail is unaligned.
    const std::string data = randomBytes(10007, 7);
    const TempFile file(data);
    const std::pair<TqCrypto::HashAlgo, const char*> algos[] = {
        {TqCrypto::Md5, "md5"}, {TqCrypto::Sha1, "sha1"}, {TqCrypto::Sha256, "sha256"}, {TqCrypto::Sha512, "sha512"}};
    for (const auto& [algo, name] : algos) {
        SCOPED_TRACE(name);
        std::string out;
        // With -r, openssl prints the hex digest, a space and the file name, so the text before
        // the first space is the digest.
        ASSERT_TRUE(runCommand(std::string("openssl dgst -") + name + " -r '" + file.path() + "'", out));
        EXPECT_EQ(out.substr(0, out.find(' ')), TqCrypto::hexEncode(TqCrypto::computeHash(data, algo)));
    }
}

TEST(TqCrypto, AesEcbMatchesPublishedVectors) {
    struct Case {
        const char* name;
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const char* sp800Plain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                             "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
    const Case cases[] = {
        {"FIPS-197 C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"FIPS-197 C.2", "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"FIPS-197 C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        {"SP 800-38A F.1.1", "2b7e151628aed2a6abf7158809cf4f3c", sp800Plain,
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
         "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
        {"SP 800-38A F.1.3", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", sp800Plain,
         "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
         "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
        {"SP 800-38A F.1.5", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", sp800Plain,
         "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
         "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes key = fromHex(c.key);
        const Bytes plain = fromHex(c.plain);
        const Bytes expected = fromHex(c.cipher);
        // Aligned input gains one whole padding block; the vector's blocks come first.
        const Bytes encrypted = TqCrypto::cryptAES_ECB(plain, key, true);
        ASSERT_EQ(encrypted.size(), plain.size() + 16);
        EXPECT_EQ(Bytes(encrypted.begin(), encrypted.begin() + static_cast<long>(expected.size())), expected);
        // Decryption does not strip padding, so the vector's own blocks decrypt to exactly the
        // plain text.
        EXPECT_EQ(TqCrypto::cryptAES_ECB(expected, key, false), plain);
        // Decrypting leaves the padding in place.
        Bytes padded = plain;
        // A full padding block is 16 bytes, each with the value 16.
        padded.insert(padded.end(), 16, 16);
        EXPECT_EQ(TqCrypto::cryptAES_ECB(encrypted, key, false), padded);
    }
}

TEST(TqCrypto, AesEcbSizesAndMisuse) {
    const Bytes key(32, 0x42);
    struct Case {
        std::size_t in;
        std::size_t out;
    };
    // Output is the input rounded up to the next multiple of 16, plus one whole block when the
    // input is already aligned: 17 gives 32, 16 gives 32, and 0 gives 16.
    for (const Case& c : {Case{0, 16}, Case{1, 16}, Case{15, 16}, Case{16, 32}, Case{17, 32}, Case{32, 48}}) {
        SCOPED_TRACE(c.in);
        const Bytes plain(c.in, 'p');
        const Bytes cipher = TqCrypto::cryptAES_ECB(plain, key, true);
        EXPECT_EQ(cipher.size(), c.out);
        const Bytes back = TqCrypto::cryptAES_ECB(cipher, key, false);
        ASSERT_EQ(back.size(), c.out);
        // Each padding byte holds the number of bytes added, for example 15 bytes of 15 for 17
        // bytes of input.
        const unsigned char pad = static_cast<unsigned char>(c.out - c.in);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(c.in)), plain);
        EXPECT_EQ(Bytes(back.begin() + static_cast<long>(c.in), back.end()), Bytes(pad, pad));
    }
    // Decrypting no data gives no data and does not throw.
    EXPECT_TRUE(TqCrypto::cryptAES_ECB({}, key, false).empty());
    // Equal plaintext blocks give equal ciphertext blocks.
    const Bytes twice = TqCrypto::cryptAES_ECB(Bytes(32, 'z'), key, true);
    EXPECT_EQ(Bytes(twice.begin(), twice.begin() + 16), Bytes(twice.begin() + 16, twice.begin() + 32));

    // Any key length other than 16, 24 or 32 throws in both directions, with the same message,
    // even though the data is empty.
    for (std::size_t keySize : {0, 15, 20, 33}) {
        SCOPED_TRACE(keySize);
        for (bool encrypt : {true, false})
            expectThrowText([&] { TqCrypto::cryptAES_ECB({}, Bytes(keySize, 1), encrypt); },
                            "Invalid AES key size. Key must be 16, 24, or 32 bytes.");
    }
    // Ciphertext that is not a multiple of 16 bytes throws std::invalid_argument.
    expectThrowText([&] { TqCrypto::cryptAES_ECB(Bytes(15, 0), key, false); },
                    "Invalid data size for AES-ECB (must be multiple of 16).");
    EXPECT_THROW(TqCrypto::cryptAES_ECB(Bytes(17, 0), key, false), std::invalid_argument);
}

TEST(TqCrypto, Base64MatchesRfc4648) {
    // Standard alphabet with '=' padding: each started 3-byte group gives 4 characters.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"},
    };
    for (const auto& [plain, text] : cases) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(TqCrypto::base64Encode(bytesOf(plain)), text);
        bool ok = false;
        EXPECT_EQ(textOf(TqCrypto::base64Decode(text, &ok)), plain);
        EXPECT_TRUE(ok);
    }
    // Every byte value, through both alphabet ends ("+" and "/").
    const std::string all = [] {
        std::string s;
        for (int i = 0; i < 256; ++i)
            s += static_cast<char>(i);
        return s;
    }();
    // All 256 byte values pass through one string, so every 6-bit value is produced.
    const std::string encoded = TqCrypto::base64Encode(bytesOf(all));
    EXPECT_NE(encoded.find('+'), std::string::npos);
    EXPECT_NE(encoded.find('/'), std::string::npos);
    EXPECT_EQ(textOf(TqCrypto::base64Decode(encoded)), all);
    EXPECT_EQ(TqCrypto::base64Encode(bytesOf("\xfb\xff")), "+/8=");
}

TEST(TqCrypto, Base64DecodeSkipsWhiteSpaceAndRefusesForeignBytes) {
    struct Case {
        std::string text;
        bool ok;
        std::string plain;
    };
    // Decoding skips ASCII white space anywhere and accepts missing padding, dropping leftover
    // bits. It refuses text after padding, characters outside the alphabet, zero bytes and high
    // bytes, and then gives empty output with ok false.
    const Case cases[] = {
        {"TWE", true, "Ma"},                  // missing padding accepted
        {"TWFu\nTWFu", true, "ManMan"},       // wrapped line
        {" TWFu", true, "Man"},               // leading blank
        {"TW\r\nFu\t \v\f", true, "Man"},     // all ASCII white space
        {"TWFuTQ==\n", true, "ManM"},         // padding, then white space
        {"TQ", true, "M"},
        {"T", true, ""},                      // bits that make no byte are dropped
        {"", true, ""},
        {"TW=E", false, ""},                  // text after padding would be lost
        {"TQ==TQ==", false, ""},
        {"TWF!", false, ""},                  // foreign byte
        {"TWFu-_", false, ""},                // the URL-safe alphabet is not this one
        {std::string("TW\0E", 4), false, ""}, // zero byte
        {"TWFu\x80", false, ""},              // high byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // ok starts at the opposite value, so the test sees decode write it on every path.
        bool ok = !c.ok;
        EXPECT_EQ(textOf(TqCrypto::base64Decode(c.text, &ok)), c.plain);
        EXPECT_EQ(ok, c.ok);
        // The overload without ok returns the same bytes.
        EXPECT_EQ(textOf(TqCrypto::base64Decode(c.text)), c.plain);

        bool arrayOk = !c.ok;
        // TqByteArray::fromBase64 agrees with TqCrypto and returns a non-null array whenever its
        // input is non-null, even on failure.
        const TqByteArray decoded = TqByteArray::fromBase64(TqByteArray(c.text), &arrayOk);
        EXPECT_EQ(arrayOk, c.ok);
        EXPECT_FALSE(decoded.isNull());
        EXPECT_EQ(decoded.toStdString(), c.plain);
    }
}

TEST(TqCrypto, HexEncode) {
    // Lowercase, two digits per byte, leading zeros kept.
    EXPECT_EQ(TqCrypto::hexEncode({0x0a, 0xff}), "0aff");
    EXPECT_EQ(TqCrypto::hexEncode({0x00, 0x10, 0x80}), "001080");
    EXPECT_EQ(TqCrypto::hexEncode({}), "");
}

TEST(TqCrypto, ByteArrayBase64KeepsNullState) {
    // Both directions map null to null and empty to a non-null empty array; decoding a null input
    // reports success.
    EXPECT_TRUE(TqByteArray().toBase64().isNull());
    const TqByteArray empty = TqByteArray("", 0).toBase64();
    EXPECT_FALSE(empty.isNull());
    EXPECT_TRUE(empty.isEmpty());
    bool ok = false;
    EXPECT_TRUE(TqByteArray::fromBase64(TqByteArray(), &ok).isNull());
    EXPECT_TRUE(ok);
    const TqByteArray emptyDecoded = TqByteArray::fromBase64(TqByteArray("", 0));
    EXPECT_FALSE(emptyDecoded.isNull());
    EXPECT_TRUE(emptyDecoded.isEmpty());

    const TqByteArray binary(randomBytes(1000, 3));
    // On 1000 random bytes the byte-array encoding matches TqCrypto's string encoding, and
    // decoding restores the bytes.
    EXPECT_EQ(binary.toBase64().toStdString(), TqCrypto::base64Encode(bytesOf(binary.toStdString())));
    EXPECT_EQ(TqByteArray::fromBase64(binary.toBase64()), binary);
}

TEST(TqStringCrypto, EncryptedFormAndKeyDerivation) {
    const TqString empty;
    const TqString encryptedEmpty = empty.encryptAES("key");
    // Empty text still gains one 16-byte padding block, and 16 bytes encode to 20 characters plus
    // a final group with "==", 24 in all.
    EXPECT_EQ(encryptedEmpty.size(), 24u);
    EXPECT_TRUE(encryptedEmpty.endsWith("=="));
    EXPECT_EQ(empty.encryptAES("key"), encryptedEmpty); // deterministic

    const TqString plain("attack at dawn");
    const Bytes plainBytes = bytesOf(plain.toStdString());
    const std::string key32(32, 'K');
    // Key lengths 0, 31, 32 and 33: only exactly 32 bytes are used as they are, the rest go
    // through SHA-256, so the AES key is always 32 bytes.
    for (const std::string& keyText : {std::string(), std::string(31, 'K'), key32, std::string(33, 'K')}) {
        SCOPED_TRACE(keyText.size());
        const Bytes aesKey =
            keyText.size() == 32 ? bytesOf(keyText) : TqCrypto::computeHash(keyText, TqCrypto::Sha256);
        // The expected result is the Base64 text of the AES-ECB ciphertext with padding.
        const std::string expected = TqCrypto::base64Encode(TqCrypto::cryptAES_ECB(plainBytes, aesKey, true));
        EXPECT_EQ(plain.encryptAES(TqString(keyText)).toStdString(), expected);
    }
}

TEST(TqStringCrypto, RoundTripKeepsZeroBytes) {
    const std::string texts[] = {std::string(), std::string("a\0b\0", 4), std::string(16, 'x'), randomBytes(999, 5)};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        for (const char* key : {"", "k", "0123456789abcdef0123456789abcdef"}) {
            TqString encrypted = TqString(text).encryptAES(key);
            // Never empty, because even empty text gains a padding block.
            ASSERT_FALSE(encrypted.isEmpty());
            const TqString before = encrypted;
            EXPECT_EQ(encrypted.decryptAES(key).toStdString(), text);
            // decryptAES leaves the object it is called on unchanged.
            EXPECT_EQ(encrypted, before); // decryptAES leaves its string alone
        }
    }
}

TEST(TqStringCrypto, MatchesOpenSslCli) {
    if (!haveOpenSslCli())
        GTEST_SKIP() << "openssl command not available";
    const std::string keys[] = {"0123456789abcdef0123456789abcdef", "short key", ""};
    const std::string texts[] = {"", "hello", std::string(16, 'y'), std::string("z\0z", 3), randomBytes(777, 9)};
    for (const std::string& key : keys) {
        // The oracle derives the key on its own: raw bytes when 32 long, else `openssl dgst -sha256`.
        std::string hexKey;
        if (key.size() == 32) {
            hexKey = TqCrypto::hexEncode(bytesOf(key));
        } else {
            const TempFile keyFile(key);
            // The first 64 characters of the -r output are the hex of the 32-byte digest.
            ASSERT_TRUE(runCommand("openssl dgst -sha256 -r '" + keyFile.path() + "'", hexKey));
            hexKey = hexKey.substr(0, 64);
        }
        for (const std::string& text : texts) {
            SCOPED_TRACE("key '" + key + "', text of " + std::to_string(text.size()) + " bytes");
            const TempFile plainFile(text);
            std::string oracle;
            // -K takes a hex key, and -base64 -A reads and writes Base64 as one line with no
            // breaks, matching encryptAES output.
            ASSERT_TRUE(runCommand("openssl enc -aes-256-ecb -K " + hexKey + " -base64 -A -in '" + plainFile.path() +
                                       "'",
                                   oracle));
            // ECB with a fixed key is deterministic, so encryptAES must match openssl character
            // for character.
            EXPECT_EQ(TqString(text).encryptAES(TqString(key)).toStdString(), oracle);

            TqString fromOracle(oracle);
            EXPECT_EQ(fromOracle.decryptAES(TqString(key)).toStdString(), text);

            const TempFile cipherFile(TqString(text).encryptAES(TqString(key)).toStdString());
            std::string decrypted;
            // openssl decrypts this test's own output; a bad padding block would make it exit
            // non-zero and fail the ASSERT.
            ASSERT_TRUE(runCommand("openssl enc -d -aes-256-ecb -K " + hexKey + " -base64 -A -in '" +
                                       cipherFile.path() + "'",
                                   decrypted));
            EXPECT_EQ(decrypted, text);
        }
    }
}

TEST(TqStringCrypto, DecryptFailuresAreLoggedAndGiveEmptyText) {
    const TqString secret("the secret text, longer than one block");
    const TqString encrypted = secret.encryptAES("right key");
    // Valid Base64 of 20 bytes, which is not a multiple of 16.
    const std::string twentyBytes = TqCrypto::base64Encode(Bytes(20, 7));
    const Bytes cipher = TqCrypto::base64Decode(encrypted.toStdString());
    // One block with no padding block after it; its last byte is text and not a padding value,
    // which is what makes the padding bad.
    const std::string firstBlock = TqCrypto::base64Encode(Bytes(cipher.begin(), cipher.begin() + 16));
    struct Case {
        const char* name;
        TqString input;
        TqString key;
        const char* message;
    };
    const Case cases[] = {
        {"empty text", TqString(), "k", "Decryption error: Invalid data: empty."},
        {"20 bytes", TqString(twentyBytes), "k",
         "Decryption error: Invalid data size for AES-ECB (must be multiple of 16)."},
        {"wrong key", encrypted, "wrong key", "Decryption error: Invalid data: bad padding."},
        {"not Base64", TqString("!!!!"), "k", "Decryption error: Invalid data: not Base64."},
        {"cut after the first block", TqString(firstBlock), "right key",
         "Decryption error: Invalid data: bad padding."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so each counts only its own log lines.
        LogCapture capture;
        TqString input = c.input;
        EXPECT_TRUE(input.decryptAES(c.key).isEmpty());
        const auto lines = capture.lines();
        // Exactly one line, carrying the level, the logger name and the message.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(std::string("[ERROR] [tq.core.types.tqstring] ") + c.message), std::string::npos)
            << lines[0];
    }
    // A successful decrypt writes no log line at all.
    LogCapture quiet;
    TqString good = encrypted;
    EXPECT_EQ(good.decryptAES("right key"), secret);
    EXPECT_TRUE(quiet.lines().empty());
}
