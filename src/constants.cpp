// The constants that the loops reading long counts first take from memory (word::constant
// says why), defined here, where the compiler does not see them from the loops: each one in
// the lists of the headers. One the code asks for that a list lacks is a link error, and
// with clang a warning too.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "arch/portable.hpp"
#include "arch/sse2.hpp"

namespace reduce {

namespace word {

template <std::uint64_t V>
const std::uint64_t InMemory<V>::value = V;

#define REDUCE_HERE(V) template struct InMemory<V>;
REDUCE_WORDS_IN_MEMORY(REDUCE_HERE)
#undef REDUCE_HERE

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

#define REDUCE_HERE(T, V) template struct VectorInMemory<T, V>;
REDUCE_VECTORS_IN_MEMORY(REDUCE_HERE)
#undef REDUCE_HERE

#endif

}  // namespace reduce
