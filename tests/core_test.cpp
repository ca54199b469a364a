// The core against the model: however the input is cut, whichever kernel reads it and
// whatever the options check, the result is the model's.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "arch/kernels.hpp"
#include "core_support.hpp"
#include "count.hpp"
#include "format.hpp"
#include "model.hpp"
#include "record.hpp"

namespace reduce_test {
namespace {

using reduce::Fault;
using namespace std::string_literals;

std::vector<std::size_t> all_at_once() {
    return {};
}
std::vector<std::size_t> byte_by_byte(std::size_t n) {
    return std::vector<std::size_t>(n, 1);
}

// The kernels this build has, as a list of types for typed tests; those this processor does
// not run skip.
template <class Vec, class Types>
struct Prepend;
template <class Vec, class... Vecs>
struct Prepend<Vec, testing::Types<Vecs...>> {
    using type = testing::Types<Vec, Vecs...>;
};
template <class List>
struct Built;
template <>
struct Built<reduce::KernelList<>> {
    using type = testing::Types<>;
};
template <class Vec, class... Vecs>
struct Built<reduce::KernelList<Vec, Vecs...>> {
    using rest = typename Built<reduce::KernelList<Vecs...>>::type;
    using type = std::conditional_t<Vec::kBuilt, typename Prepend<Vec, rest>::type, rest>;
};
using BuiltKernels = Built<reduce::Kernels>::type;

struct KernelName {
    template <class Vec>
    static std::string GetName(int) {
        return Vec::kName;
    }
};

template <class Vec>
class Kernel : public testing::Test {
  protected:
    void SetUp() override {
        if (!Vec::supported()) GTEST_SKIP() << "this processor does not run " << Vec::kName;
    }
};
TYPED_TEST_SUITE(Kernel, BuiltKernels, KernelName);

// The core run by each kernel this processor runs, for tests of what the core does with input.
class EveryKernel : public testing::TestWithParam<const reduce::Kernel*> {
  protected:
    Result run(std::string_view in, const std::vector<std::size_t>& pieces,
               std::size_t out_capacity = 4096, reduce::Checks checks = {}) const {
        return run_core(in, pieces, out_capacity, {GetParam(), checks});
    }
};
INSTANTIATE_TEST_SUITE_P(Kernels, EveryKernel,
                         testing::ValuesIn(reduce::kernels().begin(), reduce::kernels().end()),
                         [](const auto& info) {
                             return std::string(reduce::name_of(*info.param));
                         });

TEST(FormatInt, MatchesToStringAtEveryWidthAndBothLimits) {
    std::vector<std::int64_t> values = {0, std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max()};
    std::mt19937_64 rng(9);
    for (std::int64_t p = 1; p <= std::numeric_limits<std::int64_t>::max() / 10; p *= 10) {
        for (std::int64_t v : {p - 1, p, p + 1, 5 * p}) {
            values.push_back(v);
            values.push_back(-v);
        }
        // Digits of every kind in each place, at this width.
        const auto span = static_cast<std::uint64_t>(std::min(9 * p, INT64_MAX - p));
        for (int i = 0; i < 200; ++i) {
            const std::int64_t v = p + static_cast<std::int64_t>(rng() % span);
            values.push_back(v);
            values.push_back(-v);
        }
    }
    for (std::int64_t v : values) {
        char buffer[reduce::kMaxIntLength];
        EXPECT_EQ(std::string(buffer, reduce::format_int(v, buffer)), std::to_string(v));
        char line[reduce::kLineTail];
        EXPECT_EQ(std::string(line, reduce::format_tail(line, v)), '\t' + std::to_string(v) + '\n');
        reduce::for_each_kernel([&]<class Vec>() {  // whose code writes the longest totals
            if (!Vec::supported()) return;
            EXPECT_EQ(std::string(line, reduce::format_long_tail<Vec>(line, v)),
                      '\t' + std::to_string(v) + '\n')
                << Vec::kName;
        });
    }
}

// Each total from -1100 to 11000, as the line of a run of its own: short keys, whose lines
// are written whole from the hot loop, and long ones, with room for every line in the output
// buffer and with room for none (a buffer of one byte).
TEST_P(EveryKernel, EachTotalNearTheShortOnesIsWrittenAsTheModelWritesIt) {
    std::string in;
    for (int total = -1100; total <= 11000; ++total) {
        const std::string key = total % 2 == 0 ? "k" : std::string(70, 'k');
        in += key + std::to_string(total) + '\t' + std::to_string(total) + '\n';
    }
    const Result expected = model(in);
    EXPECT_EQ(run(in, all_at_once()), expected);
    EXPECT_EQ(run(in, {}, 1), expected);
}

// A mask of one bit per byte, bit i for byte i of Vec::kWidth, as Vec's masks have it.
template <class Vec>
std::uint64_t as_mask_of(std::uint64_t bits) {
    const std::uint64_t byte = (std::uint64_t{1} << Vec::kBitsPerByte) - 1;
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < Vec::kWidth; ++i) {
        if (bits >> i & 1) mask |= byte << i * Vec::kBitsPerByte;
    }
    return mask;
}

// Random bytes, dense with those the kernels look for and their neighbours.
std::string awkward_bytes(std::mt19937_64& rng, std::size_t n) {
    static const char kBytes[] = {'\t',   '\n',   '\0',   '\x08', '\x0b',
                                  '\x89', '\x8a', '\x80', 'a',    '\xff'};
    std::string s(n, ' ');
    for (char& c : s) c = kBytes[rng() % sizeof kBytes];
    return s;
}

// A kernel's masks agree with a plain loop at every place in blocks of awkward bytes: its
// delimiters (every one, and first the first byte up to a line feed), its line feeds, the bytes
// equal in two windows; and the bits of its first bytes.
TYPED_TEST(Kernel, MasksFindExactlyTheBytesSought) {
    using Vec = TypeParam;
    constexpr std::size_t kWidth = Vec::kWidth;
    const std::uint64_t bytes = ~std::uint64_t{0} >> (64 - kWidth);
    for (std::size_t n = 1; n <= kWidth; ++n)
        ASSERT_EQ(reduce::first_bytes<Vec>(n), as_mask_of<Vec>(bytes >> (kWidth - n)));
    std::mt19937_64 rng(3);
    for (int i = 0; i < 20000; ++i) {
        const std::string block = awkward_bytes(rng, 64);
        std::string other = block;  // a few bytes other
        for (char& c : other) c = rng() % 6 ? c : static_cast<char>(c ^ (1 << rng() % 8));
        for (std::size_t at = 0; at + kWidth <= block.size(); ++at) {
            const char* const window = block.data() + at;
            std::uint64_t delims = 0, feeds = 0, equal = 0;
            std::size_t first_low = kWidth;
            for (std::size_t j = 0; j < kWidth; ++j) {
                delims |= std::uint64_t{reduce::is_delim(window[j])} << j;
                feeds |= std::uint64_t{window[j] == '\n'} << j;
                equal |= std::uint64_t{window[j] == other[at + j]} << j;
                if (first_low == kWidth && static_cast<unsigned char>(window[j]) <= '\n')
                    first_low = j;
            }
            const std::uint64_t found = Vec::delims(window);
            ASSERT_EQ(found & as_mask_of<Vec>(delims), as_mask_of<Vec>(delims)) << "at " << at;
            ASSERT_EQ(found == 0, first_low == kWidth) << "at " << at;
            if (found != 0) {
                ASSERT_EQ(reduce::first_byte<Vec>(found), first_low) << "at " << at;
            }
            ASSERT_EQ(Vec::feeds(window), as_mask_of<Vec>(feeds)) << "at " << at;
            ASSERT_EQ(Vec::same(window, other.data() + at), as_mask_of<Vec>(equal)) << "at " << at;
            ASSERT_EQ(Vec::same(window, window), as_mask_of<Vec>(bytes)) << "at " << at;
        }
    }
}

// find_delim finds the first tab, line feed or NUL of a range of any length, and reads no byte
// outside it (the range is exactly as large as its buffer, for ASan to watch).
TYPED_TEST(Kernel, FindDelimFindsTheFirstDelimiterAndReadsNoFurther) {
    using Vec = TypeParam;
    std::mt19937_64 rng(5);
    for (int i = 0; i < 20000; ++i) {
        std::string bytes = awkward_bytes(rng, rng() % 200);
        for (char& c : bytes) c = rng() % 3 ? 'k' : c;  // runs without a delimiter too
        const std::vector<char> exact(bytes.begin(), bytes.end());
        const char* const end = exact.data() + exact.size();
        const char* const expected = std::find_if(exact.data(), end, reduce::is_delim);
        ASSERT_EQ(reduce::find_delim<Vec>(exact.data(), end), expected)
            << testing::PrintToString(bytes);
    }
}

// The word-at-a-time digit helpers, and a kernel's 16-byte ones, agree with a plain loop on
// bytes that start with 0 to 16 digits, the rest being digits or bytes just outside them.
TYPED_TEST(Kernel, DigitHelpersAgreeWithAByteLoop) {
    using Vec = TypeParam;
    using namespace reduce::detail;
    std::mt19937_64 rng(8);
    const char kOthers[] = {'/',    ':',    '\0',   '\n',   '\t',   ' ',    '-',   '\x7f',
                            '\x80', '\xb0', '\xb9', '\xba', '\xc6', '\xd0', '\xff'};
    const auto value = [](const char* p, std::size_t n) {  // 0 bytes are leading zeros
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = v * 10 + (p[i] == 0 ? 0 : p[i] - '0');
        return v;
    };
    for (int i = 0; i < 20000; ++i) {
        char bytes[32];  // 16 bytes before the digits that digits_before may read, then them
        const std::size_t lead = rng() % 17;  // digits first, then another byte, then any
        for (std::size_t j = 0; j < 32; ++j) {
            const bool digit = j < 16 || j - 16 < lead || (j - 16 > lead && rng() % 2);
            bytes[j] =
                digit ? static_cast<char>('0' + rng() % 10) : kOthers[rng() % sizeof kOthers];
        }
        const char* const d = bytes + 16;
        SCOPED_TRACE(testing::PrintToString(std::string(d, 16)));
        const std::uint64_t w = reduce::word::load8(d);
        const unsigned digits8 = static_cast<unsigned>(std::min<std::size_t>(lead, 8));
        ASSERT_EQ(digits_in(w), digits8);
        for (unsigned n = 0; n <= digits8; ++n) ASSERT_EQ(first_digits(w, n), value(d, n));
        if (lead >= 8) {
            char zeroed[8];  // the first bytes 0, as when a number is shifted up
            const std::size_t zeros = rng() % 9;
            for (std::size_t j = 0; j < 8; ++j) zeroed[j] = j < zeros ? '\0' : d[j];
            ASSERT_EQ(eight_digits(reduce::word::load8(zeroed)), value(zeroed, 8));
        }
        // The same, whether the helpers' constants are immediates or come from memory.
        const auto check = [&]<bool kFromMemory>() {
            for (unsigned j = 0; j <= digits8 && j < 8; ++j)  // told right up to the first other
                ASSERT_EQ(non_digits<kFromMemory>(w) >> (8 * j + 7) & 1, std::uint64_t{j == lead});
            std::uint64_t magnitude = ~std::uint64_t{0};  // up to seven digits from the word
            const char* const end = few_digits_at<kFromMemory>(d, magnitude);
            if (lead < 8) {
                ASSERT_EQ(end, d + lead);
                ASSERT_EQ(magnitude, value(d, lead));
            } else {
                ASSERT_EQ(end, nullptr);
            }
            if constexpr (Vec::kDigitVectors) {
                if (lead < 16) {
                    ASSERT_EQ(Vec::digits(d, kFromMemory), lead);
                } else {
                    ASSERT_GE(Vec::digits(d, kFromMemory), 16u);
                }
                if (lead != 0) {
                    ASSERT_EQ((digits_before<Vec, kFromMemory>(d, static_cast<unsigned>(lead))),
                              value(d, lead));
                }
                if (lead == 16) {
                    ASSERT_EQ((sixteen_digits<Vec, kFromMemory>(d)), value(d, 16));
                }
            }
        };
        check.template operator()<false>();
        check.template operator()<true>();
        if (this->HasFatalFailure()) return;
    }
}

// The count texts of the count readers' table: white space, a sign, then a body of every
// width from 1 to 21 digits, leading zeros before short numbers and before both limits, each
// limit and one beyond, and numbers beyond 2^64 whose value modulo 2^64 would fit.
std::vector<std::string> count_texts() {
    std::vector<std::string> bodies = {"",
                                       "x",
                                       ".5",
                                       " 1",
                                       "-1",
                                       "9223372036854775807",
                                       "9223372036854775808",
                                       "9223372036854775809",
                                       "18446744073709551615",
                                       "18446744073709551616",
                                       "18446744073709551617",
                                       "99999999999999999999",
                                       "27670116110564327424"};  // 1.5 * 2^64
    const std::string mixed = "912345678098765432101";
    for (std::size_t n = 1; n <= mixed.size(); ++n) {
        bodies.push_back(mixed.substr(0, n));
        bodies.push_back(std::string(n, '9'));
        bodies.push_back(std::string(n, '0'));
        bodies.back()[0] = '1';
    }
    for (std::size_t zeros : {1, 2, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 40}) {
        for (const char* rest :
             {"", "7", "12", "123", "1234567890123456", "12345678901234567", "9223372036854775807",
              "9223372036854775808", "99999999999999999999"})
            bodies.push_back(std::string(zeros, '0') + rest);
    }
    std::vector<std::string> texts;
    for (const char* space : {"", " ", "  ", "\v", "\f", "\r", " \v\f\r", "\r\r\r\r"}) {
        for (const char* sign : {"", "+", "-"}) {
            for (const std::string& body : bodies) texts.push_back(space + (sign + body));
        }
    }
    return texts;
}

// The endings that follow the count texts of the table: a line feed, CR LF, junk, further
// fields, a NUL, more white space and digits.
const std::string kEndings[] = {"\n", "\r\n", "x\n", "\tz\n", "\0\n"s, " 5\n", "\r\r\n", "\rx\n"};

// count_at reads each text of the table, whatever follows it, as the model does, with and
// without --strict, short counts read first or long ones, and finds where the next line
// starts; it reads no further than its line feed's 64 bytes on, nor before 16 bytes ahead of
// the text (the buffer is exactly that large, for ASan to watch).
TYPED_TEST(Kernel, CountAtReadsEachCountTextAsTheModelDoes) {
    using Vec = TypeParam;
    const std::string before(reduce::kBehind, '9'), after(reduce::kReach, '9');
    for (const std::string& text : count_texts()) {
        for (const std::string& end : kEndings) {
            const std::string line = text + end;
            SCOPED_TRACE(testing::PrintToString(line));
            const std::string buffer = before + line + after;
            const std::vector<char> exact(buffer.begin(), buffer.end());
            const char* const q = exact.data() + before.size();
            for (const int way : {0, 1, 2, 3}) {
                const bool strict = way & 1;
                SCOPED_TRACE(way & 2 ? "long counts first" : "short counts first");
                const Result expected = model("k\t" + line, {.strict = strict});
                const auto none = [] {};  // nothing to do with counts of the other kind
                const reduce::Taken taken = way & 2 ? reduce::count_at<Vec, true>(q, strict, none)
                                                    : reduce::count_at<Vec, false>(q, strict, none);
                if (expected.fault) {
                    ASSERT_EQ(taken.next, nullptr) << "strict " << strict;
                    ASSERT_EQ(taken.fault(strict), expected.fault.kind) << "strict " << strict;
                    continue;
                }
                ASSERT_EQ(taken.next, q + line.size()) << "strict " << strict;
                ASSERT_EQ(taken.count,
                          expected.out.empty() ? 0 : std::stoll(expected.out.substr(2)));
            }
        }
    }
}

// Lines that leave the loops reading counts of four digits or more first, once a piece of
// their own has been read: runs whose counts all have six digits.
std::string long_counts_lead() {
    std::string lines;
    for (int i = 100; i < 200; ++i)
        lines.append("lead").append(std::to_string(i)).append("\t123456\n");
    return within_reach(lines);
}

// The hot loop reads each count text of the table as the model does: after one tab or two,
// whatever follows it, in a line that goes on with the run, in one that opens a run, and in
// one that opens a run after a tab of its own; with and without --strict; short counts read
// first, and (after a lead of long ones in a piece of its own) long ones.
TEST_P(EveryKernel, HotLoopReadsEachCountTextAsTheModelDoes) {
    const std::string lead = long_counts_lead();
    for (const std::string& text : count_texts()) {
        for (const std::string& end : kEndings) {
            for (const char* tabs : {"\t", "\t\t"}) {
                const std::string line = tabs + text + end;
                SCOPED_TRACE(testing::PrintToString(line));
                const std::string in =
                    within_reach("k\t1\nk" + line + "j" + line + "\ti" + line + "i\t2\n");
                for (const bool strict : {false, true}) {
                    ASSERT_EQ(run(in, all_at_once(), 4096, {.strict = strict}),
                              model(in, {.strict = strict}));
                    ASSERT_EQ(run(lead + in, {lead.size()}, 4096, {.strict = strict}),
                              model(lead + in, {.strict = strict}));
                }
            }
        }
    }
}

// Stretches of short counts and of long ones, which the loops change over between, each
// stretch ending with lines of the other kind: the same as the model, in pieces of any size.
TEST_P(EveryKernel, EitherKindOfCountFirstGivesTheModelsResult) {
    std::mt19937_64 rng(12);
    const auto count = [&](bool long_one) {
        const std::size_t digits = long_one ? 4 + rng() % 16 : 1 + rng() % 3;
        std::string text = rng() % 3 ? "" : rng() % 2 ? "-" : "+";
        for (std::size_t i = 0; i < digits; ++i) text += static_cast<char>('0' + rng() % 10);
        if (long_one && digits == 19) text[text.size() - 19] = '1';  // within int64
        const char* const kAfter[] = {"\n", "\n", "\n", "\r\n", "\tx\n", "x\n"};
        return text + kAfter[rng() % 6];
    };
    for (int i = 0; i < 40; ++i) {
        std::string in;
        for (int stretch = 0; stretch < 6; ++stretch) {
            const bool long_ones = (stretch + i) % 2 == 0;
            const std::size_t runs = 20 + rng() % 200;
            for (std::size_t r = 0; r < runs; ++r) {
                const std::string key = std::to_string(rng() % 1000).insert(0, 1, 'k');
                for (std::size_t n = 1 + rng() % (i % 2 ? 4 : 40); n != 0; --n)
                    in += key + (rng() % 8 ? "\t" : "\t\t") +
                          count(rng() % 16 ? long_ones : !long_ones);
            }
        }
        SCOPED_TRACE("case " + std::to_string(i));
        const Result expected = model(in);
        ASSERT_EQ(run(in, std::vector<std::size_t>(in.size() / 4096 + 1, 4096)), expected);
        ASSERT_EQ(run(in, random_pieces(rng, in.size()), 1 + rng() % 64), expected);
    }
}

// Inputs whose every byte boundary is a place a chunk may end.
const std::string kAwkward[] = {
    "ant\t2\nant\t5\nbee\t1\ncat\t0\n",
    "\t\tant\t\t3\t\tnote\r\n\nant\t-0003x\nAnt\t+1\n\t\t\nbee\t \t4\nbee\t \v9\nbee",
    "a\t9223372036854775807\nb\t-9223372036854775808\nb\t1\nc\t1\n",
    "a\t1\na\t00000000000000000000000000000000000000009223372036854775807\n",
    "k\t1\n"s + std::string(3000, 'x') + "\t2\r\n" + std::string(3000, 'x') + "\t\t\t3\n" +
        std::string(2999, 'x') + "\t4\n\0x\t5\n"s + "ant\0\t7\nant\t8",
    "a\t1\nb\t2\nc\t99999999999999999999\nd\t1\n",
    "\r\nant\r\nant\t1\r\n\r\n",
    // Empty lines before tab-led ones, at the start and within a group.
    "\n\t5\n\n\t\tant\t1\nant\t2\n\n\tant\t3\n\n\t4\nant\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t5\n",
    // Runs of short keys: counts of 1, 2, 18 and 19 digits, signs, more after the count,
    // longer keys that start with the run's, keys of 15 and 16 bytes.
    "ab\t1\nab\t22\nab\t123456789012345678\nab\t-5\nab\t1234567890123456789\nab\t+3\nab\t7\tx\n"
    "ab\t2\r\nabc\t1\nab\t1\nab\t\t4\nab \t1\nfifteen-bytes--\t1\nfifteen-bytes--\t2\n"
    "fifteen-bytes--\t3\nsixteen-bytes---\t1\nsixteen-bytes---\t2\nsixteen-bytes---\t3\n",
    // A count, and a total, that leave int64 in the middle of a run.
    "ab\t1\nab\t9999999999999999999\nab\t1\nab\t1\nab\t1\nab\t1\n",
    "k\t9223372036854775800\nk\t1\nk\t2\nk\t3\nk\t4\nk\t5\nk\t6\nk\t7\nk\t8\nk\t9\nk\t1\n",
};

// Inputs of one shape each for the hot loop. Keys of the lengths where its comparisons change
// ways, each with near misses: a byte more, a byte less, the last byte other, tabs before it,
// a tab run after it, no count, a NUL after it; each line's count a bit of its own, so that
// a total tells which lines it took.
std::vector<std::string> shaped_inputs() {
    std::vector<std::string> inputs;
    std::vector<std::size_t> lengths = {31, 32, 33, 63, 64, 65, 200, 3000};
    for (std::size_t n = 1; n <= 17; ++n) lengths.push_back(n);
    for (const std::size_t n : lengths) {
        const std::string k(n, 'k');
        const std::string other_last = k.substr(0, n - 1) + 'q';
        const std::string other_first = 'q' + k.substr(1);
        const std::string shorter = n > 1 ? k.substr(0, n - 1) : "q";
        inputs.push_back(k + "\t1\n" + k + "\t2\n" + k + "q\t4\n" + k + "\t8\n" + other_last +
                         "\t16\n" + k + "\t32\n" + shorter + "\t64\n" + k + "\t128\n" +
                         other_first + "\t256\n\t" + k + "\t512\n" + k + "\t\t1024\n" + k + "\n" +
                         k + "\t2048\r\n" + k + "q\n" + k + "\t4096\n" + k + "\0\t8192\n"s + k +
                         "\t16384\n" + std::string(9, '\t') + k + std::string(17, '\t') +
                         "32768\tx\n" + k + "q\t\t65536\n");
    }
    // Counts of every width, with white space and signs before them and more after them.
    std::string counts;
    const std::string digits = "1234567890123456789";
    for (std::size_t n = 1; n <= digits.size(); ++n) {
        const std::string w = std::to_string(n).insert(0, 1, 'w') + '\t';
        counts += w + digits.substr(0, n) + "\n" + w + "-" + digits.substr(0, n) + "\r\n" + w +
                  " +" + digits.substr(0, n) + "\tx\n" + w + "\v\f\r-" + digits.substr(0, n) +
                  "ab\n" + w + " " + std::string(20, '0') + digits.substr(0, n) + "\r\n";
    }
    inputs.push_back(counts);
    inputs.push_back(
        "a\t1\na\t 2\na\t  3\na\t\v4\na\t\f-5\na\t\r+6\na\t \v\f\r7\na\t- 8\n"
        "a\t +\n"
        "a\t -9\r\na\t\t\t\t\t\t\t\t\t 10\na\t\t\t\t\t\t\t\t-11\n"
        "a\t+-12\na\t\r\n\ta\t13\n\t\t\t\t\t\t\t\ta\t14\n\n\t\n\t\t\t\t\t\t\t\t\n");
    return inputs;
}

TEST_P(EveryKernel, AnySplitGivesTheModelsResult) {
    std::mt19937_64 rng(1);
    std::vector<std::string> inputs(std::begin(kAwkward), std::end(kAwkward));
    for (const std::string& in : shaped_inputs()) inputs.push_back(in);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string& in = inputs[i];
        SCOPED_TRACE("input " + std::to_string(i) + ": " +
                     testing::PrintToString(in.substr(0, 80)));
        const Result expected = model(in);
        EXPECT_EQ(run(in, all_at_once()), expected);
        EXPECT_EQ(run(in, byte_by_byte(in.size()), 1), expected);
        EXPECT_EQ(run(in, {0, 1, 0, 0, 7, 0}), expected);  // empty pieces change nothing
        for (int j = 0; j < 50; ++j) EXPECT_EQ(run(in, random_pieces(rng, in.size())), expected);
        const std::string framed = within_reach(in);
        const Result framed_expected = model(framed);
        EXPECT_EQ(run(framed, all_at_once()), framed_expected);
        EXPECT_EQ(run(framed, std::vector<std::size_t>(framed.size() / 4096 + 1, 4096)),
                  framed_expected);
        for (int j = 0; j < 20; ++j)
            EXPECT_EQ(run(framed, random_pieces(rng, framed.size())), framed_expected);
    }
}

