// A record's fields, as every reader of input takes them.
//
// A line ends at a line feed. Its fields are separated by tabs: tabs before the first field
// are skipped and a run of tabs separates like one. The key is the first field, the count
// text the second (count.hpp reads it); further fields are ignored, and so is everything
// after a NUL. A line with no field is skipped; a key without count text counts 0.
//
// With --strict, every line but an empty one must be a key, one tab and a number, ending the
// line or followed by a tab (further fields), and a carriage return may come just before the
// line feed. With --check-order, each run's key must sort after the key of the run before it,
// as LC_ALL=C sort orders the lines.
//
// The readers here that look at several bytes at once take a kernel (arch/kernels.hpp) and
// may read past the line they read: they are for lines within reach (see reducer.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "arch/kernels.hpp"

namespace reduce {

// The bytes that end a field: tab, line feed, NUL.
inline constexpr char DELIM[] = {'\t', '\n', '\0'};

inline bool is_delim(char c) {
    return c == DELIM[0] || c == DELIM[1] || c == DELIM[2];
}

// What the options ask to check beyond the rules that every input follows.
struct Checks {
    bool strict = false;  // a line that is not empty is a key, one tab and a number
    bool order = false;   // each run's key sorts after the key of the run before it
    explicit operator bool() const { return strict || order; }
};

// Whether a run of key b may follow a run of key a: whether b and its tab sort after a and its
// tab, byte by byte as unsigned bytes, which is how LC_ALL=C sort orders lines that begin with
// them. A key that is a prefix of another sorts first, unless the other goes on with a byte
// below tab. Every key may follow the empty one that stands before the first run.
inline bool sorts_after(const char* b, std::size_t b_length, const char* a, std::size_t a_length) {
    if (a_length == 0) return true;
    const std::size_t n = std::min(a_length, b_length);
    if (const int c = std::memcmp(b, a, n); c != 0) return c > 0;
    if (b_length > a_length) return static_cast<unsigned char>(b[n]) > '\t';
    return a_length > b_length && static_cast<unsigned char>(a[n]) < '\t';
}

// The first tab, line feed or NUL in [p, end), or end if there is none; reads nothing else.
template <class Vec>
const char* find_delim(const char* p, const char* end) {
    for (; end - p >= static_cast<std::ptrdiff_t>(Vec::kWidth); p += Vec::kWidth) {
        for (std::uint64_t mask = Vec::delims(p); mask != 0;) {
            const std::size_t at = first_byte<Vec>(mask);
            if (is_delim(p[at])) return p + at;
            mask &= ~first_bytes<Vec>(at + 1);  // a byte below line feed that ends nothing
        }
    }
    while (p != end && !is_delim(*p)) ++p;
    return p;
}

// Past the tabs at p, of which there is at least one, up to the first other byte, which comes
// before the line's end. Most often there is just the one; more go four at a time, which a
// comparison with an immediate operand takes (eight would need the pattern in a register,
// which the hot loop would keep filling again).
[[gnu::always_inline]] inline const char* past_tabs(const char* p) {
    if (*++p != '\t') return p;
    for (;; p += 4) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        if (w != 0x09090909) break;
    }
    while (*p == '\t') ++p;
    return p;
}

// The first tab, line feed or NUL at or after p, in a line within reach. The other bytes
// below line feed that Vec::delims may find, which keys seldom hold, are passed over.
// kFromMemory: the kernel's constants come from memory (word::constant).
template <class Vec, bool kFromMemory = false>
[[gnu::always_inline]] inline const char* delim_in_reach(const char* p) {
    // The line's first bytes, loaded just before to compare with the run's key, are loaded
    // again here: kept in a register for this, they would cost a move on every line that
    // goes on with its run. The empty statement hides from the compiler that p is the same.
    asm("" : "+r"(p));
    for (;;) {
        const std::uint64_t mask = Vec::delims(p, kFromMemory);
        if (mask == 0) {
            p += Vec::kWidth;
            continue;
        }
        p += first_byte<Vec>(mask);
        if (is_delim(*p)) return p;
        ++p;
    }
}

// Just after the first line feed at or after p, in a line within reach.
template <class Vec>
[[gnu::always_inline]] inline const char* after_feed(const char* p) {
    for (;; p += Vec::kWidth) {
        const std::uint64_t mask = Vec::feeds(p);
        if (mask != 0) return p + first_byte<Vec>(mask) + 1;
    }
}

// Just after the line feed that ends the line, given a place p in it that is within reach:
// at once where the line ends in CR LF there.
template <class Vec>
[[gnu::always_inline]] inline const char* after_line(const char* p) {
    if (p[0] == '\r' && p[1] == '\n') return p + 2;
    return after_feed<Vec>(p);
}

// Whether the n bytes at a and b, at least one, are equal, a being within reach and b having
// at least Vec::kWidth bytes there. The comparison stops at the first window that differs.
template <class Vec>
[[gnu::always_inline]] inline bool same_in_reach(const char* a, const char* b, std::size_t n) {
    constexpr std::size_t kWidth = Vec::kWidth;
    constexpr std::uint64_t kAll = first_bytes<Vec>(kWidth);
    if (n < kWidth) return ((Vec::same(a, b) ^ kAll) & first_bytes<Vec>(n)) == 0;
    for (std::size_t i = 0; i + kWidth < n; i += kWidth) {
        if (Vec::same(a + i, b + i) != kAll) return false;
    }
    return Vec::same(a + n - kWidth, b + n - kWidth) == kAll;  // the last window, overlapping
}

// sorts_after, where key b lies within reach and its tab follows it, and key a, shorter than
// kWidth, is in head with its tab after it: the first byte that differs, up to the shorter
// key's tab, decides, found by one comparison.
template <class Vec>
[[gnu::always_inline]] inline bool sorts_after_in_reach(const char* b, std::size_t b_length,
                                                        const char* head, std::size_t a_length) {
    if (a_length == 0) return true;
    const std::size_t n = std::min(a_length, b_length) + 1;
    if (n > Vec::kWidth) return sorts_after(b, b_length, head, a_length);
    const std::uint64_t differ = ~Vec::same(b, head) & first_bytes<Vec>(n);
    if (differ == 0) return false;  // the same key
    const std::size_t i = first_byte<Vec>(differ);
    return static_cast<unsigned char>(b[i]) > static_cast<unsigned char>(head[i]);
}

}  // namespace reduce
