// Text encryption of TqString, kept apart from the text operations because it needs libcrypto.
#include "core/types/tqstring.h"

#include "core/base/tqdebug.h"
#include "core/types/tqcrypto.h"

#include <exception>
#include <stdexcept>
#include <vector>

namespace {

// A key text of exactly 32 bytes is used as the AES-256 key as it is; any other length is hashed
// with SHA-256, so every key text yields 32 key bytes.
std::vector<unsigned char> aesKeyFromText_(const TqString& key) {
    if (key.size() == 32)
        return std::vector<unsigned char>(key.begin(), key.end());
    return TqCrypto::computeHash(key.toStdString(), TqCrypto::Sha256);
}

} // namespace

TqString TqString::encryptAES(const TqString& key) const {
    // Exceptions from key derivation, encryption or encoding are caught below, logged as critical
    // and turned into an empty string.
    try {
        const std::vector<unsigned char> aesKey = aesKeyFromText_(key);
        const std::vector<unsigned char> plain(s_.begin(), s_.end());
        return TqString(TqCrypto::base64Encode(TqCrypto::cryptAES_ECB(plain, aesKey, true)));
    } catch (const std::exception& e) {
        TQ_LOG_AT(TqDebugLevel::Critical, "tq.core.types.tqstring") << "Encryption error: " << e.what();
    }
    return TqString();
}

TqString TqString::decryptAES(const TqString& key) {
    try {
        const std::vector<unsigned char> aesKey = aesKeyFromText_(key);
        bool isBase64 = false;
        // base64Decode reports through the flag whether the text was valid Base64; invalid text is
        // rejected before decryption.
        const std::vector<unsigned char> cipher = TqCrypto::base64Decode(s_, &isBase64);
        if (!isBase64)
            throw std::invalid_argument("Invalid data: not Base64.");
        std::vector<unsigned char> plain = TqCrypto::cryptAES_ECB(cipher, aesKey, false);
        if (plain.empty())
            throw std::invalid_argument("Invalid data: empty.");
        // Without valid PKCS#7 padding the key (or the data) is wrong: meaningless bytes must not
        // pass as a decrypted text.
        const unsigned pad = plain.back();
        // The last byte gives the padding length, which must be 1 to 16 and not exceed the data;
        // the loop starts at size() - pad only when that holds, so it stays in range. For example,
        // a tail of four bytes each equal to 4 is accepted.
        bool padOk = pad >= 1 && pad <= 16 && pad <= plain.size();
        for (std::size_t i = plain.size() - (padOk ? pad : 0); padOk && i < plain.size(); ++i)
            padOk = plain[i] == pad;
        if (!padOk)
            throw std::invalid_argument("Invalid data: bad padding.");
        // Only the padding is cut off, and the length-taking constructor keeps any zero bytes in
        // the text.
        plain.resize(plain.size() - pad);
        return TqString(reinterpret_cast<const char*>(plain.data()), plain.size());
    } catch (const std::exception& e) {
        TQ_LOG_AT(TqDebugLevel::Critical, "tq.core.types.tqstring") << "Decryption error: " << e.what();
    }
    return TqString();
}