// Shaped records in two pieces, cut at every byte: every kind of field is cut somewhere,
// while the lines away from the cut are read by the hot loop.
TEST_P(EveryKernel, ShapedRecordsCutAtEveryByte) {
    std::mt19937_64 rng(6);
    for (int i = 0; i < 4; ++i) {
        const std::string in = shaped_records(rng, 80, i < 2 ? 200 : 70, i % 2 == 1);
        SCOPED_TRACE("case " + std::to_string(i));
        const Result expected = model(in);
        for (std::size_t cut = 0; cut <= in.size(); ++cut)
            ASSERT_EQ(run(in, {cut}), expected) << "cut at " << cut;
    }
}

TEST_P(EveryKernel, RandomRecordsMatchTheModel) {
    std::mt19937_64 rng(2);
    for (int i = 0; i < 3000; ++i) {
        const std::string in = random_records(rng, 1 + rng() % 60, i % 3 == 0 ? 5000 : 0);
        SCOPED_TRACE("case " + std::to_string(i));
        const Result expected = model(in);
        ASSERT_EQ(run(in, all_at_once()), expected);
        ASSERT_EQ(run(in, random_pieces(rng, in.size()), 1 + rng() % 64), expected);
    }
}

// Shaped records, most of whose lines the hot loop reads, in pieces as large as main's and
// as small as single bytes; half of them with one line that is out of range.
TEST_P(EveryKernel, ShapedRecordsMatchTheModel) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 1500; ++i) {
        const std::string in =
            shaped_records(rng, 1 + rng() % 300, i % 4 == 0 ? 5000 : 100, i % 2 == 0);
        SCOPED_TRACE("case " + std::to_string(i));
        const Result expected = model(in);
        ASSERT_EQ(run(in, all_at_once()), expected);
        ASSERT_EQ(run(in, std::vector<std::size_t>(in.size() / 4096 + 1, 4096), 1 + rng() % 64),
                  expected);
        ASSERT_EQ(run(in, random_pieces(rng, in.size()), 1 + rng() % 64), expected);
    }
}

