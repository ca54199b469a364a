// Conversion of a record's count text, resumable at any byte.
//
// The text is: white space (space, vertical tab, form feed, carriage return), one optional
// '+' or '-', then decimal digits. The first byte that does not fit ends the number and the
// rest of the text is ignored; no digits at all means 0. A value outside the int64 range,
// sign applied, is out of range. Leading zeros never overflow.
#pragma once

#include <cstdint>

namespace reduce {

class CountParser {
  public:
    // Reads count text from [p, end) and returns where it stopped: at the first byte after the
    // number (done() is then true), or at end when the number may go on in the next chunk.
    const char* scan(const char* p, const char* end) {
        if (state_ == State::Space) {
            while (p < end && is_space(*p)) ++p;
            if (p == end) return p;
            if (*p == '-' || *p == '+') negative_ = *p++ == '-';
            state_ = State::Digits;
        }
        if (state_ == State::Digits) {
            for (; p < end; ++p) {
                const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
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

    // Tab and line feed never reach here: they end the field before the count text.
    static bool is_space(char c) { return c == ' ' || c == '\v' || c == '\f' || c == '\r'; }

    // Magnitudes up to 2^63 - 1, or 2^63 after '-': all but the last digit, and the last.
    static constexpr std::uint64_t kCut = 922337203685477580;
    unsigned last_digit() const { return negative_ ? 8 : 7; }

    State state_ = State::Space;
    bool negative_ = false;
    bool out_of_range_ = false;
    std::uint64_t magnitude_ = 0;
};

}  // namespace reduce
