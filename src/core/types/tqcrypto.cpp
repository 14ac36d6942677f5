/*
 * Implements TqCrypto with OpenSSL EVP for digests and AES-ECB, and with plain table-driven code
 * for Base64 and hex. Each crypto call picks an EVP algorithm from the enum value or the key
 * length. It holds its context in a unique_ptr with a freeing functor, so every return and throw
 * releases it, and it turns each failing EVP status into an exception. Base64 decoding maps every
 * input byte through one compile-time table to a digit value or a class, so the decode loop needs
 * a single lookup per byte.
 */
#include "core/types/tqcrypto.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <stdexcept>

namespace {

// The character at index i stands for digit value i; both the encoder and the table builder read
// it.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding classes beyond the 64 digit values.
constexpr unsigned char kB64Space = 64;
constexpr unsigned char kB64Pad = 65;
constexpr unsigned char kB64Invalid = 255;

// Every byte starts as invalid. Then the 64 alphabet characters get their values, the six ASCII
// white space bytes get the space class, and '=' gets the pad class.
constexpr std::array<unsigned char, 256> makeBase64Table_() {
    std::array<unsigned char, 256> table{};
    for (auto& v : table)
        v = kB64Invalid;
    for (unsigned char i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'})
        table[c] = kB64Space;
    table[static_cast<unsigned char>('=')] = kB64Pad;
    return table;
}
constexpr std::array<unsigned char, 256> kBase64Table = makeBase64Table_();

// Deleters for std::unique_ptr, so a context is freed on every return and every throw.
struct MdCtxFree_ {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxFree_ {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Gives nullptr for any int that is not a listed enumerator, and computeHash then throws.
const EVP_MD* digestFor_(TqCrypto::HashAlgo algo) {
    switch (algo) {
    case TqCrypto::Md5:
        return EVP_md5();
    case TqCrypto::Sha1:
        return EVP_sha1();
    case TqCrypto::Sha256:
        return EVP_sha256();
    case TqCrypto::Sha512:
        return EVP_sha512();
    }
    return nullptr;
}

// Any key length other than 16, 24 or 32 gives nullptr.
const EVP_CIPHER* aesEcbFor_(std::size_t keyLength) {
    switch (keyLength) {
    case 16:
        return EVP_aes_128_ecb();
    case 24:
        return EVP_aes_192_ecb();
    case 32:
        return EVP_aes_256_ecb();
    }
    return nullptr;
}

} // namespace

std::vector<unsigned char> TqCrypto::computeHash(const std::string& data, HashAlgo algo) {
    const EVP_MD* md = digestFor_(algo);
    if (!md)
        throw std::runtime_error("EVP sha algo unavailable.");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree_> ctx(EVP_MD_CTX_new());
    if (!ctx)
        throw std::runtime_error("EVP_MD_CTX_new failed.");
    // Sized to the digest's length, then trimmed to the count the final call reports.
    std::vector<unsigned char> out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int written = 0;
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &written) != 1)
        throw std::runtime_error("EVP digest operation failed.");
    out.resize(written);
    return out;
}

std::vector<unsigned char> TqCrypto::cryptAES_ECB(const std::vector<unsigned char>& data,
                                                  const std::vector<unsigned char>& key, bool encrypt) {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32)
        throw std::invalid_argument("Invalid AES key size. Key must be 16, 24, or 32 bytes.");
    // A copy, so padding can be appended without touching the caller's data.
    std::vector<unsigned char> work(data);
    if (encrypt) {
        // pad is always 1..16: 20 bytes get 12 bytes of value 12, and 32 bytes get a whole extra
        // block of 16 bytes of value 16.
        const std::size_t pad = 16 - data.size() % 16;
        work.insert(work.end(), pad, static_cast<unsigned char>(pad));
    } else if (work.size() % 16 != 0) {
        throw std::invalid_argument("Invalid data size for AES-ECB (must be multiple of 16).");
    }
    const EVP_CIPHER* cipher = aesEcbFor_(key.size());
    if (!cipher)
        throw std::runtime_error("EVP AES cipher unavailable.");
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree_> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        throw std::runtime_error("EVP_CIPHER_CTX_new failed.");
    const char* failure = encrypt ? "EVP AES encrypt failed." : "EVP AES decrypt failed.";

