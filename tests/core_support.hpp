// Running the core on a string, and making inputs that exercise its awkward paths.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "model.hpp"

namespace reduce_test {

// Feeds input to a Reducer in pieces of the given sizes (the last piece takes what is left),
// with an output buffer of out_capacity bytes, and returns what it wrote and its fault.
Result run_core(std::string_view input, const std::vector<std::size_t>& pieces,
                std::size_t out_capacity = 4096);

// Piece sizes that cut input of length n at random places, from single bytes to large runs.
std::vector<std::size_t> random_pieces(std::mt19937_64& rng, std::size_t n);

// Random records with the features that make parsing hard: repeated and long keys (up to
// max_key bytes), blank and tab-only lines, CRLF, NUL bytes, signs, white space, junk,
// extra fields, and if faults is set huge numbers, some of them out of range.
std::string random_records(std::mt19937_64& rng, std::size_t lines, std::size_t max_key,
                           bool faults = true);

}  // namespace reduce_test
