#!/usr/bin/python3
"""A stand-in issuer of Mesh V2 offline bundles, and an independent reader of them.

The control server signs, for every device of a hotspot, an offline bundle: the device's hotspot,
client id, overlay address and public mesh identity, the time span, the signer's key id and public
key, and an Ed25519 signature over the bundle's canonical text. This module plays that server for
tests and stand-in servers, written from the bundle's description, not from the C++ code, with
Debian's python3-cryptography (run it with /usr/bin/python3). Use it two ways:

- imported: `Issuer`, `make_identity`, `peer_object`, `canonical_payload`, `group_hash`,
  `bundle_hash`, `verify_signature`;
- as a child process speaking JSON lines (`meshv2_bundles.py serve`): one request object per line on
  standard input, one answer object per line on standard output (see `serve`).

A bundle here is a dict in the JSON form the devices exchange (the "offlineBundle" object): the
signed members, "signature" and "bundleHash".
"""

import base64
import hashlib
import json
import sys
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

BLANKS = " \t\n\r"
ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
RIGHTS = "mesh-v2-offline"
BUNDLE_PREFIX = "orvex-mesh-offline-bundle|1|"
GROUP_PREFIX = "orvex-mesh-offline-group|"


# ---- reading values as the devices do ---------------------------------------------------------------

def text_form(value):
    """The text of a JSON scalar: strings unchanged, booleans and null spelled out, integers in
    decimal, other numbers with six decimals; containers give an empty text."""
    if isinstance(value, str):
        return value
    if isinstance(value, bool):
        return "true" if value else "false"
    if value is None:
        return "null"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return "%f" % value
    return ""


def text_member(obj, key):
    return text_form(obj[key]).strip(BLANKS) if key in obj else ""


def number_member(obj, key, bits=32, missing=0):
    """Integers keep their low bits (as a signed number), booleans are 1 or 0, other numbers are cut
    toward zero; strings, null and containers give 0."""
    if key not in obj:
        return missing
    value = obj[key]
    if isinstance(value, bool):
        return 1 if value else 0
    if isinstance(value, int):
        value &= (1 << bits) - 1
        return value - (1 << bits) if value >> (bits - 1) else value
    if isinstance(value, float):
        limit = 1 << (bits - 1)
        return max(-limit, min(limit - 1, int(value)))
    return 0


def transport_name(text):
    name = text.strip(BLANKS).lower()
    return name if name in ("auto", "wss", "udp") else ""


def transport_list(text):
    """"wss" and "udp" in the order they are first named, others dropped; "wss" when none is left."""
    names = []
    for item in text.split(","):
        name = transport_name(item)
        if name in ("wss", "udp") and name not in names:
            names.append(name)
    return ",".join(names) if names else "wss"


def read_identity(obj):
    """The public identity from the "e2ee..." members of an object, with the devices' defaults."""
    capable = obj.get("e2eeCapable")
    return {
        "capable": bool(capable) if isinstance(capable, (bool, int, float)) else False,
        "identityKey": text_member(obj, "e2eeIdentityPubKey"),
        "staticKey": text_member(obj, "e2eeStaticEncPubKey"),
        "fingerprint": text_member(obj, "e2eeFingerprint"),
        "verifiedAt": text_member(obj, "e2eeVerifiedAt"),
        "revokedAt": text_member(obj, "e2eeRevokedAt"),
        "preference": transport_name(text_form(obj["e2eeDataTransportPreference"]))
        if "e2eeDataTransportPreference" in obj else "auto",
        "transports": transport_list(text_form(obj["e2eeSupportedTransports"]))
        if "e2eeSupportedTransports" in obj else "wss",
        "keyVersion": number_member(obj, "e2eeKeyVersion"),
    }


# ---- canonical text and hashes ----------------------------------------------------------------------

def sized(text):
    """<byte length>:<bytes> of a text (UTF-8 bytes, or the bytes themselves)."""
    data = text if isinstance(text, bytes) else text.encode("utf-8", "surrogateescape")
    return str(len(data)).encode("ascii") + b":" + data


