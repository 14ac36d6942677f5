#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Stateless byte transformations: message digests, AES-ECB with PKCS#7 padding, standard Base64
// (RFC 4648 alphabet, "=" padding) and lower-case hexadecimal text. Cryptography is done by
// OpenSSL's libcrypto through EVP; every call creates and releases its own context, so all
// functions may run on any thread at the same time.
//
// computeHash and cryptAES_ECB report failure only by throwing (std::invalid_argument for misuse,
// std::runtime_error for what the crypto library refuses); the text codecs never throw on content.
class TqCrypto {
public:
    // Fixed underlying type: any int may arrive here and must be refused, not be undefined.
    enum HashAlgo : int { Md5 = 0, Sha1 = 1, Sha256 = 2, Sha512 = 3 };

    TqCrypto() = delete;

    // The raw digest (not text) of the data's bytes: 16, 20, 32 or 64 bytes.
    static std::vector<unsigned char> computeHash(const std::string& data, HashAlgo algo);

    // AES-128/192/256-ECB chosen by the key length (16, 24 or 32 bytes), no IV. Encrypting appends
    // PKCS#7 padding (1..16 bytes); decrypting returns every decrypted byte, padding included, and
    // leaves its removal to the caller.
    static std::vector<unsigned char> cryptAES_ECB(const std::vector<unsigned char>& data,
                                                   const std::vector<unsigned char>& key, bool encrypt);

    static std::string base64Encode(const std::vector<unsigned char>& data);
    static std::string base64Encode(const char* data, std::size_t n);

    // Decodes Base64 text. ASCII white space (wrapped lines) is skipped; padding may only end the
    // text; missing padding is accepted and left-over bits that make no whole byte are dropped.
    // Any other byte outside the alphabet, or alphabet text after padding, makes the whole decode
    // fail: the result is empty and *ok is set to false (true on success).
    static std::vector<unsigned char> base64Decode(const std::string& text, bool* ok = nullptr);
    static std::vector<unsigned char> base64Decode(const char* text, std::size_t n, bool* ok = nullptr);

    // Two lower-case hexadecimal digits per byte, high half first.
    static std::string hexEncode(const std::vector<unsigned char>& data);
};
