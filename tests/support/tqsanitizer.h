#pragma once

// What a test may take into account about the build it runs in.

namespace tqtest {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Rounds of a test that repeats a race between threads to make its bad interleaving likely: `rounds`
// normally, `underThreadSanitizer` in a ThreadSanitizer build. There a loop's start and end alone
// cost about a second of CPU (the shadow of hundreds of fiber stacks is set up and reset), so a
// test that starts a thread or a loop per round runs for minutes on two loaded cores; and the
// sanitizer reports an unordered access from any round in which both sides of the race ran, whether
// or not the interleaving went wrong, so a few rounds find there what many rounds are needed for
// elsewhere.
constexpr int raceRounds(int rounds, int underThreadSanitizer) {
    return kThreadSanitizer ? underThreadSanitizer : rounds;
}

// Rounds of a test that repeats one piece of work many times to make a rare outcome likely (a kill
// at an unlucky moment, a reply that races the end of its connection): `rounds` normally,
// `underSanitizers` in an AddressSanitizer or ThreadSanitizer build. Those builds run the work
// several times slower on the same cores, and their checks look at every round: a few rounds cover
// the code there, and the plain build keeps hunting for the rare interleaving.
constexpr int sanitizerRounds(int rounds, int underSanitizers) {
    return kThreadSanitizer || kAddressSanitizer ? underSanitizers : rounds;
}

} // namespace tqtest
