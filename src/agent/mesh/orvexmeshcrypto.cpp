#include "agent/mesh/orvexmeshcrypto.h"

#include "agent/mesh/orvexmeshcrypto_p.h"
#include "core/types/tqcrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

namespace orvexmeshcrypto_detail {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The cipher takes int lengths; longer inputs go through in pieces of this size.
constexpr std::size_t kCipherChunk = std::size_t(1) << 30;

void setError(TqString* error, const TqString& text) {
    if (error)
        *error = text;
}

void clearError(TqString* error) {
    if (error)
        error->clear();
}

TqString trimmedKeyText(const TqString& text) {
    return text.trimmed();
}

// The cipher is looked up in the provider once for the process, not on every packet.
const EVP_CIPHER* chacha20Poly1305Cipher() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return cipher;
}

// SHA-256 looked up once for the process; every digest of a handshake step uses it.
const EVP_MD* sha256Digest() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

// One HMAC-SHA-256 context per thread, keyed anew by every call: a handshake derives its keys with
// two dozen MACs, and the one-shot call would look the MAC and digest up in the provider each time.
class MacContext {
public:
    MacContext() = default;
    MacContext(const MacContext&) = delete;
    MacContext& operator=(const MacContext&) = delete;
    ~MacContext() { EVP_MAC_CTX_free(ctx_); }

    // Null when the library cannot make one.
    EVP_MAC_CTX* get() {
        if (ctx_)
            return ctx_;
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!mac)
            return nullptr;
        ctx_ = EVP_MAC_CTX_new(mac);
        EVP_MAC_free(mac);
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (ctx_ && EVP_MAC_CTX_set_params(ctx_, params) != 1) {
            EVP_MAC_CTX_free(ctx_);
            ctx_ = nullptr;
        }
        return ctx_;
    }

private:
    EVP_MAC_CTX* ctx_ = nullptr;
};

thread_local MacContext macContext;

// One cipher context per thread and direction, kept between calls: a stream of packets under one
// key only sets a new nonce, instead of creating a context and expanding the key every time. The
// last key stays in the context (and its copy here) until the next key or the thread's end.
class AeadContext {
public:
    AeadContext() = default;
    AeadContext(const AeadContext&) = delete;
    AeadContext& operator=(const AeadContext&) = delete;
    ~AeadContext() {
        EVP_CIPHER_CTX_free(ctx_);
        OPENSSL_cleanse(key_, sizeof key_);
    }

    // Ready for one message under key and nonce (both checked by the caller); false on a library failure.
    bool begin(bool encrypt, const unsigned char* key, const unsigned char* nonce) {
        const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
        if (!ctx_ && !(ctx_ = EVP_CIPHER_CTX_new()))
            return false;
        if (keyed_ && CRYPTO_memcmp(key_, key, kKeySize) == 0)
            return init(ctx_, nullptr, nullptr, nullptr, nonce) == 1;
        forget();
        const EVP_CIPHER* cipher = chacha20Poly1305Cipher();
        if (!cipher || init(ctx_, cipher, nullptr, nullptr, nullptr) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
            init(ctx_, nullptr, nullptr, key, nonce) != 1)
            return false;
        std::memcpy(key_, key, kKeySize);
        keyed_ = true;
        return true;
    }

    EVP_CIPHER_CTX* get() const { return ctx_; }

    // After a failure the context is set up from scratch next time.
    void forget() {
        keyed_ = false;
        OPENSSL_cleanse(key_, sizeof key_);
    }

private:
    EVP_CIPHER_CTX* ctx_ = nullptr;
    unsigned char key_[kKeySize] = {};
    bool keyed_ = false;
};

thread_local AeadContext sealContext;
thread_local AeadContext openContext;

// Feeds `size` bytes (as associated data when `out` is null); adds the bytes written to `written`.
bool cipherUpdate(EVP_CIPHER_CTX* ctx, bool encrypt, unsigned char* out, const unsigned char* in, std::size_t size,
                  std::size_t& written) {
    const auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    while (size > 0) {
        const std::size_t piece = size < kCipherChunk ? size : kCipherChunk;
        int n = 0;
        if (update(ctx, out ? out + written : nullptr, &n, in, int(piece)) != 1)
            return false;
        if (out)
            written += std::size_t(n);
        in += piece;
        size -= piece;
    }
    return true;
}

