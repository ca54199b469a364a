// The core against the model: however the input is cut, the result is the model's.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core_support.hpp"
#include "format.hpp"
#include "model.hpp"
#include "scan.hpp"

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

TEST(FormatInt, MatchesToStringAtEveryWidthAndBothLimits) {
    std::vector<std::int64_t> values = {0, std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max()};
    for (std::int64_t p = 1; p <= std::numeric_limits<std::int64_t>::max() / 10; p *= 10) {
        for (std::int64_t v : {p - 1, p, p + 1, 5 * p}) {
            values.push_back(v);
            values.push_back(-v);
        }
    }
    for (std::int64_t v : values) {
        char buffer[reduce::kMaxIntLength];
        EXPECT_EQ(std::string(buffer, reduce::format_int(v, buffer)), std::to_string(v));
    }
}

// Every way this build has of making a block's mask agrees with a plain loop, for blocks
// dense with the bytes sought and their neighbours, and for partial blocks at every length.
TEST(Masks, EveryVariantFindsExactlyTheBytesSought) {
    using namespace reduce::detail;
    using reduce::kBlock;
    std::mt19937_64 rng(3);
    const char kBytes[] = {'\t', '\n', '\0', '\x08', '\x0b', '\x89', '\x8a', '\x80', 'a', '\xff'};
    for (int i = 0; i < 20000; ++i) {
        char block[kBlock];
        for (char& c : block) c = kBytes[rng() % sizeof kBytes];
        std::uint64_t delims = 0, feeds = 0;
        for (std::size_t j = 0; j < kBlock; ++j) {
            delims |= std::uint64_t{block[j] == '\t' || block[j] == '\n' || block[j] == '\0'} << j;
            feeds |= std::uint64_t{block[j] == '\n'} << j;
        }
        ASSERT_EQ((byte_mask_scalar<'\t', '\n', '\0'>(block)), delims);
        ASSERT_EQ(byte_mask_scalar<'\n'>(block), feeds);
#ifdef REDUCE_X86
        ASSERT_EQ((byte_mask_sse2<'\t', '\n', '\0'>(block)), delims);
        ASSERT_EQ(byte_mask_sse2<'\n'>(block), feeds);
        if (kHaveAvx2) {
            ASSERT_EQ((byte_mask_avx2<'\t', '\n', '\0'>(block)), delims);
            ASSERT_EQ(byte_mask_avx2<'\n'>(block), feeds);
        }
#endif
        const std::size_t n = rng() % (kBlock + 1);
        const std::vector<char> part(block, block + n);  // exactly n bytes, for ASan to watch
        const std::uint64_t first_n = n == kBlock ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
        ASSERT_EQ(delim_mask(part.data(), part.data() + n), delims & first_n);
        ASSERT_EQ(block_mask<'\n'>(part.data(), part.data() + n), feeds & first_n);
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

TEST(Chunking, AnySplitGivesTheModelsResult) {
    std::mt19937_64 rng(1);
    for (const std::string& in : kAwkward) {
        SCOPED_TRACE(testing::PrintToString(in.substr(0, 80)));
        const Result expected = model(in);
        EXPECT_EQ(run_core(in, all_at_once()), expected);
        EXPECT_EQ(run_core(in, byte_by_byte(in.size()), 1), expected);
        EXPECT_EQ(run_core(in, {0, 1, 0, 0, 7, 0}), expected);  // empty pieces change nothing
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(run_core(in, random_pieces(rng, in.size())), expected);
    }
}

TEST(Differential, RandomRecordsMatchTheModel) {
    std::mt19937_64 rng(2);
    for (int i = 0; i < 3000; ++i) {
        const std::string in = random_records(rng, 1 + rng() % 60, i % 3 == 0 ? 5000 : 0);
        SCOPED_TRACE("case " + std::to_string(i));
        const Result expected = model(in);
        ASSERT_EQ(run_core(in, all_at_once()), expected);
        ASSERT_EQ(run_core(in, random_pieces(rng, in.size()), 1 + rng() % 64), expected);
    }
}

#ifndef REDUCE_TEST_MEGABYTES
#define REDUCE_TEST_MEGABYTES 8
#endif

// Megabytes of records, keys up to tens of KB among them, cut as main cuts them and at random,
// so that every kind of byte lands on a chunk boundary somewhere.
TEST(Differential, LargeInputsMatchTheModel) {
    std::mt19937_64 rng(4);
    std::string in;
    while (in.size() < (std::size_t{REDUCE_TEST_MEGABYTES} << 20)) {
        in += random_records(rng, 1000, rng() % 2 ? 40000 : 100, false);
        in += '\n';
    }
    const Result expected = model(in);
    ASSERT_FALSE(expected.fault);
    ASSERT_GT(expected.out.size(), in.size() / 20);
    EXPECT_EQ(
        run_core(in, std::vector<std::size_t>(in.size() / (128 << 10) + 1, 128 << 10), 128 << 10),
        expected);
    EXPECT_EQ(run_core(in, random_pieces(rng, in.size())), expected);
}

TEST(KeyLimit, LongestKeyIsExactAndOneMoreIsAFault) {
    const std::string longest(reduce::kMaxKey, 'k');
    const std::string in = "a\t1\n" + longest + "\t2\n" + longest + "\t3\nz\t1\n";
    const std::string over = "a\t1\nb\t1\n" + longest + "k\t2\n";
    for (const std::vector<std::size_t>& pieces :
         {all_at_once(), std::vector<std::size_t>(3000, 4093), std::vector<std::size_t>{5, 1}}) {
        EXPECT_EQ(run_core(in, pieces), (Result{"a\t1\n" + longest + "\t5\nz\t1\n", {}}));
        EXPECT_EQ(run_core(over, pieces), (Result{"a\t1\n", {Fault::Kind::KeyLength, 3}}));
    }
}

}  // namespace
}  // namespace reduce_test
