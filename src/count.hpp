// Reading a record's count text: in one go where the whole line is within reach, and
// resumable at any byte where input is cut.
//
// The text is: white space (space, vertical tab, form feed, carriage return), one optional
// '+' or '-', then decimal digits. The first byte that does not fit ends the number and the
// rest of the text is ignored; no digits at all means 0. A value outside the int64 range,
// sign applied, is out of range. Leading zeros never overflow. With --strict the number must
// have digits, and only a tab, or a carriage return that ends the line, may follow them
// (record.hpp).
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "arch/kernels.hpp"
#include "fault.hpp"
#include "record.hpp"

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
// kFromMemory, here and below: the constants come from memory (word::constant).
template <bool kFromMemory = false>
inline std::uint64_t non_digits(std::uint64_t w) {
    using word::constant;
    return ((w + constant<kFromMemory, 0x4646464646464646>()) |
            (w - constant<kFromMemory, 0x3030303030303030>())) &
           constant<kFromMemory, 0x8080808080808080>();
}

// How many of the bytes of w, from the first, are digits: up to 8.
inline unsigned digits_in(std::uint64_t w) {
    return static_cast<unsigned>(std::countr_zero(non_digits(w))) / 8;
}

// The value of the eight digits whose values (0 to 9) are the bytes of v, the first in its
// lowest: pairs, then fours, then all eight, each step one multiplication.
template <bool kFromMemory = false>
inline std::uint64_t eight_values(std::uint64_t v) {
    using word::constant;
    v = v * constant<kFromMemory, 1 + (10 << 8)>() >> 8;
    v = (v & constant<kFromMemory, 0x00ff00ff00ff00ff>()) * (1 + (100 << 16)) >> 16;
    return (v & constant<kFromMemory, 0x0000ffff0000ffff>()) *
               constant<kFromMemory, 1 + (10000ULL << 32)>() >>
           32;
}

// The value of the eight digits in w, the first in its lowest byte. Bytes that are 0 count
// as leading zeros.
inline std::uint64_t eight_digits(std::uint64_t w) {
    return eight_values(w & 0x0f0f0f0f0f0f0f0f);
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
    while (word::load8(d) == kZeros) d += 8;
    return d + static_cast<unsigned>(std::countr_zero(word::load8(d) ^ kZeros)) / 8;
}

// Reads the digits at d, which 8 bytes may be read from, if they are fewer than eight, as
// most counts' are (none reads as 0): sets magnitude and returns where they end; else null.
// The length takes no branch, which the processor would guess wrong wherever counts'
// lengths vary.
template <bool kFromMemory = false>
[[gnu::always_inline]] inline const char* few_digits_at(const char* d, std::uint64_t& magnitude) {
    const std::uint64_t w = word::load8(d);
    // Each byte less '0': a digit's value, in every byte up to the first that is not one (a
    // borrow only goes up, from that byte).
    const std::uint64_t values = w - word::constant<kFromMemory, 0x3030303030303030>();
    const std::uint64_t others = non_digits<kFromMemory>(w);
    if (others == 0) return nullptr;
    // The bit of the first byte that is not a digit is 8 n + 7 for n digits. The values are
    // shifted up by 64 - 8 n, in two steps so that no shift is by 64: the digits then end
    // in the highest byte, below them are leading zeros, and no digits leave only zeros.
    const unsigned stop = static_cast<unsigned>(std::countr_zero(others));
    magnitude = eight_values<kFromMemory>(values << 8 << (~stop & 63));
    return d + stop / 8;
}

// The value of the n digits (1 to 16) that end at p + n, read from the 16 bytes that end there:
// the bytes before the digits are made 0, which count as leading zeros.
template <class Vec, bool kFromMemory = false>
[[gnu::always_inline]] inline std::uint64_t digits_before(const char* p, unsigned n) {
    return Vec::value(Vec::keep_last(Vec::less_zero(p + n - 16, kFromMemory), n), kFromMemory);
}

// The value of the 16 digits at p.
template <class Vec, bool kFromMemory = false>
[[gnu::always_inline]] inline std::uint64_t sixteen_digits(const char* p) {
    return Vec::value(Vec::less_zero(p, kFromMemory), kFromMemory);
}