const unsigned char* bytes(const TqByteArray& array) {
    return reinterpret_cast<const unsigned char*>(array.constData());
}

bool sealRaw(const unsigned char* key, const unsigned char* nonce, const TqByteArray& associatedData,
             const TqByteArray& plaintext, TqByteArray& out, TqString* error) {
    AeadContext& context = sealContext;
    out.resize(plaintext.size() + kTagSize);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    std::size_t written = 0;
    int finalBytes = 0;
    if (!context.begin(true, key, nonce) ||
        !cipherUpdate(context.get(), true, nullptr, bytes(associatedData), associatedData.size(), written) ||
        !cipherUpdate(context.get(), true, dst, bytes(plaintext), plaintext.size(), written) ||
        EVP_EncryptFinal_ex(context.get(), dst + written, &finalBytes) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, int(kTagSize), dst + written + finalBytes) != 1) {
        context.forget();
        out.clear();
        setError(error, opensslError_());
        return false;
    }
    // The cipher is a stream cipher, so everything came out of the updates; the tag follows directly.
    out.resize(written + std::size_t(finalBytes) + kTagSize);
    clearError(error);
    return true;
}

bool openRaw(const unsigned char* key, const unsigned char* nonce, const TqByteArray& associatedData,
             const TqByteArray& ciphertext, TqByteArray& out, TqString* error) {
    AeadContext& context = openContext;
    const std::size_t bodySize = ciphertext.size() - kTagSize;
    unsigned char tag[kTagSize];
    std::memcpy(tag, ciphertext.constData() + bodySize, kTagSize);
    out.resize(bodySize);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    std::size_t written = 0;
    if (!context.begin(false, key, nonce) ||
        !cipherUpdate(context.get(), false, nullptr, bytes(associatedData), associatedData.size(), written) ||
        !cipherUpdate(context.get(), false, dst, bytes(ciphertext), bodySize, written) ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, int(kTagSize), tag) != 1) {
        context.forget();
        out.clear();
        setError(error, opensslError_());
        return false;
    }
    int finalBytes = 0;
    if (EVP_DecryptFinal_ex(context.get(), dst + written, &finalBytes) != 1) {
        // A wrong tag is the peer's fault, not the library's: nothing worth keeping is queued.
        ERR_clear_error();
        out.clear();
        setError(error, "ChaCha20-Poly1305 authentication failed");
        return false;
    }
    out.resize(written + std::size_t(finalBytes));
    clearError(error);
    return true;
}

std::array<unsigned char, kNonceSize> sequenceNonceBytes(std::uint64_t sequence) {
    std::array<unsigned char, kNonceSize> nonce{};
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<unsigned char>(sequence >> (56 - 8 * i));
    return nonce;
}

} // namespace

bool decodeBase64_(const TqString& text, std::vector<unsigned char>& out, TqString* error) {
    static const auto table = [] {
        std::array<signed char, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return t;
    }();
    out.clear();
    try {
        out.reserve(text.size() * 3 / 4 + 1);
        unsigned int accumulator = 0;
        int bits = 0;
        for (const char c : text) {
            const int value = table[static_cast<unsigned char>(c)];
            if (value < 0)
                break;
            accumulator = (accumulator << 6) | unsigned(value);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out.push_back(static_cast<unsigned char>(accumulator >> bits));
                accumulator &= (1u << bits) - 1;
            }
        }
    } catch (const std::bad_alloc& e) {
        out.clear();
        setError(error, e.what());
        return false;
    }
    clearError(error);
    return true;
}

TqString opensslError_() {
    const unsigned long code = ERR_get_error();
    if (code == 0)
        return "OpenSSL error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    ERR_clear_error();
    return TqString(buffer);
}

TqByteArray sha256Bytes_(const TqByteArray& data, TqString* error) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const EVP_MD* md = sha256Digest();
    if (!md || EVP_Digest(data.constData(), data.size(), digest, &size, md, nullptr) != 1 || size != 32) {
        setError(error, opensslError_());
        return TqByteArray();
    }
    return TqByteArray(reinterpret_cast<const char*>(digest), size);
}

