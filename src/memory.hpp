// Memory taken from the kernel, not the allocator. Under a limit on memory, a failed call to
// the allocator can leave it unable to serve the next one (a preloaded one does that), and a
// failed operator new, even a nothrow one, needs memory for the exception it throws inside: so
// every buffer reduce needs is mapped, whole, and a failure is only a null pointer.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <memory>

namespace reduce {

// The size of a memory page, on which the buffers are laid out: the kernel copies a file's
// bytes fastest to and from a page's (or a cache line's) boundary, and a descriptor opened
// with O_DIRECT reads only into whole blocks of its device.
inline constexpr std::size_t kPage = 4096;

// size rounded up to whole pages.
constexpr std::size_t in_pages(std::size_t size) {
    return (size + kPage - 1) / kPage * kPage;
}

struct Unmap {
    std::size_t size;
    void operator()(char* p) const { munmap(p, size); }
};

// Pages of memory, zeroed, on a page boundary; null if the system has none to give.
using Mapping = std::unique_ptr<char[], Unmap>;

inline Mapping map_memory(std::size_t size) {
    size = in_pages(size);
    void* const p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Mapping(nullptr, Unmap{0});
    return Mapping(static_cast<char*>(p), Unmap{size});
}

}  // namespace reduce
