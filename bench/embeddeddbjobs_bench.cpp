// The database's background jobs beside their baselines on the same data.
//
// Level-0 compaction of 4 and 8 overlapping tables of 100-byte values (keys drawn so that about half
// of all records are older versions of a key another table holds too), beside LevelDB: the same
// records, batch by batch, sit in LevelDB's memtable and CompactRange writes them out and compacts
// them into level 1 (LevelDB starts compacting by itself as soon as it has 4 level-0 files, so a
// database with 8 of them cannot be set up; its figure therefore includes writing its level-0 table).
// Only the compaction is timed; bytes are the input records' keys and values.
//
// Blob collection of 200 values of 300 KiB, every one overwritten once, so half of all blob bytes
// are dead; beside RocksDB's integrated blob files, whose garbage collection runs inside a full
// CompactRange with every blob file eligible. Bytes are the live values rewritten. Also reported:
// the peak resident memory the job added, per live byte, and the longest time a thread waited for
// the database: for this database a thread that keeps taking its one lock, for RocksDB a thread
// that keeps reading one small key.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>

#include <leveldb/db.h>
#include <leveldb/options.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include "support/tqembeddeddbtestdb.h"
#include "tqbenchscratchdir.h"

using namespace tqEmbeddedDbDetail;
using Access = TqEmbeddedDbTestAccess;

namespace {

constexpr std::size_t kTableBytes = 16ull << 20; // per level-0 table
constexpr std::size_t kValueSize = 100;
constexpr std::size_t kBlobValueSize = 300 << 10;
constexpr int kBlobKeys = 200;

std::string keyOf(std::size_t index) {
    char key[32];
    std::snprintf(key, sizeof key, "user%016zu", index * 7919);
    return key;
}

std::string valueOf(std::size_t index, std::size_t version, std::size_t size) {
    std::string value(size, '\0');
    for (std::size_t j = 0; j < size; ++j)
        value[j] = static_cast<char>((index * 131 + version * 31 + j * 17) & 0xff);
    return value;
}

// The tables' contents: per table, sorted distinct key indexes with their version (the table).
struct Tables {
    std::vector<std::vector<std::size_t>> keys;
    std::size_t bytes = 0;
};

const Tables& tablesFor(int count) {
    static std::vector<std::pair<int, std::unique_ptr<Tables>>> cache;
    for (auto& entry : cache)
        if (entry.first == count)
            return *entry.second;
    auto tables = std::make_unique<Tables>();
    const std::size_t perTable = kTableBytes / (kValueSize + 20);
    const std::size_t space = perTable * static_cast<std::size_t>(count) / 2;
    std::mt19937_64 rng(count);
    for (int t = 0; t < count; ++t) {
        std::vector<std::size_t> keys;
        std::vector<bool> taken(space, false);
        while (keys.size() < perTable) {
            const std::size_t k = rng() % space;
            if (!taken[k]) {
                taken[k] = true;
                keys.push_back(k);
            }
        }
        // Sorted by the key text, as a table stores them.
        std::sort(keys.begin(), keys.end(), [](std::size_t a, std::size_t b) { return keyOf(a) < keyOf(b); });
        tables->bytes += keys.size() * (20 + kValueSize);
        tables->keys.push_back(std::move(keys));
    }
    cache.emplace_back(count, std::move(tables));
    return *cache.back().second;
}

// CPU time of the whole process (every thread, user and system), in milliseconds.
double processCpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

uint64_t statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::strlen(field), field) == 0)
            return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

// Peak resident memory from now on: memory the allocator holds free goes back to the system first,
// so that what the job allocates shows, and the kernel's high-water mark is reset.
uint64_t resetPeakRss() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusKb("VmRSS:");
}

// A thread that keeps doing `probe` and remembers the longest single call.
class StallProbe {
public:
    template <typename Probe> explicit StallProbe(Probe probe) {
        thread_ = std::thread([this, probe] {
            while (!stop_.load(std::memory_order_relaxed)) {
                const auto started = std::chrono::steady_clock::now();
                probe();
                const double ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
                longest_ = std::max(longest_, ms);
                std::this_thread::yield();
            }
        });
    }
    double stop() {
        stop_ = true;
        thread_.join();
        return longest_;
    }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    double longest_ = 0;
};

