// The confinement is a seccomp filter: a few classic BPF instructions that the kernel runs
// on every system call the process makes from then on. They look at the architecture, the
// call's number and, for the calls that take a descriptor, its first argument, and either
// let the call through or kill the whole process. No file, socket or program can be opened
// or started after that, whatever a bug in the parser might be led to do.
//
// The filter is data, made by one function from an architecture's table of numbers, so that
// every architecture's filter can be run and checked on any machine.

#include "sandbox.hpp"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <iterator>

namespace reduce::sandbox {

namespace {

// The generic table of the newer architectures (arm64, riscv64), which has no poll.
constexpr Numbers kGeneric = {.read = 63,
                              .write = 64,
                              .ppoll = 73,
                              .restart_syscall = 128,
                              .munmap = 215,
                              .exit_group = 94,
                              .pread64 = 67,
                              .lseek = 62,
                              .futex = 98,
                              .sched_yield = 124,
                              .exit = 93,
                              .rt_sigprocmask = 135};

// Each number below is that architecture's, from its kernel headers (asm/unistd*.h); a
// build for an architecture checks its own against them (see native_abi()).
constexpr Abi kAbis[] = {
    {"amd64",
     AUDIT_ARCH_X86_64,
     false,
     {.read = 0,
      .write = 1,
      .poll = 7,
      .ppoll = 271,
      .restart_syscall = 219,
      .munmap = 11,
      .exit_group = 231,
      .pread64 = 17,
      .lseek = 8,
      .futex = 202,
      .sched_yield = 24,
      .exit = 60,
      .rt_sigprocmask = 14}},
    {"i386",
     AUDIT_ARCH_I386,
     false,
     {.read = 3,
      .write = 4,
      .poll = 168,
      .ppoll = 309,
      .ppoll_time64 = 414,
      .restart_syscall = 0,
      .munmap = 91,
      .exit_group = 252,
      .pread64 = 180,
      .lseek = 19,
      .llseek = 140,
      .futex = 240,
      .futex_time64 = 422,
      .sched_yield = 158,
      .exit = 1,
      .rt_sigprocmask = 175}},
    {"arm64", AUDIT_ARCH_AARCH64, false, kGeneric},
    // The EABI, which armel uses too.
    {"armhf",
     AUDIT_ARCH_ARM,
     false,
     {.read = 3,
      .write = 4,
      .poll = 168,
      .ppoll = 336,
      .ppoll_time64 = 414,
      .restart_syscall = 0,
      .munmap = 91,
      .exit_group = 248,
      .pread64 = 180,
      .lseek = 19,
      .llseek = 140,
      .futex = 240,
      .futex_time64 = 422,
      .sched_yield = 158,
      .exit = 1,
      .rt_sigprocmask = 175}},
    {"ppc64el",
     AUDIT_ARCH_PPC64LE,
     false,
     {.read = 3,
      .write = 4,
      .poll = 167,
      .ppoll = 281,
      .restart_syscall = 0,
      .munmap = 91,
      .exit_group = 234,
      .pread64 = 179,
      .lseek = 19,
      .llseek = 140,
      .futex = 221,
      .sched_yield = 158,
      .exit = 1,
      .rt_sigprocmask = 174}},
    {"s390x",
     AUDIT_ARCH_S390X,
     true,
     {.read = 3,
      .write = 4,
      .poll = 168,
      .ppoll = 302,
      .restart_syscall = 7,
      .munmap = 91,
      .exit_group = 248,
      .pread64 = 180,
      .lseek = 19,
      .futex = 238,
      .sched_yield = 158,
      .exit = 1,
      .rt_sigprocmask = 175}},
    // MIPS numbers each of its conventions from its own base: 4000 for o32, 5000 for n64.
    {"mipsel",
     AUDIT_ARCH_MIPSEL,
     false,
     {.read = 4003,
      .write = 4004,
      .poll = 4188,
      .ppoll = 4302,
      .ppoll_time64 = 4414,
      .restart_syscall = 4253,
      .munmap = 4091,
      .exit_group = 4246,
      .pread64 = 4200,
      .lseek = 4019,
      .llseek = 4140,
      .futex = 4238,
      .futex_time64 = 4422,
      .sched_yield = 4162,
      .exit = 4001,
      .rt_sigprocmask = 4195}},
    {"mips64el",
     AUDIT_ARCH_MIPSEL64,
     false,
     {.read = 5000,
      .write = 5001,
      .poll = 5007,
      .ppoll = 5261,
      .restart_syscall = 5213,
      .munmap = 5011,
      .exit_group = 5205,
      .pread64 = 5016,
      .lseek = 5008,
      .futex = 5194,
      .sched_yield = 5023,
      .exit = 5058,
      .rt_sigprocmask = 5014}},
    {"riscv64", AUDIT_ARCH_RISCV64, false, kGeneric},
};

// This build's architecture, by its name in kAbis (x32, which numbers calls of its own on
// x86-64, has none).
#if defined(__x86_64__) && defined(__LP64__)
constexpr const char* kNative = "amd64";
#elif defined(__i386__)
constexpr const char* kNative = "i386";
#elif defined(__aarch64__) && defined(__LP64__)
constexpr const char* kNative = "arm64";
#elif defined(__arm__) && defined(__ARM_EABI__) && !defined(__ARMEB__)
constexpr const char* kNative = "armhf";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr const char* kNative = "ppc64el";
#elif defined(__s390x__)
constexpr const char* kNative = "s390x";
#elif defined(__mips__) && defined(__MIPSEL__) && _MIPS_SIM == _ABIO32
constexpr const char* kNative = "mipsel";
#elif defined(__mips__) && defined(__MIPSEL__) && _MIPS_SIM == _ABI64
constexpr const char* kNative = "mips64el";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kNative = "riscv64";
#else
constexpr const char* kNative = nullptr;
#endif

constexpr bool same_name(const char* a, const char* b) {
    while (*a != 0 && *a == *b) ++a, ++b;
    return *a == *b;
}

constexpr std::size_t kNone = std::size(kAbis);

// Where kAbis has this build's architecture, or kNone.
constexpr std::size_t find_native() {
    if (kNative == nullptr) return kNone;
    for (std::size_t i = 0; i < kNone; ++i) {
        if (same_name(kAbis[i].name, kNative)) return i;
    }
    return kNone;
}

constexpr std::size_t kNativeIndex = find_native();

// Whether numbers are those of the headers this is built with.
#define REDUCE_CHECK(field, number) (numbers.field == (number))
constexpr bool match_headers(const Numbers& numbers) {
    return REDUCE_CHECK(read, SYS_read) && REDUCE_CHECK(write, SYS_write) &&
#ifdef SYS_poll
           REDUCE_CHECK(poll, SYS_poll) &&
#else
           REDUCE_CHECK(poll, kAbsent) &&
#endif
           REDUCE_CHECK(ppoll, SYS_ppoll) &&
#ifdef SYS_ppoll_time64
           REDUCE_CHECK(ppoll_time64, SYS_ppoll_time64) &&
#else
           REDUCE_CHECK(ppoll_time64, kAbsent) &&
#endif
           REDUCE_CHECK(restart_syscall, SYS_restart_syscall) && REDUCE_CHECK(munmap, SYS_munmap) &&
           REDUCE_CHECK(exit_group, SYS_exit_group) && REDUCE_CHECK(pread64, SYS_pread64) &&
           REDUCE_CHECK(lseek, SYS_lseek) &&
    // The C library moves an offset with _llseek wherever there is one, 64-bit ppc64el too.
#ifdef SYS__llseek
           REDUCE_CHECK(llseek, SYS__llseek) &&
#else
           REDUCE_CHECK(llseek, kAbsent) &&
#endif
           REDUCE_CHECK(futex, SYS_futex) &&
#ifdef SYS_futex_time64
           REDUCE_CHECK(futex_time64, SYS_futex_time64) &&
#else
           REDUCE_CHECK(futex_time64, kAbsent) &&
#endif
           REDUCE_CHECK(sched_yield, SYS_sched_yield) && REDUCE_CHECK(exit, SYS_exit) &&
           REDUCE_CHECK(rt_sigprocmask, SYS_rt_sigprocmask);
}
#undef REDUCE_CHECK
static_assert(kNativeIndex == kNone || match_headers(kAbis[kNativeIndex].numbers),
              "this architecture's numbers in kAbis differ from its kernel headers'");

// Descriptor sets, as bits: a call that takes a descriptor passes only with one of these.
constexpr unsigned kAnyFd = 0;
constexpr unsigned kStdin = 1u << 0;
constexpr unsigned kStdoutOrStderr = 1u << 1 | 1u << 2;

struct Rule {
    long Numbers::*call;
    unsigned fds;  // kAnyFd: the call takes no descriptor, or any is harmless
};

// What the process may always do.
constexpr Rule kAlways[] = {
    {&Numbers::read, kStdin},
    {&Numbers::write, kStdoutOrStderr},
    {&Numbers::poll, kAnyFd},   // its descriptors lie in memory, where a filter cannot look
    {&Numbers::ppoll, kAnyFd},  // what poll is made of where there is no poll call
    {&Numbers::ppoll_time64, kAnyFd},
    {&Numbers::restart_syscall, kAnyFd},  // a wait resumed after the process was stopped
    {&Numbers::munmap, kAnyFd},           // buffers given back at the end
    {&Numbers::exit_group, kAnyFd},
};
constexpr Rule kPositioned[] = {
    {&Numbers::pread64, kStdin}, {&Numbers::lseek, kStdin}, {&Numbers::llseek, kStdin}};
// Waiting for another thread: in the kernel, and (the library's waits) yielding the
// processor between looks. A thread's own end, once it has no more to read, which the C
// library begins by blocking the thread's signals.
constexpr Rule kThreaded[] = {{&Numbers::futex, kAnyFd},
                              {&Numbers::futex_time64, kAnyFd},
                              {&Numbers::sched_yield, kAnyFd},
                              {&Numbers::exit, kAnyFd},
                              {&Numbers::rt_sigprocmask, kAnyFd}};

// Assembles a filter, instruction by instruction.
class Assembler {
  public:
    explicit Assembler(const Abi& abi) : abi_(abi) {}

