#include "io.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace reduce {

namespace {

// Waits until fd is ready for the given poll events, or for timeout_ms (-1: forever).
bool ready(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// Makes a read of fd until it reads or fails for good: again when interrupted, and after
// waiting for input when fd is non-blocking and has none yet.
template <class Read>
ssize_t read_until_done(int fd, Read read) {
    for (;;) {
        const ssize_t n = read();
        if (n >= 0) return n;
        if (would_block(errno)) {
            ready(fd, POLLIN, -1);
        } else if (errno != EINTR) {
            return -1;
        }
    }
}

}  // namespace

bool readable_now(int fd) {
    return ready(fd, POLLIN, 0);
}

ssize_t read_some(int fd, char* buffer, std::size_t size) {
    return read_until_done(fd, [&] { return read(fd, buffer, size); });
}

ssize_t read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
    return read_until_done(fd, [&] { return pread(fd, buffer, size, static_cast<off_t>(offset)); });
}

bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, data, n);
        if (w > 0) {
            data += w;
            n -= static_cast<std::size_t>(w);
        } else if (w == 0) {
            errno = EIO;  // no progress and no reason given: retrying could spin forever
            return false;
        } else if (would_block(errno)) {
            ready(fd, POLLOUT, -1);
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace reduce
