// Flush of one 64 MiB memtable of 100 B, 4 KiB and 300 KiB values (the last above the 256 KiB blob
// threshold, so its values go to a blob file) into level-0 tables, beside LevelDB and RocksDB on the
// same records. Only the flush is timed; filling the memtable is not.
//   LevelDB: writes with sync off, then a full CompactRange, which flushes its memtable and compacts
//            the result. Its write-ahead log cannot be turned off, so its puts also wrote a log
//            (untimed).
//   RocksDB: writes with the log disabled, then an explicit Flush.
// Figures: bytes/s and items/s of the flush, and fsync + fdatasync calls per flush (counted for all
// three by wrapping the two calls in this program).
#include <benchmark/benchmark.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include "support/tqembeddeddbtestdb.h"
#include "tqbenchscratchdir.h"

namespace {

std::atomic<uint64_t> gSyncCalls{0};

} // namespace

// Every fsync and fdatasync of this process, the libraries' included, passes through here.
extern "C" int fsync(int fd) {
    gSyncCalls.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
    gSyncCalls.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace {

constexpr std::size_t kMemTableBytes = 64ull << 20;

struct Dataset {
    std::vector<std::string> keys;
    std::vector<std::string> values;
    std::size_t bytes = 0;
};

const Dataset& dataset(std::size_t valueSize) {
    static std::vector<std::pair<std::size_t, std::unique_ptr<Dataset>>> cache;
    for (auto& entry : cache)
        if (entry.first == valueSize)
            return *entry.second;
    auto d = std::make_unique<Dataset>();
    const std::size_t count = kMemTableBytes / (valueSize + 20);
    for (std::size_t i = 0; i < count; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "user%016zu", i * 7919);
        std::string value(valueSize, '\0');
        for (std::size_t j = 0; j < valueSize; ++j)
            value[j] = static_cast<char>((i * 131 + j * 17) & 0xff);
        d->bytes += std::strlen(key) + value.size();
        d->keys.emplace_back(key);
        d->values.push_back(std::move(value));
    }
    cache.emplace_back(valueSize, std::move(d));
    return *cache.back().second;
}

void report(benchmark::State& state, const Dataset& d, uint64_t syncs) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * d.keys.size()));
    state.counters["fsyncs"] = static_cast<double>(syncs) / static_cast<double>(state.iterations());
}

void BM_FlushTq(benchmark::State& state) {
    const Dataset& d = dataset(static_cast<std::size_t>(state.range(0)));
    uint64_t syncs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tqbench::ScratchDir dir("embeddeddbflush_bench");
        auto db = std::make_unique<TqEmbeddedDb>();
        TqEmbeddedDbOptions options; // 64 MiB memtable, 256 KiB blob threshold
        if (!TqEmbeddedDbTestAccess::open(*db, dir.path, options).ok())
            std::abort();
        for (std::size_t i = 0; i < d.keys.size(); ++i)
            TqEmbeddedDbTestAccess::put(*db, TqByteArray(d.keys[i]), TqByteArray(d.values[i]));
        const uint64_t before = gSyncCalls.load();
        state.ResumeTiming();
        TqEmbeddedDbTestAccess::flushAll(*db);
        state.PauseTiming();
        syncs += gSyncCalls.load() - before;
        if (TqEmbeddedDbTestAccess::flushCount(*db) != 1)
            std::abort();
        db.reset();
        state.ResumeTiming();
    }
    report(state, d, syncs);
}

void BM_FlushLevelDb(benchmark::State& state) {
    const Dataset& d = dataset(static_cast<std::size_t>(state.range(0)));
    uint64_t syncs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tqbench::ScratchDir dir("embeddeddbflush_bench");
        leveldb::Options options;
        options.create_if_missing = true;
        options.write_buffer_size = 2 * kMemTableBytes; // everything stays in one memtable
        options.max_file_size = 2 * kMemTableBytes;
        options.compression = leveldb::kNoCompression;
        leveldb::DB* raw = nullptr;
        if (!leveldb::DB::Open(options, dir.path, &raw).ok())
            std::abort();
        std::unique_ptr<leveldb::DB> db(raw);
        leveldb::WriteOptions write;
        write.sync = false;
        for (std::size_t i = 0; i < d.keys.size(); ++i)
            db->Put(write, d.keys[i], d.values[i]);
        const uint64_t before = gSyncCalls.load();
        state.ResumeTiming();
        db->CompactRange(nullptr, nullptr);
        state.PauseTiming();
        syncs += gSyncCalls.load() - before;
        db.reset();
        state.ResumeTiming();
    }
    report(state, d, syncs);
}

void BM_FlushRocksDb(benchmark::State& state) {
    const Dataset& d = dataset(static_cast<std::size_t>(state.range(0)));
    uint64_t syncs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tqbench::ScratchDir dir("embeddeddbflush_bench");
        rocksdb::Options options;
        options.create_if_missing = true;
        options.write_buffer_size = 2 * kMemTableBytes;
        options.compression = rocksdb::kNoCompression;
        options.disable_auto_compactions = true;
        rocksdb::DB* raw = nullptr;
        if (!rocksdb::DB::Open(options, dir.path, &raw).ok())
            std::abort();
        std::unique_ptr<rocksdb::DB> db(raw);
        rocksdb::WriteOptions write;
        write.disableWAL = true;
        for (std::size_t i = 0; i < d.keys.size(); ++i)
            db->Put(write, d.keys[i], d.values[i]);
        const uint64_t before = gSyncCalls.load();
        state.ResumeTiming();
        if (!db->Flush(rocksdb::FlushOptions()).ok())
            std::abort();
        state.PauseTiming();
        syncs += gSyncCalls.load() - before;
        db.reset();
        state.ResumeTiming();
    }
    report(state, d, syncs);
}

} // namespace

BENCHMARK(BM_FlushTq)->Arg(100)->Arg(4096)->Arg(300 << 10)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FlushLevelDb)->Arg(100)->Arg(4096)->Arg(300 << 10)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FlushRocksDb)->Arg(100)->Arg(4096)->Arg(300 << 10)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
