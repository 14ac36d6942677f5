#!/usr/bin/python3
"""Writes the reference table files next to this script, from the file format alone.

The table writer's tests compare its output with these files byte for byte, and the reader's fuzz
target starts from them. Run again only when the format changes on purpose.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
MASK = (1 << 64) - 1
BASIS = 0x14650FB0739D0383
PRIME = 0x100000001B3


def value_bytes(n, seed):
    return bytes(((i * 31 + seed) & 0xFF) for i in range(n))


def bloom_bits(keys, nbytes, probes=6):
    bits = bytearray(nbytes)
    m = nbytes * 8
    for key in keys:
        h1, h2 = BASIS, PRIME
        for b in key:
            h1 = ((h1 ^ b) * PRIME) & MASK
            h2 = ((h2 ^ b) * PRIME) & MASK
        for _ in range(probes):
            bit = h1 % m
            bits[bit // 8] |= 1 << (bit % 8)
            h1 = (h1 + h2) & MASK
    return bytes(bits)


def table(kind, min_seq, max_seq, count, index_name, records):
    """records: (key, sequence, flags, value) in file order."""
    out = bytearray(b"TQDBSST1")
    out += struct.pack("<IIQQQII", 1, kind, min_seq, max_seq, count, len(index_name), 65536)
    out += index_name
    blocks, block, first = [], b"", None
    for key, seq, flags, value in records:
        rec = struct.pack("<I", len(key)) + key + struct.pack("<QII", seq, flags, len(value)) + value
        if block and len(block) + len(rec) > 65536:
            blocks.append((first, block))
            block = b""
        if not block:
            first = key
        block += rec
    blocks.append((first, block))
    index = []
    for first, payload in blocks:
        frame = struct.pack("<II", len(payload), zlib.crc32(payload)) + payload
        index.append((first, len(out), len(frame)))
        out += frame
    index_offset = len(out)
    out += struct.pack("<I", len(index))
    for first, offset, length in index:
        out += struct.pack("<I", len(first)) + first + struct.pack("<QI", offset, length)
    bloom_offset = len(out)
    nbytes = (max(10 * len(records), 256) + 7) // 8
    out += struct.pack("<II", 6, nbytes) + bloom_bits([r[0] for r in records], nbytes)
    out += b"TQDBFTR1" + struct.pack("<QQQQI", index_offset, bloom_offset, max_seq, count, kind)
    return bytes(out)


def main():
    # In a 256-bit filter "abc" sets bits 253, 138, 23, 164, 49, 190 and the empty key 131, 54, 233,
    # 156, 79, 2.
    for key, expected in ((b"abc", {253, 138, 23, 164, 49, 190}), (b"", {131, 54, 233, 156, 79, 2})):
        bits = bloom_bits([key], 32)
        assert {i for i in range(256) if bits[i // 8] >> (i % 8) & 1} == expected

    tables = {
        "one_record.sst": table(1, 1, 1, 1, b"", [(b"k", 1, 0, b"")]),
        "secondary.sst": table(2, 3, 9, 3, b"by-email",
                               [(b"ann@example.org", 3, 0, b""), (b"bob@example.org", 9, 1, b""),
                                (b"cy@example.org", 5, 0, b"")]),
        # Records are 20 bytes plus key and value once encoded.
        "two_blocks_40000.sst": table(1, 10, 11, 2, b"",
                                      [(b"a", 10, 0, value_bytes(39979, 1)), (b"b", 11, 0, value_bytes(39979, 2))]),
        "one_block_65536.sst": table(1, 20, 21, 2, b"",
                                     [(b"a", 20, 0, value_bytes(29979, 3)), (b"b", 21, 2, value_bytes(35515, 4))]),
        "one_record_70000.sst": table(1, 30, 30, 1, b"", [(b"big", 30, 0, value_bytes(69977, 5))]),
    }
    assert len(tables["one_record.sst"]) == 182
    for name, data in tables.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
