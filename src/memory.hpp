// Memory taken from the kernel, not the allocator. Under a limit on memory, a failed call to
// the allocator can leave it unable to serve the next one (a preloaded one does that), and a
// failed operator new, even a nothrow one, needs memory for the exception it throws inside: so
// every buffer reduce needs is mapped, whole, and a failure is only a null pointer.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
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

// Builds for the sanitizers take the allocator's memory instead, which their run-times watch
// and serve from their own reserve: a mapping each time would bypass them, and under an
// emulator their reserve leaves too little room for the tests' hundreds of thousands of
// reducers, each mapping and unmapping its key buffers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMapped = false;
#else
inline constexpr bool kMapped = true;
#endif

struct Unmap {
    std::size_t size;
    void operator()(char* p) const {
        if constexpr (kMapped) {
            munmap(p, size);
        } else {
            std::free(p);
        }
    }
};

// Pages of memory on a page boundary, zeroed where mapped (the bytes that are read and never
// used, the margins of parallel.cpp's slots, need not be, but memcheck would note them); null
// if the system has none to give.
using Mapping = std::unique_ptr<char[], Unmap>;

inline Mapping map_memory(std::size_t size) {
    size = in_pages(size);
    if constexpr (!kMapped) {
        void* p = nullptr;
        if (posix_memalign(&p, kPage, size) != 0) return Mapping(nullptr, Unmap{0});
        return Mapping(static_cast<char*>(p), Unmap{size});
    }
    void* const p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Mapping(nullptr, Unmap{0});
    return Mapping(static_cast<char*>(p), Unmap{size});
}

}  // namespace reduce
