// Decimal formatting of totals, two digits at a time from a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace reduce {

// Longest result of format_int: a sign and the 19 digits of INT64_MIN.
inline constexpr std::size_t kMaxIntLength = 20;

// Writes v in signed decimal at p (no '+', no padding) and returns its length.
inline std::size_t format_int(std::int64_t v, char* p) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    // Work on the magnitude as unsigned, so INT64_MIN needs no special case.
    std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    char digits[kMaxIntLength];
    char* const end = digits + sizeof digits;
    char* b = end;
    while (u >= 100) {
        b -= 2;
        std::memcpy(b, kPairs + 2 * (u % 100), 2);
        u /= 100;
    }
    if (u >= 10) {
        b -= 2;
        std::memcpy(b, kPairs + 2 * u, 2);
    } else {
        *--b = static_cast<char>('0' + u);
    }
    std::size_t n = 0;
    if (v < 0) p[n++] = '-';
    std::memcpy(p + n, b, static_cast<std::size_t>(end - b));
    return n + static_cast<std::size_t>(end - b);
}

}  // namespace reduce
