// Finding the bytes that end a field: tab, line feed and NUL.
//
// Input is looked at sixteen bytes at a time: each block is compared against all three
// bytes at once, the matches are gathered into a bitmask, and the lowest set bit is the
// answer. The scalar build (REDUCE_SCALAR, or a target without SSE2) does the same with
// eight-byte words. Neither ever reads outside [p, end).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(REDUCE_SCALAR)
#include <emmintrin.h>
#define REDUCE_SSE2 1
#endif

namespace reduce {

inline bool is_delim(char c) {
    return c == '\t' || c == '\n' || c == '\0';
}

namespace detail {

// Bit 7 of each byte of the result is set where that byte of w is zero; no false positives.
inline std::uint64_t zero_bytes(std::uint64_t w) {
    constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
    return ~(((w & kLow7) + kLow7) | w | kLow7);
}

// Index of the first tab, line feed or NUL among the eight bytes of w (little-endian
// order), or 8 if there is none.
inline unsigned first_delim_in_word(std::uint64_t w) {
    constexpr std::uint64_t kTabs = 0x0909090909090909;
    constexpr std::uint64_t kFeeds = 0x0a0a0a0a0a0a0a0a;
    const std::uint64_t hits = zero_bytes(w ^ kTabs) | zero_bytes(w ^ kFeeds) | zero_bytes(w);
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<unsigned>(std::countr_zero(hits)) / 8;
    } else {
        return static_cast<unsigned>(std::countl_zero(hits)) / 8;
    }
}

}  // namespace detail

// The first tab, line feed or NUL in [p, end), or end if there is none.
inline const char* find_delim(const char* p, const char* end) {
#ifdef REDUCE_SSE2
    const __m128i tabs = _mm_set1_epi8('\t');
    const __m128i feeds = _mm_set1_epi8('\n');
    const __m128i zeros = _mm_setzero_si128();
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tabs), _mm_cmpeq_epi8(v, feeds)),
                         _mm_cmpeq_epi8(v, zeros));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (mask != 0) return p + std::countr_zero(mask);
    }
#else
    for (; end - p >= 8; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        const unsigned i = detail::first_delim_in_word(w);
        if (i < 8) return p + i;
    }
#endif
    while (p < end && !is_delim(*p)) ++p;
    return p;
}

}  // namespace reduce
