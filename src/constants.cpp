// The constants that the loops reading long counts first take from memory (word::constant
// says why), defined here, where the compiler does not see them from the loops. Each one that
// the code asks for is listed; one missing is a link error.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "arch/portable.hpp"
#include "arch/sse2.hpp"

namespace reduce {

namespace word {

template <std::uint64_t V>
const std::uint64_t InMemory<V>::value = V;

template struct InMemory<0x4646464646464646>;
template struct InMemory<0x3030303030303030>;
template struct InMemory<0x8080808080808080>;
template struct InMemory<0x00ff00ff00ff00ff>;
template struct InMemory<0x0000ffff0000ffff>;
template struct InMemory<1 + (10000ULL << 32)>;
template struct InMemory<0x0000007f0000007f>;
template struct InMemory<0x000f000f000f000f>;

}  // namespace word

#ifdef REDUCE_X86

namespace {

template <class T, T V>
constexpr Repeated repeat() {
    Repeated r{};
    const auto bits = static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(V));
    for (std::size_t i = 0; i < sizeof r.bytes; ++i)
        r.bytes[i] = static_cast<std::uint8_t>(bits >> 8 * (i % sizeof V));
    return r;
}

}  // namespace

template <class T, T V>
const Repeated VectorInMemory<T, V>::value = repeat<T, V>();

template struct VectorInMemory<char, '\n'>;
template struct VectorInMemory<char, '0'>;
template struct VectorInMemory<char, 9>;
template struct VectorInMemory<short, 0xff>;
template struct VectorInMemory<short, 10>;
template struct VectorInMemory<short, 6554>;
template struct VectorInMemory<short, 1 << 8 | 10>;
template struct VectorInMemory<int, 100>;
template struct VectorInMemory<int, 5243>;
template struct VectorInMemory<int, 100 | 1 << 16>;
template struct VectorInMemory<int, 1 << 16 | 10000>;
template struct VectorInMemory<long long, 10000>;
template struct VectorInMemory<long long, 109951163>;

#endif

}  // namespace reduce
