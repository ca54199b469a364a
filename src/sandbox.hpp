// Giving up, before the first byte of input is read, every power the filter does not need.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace reduce {

// What the process may still do once confined. Everything else kills it with SIGSYS.
struct Powers {
    // Read standard input at an offset (pread) and move its offset (lseek), as well as read it.
    bool positioned_reads = false;
    // Wait for and wake other threads of the process (futex, sched_yield), and end a thread
    // (exit, and rt_sigprocmask, with which the C library blocks its signals first).
    bool threads = false;
};

// Which threads confine() confines: the calling one, or every thread of the process, where
// they are all the program's own.
enum class Scope { ThisThread, EveryThread };

// Confines the calling thread, or every thread of the process (scope), from now on, to
// reading standard input, writing standard output and standard error, waiting in poll, giving
// memory back, and exiting, plus the given powers; any call beyond them kills the whole
// process. With EveryThread the other threads are confined where they stand, in one step
// with this one: each must have made every call of its own start-up before, and none may
// need a call beyond these (a thread that a library started, an allocator's, say, might).
// Threads started from then on would be confined too, but could not start: that takes calls
// of their own. Returns false, leaving every thread as it was, where the kernel offers no
// such confinement, the build has it turned off, or there is no filter for the processor's
// architecture (see abis()).
bool confine(Powers powers, Scope scope = Scope::ThisThread);

namespace sandbox {

// A number no system call has: the call is absent from an architecture.
inline constexpr long kAbsent = -2;

// The numbers of the calls a confined process may make, as one architecture numbers them.
// Where an architecture has two calls for one thing (its own 64-bit offsets or times on
// 32-bit processors, or poll built from ppoll), both are there.
struct Numbers {
    long read = kAbsent;
    long write = kAbsent;
    long poll = kAbsent;
    long ppoll = kAbsent;
    long ppoll_time64 = kAbsent;
    long restart_syscall = kAbsent;
    long munmap = kAbsent;
    long exit_group = kAbsent;
    long pread64 = kAbsent;
    long lseek = kAbsent;
    long llseek = kAbsent;  // _llseek: a 64-bit offset in two halves (64-bit ppc64el too)
    long futex = kAbsent;
    long futex_time64 = kAbsent;
    long sched_yield = kAbsent;
    long exit = kAbsent;
    long rt_sigprocmask = kAbsent;
};

// An architecture's system calls as the kernel shows them to a filter.
struct Abi {
    const char* name;          // Debian's name for it
    std::uint32_t audit_arch;  // seccomp_data.arch of its calls (AUDIT_ARCH_...)
    bool big_endian;           // the byte order of seccomp_data's fields
    Numbers numbers;
};

// Every architecture reduce has a filter for.
std::span<const Abi> abis();

// The architecture this program is built for, or nullptr where abis() has none of it.
const Abi* native_abi();

// A filter program: classic BPF instructions for the kernel's seccomp_data.
struct Program {
    static constexpr std::size_t kMax = 128;
    sock_filter code[kMax];
    std::size_t size = 0;  // more than kMax: it did not fit, and is of no use
};

// The filter that confine(powers) installs, for any architecture's calls.
Program filter(const Abi& abi, Powers powers);

}  // namespace sandbox

}  // namespace reduce