def canonical_payload(bundle):
    """The bytes the signature covers, from a bundle in its JSON form."""
    meshv2 = bundle.get("meshV2")
    identity = read_identity(meshv2 if isinstance(meshv2, dict) else bundle)
    rights = text_member(bundle, "rights") or RIGHTS
    items = [
        sized(text_member(bundle, "hotspot")),
        sized(text_member(bundle, "groupHash")),
        sized(text_member(bundle, "clientId")),
        sized(text_member(bundle, "reservedIp")),
        sized(text_member(bundle, "subnet")),
        sized(text_member(bundle, "gateway")),
        str(number_member(bundle, "prefix")).encode(),
        str(number_member(bundle, "mtu")).encode(),
        b"1" if identity["capable"] else b"0",
        sized(identity["identityKey"]),
        sized(identity["staticKey"]),
        sized(identity["fingerprint"]),
        sized(identity["verifiedAt"]),
        sized(identity["revokedAt"]),
        sized(identity["preference"]),
        sized(identity["transports"]),
        str(identity["keyVersion"]).encode(),
        sized(rights),
        str(number_member(bundle, "issuedAt", 64)).encode(),
        str(number_member(bundle, "expiresAt", 64)).encode(),
        str(number_member(bundle, "epoch")).encode(),
        sized(text_member(bundle, "signerKeyId")),
        sized(text_member(bundle, "signerPublicKey")),
    ]
    return BUNDLE_PREFIX.encode() + b"|".join(items)


def group_hash(hotspot, signer_public_key):
    hotspot = hotspot.strip(BLANKS)
    signer_public_key = signer_public_key.strip(BLANKS)
    if not hotspot or not signer_public_key:
        return ""
    return hashlib.sha256((GROUP_PREFIX + hotspot + "|" + signer_public_key).encode()).hexdigest()


def bundle_hash(bundle):
    signature = text_member(bundle, "signature")
    return hashlib.sha256(canonical_payload(bundle) + b"|" + signature.encode()).hexdigest()


def lenient_b64decode(text):
    """Standard Base64 from the start up to the first character outside the alphabet ("=" too)."""
    out = bytearray()
    acc = 0
    bits = 0
    for ch in text.strip(BLANKS):
        value = ALPHABET.find(ch)
        if value < 0:
            break
        acc = (acc << 6) | value
        bits += 6
        if bits >= 8:
            bits -= 8
            out.append((acc >> bits) & 0xFF)
            acc &= (1 << bits) - 1
    return bytes(out)


def verify_signature(public_key_b64, message, signature_b64):
    try:
        key = Ed25519PublicKey.from_public_bytes(lenient_b64decode(public_key_b64))
        key.verify(lenient_b64decode(signature_b64), message)
        return True
    except (InvalidSignature, ValueError):
        return False


def b64(data):
    return base64.b64encode(data).decode("ascii")


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def raw_private(key):
    return key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())


# ---- identities and bundles -------------------------------------------------------------------------

def make_identity(verified_at="2024-05-01T10:00:00Z", key_version=1, transports="wss,udp"):
    """A new device identity in its JSON form (the "meshV2" object), plus its private keys under
    "_identityPrivateKey" and "_staticPrivateKey" (not part of what devices publish)."""
    identity_key = Ed25519PrivateKey.generate()
    static_key = X25519PrivateKey.generate()
    identity_pub = b64(raw_public(identity_key))
    static_pub = b64(raw_public(static_key))
    return {
        "e2eeCapable": True,
        "e2eeIdentityPubKey": identity_pub,
        "e2eeStaticEncPubKey": static_pub,
        "e2eeFingerprint": hashlib.sha256((identity_pub + "|" + static_pub).encode()).hexdigest(),
        "e2eeVerifiedAt": verified_at,
        "e2eeRevokedAt": "",
        "e2eeDataTransportPreference": "auto",
        "e2eeSupportedTransports": transports,
        "e2eeKeyVersion": key_version,
        "_identityPrivateKey": b64(raw_private(identity_key)),
        "_staticPrivateKey": b64(raw_private(static_key)),
    }


def public_identity(identity):
    return {k: v for k, v in identity.items() if not k.startswith("_")}


class Issuer:
    """One signing key of the server, with its key id."""

    def __init__(self, private_key_b64=None, key_id="offline-signer-1"):
        if private_key_b64:
            self.key = Ed25519PrivateKey.from_private_bytes(lenient_b64decode(private_key_b64))
        else:
            self.key = Ed25519PrivateKey.generate()
        self.key_id = key_id

    @property
    def public_key(self):
        return b64(raw_public(self.key))

    @property
    def private_key(self):
        return b64(raw_private(self.key))

    def sign(self, message):
        return b64(self.key.sign(message))

    def issue(self, hotspot, client_id, reserved_ip, identity, subnet="10.6.7.0", gateway="10.6.7.1",
              prefix=24, mtu=1320, issued_at=None, expires_at=None, epoch=1, rights=RIGHTS, overrides=None):
        """A signed bundle. `overrides` (a dict) replace members before signing (a member set to None
        is left out), so a test can sign a bundle that is wrong on purpose."""
        now = int(time.time())
        bundle = {
            "version": 1,
            "hotspot": hotspot,
            "groupHash": group_hash(hotspot, self.public_key),
            "clientId": client_id,
            "reservedIp": reserved_ip,
            "subnet": subnet,
            "gateway": gateway,
            "prefix": prefix,
            "mtu": mtu,
            "meshV2": public_identity(identity),
            "rights": rights,
            "issuedAt": now - 60 if issued_at is None else issued_at,
            "expiresAt": now + 86400 if expires_at is None else expires_at,
            "epoch": epoch,
            "signerKeyId": self.key_id,
            "signerPublicKey": self.public_key,
        }
        for key, value in (overrides or {}).items():
            if value is None:
                bundle.pop(key, None)
            else:
                bundle[key] = value
        bundle["signature"] = self.sign(canonical_payload(bundle))
        bundle["bundleHash"] = bundle_hash(bundle)
        return bundle


