// The faults that stop reduce, and what each says.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace reduce {

// The longest key handled; a longer one is a fault.
inline constexpr std::size_t kMaxKey = 1 << 20;

struct Fault {
    enum class Kind : std::uint8_t {
        None,
        CountRange,  // a count outside the int64 range
        TotalRange,  // a run's total that would leave it
        KeyLength,   // a key longer than kMaxKey
        Malformed,   // with --strict, a line that is not a key, a tab and a number
        KeyOrder,    // with --check-order, a run's key that sorts before the one before it
    };
    Kind kind = Kind::None;
    std::uint64_t line = 0;  // the faulty line, counted from 1

    explicit operator bool() const { return kind != Kind::None; }
    friend bool operator==(const Fault&, const Fault&) = default;
};

namespace detail {

// "key longer than N bytes", N being kMaxKey in decimal.
inline constexpr auto kKeyLength = [] {
    constexpr std::string_view kBefore = "key longer than ", kAfter = " bytes";
    std::array<char, 40> text{};
    std::size_t n = 0;
    for (const char c : kBefore) text[n++] = c;
    char digits[20];
    std::size_t count = 0;
    for (std::size_t v = kMaxKey; v != 0; v /= 10)
        digits[count++] = static_cast<char>('0' + v % 10);
    while (count != 0) text[n++] = digits[--count];
    for (const char c : kAfter) text[n++] = c;
    return std::pair{text, n};
}();

}  // namespace detail

// What a fault of the given kind says after "line N: ".
constexpr std::string_view describe(Fault::Kind kind) {
    switch (kind) {
        case Fault::Kind::None:
            return "no fault";
        case Fault::Kind::CountRange:
            return "count out of range";
        case Fault::Kind::TotalRange:
            return "total out of range";
        case Fault::Kind::KeyLength:
            return {detail::kKeyLength.first.data(), detail::kKeyLength.second};
        case Fault::Kind::Malformed:
            return "malformed record";
        case Fault::Kind::KeyOrder:
            return "key out of order";
    }
    return "internal error";
}

}  // namespace reduce
