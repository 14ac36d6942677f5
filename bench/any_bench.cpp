// The variant against std::any. std::any has no conversions, so its baseline for each conversion is
// the hand-written dispatch a caller would otherwise write: test the held type, cast, convert.

#include <benchmark/benchmark.h>

#include <any>
#include <charconv>
#include <cstdlib>
#include <string>
#include <typeinfo>

#include "core/types/TqAny"

namespace {

// Parses as the int 12345, so the text-to-int cases succeed on both sides.
const TqString kShortText("12345");
// Parses as a double; the text-to-double cases read it with each holder's own conversion.
const TqString kDoubleText("3.14159265358979");
// 64 characters, made once, so the construct cases time only the copy into the holder and not
// building the string.
const std::string kLongStd(64, 'x');

// The hand-written conversions of the baselines.
int handToInt(const std::any& value, bool* ok) {
    *ok = true;
    if (value.type() == typeid(int))
        return std::any_cast<int>(value);
    // Narrowed with static_cast and no range check, so ok stays true even when the value does not
    // fit in an int.
    if (value.type() == typeid(long long))
        return static_cast<int>(std::any_cast<long long>(value));
    if (value.type() == typeid(TqString)) {
        // The pointer form of any_cast reads the string in place without copying it. It cannot be
        // null here, because the type was checked just above.
        const TqString& text = *std::any_cast<TqString>(&value);
        int result = 0;
        // from_chars accepts no leading whitespace or '+'. "12345" gives 12345 with ok true; "x1"
        // leaves result at 0 with ok false. Trailing non-digits are ignored: "12a" gives 12 with
        // ok true.
        const auto r = std::from_chars(text.data(), text.data() + text.size(), result);
        *ok = r.ec == std::errc();
        return result;
    }
    *ok = false;
    return 0;
}

// Has no ok flag: text strtod cannot parse and any unhandled type both give 0.0. strtod follows
// the C locale's decimal point.
double handToDouble(const std::any& value) {
    if (value.type() == typeid(double))
        return std::any_cast<double>(value);
    if (value.type() == typeid(TqString))
        return std::strtod(std::any_cast<TqString>(&value)->c_str(), nullptr);
    return 0.0;
}

// Handles only int; every other held type gives an empty TqString.
TqString handToText(const std::any& value) {
    if (value.type() == typeid(int)) {
        // Sixteen bytes hold any 32-bit int, the longest being the 11 characters of "-2147483648".
        char buffer[16];
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, std::any_cast<int>(value));
        // to_chars writes no terminator, so the length comes from r.ptr. 123456 gives 6
        // characters.
        return TqString(buffer, static_cast<std::size_t>(r.ptr - buffer));
    }
    return TqString();
}

void BM_ConstructInt_TqAny(benchmark::State& state) {
    // Each iteration builds and destroys one holder. DoNotOptimize keeps the construction from
    // being removed.
    for (auto _ : state) {
        TqAny value(42);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ConstructInt_TqAny);

void BM_ConstructInt_StdAny(benchmark::State& state) {
    for (auto _ : state) {
        std::any value(42);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ConstructInt_StdAny);

void BM_ConstructTqString_TqAny(benchmark::State& state) {
    for (auto _ : state) {
        TqAny value(kShortText);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ConstructTqString_TqAny);

void BM_ConstructTqString_StdAny(benchmark::State& state) {
    for (auto _ : state) {
        std::any value(kShortText);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ConstructTqString_StdAny);

void BM_ConstructLongStdString_TqAny(benchmark::State& state) {
    for (auto _ : state) {
        TqAny value(kLongStd);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ConstructLongStdString_TqAny);

void BM_ConstructLongStdString_StdAny(benchmark::State& state) {
    for (auto _ : state) {
        std::any value(kLongStd);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ConstructLongStdString_StdAny);

void BM_CopyInt_TqAny(benchmark::State& state) {
    // The source is built outside the loop, so only the copy is timed.
    const TqAny source(42);
    for (auto _ : state) {
        TqAny copy(source);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyInt_TqAny);

void BM_CopyInt_StdAny(benchmark::State& state) {
    const std::any source(42);
    for (auto _ : state) {
        std::any copy(source);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyInt_StdAny);

void BM_CopyTqString_TqAny(benchmark::State& state) {
    const TqAny source(kShortText);
    for (auto _ : state) {
        TqAny copy(source);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyTqString_TqAny);

void BM_CopyTqString_StdAny(benchmark::State& state) {
    const std::any source(kShortText);
    for (auto _ : state) {
        std::any copy(source);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyTqString_StdAny);

void BM_ToIntFromInt_TqAny(benchmark::State& state) {
    const TqAny value(42);
    for (auto _ : state) {
        bool ok = false;
        // Both the result and the flag go to DoNotOptimize, so neither the conversion nor the ok
        // write can be dropped.
        benchmark::DoNotOptimize(value.toInt(&ok));
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_ToIntFromInt_TqAny);

void BM_ToIntFromInt_StdAnyHand(benchmark::State& state) {
    const std::any value(42);
    for (auto _ : state) {
        bool ok = false;
        benchmark::DoNotOptimize(handToInt(value, &ok));
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_ToIntFromInt_StdAnyHand);

void BM_ToIntFromText_TqAny(benchmark::State& state) {
    const TqAny value(kShortText);
    for (auto _ : state) {
        bool ok = false;
        benchmark::DoNotOptimize(value.toInt(&ok));
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_ToIntFromText_TqAny);

void BM_ToIntFromText_StdAnyHand(benchmark::State& state) {
    const std::any value(kShortText);
    for (auto _ : state) {
        bool ok = false;
        benchmark::DoNotOptimize(handToInt(value, &ok));
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_ToIntFromText_StdAnyHand);

void BM_TextToDouble_TqAny(benchmark::State& state) {
    const TqAny value(kDoubleText);
    for (auto _ : state)
        benchmark::DoNotOptimize(value.toDouble());
}
BENCHMARK(BM_TextToDouble_TqAny);

void BM_TextToDouble_StdAnyHand(benchmark::State& state) {
    const std::any value(kDoubleText);
    for (auto _ : state)
        benchmark::DoNotOptimize(handToDouble(value));
}
BENCHMARK(BM_TextToDouble_StdAnyHand);

void BM_IntToText_TqAnyConvert(benchmark::State& state) {
    const TqAny value(123456);
    for (auto _ : state) {
        // The result is again a TqAny. The baseline therefore wraps handToText's string in a
        // std::any, so both sides end holding text in a holder.
        TqAny text = value.convert<TqString>();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_IntToText_TqAnyConvert);

void BM_IntToText_StdAnyHand(benchmark::State& state) {
    const std::any value(123456);
    for (auto _ : state) {
        std::any text(handToText(value));
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_IntToText_StdAnyHand);

} // namespace
