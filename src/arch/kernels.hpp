// The kernels, best first, and what is built on any of them. To add one: a header of its own
// beside these (portable.hpp says what a kernel offers), and its name in Kernels below.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "arch/avx2.hpp"
#include "arch/neon.hpp"
#include "arch/portable.hpp"
#include "arch/sse2.hpp"

namespace reduce {

template <class... Vecs>
struct KernelList {};

// Every kernel, built for this target or not, best first. The first one built that the
// processor supports is the one reduce reads with; the portable one is always there.
using Kernels = KernelList<Avx2, Sse2, Neon, Portable>;

namespace detail {

template <class F, class... Vecs>
void for_each(F& f, KernelList<Vecs...>) {
    (
        [&] {
            if constexpr (Vecs::kBuilt) f.template operator()<Vecs>();
        }(),
        ...);
}

}  // namespace detail

// Calls f.template operator()<Vec>() for each kernel Vec this build has, best first.
template <class F>
void for_each_kernel(F&& f) {
    detail::for_each(f, Kernels{});
}

// The bits of a mask of bits_per_byte bits a byte that stand for its first n bytes, n from 1
// to 64 / bits_per_byte.
constexpr std::uint64_t first_bytes(unsigned bits_per_byte, std::size_t n) {
    return ~std::uint64_t{0} >> (64 - n * bits_per_byte);
}

// The same for a mask of Vec.
template <class Vec>
constexpr std::uint64_t first_bytes(std::size_t n) {
    return first_bytes(Vec::kBitsPerByte, n);
}

// The place of the byte that the lowest set bit of a mask of Vec, not 0, stands for.
template <class Vec>
std::size_t first_byte(std::uint64_t mask) {
    return static_cast<unsigned>(std::countr_zero(mask)) / Vec::kBitsPerByte;
}

// Copies the N bytes at from to to, kWidth at a time, in registers of Vec: one move of a fixed
// size where most uses need only part of it, rather than moves that fit what is moved.
template <class Vec, std::size_t N>
void copy_fixed(char* to, const char* from) {
    static_assert(N % Vec::kWidth == 0);
    for (std::size_t i = 0; i < N; i += Vec::kWidth) Vec::copy(to + i, from + i);
}

}  // namespace reduce
