/*
 * Checks TableHandle_, which opens a table file under root/tables, validates its header, sparse
 * block index, bloom section and footer, and decodes CRC-checked blocks of records. Tests open
 * stored reference tables, round-trip random tables written by TableWriter_, damage a reference
 * file one field at a time and match the exact status each damage gives, and assemble tables by
 * hand for layouts the writer never produces. The layout assumed throughout is a header whose
 * fixed part is 48 bytes and starts with TQDBSST1, frames of u32 payload length, u32 CRC and
 * payload, then the index, the bloom section and a 44-byte footer starting with TQDBFTR1.
 */
#include "core/embeddeddb/tqembeddeddbtablehandle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/embeddeddb/tqembeddeddbtablewriter.h"
#include "support/tqtestpaths.h"
#include "support/tqtempdir.h"

using namespace tqEmbeddedDbDetail;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reference tables live under the tests data directory in embeddeddb/.
std::string reference(const char* name) {
    return readFile(std::string(tqtest::testsDataDir()) + "/embeddeddb/" + name);
}

// Little-endian bytes as std::string, so file images can be built by concatenation.
std::string le32(uint32_t v) {
    TqByteArray b;
    appendU32LE_(b, v);
    return b.toStdString();
}

std::string le64(uint64_t v) {
    TqByteArray b;
    appendU64LE_(b, v);
    return b.toStdString();
}

// Overwrites 4 or 8 bytes at a byte offset, keeping the file size unchanged.
void put32(std::string& bytes, std::size_t at, uint32_t v) {
    bytes.replace(at, 4, le32(v));
}

void put64(std::string& bytes, std::size_t at, uint64_t v) {
    bytes.replace(at, 8, le64(v));
}

// Block record layout: u32 key length, key, u64 sequence, u32 flags, u32 value length, value.
std::string encodeRecord(const std::string& key, uint64_t sequence, uint32_t flags, const std::string& value) {
    return le32(key.size()) + key + le64(sequence) + le32(flags) + le32(value.size()) + value;
}

// A table assembled by hand, for layouts the writer never produces: frames with slack after the
// payload, an index that lists fewer blocks than there are.
std::string assembleTable(const std::vector<std::string>& payloads, std::size_t slack, std::size_t listed) {
    // 48-byte header: magic, u32 version 1 at offset 8, further fields, u32 name length 0 at
    // offset 40 and u32 block size 65536 at offset 44.
    std::string out = "TQDBSST1" + le32(1) + le32(1) + le64(1) + le64(1) + le64(1) + le32(0) + le32(65536);
    std::string index = le32(listed);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const std::string& p = payloads[i];
        // The CRC covers the payload only; slack zero bytes follow it and still count in the frame
        // length.
        const std::string frame = le32(p.size()) + le32(crc32Of_(p.data(), p.size())) + p + std::string(slack, '\0');
        // Only the first `listed` frames get an entry, each with key "k" whatever the records
        // hold, the frame's offset, and its length including the 8-byte frame header and slack.
        if (i < listed)
            index += le32(1) + "k" + le64(out.size()) + le32(frame.size());
        out += frame;
    }
    const uint64_t indexOffset = out.size();
    out += index;
    const uint64_t bloomOffset = out.size();
    // Bloom section: 6 probes, 32 bytes, all zero.
    out += le32(6) + le32(32) + std::string(32, '\0');
    // Footer, 44 bytes: magic, index offset at +8, bloom offset at +16, then u64 1, u64 1 and u32
    // 1 at +24, +32 and +40, which the header must match.
    out += "TQDBFTR1" + le64(indexOffset) + le64(bloomOffset) + le64(1) + le64(1) + le32(1);
    return out;
}

// Only kind and fileName are set; other meta fields keep their defaults.
TableMeta_ metaFor(const char* fileName, uint32_t kind = 1) {
    TableMeta_ m;
    m.kind = kind;
    m.fileName = fileName;
    return m;
}

