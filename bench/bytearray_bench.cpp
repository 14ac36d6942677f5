// Receive-buffer use of TqByteArray: 1500-byte chunks appended at the end, consumed from the front
// in small pieces (10..100 bytes), against std::string doing the same with erase(0, n).
// Throughput per byte must stay flat as the buffer grows: consuming from the front is linear.
#include "core/types/tqbytearray.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kChunk = 1500;

const std::string& chunk() {
    static const std::string data = [] {
        std::string s(kChunk, '\0');
        for (std::size_t i = 0; i < kChunk; ++i)
            s[i] = static_cast<char>(i * 131 + 7);
        return s;
    }();
    return data;
}

// The same piece sizes for every contender.
const std::vector<int>& pieces() {
    static const std::vector<int> sizes = [] {
        std::vector<int> v(4096);
        unsigned x = 12345;
        for (int& n : v) {
            x = x * 1103515245u + 12345u;
            n = 10 + static_cast<int>((x >> 16) % 91);
        }
        return v;
    }();
    return sizes;
}

struct TqBuffer {
    TqByteArray b;
    void append(const std::string& s) { b.insertData(b.size(), s.data(), s.size()); }
    std::size_t size() const { return b.size(); }
    char consume(int n) {
        const char first = b.constData()[0];
        b.remove(0, n);
        return first;
    }
};

struct StdBuffer {
    std::string b;
    void append(const std::string& s) { b.append(s); }
    std::size_t size() const { return b.size(); }
    char consume(int n) {
        const char first = b[0];
        b.erase(0, static_cast<std::size_t>(n));
        return first;
    }
};

// Fill the buffer to state.range(0) bytes, then drain it piece by piece. The buffer is reused so
// its capacity is kept and fresh pages from the kernel do not dominate the figure.
template <typename Buffer>
void fillThenDrain(benchmark::State& state) {
    const auto total = static_cast<std::size_t>(state.range(0));
    const std::vector<int>& sizes = pieces();
    Buffer buffer;
    for (auto _ : state) {
        while (buffer.size() < total)
            buffer.append(chunk());
        std::size_t i = 0;
        char sink = 0;
        while (buffer.size() > 0)
            sink ^= buffer.consume(sizes[i++ % sizes.size()]);
        benchmark::DoNotOptimize(sink);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(total));
}

// A steady stream with a backlog of state.range(0) bytes: each arriving chunk is consumed in pieces
// while the backlog stays behind it.
template <typename Buffer>
void streamWithBacklog(benchmark::State& state) {
    const auto backlog = static_cast<std::size_t>(state.range(0));
    const std::vector<int>& sizes = pieces();
    Buffer buffer;
    while (buffer.size() < backlog)
        buffer.append(chunk());
    std::size_t i = 0;
    char sink = 0;
    for (auto _ : state) {
        buffer.append(chunk());
        std::size_t consumed = 0;
        while (consumed < kChunk) {
            const int n = sizes[i++ % sizes.size()];
            sink ^= buffer.consume(n);
            consumed += static_cast<std::size_t>(n);
        }
        if (buffer.size() < backlog)
            buffer.append(chunk());
    }
    benchmark::DoNotOptimize(sink);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kChunk));
}

void BM_TqByteArray_FillThenDrain(benchmark::State& state) {
    fillThenDrain<TqBuffer>(state);
}
void BM_StdString_FillThenDrain(benchmark::State& state) {
    fillThenDrain<StdBuffer>(state);
}
void BM_TqByteArray_StreamWithBacklog(benchmark::State& state) {
    streamWithBacklog<TqBuffer>(state);
}
void BM_StdString_StreamWithBacklog(benchmark::State& state) {
    streamWithBacklog<StdBuffer>(state);
}

} // namespace

BENCHMARK(BM_TqByteArray_FillThenDrain)->Arg(16 << 10)->Arg(128 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdString_FillThenDrain)->Arg(16 << 10)->Arg(128 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TqByteArray_StreamWithBacklog)->Arg(16 << 10)->Arg(128 << 10)->Arg(1 << 20);
BENCHMARK(BM_StdString_StreamWithBacklog)->Arg(16 << 10)->Arg(128 << 10)->Arg(1 << 20);