def peer_object(bundle):
    """A peer list element as devices keep it: the bundle's device, address and identity, and the
    bundle itself."""
    return {
        "clientId": bundle["clientId"],
        "reservedIp": bundle["reservedIp"],
        "currentIp": bundle["reservedIp"],
        "meshV2": bundle.get("meshV2", {}),
        "offlineBundle": bundle,
    }


# ---- JSON-lines service -----------------------------------------------------------------------------

def handle(request, issuers):
    cmd = request.get("cmd")
    if cmd == "issuer":
        issuer = Issuer(request.get("privateKey"), request.get("keyId", "offline-signer-1"))
        issuers[request.get("name", "default")] = issuer
        return {"ok": True, "publicKey": issuer.public_key, "privateKey": issuer.private_key,
                "keyId": issuer.key_id}
    if cmd == "identity":
        identity = make_identity(request.get("verifiedAt", "2024-05-01T10:00:00Z"),
                                 request.get("keyVersion", 1), request.get("transports", "wss,udp"))
        return {"ok": True, "identity": public_identity(identity),
                "identityPrivateKey": identity["_identityPrivateKey"],
                "staticPrivateKey": identity["_staticPrivateKey"]}
    if cmd == "issue":
        issuer = issuers[request.get("issuer", "default")]
        args = dict(request.get("fields", {}))
        overrides = dict(request.get("overrides", {}))
        bundle = issuer.issue(request["hotspot"], request["clientId"], request["reservedIp"],
                              request["identity"], overrides=overrides, **args)
        return {"ok": True, "bundle": bundle, "peer": peer_object(bundle)}
    if cmd == "canonical":
        return {"ok": True, "canonical": canonical_payload(request["bundle"]).decode("utf-8", "surrogateescape")}
    if cmd == "verify":
        bundle = request["bundle"]
        key = request.get("publicKey", text_member(bundle, "signerPublicKey"))
        return {"ok": verify_signature(key, canonical_payload(bundle), text_member(bundle, "signature")),
                "bundleHash": bundle_hash(bundle),
                "groupHash": group_hash(text_member(bundle, "hotspot"), text_member(bundle, "signerPublicKey"))}
    return {"ok": False, "error": "unknown command"}


def serve(stdin=sys.stdin, stdout=sys.stdout):
    """Answers one line per request line until "quit" or the end of input. Requests:
    {"cmd": "issuer", "name"?, "privateKey"?, "keyId"?} -> {"ok", "publicKey", "privateKey", "keyId"};
    {"cmd": "identity", "verifiedAt"?, "keyVersion"?, "transports"?} -> {"ok", "identity",
     "identityPrivateKey", "staticPrivateKey"};
    {"cmd": "issue", "issuer"?, "hotspot", "clientId", "reservedIp", "identity", "fields"? (subnet,
     gateway, prefix, mtu, issued_at, expires_at, epoch, rights), "overrides"? (members replaced
     before signing; null removes one)} -> {"ok", "bundle", "peer"};
    {"cmd": "canonical", "bundle"} -> {"ok", "canonical"};
    {"cmd": "verify", "bundle", "publicKey"?} -> {"ok": signature verifies, "bundleHash", "groupHash"};
    {"cmd": "quit"}."""
    issuers = {}
    for line in stdin:
        line = line.strip()
        if not line:
            continue
        request = json.loads(line)
        if request.get("cmd") == "quit":
            break
        try:
            answer = handle(request, issuers)
        except (KeyError, TypeError, ValueError) as e:
            answer = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        stdout.write(json.dumps(answer) + "\n")
        stdout.flush()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "serve":
        serve()
    else:
        sys.stderr.write("usage: meshv2_bundles.py serve\n")
        sys.exit(2)
