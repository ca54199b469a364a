// Writing totals: every integer-to-text path, and the tail of a run's line (a tab, the
// total, a line feed). Small totals digit by digit or from a table, larger ones eight digits
// at a time in a 64-bit word.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "arch/portable.hpp"
#include "arch/sse2.hpp"

namespace reduce {

// Longest result of format_int: a sign and the 19 digits of INT64_MIN.
inline constexpr std::size_t kMaxIntLength = 20;

namespace detail {

// The number of decimal digits of u, which is not 0, told from its highest bit: every number
// whose highest bit is bit b has the digits of 2^b, or one more from the power of ten that
// may lie between 2^b and 2^(b + 1). Both are looked up, with no arithmetic on b.
inline std::size_t count_digits(std::uint64_t u) {
    struct Digits {
        std::array<std::uint8_t, 64> fewest;      // of 2^b
        std::array<std::uint64_t, 64> more_from;  // the power of ten with one digit more
    };
    static constexpr Digits kDigits = [] {
        Digits digits{};
        for (unsigned b = 0; b < 64; ++b) {
            const std::uint64_t low = std::uint64_t{1} << b;
            std::uint8_t n = 0;  // the digits of 2^b, and 10^n the power of ten above it
            std::uint64_t ten = 1;
            for (; ten <= low; ++n) ten *= 10;
            digits.fewest[b] = n;
            digits.more_from[b] = ten - low < low ? ten : ~std::uint64_t{0};  // below 2^(b + 1)
        }
        return digits;
    }();
    const auto b = static_cast<unsigned>(std::bit_width(u)) - 1;
    return std::size_t{kDigits.fewest[b]} + (u >= kDigits.more_from[b]);
}

// The eight digits of v, below 10^8, leading zeros and all, as a word whose lowest byte is
// the first. Both halves of four digits are split into pairs at once, then the pairs into
// digits, each step a multiplication by a reciprocal that is exact for the values it gets.
// Each step puts its quotients q below its remainders x - d q, shifted up by k, in bits of
// their own: q | (x - d q) << k, which is (x << k) + q (1 - (d << k)) modulo 2^64, and takes
// one multiplication and an addition.
// kFromMemory, here and below: the constants come from memory (word::constant).
template <bool kFromMemory = false>
inline std::uint64_t eight_chars(std::uint32_t v) {
    using word::constant;
    const std::uint64_t halves =
        (std::uint64_t{v} << 32) + v / 10000 * constant<kFromMemory, 1 - (10000ULL << 32)>();
    const std::uint64_t hundreds =
        (halves * 10486 >> 20) & constant<kFromMemory, 0x0000007f0000007f>();
    const std::uint64_t pairs = (halves << 16) + hundreds * (1 - (100ULL << 16));
    const std::uint64_t tens = (pairs * 103 >> 10) & constant<kFromMemory, 0x000f000f000f000f>();
    const std::uint64_t digits = (pairs << 8) + tens * (1 - (10ULL << 8));
    return digits + constant<kFromMemory, 0x3030303030303030>();
}

// The sixteen digits of u, below 10^16, leading zeros and all: the first eight as one word and
// the last eight as another, each word's lowest byte the first.
struct SixteenChars {
    std::uint64_t high, low;
};
#ifdef REDUCE_X86
// Both words at once in one vector, each step as in eight_chars: eights into fours by a
// 32-bit multiplication by a reciprocal, fours into pairs and pairs into digits by 16-bit
// ones, each exact for the values it gets.
template <bool kFromMemory = false>
inline __m128i sixteen_vector(std::uint64_t u) {
    const std::uint64_t high = u / 100000000;
    const __m128i eights = _mm_set_epi64x(static_cast<std::int64_t>(u - high * 100000000),
                                          static_cast<std::int64_t>(high));
    // x / 10^4 = x * ceil(2^40 / 10^4) >> 40 for every x below 4.9 * 10^8.
    const __m128i upper =
        _mm_srli_epi64(_mm_mul_epu32(eights, repeated<long long, 109951163>(kFromMemory)), 40);
    const __m128i lower =
        _mm_sub_epi64(eights, _mm_mul_epu32(upper, repeated<long long, 10000>(kFromMemory)));
    const __m128i fours = _mm_or_si128(upper, _mm_slli_epi64(lower, 32));
    // x / 100 = x * 5243 >> 19 below 43,699; x / 10 = x * 6554 >> 16 below 16,389.
    const __m128i hundreds =
        _mm_srli_epi16(_mm_mulhi_epu16(fours, repeated<int, 5243>(kFromMemory)), 3);
    const __m128i pairs = _mm_or_si128(
        hundreds,
        _mm_slli_epi32(
            _mm_sub_epi16(fours, _mm_mullo_epi16(hundreds, repeated<int, 100>(kFromMemory))), 16));
    const __m128i tens = _mm_mulhi_epu16(pairs, repeated<short, 6554>(kFromMemory));
    const __m128i digits = _mm_or_si128(
        tens,
        _mm_slli_epi16(
            _mm_sub_epi16(pairs, _mm_mullo_epi16(tens, repeated<short, 10>(kFromMemory))), 8));
    return _mm_add_epi8(digits, repeated<char, '0'>(kFromMemory));
}
template <bool kFromMemory = false>
inline SixteenChars sixteen_chars(std::uint64_t u) {
    const __m128i chars = sixteen_vector<kFromMemory>(u);
    return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(chars)),
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(chars, chars)))};
}
// Writes the sixteen digits of u at p, in one store.
template <bool kFromMemory = false>
inline void store_sixteen_chars(char* p, std::uint64_t u) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), sixteen_vector<kFromMemory>(u));
}
#else
template <bool kFromMemory = false>
inline SixteenChars sixteen_chars(std::uint64_t u) {
    return {eight_chars<kFromMemory>(static_cast<std::uint32_t>(u / 100000000)),
            eight_chars<kFromMemory>(static_cast<std::uint32_t>(u % 100000000))};
}
template <bool kFromMemory = false>
inline void store_sixteen_chars(char* p, std::uint64_t u) {
    const SixteenChars chars = sixteen_chars<kFromMemory>(u);
    word::store8(p, chars.high);
    word::store8(p + 8, chars.low);
}
#endif

