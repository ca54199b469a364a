// Every architecture's filter, run here by a small interpreter of classic BPF that checks the
// program as the kernel does before it takes one: each path of reduce gets the calls it makes
// on that architecture, and every other call, descriptor and architecture kills.

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <cstdint>
#include <optional>
#include <string>

#include "bpf.hpp"
#include "sandbox.hpp"

namespace reduce_test {
namespace {

using reduce::Powers;
using reduce::sandbox::Abi;
using reduce::sandbox::kAbsent;
using reduce::sandbox::Numbers;
using reduce::sandbox::Program;

// Who may make a call: every confined thread, only those with a power, or none.
enum class Who { All, Positioned, Threads, None };

struct Allowed {
    const char* what;
    long Numbers::*call;
    std::uint64_t arg0;
    Who who;
};

// The calls each path of reduce makes, as the C library makes them on each architecture
// (64-bit offsets: _llseek where a 32-bit processor has it), and the same calls on other
// descriptors.
const Allowed kCalls[] = {
    {"read of standard input", &Numbers::read, 0, Who::All},
    {"read of standard output", &Numbers::read, 1, Who::None},
    {"read of descriptor 9", &Numbers::read, 9, Who::None},
    {"read of 2^32 + 9", &Numbers::read, (1ull << 32) + 9, Who::None},
    {"write of standard output", &Numbers::write, 1, Who::All},
    {"write of standard error", &Numbers::write, 2, Who::All},
    {"write of standard input", &Numbers::write, 0, Who::None},
    {"write of descriptor 9", &Numbers::write, 9, Who::None},
    {"poll", &Numbers::poll, 0, Who::All},
    {"ppoll", &Numbers::ppoll, 0, Who::All},
    {"ppoll_time64", &Numbers::ppoll_time64, 0, Who::All},
    {"restart_syscall", &Numbers::restart_syscall, 0, Who::All},
    {"munmap", &Numbers::munmap, 0x7f0000000000, Who::All},
    {"exit_group", &Numbers::exit_group, 1, Who::All},
    {"pread64 of standard input", &Numbers::pread64, 0, Who::Positioned},
    {"pread64 of descriptor 9", &Numbers::pread64, 9, Who::None},
    {"lseek of standard input", &Numbers::lseek, 0, Who::Positioned},
    {"lseek of descriptor 3", &Numbers::lseek, 3, Who::None},
    {"_llseek of standard input", &Numbers::llseek, 0, Who::Positioned},
    {"_llseek of descriptor 3", &Numbers::llseek, 3, Who::None},
    {"futex", &Numbers::futex, 0x7f0000001000, Who::Threads},
    {"futex_time64", &Numbers::futex_time64, 0x7f0000001000, Who::Threads},
    {"sched_yield", &Numbers::sched_yield, 0, Who::Threads},
    {"exit", &Numbers::exit, 0, Who::Threads},
    {"rt_sigprocmask", &Numbers::rt_sigprocmask, 0, Who::Threads},
};

// Calls no confined thread may make, by each architecture's number (kAbsent where it has no
// such call), in the order of abis(): amd64, i386, arm64, armhf, ppc64el, s390x, mipsel,
// mips64el, riscv64.
struct Refused {
    const char* what;
    long numbers[9];
    long native;  // this machine's number for it, from its headers
};

#ifdef SYS_open
constexpr long kOpen = SYS_open;
#else
constexpr long kOpen = kAbsent;
#endif
#ifdef SYS_socketcall
constexpr long kSocketcall = SYS_socketcall;
#else
constexpr long kSocketcall = kAbsent;
#endif
#ifdef SYS_mmap2
constexpr long kMmap = SYS_mmap2;  // what mmap is made of where there is mmap2
#else
constexpr long kMmap = SYS_mmap;
#endif

const Refused kRefused[] = {
    {"open", {2, 5, kAbsent, 5, 5, 5, 4005, 5002, kAbsent}, kOpen},
    {"openat", {257, 295, 56, 322, 286, 288, 4288, 5247, 56}, SYS_openat},
    {"socket", {41, 359, 198, 281, 326, 359, 4183, 5040, 198}, SYS_socket},
    {"socketcall, the sockets' multiplexer",
     {kAbsent, 102, kAbsent, kAbsent, 102, 102, 4102, kAbsent, kAbsent},
     kSocketcall},
    {"execve", {59, 11, 221, 11, 11, 11, 4011, 5057, 221}, SYS_execve},
    {"clone", {56, 120, 220, 120, 120, 120, 4120, 5055, 220}, SYS_clone},
    {"kill", {62, 37, 129, 37, 37, 37, 4037, 5060, 129}, SYS_kill},
    {"mmap", {9, 192, 222, 192, 90, 90, 4210, 5009, 222}, kMmap},
    {"mprotect", {10, 125, 226, 125, 125, 125, 4125, 5010, 226}, SYS_mprotect},
    {"madvise", {28, 219, 233, 220, 205, 219, 4218, 5027, 233}, SYS_madvise},
};

const Powers kPowers[] = {{}, {.positioned_reads = true}, {.threads = true}, {true, true}};

std::string powers_name(const Powers& p) {
    return std::string("powers:") + (p.positioned_reads ? " positioned reads" : "") +
           (p.threads ? " threads" : "") + (!p.positioned_reads && !p.threads ? " none" : "");
}

bool may(Who who, const Powers& powers) {
    switch (who) {
        case Who::All:
            return true;
        case Who::Positioned:
            return powers.positioned_reads;
        case Who::Threads:
            return powers.threads;
        case Who::None:
            break;
    }
    return false;
}

TEST(Filter, EveryArchitecturesProgramIsOneTheKernelTakes) {
    ASSERT_EQ(reduce::sandbox::abis().size(), std::size(kRefused[0].numbers));
    for (const Abi& abi : reduce::sandbox::abis()) {
        for (const Powers& powers : kPowers) {
            const Program program = reduce::sandbox::filter(abi, powers);
            EXPECT_EQ(refusal(program), std::nullopt) << abi.name << ", " << powers_name(powers);
        }
    }
}

TEST(Filter, EachPathHasTheCallsItMakesAndNoOther) {
    for (const Abi& abi : reduce::sandbox::abis()) {
        for (const Powers& powers : kPowers) {
            SCOPED_TRACE(std::string(abi.name) + ", " + powers_name(powers));
            const Program program = reduce::sandbox::filter(abi, powers);
            for (const Allowed& c : kCalls) {
                const long nr = abi.numbers.*c.call;
                if (nr == kAbsent) continue;
                const std::uint32_t want =
                    may(c.who, powers) ? SECCOMP_RET_ALLOW : SECCOMP_RET_KILL_PROCESS;
                EXPECT_EQ(decide(program, abi, abi.audit_arch, nr, c.arg0), want) << c.what;
            }
            // The call a tracer puts in place of one it makes fail: no call at all, -1 or,
            // as arm64 and s390x show it, 0xffff.
            for (const long none : {-1L, 0xffffL})
                EXPECT_EQ(decide(program, abi, abi.audit_arch, none, 0), SECCOMP_RET_ALLOW);
            const std::size_t index =
                static_cast<std::size_t>(&abi - reduce::sandbox::abis().data());
            for (const Refused& r : kRefused) {
                if (r.numbers[index] == kAbsent) continue;
                EXPECT_EQ(decide(program, abi, abi.audit_arch, r.numbers[index], 0),
                          SECCOMP_RET_KILL_PROCESS)
                    << r.what;
            }
        }
    }
}

// A number means another call, or none, under another architecture's convention, which
// processors run side by side (x86-64 and i386, arm64 and armhf, x86-64 and x32).
TEST(Filter, OtherArchitecturesCallsKill) {
    const Powers all{true, true};
    for (const Abi& abi : reduce::sandbox::abis()) {
        const Program program = reduce::sandbox::filter(abi, all);
        for (const Abi& other : reduce::sandbox::abis()) {
            if (&other == &abi) continue;
            for (const Allowed& c : kCalls) {
                const long nr = other.numbers.*c.call;
                if (nr == kAbsent) continue;
                EXPECT_EQ(decide(program, abi, other.audit_arch, nr, c.arg0),
                          SECCOMP_RET_KILL_PROCESS)
                    << abi.name << "'s filter, " << other.name << "'s " << c.what;
            }
        }
        if (abi.audit_arch == AUDIT_ARCH_X86_64) {
            // x32 calls come as x86-64's, with a bit of their own set in the number.
            for (const long nr : {0L, 1L, 7L, 17L, 202L, 231L})
                EXPECT_EQ(decide(program, abi, abi.audit_arch, nr | 0x40000000, 1),
                          SECCOMP_RET_KILL_PROCESS)
                    << "x32's call " << nr;
        }
    }
}

// The numbers above are this machine's, as its headers give them (the filter's own numbers
// are checked against them when it is built).
TEST(Filter, TheNumbersOfThisArchitectureAreItsHeaders) {
    const Abi* native = reduce::sandbox::native_abi();
    if (native == nullptr) GTEST_SKIP() << "reduce has no filter for this architecture";
    const std::size_t index = static_cast<std::size_t>(native - reduce::sandbox::abis().data());
    for (const Refused& r : kRefused) EXPECT_EQ(r.numbers[index], r.native) << r.what;
}

}  // namespace
}  // namespace reduce_test
