/* reduce-writes.so: where a run's time goes, around its writes.
 *
 * Preloaded into reduce (LD_PRELOAD), it stands in for write(2): each write to standard
 * output is timed, and when the process ends it prints, as the last line of standard error,
 *
 *     writes N RUNNING FIRST LAST INSIDE
 *
 * N, the writes to standard output; RUNNING, when this library was set up, just before
 * reduce's own code runs; FIRST, when the first write began; LAST, when the last one
 * returned; INSIDE, the nanoseconds spent within all of them. The times are CLOCK_MONOTONIC's
 * nanoseconds, the clock that Python's time.monotonic_ns() reads, so that the bench places
 * them beside the moment it started the process and the one it saw it end.
 *
 * reduce confines itself before it reads: only a few system calls are left to it. This
 * library makes no call of its own but reduce's writes, the clock (in the vDSO, no system
 * call where the kernel's clock source allows it) and, to print, one write to standard error.
 * Where reading the clock is a system call, the filter stops reduce at the first write, and
 * the bench says so. reduce's threads write by turns, one at a time; the sums are atomic
 * all the same, so that they hold whatever the threads do. */

#define _GNU_SOURCE

#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static _Atomic uint64_t writes, first, last, inside;
static uint64_t running;
static atomic_bool printed;

static uint64_t now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

__attribute__((constructor)) static void start(void) {
    running = now();
}

ssize_t write(int fd, const void* data, size_t size) {
    if (fd != STDOUT_FILENO) return syscall(SYS_write, fd, data, size);
    const uint64_t begin = now();
    const ssize_t n = syscall(SYS_write, fd, data, size);
    const uint64_t end = now();
    uint64_t none = 0;
    atomic_compare_exchange_strong(&first, &none, begin);
    atomic_store(&last, end);
    atomic_fetch_add(&inside, end - begin);
    atomic_fetch_add(&writes, 1);
    return n;
}

static void report(void) {
    if (atomic_exchange(&printed, true)) return;
    char line[160];
    const int n =
        snprintf(line, sizeof line, "writes %llu %llu %llu %llu %llu\n", (unsigned long long)writes,
                 (unsigned long long)running, (unsigned long long)first, (unsigned long long)last,
                 (unsigned long long)inside);
    if (n > 0) syscall(SYS_write, STDERR_FILENO, line, (size_t)n);
}

/* reduce ends by _exit, which runs no destructor; a program that returns from main ends
 * through the destructor instead. */
__attribute__((destructor)) static void stop(void) {
    report();
}

void _exit(int status) {
    report();
    syscall(SYS_exit_group, status);
    for (;;) {
    }
}
