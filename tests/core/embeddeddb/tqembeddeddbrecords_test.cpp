/*
 * Checks the primary-record payload codec and its helpers: little-endian integer appenders and
 * readers, the exact bytes the encoder writes, round trips through decodePrimaryPayload_,
 * rejection of truncated or inconsistent payloads, forms the decoder accepts but the encoder never
 * writes, and a reencoder that must agree with decode-then-encode. A payload is a storage byte, a
 * u32 section length, a secondary-key section, then either a u32-length inline value or a 28-byte
 * blob reference. The section is a u32 index count, then for each index a length-prefixed name, a
 * u32 key count and length-prefixed keys. Blob file naming and the two table-meta orderings are
 * checked alongside.
 */
#include "core/embeddeddb/tqembeddeddbrecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace tqEmbeddedDbDetail;

namespace {

TqByteArray bytes(const std::string& s) {
    return TqByteArray(s);
}

// Hex strings make failures readable and let the layout tests compare against hex literals split
// field by field.
std::string hex(const TqByteArray& b) {
    return b.toHex().toStdString();
}

// A default PrimaryRecord_ encodes as inline (storage byte 00 in PayloadLayout), so only the value
// needs setting.
PrimaryRecord_ inlineRecord(const std::string& value) {
    PrimaryRecord_ r;
    r.value = bytes(value);
    return r;
}

// Sets both valueInline false and hasBlobRef true, the pair the decoder reports for a blob
// payload; blobReserved keeps its default.
PrimaryRecord_ blobRecord(uint64_t id, uint64_t offset, uint32_t length, uint32_t crc) {
    PrimaryRecord_ r;
    r.valueInline = false;
    r.hasBlobRef = true;
    r.blobFileId = id;
    r.blobOffset = offset;
    r.blobLength = length;
    r.blobCrc32 = crc;
    return r;
}

// Returns false for any rejected payload; on success every member of out is replaced, as
// PayloadRoundTrips checks with a pre-filled record.
bool decode(const TqByteArray& payload, PrimaryRecord_& out) {
    return decodePrimaryPayload_(payload.constData(), payload.size(), out);
}

} // namespace

// Low byte first: 0x01020304 is written 04 03 02 01, and readU64LE_ reads the u64 back from offset
// 4, right after the u32.
TEST(TqEmbeddedDbRecords, LittleEndianAppenders) {
    TqByteArray out;
    appendU32LE_(out, 0x01020304u);
    appendU64LE_(out, 0x1122334455667788ull);
    EXPECT_EQ(hex(out), "040302018877665544332211");
    EXPECT_EQ(readU32LE_(out.constData()), 0x01020304u);
    EXPECT_EQ(readU64LE_(out.constData() + 4), 0x1122334455667788ull);
}

// Payload bytes are written field by field.
// clang-format off
TEST(TqEmbeddedDbRecords, PayloadLayout) {
    // Starts non-empty to show the encoder replaces out rather than appending to it.
    TqByteArray out("stale");
    encodePrimaryPayload_(inlineRecord(""), out);
    // Empty inline record: storage 00, section length 4, a section holding only index count 0,
    // then value length 0.
    EXPECT_EQ(hex(out), "00" "04000000" "00000000" "00000000");

    // 1 storage byte + 4 section length + 4 empty section, then file id u64, offset u64, length
    // u32, CRC u32 and reserved u32: 1+4+4+8+8+4+4+4 = 37.
    encodePrimaryPayload_(blobRecord(7, 0x100, 5, 0xdeadbeef), out);
    EXPECT_EQ(out.size(), 37u);
    EXPECT_EQ(hex(out), "01" "04000000" "00000000" "0700000000000000" "0001000000000000" "05000000" "efbeadde"
                        "00000000");

    PrimaryRecord_ withKeys = inlineRecord("v");
    withKeys.secondaryKeys.insert("z", TqList<TqByteArray>{bytes("k1")});
    withKeys.secondaryKeys.insert("a", TqList<TqByteArray>{bytes("x"), bytes("")});
    // Section length 0x25 = 37: 4 for the count, 18 for index "a" (4+1 name, 4 count, 4+1 "x", 4+0
    // ""), 15 for "z" (4+1 name, 4 count, 4+2 "k1").
    encodePrimaryPayload_(withKeys, out);
    // Indexes in ascending name order, keys in list order.
    EXPECT_EQ(hex(out), "00" "25000000" "02000000"
                        "01000000" "61" "02000000" "01000000" "78" "00000000"
                        "01000000" "7a" "01000000" "02000000" "6b31"
                        "01000000" "76");
}