bool sha256Pieces_(std::initializer_list<std::string_view> pieces, unsigned char (&digest)[32]) {
    // One digest context per thread, set up anew by every call.
    thread_local const MdCtx ctx(EVP_MD_CTX_new());
    const EVP_MD* md = sha256Digest();
    if (!ctx || !md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        return false;
    for (const std::string_view piece : pieces) {
        if (EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1)
            return false;
    }
    unsigned int size = 0;
    return EVP_DigestFinal_ex(ctx.get(), digest, &size) == 1 && size == 32;
}

TqByteArray hmacSha256_(const TqByteArray& key, const TqByteArray& data, TqString* error) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t size = 0;
    EVP_MAC_CTX* ctx = macContext.get();
    // The key is never passed as null: a null key would silently reuse the previous call's.
    static const unsigned char kNoKey = 0;
    const unsigned char* keyBytes = key.isEmpty() ? &kNoKey : bytes(key);
    if (!ctx || EVP_MAC_init(ctx, keyBytes, key.size(), nullptr) != 1 ||
        EVP_MAC_update(ctx, bytes(data), data.size()) != 1 || EVP_MAC_final(ctx, mac, &size, sizeof mac) != 1 ||
        size != 32) {
        setError(error, opensslError_());
        return TqByteArray();
    }
    return TqByteArray(reinterpret_cast<const char*>(mac), size);
}

TqByteArray hkdfExtract_(const TqByteArray& salt, const TqByteArray& keyMaterial, TqString* error) {
    return hmacSha256_(salt.isEmpty() ? TqByteArray(std::string(32, '\0')) : salt, keyMaterial, error);
}

bool hkdfExpand_(const TqByteArray& prk, const TqByteArray& info, int length, TqByteArray& out, TqString* error) {
    out.clear();
    if (length < 0 || length > 255 * 32) {
        setError(error, "Invalid HKDF length");
        return false;
    }
    TqByteArray block;
    for (unsigned counter = 1; out.size() < std::size_t(length); ++counter) {
        TqByteArray input = block;
        input.append(info);
        input.append(static_cast<char>(counter));
        block = hmacSha256_(prk, input, error);
        if (block.isEmpty()) {
            out.clear();
            return false;
        }
        const std::size_t take = std::min<std::size_t>(block.size(), std::size_t(length) - out.size());
        out.append(block.constData(), take);
    }
    clearError(error);
    return true;
}

bool encryptChaCha20Poly1305_(const TqByteArray& key, const TqByteArray& nonce, const TqByteArray& associatedData,
                              const TqByteArray& plaintext, TqByteArray& out, TqString* error) {
    out.clear();
    if (key.size() != kKeySize || nonce.size() != kNonceSize) {
        setError(error, "Invalid ChaCha20-Poly1305 key or nonce");
        return false;
    }
    return sealRaw(bytes(key), bytes(nonce), associatedData, plaintext, out, error);
}

bool decryptChaCha20Poly1305_(const TqByteArray& key, const TqByteArray& nonce, const TqByteArray& associatedData,
                              const TqByteArray& ciphertext, TqByteArray& out, TqString* error) {
    out.clear();
    if (key.size() != kKeySize || nonce.size() != kNonceSize || ciphertext.size() < kTagSize) {
        setError(error, "Invalid ChaCha20-Poly1305 ciphertext");
        return false;
    }
    return openRaw(bytes(key), bytes(nonce), associatedData, ciphertext, out, error);
}

TqByteArray sequenceNonce_(std::uint64_t sequence) {
    const auto nonce = sequenceNonceBytes(sequence);
    return TqByteArray(reinterpret_cast<const char*>(nonce.data()), nonce.size());
}

TqByteArray noiseNonce_(std::uint64_t counter) {
    char nonce[kNonceSize] = {};
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<char>(counter >> (8 * i));
    return TqByteArray(nonce, kNonceSize);
}

namespace {

// Per thread, the library contexts that make and read keys, so a handshake does not look the key
// types up in the provider for every key it reads.
class KeyContexts {
public:
    KeyContexts() = default;
    KeyContexts(const KeyContexts&) = delete;
    KeyContexts& operator=(const KeyContexts&) = delete;
    ~KeyContexts() {
        for (EVP_PKEY_CTX* ctx : {x25519Import_, ed25519Import_, x25519Keygen_, ed25519Keygen_})
            EVP_PKEY_CTX_free(ctx);
    }

