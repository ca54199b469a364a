// The confinement is a seccomp filter: a few classic BPF instructions that the kernel runs
// on every system call the process makes from then on. They look at the architecture, the
// call's number and, for the calls that take a descriptor, its first argument, and either
// let the call through or kill the whole process. No file, socket or program can be opened
// or started after that, whatever a bug in the parser might be led to do.

#include "sandbox.hpp"

#if defined(REDUCE_SANDBOX) && (defined(__x86_64__) || defined(__aarch64__))

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace reduce {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#else
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif

// Descriptor sets, as bits: a call that takes a descriptor passes only with one of these.
constexpr unsigned kAnyFd = 0;
constexpr unsigned kStdin = 1u << 0;
constexpr unsigned kStdoutOrStderr = 1u << 1 | 1u << 2;

struct Rule {
    long call;
    unsigned fds;  // kAnyFd: the call takes no descriptor, or any is harmless
};

// Assembles the filter for the given rules, up to this many instructions.
class Program {
  public:
    static constexpr std::size_t kMax = 128;

    void add(sock_filter instruction) {
        if (size_ < kMax) code_[size_] = instruction;
        ++size_;
    }
    void ret(std::uint32_t action) { add(BPF_STMT(BPF_RET | BPF_K, action)); }
    void load(std::uint32_t offset) { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    // If the accumulator equals value, go on; otherwise skip the next `skip` instructions.
    void if_equal(std::uint32_t value, std::uint8_t skip) {
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip));
    }

    // Kills the process unless the accumulator equals value.
    void kill_unless(std::uint32_t value) {
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 1, 0));
        ret(SECCOMP_RET_KILL_PROCESS);
    }

    // Lets a call through if its number, in the accumulator, is rule.call and, where it takes
    // a descriptor, that descriptor is in rule.fds; kills it on any other descriptor; falls
    // through, the number still in the accumulator, for any other call.
    void allow(const Rule& rule) {
        unsigned fds = rule.fds;
        const auto bits = static_cast<std::uint8_t>(__builtin_popcount(fds));
        if_equal(static_cast<std::uint32_t>(rule.call), bits == 0 ? 1 : 2 + 2 * bits);
        if (bits == 0) return ret(SECCOMP_RET_ALLOW);
        // The kernel takes a descriptor as a 32-bit int: its low word is the whole of it.
        load(offsetof(seccomp_data, args[0]));
        for (std::uint32_t fd = 0; fds != 0; ++fd, fds >>= 1) {
            if ((fds & 1) == 0) continue;
            if_equal(fd, 1);
            ret(SECCOMP_RET_ALLOW);
        }
        ret(SECCOMP_RET_KILL_PROCESS);
    }

    bool fits() const { return size_ <= kMax; }
    sock_fprog get() { return {static_cast<unsigned short>(size_), code_}; }

  private:
    sock_filter code_[kMax];
    std::size_t size_ = 0;
};

}  // namespace

bool confine(Powers powers) {
    const Rule always[] = {
        {SYS_read, kStdin},
        {SYS_write, kStdoutOrStderr},
#ifdef SYS_poll
        {SYS_poll, kAnyFd},  // its descriptors lie in memory, where a filter cannot look
#endif
        {SYS_ppoll, kAnyFd},            // what poll is made of where there is no poll call
        {SYS_restart_syscall, kAnyFd},  // a wait resumed after the process was stopped
        {SYS_munmap, kAnyFd},           // buffers given back at the end
        {SYS_exit_group, kAnyFd},
        // No call at all, which the kernel skips: what a tracer turns a call into when it
        // makes that call fail on purpose (strace's fault injection, say).
        {-1, kAnyFd},
    };
    const Rule positioned[] = {{SYS_pread64, kStdin}, {SYS_lseek, kStdin}};
    // Waiting for another thread: in the kernel, and (the library's waits) yielding the
    // processor between looks. A thread's own end, in case one ends.
    const Rule threaded[] = {{SYS_futex, kAnyFd}, {SYS_sched_yield, kAnyFd}, {SYS_exit, kAnyFd}};

    Program program;
    // Numbers mean different calls on different architectures: only this one's are allowed.
    program.load(offsetof(seccomp_data, arch));
    program.kill_unless(kArch);
    // Each rule either decides or leaves the call's number in the accumulator for the next.
    program.load(offsetof(seccomp_data, nr));
    for (const Rule& rule : always) program.allow(rule);
    if (powers.positioned_reads) {
        for (const Rule& rule : positioned) program.allow(rule);
    }
    if (powers.threads) {
        for (const Rule& rule : threaded) program.allow(rule);
    }
    program.ret(SECCOMP_RET_KILL_PROCESS);
    if (!program.fits()) return false;

    // Without this, the kernel lets only a privileged process install a filter; with it,
    // no program this process could start would gain privileges either.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    sock_fprog fprog = program.get();
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

}  // namespace reduce

#else

namespace reduce {

bool confine(Powers) {
    return false;
}

}  // namespace reduce

#endif