// Under the options' checks, records that pass them but for one line, which breaks a rule, or
// none: whole, within reach, in main's pieces and at random.
TEST_P(EveryKernel, CheckedRecordsMatchTheModel) {
    std::mt19937_64 rng(10);
    const reduce::Checks kChecks[] = {{.strict = true}, {.order = true}, {true, true}};
    for (int i = 0; i < 3000; ++i) {
        const reduce::Checks checks = kChecks[i % 3];
        const std::string in = within_reach(checked_records(rng, 1 + rng() % 200, checks, i % 2));
        SCOPED_TRACE("case " + std::to_string(i) + ", strict " + std::to_string(checks.strict) +
                     ", order " + std::to_string(checks.order));
        const Result expected = model(in, checks);
        ASSERT_EQ(run(in, all_at_once(), 4096, checks), expected);
        ASSERT_EQ(run(in, random_pieces(rng, in.size()), 1 + rng() % 64, checks), expected);
    }
}

// The options' checks on other input (which fails them soon), and without a line feed at the
// end: whatever stops the reading, it stops where the model does.
TEST_P(EveryKernel, ChecksOnAnyInputStopWhereTheModelDoes) {
    std::mt19937_64 rng(11);
    const reduce::Checks kChecks[] = {{.strict = true}, {.order = true}, {true, true}};
    for (int i = 0; i < 3000; ++i) {
        const reduce::Checks checks = kChecks[i % 3];
        const std::string in = i % 2 ? shaped_records(rng, 1 + rng() % 100, 100, i % 4 == 1)
                                     : random_records(rng, 1 + rng() % 60, 100);
        SCOPED_TRACE("case " + std::to_string(i));
        const Result expected = model(in, checks);
        ASSERT_EQ(run(in, all_at_once(), 4096, checks), expected);
        ASSERT_EQ(run(within_reach(in), all_at_once(), 4096, checks),
                  model(within_reach(in), checks));
        ASSERT_EQ(run(in, random_pieces(rng, in.size()), 1 + rng() % 64, checks), expected);
    }
}