    // Ready for EVP_PKEY_fromdata; null on a library failure.
    EVP_PKEY_CTX* importer(int type) {
        EVP_PKEY_CTX*& ctx = type == EVP_PKEY_X25519 ? x25519Import_ : ed25519Import_;
        if (!ctx)
            ctx = EVP_PKEY_CTX_new_from_name(nullptr, type == EVP_PKEY_X25519 ? "X25519" : "ED25519", nullptr);
        return ctx && EVP_PKEY_fromdata_init(ctx) == 1 ? ctx : nullptr;
    }

    // Ready for EVP_PKEY_keygen; null on a library failure.
    EVP_PKEY_CTX* generator(int type) {
        EVP_PKEY_CTX*& ctx = type == EVP_PKEY_X25519 ? x25519Keygen_ : ed25519Keygen_;
        if (!ctx) {
            ctx = EVP_PKEY_CTX_new_id(type, nullptr);
            if (ctx && EVP_PKEY_keygen_init(ctx) != 1) {
                EVP_PKEY_CTX_free(ctx);
                ctx = nullptr;
            }
        }
        return ctx;
    }

private:
    EVP_PKEY_CTX* x25519Import_ = nullptr;
    EVP_PKEY_CTX* ed25519Import_ = nullptr;
    EVP_PKEY_CTX* x25519Keygen_ = nullptr;
    EVP_PKEY_CTX* ed25519Keygen_ = nullptr;
};

thread_local KeyContexts keyContexts;

// The X25519 public keys of the private keys this thread used or made last, each under the SHA-256
// of its private key (the private key itself is not kept). The library computes the public half of
// a private key it reads, one scalar multiplication as costly as the agreement itself; an agreement
// needs only the private half, so a known public key is handed in and that work skipped. A handshake
// reads each of its ephemeral and static keys once or twice.
class X25519PublicMemo {
public:
    using Digest = std::array<unsigned char, 32>;

    static bool digestOf(const unsigned char* privateKey, std::size_t size, Digest& digest) {
        unsigned int length = 0;
        return EVP_Digest(privateKey, size, digest.data(), &length, EVP_sha256(), nullptr) == 1 && length == 32;
    }

    const unsigned char* find(const Digest& id) const {
        for (const Entry& entry : entries_) {
            if (entry.used && entry.id == id)
                return entry.publicKey;
        }
        return nullptr;
    }

    void remember(const Digest& id, const unsigned char* publicKey) {
        Entry& entry = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        entry.id = id;
        std::memcpy(entry.publicKey, publicKey, kKeySize);
        entry.used = true;
    }

private:
    struct Entry {
        Digest id{};
        unsigned char publicKey[kKeySize] = {};
        bool used = false;
    };
    std::array<Entry, 16> entries_{};
    std::size_t next_ = 0;
};

thread_local X25519PublicMemo x25519Memo;

// The public keys this thread read last, as library keys: a handshake reads the peer's ephemeral key
// twice and a peer's static key (or an issuer's signing key) comes back again and again. Only
// public keys are kept.
class PublicKeyCache {
public:
    PublicKeyCache() = default;
    PublicKeyCache(const PublicKeyCache&) = delete;
    PublicKeyCache& operator=(const PublicKeyCache&) = delete;
    ~PublicKeyCache() {
        for (Entry& entry : entries_)
            EVP_PKEY_free(entry.key);
    }

    // A new reference to the cached key, or null.
    EVP_PKEY* find(int type, const std::vector<unsigned char>& raw) const {
        if (raw.size() != kKeySize)
            return nullptr;
        for (const Entry& entry : entries_) {
            if (entry.key && entry.type == type && std::memcmp(entry.raw, raw.data(), kKeySize) == 0)
                return EVP_PKEY_up_ref(entry.key) == 1 ? entry.key : nullptr;
        }
        return nullptr;
    }

    void put(int type, const std::vector<unsigned char>& raw, EVP_PKEY* key) {
        if (raw.size() != kKeySize || EVP_PKEY_up_ref(key) != 1)
            return;
        Entry& entry = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        EVP_PKEY_free(entry.key);
        entry.type = type;
        std::memcpy(entry.raw, raw.data(), kKeySize);
        entry.key = key;
    }

private:
    struct Entry {
        int type = 0;
        unsigned char raw[kKeySize] = {};
        EVP_PKEY* key = nullptr;
    };
    std::array<Entry, 8> entries_{};
    std::size_t next_ = 0;
};

thread_local PublicKeyCache publicKeys;

// The verification context this thread used last, with the key it was set up for: setting a context
// up anew for a key costs about a fifth of an Ed25519 verification, and an issuer's key verifies one
// bundle after the other. The context is reused only for the very same library key (held here, so
// its address cannot be taken by another key meanwhile), and set up from scratch otherwise.
class VerifyContextCache {
public:
    VerifyContextCache() = default;
    VerifyContextCache(const VerifyContextCache&) = delete;
    VerifyContextCache& operator=(const VerifyContextCache&) = delete;
    ~VerifyContextCache() { forget(); }