// Reads the digits at d, of which there is at least one, in a line within reach. Sets
// magnitude and returns where the digits end, or null if their value is above limit.
template <class Vec, bool kWordTried = false, bool kFromMemory = false>
[[gnu::always_inline]] inline const char* digits_at(const char* d, std::uint64_t& magnitude,
                                                    std::uint64_t limit) {
    if constexpr (Vec::kWordFirst && !kWordTried) {
        if (const char* end = few_digits_at<kFromMemory>(d, magnitude)) return end;
    }
    if constexpr (Vec::kDigitVectors) {
        // Sixteen at a time: fewer than 16 from the 16 bytes that end with the last digit.
        if (const unsigned n = Vec::digits(d, kFromMemory); n < 16) {
            magnitude = digits_before<Vec, kFromMemory>(d, n);
            return d + n;
        }
        if (*d == '0') {  // leading zeros, which never overflow
            d = past_zeros(d);
            if (const unsigned n = Vec::digits(d, kFromMemory); n < 16) {
                magnitude = digits_before<Vec, kFromMemory>(d, n);
                return d + n;
            }
        }
        // Sixteen or more: the first up to three, then the last sixteen. No int64 has more.
        unsigned more = 0;
        std::uint64_t high = 0;
        for (; more < 4 && digit(d[16 + more]) <= 9; ++more) high = high * 10 + digit(d[more]);
        if (more > 3) return nullptr;
        magnitude = high * 10000000000000000 + sixteen_digits<Vec, kFromMemory>(d + more);
        return more == 3 && magnitude > limit ? nullptr : d + 16 + more;
    } else {
        // A word at a time: up to seven from one word, 16 from two, and 19 from three.
        if (*d == '0') {  // leading zeros, which never overflow
            d = past_zeros(d);
            if (const char* end = few_digits_at(d, magnitude)) return end;
        }
        const std::uint64_t w1 = word::load8(d);
        const std::uint64_t w2 = word::load8(d + 8);
        const unsigned n2 = digits_in(w2);
        if (n2 < 8) {  // both words shifted up as one, so that the digits end at its last byte
            const unsigned gap = 8 - n2;
            magnitude = eight_digits(shift_up(w1, gap)) * 100000000 +
                        eight_digits(shift_up(w2, gap) | w1 >> 8 * (8 - gap));
            return d + 8 + n2;
        }
        const std::uint64_t w3 = word::load8(d + 16);
        const unsigned n3 = digits_in(w3);
        if (n3 > 3) return nullptr;
        static constexpr std::uint64_t kPowers[] = {1, 10, 100, 1000};
        magnitude =
            (eight_digits(w1) * 100000000 + eight_digits(w2)) * kPowers[n3] + first_digits(w3, n3);
        return n3 == 3 && magnitude > limit ? nullptr : d + 16 + n3;
    }
}

}  // namespace detail

// A count read where its line is within reach: the count, and where the next line starts;
// or, where next is null, the fault that the line is: out of range, or, with --strict, the
// kind that count holds.
struct Taken {
    const char* next;
    std::int64_t count;

    static Taken fault(Fault::Kind kind) { return {nullptr, static_cast<std::int64_t>(kind)}; }
    // Read without --strict, the only fault is a count out of range, and count is then left
    // unread, for the paths that read counts to share their registers as they would without.
    Fault::Kind fault(bool strict) const {
        return strict ? static_cast<Fault::Kind>(count) : Fault::Kind::CountRange;
    }
};

