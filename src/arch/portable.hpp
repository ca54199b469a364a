// The portable kernel, which every build has: eight bytes at a time in a 64-bit word.
//
// A kernel is a way of looking at several bytes at once, for the loops that are written once
// and compiled for each (see kernels.hpp). Each is a struct with:
//   kName          what it is called (tests and benchmarks show it)
//   kBuilt         whether this build has it: a kernel for another processor is an empty
//                  struct with kBuilt false, so that the list of kernels is the same everywhere
//   supported()    whether this processor runs it, asked once, at start-up
//   kWidth         how many bytes each of the calls below looks at: all of them are read, so
//                  the caller must know that many are there
//   kBitsPerByte   the bits of a mask that stand for one byte: bits kBitsPerByte * i up to
//                  kBitsPerByte * (i + 1) for byte i, all set or all clear
//   delims(p, from_memory)
//                  the mask of tab, line feed and NUL, and perhaps of other bytes below line
//                  feed (one comparison finds every byte up to line feed; the caller tells
//                  which it is); the first byte up to line feed is always there; with its
//                  constant from memory if from_memory, which may be left out (word::constant)
//   feeds(p)       the mask of line feeds
//   same(a, b)     the mask of the bytes equal at a and at b
//   copy(to, from) copies kWidth bytes
//   kDigitVectors  whether it reads digits sixteen at a time (below); if not, the count reader
//                  reads them a word at a time
//   kWordFirst     whether counts of up to seven digits are read from one word before the
//                  sixteen-digit vectors are tried: where a vector's value waits on a long
//                  chain of steps, as on x86
//   run(f, args)   calls f(args...), compiled for the kernel's processor: everything f calls
//                  is inlined into it, so that the loops compiled for a kernel are each one
//                  function
//   apart(f, args) the same, but as a function of its own, which run does not inline: for
//                  the loops' rare paths, whose code would take registers that the rest needs
// and, with kDigitVectors, for count.hpp to read digits with, each with a last argument
// from_memory as delims has:
//   digits(p)        how many of the 16 bytes at p, from the first, are digits (where all
//                    are, 16 or more)
//   less_zero(p)     the 16 bytes at p, each less '0', in a vector: a digit is then at most 9
//   keep_last(v, n)  v with all but its last n bytes made 0
//   value(v)         the value of the 16 digits of v, each less '0', the first in its lowest
//                    byte (a byte 0 is a leading zero)
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace reduce {

namespace word {

// The 8 bytes at p as a word whose lowest byte is the first, on any host.
inline std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

// Stores the word w at p, its lowest byte first.
inline void store8(char* p, std::uint64_t w) {
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    std::memcpy(p, &w, sizeof w);
}

// Bit 7 of each byte of the result is set where that byte of w is zero; no false positives.
inline std::uint64_t zero_bytes(std::uint64_t w) {
    constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
    return ~(((w & kLow7) + kLow7) | w | kLow7);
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

// Sixteen bytes 0 then sixteen 0xff: the 16 from kKeepLast + n keep only their last n.
inline constexpr std::uint8_t kKeepLast[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A constant of the code that reads and writes digits: V itself, which the compiler makes from
// its immediate, or (kFromMemory) the same value in memory, where the compiler does not see it
// (constants.cpp), for an instruction to take as its operand. An x86 instruction takes no
// 64-bit or vector immediate: the compiler makes such a constant in a register first, and in
// the loops, where registers are short, anew at each use, in one instruction or three. The
// loops that read long counts first, which use many such constants on every line, take them
// from memory. The others keep them as they are: their long counts' paths are seldom taken,
// and constants taken from memory there would be kept in registers that the loops need.
template <std::uint64_t V>
struct InMemory {
    static const std::uint64_t value;
};
// Every word that the code takes from memory, each defined in constants.cpp from this list.
// clang-format off
#define REDUCE_WORDS_IN_MEMORY(X) \
    X(0x4646464646464646) \
    X(0x3030303030303030) \
    X(0x8080808080808080) \
    X(0x00ff00ff00ff00ff) \
    X(0x0000ffff0000ffff) \
    X(1 + (10 << 8)) \
    X(1 + (10000ULL << 32)) \
    X(0x0000007f0000007f) \
    X(0x000f000f000f000f) \
    X(1 - (10000ULL << 32))
// clang-format on
#define REDUCE_ELSEWHERE(V) extern template struct InMemory<V>;
REDUCE_WORDS_IN_MEMORY(REDUCE_ELSEWHERE)
#undef REDUCE_ELSEWHERE
template <bool kFromMemory, std::uint64_t V>
[[gnu::always_inline]] inline std::uint64_t constant() {
    if constexpr (kFromMemory) {
        return InMemory<V>::value;
    } else {
        return V;
    }
}

}  // namespace word

// How a kernel of the target's own instructions compiles its loops (run, above). Each loop
// starts on a 64-byte line: where its branches fall then depends on its own code alone, not on
// how much code comes before it. Unaligned, a change elsewhere moved a loop's time on one CPU
// by up to 8% (digits3-runs), with the same instructions.
struct Compiled {
    template <class F, class... Args>
    [[gnu::flatten, gnu::aligned(64)]] static auto run(F f, Args... args) {
        return f(args...);
    }
    template <class F, class... Args>
    [[gnu::noinline, gnu::flatten]] static auto apart(F f, Args... args) {
        return f(args...);
    }
};

struct Portable : Compiled {
    static constexpr const char* kName = "portable";
    static constexpr bool kBuilt = true;
    static bool supported() { return true; }

    static constexpr std::size_t kWidth = 8;
    static constexpr unsigned kBitsPerByte = 1;
    static std::uint64_t delims(const char* p, bool = false) { return word::low_bytes8(p); }
    static std::uint64_t feeds(const char* p) { return word::byte_mask8<'\n'>(p); }
    static std::uint64_t same(const char* a, const char* b) {
        return word::gather_flags(word::zero_bytes(word::load8(a) ^ word::load8(b)));
    }
    static void copy(char* to, const char* from) { std::memcpy(to, from, kWidth); }

    static constexpr bool kDigitVectors = false;
    static constexpr bool kWordFirst = true;
};

}  // namespace reduce
