// Finding the bytes that end a field (tab, line feed, NUL) a block at a time.
//
// Input is looked at 64 bytes at a time: every byte of a block is compared with the bytes
// sought all at once, and the matches are gathered into one 64-bit mask, bit i for byte i,
// whose lowest set bit is then the first match. On x86-64 the comparisons take sixteen
// bytes per instruction (SSE2, always there) or 32 (AVX2, where the processor has it); the
// scalar build (REDUCE_SCALAR, or any other target) takes eight bytes per 64-bit word.
// Nothing here reads outside the range it is given.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && !defined(REDUCE_SCALAR)
#include <immintrin.h>
#define REDUCE_X86 1
#endif

namespace reduce {

// The bytes that end a field: tab, line feed, NUL.
inline constexpr char DELIM[] = {'\t', '\n', '\0'};

inline constexpr std::size_t kBlock = 64;

namespace detail {

// Portable versions, eight bytes per 64-bit word.

// Bit 7 of each byte of the result is set where that byte of w is zero; no false positives.
inline std::uint64_t zero_bytes(std::uint64_t w) {
    constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
    return ~(((w & kLow7) + kLow7) | w | kLow7);
}

// The 8 bytes at p as a word whose lowest byte is the first, on any host.
inline std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

// Bit i set where bit 7 of byte i of flags is: the flags of zero_bytes, gathered into the
// top byte by the multiplication, then moved down.
inline std::uint64_t gather_flags(std::uint64_t flags) {
    return (flags >> 7) * 0x0102040810204080 >> 56;
}

// Bit i set where byte i of the 8 at p is one of Bytes.
template <char... Bytes>
std::uint64_t byte_mask8(const char* p) {
    const std::uint64_t w = load8(p);
    return gather_flags(
        (zero_bytes(w ^ 0x0101010101010101 * static_cast<unsigned char>(Bytes)) | ...));
}

// Bit i set where byte i of the 64 at p is one of Bytes.
template <char... Bytes>
std::uint64_t byte_mask_scalar(const char* p) {
    std::uint64_t mask = 0;
    for (unsigned i = 0; i < kBlock; i += 8) mask |= byte_mask8<Bytes...>(p + i) << i;
    return mask;
}

#ifdef REDUCE_X86

// SSE2, which every x86-64 has: sixteen bytes per instruction.

template <char... Bytes>
std::uint64_t byte_mask16_sse2(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hits = _mm_setzero_si128();
    ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, _mm_set1_epi8(Bytes)))), ...);
    return static_cast<std::uint16_t>(_mm_movemask_epi8(hits));
}

template <char... Bytes>
std::uint64_t byte_mask_sse2(const char* p) {
    return byte_mask16_sse2<Bytes...>(p) | byte_mask16_sse2<Bytes...>(p + 16) << 16 |
           byte_mask16_sse2<Bytes...>(p + 32) << 32 | byte_mask16_sse2<Bytes...>(p + 48) << 48;
}

// AVX2, where the processor has it (checked once, at start-up): 32 bytes per instruction.

template <char... Bytes>
[[gnu::target("avx2,bmi,bmi2")]] std::uint64_t byte_mask32_avx2(const char* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i hits = _mm256_setzero_si256();
    ((hits = _mm256_or_si256(hits, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(Bytes)))), ...);
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(hits));
}

template <char... Bytes>
[[gnu::target("avx2,bmi,bmi2")]] std::uint64_t byte_mask_avx2(const char* p) {
    return byte_mask32_avx2<Bytes...>(p) | byte_mask32_avx2<Bytes...>(p + 32) << 32;
}

// REDUCE_NO_AVX2 builds a core that keeps to SSE2 even where AVX2 is there, so that the
// code that processors without it run is tested everywhere.
inline const bool kHaveAvx2 = [] {
#ifdef REDUCE_NO_AVX2
    return false;
#else
    __builtin_cpu_init();  // static initializers may run before the library's own
    // Every processor with AVX2 has the bit instructions of BMI1 and BMI2 too, which the
    // code compiled for it may use (tzcnt counts the zeros of 0 as well).
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2");
#endif
}();

#endif