#ifndef REDUCE_TEST_MEGABYTES
#define REDUCE_TEST_MEGABYTES 8
#endif

// Megabytes of records, keys up to tens of KB among them, cut as main cuts them and at random,
// so that every kind of byte lands on a chunk boundary somewhere.
TEST_P(EveryKernel, LargeInputsMatchTheModel) {
    std::mt19937_64 rng(4);
    std::string in;
    while (in.size() < (std::size_t{REDUCE_TEST_MEGABYTES} << 20)) {
        in += random_records(rng, 1000, rng() % 2 ? 40000 : 100, false);
        // Lines of a key of their own around each shaped part keep its runs from joining
        // those of its neighbours, and so its totals in range.
        in += "\n\x01\t1\n";
        in += shaped_records(rng, 1000, rng() % 4 ? 100 : 20000, false);
        in += "\n\x01\t1\n";
    }
    const Result expected = model(in);
    ASSERT_FALSE(expected.fault);
    ASSERT_GT(expected.out.size(), in.size() / 20);
    for (const std::size_t piece :
         {std::size_t{4} << 10, std::size_t{64} << 10, std::size_t{128} << 10}) {
        EXPECT_EQ(run(in, std::vector<std::size_t>(in.size() / piece + 1, piece), 128 << 10),
                  expected)
            << "pieces of " << piece;
    }
    EXPECT_EQ(run(in, all_at_once()), expected);
    EXPECT_EQ(run(in, random_pieces(rng, in.size())), expected);
}

