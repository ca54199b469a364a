/* reduce-writer [-r] [-h | -t] FILE: the floor for writing FILE's bytes, as reduce writes
 * its output.
 *
 * It reads FILE into memory and touches every page of it, truncates standard output, and
 * then writes the bytes to standard output in pieces of 512 KiB, the size of reduce's
 * writes, and prints to standard error the seconds from just before the first write to
 * just after the last: nothing runs in that span but the writes, so it is the time the
 * kernel takes to accept this output from a process that has it ready.
 *
 * Two options add, one at a time, what reduce does beside its writes when it reads a file
 * with threads, so that the cost of each to the writes shows:
 *
 * -r  While it writes, one thread for each CPU it may use reads standard input (the input
 *     that FILE is the output of, a regular file) as reduce's threads do: in blocks of
 *     512 KiB claimed in order, each read with pread into one of two buffers of the
 *     thread's own by turns, and its line feeds counted. As reduce's threads hold no more
 *     than two blocks each beyond the one whose lines are being written, a thread reads a
 *     block only once the writes have come within that many blocks of its place; until
 *     then it waits, and a thread of its own wakes it, so that the writing thread wakes no
 *     one.
 * -h  Each piece is copied, before it is written, into one of two buffers by another
 *     thread, as the thread that takes blocks up in reduce fills one output buffer while
 *     another thread writes the one before: the writes then read bytes that another
 *     processor's cache holds.
 * -t  Instead, two threads write by turns: each copies its piece into a buffer of its own
 *     and writes it once the piece before it is written, while the other copies the next,
 *     so that each piece is written by the thread whose cache holds it. */

#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { PIECE = 512 * 1024, PAGE = 4096, MAX_READERS = 256 };

