/* reduce-writer FILE: the floor for writing FILE's bytes, as reduce writes its output.
 *
 * It reads FILE into memory and touches every page of it, truncates standard output, and
 * then writes the bytes to standard output in pieces of 512 KiB, the size of reduce's
 * writes, and prints to standard error the seconds from just before the first write to
 * just after the last: nothing runs in that span but the writes, so it is the time the
 * kernel takes to accept this output from a process that has it ready. */

#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { PIECE = 512 * 1024, PAGE = 4096 };

static void fail(const char* what) {
    fprintf(stderr, "reduce-writer: %s: %s\n", what, strerror(errno));
    exit(1);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: reduce-writer FILE > TARGET\n");
        return 2;
    }
    int in = open(argv[1], O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) fail(argv[1]);
    if ((unsigned long long)st.st_size > (size_t)-1 - PAGE) {
        errno = EFBIG;
        fail(argv[1]);
    }
    size_t size = (size_t)st.st_size;
    char* bytes = malloc(size + 1);
    if (bytes == NULL) fail("memory");
    for (size_t done = 0; done < size;) {
        ssize_t n = read(in, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(argv[1]);
        done += (size_t)n;
    }
    close(in);
    /* The read has filled every page already; reading one byte of each again keeps a
     * page that the kernel might map lazily from being first touched inside the timing. */
    volatile unsigned char sum = 0;
    for (size_t i = 0; i < size; i += PAGE) sum += (unsigned char)bytes[i];
    (void)sum;

    struct stat out;
    if (fstat(STDOUT_FILENO, &out) != 0) fail("standard output");
    if (S_ISREG(out.st_mode) &&
        (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)) {
        fail("standard output");
    }

    double start = now();
    for (size_t at = 0; at < size;) {
        size_t piece = size - at < PIECE ? size - at : PIECE;
        ssize_t n = write(STDOUT_FILENO, bytes + at, piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("standard output");
        at += (size_t)n;
    }
    double seconds = now() - start;
    fprintf(stderr, "%.6f\n", seconds);
    free(bytes);
    return 0;
}
