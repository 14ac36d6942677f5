/*
 * Checks the embedded database's table writer against stored reference files and against the byte
 * layout it writes: frame lengths from the sparse index, bloom filter bits and sizes, and header
 * and footer offsets. Each test builds a Fixture whose TableWriter_ writes through a staging
 * directory into a tables directory, then reads the files back with the little-endian helpers.
 * Failure paths come from the platform's fault injection. One test reruns this binary under
 * strace; there a static initializer writes a single table and exits before any test starts, so
 * the trace shows the order of fsync and rename calls.
 */
#include "core/embeddeddb/tqembeddeddbtablewriter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/tqtestpaths.h"
#include "support/tqtempdir.h"

using namespace tqEmbeddedDbDetail;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, which is why MatchesReferenceFiles
// asserts the reference is non-empty.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The same value pattern as the reference files' generator.
TqByteArray patternValue(std::size_t n, int seed) {
    std::string v(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) & 0xff);
    return TqByteArray(v);
}

TableRecord_ record(const std::string& key, uint64_t sequence, uint32_t flags, TqByteArray value) {
    TableRecord_ r;
    r.key = TqByteArray(key);
    r.sequence = sequence;
    r.flags = flags;
    r.value = std::move(value);
    return r;
}

// indexName defaults to empty, which the kind 1 cases use; only the kind 2 case names an index.
TableMeta_ meta(uint32_t kind, uint64_t minSeq, uint64_t maxSeq, uint64_t count, const char* name,
                const char* indexName = "") {
    TableMeta_ m;
    m.kind = kind;
    m.minSequence = minSeq;
    m.maxSequence = maxSeq;
    m.recordCount = count;
    m.fileName = name;
    m.indexName = indexName;
    return m;
}

// Both read at an absolute offset into the file image without a bounds check, so callers must pass
// offsets that lie inside it.
uint32_t u32At(const std::string& bytes, std::size_t at) {
    return readU32LE_(bytes.data() + at);
}

uint64_t u64At(const std::string& bytes, std::size_t at) {
    return readU64LE_(bytes.data() + at);
}

// Frame lengths listed by a table's sparse index.
std::vector<uint32_t> frameLengths(const std::string& file) {
    // The index offset sits 36 bytes before the end of the file; BloomFilterBitsAndSize finds the
    // bloom offset 28 bytes before the end, inside a 44-byte footer.
    std::size_t at = u64At(file, file.size() - 36);
    std::vector<uint32_t> out;
    // The index starts with an entry count; each entry is a length-prefixed field, then an 8-byte
    // field, then the frame length this loop collects.
    const uint32_t n = u32At(file, at);
    at += 4;
    for (uint32_t i = 0; i < n; ++i) {
        // Skips the 4-byte length, the bytes it counts and the 8-byte field, landing on the frame
        // length.
        at += 4 + u32At(file, at) + 8;
        out.push_back(u32At(file, at));
        at += 4;
    }
    return out;
}

// Neither directory is created here, which EmptyRecordListCreatesNothing relies on. Members are
// initialised in declaration order, so dir must come before the paths taken from it and writer
// after them.
struct Fixture {
    tqtest::TempDir dir;
    TqString staging{dir.file("staging").c_str()};
    TqString tables{dir.file("tables").c_str()};
    TableWriter_ writer{staging, tables};

    std::string tablePath(const char* name) const { return dir.file(std::string("tables/") + name); }
    // The writer first builds a table as "<name>.tmp" under staging; tests use this path to check
    // that no temporary is left behind.
    std::string tmpPath(const char* name) const { return dir.file(std::string("staging/") + name + ".tmp"); }
};

// When the tracing test starts this binary again with this variable set, the child writes one
// table there and exits before any test runs.
const bool writeOnceForTracer = [] {
    // This runs during static initialisation, before gtest's main, so the child never reaches the
    // tests; _exit skips exit handlers and static destructors, and the exit status reports whether
    // the write succeeded.
    const char* dir = std::getenv("TQ_DB_WRITE_ONE_TABLE_IN");
    if (!dir)
        return false;
    TableWriter_ writer(TqString(dir) + "/staging", TqString(dir) + "/tables");
    // FileIsSyncedBeforeRenameAndDirectoryAfter looks for this file name, L0-7.sst, in the trace.
    const TqDbStatus status = writer.writeTableFile(meta(1, 1, 1, 1, "L0-7.sst"), {record("k", 1, 0, TqByteArray(""))});
    ::_exit(status.ok() ? 0 : 1);
}();

} // namespace