namespace detail {

// The line whose count's digits end at p, where a byte other than a line feed follows them.
template <class Vec>
[[gnu::always_inline]] inline Taken after_digits(const char* p, std::int64_t count, bool strict) {
    if (strict) {  // CR LF, which ends the line, or a tab and further fields
        if (p[0] == '\r' && p[1] == '\n') return {p + 2, count};
        if (*p != '\t') return Taken::fault(Fault::Kind::Malformed);
        return {after_feed<Vec>(p + 1), count};
    }
    return {after_line<Vec>(p), count};
}

// A line whose count text at p has no digits, and counts 0.
template <class Vec>
[[gnu::always_inline]] inline Taken without_digits(const char* p, bool strict) {
    if (strict) return Taken::fault(Fault::Kind::Malformed);
    return {after_line<Vec>(p), 0};
}

// What a count read up to rest comes to: rest is where its number ends, or null if it is out
// of range.
template <class Vec>
[[gnu::always_inline]] inline Taken taken_to(const char* rest, std::int64_t count, bool strict) {
    if (rest == nullptr) return Taken::fault(Fault::Kind::CountRange);
    if (*rest == '\n') return {rest + 1, count};
    return after_digits<Vec>(rest, count, strict);
}

// Whether the count text at q, whose first digit has the value first, is a count of up to
// three digits, as most are: if so, sets taken to the count and where the next line starts.
// A line feed just after the digits is looked for first, as most lines have it; anything
// else after them (CR LF, further fields) then has the line's end found from there, where
// reading the count again from its start would cost as much as the rest of the line.
template <class Vec>
[[gnu::always_inline]] inline bool short_count(const char* q, unsigned first, bool strict,
                                               Taken& taken) {
    if (q[1] == '\n') [[likely]]
        return taken = {q + 2, first}, true;
    const unsigned second = digit(q[1]);
    if (second > 9) return taken = after_digits<Vec>(q + 1, first, strict), true;
    if (q[2] == '\n') return taken = {q + 3, first * 10 + second}, true;
    const unsigned third = digit(q[2]);
    if (third > 9) return taken = after_digits<Vec>(q + 2, first * 10 + second, strict), true;
    if (q[3] == '\n') return taken = {q + 4, (first * 10 + second) * 10 + third}, true;
    if (digit(q[3]) > 9)
        return taken = after_digits<Vec>(q + 3, (first * 10 + second) * 10 + third, strict), true;
    return false;
}

// Reads the digits at q, the first of which has the value first, as digits_at does: up to
// three a byte at a time, more many at a time.
template <class Vec>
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
    return digits_at<Vec>(q, magnitude, limit);
}

// Reads the count text at q of any length, with white space and a sign before it: the forms
// that count_at does not take on a path of its own. Sets count and returns where the number
// ends; or null, with count 0 if it is out of range, or 1 if --strict finds no digits.
template <class Vec>
[[gnu::always_inline]] inline const char* read_count(const char* q, std::int64_t& count,
                                                     bool strict) {
    constexpr std::uint64_t kMax = INT64_MAX;
    std::uint64_t magnitude;
    unsigned first = digit(*q);
    count = 0;
    if (first > 9) {  // a sign, white space, or no number at all
        // A sign, or one space before digits as in aligned columns, is told at once; any
        // other white space is skipped first, and a sign may follow it. Most white space
        // before a count is a byte or two: those are stepped over without a branch.
        const auto negative = [&](const char* digits) -> const char* {
            if ((first = digit(*digits)) > 9) return strict ? (count = 1, nullptr) : digits;
            if ((q = magnitude_at<Vec>(digits, first, magnitude, kMax + 1)) == nullptr) return q;
            count = static_cast<std::int64_t>(0 - magnitude);  // 2^63 too: modular in C++20
            return q;
        };
        if (*q == '-') return negative(q + 1);
        if (*q == '+' || (*q == ' ' && digit(q[1]) <= 9)) {
            ++q;
        } else {
            q += is_space(*q);
            q += is_space(*q);
            while (is_space(*q)) ++q;
            if (*q == '-') return negative(q + 1);
            q += *q == '+';
        }
        if ((first = digit(*q)) > 9) return strict ? (count = 1, nullptr) : q;
    }
    if ((q = magnitude_at<Vec>(q, first, magnitude, kMax)) == nullptr) return nullptr;
    count = static_cast<std::int64_t>(magnitude);
    return q;
}

// The line whose count has at least four digits, at d, with the sign given (kWordTried: at
// least eight, their first word read already).
template <class Vec, bool kWordTried = false, bool kFromMemory = false>
[[gnu::always_inline]] inline Taken long_count(const char* d, bool negative, bool strict) {
    std::uint64_t magnitude;
    const char* const rest =
        digits_at<Vec, kWordTried, kFromMemory>(d, magnitude, std::uint64_t{INT64_MAX} + negative);
    if (rest == nullptr) return Taken::fault(Fault::Kind::CountRange);  // magnitude unset
    // Negating as unsigned keeps 2^63 exact; the conversion is modular in C++20.
    return taken_to<Vec>(rest, static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude),
                         strict);
}

// The line whose count's digits start at q, with the sign given, long counts read first:
// many digits at a time at once, without the tests that tell the short ones. rest and
// magnitude are what few_digits_at read there: fewer than eight digits, which cannot
// overflow, or (rest null) more. A count of fewer than four digits, which short counts first
// would read in fewer instructions, is told to other. These loops take their constants from
// memory (word::constant).
template <class Vec, class Other>
[[gnu::always_inline]] inline Taken long_first(const char* q, const char* rest,
                                               std::uint64_t magnitude, bool negative, bool strict,
                                               Other& other) {
    if (rest == nullptr) return long_count<Vec, true, true>(q, negative, strict);
    if (rest - q < 4) other();
    // Negating as unsigned keeps 2^63 exact; the conversion is modular in C++20.
    return taken_to<Vec>(rest, static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude),
                         strict);
}

