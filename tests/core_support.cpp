#include "core_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include "reducer.hpp"
#include "sink.hpp"

namespace reduce_test {

reduce::Sink string_sink(std::span<char> buffer, std::string& out) {
    return reduce::Sink(
        buffer,
        [](void* context, const char* data, std::size_t size) {
            static_cast<std::string*>(context)->append(data, size);
        },
        &out);
}

Result run_core(std::string_view input, const std::vector<std::size_t>& pieces,
                std::size_t out_capacity, Core core) {
    Result r;
    std::vector<char> buffer(out_capacity);
    reduce::Sink sink = string_sink(buffer, r.out);
    // The key buffers are the tests' own, used again by each run: a mapping for each of the
    // hundreds of thousands of runs would cost more than the run.
    static std::vector<char> keys(reduce::kKeyBuffers);
    reduce::Reducer reducer(sink, core.checks, *core.kernel, keys);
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

std::string within_reach(std::string_view input) {
    return std::string(reduce::kBehind, '\n').append(input).append(reduce::kReach, '\n');
}

void PrintTo(const Result& r, std::ostream* os) {
    *os << testing::PrintToString(r.out.substr(0, 200)) << (r.out.size() > 200 ? "..." : "") << " ("
        << r.out.size() << " bytes), fault: " << reduce::describe(r.fault.kind) << " at line "
        << r.fault.line;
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

namespace {

// A byte of a shaped key: mostly 'k', so that equal keys recur, else one that a key may hold
// and a scanner may take for something else.
char key_byte(std::mt19937_64& rng) {
    static const char kOdd[] = {' ', '\r', '\v', '#', '0', '-', '\x80', '\xff'};
    return rng() % 4 ? 'k' : pick(rng, kOdd);
}

// The key of a shaped record other than last: often last with a byte more or less, or with
// one byte other where a comparison's window starts or ends; else a new key.
std::string shaped_key(std::mt19937_64& rng, const std::string& last, std::size_t max_key) {
    if (!last.empty() && rng() % 2 == 0) {
        std::string key = last;
        switch (rng() % 4) {
            case 0:
                key += 'q';  // where the key's tab was
                break;
            case 1:
                if (key.size() > 1) key.pop_back();
                break;
            default: {
                static const std::size_t kAt[] = {0, 7, 8, 15, 16, 31, 32, 33, 63, 64};
                const std::size_t at =
                    std::min(rng() % 2 ? key.size() - 1 : pick(rng, kAt), key.size() - 1);
                key[at] = key[at] == 'q' ? 'k' : 'q';
            }
        }
        if (key != last && key.size() <= max_key) return key;
    }
    static const std::size_t kLengths[] = {7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65};
    std::size_t length = rng() % 2   ? 1 + rng() % 15
                         : rng() % 3 ? pick(rng, kLengths)
                                     : 1 + rng() % max_key;
    length = std::min(length, max_key);
    std::string key(length, 'k');
    for (unsigned i = rng() % 3; i > 0; --i) key[rng() % length] = key_byte(rng);
    return key;
}

// n random digits, the first not 0.
std::string some_digits(std::mt19937_64& rng, std::size_t n) {
    std::string digits(1, static_cast<char>('1' + rng() % 9));
    while (digits.size() < n) digits += static_cast<char>('0' + rng() % 10);
    return digits;
}

// A count's magnitude: its digits, which it keeps to the int64 range with either sign.
struct Magnitude {
    std::string digits;
    std::uint64_t value;
};

Magnitude make_magnitude(std::string digits) {
    std::uint64_t value = 0;
    for (const char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    return {std::move(digits), value};
}

Magnitude shaped_magnitude(std::mt19937_64& rng) {
    static const std::size_t kZeros[] = {1, 2, 7, 8, 15, 16, 17, 24, 31, 32, 40};
    switch (rng() % 12) {
        case 0:
        case 1:
        case 2: {  // 3 to 19 digits: at 19, below 9 * 10^18 so that it fits with either sign
            const std::size_t n = 3 + rng() % 17;
            std::string digits = some_digits(rng, n);
            if (n == 19) digits[0] = static_cast<char>('1' + rng() % 8);
            return make_magnitude(std::move(digits));
        }
        case 3: {  // leading zeros, before a short count or one of 19 digits
            std::string digits(pick(rng, kZeros), '0');
            digits += rng() % 2 ? some_digits(rng, 1 + rng() % 3) : "9223372036854775807";
            return make_magnitude(std::move(digits));
        }
        case 4:
            return make_magnitude(rng() % 2 ? "9223372036854775807" : "0");
        default:  // one or two digits, as most counts have
            return make_magnitude(std::to_string(rng() % (rng() % 2 ? 10 : 100)));
    }
}

// Count text out of range, with its sign: beyond each limit, and numbers of 20 and more
// digits, some of which are below 2^63 modulo 2^64.
std::string out_of_range(std::mt19937_64& rng) {
    static const char* const kTexts[] = {
        "9223372036854775808",  "-9223372036854775809",
        "+9223372036854775808", "99999999999999999999",
        "18446744073709551616", "-18446744073709551617",
        "10000000000000000000", "0000000000000000009223372036854775808"};
    return rng() % 4 ? pick(rng, kTexts) : some_digits(rng, 20 + rng() % 6);
}

}  // namespace

std::string shaped_records(std::mt19937_64& rng, std::size_t lines, std::size_t max_key,
                           bool fault) {
    // Lines with no field, which are skipped.
    static const std::string kNoField[] = {"",
                                           "\t",
                                           std::string(11, '\t'),
                                           {"\0ant\t9", 6},
                                           {"\t\t\0x\t1", 6},
                                           std::string(9, '\t') + '\0'};
    static const char* const kSpace[] = {" ", "  ", "\v", "\f", "\r", " \v\f\r", "\r\r", "      "};
    static const char* const kNoDigits[] = {"", "+", "-", "x", "-x", "+-1", "- 1", ".5"};
    static const char* const kAfter[] = {"ab",
                                         ".9",
                                         " 5",
                                         "\r",
                                         "x\t9",
                                         "-3",
                                         "+",
                                         "\v",
                                         "\tnote",
                                         "\tx\t12",
                                         "\t\t\tnote\tmore\t3"};
    const std::size_t faulty = fault ? rng() % lines : lines;
    std::string in;
    std::string key = shaped_key(rng, "", max_key);
    // What the lines so far come to: the key of the group in progress and its total.
    std::string group;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < lines; ++i) {
        const bool faulty_line = i == faulty;
        if (!faulty_line && rng() % 16 == 0) {
            in += pick(rng, kNoField);
            if (i + 1 < lines || rng() % 2 == 0) in += '\n';
            continue;
        }
        if (!faulty_line && rng() % 3 == 0) key = shaped_key(rng, key, max_key);
        const bool crlf = rng() % 6 == 0;
        const std::size_t lead = rng() % 4 ? 0 : rng() % 2 ? 1 + rng() % 3 : 8 + rng() % 12;
        // Where a NUL ends the record's text, if one does.
        enum { kNowhere, kInKey, kBeforeCount, kAfterCount } nul = kNowhere;
        if (!faulty_line && rng() % 25 == 0) nul = static_cast<decltype(nul)>(1 + rng() % 3);

        std::string line(lead, '\t');
        std::string record_key = key;  // the key and the count as the rules read them
        std::int64_t count = 0;
        if (nul == kInKey) {
            const std::size_t at = rng() % key.size();
            line += key.substr(0, at) + '\0' + key.substr(at);
            record_key.resize(at);
        } else {
            line += key;
        }
        if (!faulty_line && rng() % 12 == 0) {  // no count text
            if (rng() % 2) {
                line.append(1 + rng() % 3, '\t');
            } else if (crlf && nul != kInKey) {
                record_key += '\r';
            }
        } else {
            const std::size_t tabs = rng() % 4 ? 1 : rng() % 2 ? 2 + rng() % 6 : 8 + rng() % 12;
            line.append(tabs, '\t');
            if (nul == kBeforeCount) line += '\0';
            if (rng() % 3 == 0) line += pick(rng, kSpace);
            const bool overflow = faulty_line && key == group && total != 0 && rng() % 2;
            if (faulty_line && !overflow) {
                line += out_of_range(rng);
            } else if (!faulty_line && rng() % 16 == 0) {
                line += pick(rng, kNoDigits);
            } else {
                bool negative = rng() % 4 == 0;
                Magnitude m = shaped_magnitude(rng);
                if (overflow) {  // a count that takes the total just out of range, or far
                    const std::uint64_t room =
                        total > 0 ? std::uint64_t(total) : 0 - std::uint64_t(total);
                    negative = total < 0;
                    m = make_magnitude(std::to_string(
                        (negative ? std::uint64_t{1} << 63 : std::uint64_t{INT64_MAX}) - room + 1 +
                        rng() % room));
                } else if (nul != kBeforeCount) {
                    // A count that would take the total out of range is turned round.
                    const auto value = [&] {
                        return static_cast<std::int64_t>(negative ? 0 - m.value : m.value);
                    };
                    std::int64_t sum;
                    if (record_key == group && __builtin_add_overflow(total, value(), &sum))
                        negative = !negative;
                    count = value();
                }
                line += negative ? "-" : rng() % 6 == 0 ? "+" : "";
                line += m.digits;
                if (nul == kAfterCount) line += '\0';
                if (rng() % 5 == 0) {
                    line += pick(rng, kAfter);
                } else if (rng() % 40 == 0) {
                    line += '\t' + std::string(100 + rng() % 200, 'f');
                }
            }
        }
        if (!record_key.empty()) {
            if (record_key != group) {
                group = record_key;
                total = 0;
            }
            total += count;
        }
        in += line;
        if (crlf) in += '\r';
        if (i + 1 < lines || rng() % 2 == 0) in += '\n';
    }
    return in;
}

namespace {

// The next key in byte order after key: often a byte more, else its last byte raised (keys
// hold no tab, line feed or NUL, and may hold any byte above them).
std::string next_key(std::mt19937_64& rng, std::string key) {
    static const char kBytes[] = {'a', 'k', 'z', ' ', '\r', '~', '\x7f', '\x80', '\xc3', '\xff'};
    if (key.empty() || rng() % 3 == 0 || static_cast<unsigned char>(key.back()) == 0xff) {
        key += pick(rng, kBytes);
        return key;
    }
    auto last = static_cast<unsigned char>(key.back());
    last += 1 + static_cast<unsigned char>(rng() % std::min(16u, 0xffu - last));
    if (last == '\t' || last == '\n') last = '\v';
    key.back() = static_cast<char>(last);
    if (rng() % 4 == 0) key += std::string(1 + rng() % 40, 'm');  // longer keys too
    return key;
}

// A count field that --strict takes, and its value.
std::string strict_count(std::mt19937_64& rng, std::int64_t& value) {
    static const char* const kSpace[] = {"", "", "", " ", "  ", "\v", "\f", "\r", " \r"};
    static const char* const kAfter[] = {"", "", "", "", "\r", "\tnote", "\t", "\t\tx\t9", "\t\0z"};
    std::string text = pick(rng, kSpace);
    const bool negative = rng() % 4 == 0;
    text += negative ? "-" : rng() % 6 == 0 ? "+" : "";
    std::uint64_t magnitude = rng() % 3 ? rng() % 100 : rng() % 4000000000;
    if (rng() % 60 == 0) magnitude = INT64_MAX;  // a second one in a run leaves the range
    if (rng() % 10 == 0) text += std::string(1 + rng() % 25, '0');
    text += std::to_string(magnitude);
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return text + pick(rng, kAfter);
}

}  // namespace

std::string checked_records(std::mt19937_64& rng, std::size_t lines, reduce::Checks checks,
                            bool fault) {
    static const std::string kMalformed[] = {
        "ant 2",       "ant\t1.5",   "ant\t1,000",    "ant\t0x10", "ant\t1e3", "ant\t- 3",
        "      3 ant", "\tant\t3",   "ant\t\t3",      "ant",       "ant\t",    "\t\t",
        "ant\t3 ",     "ant\t3\r\r", {"ant\0\t3", 6}, {"\0", 1},   "\r",       "ant\t+",
        "ant\t3\rx",   "ant\t\v-",   "ant\t\t"};
    const std::size_t faulty = fault ? rng() % lines : lines;
    const bool strict_fault = checks.strict && (!checks.order || rng() % 2);
    std::string in;
    std::string key = next_key(rng, "");
    std::vector<std::string> keys = {key};
    for (std::size_t i = 0; i < lines; ++i) {
        if (i == faulty && strict_fault) {
            in += pick(rng, kMalformed);
        } else if (rng() % 12 == 0) {
            // An empty line, which neither starts nor ends a run; without --strict, a line of
            // tabs too.
            if (!checks.strict && rng() % 2) in += "\t\t";
        } else {
            if (i == faulty) {  // a key out of order
                switch (rng() % 4) {
                    case 0:
                        key = keys[rng() % keys.size()];  // an earlier run's, or this one's
                        if (key == keys.back() && keys.size() > 1) key = keys[keys.size() - 2];
                        break;
                    case 1:
                        if (key.size() > 1) key.pop_back();  // a prefix
                        break;
                    case 2:
                        key += '\x01';  // a prefix first, but for a byte below tab
                        break;
                    default:
                        key.back() = static_cast<char>(key.back() - 1);
                        if (key.back() == '\t' || key.back() == '\n' || key.back() == '\0')
                            key.back() = '\x01';
                }
            } else if (rng() % 3 == 0) {
                key = next_key(rng, key);
                keys.push_back(key);
            }
            std::int64_t value;
            in += key + '\t' + strict_count(rng, value);
        }
        if (i + 1 < lines || rng() % 2 == 0) in += '\n';
    }
    return in;
}

}  // namespace reduce_test