TEST(TqEmbeddedDbTableWriter, MatchesReferenceFiles) {
    struct Case {
        const char* file;
        TableMeta_ meta;
        TqList<TableRecord_> records;
        // A frame is 8 bytes plus its records, and each record costs 20 bytes plus its key and
        // value: one_record gives 8 + 20 + 1 = 29, and in two_blocks each record is 20 + 1 + 39979
        // = 40000.
        std::vector<uint32_t> frames;
    };
    // one_block has 30000 + 35536 = 65536 record bytes and still makes one frame, while
    // two_blocks' 80000 splits after the first record. In one_record_70000, a single 70000-byte
    // record stays whole in one frame.
    const Case cases[] = {
        {"one_record.sst", meta(1, 1, 1, 1, "one_record.sst"), {record("k", 1, 0, TqByteArray(""))}, {29}},
        {"secondary.sst",
         meta(2, 3, 9, 3, "secondary.sst", "by-email"),
         {record("ann@example.org", 3, 0, TqByteArray("")), record("bob@example.org", 9, 1, TqByteArray("")),
          record("cy@example.org", 5, 0, TqByteArray(""))},
         {8 + 3 * 20 + 15 + 15 + 14}},
        {"two_blocks_40000.sst",
         meta(1, 10, 11, 2, "two_blocks_40000.sst"),
         {record("a", 10, 0, patternValue(39979, 1)), record("b", 11, 0, patternValue(39979, 2))},
         {8 + 40000, 8 + 40000}},
        {"one_block_65536.sst",
         meta(1, 20, 21, 2, "one_block_65536.sst"),
         {record("a", 20, 0, patternValue(29979, 3)), record("b", 21, 2, patternValue(35515, 4))},
         {8 + 65536}},
        {"one_record_70000.sst",
         meta(1, 30, 30, 1, "one_record_70000.sst"),
         {record("big", 30, 0, patternValue(69977, 5))},
         {8 + 70000}},
    };
    Fixture fx;
    for (const Case& c : cases) {
        // All cases share one fixture and writer; each case has its own file name, so earlier
        // outputs stay readable at the end.
        const TqDbStatus status = fx.writer.writeTableFile(c.meta, c.records);
        ASSERT_TRUE(status.ok()) << status.message.c_str();
        const std::string written = readFile(fx.tablePath(c.file));
        const std::string reference = readFile(std::string(tqtest::testsDataDir()) + "/embeddeddb/" + c.file);
        // An empty reference means the data file was not found; without this check that would show
        // only as a size mismatch.
        ASSERT_FALSE(reference.empty()) << c.file;
        EXPECT_TRUE(written == reference) << c.file << ": " << written.size() << " vs " << reference.size();
        EXPECT_EQ(frameLengths(written), c.frames) << c.file;
        // After a successful write, the staging temporary must be gone.
        EXPECT_FALSE(fs::exists(fx.tmpPath(c.file)));
    }
    const std::string secondary = readFile(fx.tablePath("secondary.sst"));
    // The index name of a secondary table is stored at byte 48 of the file.
    EXPECT_EQ(secondary.substr(48, 8), "by-email");
    EXPECT_EQ(readFile(fx.tablePath("one_record.sst")).size(), 182u);
}

TEST(TqEmbeddedDbTableWriter, BloomFilterBitsAndSize) {
    const struct {
        const char* key;
        std::set<int> bits;
    } keys[] = {{"abc", {253, 138, 23, 164, 49, 190}}, {"", {131, 54, 233, 156, 79, 2}}};
    for (const auto& k : keys) {
        TqByteArray filter;
        filter.resize(32, '\0');
        bloomAddKey_(filter, k.key, std::strlen(k.key));
        std::set<int> set;
        // Bit i is bit i % 8 of byte i / 8, least significant bit first.
        for (int i = 0; i < 256; ++i)
            if ((static_cast<unsigned char>(filter[i / 8]) >> (i % 8)) & 1)
                set.insert(i);
        EXPECT_EQ(set, k.bits) << k.key;
    }

    Fixture fx;
    const struct {
        int records;
        uint32_t bytes;
    } sizes[] = {{1, 32}, {25, 32}, {26, 33}, {1000, 1250}};
    for (const auto& s : sizes) {
        TqList<TableRecord_> records;
        for (int i = 0; i < s.records; ++i)
            records.append(record("key" + std::to_string(100000 + i), 1, 0, TqByteArray("")));
        const std::string name = "bloom" + std::to_string(s.records) + ".sst";
        ASSERT_TRUE(fx.writer.writeTableFile(meta(1, 1, 1, s.records, name.c_str()), records).ok());
        const std::string file = readFile(fx.tablePath(name.c_str()));
        const uint64_t bloomOffset = u64At(file, file.size() - 28);
        // The bloom section starts with a word that the test expects to be 6, followed by the
        // filter's byte count.
        EXPECT_EQ(u32At(file, bloomOffset), 6u);
        EXPECT_EQ(u32At(file, bloomOffset + 4), s.bytes) << s.records;
        // The filter bytes are followed directly by the 44-byte footer, which ends the file.
        EXPECT_EQ(bloomOffset + 8 + s.bytes + 44, file.size());
    }
}