    void add(sock_filter instruction) {
        if (program_.size < Program::kMax) program_.code[program_.size] = instruction;
        ++program_.size;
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

    // Lets a call through if its number, in the accumulator, is number and, where it takes
    // a descriptor, that descriptor is in fds; kills it on any other descriptor; falls
    // through, the number still in the accumulator, for any other call.
    void allow(long number, unsigned fds) {
        if (number == kAbsent) return;
        const auto bits = static_cast<std::uint8_t>(__builtin_popcount(fds));
        if_equal(static_cast<std::uint32_t>(number), bits == 0 ? 1 : 2 + 2 * bits);
        if (bits == 0) return ret(SECCOMP_RET_ALLOW);
        // The kernel takes a descriptor as a 32-bit int: the low word of the 64-bit argument
        // is the whole of it, and on a big-endian processor that word comes second.
        load(offsetof(seccomp_data, args[0]) + (abi_.big_endian ? 4 : 0));
        for (std::uint32_t fd = 0; fds != 0; ++fd, fds >>= 1) {
            if ((fds & 1) == 0) continue;
            if_equal(fd, 1);
            ret(SECCOMP_RET_ALLOW);
        }
        ret(SECCOMP_RET_KILL_PROCESS);
    }
    void allow(const Rule& rule) { allow(abi_.numbers.*rule.call, rule.fds); }

    const Program& program() const { return program_; }

  private:
    const Abi& abi_;
    Program program_{};
};

}  // namespace

std::span<const Abi> abis() {
    return kAbis;
}

const Abi* native_abi() {
    return kNativeIndex == kNone ? nullptr : &kAbis[kNativeIndex];
}

Program filter(const Abi& abi, Powers powers) {
    Assembler program(abi);
    // Numbers mean different calls on different architectures, and a processor may take
    // calls of several (a 64-bit kernel runs 32-bit programs): only this one's are allowed.
    program.load(offsetof(seccomp_data, arch));
    program.kill_unless(abi.audit_arch);
    // Each rule either decides or leaves the call's number in the accumulator for the next.
    program.load(offsetof(seccomp_data, nr));
    for (const Rule& rule : kAlways) program.allow(rule);
    // No call at all, which the kernel skips: what a tracer turns a call into when it makes
    // that call fail on purpose (strace's fault injection, say). That is -1, which arm64's
    // and s390x's kernels show as its low 16 bits.
    program.allow(-1, kAnyFd);
    program.allow(0xffff, kAnyFd);
    if (powers.positioned_reads) {
        for (const Rule& rule : kPositioned) program.allow(rule);
    }
    if (powers.threads) {
        for (const Rule& rule : kThreaded) program.allow(rule);
    }
    program.ret(SECCOMP_RET_KILL_PROCESS);
    return program.program();
}

}  // namespace reduce::sandbox

namespace reduce {

bool confine([[maybe_unused]] Powers powers, [[maybe_unused]] Scope scope) {
#ifdef REDUCE_SANDBOX
    const sandbox::Abi* abi = sandbox::native_abi();
    if (abi == nullptr) return false;
    sandbox::Program program = sandbox::filter(*abi, powers);
    if (program.size > sandbox::Program::kMax) return false;
    // Without this, the kernel lets only a privileged process install a filter; with it,
    // no program this process could start would gain privileges either.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    sock_fprog fprog = {static_cast<unsigned short>(program.size), program.code};
    // Every thread at once (TSYNC), the kernel checking and preparing one filter for them
    // all: a filter that each thread installs for itself costs every thread a few hundred
    // microseconds, and their installs and the making of threads slow each other down.
    const unsigned flags = scope == Scope::EveryThread ? SECCOMP_FILTER_FLAG_TSYNC : 0;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &fprog) == 0;
#else
    return false;
#endif
}

}  // namespace reduce
