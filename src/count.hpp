// Conversion of a record's count text: in one go where the whole line is at hand, and
// resumable at any byte where it is cut.
//
// The text is: white space (space, vertical tab, form feed, carriage return), one optional
// '+' or '-', then decimal digits. The first byte that does not fit ends the number and the
// rest of the text is ignored; no digits at all means 0. A value outside the int64 range,
// sign applied, is out of range. Leading zeros never overflow.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "scan.hpp"

namespace reduce {

namespace detail {

inline unsigned digit(char c) {
    return static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'0'};
}

// The white space that may come before a count's sign and digits. Tab and line feed never
// reach a count: they end the field before it.
inline bool is_space(char c) {
    static constexpr auto kSpace = [] {
        std::array<bool, 256> space{};
        for (const unsigned char c : {' ', '\v', '\f', '\r'}) space[c] = true;
        return space;
    }();
    return kSpace[static_cast<unsigned char>(c)];
}

// Bit 7 of a byte of the result is set where that byte of w is not a digit: at or above
// '9' + 1 by the addition, below '0' by the subtraction. A carry or borrow can only come
// from a byte that is not a digit, so every byte up to the first such one is told right.
inline std::uint64_t non_digits(std::uint64_t w) {
    return ((w + 0x4646464646464646) | (w - 0x3030303030303030)) & 0x8080808080808080;
}

// How many of the bytes of w, from the first, are digits: up to 8.
inline unsigned digits_in(std::uint64_t w) {
    return static_cast<unsigned>(std::countr_zero(non_digits(w))) / 8;
}

// The value of the eight digits in w, the first in its lowest byte: pairs, then fours,
// then all eight, each step one multiplication. Bytes that are 0 count as leading zeros.
inline std::uint64_t eight_digits(std::uint64_t w) {
    w = (w & 0x0f0f0f0f0f0f0f0f) * (1 + (10 << 8)) >> 8;
    w = (w & 0x00ff00ff00ff00ff) * (1 + (100 << 16)) >> 16;
    return (w & 0x0000ffff0000ffff) * (1 + (10000ULL << 32)) >> 32;
}

// w shifted up by the n bytes from 0 to 8 (the lowest n bytes coming in as 0).
inline std::uint64_t shift_up(std::uint64_t w, unsigned n) {
    return n == 8 ? 0 : w << 8 * n;
}

// The value of the first n digits of w (n from 0 to 8): the others are shifted out, and
// the 0 bytes shifted in are leading zeros.
inline std::uint64_t first_digits(std::uint64_t w, unsigned n) {
    return eight_digits(shift_up(w, 8 - n));
}

// Past the zeros at d, which some other byte follows.
inline const char* past_zeros(const char* d) {
    constexpr std::uint64_t kZeros = 0x3030303030303030;
    while (load8(d) == kZeros) d += 8;
    return d + static_cast<unsigned>(std::countr_zero(load8(d) ^ kZeros)) / 8;
}

// Reads the digits at d, which 8 bytes may be read from, if they are fewer than eight, as
// most counts' are: sets magnitude and returns where they end; else null. The length takes
// no branch, which the processor would guess wrong wherever counts' lengths vary.
inline const char* few_digits_at(const char* d, std::uint64_t& magnitude) {
    const std::uint64_t w = load8(d);
    const unsigned n = digits_in(w);
    if (n == 8) return nullptr;
    magnitude = first_digits(w, n);
    return d + n;
}

#ifdef REDUCE_X86

// Digits sixteen at a time, in SSE2's 16-byte vectors.

// Bit i set where byte i of v, less '0', is a digit.
inline unsigned digit_bits(__m128i v) {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(9)), v)));
}

// How many of the bytes of v, less '0', from the first, are digits: up to 16.
inline unsigned leading_digits(__m128i v) {
    return static_cast<unsigned>(std::countr_zero(~digit_bits(v)));
}

// The value of the 16 digits of v, each less '0', the first in its lowest byte. Each step
// takes neighbours together: pairs by a multiplication and a shift, then fours and eights
// by the multiply-adds.
inline std::uint64_t sixteen_digits(__m128i v) {
    const __m128i pairs =
        _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi16(0xff)), _mm_set1_epi16(10)),
                      _mm_srli_epi16(v, 8));
    const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(100 | 1 << 16));
    const __m128i eights =
        _mm_add_epi64(_mm_mul_epu32(fours, _mm_set1_epi64x(10000)), _mm_srli_epi64(fours, 32));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(eights)) * 100000000 +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(eights, eights)));
}

// The 16 bytes at p, less '0'.
inline __m128i less_zero(const char* p) {
    return _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('0'));
}

// v with the bytes where mask is 0 made 0.
inline __m128i only(__m128i v, const std::uint8_t* mask) {
    return _mm_and_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask)));
}

