#!/usr/bin/python3
"""An independent model of the Mesh V2 session handshake, packet sealing and binary frames.

Written from the protocol's description, not from the C++ code, with Debian's python3-cryptography
(run it with /usr/bin/python3). Tests and stand-in peers use it two ways:

- imported: `Initiator`, `Responder`, `NoiseState`, the frame and packet functions;
- as a child process speaking JSON lines (`meshv2_model.py serve`): one request object per line on
  standard input, one answer object per line on standard output (see `serve`).

The handshake is the modified XX of the mesh: public keys enter the transcript as the bytes of their
Base64 text, nothing is mixed after the first message's ephemeral key, messages 2 and 3 carry an
empty payload, and the static key learnt must equal the one published for the peer (as text).
"""

import base64
import hashlib
import hmac
import json
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

PROTOCOL_NAME = b"Noise_XX_25519_ChaChaPoly_SHA256"
BLANKS = " \t\n\r"
ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
AUTH_FAILED = "ChaCha20-Poly1305 authentication failed"
SHORT_CIPHERTEXT = "Invalid ChaCha20-Poly1305 ciphertext"


class HandshakeError(Exception):
    """A step of the handshake refused what it received; the text says why."""


# ---- encodings ---------------------------------------------------------------------------------

def b64encode(data):
    return base64.b64encode(bytes(data)).decode("ascii")


def lenient_b64decode(text):
    """Standard Base64 from the start up to the first character outside the alphabet ("=" too);
    left-over bits are dropped. Never fails."""
    out = bytearray()
    acc = 0
    bits = 0
    for ch in text:
        value = ALPHABET.find(ch) if len(ch) == 1 else -1
        if value < 0:
            break
        acc = (acc << 6) | value
        bits += 6
        if bits >= 8:
            bits -= 8
            out.append((acc >> bits) & 0xFF)
            acc &= (1 << bits) - 1
    return bytes(out)


def key_text_bytes(text):
    """What enters the transcript for a public key: its Base64 text, trimmed, as bytes."""
    return text.strip(BLANKS).encode("latin-1")


def private_key(text):
    return X25519PrivateKey.from_private_bytes(lenient_b64decode(text.strip(BLANKS)))


def public_key_text(private_text):
    raw = private_key(private_text).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return b64encode(raw)