// The longest key, and one byte more, at the start of a piece and, after 16 bytes of lines
// before them, within reach of the hot loop; one byte more also after a run of the longest.
TEST_P(EveryKernel, LongestKeyIsExactAndOneMoreIsAFault) {
    const std::string longest(reduce::kMaxKey, 'k');
    const std::string tail(100, '\n');
    for (const std::string& a : {"a\t1\n"s, "a\t1\na\t1\na\t1\na\t1\na\t2\n"s}) {
        const std::string in = a + longest + "\t2\n" + longest + "\t3\nz\t1\n" + tail;
        const std::string over = a + "b\t1\n" + longest + "k\t2\n" + tail;
        const std::string longer = a + longest + "\t2\n" + longest + "k\t2\n" + tail;
        const std::string total = a.size() > 4 ? "a\t6\n" : "a\t1\n";
        const std::uint64_t line = a.size() > 4 ? 7 : 3;
        for (const std::vector<std::size_t>& pieces :
             {all_at_once(), std::vector<std::size_t>(3000, 4093),
              std::vector<std::size_t>{5, 1}}) {
            EXPECT_EQ(run(in, pieces), (Result{total + longest + "\t5\nz\t1\n", {}}));
            EXPECT_EQ(run(over, pieces), (Result{total, {Fault::Kind::KeyLength, line}}));
            EXPECT_EQ(run(longer, pieces), (Result{total, {Fault::Kind::KeyLength, line}}));
        }
    }
}

}  // namespace
}  // namespace reduce_test
