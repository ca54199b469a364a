// The Advanced SIMD kernel, which every little-endian AArch64 processor has: sixteen bytes per
// instruction. It has no instruction that gathers one bit of each byte, so a comparison's
// sixteen bytes (each 0 or 0xff) are narrowed instead to four bits each, in one 64-bit word:
// bits 4i to 4i + 3 for byte i.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "arch/portable.hpp"

#if defined(__aarch64__) && defined(__AARCH64EL__) && !defined(REDUCE_SCALAR)
#include <arm_neon.h>
#define REDUCE_NEON 1
#endif

namespace reduce {

#ifdef REDUCE_NEON

struct Neon : Compiled {
    static constexpr const char* kName = "neon";
    static constexpr bool kBuilt = true;
    static bool supported() { return true; }

    static constexpr std::size_t kWidth = 16;
    static constexpr unsigned kBitsPerByte = 4;
    static uint8x16_t load(const char* p) {
        return vld1q_u8(reinterpret_cast<const std::uint8_t*>(p));
    }
    // Every 16-bit lane shifted right by four and narrowed to its middle byte: the high half of
    // its first byte and the low half of its second.
    static std::uint64_t nibbles(uint8x16_t hits) {
        return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(hits), 4)), 0);
    }
    static std::uint64_t delims(const char* p, bool = false) {
        return nibbles(vcleq_u8(load(p), vdupq_n_u8('\n')));
    }
    static std::uint64_t feeds(const char* p) {
        return nibbles(vceqq_u8(load(p), vdupq_n_u8('\n')));
    }
    static std::uint64_t same(const char* a, const char* b) {
        return nibbles(vceqq_u8(load(a), load(b)));
    }
    static void copy(char* to, const char* from) {
        vst1q_u8(reinterpret_cast<std::uint8_t*>(to), load(from));
    }

    // The value of sixteen digits is a short chain here: a word first would save nothing on
    // counts of up to six digits, and cost more on longer ones.
    static constexpr bool kDigitVectors = true;
    static constexpr bool kWordFirst = false;

    // Its instructions take these constants as immediates, or make them from one in one
    // instruction: it keeps none in memory, and from_memory changes nothing.
    static uint8x16_t less_zero(const char* p, bool = false) {
        return vsubq_u8(load(p), vdupq_n_u8('0'));
    }
    static unsigned digits(const char* p, bool = false) {
        const std::uint64_t digit = nibbles(vcleq_u8(less_zero(p), vdupq_n_u8(9)));
        return static_cast<unsigned>(std::countr_zero(~digit)) / 4;
    }
    // The value of the 16 digits of v, each less '0', the first in its lowest byte. Each step
    // multiplies the first of each pair of neighbours by its weight and adds them pairwise
    // into lanes twice as wide: pairs, then fours, then eights.
    static std::uint64_t value(uint8x16_t v, bool = false) {
        const uint16x8_t pairs =
            vpaddlq_u8(vmulq_u8(v, vreinterpretq_u8_u16(vdupq_n_u16(10 | 1 << 8))));
        const uint32x4_t fours =
            vpaddlq_u16(vmulq_u16(pairs, vreinterpretq_u16_u32(vdupq_n_u32(100 | 1 << 16))));
        const uint64x2_t eights = vpaddlq_u32(
            vmulq_u32(fours, vreinterpretq_u32_u64(vdupq_n_u64(10000 | std::uint64_t{1} << 32))));
        return vgetq_lane_u64(eights, 0) * 100000000 + vgetq_lane_u64(eights, 1);
    }
    static uint8x16_t keep_last(uint8x16_t v, unsigned n) {
        return vandq_u8(v, vld1q_u8(word::kKeepLast + n));
    }
};

#else

struct Neon {
    static constexpr const char* kName = "neon";
    static constexpr bool kBuilt = false;
};

#endif

}  // namespace reduce