std::string keysOf(const TqList<TableRecord_>& records) {
    std::string out;
    for (const TableRecord_& r : records)
        out += r.key.toStdString() + ",";
    return out;
}

// Each fixture has its own temporary root; place writes under root/tables, where open finds
// meta.fileName, and truncates so one name can be reused.
struct Fixture {
    tqtest::TempDir dir;
    TqString root{dir.path().string()};
    TqEmbeddedDbOptions options;

    void place(const std::string& name, const std::string& bytes) const {
        fs::create_directories(dir.path() / "tables");
        std::ofstream out(dir.file("tables/" + name), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    bool open(TableHandle_& handle, const char* name, TqDbStatus& status, uint32_t kind = 1) const {
        // Opens without a read cache manager.
        return handle.open(root, metaFor(name, kind), options, nullptr, status);
    }
};

} // namespace

TEST(TqEmbeddedDbTableHandle, OpensReferenceFiles) {
    Fixture fx;
    struct Case {
        const char* file;
        uint32_t kind;
        const char* indexName;
        std::size_t blocks;
        const char* keys;
        const char* minKey;
        const char* maxKey;
    };
    const Case cases[] = {
        {"one_record.sst", 1, "", 1, "k,", "k", "k"},
        {"secondary.sst", 2, "by-email", 1, "ann@example.org,bob@example.org,cy@example.org,", "ann@example.org",
         "cy@example.org"},
        {"two_blocks_40000.sst", 1, "", 2, "a,b,", "a", "b"},
        {"one_block_65536.sst", 1, "", 1, "a,b,", "a", "b"},
        {"one_record_70000.sst", 1, "", 1, "big,", "big", "big"},
    };
    for (const Case& c : cases) {
        fx.place(c.file, reference(c.file));
        TableHandle_ handle;
        TqDbStatus status;
        // The meta's kind need not match the file's; the handle reports the file's.
        ASSERT_TRUE(handle.open(fx.root, metaFor(c.file, 3 - c.kind), fx.options, nullptr, status))
            << c.file << ": " << status.message.c_str();
        EXPECT_EQ(handle.kind(), c.kind);
        EXPECT_EQ(handle.meta().kind, 3 - c.kind);
        EXPECT_EQ(handle.indexName(), TqString(c.indexName));
        EXPECT_EQ(handle.blocks().size(), c.blocks) << c.file;
        EXPECT_EQ(handle.minKey(), TqByteArray(c.minKey));
        EXPECT_EQ(handle.maxKey(), TqByteArray(c.maxKey));
        // All reference tables carry 6 probes and a 32-byte bloom.
        EXPECT_EQ(handle.bloomProbes(), 6u);
        EXPECT_EQ(handle.bloomBits().size(), 32u);
        TqList<TableRecord_> records;
        ASSERT_TRUE(handle.iterateAll(records));
        EXPECT_EQ(keysOf(records), c.keys);
        EXPECT_EQ(handle.recordCount(), records.size());
    }

    TableHandle_ one;
    TqDbStatus status;
    ASSERT_TRUE(fx.open(one, "one_record.sst", status));
    TqList<TableRecord_> records;
    ASSERT_TRUE(one.iterateAll(records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sequence, 1u);
    EXPECT_EQ(records[0].flags, 0u);
    // one_record.sst holds key "k" at sequence 1 with flags 0 and an empty value.
    EXPECT_TRUE(records[0].value.isEmpty());
    EXPECT_EQ(one.minSequence(), 1u);
    EXPECT_EQ(one.maxSequence(), 1u);
}

TEST(TqEmbeddedDbTableHandle, RandomTablesRoundTrip) {
    Fixture fx;
    TableWriter_ writer(fx.root + "/staging", fx.root + "/tables");
    // A fixed seed builds the same tables on every run.
    std::mt19937_64 rng(20261212);
    for (int round = 0; round < 12; ++round) {
        // Unique keys, including binary ones, sorted bytewise as callers pass them.
        std::map<std::string, int> keys;
        // Rounds 0-5 hold 1 to 40 records, rounds 6-11 up to 3000, enough to need several blocks.
        const int count = 1 + static_cast<int>(rng() % (round < 6 ? 40 : 3000));
        while (static_cast<int>(keys.size()) < count) {
            // Key lengths 0 to 23, so the empty key can occur; std::map orders std::string by
            // unsigned byte comparison, the order the writer expects.
            std::string key(rng() % 24, '\0');
            for (char& ch : key)
                ch = static_cast<char>(rng() % 256);
            keys.emplace(key, 0);
        }
        TqList<TableRecord_> records;
        uint64_t seq = 1000;
        for (const auto& entry : keys) {
            TableRecord_ r;
            r.key = TqByteArray(entry.first);
            r.sequence = seq++;
            // Shape 0 (1 in 10) is a tombstone with an empty value, 1 a blob reference flagged
            // InBlob, the rest inline; shape 2 also carries an "ix" index key.
            const int shape = static_cast<int>(rng() % 10);
            if (shape == 0) {
                r.flags = TableRecord_::Deleted;
                r.value = TqByteArray("");
            } else {
                PrimaryRecord_ p;
                if (shape == 1) {
                    p.valueInline = false;
                    p.hasBlobRef = true;
                    p.blobFileId = rng();
                    p.blobLength = static_cast<uint32_t>(rng());
                    r.flags = TableRecord_::InBlob;
                } else {
                    // Mostly small values, now and then one larger than a block.
                    const std::size_t n = (rng() % 50 == 0) ? 70000 + rng() % 5000 : rng() % 300;
                    p.value = TqByteArray(std::string(n, static_cast<char>('a' + rng() % 26)));
                }
                if (shape == 2)
                    p.secondaryKeys.insert("ix", TqList<TqByteArray>{TqByteArray(entry.first + "@")});
                encodePrimaryPayload_(p, r.value);
            }
            records.append(r);
        }
        TableMeta_ meta = metaFor(("L1-" + std::to_string(round) + ".sst").c_str());
        meta.minSequence = 1000;
        // The meta's sequence range 1000..seq-1 and record count match the records passed.
        meta.maxSequence = seq - 1;
        meta.recordCount = records.size();
        ASSERT_TRUE(writer.writeTableFile(meta, records).ok());

        TableHandle_ handle;
        TqDbStatus status;
        ASSERT_TRUE(handle.open(fx.root, meta, fx.options, nullptr, status)) << status.message.c_str();
        TqList<TableRecord_> back;
        ASSERT_TRUE(handle.iterateAll(back));
        ASSERT_EQ(back.size(), records.size());
        for (std::size_t i = 0; i < back.size(); ++i) {
            EXPECT_EQ(back[i].key, records[i].key);
            EXPECT_EQ(back[i].sequence, records[i].sequence);
            EXPECT_EQ(back[i].flags, records[i].flags);
            // Values must come back byte for byte, including the 70000-plus ones larger than a
            // block.
            ASSERT_EQ(back[i].value, records[i].value) << "round " << round << " record " << i;
            if (!(back[i].flags & TableRecord_::Deleted)) {
                PrimaryRecord_ p;
                // Every non-deleted stored value must still decode as a primary payload.
                EXPECT_TRUE(decodePrimaryPayload_(back[i].value.constData(), back[i].value.size(), p));
            }
        }
        EXPECT_EQ(handle.minKey(), records.first().key);
        EXPECT_EQ(handle.maxKey(), records.last().key);
        EXPECT_EQ(handle.recordCount(), records.size());
        // Blocks hold at most 64 KiB of records unless one record is larger on its own.
        for (const BlockIndexEntry_& b : handle.blocks()) {
            TqList<TableRecord_> inBlock;
            ASSERT_TRUE(handle.decodeBlock_(b, inBlock));
            ASSERT_FALSE(inBlock.isEmpty());
            EXPECT_EQ(b.firstKey, inBlock.first().key);
            // b.length counts the 8-byte frame header, so the payload limit is 65536 bytes unless
            // the block holds one record.
            EXPECT_TRUE(b.length - 8 <= 65536 || inBlock.size() == 1);
        }
    }
}

TEST(TqEmbeddedDbTableHandle, CorruptFilesAreRejected) {
    // Reference with two frames; the first starts at offset 48 and carries 40000 payload bytes.
    const std::string base = reference("two_blocks_40000.sst");
    const std::size_t S = base.size();
    // The 44-byte footer ends the file; the index and bloom offsets sit at footer+8 and footer+16.
    const std::size_t footer = S - 44;
    const uint64_t indexOffset = readU64LE_(base.data() + footer + 8);
    const uint64_t bloomOffset = readU64LE_(base.data() + footer + 16);
    // 48-byte header + 8-byte frame header + 40000 payload bytes.
    const std::size_t secondFrame = 48 + 8 + 40000;
    // Index count (4), key length (4) and the 1-byte key "a" precede the entry's u64 frame offset;
    // its u32 frame length follows at +8.
    const std::size_t firstEntryOffset = indexOffset + 4 + 4 + 1; // after the entry's key "a"
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
        int code;
        const char* text; // "" when the file stays readable
    };
    // Code 0 with empty text means the damaged file still opens; every other case expects its own
    // exact message.
    const Case cases[] = {
        {"43 bytes", [](std::string& b) { b.resize(43); }, 7, "table too small"},
        {"44 bytes with the magic", [](std::string& b) { b = "TQDBSST1" + std::string(36, '\0'); }, 7,
         "invalid table header"},
        {"47 bytes with the magic", [](std::string& b) { b = "TQDBSST1" + std::string(39, '\0'); }, 7,
         "invalid table header"},
        {"magic", [](std::string& b) { b[0] = 'X'; }, 7, "invalid table magic"},
        {"version 2", [](std::string& b) { put32(b, 8, 2); }, 7, "invalid table header"},
        {"name longer than the file", [S](std::string& b) { put32(b, 40, S - 47); }, 7, "invalid table header"},
        {"name length past 32 bits", [](std::string& b) { put32(b, 40, 0xffffffffu); }, 7, "invalid table header"},
        {"block size field", [](std::string& b) { put32(b, 44, 4096); }, 0, ""},
        {"footer magic", [footer](std::string& b) { b[footer + 7] = '2'; }, 7, "invalid table footer"},
        {"footer kind", [footer](std::string& b) { put32(b, footer + 40, 2); }, 7, "table footer mismatch"},
        {"footer max sequence", [footer](std::string& b) { put64(b, footer + 24, 12); }, 7, "table footer mismatch"},
        {"footer record count", [footer](std::string& b) { put64(b, footer + 32, 3); }, 7, "table footer mismatch"},
        {"index offset past the end", [footer, S](std::string& b) { put64(b, footer + 8, S + 100); }, 7,
         "invalid sparse index"},
        {"index offset wraps", [footer](std::string& b) { put64(b, footer + 8, ~0ull - 3); }, 7,
         "invalid sparse index"},
        {"index offset inside the header", [footer](std::string& b) { put64(b, footer + 8, 10); }, 7,
         "invalid sparse index"},
        {"index offset after bloom offset", [=](std::string& b) { put64(b, footer + 8, bloomOffset + 1); }, 7,
         "invalid sparse index"},
        {"index shorter than its count", [=](std::string& b) { put64(b, footer + 8, bloomOffset - 3); }, 7,
         "invalid sparse index"},
        {"bloom offset into the footer", [footer](std::string& b) { put64(b, footer + 16, footer + 1); }, 7,
         "invalid bloom section"},
        {"bloom offset wraps", [footer](std::string& b) { put64(b, footer + 16, ~0ull); }, 7, "invalid bloom section"},
        {"bloom bytes past the footer", [=](std::string& b) { put32(b, bloomOffset + 4, 33); }, 7,
         "invalid bloom section"},
        {"bloom of zero bytes", [=](std::string& b) { put32(b, bloomOffset + 4, 0); }, 0, ""},
        {"index count too high", [=](std::string& b) { put32(b, indexOffset, 3); }, 7, "invalid sparse entry"},
        {"index count huge", [=](std::string& b) { put32(b, indexOffset, 0xffffffffu); }, 7, "invalid sparse entry"},
        {"index key length huge", [=](std::string& b) { put32(b, indexOffset + 4, 0xfffffff0u); }, 7,
         "invalid sparse entry"},
        {"frame offset past the end", [=](std::string& b) { put64(b, firstEntryOffset, S); }, 7,
         "invalid table block header"},
        {"frame offset wraps", [=](std::string& b) { put64(b, firstEntryOffset, ~0ull - 4); }, 7,
         "invalid table block header"},
        {"frame length below 8", [=](std::string& b) { put32(b, firstEntryOffset + 8, 7); }, 7,
         "invalid table block header"},
        {"payload longer than frame", [](std::string& b) { put32(b, 48, 40001); }, 7, "invalid table block header"},
        {"bit flipped in a payload", [=](std::string& b) { b[secondFrame + 8 + 20000] ^= 0x10; }, 7,
         "table block checksum mismatch"},
        {"bit flipped in a CRC", [](std::string& b) { b[48 + 4] ^= 0x01; }, 7, "table block checksum mismatch"},
    };
    Fixture fx;
    for (const Case& c : cases) {
        std::string bytes = base;
        c.damage(bytes);
        fx.place("L0-1.sst", bytes);
        TableHandle_ handle;
        TqDbStatus status;
        const bool opened = fx.open(handle, "L0-1.sst", status);
        // Opening succeeds exactly when the expected code is 0.
        EXPECT_EQ(opened, c.code == 0) << c.what;
        EXPECT_EQ(status.code, c.code) << c.what;
        EXPECT_EQ(status.message, TqString(c.text)) << c.what << ": " << status.message.c_str();
    }
}

TEST(TqEmbeddedDbTableHandle, MappingFailuresAreFileErrors) {
    Fixture fx;
    // Zero-byte file: the status prefix shows it fails while mapping, not as a format error.
    fx.place("empty.sst", "");
    struct Case {
        const char* file;
        const char* prefix;
    };
    for (const Case& c : {Case{"empty.sst", "fstat failed: "}, Case{"missing.sst", "open mmap failed: "}}) {
        TableHandle_ handle;
        TqDbStatus status;
        EXPECT_FALSE(fx.open(handle, c.file, status));
        EXPECT_EQ(status.code, TqDbStatus::IoError);
        // rfind(prefix, 0) == 0 tests that the message starts with the prefix.
        EXPECT_EQ(status.message.toStdString().rfind(c.prefix, 0), 0u) << status.message.c_str();
    }
}

TEST(TqEmbeddedDbTableHandle, FrameSlackAndUnusualIndexes) {
    Fixture fx;
    // b carries flags 1 and an empty value.
    const std::string a = encodeRecord("a", 1, 0, "x");
    const std::string b = encodeRecord("b", 2, 1, "");
    // Key length 100 with only 5 bytes after it; assembleTable computes a matching CRC, so only
    // record decoding can fail.
    const std::string garbled = le32(100) + "short"; // valid CRC, records do not fit

    // Slack after the payload is not covered by the CRC.
    std::string slack = assembleTable({a + b}, 5, 1);
    // Flips a byte 2 bytes into the 5 slack bytes, outside the CRC; open and iteration must still
    // succeed.
    slack[48 + 8 + a.size() + b.size() + 2] ^= 0x40;
    // No blocks listed: opens with an empty key range and no records.
    const std::string noBlocks = assembleTable({a}, 0, 0);
    // With a garbled last block open itself fails; with a garbled middle block open succeeds and
    // only iteration fails.
    const std::string lastGarbled = assembleTable({a, garbled}, 0, 2);
    const std::string middleGarbled = assembleTable({a, garbled, b}, 0, 3);

    struct Case {
        const char* what;
        std::string bytes;
        const char* openText;
        bool iterates;
        const char* keys;
    };
    const Case cases[] = {
        {"slack", slack, "", true, "a,b,"},
        {"no blocks", noBlocks, "", true, ""},
        {"last block garbled", lastGarbled, "failed to decode last table block", false, ""},
        {"middle block garbled", middleGarbled, "", false, "a,"},
    };
    for (const Case& c : cases) {
        fx.place("L0-2.sst", c.bytes);
        TableHandle_ handle;
        TqDbStatus status;
        const bool opened = fx.open(handle, "L0-2.sst", status);
        EXPECT_EQ(status.message, TqString(c.openText)) << c.what;
        if (!opened)
            continue;
        TqList<TableRecord_> records;
        records.append(TableRecord_()); // stale content is replaced
        // The middle-garbled case returns false yet keeps "a", decoded before the bad block.
        EXPECT_EQ(handle.iterateAll(records), c.iterates) << c.what;
        EXPECT_EQ(keysOf(records), c.keys) << c.what;
    }

    TableHandle_ empty;
    TqDbStatus status;
    fx.place("L0-3.sst", noBlocks);
    ASSERT_TRUE(fx.open(empty, "L0-3.sst", status));
    // With no blocks listed both key bounds are empty.
    EXPECT_TRUE(empty.minKey().isEmpty());
    EXPECT_TRUE(empty.maxKey().isEmpty());

    // A block past the end is refused by decodeBlock_ itself.
    BlockIndexEntry_ outside;
    // offset + length passes 2^64, and decodeBlock_ must return false for it.
    outside.offset = ~0ull - 2;
    outside.length = 64;
    TqList<TableRecord_> records;
    EXPECT_FALSE(empty.decodeBlock_(outside, records));
}

TEST(TqEmbeddedDbTableHandle, KeepsReadCacheOnlyWhenEnabled) {
    Fixture fx;
    fx.place("one_record.sst", reference("one_record.sst"));
    const auto cache = std::make_shared<ReadCacheManager_>();
    // 0 disables the read cache; 536870912 bytes is 512 MiB.
    for (uint64_t bytes : {uint64_t(0), uint64_t(536870912)}) {
        TqEmbeddedDbOptions options;
        options.readCacheBytes = bytes;
        TableHandle_ handle;
        TqDbStatus status;
        ASSERT_TRUE(handle.open(fx.root, metaFor("one_record.sst"), options, cache, status));
        // The handle keeps a cache only when readCacheBytes is non-zero, though the manager is
        // passed both times.
        EXPECT_EQ(handle.readCache() != nullptr, bytes != 0);
    }
}

TEST(TqEmbeddedDbTableHandle, SharedHandleOutlivesFileAndServesThreads) {
    Fixture fx;
    fx.place("two_blocks_40000.sst", reference("two_blocks_40000.sst"));
    auto handle = std::make_shared<TableHandle_>();
    TqDbStatus status;
    ASSERT_TRUE(handle->open(fx.root, metaFor("two_blocks_40000.sst"), fx.options, nullptr, status));
    // Deleting the file after open means later reads rely only on what open acquired.
    fs::remove(fx.dir.file("tables/two_blocks_40000.sst"));

    std::vector<std::thread> readers;
    // vector<int> rather than vector<bool>: each thread writes its own element, where bit-packed
    // neighbours in vector<bool> would race.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        // Each thread copies the shared_ptr, so the handle stays alive until every reader ends.
        readers.emplace_back([handle, &ok, t] {
            for (int i = 0; i < 50; ++i) {
                TqList<TableRecord_> records;
                // The second record's value is 39979 bytes; any failure returns early and leaves
                // ok[t] at 0.
                if (!handle->iterateAll(records) || records.size() != 2 || records[1].value.size() != 39979)
                    return;
            }
            ok[t] = 1;
        });
    }
    for (std::thread& r : readers)
        r.join();
    EXPECT_EQ(ok, std::vector<int>(4, 1));
}