// The tails of the totals below 1000, which most runs come to: each in the first bytes of a
// word, in the order they are stored. A line's tail is then one store, rather than digits
// told apart by branches.
inline constexpr std::size_t kShortTotals = 1000;
inline constexpr auto kShortTails = [] {
    std::array<std::uint64_t, kShortTotals> tails{};
    for (unsigned total = 0; total < kShortTotals; ++total) {
        std::array<char, 8> tail{'\t'};
        std::size_t n = 1;
        if (total >= 100) tail[n++] = static_cast<char>('0' + total / 100);
        if (total >= 10) tail[n++] = static_cast<char>('0' + total / 10 % 10);
        tail[n++] = static_cast<char>('0' + total % 10);
        tail[n] = '\n';
        tails[total] = std::bit_cast<std::uint64_t>(tail);
    }
    return tails;
}();

// Writes u, below 10,000, at p and returns its length: a digit, or pairs of digits from a
// table and a digit before them.
inline std::size_t format_small(std::uint32_t u, char* p) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    const auto pair = [](char* at, std::uint32_t two) { std::memcpy(at, kPairs + 2 * two, 2); };
    if (u < 10) {
        *p = static_cast<char>('0' + u);
        return 1;
    }
    if (u < 100) {
        pair(p, u);
        return 2;
    }
    const std::uint32_t high = u / 100, low = u - high * 100;
    if (high < 10) {
        *p = static_cast<char>('0' + high);
        pair(p + 1, low);
        return 3;
    }
    pair(p, high);
    pair(p + 2, low);
    return 4;
}

// Writes u, which has n digits, more than sixteen, at p: the first one to three from the tail
// of a short total, past its tab (u is a total's magnitude, at most 2^63, and 2^63 / 10^16 is
// below 1000), then the last sixteen.
template <bool kFromMemory>
inline void format_most_digits(std::uint64_t u, std::size_t n, char* p) {
    const std::uint64_t top = u / 10000000000000000;
    std::memcpy(p, reinterpret_cast<const char*>(&kShortTails[top]) + 1, 4);
    store_sixteen_chars<kFromMemory>(p + n - 16, u - top * 10000000000000000);
}

