// Decimal formatting of totals, two digits at a time from a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace reduce {

// Longest result of format_int: a sign and the 19 digits of INT64_MIN.
inline constexpr std::size_t kMaxIntLength = 20;

// The number of decimal digits of u.
inline std::size_t count_digits(std::uint64_t u) {
    std::size_t n = 1;
    for (; u >= 10000; u /= 10000) n += 4;
    return n + (u >= 10) + (u >= 100) + (u >= 1000);
}

// Writes v in signed decimal at p (no '+', no padding) and returns its length. The digits
// go straight to their places, from the last, two at a time.
inline std::size_t format_int(std::int64_t v, char* p) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    // Work on the magnitude as unsigned, so INT64_MIN needs no special case.
    std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    if (v < 0) *p++ = '-';
    const std::size_t sign = v < 0;
    if (u < 10) {  // most totals are small: no need to count their digits
        *p = static_cast<char>('0' + u);
        return sign + 1;
    }
    if (u < 100) {
        std::memcpy(p, kPairs + 2 * u, 2);
        return sign + 2;
    }
    const std::size_t n = count_digits(u);
    char* b = p + n;
    while (u >= 100) {
        b -= 2;
        std::memcpy(b, kPairs + 2 * (u % 100), 2);
        u /= 100;
    }
    if (u >= 10) {
        std::memcpy(b - 2, kPairs + 2 * u, 2);
    } else {
        b[-1] = static_cast<char>('0' + u);
    }
    return sign + n;
}

}  // namespace reduce
