#pragma once

#include <cstddef>

// Reached by the tests and benchmarks of the offline bundles; not for other callers.
namespace orvex::meshv2::detail {

// Forgets every remembered signature verification, so the next ones run in full.
void forgetVerifiedBundles();
// How many verifications are remembered now.
std::size_t verifiedBundleCount();

} // namespace orvex::meshv2::detail
