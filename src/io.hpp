// Reading and writing descriptors that may be slow, interrupted or non-blocking.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace reduce {

// Whether fd has something for a read (data, end of file or an error) without waiting.
bool readable_now(int fd);

// Reads up to size bytes: the count read, 0 at the end of input, or -1 with errno set.
// An interrupted read is retried; on a non-blocking fd with nothing there yet, waits.
ssize_t read_some(int fd, char* buffer, std::size_t size);

// Reads up to size bytes at offset, as read_some does, but without moving fd's offset.
ssize_t read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset);

// Writes all n bytes, through short writes, interruptions and a full non-blocking fd.
// Returns false with errno set on an error.
bool write_all(int fd, const char* data, std::size_t n);

}  // namespace reduce