#elif defined(REDUCE_NEON)

// Digits sixteen at a time, in Advanced SIMD's 16-byte vectors.

// Bits 4i to 4i + 3 set where byte i of v, less '0', is a digit.
inline std::uint64_t digit_nibbles(uint8x16_t v) {
    return nibbles(vcleq_u8(v, vdupq_n_u8(9)));
}

// How many of the bytes of v, less '0', from the first, are digits: up to 16.
inline unsigned leading_digits(uint8x16_t v) {
    return static_cast<unsigned>(std::countr_zero(~digit_nibbles(v))) / 4;
}

// The value of the 16 digits of v, each less '0', the first in its lowest byte. Each step
// multiplies the first of each pair of neighbours by its weight and adds them pairwise into
// lanes twice as wide: pairs, then fours, then eights.
inline std::uint64_t sixteen_digits(uint8x16_t v) {
    const uint16x8_t pairs =
        vpaddlq_u8(vmulq_u8(v, vreinterpretq_u8_u16(vdupq_n_u16(10 | 1 << 8))));
    const uint32x4_t fours =
        vpaddlq_u16(vmulq_u16(pairs, vreinterpretq_u16_u32(vdupq_n_u32(100 | 1 << 16))));
    const uint64x2_t eights = vpaddlq_u32(
        vmulq_u32(fours, vreinterpretq_u32_u64(vdupq_n_u64(10000 | std::uint64_t{1} << 32))));
    return vgetq_lane_u64(eights, 0) * 100000000 + vgetq_lane_u64(eights, 1);
}

// The 16 bytes at p, less '0'.
inline uint8x16_t less_zero(const char* p) {
    return vsubq_u8(load16(p), vdupq_n_u8('0'));
}

// v with the bytes where mask is 0 made 0.
inline uint8x16_t only(uint8x16_t v, const std::uint8_t* mask) {
    return vandq_u8(v, vld1q_u8(mask));
}

#endif

#if defined(REDUCE_X86) || defined(REDUCE_NEON)

// Reads the digits at d, which 16 bytes may be read before, and after any place up to the
// line feed that ends them, sixteen at a time; on x86, up to seven from one word first.
// Sets magnitude and returns where the digits end, or null if their value is above limit.
inline const char* digits_at(const char* d, std::uint64_t& magnitude, std::uint64_t limit) {
#ifdef REDUCE_X86
    // SSE2's value of sixteen digits waits on a long chain of steps: five-digit counts took
    // a fifth less time this way. NEON's chain is short, and there the word saved no
    // instructions on counts of up to six digits, and added a sixth on longer ones.
    if (const char* end = few_digits_at(d, magnitude)) return end;
#endif
    const auto count = [](const char* p) { return leading_digits(less_zero(p)); };
    // Fewer than 16: the 16 bytes that end with the last digit, those before the first one
    // made 0.
    const auto fewer = [&](const char* p, unsigned n) {
        static constexpr std::uint8_t kLast[32] = {0,    0,    0,    0,    0,    0,    0,    0,
                                                   0,    0,    0,    0,    0,    0,    0,    0,
                                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        magnitude = sixteen_digits(only(less_zero(p + n - 16), kLast + n));
        return p + n;
    };
    if (const unsigned n = count(d); n < 16) return fewer(d, n);
    if (*d == '0') {  // leading zeros, which never overflow
        d = past_zeros(d);
        if (const unsigned n = count(d); n < 16) return fewer(d, n);
    }
    // Sixteen or more: the first up to three, then the last sixteen. No int64 has more.
    unsigned more = 0;
    std::uint64_t high = 0;
    for (; more < 4 && digit(d[16 + more]) <= 9; ++more) high = high * 10 + digit(d[more]);
    if (more > 3) return nullptr;
    magnitude = high * 10000000000000000 + sixteen_digits(less_zero(d + more));
    return more == 3 && magnitude > limit ? nullptr : d + 16 + more;
}

#else

// Reads the digits at d, a word at a time: up to seven from one word, 16 from two, and 19
// from three. Sets magnitude and returns where the digits end, or null if their value is
// above limit.
inline const char* digits_at(const char* d, std::uint64_t& magnitude, std::uint64_t limit) {
    if (const char* end = few_digits_at(d, magnitude)) return end;
    if (*d == '0') {  // leading zeros, which never overflow
        d = past_zeros(d);
        if (const char* end = few_digits_at(d, magnitude)) return end;
    }
    const std::uint64_t w1 = load8(d);
    const std::uint64_t w2 = load8(d + 8);
    const unsigned n2 = digits_in(w2);
    if (n2 < 8) {  // both words shifted up as one, so that the digits end at its last byte
        const unsigned gap = 8 - n2;
        magnitude = eight_digits(shift_up(w1, gap)) * 100000000 +
                    eight_digits(shift_up(w2, gap) | w1 >> 8 * (8 - gap));
        return d + 8 + n2;
    }
    const std::uint64_t w3 = load8(d + 16);
    const unsigned n3 = digits_in(w3);
    if (n3 > 3) return nullptr;
    static constexpr std::uint64_t kPowers[] = {1, 10, 100, 1000};
    magnitude =
        (eight_digits(w1) * 100000000 + eight_digits(w2)) * kPowers[n3] + first_digits(w3, n3);
    return n3 == 3 && magnitude > limit ? nullptr : d + 16 + n3;
}

#endif

// Reads the digits at q, the first of which has the value first, as digits_at does: up to
// three a byte at a time, more many at a time.
[[gnu::always_inline]] inline const char* magnitude_at(const char* q, unsigned first,
                                                       std::uint64_t& magnitude,
                                                       std::uint64_t limit) {
    magnitude = first;
    const unsigned second = digit(q[1]);
    if (second > 9) return q + 1;
    magnitude = first * 10 + second;
    const unsigned third = digit(q[2]);
    if (third > 9) return q + 2;
    if (digit(q[3]) > 9) {
        magnitude = magnitude * 10 + third;
        return q + 3;
    }
    return digits_at(q, magnitude, limit);
}

}  // namespace detail

