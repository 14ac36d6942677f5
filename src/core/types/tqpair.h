/*
 * TqPair is a plain alias of std::pair, with all its members and comparisons.
 */
#pragma once

#include <utility>

template <typename A, typename B>
using TqPair = std::pair<A, B>;
