// Number text conversion: TqString's reading and writing beside std::from_chars / std::to_chars on
// the same inputs.

#include "core/types/tqstring.h"

#include <benchmark/benchmark.h>
#include <charconv>
#include <string>
#include <vector>

namespace {

// Built once on first call and reused by every benchmark, so constructing the texts is never
// timed. The eight values mix signs and lengths, and "2147483647" is exactly the largest 32-bit
// int.
const std::vector<TqString>& integerTexts() {
    static const std::vector<TqString> texts = {"0", "42", "-17", "123456", "2147483647", "-98765432", "7", "1000000"};
    return texts;
}

const std::vector<TqString>& doubleTexts() {
    static const std::vector<TqString> texts = {"0.5", "3.14159", "-2.5e10", "1e-7", "12345.678", "6.02214076e23"};
    return texts;
}

void BM_TqStringToInt(benchmark::State& state) {
    for (auto _ : state) {
        for (const TqString& t : integerTexts()) {
            bool ok = false;
            // The flag lets toInt report whether it parsed; it is never read. DoNotOptimize keeps
            // the parsed value from being optimised away.
            benchmark::DoNotOptimize(t.toInt(&ok));
        }
    }
    // Items are iterations times eight texts, so the rate is per text and lines up with
    // BM_FromCharsInt.
    state.SetItemsProcessed(state.iterations() * static_cast<long>(integerTexts().size()));
}
BENCHMARK(BM_TqStringToInt);

void BM_FromCharsInt(benchmark::State& state) {
    for (auto _ : state) {
        for (const TqString& t : integerTexts()) {
            int v = 0;
            // The result struct is ignored: every text here fits an int and is plain decimal, so
            // no call fails.
            std::from_chars(t.data(), t.data() + t.size(), v);
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(integerTexts().size()));
}
BENCHMARK(BM_FromCharsInt);

void BM_TqStringToDouble(benchmark::State& state) {
    for (auto _ : state) {
        for (const TqString& t : doubleTexts()) {
            double v = 0;
            // Both the returned value and the double written through v are kept visible, so
            // neither half of the parse can be elided.
            benchmark::DoNotOptimize(t.parseNumericDouble(v));
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(doubleTexts().size()));
}
BENCHMARK(BM_TqStringToDouble);

void BM_FromCharsDouble(benchmark::State& state) {
    for (auto _ : state) {
        for (const TqString& t : doubleTexts()) {
            double v = 0;
            // The default general format also reads exponent forms such as "-2.5e10" and "1e-7".
            std::from_chars(t.data(), t.data() + t.size(), v);
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(doubleTexts().size()));
}
BENCHMARK(BM_FromCharsDouble);

// Several values are beyond 32 bits, so number's long long path is measured.
const long long kValues[] = {0, 7, -42, 123456, -98765432, 2147483647, 9007199254740993LL, -1};

void BM_TqStringNumber(benchmark::State& state) {
    for (auto _ : state) {
        for (long long v : kValues)
            benchmark::DoNotOptimize(TqString::number(v));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(std::size(kValues)));
}
BENCHMARK(BM_TqStringNumber);

// Baseline: to_chars into a buffer, then the same string construction the product must do.
void BM_ToCharsIntoString(benchmark::State& state) {
    for (auto _ : state) {
        for (long long v : kValues) {
            // A long long needs at most 20 characters (19 digits and a sign), so 24 bytes always
            // suffice and to_chars cannot fail for lack of room.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v);
            // r.ptr is one past the last digit, so the string is exactly the digits written.
            benchmark::DoNotOptimize(std::string(buf, r.ptr));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(std::size(kValues)));
}
BENCHMARK(BM_ToCharsIntoString);

} // namespace