    // A context ready for EVP_DigestVerify with `key`, or null on a library failure.
    EVP_MD_CTX* begin(EVP_PKEY* key) {
        if (!ctx_) {
            ctx_.reset(EVP_MD_CTX_new());
            if (!ctx_)
                return nullptr;
        }
        if (key_ != key) {
            forget();
            if (EVP_PKEY_up_ref(key) != 1)
                return nullptr;
            key_ = key;
        }
        if (EVP_DigestVerifyInit(ctx_.get(), nullptr, nullptr, nullptr, key) != 1) {
            forget();
            return nullptr;
        }
        return ctx_.get();
    }

    // Drops the key and clears the context (after a failure, or for another key).
    void forget() {
        if (ctx_)
            EVP_MD_CTX_reset(ctx_.get());
        EVP_PKEY_free(key_);
        key_ = nullptr;
    }

private:
    MdCtx ctx_;
    EVP_PKEY* key_ = nullptr;
};

thread_local VerifyContextCache verifyContexts;

void rememberX25519(const std::vector<unsigned char>& privateRaw, const std::vector<unsigned char>& publicRaw) {
    X25519PublicMemo::Digest id;
    if (privateRaw.size() == kKeySize && publicRaw.size() == kKeySize &&
        X25519PublicMemo::digestOf(privateRaw.data(), privateRaw.size(), id))
        x25519Memo.remember(id, publicRaw.data());
}

// A library key of the type from its Base64 text (blanks around it removed). The decoded length is
// left to the library to judge.
Pkey loadRawKey(int type, const TqString& text, bool isPrivate, TqString* error) {
    std::vector<unsigned char> raw;
    if (!decodeBase64_(trimmedKeyText(text), raw, error))
        return nullptr;
    if (raw.empty()) {
        setError(error, isPrivate ? "Invalid private key" : "Invalid public key");
        return nullptr;
    }
    if (!isPrivate) {
        if (EVP_PKEY* cached = publicKeys.find(type, raw))
            return Pkey(cached);
    }
    const bool memoised = isPrivate && type == EVP_PKEY_X25519 && raw.size() == kKeySize;
    X25519PublicMemo::Digest id{};
    const unsigned char* knownPublic = nullptr;
    if (memoised && X25519PublicMemo::digestOf(raw.data(), raw.size(), id))
        knownPublic = x25519Memo.find(id);

    OSSL_PARAM params[3];
    int count = 0;
    const char* name = isPrivate ? OSSL_PKEY_PARAM_PRIV_KEY : OSSL_PKEY_PARAM_PUB_KEY;
    params[count++] = OSSL_PARAM_construct_octet_string(name, raw.data(), raw.size());
    if (knownPublic)
        params[count++] =
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<unsigned char*>(knownPublic), kKeySize);
    params[count] = OSSL_PARAM_construct_end();