TEST(TqEmbeddedDbTableWriter, EmptyRecordListCreatesNothing) {
    Fixture fx;
    const TqDbStatus status = fx.writer.writeTableFile(meta(1, 0, 0, 0, "L0-1.sst"), {});
    // An empty list is rejected before any filesystem work, so neither directory is created.
    EXPECT_EQ(status.code, TqDbStatus::InvalidArgument);
    EXPECT_EQ(status.message, TqString("cannot write empty table"));
    EXPECT_FALSE(fs::exists(fx.staging.c_str()));
    EXPECT_FALSE(fs::exists(fx.tables.c_str()));
}

TEST(TqEmbeddedDbTableWriter, BuilderHoldsToTheAnnouncedRecordCount) {
    // A builder told how many records come sizes its bloom filter for them: the file equals the
    // one written from the list, and another count is refused without leaving a file.
    Fixture fx;
    TqList<TableRecord_> records;
    for (int i = 0; i < 300; ++i)
        records.append(record("key" + std::to_string(1000 + i), 5 + i, 0, patternValue(100, i)));
    // Reference output written from the list, with the 300-record count taken from the list
    // itself.
    ASSERT_TRUE(fx.writer.writeTableFile(meta(1, 5, 304, 300, "L0-1.sst"), records).ok());
    // Announcing 300 or 0 gives the same bytes as writeTableFile. Announcing 301 is accepted by
    // start and by every add, and is refused only at finish.
    for (const std::size_t announced : {std::size_t(300), std::size_t(0), std::size_t(301)}) {
        SCOPED_TRACE(announced);
        // The builder uses the writer's own directories, so its output lands where tablePath
        // looks.
        TableBuilder_ builder(fx.writer.stagingDir(), fx.writer.tablesDir());
        const TableMeta_ m = meta(1, 5, 304, 300, "L0-2.sst");
        ASSERT_TRUE(builder.start(m, announced).ok());
        for (const TableRecord_& r : records)
            ASSERT_TRUE(builder.add(r.key.constData(), r.key.size(), r.sequence, r.flags, r.value.constData(),
                                    r.value.size())
                            .ok());
        const TqDbStatus status = builder.finish(m);
        if (announced == 301) {
            EXPECT_EQ(status.code, TqDbStatus::InvalidArgument);
            EXPECT_FALSE(fs::exists(fx.tablePath("L0-2.sst")));
            EXPECT_FALSE(fs::exists(fx.tmpPath("L0-2.sst")));
            continue;
        }
        ASSERT_TRUE(status.ok()) << status.message.toStdString();
        EXPECT_EQ(readFile(fx.tablePath("L0-2.sst")), readFile(fx.tablePath("L0-1.sst")));
        // Removed so that the 301 iteration's check for an absent file is meaningful.
        fs::remove(fx.tablePath("L0-2.sst"));
    }
}

