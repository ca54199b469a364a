#include "core_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "reducer.hpp"
#include "sink.hpp"

namespace reduce_test {

Result run_core(std::string_view input, const std::vector<std::size_t>& pieces,
                std::size_t out_capacity) {
    Result r;
    std::vector<char> buffer(out_capacity);
    reduce::Sink sink(
        buffer,
        [](void* context, const char* data, std::size_t size) {
            static_cast<std::string*>(context)->append(data, size);
        },
        &r.out);
    reduce::Reducer reducer(sink);
    std::size_t at = 0;
    for (std::size_t i = 0; !r.fault && at < input.size(); ++i) {
        const std::size_t n =
            i < pieces.size() ? std::min(pieces[i], input.size() - at) : input.size() - at;
        // Each piece is copied into its own buffer, so a key kept past its piece is caught.
        std::vector<char> piece(input.begin() + static_cast<std::ptrdiff_t>(at),
                                input.begin() + static_cast<std::ptrdiff_t>(at + n));
        r.fault = reducer.feed(piece);
        std::fill(piece.begin(), piece.end(), '#');
        at += n;
    }
    if (!r.fault) r.fault = reducer.finish();
    sink.flush();
    return r;
}

void PrintTo(const Result& r, std::ostream* os) {
    static const char* const kKinds[] = {"none", "count range", "total range", "key length"};
    *os << testing::PrintToString(r.out.substr(0, 200)) << (r.out.size() > 200 ? "..." : "") << " ("
        << r.out.size() << " bytes), fault: " << kKinds[static_cast<int>(r.fault.kind)]
        << " at line " << r.fault.line;
}

std::vector<std::size_t> random_pieces(std::mt19937_64& rng, std::size_t n) {
    std::vector<std::size_t> pieces;
    const std::size_t scale = std::size_t{1} << (rng() % 14);
    for (std::size_t total = 0; total < n;) {
        const std::size_t piece = 1 + rng() % scale;
        pieces.push_back(piece);
        total += piece;
    }
    return pieces;
}

namespace {

template <class T, std::size_t N>
const T& pick(std::mt19937_64& rng, const T (&items)[N]) {
    return items[rng() % N];
}

std::string random_key(std::mt19937_64& rng, std::size_t max_key) {
    static const char* const kShort[] = {"a",       "b",   "ant", "Ant", "ant ",
                                         "big ant", "x\r", "\r",  "#"};
    if (max_key < 16 || rng() % 4 != 0) return pick(rng, kShort);
    // Long keys from a tiny alphabet, half of them of a few lengths, so equal ones recur.
    const std::size_t length =
        rng() % 2 ? 16 + (rng() % 4) * ((max_key - 16) / 3) : 1 + rng() % max_key;
    return std::string(length, "kq"[rng() % 2]);
}

std::string random_count(std::mt19937_64& rng, bool faults) {
    static const char* const kSmall[] = {"1",
                                         "2",
                                         "7",
                                         "-3",
                                         "+4",
                                         "0",
                                         "-0",
                                         " 5",
                                         "\v\f\r-6",
                                         "12ab",
                                         "2.9",
                                         "x",
                                         "",
                                         "+",
                                         "-",
                                         "- 1",
                                         "0000000000000000000000000000007",
                                         "3\r",
                                         "-12345678901"};
    // Counts that may push a total out of range, or are out of range themselves.
    static const char* const kLarge[] = {"9223372036854775807", "-9223372036854775808",
                                         "4611686018427387904", "-4611686018427387904",
                                         "9223372036854775808", "-9223372036854775809"};
    if (faults && rng() % 40 == 0) return pick(rng, kLarge);
    if (faults && rng() % 8 == 0) {
        return std::to_string(static_cast<long long>(rng() >> 2) - (1LL << 60));
    }
    return pick(rng, kSmall);
}

}  // namespace

std::string random_records(std::mt19937_64& rng, std::size_t lines, std::size_t max_key,
                           bool faults) {
    static const std::string kOddLines[] = {"", "\t\t", "\r", {"\0ant\t9", 6}, " ", "\t \t1"};
    std::string in;
    std::string key = "a";
    for (std::size_t i = 0; i < lines; ++i) {
        if (rng() % 12 == 0) {
            in += pick(rng, kOddLines);
        } else {
            if (rng() % 3 == 0) key = random_key(rng, max_key);
            std::string line(rng() % 8 == 0 ? rng() % 4 : 0, '\t');
            line += key;
            if (rng() % 10 != 0) line.append(1 + (rng() % 6 == 0 ? rng() % 3 : 0), '\t');
            line += random_count(rng, faults);
            if (rng() % 10 == 0) line += "\tnote\t8";
            if (rng() % 20 == 0) line.insert(rng() % (line.size() + 1), 1, '\0');
            if (rng() % 6 == 0) line += '\r';
            in += line;
        }
        if (i + 1 < lines || rng() % 2 == 0) in += '\n';
    }
    return in;
}

}  // namespace reduce_test