    EVP_PKEY* created = nullptr;
    EVP_PKEY_CTX* importer = keyContexts.importer(type);
    const bool imported =
        importer &&
        EVP_PKEY_fromdata(importer, &created, isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1 &&
        created;
    if (isPrivate)
        OPENSSL_cleanse(raw.data(), raw.size());
    Pkey key(created);
    if (!imported) {
        setError(error, opensslError_());
        return nullptr;
    }
    if (memoised && !knownPublic) {
        unsigned char publicKey[kKeySize];
        std::size_t size = sizeof publicKey;
        if (EVP_PKEY_get_raw_public_key(key.get(), publicKey, &size) == 1 && size == kKeySize)
            x25519Memo.remember(id, publicKey);
    }
    if (!isPrivate)
        publicKeys.put(type, raw, key.get());
    return key;
}

bool exportRawKeyPair_(int type, TqString& publicKey, TqString& privateKey, TqString* error) {
    EVP_PKEY_CTX* generator = keyContexts.generator(type);
    EVP_PKEY* generated = nullptr;
    if (!generator || EVP_PKEY_keygen(generator, &generated) != 1 || !generated) {
        setError(error, opensslError_());
        return false;
    }
    const Pkey key(generated);
    // Both key types have 32-byte halves; the buffers leave room, and the library says the length.
    std::vector<unsigned char> publicRaw(64);
    std::vector<unsigned char> privateRaw(64);
    std::size_t publicSize = publicRaw.size();
    std::size_t privateSize = privateRaw.size();
    const bool fetched = EVP_PKEY_get_raw_public_key(key.get(), publicRaw.data(), &publicSize) == 1 &&
                         EVP_PKEY_get_raw_private_key(key.get(), privateRaw.data(), &privateSize) == 1 &&
                         publicSize > 0 && privateSize > 0;
    if (fetched) {
        publicRaw.resize(publicSize);
        privateRaw.resize(privateSize);
        publicKey = TqCrypto::base64Encode(publicRaw);
        privateKey = TqCrypto::base64Encode(privateRaw);
        // A new ephemeral key is used for agreements right after: its public half is already known.
        if (type == EVP_PKEY_X25519)
            rememberX25519(privateRaw, publicRaw);
    } else {
        setError(error, opensslError_());
    }
    OPENSSL_cleanse(privateRaw.data(), privateRaw.size());
    return fetched;
}

bool generateKeyPair(int type, OrvexMeshKeyPair& pair, TqString* error) {
    pair.publicKey.clear();
    pair.privateKey.clear();
    if (!exportRawKeyPair_(type, pair.publicKey, pair.privateKey, error))
        return false;
    clearError(error);
    return pair.isValid();
}

} // namespace

} // namespace orvexmeshcrypto_detail

using namespace orvexmeshcrypto_detail;

bool OrvexMeshKeyPair::isValid() const {
    return !publicKey.trimmed().empty() && !privateKey.trimmed().empty();
}

bool OrvexMeshCrypto::generateX25519KeyPair(OrvexMeshKeyPair& pair, TqString* error) {
    return generateKeyPair(EVP_PKEY_X25519, pair, error);
}

bool OrvexMeshCrypto::generateEd25519KeyPair(OrvexMeshKeyPair& pair, TqString* error) {
    return generateKeyPair(EVP_PKEY_ED25519, pair, error);
}

bool OrvexMeshCrypto::deriveSharedSecretX25519(const TqString& privateKey, const TqString& peerPublicKey,
                                               TqByteArray& out, TqString* error) {
    out.clear();
    const Pkey own = loadRawKey(EVP_PKEY_X25519, privateKey, true, error);
    if (!own)
        return false;
    const Pkey peer = loadRawKey(EVP_PKEY_X25519, peerPublicKey, false, error);
    if (!peer)
        return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    std::size_t size = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &size) != 1 || size == 0) {
        setError(error, opensslError_());
        return false;
    }
    out.resize(size);
    // The library refuses a result of all zeros (a peer key of low order): no secret comes of it.
    if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size) != 1) {
        out.clear();
        setError(error, opensslError_());
        return false;
    }
    out.resize(size);
    clearError(error);
    return true;
}

bool OrvexMeshCrypto::signEd25519(const TqString& privateKey, const TqByteArray& message, TqString& signature,
                                  TqString* error) {
    signature.clear();
    const Pkey key = loadRawKey(EVP_PKEY_ED25519, privateKey, true, error);
    if (!key)
        return false;
    MdCtx ctx(EVP_MD_CTX_new());
    std::size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.constData());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, data, message.size()) != 1 || size == 0) {
        setError(error, opensslError_());
        return false;
    }
    std::vector<unsigned char> raw(size);
    if (EVP_DigestSign(ctx.get(), raw.data(), &size, data, message.size()) != 1) {
        setError(error, opensslError_());
        return false;
    }
    raw.resize(size);
    signature = TqCrypto::base64Encode(raw);
    clearError(error);
    return true;
}