void BM_CompactionTq(benchmark::State& state) {
    const Tables& tables = tablesFor(static_cast<int>(state.range(0)));
    double cpuMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tqbench::ScratchDir dir("embeddeddbjobs_bench");
        auto db = std::make_unique<TqEmbeddedDb>();
        if (!Access::open(*db, dir.path).ok())
            std::abort();
        uint64_t sequence = 0;
        for (std::size_t t = 0; t < tables.keys.size(); ++t) {
            TableMeta_ meta;
            meta.fileId = Access::nextTableId(*db)++;
            meta.fileName = TqString("L0-") + TqString::number(static_cast<unsigned long long>(meta.fileId)) + ".sst";
            TqList<TableRecord_> records;
            for (std::size_t k : tables.keys[t]) {
                PrimaryRecord_ p;
                p.value = TqByteArray(valueOf(k, t, kValueSize));
                TableRecord_ r;
                r.key = TqByteArray(keyOf(k));
                r.sequence = ++sequence;
                encodePrimaryPayload_(p, r.value);
                records.push_back(std::move(r));
            }
            meta.minSequence = records.front().sequence;
            meta.maxSequence = records.back().sequence;
            meta.recordCount = records.size();
            if (!TableWriter_(db.get()).writeTableFile(meta, records).ok())
                std::abort();
            auto handle = std::make_shared<TableHandle_>();
            TqDbStatus status;
            if (!handle->open(Access::rootDir(*db), meta, Access::options(*db), nullptr, status))
                std::abort();
            std::lock_guard<std::mutex> lock(Access::mutex(*db));
            Access::tables(*db).push_back(meta);
            Access::tableHandles(*db).insert(meta.fileName, handle);
        }
        Access::rebuildCaches(*db);
        const double cpuBefore = processCpuMs();
        state.ResumeTiming();
        Access::compactL0(*db);
        if (!Access::waitForJobs(*db, std::chrono::minutes(10)) || Access::compactionCount(*db) != 1)
            std::abort();
        state.PauseTiming();
        cpuMs += processCpuMs() - cpuBefore;
        db.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tables.bytes));
    state.counters["cpuMs"] = cpuMs / static_cast<double>(state.iterations());
}

void BM_CompactionLevelDb(benchmark::State& state) {
    const Tables& tables = tablesFor(static_cast<int>(state.range(0)));
    double cpuMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tqbench::ScratchDir dir("embeddeddbjobs_bench");
        leveldb::Options options;
        options.create_if_missing = true;
        options.write_buffer_size = 4 * tables.bytes; // every batch stays in the memtable
        options.max_file_size = 4 * tables.bytes;
        options.compression = leveldb::kNoCompression;
        leveldb::DB* raw = nullptr;
        if (!leveldb::DB::Open(options, dir.path, &raw).ok())
            std::abort();
        std::unique_ptr<leveldb::DB> db(raw);
        leveldb::WriteOptions write;
        for (std::size_t t = 0; t < tables.keys.size(); ++t)
            for (std::size_t k : tables.keys[t])
                db->Put(write, keyOf(k), valueOf(k, t, kValueSize));
        const double cpuBefore = processCpuMs();
        state.ResumeTiming();
        db->CompactRange(nullptr, nullptr);
        state.PauseTiming();
        cpuMs += processCpuMs() - cpuBefore;
        db.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tables.bytes));
    state.counters["cpuMs"] = cpuMs / static_cast<double>(state.iterations());
}

// One collection on a database set up for it. Only the collection is timed (when `state` is given);
// `peakKb` receives the resident memory it added, measured only when asked for, since returning the
// allocator's free memory first makes the job fault its memory in anew (expensive on some virtual
// machines), which the timed runs are spared.
struct CollectionRun {
    virtual ~CollectionRun() = default;
    virtual void setUp(const std::string& dir) = 0;
    virtual void collect() = 0;
    virtual void probe() = 0;
    virtual void tearDown() = 0;
};

void runCollection(CollectionRun& run, benchmark::State* state, bool measurePeak, uint64_t& peakKb,
                   double& longestMs) {
    tqbench::ScratchDir dir("embeddeddbjobs_bench");
    run.setUp(dir.path);
    const uint64_t rssBefore = measurePeak ? resetPeakRss() : 0;
    StallProbe probe([&] { run.probe(); });
    if (state)
        state->ResumeTiming();
    run.collect();
    if (state)
        state->PauseTiming();
    longestMs = std::max(longestMs, probe.stop());
    if (measurePeak)
        peakKb = statusKb("VmHWM:") - std::min(statusKb("VmHWM:"), rssBefore);
    run.tearDown();
}