// Bit i set where byte i of the 64 at p is one of Bytes, by the best means at hand.
template <char... Bytes>
std::uint64_t byte_mask(const char* p) {
#ifdef REDUCE_X86
    return kHaveAvx2 ? byte_mask_avx2<Bytes...>(p) : byte_mask_sse2<Bytes...>(p);
#else
    return byte_mask_scalar<Bytes...>(p);
#endif
}

// byte_mask for the block at p, of which only the bytes before end may be read. Kept out
// of line: it runs once per 64 bytes, and inlined it would crowd the loops around it.
template <char... Bytes>
[[gnu::noinline]] std::uint64_t block_mask(const char* p, const char* end) {
    const auto n = static_cast<std::size_t>(end - p);
    if (n >= kBlock) return byte_mask<Bytes...>(p);
    if (n == 0) return 0;
    char block[kBlock] = {};
    std::memcpy(block, p, n);
    return byte_mask<Bytes...>(block) & ((std::uint64_t{1} << n) - 1);
}

inline constexpr auto delim_mask = block_mask<DELIM[0], DELIM[1], DELIM[2]>;

}  // namespace detail

// The ways of looking at a few bytes at once, for loops that are written once and compiled
// for each: kWidth bytes at p at a time, as a mask with kBitsPerByte bits for each byte,
// bits kBitsPerByte * i up to kBitsPerByte * (i + 1) for byte i, all set or all clear. They
// read all kWidth bytes, so their callers must know that many are there.
//   delims(p): tab, line feed, NUL    feeds(p): line feed    same(a, b): bytes equal in both
struct Portable {
    static constexpr std::size_t kWidth = 8;
    static constexpr unsigned kBitsPerByte = 1;
    static std::uint64_t delims(const char* p) { return detail::byte_mask8<'\t', '\n', '\0'>(p); }
    static std::uint64_t feeds(const char* p) { return detail::byte_mask8<'\n'>(p); }
    static std::uint64_t same(const char* a, const char* b) {
        return detail::gather_flags(detail::zero_bytes(detail::load8(a) ^ detail::load8(b)));
    }
};

#ifdef REDUCE_X86

struct Sse2 {
    static constexpr std::size_t kWidth = 16;
    static constexpr unsigned kBitsPerByte = 1;
    static std::uint64_t delims(const char* p) {
        return detail::byte_mask16_sse2<'\t', '\n', '\0'>(p);
    }
    static std::uint64_t feeds(const char* p) { return detail::byte_mask16_sse2<'\n'>(p); }
    static std::uint64_t same(const char* a, const char* b) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
    }
};

struct Avx2 {
    static constexpr std::size_t kWidth = 32;
    static constexpr unsigned kBitsPerByte = 1;
    [[gnu::target("avx2,bmi,bmi2")]] static std::uint64_t delims(const char* p) {
        return detail::byte_mask32_avx2<'\t', '\n', '\0'>(p);
    }
    [[gnu::target("avx2,bmi,bmi2")]] static std::uint64_t feeds(const char* p) {
        return detail::byte_mask32_avx2<'\n'>(p);
    }
    [[gnu::target("avx2,bmi,bmi2")]] static std::uint64_t same(const char* a, const char* b) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, y)));
    }
};

#endif

// The bits of a mask of Vec that stand for its first n bytes, n from 1 to 64 / kBitsPerByte.
template <class Vec>
constexpr std::uint64_t first_bytes(std::size_t n) {
    return ~std::uint64_t{0} >> (64 - n * Vec::kBitsPerByte);
}

// The place of the byte that the lowest set bit of a mask of Vec, not 0, stands for.
template <class Vec>
std::size_t first_byte(std::uint64_t mask) {
    return static_cast<unsigned>(std::countr_zero(mask)) / Vec::kBitsPerByte;
}

// The widest way that every processor of the target has.
#ifdef REDUCE_X86
using Base = Sse2;
#else
using Base = Portable;
#endif

// The first tab, line feed or NUL in [p, end), or end if there is none.
inline const char* find_delim(const char* p, const char* end) {
    for (; p < end; p += kBlock) {
        const std::uint64_t mask = detail::delim_mask(p, end);
        if (mask != 0) return p + static_cast<unsigned>(std::countr_zero(mask));
    }
    return end;
}

}  // namespace reduce