// Writes u, which has n digits, at p: a total's magnitude, at most 2^63. Up to eight come from
// one word, as its last bytes: its zeros before them shifted out (by 64 - 8 n, or for the first
// of two words 128 - 8 n, which a shift takes as -8 n, modulo 64). Up to sixteen from two words,
// the first one's store, which reaches over the next one's place, first. More, as
// format_most_digits writes them: in line, or out of line (Apart::apart, of a kernel).
template <bool kFromMemory = false, class Apart = void>
inline void format_digits(std::uint64_t u, std::size_t n, char* p) {
    using word::store8;
    if (n <= 8) {
        store8(p, eight_chars<kFromMemory>(static_cast<std::uint32_t>(u)) >> ((0 - 8 * n) & 63));
    } else if (n <= 16) {
        const SixteenChars chars = sixteen_chars<kFromMemory>(u);
        store8(p, chars.high >> ((0 - 8 * n) & 63));
        store8(p + n - 8, chars.low);
    } else if constexpr (!std::is_void_v<Apart>) {
        const auto most = [](std::uint64_t u, std::size_t n, char* p) {
            format_most_digits<kFromMemory>(u, n, p);
        };
        Apart::apart(most, u, n, p);
    } else {
        format_most_digits<kFromMemory>(u, n, p);
    }
}

}  // namespace detail

// Writes v in signed decimal at p (no '+', no padding) and returns its length. It may write
// up to kMaxIntLength bytes at p, beyond what it returns.
inline std::size_t format_int(std::int64_t v, char* p) {
    using namespace detail;
    // Most totals are small and not negative: no sign, and no need to count their digits.
    if (static_cast<std::uint64_t>(v) < 10000)
        return format_small(static_cast<std::uint32_t>(v), p);
    // Work on the magnitude as unsigned, so INT64_MIN needs no special case.
    std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    if (v < 0) *p++ = '-';
    const std::size_t sign = v < 0;
    if (u < 10000) return sign + format_small(static_cast<std::uint32_t>(u), p);
    const std::size_t n = count_digits(u);
    format_digits(u, n, p);
    return sign + n;
}

// The longest tail of a run's line: a tab, the total, a line feed.
inline constexpr std::size_t kLineTail = 1 + kMaxIntLength + 1;

// Writes the tail of a run's line at p and returns its end. It may write up to kLineTail
// bytes. A short total's length is counted, not looked up, so that where the next line goes
// waits on no load.
[[gnu::always_inline]] inline char* format_tail(char* p, std::int64_t total) {
    using namespace detail;
    static_assert(kLineTail >= sizeof kShortTails[0]);
    if (static_cast<std::uint64_t>(total) < kShortTotals) {
        std::memcpy(p, &kShortTails[static_cast<std::size_t>(total)], sizeof kShortTails[0]);
        return p + 3 + (total >= 10) + (total >= 100);
    }
    *p++ = '\t';
    p += format_int(total, p);
    *p++ = '\n';
    return p;
}

// format_tail for a loop whose totals are mostly of four digits or more, as where counts are
// long: no table of short ones to look in first, a sign that takes no branch, as signs of
// totals follow no pattern, and the constants from memory, as those loops take them
// (word::constant). Its byte is written either way, and a digit goes over it where
// there is no sign. The length is counted from the total itself, beside the making of the
// digits, so that where the next line goes does not wait for the digits. Totals of more than
// sixteen digits are written out of line: in line, their code took registers that the rest of
// those loops needs, and they took one or two instructions a line more on counts of up to
// twelve digits, which never come there, than the call costs on the longest. It is compiled for
// the kernel Vec (Vec::apart), whose instructions it may then use: AVX2's vector instructions
// take three operands, and need no copy of one first.
template <class Vec>
[[gnu::always_inline]] inline char* format_long_tail(char* p, std::int64_t total) {
    using namespace detail;
    *p = '\t';
    p[1] = '-';
    const std::size_t sign = total < 0;
    const std::uint64_t u =
        sign ? 0 - static_cast<std::uint64_t>(total) : static_cast<std::uint64_t>(total);
    p += 1 + sign;
    const std::size_t n = count_digits(u | 1);  // as many as u's, and for 0 one
    format_digits<true, Vec>(u, n, p);
    p[n] = '\n';
    return p + n + 1;
}

}  // namespace reduce