// clang-format on

TEST(TqEmbeddedDbRecords, PayloadRoundTrips) {
    // The embedded NUL shows values are length-counted, not terminated.
    PrimaryRecord_ keyed = inlineRecord(std::string("bin\0ary", 7));
    keyed.secondaryKeys.insert("by-name", TqList<TqByteArray>{bytes("alice"), bytes(std::string("\xff\x00", 2))});
    keyed.secondaryKeys.insert("empty-list", TqList<TqByteArray>{});
    // Offset 1<<40 needs the upper half of the u64 field, reserved 9 must survive decoding, and an
    // index named "" is accepted.
    PrimaryRecord_ blobKeyed = blobRecord(42, 1ull << 40, 300000, 0x12345678);
    blobKeyed.blobReserved = 9;
    blobKeyed.secondaryKeys.insert("", TqList<TqByteArray>{bytes("k")});

    // The 70000-byte value needs more than 16 bits in its length field.
    const PrimaryRecord_ cases[] = {inlineRecord(""), inlineRecord(std::string(70000, 'v')), keyed,
                                    blobRecord(1, 0, 0, 0), blobKeyed};
    for (const PrimaryRecord_& original : cases) {
        TqByteArray payload;
        encodePrimaryPayload_(original, payload);
        PrimaryRecord_ decoded = blobRecord(99, 99, 99, 99); // stale members must all be replaced
        decoded.value = bytes("stale");
        decoded.secondaryKeys.insert(TqString("stale"), TqList<TqByteArray>{});
        ASSERT_TRUE(decode(payload, decoded)) << hex(payload);
        // Whole-record equality, so a leftover "stale" value or index would fail here.
        EXPECT_EQ(decoded, original) << hex(payload);
    }
}

// clang-format off
TEST(TqEmbeddedDbRecords, MalformedPayloadsAreRejected) {
    struct Case {
        const char* what;
        std::string hexPayload;
    };
    // 56 hex digits are the 28-byte blob reference, so one byte extra or missing fails; counts of
    // 0xffffffff fail because the section runs out first.
    const Case cases[] = {
        {"empty", ""},
        {"section length 0", "00" "00000000" "00000000"},
        {"section longer than payload", "00" "05000000" "00000000" "00000000"},
        {"blob with a trailing byte", "01" "04000000" "00000000" + std::string(56, '0') + "00"},
        {"blob one byte short", "01" "04000000" "00000000" + std::string(54, '0')},
        {"inline value one byte short", "00" "04000000" "00000000" "03000000" "6162"},
        {"inline value one byte over", "00" "04000000" "00000000" "01000000" "6162"},
        {"inline without value length", "00" "04000000" "00000000" "0000"},
        {"huge index count", "00" "08000000" "ffffffff" "00000000" "00000000"},
        {"huge key count", "00" "11000000" "01000000" "01000000" "61" "ffffffff" "00000000" "00000000"},
        {"name past section", "00" "08000000" "01000000" "05000000" "00000000"},
    };
    for (const Case& c : cases) {
        bool ok = false;
        const TqByteArray payload = TqByteArray::fromHex(TqByteArray(c.hexPayload), &ok);
        // An empty hex string may report ok false, so only that case skips the check.
        ASSERT_TRUE(ok || c.hexPayload.empty()) << c.what;
        PrimaryRecord_ r;
        EXPECT_FALSE(decode(payload, r)) << c.what;
    }

    // Every strict prefix of a valid payload is rejected.
    PrimaryRecord_ keyed = inlineRecord("value");
    keyed.secondaryKeys.insert("ix", TqList<TqByteArray>{bytes("one"), bytes("two")});
    // Both the inline-with-index and blob forms, with every length from 0 up to one short of the
    // full payload.
    for (const PrimaryRecord_& record : {keyed, blobRecord(3, 4, 5, 6)}) {
        TqByteArray payload;
        encodePrimaryPayload_(record, payload);
        for (std::size_t n = 0; n < payload.size(); ++n) {
            PrimaryRecord_ r;
            EXPECT_FALSE(decodePrimaryPayload_(payload.constData(), n, r)) << n;
        }
    }
}

