// The SSE2 kernel, which every x86-64 processor has: sixteen bytes per instruction.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "arch/portable.hpp"

#if defined(__x86_64__) && !defined(REDUCE_SCALAR)
#include <immintrin.h>
#define REDUCE_X86 1
#endif

namespace reduce {

#ifdef REDUCE_X86

// A vector of V repeated, made or taken from memory as word::constant does it for a word.
struct alignas(32) Repeated {
    std::uint8_t bytes[32];
};
template <class T, T V>
struct VectorInMemory {
    static const Repeated value;
};
// Every vector that the code takes from memory, as REDUCE_WORDS_IN_MEMORY lists the words.
// clang-format off
#define REDUCE_VECTORS_IN_MEMORY(X) \
    X(char, '\n') \
    X(char, '0') \
    X(char, 9) \
    X(short, 0xff) \
    X(short, 10) \
    X(short, 6554) \
    X(short, 1 << 8 | 10) \
    X(int, 100) \
    X(int, 5243) \
    X(int, 100 | 1 << 16) \
    X(int, 1 << 16 | 10000) \
    X(long long, 10000) \
    X(long long, 109951163)
// clang-format on
#define REDUCE_ELSEWHERE(T, V) extern template struct VectorInMemory<T, V>;
REDUCE_VECTORS_IN_MEMORY(REDUCE_ELSEWHERE)
#undef REDUCE_ELSEWHERE
template <class T, T V>
[[gnu::always_inline]] inline __m128i repeated(bool from_memory) {
    if (from_memory) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(VectorInMemory<T, V>::value.bytes));
    } else if constexpr (sizeof V == 1) {
        return _mm_set1_epi8(V);
    } else if constexpr (sizeof V == 2) {
        return _mm_set1_epi16(V);
    } else if constexpr (sizeof V == 4) {
        return _mm_set1_epi32(V);
    } else {
        return _mm_set1_epi64x(V);
    }
}

struct Sse2 : Compiled {
    static constexpr const char* kName = "sse2";
    static constexpr bool kBuilt = true;
    static bool supported() { return true; }

    static constexpr std::size_t kWidth = 16;
    static constexpr unsigned kBitsPerByte = 1;
    static __m128i load(const char* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    // A byte is at most a line feed where taking the smaller of it and a line feed keeps it.
    static std::uint64_t delims(const char* p, bool = false) {
        const __m128i v = load(p);
        return static_cast<std::uint16_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8('\n')), v)));
    }
    static std::uint64_t feeds(const char* p) {
        return static_cast<std::uint16_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(load(p), _mm_set1_epi8('\n'))));
    }
    static std::uint64_t same(const char* a, const char* b) {
        return static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(load(a), load(b))));
    }
    static void copy(char* to, const char* from) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), load(from));
    }

    // The value of sixteen digits waits on a long chain of steps here, and even with AVX2's
    // shorter one, counts of up to seven digits are read sooner from one word: they are read
    // from one first, in more instructions for the longer counts but less time for these.
    static constexpr bool kDigitVectors = true;
    static constexpr bool kWordFirst = true;

    // The 16 bytes at p, less '0': a digit is then at most 9.
    static __m128i less_zero(const char* p, bool from_memory = false) {
        return _mm_sub_epi8(load(p), repeated<char, '0'>(from_memory));
    }
    // Bit i set where byte i of v, less '0', is a digit.
    static unsigned digit_bits(__m128i v, bool from_memory = false) {
        return static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, repeated<char, 9>(from_memory)), v)));
    }
    static unsigned digits(const char* p, bool from_memory = false) {
        // Bits 16 and up of the complement are set: it is never 0, and needs no test.
        return static_cast<unsigned>(
            __builtin_ctz(~digit_bits(less_zero(p, from_memory), from_memory)));
    }
    // The value of the 16 digits of v, each less '0', the first in its lowest byte. Each step
    // takes neighbours together: pairs by a multiplication and a shift, then fours and eights
    // by the multiply-adds.
    static std::uint64_t value(__m128i v, bool from_memory = false) {
        const __m128i pairs =
            _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(v, repeated<short, 0xff>(from_memory)),
                                          repeated<short, 10>(from_memory)),
                          _mm_srli_epi16(v, 8));
        const __m128i fours = _mm_madd_epi16(pairs, repeated<int, 100 | 1 << 16>(from_memory));
        const __m128i eights =
            _mm_add_epi64(_mm_mul_epu32(fours, repeated<long long, 10000>(from_memory)),
                          _mm_srli_epi64(fours, 32));
        return static_cast<std::uint64_t>(_mm_cvtsi128_si64(eights)) * 100000000 +
               static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(eights, eights)));
    }
    static __m128i keep_last(__m128i v, unsigned n) {
        return _mm_and_si128(
            v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(word::kKeepLast + n)));
    }
};

#else

struct Sse2 {
    static constexpr const char* kName = "sse2";
    static constexpr bool kBuilt = false;
};

#endif

}  // namespace reduce
