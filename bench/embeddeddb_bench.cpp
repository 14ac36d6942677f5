// Sorted table files: writing one table (durably: fsync, rename, directory sync) and opening one
// plus reading every record, for 100-byte and 4 KiB values, beside LevelDB's table builder and
// table iterator on the same records (no compression, a 10-bit-per-key bloom filter on both sides,
// checksums verified, records copied out).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/table.h>
#include <leveldb/table_builder.h>

#include "core/embeddeddb/tqembeddeddbtablehandle.h"
#include "core/embeddeddb/tqembeddeddbtablewriter.h"
#include "tqbenchscratchdir.h"

using namespace tqEmbeddedDbDetail;

namespace {

// With 100-byte values this gives 8388608 / 100 = 83886 records; with 4096-byte values it gives
// 2048.
constexpr std::size_t kTableBytes = 8 << 20; // about 8 MiB of values per table

// The same records in two forms: raw pairs for LevelDB and TableRecord_s for the table writer.
// bytes sums key and value lengths.
struct Dataset {
    std::vector<std::pair<std::string, std::string>> raw;
    TqList<TableRecord_> records;
    std::size_t bytes = 0;
};

// Datasets are built once per value size and cached. unique_ptr keeps the returned references
// valid when the cache vector grows.
const Dataset& dataset(std::size_t valueSize) {
    static std::vector<std::pair<std::size_t, std::unique_ptr<Dataset>>> cache;
    for (auto& entry : cache)
        if (entry.first == valueSize)
            return *entry.second;
    auto d = std::make_unique<Dataset>();
    const std::size_t count = kTableBytes / valueSize;
    for (std::size_t i = 0; i < count; ++i) {
        char key[32];
        // Keys are "user" plus i*7919 zero-padded to 16 digits, so each key is 20 bytes; i=1 gives
        // user0000000000007919.
        std::snprintf(key, sizeof key, "user%016zu", i * 7919);
        std::string value(valueSize, '\0');
        for (std::size_t j = 0; j < valueSize; ++j)
            value[j] = static_cast<char>((i * 131 + j * 17) & 0xff);
        d->raw.emplace_back(key, value);
    }
    // Both table builders take keys in ascending order, so the pairs are sorted before the records
    // are derived from them.
    std::sort(d->raw.begin(), d->raw.end());
    for (std::size_t i = 0; i < d->raw.size(); ++i) {
        TableRecord_ r;
        r.key = TqByteArray(d->raw[i].first);
        // Sequence numbers run from 1 to n, matching the min and max sequence in metaFor.
        r.sequence = i + 1;
        r.value = TqByteArray(d->raw[i].second);
        d->records.append(std::move(r));
        // For 100-byte values, bytes = 83886 * (20 + 100) = 10066320.
        d->bytes += d->raw[i].first.size() + d->raw[i].second.size();
    }
    cache.emplace_back(valueSize, std::move(d));
    return *cache.back().second;
}

// The same metadata serves both the writer and the later open, so the file name and counts must
// agree between them.
TableMeta_ metaFor(const Dataset& d) {
    TableMeta_ meta;
    meta.fileName = "L0-1.sst";
    meta.minSequence = 1;
    meta.maxSequence = d.records.size();
    meta.recordCount = d.records.size();
    return meta;
}

leveldb::Options levelDbOptions() {
    // The policy is made once and kept for the process, because Options only holds a pointer that
    // must outlive every table using it.
    static const leveldb::FilterPolicy* bloom = leveldb::NewBloomFilterPolicy(10);
    leveldb::Options options;
    options.compression = leveldb::kNoCompression;
    options.filter_policy = bloom;
    options.paranoid_checks = true;
    return options;
}

// Throughput is iterations times one table's bytes and records.
void report(benchmark::State& state, const Dataset& d) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * d.records.size()));
}

void BM_TqTableWrite(benchmark::State& state) {
    const Dataset& d = dataset(static_cast<std::size_t>(state.range(0)));
    tqbench::ScratchDir dir("embeddeddb_bench");
    TableWriter_ writer(TqString(dir.path + "/staging"), TqString(dir.path + "/tables"));
    const TableMeta_ meta = metaFor(d);
    for (auto _ : state) {
        // A failed write marks the run as skipped, but the loop keeps going.
        if (!writer.writeTableFile(meta, d.records).ok())
            state.SkipWithError("write failed");
    }
    report(state, d);
}