TEST(TqEmbeddedDbRecords, DecoderToleratesWhatTheEncoderNeverWrites) {
    bool ok = false;
    // Storage byte 2 reads as a blob reference.
    const TqByteArray two = TqByteArray::fromHex(
        "02" "04000000" "00000000" "0500000000000000" "0600000000000000" "07000000" "08000000" "09000000", &ok);
    PrimaryRecord_ r;
    // Storage byte 2 decodes as a blob reference; its fields follow in order: id 5, offset 6,
    // length 7, CRC 8, reserved 9.
    ASSERT_TRUE(decode(two, r));
    EXPECT_FALSE(r.valueInline);
    EXPECT_TRUE(r.hasBlobRef);
    EXPECT_EQ(r.blobFileId, 5u);
    EXPECT_EQ(r.blobReserved, 9u);

    // A repeated index name keeps the later list; section bytes after the last index are ignored.
    const TqByteArray repeated = TqByteArray::fromHex("00" "22000000" "02000000"
                                                      "01000000" "69" "01000000" "01000000" "61"
                                                      "01000000" "69" "01000000" "01000000" "62"
                                                      "eeee"
                                                      "00000000", &ok);
    // Section length 0x22 = 34: 4 for the count, two 14-byte entries for index "i", and 2 trailing
    // bytes "eeee"; the last four bytes are value length 0.
    ASSERT_TRUE(ok);
    // r still holds the blob from the previous decode, so valueInline turning true shows the
    // storage fields are reset.
    ASSERT_TRUE(decode(repeated, r));
    ASSERT_EQ(r.secondaryKeys.size(), 1u);
    EXPECT_EQ(r.secondaryKeys.value("i"), TqList<TqByteArray>{bytes("b")});
    EXPECT_TRUE(r.valueInline);

    // The section decoder advances past what it read, not to the end.
    const char* cursor = repeated.constData() + 5;
    // +5 skips the storage byte and the section length; end is 34 bytes on, the end of the
    // section.
    const char* end = cursor + 0x22;
    TqMap<TqString, TqList<TqByteArray>> keys;
    ASSERT_TRUE(decodeSecondaryKeys_(cursor, end, keys));
    // The two indexes take 32 bytes, so the cursor stops just before the 2 trailing bytes.
    EXPECT_EQ(end - cursor, 2);
}

// clang-format on

TEST(TqEmbeddedDbRecords, BlobFileNamesAndMetaOrders) {
    // Decimal file id with no padding, up to the largest uint64.
    EXPECT_EQ(blobFileName_(42), TqString("BLOB-42.dat"));
    EXPECT_EQ(blobFileName_(0), TqString("BLOB-0.dat"));
    EXPECT_EQ(blobFileName_(18446744073709551615ull), TqString("BLOB-18446744073709551615.dat"));

    auto meta = [](int32_t level, uint64_t id) {
        TableMeta_ m;
        m.level = level;
        m.fileId = id;
        return m;
    };
    TqList<TableMeta_> metas{meta(1, 3), meta(0, 5), meta(0, 9), meta(-1, 1)};
    auto ids = [](const TqList<TableMeta_>& list) {
        TqList<uint64_t> out;
        for (const TableMeta_& m : list)
            out.append(m.fileId);
        return out;
    };
    // Newest first sorts by ascending level compared signed, so -1 precedes 0, and by descending
    // fileId within a level: 1, 9, 5, 3.
    std::sort(metas.begin(), metas.end(), compareTableMetaNewestFirst_);
    EXPECT_EQ(ids(metas), (TqList<uint64_t>{1, 9, 5, 3})); // levels compare signed
    // Oldest first is the exact reverse: descending level, ascending fileId.
    std::sort(metas.begin(), metas.end(), compareTableMetaOldestFirst_);
    EXPECT_EQ(ids(metas), (TqList<uint64_t>{3, 5, 9, 1}));
    // Equal metas compare false both ways, as std::sort needs from a strict weak ordering.
    EXPECT_FALSE(compareTableMetaNewestFirst_(meta(0, 5), meta(0, 5)));
    EXPECT_FALSE(compareTableMetaOldestFirst_(meta(0, 5), meta(0, 5)));
}

