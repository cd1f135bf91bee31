#!/usr/bin/python3
"""Computes session_vector.txt with the Debian `cryptography` package, an
implementation independent of the one under test. Run once by hand; the
output is checked in and the test reads it as data.

    /usr/bin/python3 make_session_vector.py > session_vector.txt
"""
import hashlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import (
    X25519PrivateKey, X25519PublicKey)
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

TRANSCRIPT_LABEL = b"ov-e2e-handshake-transcript-1"
SESSION_INFO_LABEL = b"ov-e2e-session-key"
assert len(TRANSCRIPT_LABEL) == 29 and len(SESSION_INFO_LABEL) == 18

# Unclamped secrets: the low bits of byte 0 and the top bit of byte 31 are set
# so that a side which forgot to clamp would disagree.
HOST_SECRET = bytes.fromhex(
    "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")
VIEWER_SECRET = bytes.fromhex(
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92cc2")
SUBKEY_LABEL = b"ov-test-subkey"
PLAINTEXTS = [b"", b"hello viewer", bytes(range(256)) * 3]


def raw_public(private):
    return private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def hkdf(salt, ikm, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt,
                info=info).derive(ikm)


host = X25519PrivateKey.from_private_bytes(HOST_SECRET)
viewer = X25519PrivateKey.from_private_bytes(VIEWER_SECRET)
host_pub, viewer_pub = raw_public(host), raw_public(viewer)
shared = host.exchange(X25519PublicKey.from_public_bytes(viewer_pub))
assert shared == viewer.exchange(X25519PublicKey.from_public_bytes(host_pub))

transcript = (TRANSCRIPT_LABEL + b"\x00" + (4).to_bytes(4, "big") +
              viewer_pub + host_pub)
assert len(transcript) == 98
th = hashlib.sha256(transcript).digest()
okm = hkdf(th, shared, SESSION_INFO_LABEL, 64)
v2h, h2v = okm[:32], okm[32:]
h2v_sub = hkdf(bytes(32), h2v, SUBKEY_LABEL, 32)

print("# X25519 + HKDF-SHA256 session schedule; AES-256-GCM records with the")
print("# nonce 00000000 || counter (u64 big-endian), no associated data.")
print("host_secret", HOST_SECRET.hex())
print("viewer_secret", VIEWER_SECRET.hex())
print("host_public", host_pub.hex())
print("viewer_public", viewer_pub.hex())
print("transcript_hash", th.hex())
print("v2h", v2h.hex())
print("h2v", h2v.hex())
print("subkey_label", SUBKEY_LABEL.hex())
print("h2v_subkey", h2v_sub.hex())
aead = AESGCM(h2v_sub)
for counter, pt in enumerate(PLAINTEXTS):
    nonce = bytes(4) + counter.to_bytes(8, "big")
    ct_tag = aead.encrypt(nonce, pt, None)
    record = ct_tag[-16:] + ct_tag[:-16]  # tag first on the wire
    print(f"plaintext_{counter}", pt.hex() if pt else "-")
    print(f"record_{counter}", record.hex())
