// The AVX2 kernel, where the x86-64 processor has it: 32 bytes per instruction. Digits are
// read as the SSE2 kernel reads them.
#pragma once

#include "arch/sse2.hpp"

namespace reduce {

#ifdef REDUCE_X86

#define REDUCE_AVX2 gnu::target("avx2,bmi,bmi2")

struct Avx2 : Sse2 {
    static constexpr const char* kName = "avx2";
    // Every processor with AVX2 has the bit instructions of BMI1 and BMI2 too, which the code
    // compiled for it may use (tzcnt counts the zeros of 0 as well).
    static bool supported() {
        __builtin_cpu_init();  // static initializers may run before the library's own
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
               __builtin_cpu_supports("bmi2");
    }

    static constexpr std::size_t kWidth = 32;
    [[REDUCE_AVX2]] static __m256i load(const char* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    // Line feeds to compare with, from memory (word::constant): the compiler would otherwise
    // make them anew from a byte at every use, in three instructions, and a register that
    // kept them would be one the loops lack. Every loop finds a line's end with them. Only the
    // loops that read long counts first find a key's end with them too (delims): in the
    // others, that saved instructions but cost time (urls, 1.2% on one CPU).
    [[REDUCE_AVX2]] static __m256i line_feeds() {
        return _mm256_load_si256(
            reinterpret_cast<const __m256i*>(VectorInMemory<char, '\n'>::value.bytes));
    }
    [[REDUCE_AVX2]] static std::uint64_t delims(const char* p, bool from_memory = false) {
        const __m256i v = load(p);
        const __m256i feeds = from_memory ? line_feeds() : _mm256_set1_epi8('\n');
        return static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(v, feeds), v)));
    }
    [[REDUCE_AVX2]] static std::uint64_t feeds(const char* p) {
        return static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(load(p), line_feeds())));
    }
    [[REDUCE_AVX2]] static std::uint64_t same(const char* a, const char* b) {
        return static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(load(a), load(b))));
    }
    [[REDUCE_AVX2]] static void copy(char* to, const char* from) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), load(from));
    }

    // Digits as the SSE2 kernel reads them, but their count is that of the bytes before the
    // first that is not one (at least ten, less '0'): tzcnt takes that mask as it is, and
    // gives 32 where all 16 are digits.
    [[REDUCE_AVX2]] static unsigned digits(const char* p, bool from_memory = false) {
        const __m128i v = less_zero(p, from_memory);
        const __m128i tens = repeated<char, 10>(from_memory);
        return _tzcnt_u32(
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, tens), v))));
    }
    // Their value: SSSE3's and SSE4.1's multiply-adds take bytes to pairs and fours to eights
    // in one step each.
    [[REDUCE_AVX2]] static std::uint64_t value(__m128i v, bool from_memory = false) {
        const __m128i pairs = _mm_maddubs_epi16(v, repeated<short, 1 << 8 | 10>(from_memory));
        const __m128i fours = _mm_madd_epi16(pairs, repeated<int, 1 << 16 | 100>(from_memory));
        const __m128i eights = _mm_madd_epi16(_mm_packus_epi32(fours, fours),
                                              repeated<int, 1 << 16 | 10000>(from_memory));
        return std::uint64_t{static_cast<std::uint32_t>(_mm_cvtsi128_si32(eights))} * 100000000 +
               static_cast<std::uint32_t>(_mm_extract_epi32(eights, 1));
    }

    template <class F, class... Args>  // as Compiled::run, but for AVX2
    [[gnu::flatten, gnu::aligned(64), REDUCE_AVX2]] static auto run(F f, Args... args) {
        return f(args...);
    }
    template <class F, class... Args>
    [[gnu::noinline, gnu::flatten, REDUCE_AVX2]] static auto apart(F f, Args... args) {
        return f(args...);
    }
};

#undef REDUCE_AVX2

#else

struct Avx2 {
    static constexpr const char* kName = "avx2";
    static constexpr bool kBuilt = false;
};

#endif

}  // namespace reduce