def generate_private_key_text():
    raw = X25519PrivateKey.generate().private_bytes(
        serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
    return b64encode(raw)


def dh(private_text, public_text):
    peer = X25519PublicKey.from_public_bytes(lenient_b64decode(public_text.strip(BLANKS)))
    return private_key(private_text).exchange(peer)


# ---- primitives --------------------------------------------------------------------------------

def sha256(data):
    return hashlib.sha256(data).digest()


def hkdf2(chaining_key, key_material):
    """RFC 5869 extract and expand with SHA-256 and an empty info, 64 bytes cut in two."""
    prk = hmac.new(chaining_key, key_material, hashlib.sha256).digest()
    t1 = hmac.new(prk, b"\x01", hashlib.sha256).digest()
    t2 = hmac.new(prk, t1 + b"\x02", hashlib.sha256).digest()
    return t1, t2


def noise_nonce(n):
    return b"\x00\x00\x00\x00" + struct.pack("<Q", n)


def sequence_nonce(sequence):
    return b"\x00\x00\x00\x00" + struct.pack(">Q", sequence)


def aead_open(key, nonce, aad, data):
    if len(data) < 16:
        raise HandshakeError(SHORT_CIPHERTEXT)
    try:
        return ChaCha20Poly1305(key).decrypt(nonce, data, aad)
    except InvalidTag:
        raise HandshakeError(AUTH_FAILED) from None


def seal_packet(key, sequence, aad, plaintext):
    return ChaCha20Poly1305(key).encrypt(sequence_nonce(sequence), plaintext, aad)


def open_packet(key, sequence, aad, ciphertext):
    return aead_open(key, sequence_nonce(sequence), aad, ciphertext)


class NoiseState:
    """The symmetric state: chaining key, handshake hash, cipher key and message counter."""

    def __init__(self, prologue):
        name = PROTOCOL_NAME
        self.h = name.ljust(32, b"\x00") if len(name) <= 32 else sha256(name)
        self.ck = self.h
        self.k = None
        self.n = 0
        self.mix_hash(prologue)

    def mix_hash(self, data):
        self.h = sha256(self.h + data)

    def mix_key(self, key_material):
        if not key_material:
            raise HandshakeError("Invalid Noise mix key input")
        self.ck, self.k = hkdf2(self.ck, key_material)
        self.n = 0

    def encrypt_and_hash(self, plaintext):
        if self.k is None:
            out = plaintext
        else:
            out = ChaCha20Poly1305(self.k).encrypt(noise_nonce(self.n), plaintext, self.h)
            self.n += 1
        self.mix_hash(out)
        return out

    def decrypt_and_hash(self, ciphertext):
        if self.k is None:
            out = ciphertext
        else:
            out = aead_open(self.k, noise_nonce(self.n), self.h, ciphertext)
            self.n += 1
        self.mix_hash(ciphertext)
        return out

    def split(self, initiator):
        k1, k2 = hkdf2(self.ck, b"")
        return (k1, k2) if initiator else (k2, k1)


def prologue(session_id, initiator_id, responder_id, initiator_version, responder_version):
    text = "mesh-v2|noise-xx|2|%s|%s|%s|%d|%d" % (
        session_id.strip(BLANKS), initiator_id.strip(BLANKS), responder_id.strip(BLANKS),
        initiator_version, responder_version)
    return text.encode("latin-1")


# ---- the two roles -----------------------------------------------------------------------------

def _message(action, source, target, session_id, key_version, **fields):
    message = {"type": "mesh-v2", "action": action, "sourceClientId": source, "targetClientId": target,
               "sessionId": session_id}
    message.update({k: v for k, v in fields.items() if v})
    if key_version >= 1:
        message["keyVersion"] = key_version
    return message


def _field(message, key):
    value = message.get(key, "")
    return value.strip(BLANKS) if isinstance(value, str) else str(value)


class _Role:
    def __init__(self, session_id, local_id, peer_id, local_key_version, static_private_key,
                 peer_static_public_key, static_public_key=None, ephemeral_private_key=None, payload=b""):
        self.session_id = session_id
        self.local_id = local_id
        self.peer_id = peer_id
        self.local_key_version = local_key_version
        self.static_private = static_private_key
        self.static_public = static_public_key or public_key_text(static_private_key)
        self.peer_static_public = peer_static_public_key
        self.ephemeral_private = ephemeral_private_key or generate_private_key_text()
        self.ephemeral_public = public_key_text(self.ephemeral_private)
        self.payload = payload
        self.state = None
        self.send_key = None
        self.receive_key = None

    def _read_static(self, message):
        ciphertext = lenient_b64decode(_field(message, "staticKeyCiphertext"))
        learnt = self.state.decrypt_and_hash(ciphertext).decode("latin-1")
        if learnt.strip(BLANKS) != self.peer_static_public.strip(BLANKS):
            raise HandshakeError("static-key-mismatch")

    def _read_payload(self, message):
        payload = self.state.decrypt_and_hash(lenient_b64decode(_field(message, "payloadCiphertext")))
        if payload:
            raise HandshakeError("non-empty-payload")


class Initiator(_Role):
    """Sends session-open (or session-rekey), answers session-ack with session-finalize."""

    def __init__(self, *args, peer_key_version=1, action="session-open", **kwargs):
        super().__init__(*args, **kwargs)
        self.peer_key_version = peer_key_version
        self.action = action

    def open(self):
        return _message(self.action, self.local_id, self.peer_id, self.session_id, self.local_key_version,
                        ephemeralPubKey=self.ephemeral_public)

    def on_ack(self, message):
        self.state = s = NoiseState(prologue(self.session_id, self.local_id, self.peer_id,
                                             self.local_key_version, self.peer_key_version))
        peer_ephemeral = _field(message, "ephemeralPubKey")
        s.mix_hash(key_text_bytes(self.ephemeral_public))
        s.mix_hash(key_text_bytes(peer_ephemeral))
        s.mix_key(dh(self.ephemeral_private, peer_ephemeral))
        self._read_static(message)
        s.mix_key(dh(self.ephemeral_private, self.peer_static_public))
        self._read_payload(message)
        static_ciphertext = s.encrypt_and_hash(key_text_bytes(self.static_public))
        s.mix_key(dh(self.static_private, peer_ephemeral))
        payload_ciphertext = s.encrypt_and_hash(self.payload)
        self.send_key, self.receive_key = s.split(True)
        return _message("session-finalize", self.local_id, self.peer_id, self.session_id, self.local_key_version,
                        staticKeyCiphertext=b64encode(static_ciphertext),
                        payloadCiphertext=b64encode(payload_ciphertext))


class Responder(_Role):
    """Answers session-open (or session-rekey) with session-ack, then takes session-finalize."""

    def on_open(self, message):
        peer_version = message.get("keyVersion", 0)
        peer_version = peer_version if isinstance(peer_version, int) and not isinstance(peer_version, bool) else 0
        self.peer_ephemeral = _field(message, "ephemeralPubKey")
        self.state = s = NoiseState(prologue(self.session_id, self.peer_id, self.local_id,
                                             peer_version, self.local_key_version))
        s.mix_hash(key_text_bytes(self.peer_ephemeral))
        s.mix_hash(key_text_bytes(self.ephemeral_public))
        s.mix_key(dh(self.ephemeral_private, self.peer_ephemeral))
        static_ciphertext = s.encrypt_and_hash(key_text_bytes(self.static_public))
        s.mix_key(dh(self.static_private, self.peer_ephemeral))
        payload_ciphertext = s.encrypt_and_hash(self.payload)
        return _message("session-ack", self.local_id, self.peer_id, self.session_id, self.local_key_version,
                        ephemeralPubKey=self.ephemeral_public,
                        staticKeyCiphertext=b64encode(static_ciphertext),
                        payloadCiphertext=b64encode(payload_ciphertext))

    def on_finalize(self, message):
        self._read_static(message)
        self.state.mix_key(dh(self.ephemeral_private, self.peer_static_public))
        self._read_payload(message)
        self.send_key, self.receive_key = self.state.split(False)


# ---- binary frames -----------------------------------------------------------------------------

def frame_header(source, target, session_id, sequence, ciphertext_length):
    ids = [x.strip(BLANKS).encode("latin-1") for x in (source, target, session_id)]
    return (b"OM2D" + bytes([2]) + struct.pack(">HHHQI", len(ids[0]), len(ids[1]), len(ids[2]), sequence,
                                               ciphertext_length) + b"".join(ids))


def encode_data_frame(source, target, session_id, sequence, ciphertext):
    return frame_header(source, target, session_id, sequence, len(ciphertext)) + ciphertext


def decode_data_frame(data):
    """(source, target, session id, sequence, ciphertext, header bytes), or None when the layout
    does not fit."""
    if len(data) < 23 or data[:4] != b"OM2D" or data[4] != 2:
        return None
    l1, l2, l3, sequence, lc = struct.unpack(">HHHQI", data[5:23])
    end = 23 + l1 + l2 + l3
    if end + lc > len(data):
        return None
    ids = [data[23:23 + l1], data[23 + l1:23 + l1 + l2], data[23 + l1 + l2:end]]
    return (ids[0].decode("latin-1"), ids[1].decode("latin-1"), ids[2].decode("latin-1"), sequence,
            data[end:end + lc], data[:end])


def encode_udp_bind(client_id, token):
    a = client_id.strip(BLANKS).encode("latin-1")
    b = token.strip(BLANKS).encode("latin-1")
    return b"OM2U" + struct.pack(">HH", len(a), len(b)) + a + b


def decode_udp_bind(data):
    if len(data) < 8 or data[:4] != b"OM2U":
        return None
    l1, l2 = struct.unpack(">HH", data[4:8])
    if 8 + l1 + l2 > len(data):
        return None
    return data[8:8 + l1].decode("latin-1"), data[8 + l1:8 + l1 + l2].decode("latin-1")


# ---- JSON lines ---------------------------------------------------------------------------------

def _role_from(request):
    common = dict(
        session_id=request["sessionId"], local_id=request["localId"], peer_id=request["peerId"],
        local_key_version=request.get("localKeyVersion", 1),
        static_private_key=request["staticPrivateKey"],
        peer_static_public_key=request["peerStaticPublicKey"],
        static_public_key=request.get("staticPublicKey"),
        ephemeral_private_key=request.get("ephemeralPrivateKey"),
        payload=bytes.fromhex(request.get("payloadHex", "")))
    if request["cmd"] == "initiator":
        return Initiator(peer_key_version=request.get("peerKeyVersion", 1),
                         action=request.get("action", "session-open"), **common)
    return Responder(**common)


def _keys(role):
    return {"sendKey": role.send_key.hex(), "receiveKey": role.receive_key.hex()}


def handle(request, session):
    """One request; `session` holds the role between requests. Returns the answer object."""
    cmd = request.get("cmd")
    if cmd in ("initiator", "responder"):
        role = session["role"] = _role_from(request)
        answer = {"ok": True, "ephemeralPubKey": role.ephemeral_public, "staticPubKey": role.static_public}
        if cmd == "initiator":
            answer["message"] = role.open()
        return answer
    role = session.get("role")
    if cmd == "receive":
        message = request["message"]
        action = _field(message, "action").lower()
        if isinstance(role, Initiator) and action == "session-ack":
            answer = {"ok": True, "message": role.on_ack(message)}
            answer.update(_keys(role))
            return answer
        if isinstance(role, Responder) and action in ("session-open", "session-rekey"):
            return {"ok": True, "message": role.on_open(message)}
        if isinstance(role, Responder) and action == "session-finalize":
            role.on_finalize(message)
            answer = {"ok": True}
            answer.update(_keys(role))
            return answer
        return {"ok": False, "error": "unexpected " + action}
    if cmd == "seal":
        data = seal_packet(role.send_key, request["sequence"], bytes.fromhex(request.get("aad", "")),
                           bytes.fromhex(request["plaintext"]))
        return {"ok": True, "ciphertext": data.hex()}
    if cmd == "open":
        data = open_packet(role.receive_key, request["sequence"], bytes.fromhex(request.get("aad", "")),
                           bytes.fromhex(request["ciphertext"]))
        return {"ok": True, "plaintext": data.hex()}
    return {"ok": False, "error": "unknown command"}


def serve(stdin=sys.stdin, stdout=sys.stdout):
    """Answers one line per request line until "quit" or the end of input. Requests:
    {"cmd": "initiator" | "responder", "sessionId", "localId", "peerId", "localKeyVersion",
     "peerKeyVersion" (initiator), "staticPrivateKey", "peerStaticPublicKey", optional "staticPublicKey"
     (the text as published), "ephemeralPrivateKey", "payloadHex", "action" (initiator)}
     -> {"ok", "ephemeralPubKey", "staticPubKey", "message" (the initiator's first message)};
    {"cmd": "receive", "message": {...}} -> {"ok", "message"?, "sendKey"?, "receiveKey"?} or
     {"ok": false, "error"};
    {"cmd": "seal" | "open", "sequence", "aad", "plaintext" | "ciphertext"} (hex) with the split keys;
    {"cmd": "quit"}."""
    session = {}
    for line in stdin:
        line = line.strip()
        if not line:
            continue
        request = json.loads(line)
        if request.get("cmd") == "quit":
            break
        try:
            answer = handle(request, session)
        except HandshakeError as e:
            answer = {"ok": False, "error": str(e)}
        except (ValueError, KeyError, TypeError) as e:
            answer = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        stdout.write(json.dumps(answer, sort_keys=True) + "\n")
        stdout.flush()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "serve":
        serve()
    else:
        sys.stderr.write("usage: meshv2_model.py serve\n")
        sys.exit(2)