// The line whose count's digits start at q, the first with the value first, with the sign
// given. Short counts first (kLong false): up to three digits read a byte at a time, more many
// at a time; a count of four or more, which long counts first would read in fewer
// instructions, is told to other. Else long counts first.
template <class Vec, bool kLong, class Other>
[[gnu::always_inline]] inline Taken signed_count(const char* q, unsigned first, bool negative,
                                                 bool strict, Other& other) {
    if constexpr (kLong) {
        std::uint64_t magnitude;
        const char* const rest = few_digits_at<true>(q, magnitude);
        return long_first<Vec>(q, rest, magnitude, negative, strict, other);
    } else {
        Taken taken;
        if (short_count<Vec>(q, first, strict, taken)) {
            if (negative && taken.next != nullptr) taken.count = -taken.count;
            return taken;
        }
        other();
        return long_count<Vec>(q, negative, strict);
    }
}

// The line whose count text starts with a sign, at q, which only digits may follow; the
// digits are read as without it. Long counts first, the word that holds them tells whether
// there are any.
template <class Vec, bool kLong, class Other>
[[gnu::always_inline]] inline Taken signed_text(const char* q, bool strict, Other& other) {
    const bool negative = *q++ == '-';
    if constexpr (kLong) {
        std::uint64_t magnitude;
        const char* const rest = few_digits_at<true>(q, magnitude);
        // No digits: without --strict, the count of 0 read from the word, and the line's end
        // found from there, are what without_digits would give.
        if (strict && rest == q) return without_digits<Vec>(q, strict);
        return long_first<Vec>(q, rest, magnitude, negative, strict, other);
    } else {
        if (const unsigned first = digit(*q); first <= 9)
            return signed_count<Vec, kLong>(q, first, negative, strict, other);
        return without_digits<Vec>(q, strict);
    }
}

}  // namespace detail

// The count of the line whose count text starts at q, just after a key's tab, in a line within
// reach, and where the next line starts: after the line feed that follows the count, or that
// ends whatever follows it. 16 bytes may be read before q. With strict, only the lines that
// --strict allows. kLong and other: which kind of count is read first, and what is told of a
// count of the other kind (signed_count).
template <class Vec, bool kLong, class Other>
[[gnu::always_inline]] inline Taken count_at(const char* q, bool strict, Other&& other) {
    using namespace detail;
    if (const unsigned first = digit(q[0]); first <= 9) {
        return signed_count<Vec, kLong>(q, first, false, strict, other);
    } else if (kLong && (*q == '-' || *q == '+')) {  // told sooner where counts are long
        return signed_text<Vec, kLong>(q, strict, other);
    } else if (is_space(*q)) {
        // White space before the count: one byte, as in aligned columns, is told by a branch
        // that the processor learns; two or three, as in a varying mix, are stepped over
        // without one. Then the digits are read as without it.
        unsigned first = digit(*++q);
        if (first > 9) {
            const bool second = is_space(q[0]);
            q += second + (second & is_space(q[1]));
            first = digit(*q);
        }
        if (first <= 9) return signed_count<Vec, kLong>(q, first, false, strict, other);
    } else if (*q == '-' || *q == '+') {
        return signed_text<Vec, kLong>(q, strict, other);
    } else if (*q == '\t') {
        // Tabs before the count text, which --strict does not allow.
        if (strict) return Taken::fault(Fault::Kind::Malformed);
        q = past_tabs(q);
        if (const unsigned first = digit(*q); first <= 9)
            return signed_count<Vec, kLong>(q, first, false, strict, other);
    }
    std::int64_t count;
    const char* const rest = read_count<Vec>(q, count, strict);
    if (rest == nullptr && count != 0) return Taken::fault(Fault::Kind::Malformed);
    return taken_to<Vec>(rest, count, strict);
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
                digits_ = true;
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
    bool has_digits() const { return digits_; }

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
    bool digits_ = false;
    bool out_of_range_ = false;
    std::uint64_t magnitude_ = 0;
};

}  // namespace reduce