void benchmarkCollection(benchmark::State& state, CollectionRun& run) {
    uint64_t peakKb = 0;
    double longestMs = 0;
    double ignored = 0;
    runCollection(run, nullptr, true, peakKb, ignored);
    for (auto _ : state) {
        state.PauseTiming();
        uint64_t unused = 0;
        runCollection(run, &state, false, unused, longestMs);
        state.ResumeTiming();
    }
    const double live = static_cast<double>(kBlobKeys) * kBlobValueSize;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * live));
    state.counters["peakRssPerLive"] = static_cast<double>(peakKb) * 1024.0 / live;
    state.counters["longestWaitMs"] = longestMs;
}

struct TqCollection : CollectionRun {
    std::unique_ptr<TqEmbeddedDb> db;
    void setUp(const std::string& dir) override {
        db = std::make_unique<TqEmbeddedDb>();
        if (!Access::open(*db, dir).ok()) // 256 KiB blob threshold
            std::abort();
        for (int k = 0; k < kBlobKeys; ++k)
            Access::put(*db, TqByteArray(keyOf(k)), TqByteArray(valueOf(k, 0, kBlobValueSize)));
        Access::flushAll(*db); // one blob file, all of it live
        if (!Access::waitForJobs(*db, std::chrono::minutes(10)))
            std::abort();
        // Every value overwritten, flushed while a write waits in the memtable so that no
        // collection starts before the measured one.
        {
            TqEmbeddedDbTestAccess::MemTable_ overwrite;
            for (int k = 0; k < kBlobKeys; ++k) {
                PrimaryRecord_ record;
                record.sequence = ++Access::lastSequence(*db);
                record.value = TqByteArray(valueOf(k, 1, kBlobValueSize));
                overwrite.primary[TqByteArray(keyOf(k))] = std::move(record);
            }
            Access::put(*db, TqByteArray("quiet"), TqByteArray("no"));
            if (!Access::flushMemTable(*db, overwrite).ok())
                std::abort();
        }
        std::lock_guard<std::mutex> lock(Access::mutex(*db));
        Access::active(*db) = TqEmbeddedDbTestAccess::MemTable_();
    }
    void collect() override {
        Access::scheduleBlobGc(*db);
        if (!Access::waitForJobs(*db, std::chrono::minutes(10)) || Access::listFilesIn(Access::blobDir(*db).toStdString(), "").size() != 1)
            std::abort();
    }
    void probe() override { std::lock_guard<std::mutex> lock(Access::mutex(*db)); }
    void tearDown() override { db.reset(); }
};

struct RocksDbCollection : CollectionRun {
    std::unique_ptr<rocksdb::DB> db;
    void setUp(const std::string& dir) override {
        rocksdb::Options options;
        options.create_if_missing = true;
        options.compression = rocksdb::kNoCompression;
        options.disable_auto_compactions = true;
        options.write_buffer_size = 256ull << 20;
        options.enable_blob_files = true;
        options.min_blob_size = 256 << 10;
        options.blob_file_size = 1ull << 30;
        options.enable_blob_garbage_collection = true;
        options.blob_garbage_collection_age_cutoff = 1.0;
        rocksdb::DB* raw = nullptr;
        if (!rocksdb::DB::Open(options, dir, &raw).ok())
            std::abort();
        db.reset(raw);
        db->Put(rocksdb::WriteOptions(), "probe", "small");
        for (std::size_t version = 0; version < 2; ++version) {
            for (int k = 0; k < kBlobKeys; ++k)
                db->Put(rocksdb::WriteOptions(), keyOf(k), valueOf(k, version, kBlobValueSize));
            if (!db->Flush(rocksdb::FlushOptions()).ok())
                std::abort();
        }
    }
    void collect() override {
        rocksdb::CompactRangeOptions compact;
        compact.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
        if (!db->CompactRange(compact, nullptr, nullptr).ok())
            std::abort();
    }
    void probe() override {
        std::string value;
        db->Get(rocksdb::ReadOptions(), "probe", &value);
    }
    void tearDown() override { db.reset(); }
};

void BM_CollectionTq(benchmark::State& state) {
    TqCollection run;
    benchmarkCollection(state, run);
}

void BM_CollectionRocksDb(benchmark::State& state) {
    RocksDbCollection run;
    benchmarkCollection(state, run);
}

} // namespace

BENCHMARK(BM_CompactionTq)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CompactionLevelDb)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CollectionTq)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CollectionRocksDb)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
