// Finding the bytes that end a field (tab, line feed, NUL) a block at a time.
//
// Input is looked at 64 bytes at a time: every byte of a block is compared with the bytes
// sought all at once, and the matches are gathered into one 64-bit mask, bit i for byte i,
// whose lowest set bit is then the first match. On x86-64 the comparisons take sixteen
// bytes per instruction (SSE2, always there) or 32 (AVX2, where the processor has it); on
// AArch64 sixteen (Advanced SIMD, which every such processor has); the scalar build
// (REDUCE_SCALAR, or any other target) takes eight bytes per 64-bit word.
// Nothing here reads outside the range it is given.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && !defined(REDUCE_SCALAR)
#include <immintrin.h>
#define REDUCE_X86 1
#endif

#if defined(__aarch64__) && defined(__AARCH64EL__) && !defined(REDUCE_SCALAR)
#include <arm_neon.h>
#define REDUCE_NEON 1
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

// Bit i set where byte i of the 8 at p is at most a line feed, for the first such byte and
// perhaps others after it: a byte below 11 borrows in the subtraction, and only such a byte
// passes a borrow on.
inline std::uint64_t low_bytes8(const char* p) {
    const std::uint64_t w = load8(p);
    return gather_flags((w - 0x0b0b0b0b0b0b0b0b) & ~w & 0x8080808080808080);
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

#ifdef REDUCE_NEON

// Advanced SIMD: sixteen bytes per instruction. It has no instruction that gathers one bit
// of each byte, so a comparison's sixteen bytes (each 0 or 0xff) are narrowed instead to
// four bits each, in one 64-bit word: bits 4i to 4i + 3 for byte i.

inline uint8x16_t load16(const char* p) {
    return vld1q_u8(reinterpret_cast<const std::uint8_t*>(p));
}

// The bytes of a comparison, each 0 or 0xff, as four bits each: every 16-bit lane shifted
// right by four and narrowed to its middle byte, the high half of its first byte and the
// low half of its second.
inline std::uint64_t nibbles(uint8x16_t hits) {
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(hits), 4)), 0);
}

// 0xff in each byte of the 16 at p that is one of Bytes. Several bytes below 16 are
// sought in one look-up, in a table where each byte sought stands at its own place and
// every other place holds a byte other than its index (a byte of 16 or more looks up 0).
template <char... Bytes>
uint8x16_t hits16_neon(const char* p) {
    const uint8x16_t v = load16(p);
    if constexpr (sizeof...(Bytes) > 1 && ((static_cast<std::uint8_t>(Bytes) < 16) && ...)) {
        static constexpr auto kTable = [] {
            std::array<std::uint8_t, 16> table{};
            for (std::uint8_t i = 0; i < 16; ++i)
                table[i] = ((i == static_cast<std::uint8_t>(Bytes)) || ...) ? i : 0xff;
            return table;
        }();
        return vceqq_u8(vqtbl1q_u8(vld1q_u8(kTable.data()), v), v);
    } else {
        uint8x16_t hits = vdupq_n_u8(0);
        ((hits = vorrq_u8(hits, vceqq_u8(v, vdupq_n_u8(static_cast<std::uint8_t>(Bytes))))), ...);
        return hits;
    }
}

// Bit i set where byte i of the 64 at p is one of Bytes: each byte's hit kept as its own
// bit of eight, then neighbours added pairwise three times over, which leaves byte j of the
// sum holding the bits of bytes 8j to 8j + 7.
template <char... Bytes>
std::uint64_t byte_mask_neon(const char* p) {
    static constexpr std::uint8_t kBits[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                               1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t bits = vld1q_u8(kBits);
    const auto part = [&](unsigned i) { return vandq_u8(hits16_neon<Bytes...>(p + i), bits); };
    const uint8x16_t sum = vpaddq_u8(vpaddq_u8(part(0), part(16)), vpaddq_u8(part(32), part(48)));
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(sum, sum)), 0);
}

#endif

// Bit i set where byte i of the 64 at p is one of Bytes, by the best means at hand.
template <char... Bytes>
std::uint64_t byte_mask(const char* p) {
#ifdef REDUCE_X86
    return kHaveAvx2 ? byte_mask_avx2<Bytes...>(p) : byte_mask_sse2<Bytes...>(p);
#elif defined(REDUCE_NEON)
    return byte_mask_neon<Bytes...>(p);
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
//   delims(p): tab, line feed, NUL, and perhaps other bytes below line feed (one comparison
//              finds every byte up to line feed; the caller tells which it is)
//   feeds(p): line feed    same(a, b): bytes equal in both
struct Portable {
    static constexpr std::size_t kWidth = 8;
    static constexpr unsigned kBitsPerByte = 1;
    static std::uint64_t delims(const char* p) { return detail::low_bytes8(p); }
    static std::uint64_t feeds(const char* p) { return detail::byte_mask8<'\n'>(p); }
    static std::uint64_t same(const char* a, const char* b) {
        return detail::gather_flags(detail::zero_bytes(detail::load8(a) ^ detail::load8(b)));
    }
    static void copy(char* to, const char* from) { std::memcpy(to, from, kWidth); }
};

#ifdef REDUCE_X86

struct Sse2 {
    static constexpr std::size_t kWidth = 16;
    static constexpr unsigned kBitsPerByte = 1;
    static std::uint64_t delims(const char* p) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return static_cast<std::uint16_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8('\n')), v)));
    }
    static std::uint64_t feeds(const char* p) { return detail::byte_mask16_sse2<'\n'>(p); }
    static std::uint64_t same(const char* a, const char* b) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
    }
    static void copy(char* to, const char* from) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    }
};

struct Avx2 {
    static constexpr std::size_t kWidth = 32;
    static constexpr unsigned kBitsPerByte = 1;
    [[gnu::target("avx2,bmi,bmi2")]] static std::uint64_t delims(const char* p) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        return static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8('\n')), v)));
    }
    [[gnu::target("avx2,bmi,bmi2")]] static std::uint64_t feeds(const char* p) {
        return detail::byte_mask32_avx2<'\n'>(p);
    }
    [[gnu::target("avx2,bmi,bmi2")]] static std::uint64_t same(const char* a, const char* b) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, y)));
    }
    [[gnu::target("avx2,bmi,bmi2")]] static void copy(char* to, const char* from) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
    }
};

#endif

#ifdef REDUCE_NEON

struct Neon {
    static constexpr std::size_t kWidth = 16;
    static constexpr unsigned kBitsPerByte = 4;
    static std::uint64_t delims(const char* p) {
        return detail::nibbles(vcleq_u8(detail::load16(p), vdupq_n_u8('\n')));
    }
    static std::uint64_t feeds(const char* p) {
        return detail::nibbles(detail::hits16_neon<'\n'>(p));
    }
    static std::uint64_t same(const char* a, const char* b) {
        return detail::nibbles(vceqq_u8(detail::load16(a), detail::load16(b)));
    }
    static void copy(char* to, const char* from) {
        vst1q_u8(reinterpret_cast<std::uint8_t*>(to), detail::load16(from));
    }
};

#endif

// Copies the kBlock bytes at from to to, kWidth at a time, in registers of Vec: one move of
// a fixed size where most keys need only part of it, rather than moves that fit the key.
template <class Vec>
void copy_block(char* to, const char* from) {
    for (std::size_t i = 0; i < kBlock; i += Vec::kWidth) Vec::copy(to + i, from + i);
}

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
#elif defined(REDUCE_NEON)
using Base = Neon;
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
