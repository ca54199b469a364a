// Running the core on a string, and making inputs that exercise its awkward paths.
#pragma once

#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model.hpp"
#include "reducer.hpp"
#include "sink.hpp"

namespace reduce_test {

// A sink over buffer whose blocks are appended to out.
reduce::Sink string_sink(std::span<char> buffer, std::string& out);

// How a test runs the core: the kernel it reads with and the options' checks.
struct Core {
    const reduce::Kernel* kernel = reduce::kernels()[0];
    reduce::Checks checks = {};
};

// Feeds input to a Reducer in pieces of the given sizes (the last piece takes what is left),
// with an output buffer of out_capacity bytes, and returns what it wrote and its fault.
Result run_core(std::string_view input, const std::vector<std::size_t>& pieces,
                std::size_t out_capacity = 4096, Core core = {});

// Input with lines before and after it that nothing is read from, so that with all of it at
// once, or in large pieces, every one of its own lines is within reach of the core's loops.
std::string within_reach(std::string_view input);

// Piece sizes that cut input of length n at random places, from single bytes to large runs.
std::vector<std::size_t> random_pieces(std::mt19937_64& rng, std::size_t n);

// Random records with the features that make parsing hard: repeated and long keys (up to
// max_key bytes), blank and tab-only lines, CRLF, NUL bytes, signs, white space, junk,
// extra fields, and if faults is set huge numbers, some of them out of range.
std::string random_records(std::mt19937_64& rng, std::size_t lines, std::size_t max_key,
                           bool faults = true);

// Random records of every shape that the core's hot loop reads in place: runs of equal keys
// of the lengths where its comparisons change (1 to 16, 31 to 33, 63 to 65, up to max_key
// bytes), each often followed by a near miss (a byte more or less, a byte other where a
// comparison's window ends); tabs before the key and runs of tabs, 8 and more, before the
// count; white space (space, VT, FF, CR) and a sign before the digits; counts of 1 to 19
// digits, the int64 limits, leading zeros; CR LF; further fields and junk after the count;
// keys without count text, lines with no field, NUL bytes. Without fault no line is out of
// range, not even a total; with it, one line somewhere is.
std::string shaped_records(std::mt19937_64& rng, std::size_t lines, std::size_t max_key,
                           bool fault);

// Records for the options' checks: keys that sort after one another (for --check-order), in
// runs of one to a few records, and lines of the forms that --strict allows: white space and a
// sign before the count, leading zeros and the int64 limits, CR LF, further fields, empty
// lines, keys with spaces, CRs and bytes above 0x7F. With fault, one line somewhere breaks the
// rule checks names (one of them, if both): a key that sorts before the one before it (a byte
// less, a prefix of it, an earlier run's key), or a line of a common mistake (a space for the
// tab, `1.5`, `1,000`, `- 3`, a leading tab, two tabs, a key alone, a tab-only line, a NUL...).
std::string checked_records(std::mt19937_64& rng, std::size_t lines, reduce::Checks checks,
                            bool fault);

}  // namespace reduce_test