TEST(TqEmbeddedDbRecords, ReencodingEqualsDecodingThenEncoding) {
    // Payloads as a table may hold them: the encoder's own form, and forms only the decoder accepts.
    auto section = [](const std::vector<std::pair<std::string, std::vector<std::string>>>& indexes,
                      const std::string& trailing = "") {
        // Writes indexes in the given order with no sorting or merging, plus optional trailing
        // bytes, so out-of-order and repeated names can be built.
        TqByteArray s;
        appendU32LE_(s, static_cast<uint32_t>(indexes.size()));
        for (const auto& [name, keys] : indexes) {
            appendU32LE_(s, static_cast<uint32_t>(name.size()));
            s.append(name.data(), name.size());
            appendU32LE_(s, static_cast<uint32_t>(keys.size()));
            for (const std::string& k : keys) {
                appendU32LE_(s, static_cast<uint32_t>(k.size()));
                s.append(k.data(), k.size());
            }
        }
        s.append(trailing.data(), trailing.size());
        return s;
    };
    auto payload = [](char storage, const TqByteArray& sec, const std::string& rest) {
        TqByteArray p;
        p.append(storage);
        appendU32LE_(p, static_cast<uint32_t>(sec.size()));
        p.append(sec);
        p.append(rest.data(), rest.size());
        return p;
    };
    auto inlineRest = [](const std::string& v) {
        TqByteArray r;
        appendU32LE_(r, static_cast<uint32_t>(v.size()));
        r.append(v.data(), v.size());
        return r.toStdString();
    };
    // 28 bytes is the size of a blob reference (8+8+4+4+4).
    const std::string blobRest(28, '\x05');
    struct Case {
        const char* name;
        TqByteArray payload;
    };
    const Case cases[] = {
        {"inline, no index", payload(0, section({}), inlineRest("value"))},
        {"inline, ordered indexes", payload(0, section({{"a", {"1", "2"}}, {"b", {}}}), inlineRest("v"))},
        {"blob reference", payload(1, section({{"i", {"k"}}}), blobRest)},
        {"storage byte 2", payload(2, section({}), blobRest)},
        {"names out of order", payload(0, section({{"b", {"1"}}, {"a", {"2"}}}), inlineRest("v"))},
        {"name repeated", payload(0, section({{"a", {"1"}}, {"a", {"2", "3"}}}), inlineRest("v"))},
        {"bytes left in the section", payload(1, section({{"a", {"1"}}}, "xyz"), blobRest)},
        {"section length 0", payload(0, TqByteArray(""), inlineRest("v"))},
        {"value one byte short", payload(0, section({}), inlineRest("v").substr(0, 4))},
        {"blob one byte long", payload(1, section({}), blobRest + "!")},
        {"key runs past the section", payload(0, section({{"a", {"1"}}}).left(12), inlineRest("v"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrimaryRecord_ decoded;
        const bool valid = decode(c.payload, decoded);
        std::string out;
        // Validity must match decode both with an output string and with nullptr.
        EXPECT_EQ(reencodePrimaryPayload_(c.payload.constData(), c.payload.size(), &out), valid);
        EXPECT_EQ(reencodePrimaryPayload_(c.payload.constData(), c.payload.size(), nullptr), valid);
        if (!valid)
            continue;
        TqByteArray expected;
        encodePrimaryPayload_(decoded, expected);
        // Valid non-canonical input comes out as the encoder's form: names sorted, the last
        // repeated list kept, section slack dropped, storage byte 2 written as a blob.
        EXPECT_EQ(hex(TqByteArray(out)), hex(expected));
    }
}
