#pragma once

#include "core/types/tqbytearray.h"
#include "core/types/tqstring.h"

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

// The building blocks of OrvexMeshCrypto, shared by its key, packet and handshake operations and
// reached by the tests with published vectors; not for other callers. Each reports failure through its
// result with the reason in `error` when given, and never throws on bad input.
namespace orvexmeshcrypto_detail {

// Standard Base64 read from the start of the text up to the first byte outside the alphabet ("="
// and blanks included); bits that make no whole byte are dropped. Never fails on content.
bool decodeBase64_(const TqString& text, std::vector<unsigned char>& out, TqString* error);

// The first error the library queued on this thread ("OpenSSL error" when none); the queue is
// emptied so the next failure reports its own cause.
TqString opensslError_();

// 32-byte SHA-256 digest; empty on failure.
TqByteArray sha256Bytes_(const TqByteArray& data, TqString* error);
// SHA-256 over the pieces one after the other, into `digest`, without joining them first; false on a
// library failure.
bool sha256Pieces_(std::initializer_list<std::string_view> pieces, unsigned char (&digest)[32]);
// 32-byte HMAC-SHA-256; empty on failure.
TqByteArray hmacSha256_(const TqByteArray& key, const TqByteArray& data, TqString* error);
// HKDF-SHA-256 extract; an empty salt stands for 32 zero bytes. Empty on failure.
TqByteArray hkdfExtract_(const TqByteArray& salt, const TqByteArray& keyMaterial, TqString* error);
// HKDF-SHA-256 expand to `length` bytes (the mesh code always asks for 64; at most 255 blocks).
bool hkdfExpand_(const TqByteArray& prk, const TqByteArray& info, int length, TqByteArray& out, TqString* error);

// ChaCha20-Poly1305 (RFC 8439) under a 32-byte key and a 12-byte nonce: ciphertext followed by the
// 16-byte tag. Other lengths fail with "Invalid ChaCha20-Poly1305 key or nonce".
bool encryptChaCha20Poly1305_(const TqByteArray& key, const TqByteArray& nonce, const TqByteArray& associatedData,
                              const TqByteArray& plaintext, TqByteArray& out, TqString* error);
// Opens ciphertext ‖ tag: "ChaCha20-Poly1305 authentication failed" on a wrong tag, "Invalid
// ChaCha20-Poly1305 ciphertext" for a wrong key or nonce length or an input shorter than the tag.
bool decryptChaCha20Poly1305_(const TqByteArray& key, const TqByteArray& nonce, const TqByteArray& associatedData,
                              const TqByteArray& ciphertext, TqByteArray& out, TqString* error);

// Twelve-byte nonces: four zero bytes, then the number big-endian (packets) or little-endian (the
// handshake's message counter).
TqByteArray sequenceNonce_(std::uint64_t sequence);
TqByteArray noiseNonce_(std::uint64_t counter);

} // namespace orvexmeshcrypto_detail