TEST(TqEmbeddedDbTableWriter, FailedFileOperationLeavesNoFile) {
    using tqDbPlatform::FaultPoint;
    // Three records of about 40000 bytes: header, three block frames, index, bloom and footer are
    // pwrite calls 1 to 7.
    TqList<TableRecord_> records;
    for (int i = 0; i < 3; ++i)
        records.append(record("key" + std::to_string(i), 5 + i, 0, patternValue(40000, i)));
    struct Case {
        FaultPoint point;
        int nth;
        const char* prefix;
    };
    const Case cases[] = {
        {FaultPoint::Open, 1, "open failed: "},     {FaultPoint::Pwrite, 1, "pwrite failed: "},
        {FaultPoint::Pwrite, 2, "pwrite failed: "}, {FaultPoint::Pwrite, 4, "pwrite failed: "},
        {FaultPoint::Pwrite, 5, "pwrite failed: "}, {FaultPoint::Pwrite, 6, "pwrite failed: "},
        {FaultPoint::Pwrite, 7, "pwrite failed: "}, {FaultPoint::Ftruncate, 1, "ftruncate failed: "},
        {FaultPoint::Fsync, 1, "fsync failed: "},   {FaultPoint::Rename, 1, "rename failed: "},
    };
    Fixture fx;
    for (const Case& c : cases) {
        // The fault fires on the nth call of that kind. It is cleared straight after the write so
        // later iterations and tests run without faults.
        tqDbPlatform::injectFault(c.point, c.nth, EIO);
        const TqDbStatus status = fx.writer.writeTableFile(meta(1, 5, 7, 3, "L0-3.sst"), records);
        tqDbPlatform::clearFaults();
        EXPECT_EQ(status.code, TqDbStatus::IoError) << c.prefix << c.nth;
        // The message is the failing operation's prefix followed by the strerror text for the
        // injected errno.
        EXPECT_EQ(status.message.toStdString(), std::string(c.prefix) + std::strerror(EIO));
        // Whatever step fails, up to and including the rename, neither the temporary nor the final
        // file may remain.
        EXPECT_FALSE(fs::exists(fx.tmpPath("L0-3.sst"))) << c.prefix << c.nth;
        EXPECT_FALSE(fs::exists(fx.tablePath("L0-3.sst"))) << c.prefix << c.nth;
    }

    // The directory sync after the rename is the second fsync; its failure cannot undo the rename.
    tqDbPlatform::injectFault(FaultPoint::Fsync, 2, EIO);
    const TqDbStatus status = fx.writer.writeTableFile(meta(1, 5, 7, 3, "L0-3.sst"), records);
    tqDbPlatform::clearFaults();
    EXPECT_TRUE(status.ok()) << status.message.c_str();
    // Each record of about 40000 bytes gets its own block, so a complete file lists three frames.
    EXPECT_EQ(frameLengths(readFile(fx.tablePath("L0-3.sst"))).size(), 3u);
}

TEST(TqEmbeddedDbTableWriter, RewritingReplacesAStaleTemporary) {
    Fixture fx;
    fs::create_directories(fx.staging.c_str());
    {
        // The stale temporary is far larger than the table; the byte-for-byte match below shows
        // none of its content survives.
        std::ofstream stale(fx.tmpPath("L1-4.sst"), std::ios::binary);
        stale << std::string(500000, 'x');
    }
    ASSERT_TRUE(fx.writer.writeTableFile(meta(1, 1, 1, 1, "L1-4.sst"), {record("k", 1, 0, TqByteArray(""))}).ok());
    EXPECT_EQ(readFile(fx.tablePath("L1-4.sst")),
              readFile(std::string(tqtest::testsDataDir()) + "/embeddeddb/one_record.sst"));
}

TEST(TqEmbeddedDbTableWriter, FileIsSyncedBeforeRenameAndDirectoryAfter) {
    // Runs strace on a trivial command first so the test can skip where strace is missing or
    // ptrace is blocked.
    if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is missing or ptrace is not permitted here";
    tqtest::TempDir dir;
    char self[4096];
    // readlink does not add a terminator, so one byte is reserved for it.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const std::string log = dir.file("trace.log");
    // The environment variable makes the child write one table and exit. -f follows child
    // processes, and -y prints each descriptor's path in angle brackets, which the searches below
    // depend on.
    const std::string command = "TQ_DB_WRITE_ONE_TABLE_IN='" + dir.path().string() +
                                "' strace -f -y -e trace=fsync,fdatasync,rename,renameat,renameat2 -o '" + log + "' '" +
                                self + "' >/dev/null 2>&1";
    // A zero status also requires the child's table write to have succeeded.
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(fs::exists(dir.file("tables/L0-7.sst")));

    const std::string trace = readFile(log);
    // In order, these find the first fsync call, the staging temporary as its descriptor, the
    // first rename and the tables directory as a descriptor.
    const std::size_t fileSync = trace.find("fsync(");
    const std::size_t fileSyncTarget = trace.find("staging/L0-7.sst.tmp>)");
    const std::size_t rename = trace.find("rename");
    const std::size_t dirSync = trace.find("/tables>)");
    ASSERT_NE(fileSyncTarget, std::string::npos) << trace;
    ASSERT_NE(rename, std::string::npos) << trace;
    ASSERT_NE(dirSync, std::string::npos) << trace;
    EXPECT_LT(fileSync, fileSyncTarget);
    EXPECT_LT(fileSyncTarget, rename) << trace;
    EXPECT_LT(rename, dirSync) << trace;
    // The first fsync after the file's sync must also be the last fsync before the directory
    // descriptor, so exactly one fsync, the directory's, lies between them.
    EXPECT_EQ(trace.find("fsync(", fileSyncTarget), trace.rfind("fsync(", dirSync)) << "one fsync between: " << trace;
}
