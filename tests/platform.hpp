// What this machine lets a test see and do, found out by trying. Each function returns why a
// test that needs it cannot check what it names here, or an empty string when it can.
#pragma once

#include <string>

namespace reduce_test {

// A build whose sanitizers' run-times stand between the test and the program: they need more
// address space than any limit, bring an allocator of their own, and make the program's
// memory theirs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The kernel takes a seccomp filter from this process. Under qemu-user it does not: the
// emulator answers the call with ENOSYS.
std::string why_no_seccomp();

// The kernel sees this process's own system calls, as /proc/PID/syscall and tracers show
// them. Under an emulator (qemu-user) it sees the emulator's, numbered as the host numbers
// them.
std::string why_calls_unseen();

// The kernel measures this process's own memory: under an emulator it measures the
// emulator's, code it has translated included.
std::string why_own_memory_unseen();

// taskset is there, to choose the CPUs the program may run on.
std::string why_no_taskset();

// This process may run on more than one CPU: the program reads a large file with threads.
std::string why_one_cpu();

// strace is there and would see reduce's own calls.
std::string why_no_strace();

// Whether the ELF file at path (a library, say) is for the architecture of the program
// under test: a library of another cannot be loaded into it.
bool of_this_architecture(const std::string& path);

// valgrind runs the given program here (one for another processor stops at once).
std::string why_no_valgrind(const char* program);

}  // namespace reduce_test

// Skips the test, saying why, if reason (one of the above) is not empty.
#define SKIP_UNLESS_ABLE(reason)                                                             \
    do {                                                                                     \
        if (const std::string why_not = (reason); !why_not.empty()) GTEST_SKIP() << why_not; \
    } while (0)