    // One spare block beyond the input length gives room for what the update and final calls
    // write.
    std::vector<unsigned char> out(work.size() + 16);
    // The library's own padding is off: encryption has already padded by hand, and decryption must
    // hand the padding back.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        throw std::runtime_error(failure);
    // The library counts in int; feed block-aligned pieces so any size is safe.
    constexpr std::size_t kMaxPiece = (INT_MAX / 16) * 16;
    std::size_t done = 0;
    std::size_t written = 0;
    // A do-while loop, so even empty input reaches EVP_CipherUpdate once; each piece is at most
    // kMaxPiece, which fits the int cast.
    do {
        const std::size_t piece = std::min(kMaxPiece, work.size() - done);
        int n = 0;
        if (EVP_CipherUpdate(ctx.get(), out.data() + written, &n, work.data() + done, static_cast<int>(piece)) != 1)
            throw std::runtime_error(failure);
        done += piece;
        written += static_cast<std::size_t>(n);
    } while (done < work.size());
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1)
        throw std::runtime_error(failure);
    // Trimmed to the bytes actually written.
    out.resize(written + static_cast<std::size_t>(tail));
    return out;
}

std::string TqCrypto::base64Encode(const std::vector<unsigned char>& data) {
    return base64Encode(reinterpret_cast<const char*>(data.data()), data.size());
}

std::string TqCrypto::base64Encode(const char* data, std::size_t n) {
    std::string out;
    if (n == 0)
        return out;
    // Four characters per started group of three bytes: n = 5 gives 8.
    out.resize((n + 2) / 3 * 4);
    const auto* src = reinterpret_cast<const unsigned char*>(data);
    char* dst = out.data();
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Packs three bytes into 24 bits, read from the top as four 6-bit digits.
        const unsigned v = (unsigned(src[i]) << 16) | (unsigned(src[i + 1]) << 8) | src[i + 2];
        *dst++ = kBase64Alphabet[(v >> 18) & 63];
        *dst++ = kBase64Alphabet[(v >> 12) & 63];
        *dst++ = kBase64Alphabet[(v >> 6) & 63];
        *dst++ = kBase64Alphabet[v & 63];
    }
    // One leftover byte yields two digits and "==": 0xff gives v = 0xff0000, digits 63 and 48, so
    // the output is "/w==". Two leftover bytes yield three digits and "=".
    if (n - i == 1) {
        const unsigned v = unsigned(src[i]) << 16;
        *dst++ = kBase64Alphabet[(v >> 18) & 63];
        *dst++ = kBase64Alphabet[(v >> 12) & 63];
        *dst++ = '=';
        *dst++ = '=';
    } else if (n - i == 2) {
        const unsigned v = (unsigned(src[i]) << 16) | (unsigned(src[i + 1]) << 8);
        *dst++ = kBase64Alphabet[(v >> 18) & 63];
        *dst++ = kBase64Alphabet[(v >> 12) & 63];
        *dst++ = kBase64Alphabet[(v >> 6) & 63];
        *dst++ = '=';
    }
    return out;
}

std::vector<unsigned char> TqCrypto::base64Decode(const std::string& text, bool* ok) {
    return base64Decode(text.data(), text.size(), ok);
}

std::vector<unsigned char> TqCrypto::base64Decode(const char* text, std::size_t n, bool* ok) {
    std::vector<unsigned char> out;
    // Upper bound of the output, so the loop does not reallocate.
    out.reserve(n / 4 * 3 + 3);
    const auto* src = reinterpret_cast<const unsigned char*>(text);
    unsigned accumulator = 0;
    // bits counts the accumulated bits beyond the next whole byte, and a byte is ready at 0 or
    // more. Four digits move it through -2, 4 (byte), 2 (byte) and 0 (byte) and back to -8, giving
    // three bytes.
    int bits = -8;
    bool padded = false;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char v = kBase64Table[src[i]];
        if (v < 64 && !padded) {
            // Masking to 24 bits stops the accumulator from growing without bound; each output
            // byte reads only bits at most 12 places up.
            accumulator = ((accumulator << 6) | v) & 0xffffffu;
            bits += 6;
            if (bits >= 0) {
                out.push_back(static_cast<unsigned char>((accumulator >> bits) & 0xff));
                bits -= 8;
            }
        } else if (v == kB64Space) {
            continue;
        } else if (v == kB64Pad) {
            // After '=', any further digit falls to the failure branch, while more '=' and white
            // space are still accepted.
            padded = true;
        } else {
            // A foreign byte, or alphabet text after the padding: refuse rather than return a
            // silently shortened result.
            if (ok)
                *ok = false;
            return {};
        }
    }
    if (ok)
        *ok = true;
    return out;
}

std::string TqCrypto::hexEncode(const std::vector<unsigned char>& data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(data.size() * 2, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // data[i] is unsigned char, so the shift gives 0..15 for the high half.
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}