bool OrvexMeshCrypto::verifyEd25519(const TqString& publicKey, const TqByteArray& message, const TqString& signature,
                                    TqString* error) {
    clearError(error);
    const Pkey key = loadRawKey(EVP_PKEY_ED25519, publicKey, false, error);
    if (!key)
        return false;
    std::vector<unsigned char> raw;
    if (!decodeBase64_(signature, raw, error))
        return false;
    if (raw.empty())
        return false;
    EVP_MD_CTX* ctx = verifyContexts.begin(key.get());
    if (!ctx) {
        setError(error, opensslError_());
        return false;
    }
    if (EVP_DigestVerify(ctx, raw.data(), raw.size(), reinterpret_cast<const unsigned char*>(message.constData()),
                         message.size()) != 1) {
        ERR_clear_error();
        verifyContexts.forget();
        setError(error, "Invalid Mesh V2 signature");
        return false;
    }
    clearError(error);
    return true;
}

bool OrvexMeshCrypto::encryptPacket(const TqByteArray& key, std::uint64_t sequence, const TqByteArray& associatedData,
                                    const TqByteArray& plaintext, TqByteArray& out, TqString* error) {
    out.clear();
    if (key.size() != kKeySize) {
        setError(error, "Invalid ChaCha20-Poly1305 key or nonce");
        return false;
    }
    const auto nonce = sequenceNonceBytes(sequence);
    return sealRaw(bytes(key), nonce.data(), associatedData, plaintext, out, error);
}

bool OrvexMeshCrypto::decryptPacket(const TqByteArray& key, std::uint64_t sequence, const TqByteArray& associatedData,
                                    const TqByteArray& ciphertext, TqByteArray& out, TqString* error) {
    out.clear();
    if (key.size() != kKeySize || ciphertext.size() < kTagSize) {
        setError(error, "Invalid Mesh V2 ciphertext");
        return false;
    }
    const auto nonce = sequenceNonceBytes(sequence);
    if (openRaw(bytes(key), nonce.data(), associatedData, ciphertext, out, error))
        return true;
    if (error && error->trimmed() == "ChaCha20-Poly1305 authentication failed")
        *error = "Mesh V2 packet authentication failed";
    return false;
}

bool OrvexMeshCrypto::randomBytes(int count, TqByteArray& out, TqString* error) {
    out.clear();
    if (count <= 0) {
        clearError(error);
        return true;
    }
    TqByteArray buffer;
    buffer.resize(std::size_t(count));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(buffer.data()), count) != 1) {
        setError(error, opensslError_());
        return false;
    }
    out = std::move(buffer);
    clearError(error);
    return true;
}

bool OrvexMeshCrypto::deriveHandshakeSecret(const TqString& localEphemeralPrivateKey,
                                            const TqString& remoteEphemeralPublicKey,
                                            const TqString& localStaticPrivateKey,
                                            const TqString& remoteStaticPublicKey, bool initiator, TqByteArray& out,
                                            TqString* error) {
    out.clear();
    TqByteArray ee;
    TqByteArray first;
    TqByteArray second;
    if (!deriveSharedSecretX25519(localEphemeralPrivateKey, remoteEphemeralPublicKey, ee, error))
        return false;
    if (initiator) {
        if (!deriveSharedSecretX25519(localEphemeralPrivateKey, remoteStaticPublicKey, first, error) ||
            !deriveSharedSecretX25519(localStaticPrivateKey, remoteEphemeralPublicKey, second, error))
            return false;
    } else {
        if (!deriveSharedSecretX25519(localStaticPrivateKey, remoteEphemeralPublicKey, first, error) ||
            !deriveSharedSecretX25519(localEphemeralPrivateKey, remoteStaticPublicKey, second, error))
            return false;
    }
    out = ee;
    out.append(first);
    out.append(second);
    clearError(error);
    return !out.isEmpty();
}

bool OrvexMeshCrypto::deriveSessionKeys(const TqByteArray& sharedSecret, const TqByteArray& salt, bool initiator,
                                        TqByteArray& sendKey, TqByteArray& receiveKey, TqString* error) {
    sendKey.clear();
    receiveKey.clear();
    if (sharedSecret.isEmpty()) {
        setError(error, "Empty Mesh V2 shared secret");
        return false;
    }
    const TqByteArray prk = hkdfExtract_(salt, sharedSecret, error);
    if (prk.isEmpty())
        return false;
    TqByteArray okm;
    if (!hkdfExpand_(prk, TqByteArray("mesh-v2-session-keys"), 64, okm, error))
        return false;
    const TqByteArray k1 = okm.mid(0, 32);
    const TqByteArray k2 = okm.mid(32, 32);
    sendKey = initiator ? k1 : k2;
    receiveKey = initiator ? k2 : k1;
    clearError(error);
    return true;
}