static void fail(const char* what) {
    fprintf(stderr, "reduce-writer: %s: %s\n", what, strerror(errno));
    exit(1);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void* buffer(size_t size) {
    void* p = NULL;
    if (posix_memalign(&p, PAGE, size) != 0) fail("memory");
    memset(p, 0, size);
    return p;
}

static char* bytes;              /* the output, in memory */
static size_t size;              /* its length */
static size_t pieces;            /* the writes it takes */
static atomic_size_t written;    /* the pieces written so far */
static atomic_bool begun;        /* the first write is about to be made */
static atomic_bool done;         /* the last piece is written */
static size_t readers;           /* -r: the threads that read the input */
static size_t input_blocks;      /* the input's blocks */
static atomic_size_t next_block; /* the next block to claim */
static char* handed[2];          /* -h, -t: the buffers the pieces are copied into */
static atomic_size_t filled;     /* the pieces copied into them so far */

static size_t piece_size(size_t piece) {
    return size - piece * PIECE < PIECE ? size - piece * PIECE : PIECE;
}

/* How far ahead of the writes reduce's threads may be, in blocks of the input: two for each
 * thread, beyond the block whose share of the output is being written. */
static bool may_read(size_t block) {
    size_t at = pieces == 0 ? input_blocks : atomic_load(&written) * input_blocks / pieces;
    return block < at + 2 * readers;
}

/* A reader that may not read its block yet waits on its own condition variable, with the
 * block it waits for noted in waiting_for (1 + the block; 0 while it reads), until the
 * pacer wakes it: the writing thread wakes no one. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake[MAX_READERS];
static size_t waiting_for[MAX_READERS];

static void* reader(void* self) {
    const size_t me = (size_t)(uintptr_t)self;
    char* own[2] = {buffer(PIECE), buffer(PIECE)};
    size_t lines = 0;
    while (!atomic_load(&begun)) sched_yield();
    for (size_t turn = 0;; ++turn) {
        size_t block = atomic_fetch_add(&next_block, 1);
        if (block >= input_blocks) break;
        if (!may_read(block)) {
            pthread_mutex_lock(&lock);
            waiting_for[me] = block + 1;
            while (!may_read(block) && !atomic_load(&done)) pthread_cond_wait(&wake[me], &lock);
            waiting_for[me] = 0;
            pthread_mutex_unlock(&lock);
        }
        if (atomic_load(&done)) break;
        char* into = own[turn % 2];
        ssize_t n = pread(STDIN_FILENO, into, PIECE, (off_t)block * PIECE);
        if (n < 0) fail("standard input");
        for (const char* p = into; (p = memchr(p, '\n', (size_t)(into + n - p))) != NULL; ++p)
            ++lines;
    }
    free(own[0]);
    free(own[1]);
    return (void*)(uintptr_t)lines;
}

/* Wakes each reader whose block it may now read, as the writes go on, and every reader once
 * they are done. It waits for the writes by yielding the processor, which slows no write. */
static void* pacer(void* unused) {
    (void)unused;
    for (size_t seen = 0;;) {
        const bool over = atomic_load(&done);
        const size_t now_written = atomic_load(&written);
        if (now_written == seen && !over) {
            sched_yield();
            continue;
        }
        seen = now_written;
        pthread_mutex_lock(&lock);
        for (size_t i = 0; i < readers; ++i) {
            if (waiting_for[i] != 0 && (over || may_read(waiting_for[i] - 1)))
                pthread_cond_signal(&wake[i]);
        }
        pthread_mutex_unlock(&lock);
        if (over) return NULL;
    }
}

static void write_piece(const char* from, size_t length) {
    for (size_t at = 0; at < length;) {
        ssize_t n = write(STDOUT_FILENO, from + at, length - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("standard output");
        at += (size_t)n;
    }
}

/* -h: copies each piece into one of the two buffers, once the one it held is written. */
static void* filler(void* unused) {
    (void)unused;
    while (!atomic_load(&begun)) sched_yield();
    for (size_t piece = 0; piece < pieces; ++piece) {
        while (piece >= atomic_load(&written) + 2) sched_yield();
        memcpy(handed[piece % 2], bytes + piece * PIECE, piece_size(piece));
        atomic_store(&filled, piece + 1);
    }
    return NULL;
}

/* -t: one of the two writers, 0 or 1, which copies and writes every other piece. */
static void* turn(void* self) {
    const size_t me = (size_t)(uintptr_t)self;
    while (!atomic_load(&begun)) sched_yield();
    for (size_t piece = me; piece < pieces; piece += 2) {
        memcpy(handed[me], bytes + piece * PIECE, piece_size(piece));
        while (atomic_load(&written) != piece) sched_yield();
        write_piece(handed[me], piece_size(piece));
        atomic_store(&written, piece + 1);
    }
    return NULL;
}

int main(int argc, char** argv) {
    bool read_beside = false, hand_over = false, by_turns = false, unknown = false;
    int option;
    while ((option = getopt(argc, argv, "rht")) != -1) {
        if (option == 'r') {
            read_beside = true;
        } else if (option == 'h') {
            hand_over = true;
        } else if (option == 't') {
            by_turns = true;
        } else {
            unknown = true;
        }
    }
    if (unknown || (hand_over && by_turns) || optind != argc - 1) {
        fprintf(stderr, "usage: reduce-writer [-r] [-h | -t] FILE > TARGET < INPUT\n");
        return 2;
    }
    const char* name = argv[optind];
    int in = open(name, O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) fail(name);
    if ((unsigned long long)st.st_size > (size_t)-1 - PAGE) {
        errno = EFBIG;
        fail(name);
    }
    size = (size_t)st.st_size;
    pieces = (size + PIECE - 1) / PIECE;
    bytes = malloc(size + 1);
    if (bytes == NULL) fail("memory");
    for (size_t done = 0; done < size;) {
        ssize_t n = read(in, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(name);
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

    pthread_t threads[MAX_READERS + 3];
    size_t started = 0;
    if (read_beside) {
        struct stat input;
        if (fstat(STDIN_FILENO, &input) != 0 || !S_ISREG(input.st_mode)) {
            errno = EINVAL;
            fail("-r: standard input, which must be a file");
        }
        input_blocks = ((size_t)input.st_size + PIECE - 1) / PIECE;
        cpu_set_t cpus;
        readers = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? (size_t)CPU_COUNT(&cpus) : 1;
        if (readers > MAX_READERS) readers = MAX_READERS;
    }
    if (hand_over || by_turns) {
        handed[0] = buffer(PIECE);
        handed[1] = buffer(PIECE);
    }

    /* The threads are made first, and wait for the writes to begin: what is timed is the
     * writes beside them, not their start. */
    for (size_t i = 0; i < readers; ++i) pthread_cond_init(&wake[i], NULL);
    const size_t pacers = readers != 0, writers = by_turns ? 2 : hand_over;
    for (; started < readers + pacers + writers; ++started) {
        void* (*run)(void*) = by_turns ? turn : filler;
        if (started < readers)
            run = reader;
        else if (started < readers + pacers)
            run = pacer;
        const size_t which = started < readers ? started : started - readers - pacers;
        int error = pthread_create(&threads[started], NULL, run, (void*)(uintptr_t)which);
        if (error != 0) {
            errno = error;
            fail("threads");
        }
    }
    double start = now();
    atomic_store(&begun, true);
    for (size_t piece = 0; piece < pieces && !by_turns; ++piece) {
        const char* from = bytes + piece * PIECE;
        if (hand_over) {
            while (atomic_load(&filled) <= piece) sched_yield();
            from = handed[piece % 2];
        }
        write_piece(from, piece_size(piece));
        atomic_store(&written, piece + 1);
    }
    if (by_turns) { /* the writers, made last, end with the last piece */
        for (; started > readers + pacers; --started) pthread_join(threads[started - 1], NULL);
    }
    double seconds = now() - start;
    atomic_store(&done, true);
    for (size_t i = 0; i < started; ++i) pthread_join(threads[i], NULL);
    fprintf(stderr, "%.6f\n", seconds);
    free(bytes);
    return 0;
}