void BM_LevelDbTableWrite(benchmark::State& state) {
    const Dataset& d = dataset(static_cast<std::size_t>(state.range(0)));
    tqbench::ScratchDir dir("embeddeddb_bench");
    leveldb::Env* env = leveldb::Env::Default();
    const leveldb::Options options = levelDbOptions();
    const std::string tmp = dir.path + "/000001.ldb.tmp";
    const std::string final = dir.path + "/000001.ldb";
    for (auto _ : state) {
        leveldb::WritableFile* file = nullptr;
        if (!env->NewWritableFile(tmp, &file).ok()) {
            state.SkipWithError("open failed");
            break;
        }
        {
            // The builder lives in its own scope so it is finished and destroyed before the file
            // is synced, closed and renamed.
            leveldb::TableBuilder builder(options, file);
            for (const auto& [key, value] : d.raw)
                builder.Add(key, value);
            if (!builder.Finish().ok())
                state.SkipWithError("finish failed");
        }
        // The same durability as the table writer: file sync, rename, directory sync.
        if (!file->Sync().ok() || !file->Close().ok() || !env->RenameFile(tmp, final).ok())
            state.SkipWithError("sync or rename failed");
        delete file;
        // Syncing the directory makes the rename durable, the last of the three steps.
        const int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(fd);
        ::close(fd);
    }
    report(state, d);
}

void BM_TqTableOpenScan(benchmark::State& state) {
    const Dataset& d = dataset(static_cast<std::size_t>(state.range(0)));
    tqbench::ScratchDir dir("embeddeddb_bench");
    TableWriter_ writer(TqString(dir.path + "/staging"), TqString(dir.path + "/tables"));
    const TableMeta_ meta = metaFor(d);
    // The table is written once and untimed; each iteration then opens it and reads all records.
    if (!writer.writeTableFile(meta, d.records).ok()) {
        state.SkipWithError("write failed");
        return;
    }
    const TqEmbeddedDbOptions options;
    for (auto _ : state) {
        // A fresh handle per iteration puts the open cost into every measurement.
        TableHandle_ handle;
        TqDbStatus status;
        TqList<TableRecord_> out;
        // A record count that differs from the dataset counts as a failed read.
        if (!handle.open(TqString(dir.path), meta, options, nullptr, status) || !handle.iterateAll(out) ||
            out.size() != d.records.size())
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(out.data());
    }
    report(state, d);
}

void BM_LevelDbTableOpenScan(benchmark::State& state) {
    const Dataset& d = dataset(static_cast<std::size_t>(state.range(0)));
    tqbench::ScratchDir dir("embeddeddb_bench");
    leveldb::Env* env = leveldb::Env::Default();
    const leveldb::Options options = levelDbOptions();
    const std::string path = dir.path + "/000001.ldb";
    {
        // This untimed build skips the sync, since only reads follow.
        leveldb::WritableFile* file = nullptr;
        env->NewWritableFile(path, &file);
        leveldb::TableBuilder builder(options, file);
        for (const auto& [key, value] : d.raw)
            builder.Add(key, value);
        builder.Finish();
        file->Close();
        delete file;
    }
    leveldb::ReadOptions read;
    read.verify_checksums = true;
    // With fill_cache off, blocks are not kept between iterations, and checksums are verified as
    // on the table handle's side.
    read.fill_cache = false;
    for (auto _ : state) {
        uint64_t size = 0;
        leveldb::RandomAccessFile* file = nullptr;
        leveldb::Table* table = nullptr;
        // Table::Open needs the file size, so it is read first.
        if (!env->GetFileSize(path, &size).ok() || !env->NewRandomAccessFile(path, &file).ok() ||
            !leveldb::Table::Open(options, file, size, &table).ok()) {
            state.SkipWithError("open failed");
            break;
        }
        std::vector<std::pair<std::string, std::string>> out;
        leveldb::Iterator* it = table->NewIterator(read);
        for (it->SeekToFirst(); it->Valid(); it->Next())
            out.emplace_back(it->key().ToString(), it->value().ToString());
        if (!it->status().ok() || out.size() != d.raw.size())
            state.SkipWithError("scan failed");
        // Deletion order: the iterator goes before the table, and the table before the file it
        // reads from.
        delete it;
        delete table;
        delete file;
        benchmark::DoNotOptimize(out.data());
    }
    report(state, d);
}

} // namespace

// The arguments are the value sizes; real time is used so fsync waits are counted.
BENCHMARK(BM_TqTableWrite)->Arg(100)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LevelDbTableWrite)->Arg(100)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TqTableOpenScan)->Arg(100)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LevelDbTableOpenScan)->Arg(100)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