// Reads the count text at q, which goes on to the line feed that ends its line; 16 bytes
// may be read before q, and after any place up to that line feed. Sets count and returns
// where the number ends, or null if it lies outside the int64 range: magnitudes go up to
// 2^63 - 1, or 2^63 after '-'.
[[gnu::always_inline]] inline const char* read_count(const char* q, std::int64_t& count) {
    using namespace detail;
    constexpr std::uint64_t kMax = INT64_MAX;
    std::uint64_t magnitude;
    unsigned first = digit(*q);
    if (first > 9) {  // a sign, white space, or no number at all
        // A sign, or one space before digits as in aligned columns, is told at once; any
        // other white space is skipped first, and a sign may follow it.
        const auto negative = [&](const char* digits) {
            if ((first = digit(*digits)) > 9) return count = 0, digits;
            if ((q = magnitude_at(digits, first, magnitude, kMax + 1)) == nullptr) return q;
            count = static_cast<std::int64_t>(0 - magnitude);  // 2^63 too: modular in C++20
            return q;
        };
        if (*q == '-') return negative(q + 1);
        if (*q == '+' || (*q == ' ' && digit(q[1]) <= 9)) {
            ++q;
        } else {
            // Most white space before a count is a byte or two: those are stepped over
            // without a branch.
            q += is_space(*q);
            q += is_space(*q);
            while (is_space(*q)) ++q;
            if (*q == '-') return negative(q + 1);
            q += *q == '+';
        }
        if ((first = digit(*q)) > 9) {
            count = 0;
            return q;
        }
    }
    if ((q = magnitude_at(q, first, magnitude, kMax)) == nullptr) return nullptr;
    count = static_cast<std::int64_t>(magnitude);
    return q;
}

class CountParser {
  public:
    // Reads count text from [p, end) and returns where it stopped: at the first byte after the
    // number (done() is then true), or at end when the number may go on in the next chunk.
    const char* scan(const char* p, const char* end) {
        if (state_ == State::Space) {
            while (p < end && detail::is_space(*p)) ++p;
            if (p == end) return p;
            if (*p == '-' || *p == '+') negative_ = *p++ == '-';
            state_ = State::Digits;
        }
        if (state_ == State::Digits) {
            for (; p < end; ++p) {
                const unsigned d = detail::digit(*p);
                if (d > 9) {
                    state_ = State::Done;
                    break;
                }
                if (magnitude_ >= kCut && (magnitude_ > kCut || d > last_digit())) {
                    state_ = State::Done;
                    out_of_range_ = true;
                    break;
                }
                magnitude_ = magnitude_ * 10 + d;
            }
        }
        return p;
    }

    bool done() const { return state_ == State::Done; }
    bool out_of_range() const { return out_of_range_; }

    // The count so far; 0 before any digit.
    std::int64_t value() const {
        // Negating as unsigned keeps 2^63 exact; the conversion is modular in C++20.
        return static_cast<std::int64_t>(negative_ ? 0 - magnitude_ : magnitude_);
    }

    void reset() { *this = CountParser{}; }

  private:
    enum class State : std::uint8_t { Space, Digits, Done };

    // Magnitudes up to 2^63 - 1, or 2^63 after '-': all but the last digit, and the last.
    static constexpr std::uint64_t kCut = 922337203685477580;
    unsigned last_digit() const { return negative_ ? 8 : 7; }

    State state_ = State::Space;
    bool negative_ = false;
    bool out_of_range_ = false;
    std::uint64_t magnitude_ = 0;
};

}  // namespace reduce
