// The sandbox: the program runs confined, and a confined process dies by SIGSYS at the first
// call it has given up, but keeps every call it needs.

#include "sandbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bpf.hpp"
#include "confined.hpp"
#include "platform.hpp"
#include "process.hpp"

namespace reduce_test {
namespace {

#define SKIP_WITHOUT_SANDBOX() SKIP_UNLESS_ABLE(why_unconfined())

// The call that poll is, where the kernel has one, and otherwise what it is made of.
#ifdef SYS_poll
constexpr long kPoll = SYS_poll;
#else
constexpr long kPoll = SYS_ppoll;
#endif

TEST(Sandbox, TheProgramRunsConfined) {
    SKIP_WITHOUT_SANDBOX();
    SKIP_UNLESS_ABLE(why_calls_unseen());
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    const int out = memory_file();
    const pid_t pid = start({.in = in[0], .out = out, .err = memory_file()});
    close(in[0]);
    write_string(in[1], "a\t1\n");
    wait_until_waiting_for_input(pid, in[1]);
    EXPECT_TRUE(under_a_filter("/proc/" + std::to_string(pid)));
    close(in[1]);
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(contents(out), "a\t1\n");
}

// Reading a large file, with one thread per CPU, every thread is confined: the process
// confines them all at once before any reads, and they are all there by the first write.
TEST(Sandbox, EveryThreadOfAParallelReadIsConfined) {
    SKIP_WITHOUT_SANDBOX();
    SKIP_UNLESS_ABLE(why_calls_unseen());
    const std::string many = many_groups(700000);  // 10 MB, and as much output
    const int in = memory_file(many);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = start({.in = in, .out = out[1], .err = memory_file()});
    close(in);
    close(out[1]);
    wait_until_asleep_in(pid, SYS_write);  // the pipe is full
    const std::vector<std::filesystem::path> threads = threads_of(pid);
    for (const std::filesystem::path& thread : threads)
        EXPECT_TRUE(under_a_filter(thread)) << thread;
    EXPECT_EQ(threads.size() - 1, threads_to_read(many.size()));
    close(out[0]);  // the reader goes away: SIGPIPE ends it
    EXPECT_EQ(wait_for(pid), 128 + SIGPIPE);
}

// Reading a large file with threads, no thread reads a byte of it before the process is
// confined: strace, following every thread, sees the one call that confines them all before
// any read of standard input.
TEST(Sandbox, NoThreadReadsBeforeTheProcessIsConfined) {
    SKIP_WITHOUT_SANDBOX();
    SKIP_UNLESS_ABLE(why_no_strace());
    SKIP_UNLESS_ABLE(why_one_cpu());
    const std::string many = many_groups(700000);  // 10 MB: read with threads
    const std::string trace = temp_path("confined_before_reading_trace");
    const int in = memory_file(many), out = memory_file();
    const Outcome o = run_with(
        in, out, false, {"strace", "-f", "-qq", "-o", trace, "-e", "trace=seccomp,read,pread64"});
    close(in);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(contents(out), many);
    close(out);
    const std::string log = read_temp_file("confined_before_reading_trace");
    // Lines such as "1234 pread64(0, ..." or "1234 seccomp(SECCOMP_SET_MODE_FILTER, ... = 0",
    // in the order the calls were made; a call cut into by another thread's goes on in a
    // "<... resumed>" line, which does not start with its name.
    std::size_t reads = 0;
    std::string confined, early;  // the confining call's line; a read's before it
    for (std::size_t at = 0; at < log.size();) {
        std::size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string_view line(log.data() + at, end - at);
        at = end + 1;
        // The thread's id, and the spaces that pad it.
        line.remove_prefix(std::min(line.size(), line.find_first_not_of("0123456789 ")));
        if (line.starts_with("seccomp(") && confined.empty()) {
            confined = line;
            EXPECT_TRUE(line.ends_with(" = 0")) << line;
        } else if (line.starts_with("read(0,") || line.starts_with("pread64(0,")) {
            if (confined.empty() && early.empty()) early = line;
            ++reads;
        }
    }
    EXPECT_FALSE(confined.empty()) << log.substr(0, 4096);
    EXPECT_EQ(early, "");
    EXPECT_GT(reads, threads_to_read(many.size()));
}

// Stopped (as by ^Z) while it waits in poll and then continued, a process resumes its wait
// through a call of its own, which the sandbox must allow.
TEST(Sandbox, StoppedAndContinuedWhileWaiting) {
    SKIP_WITHOUT_SANDBOX();
    SKIP_UNLESS_ABLE(why_calls_unseen());
    int in[2];
    ASSERT_EQ(pipe2(in, O_NONBLOCK), 0);
    const int out = memory_file();
    const pid_t pid = start({.in = in[0], .out = out, .err = memory_file()});
    close(in[0]);
    wait_until_asleep_in(pid, kPoll);  // the read found nothing: it waits for input
    kill(pid, SIGSTOP);
    int status;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    kill(pid, SIGCONT);
    write_string(in[1], "a\t1\nb\t2\n");
    close(in[1]);
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(contents(out), "a\t1\nb\t2\n");
}

// The host's qemu-user for this build's architecture.
std::string qemu_user(const reduce::sandbox::Abi& abi) {
    static const struct {
        std::string_view abi;
        const char* qemu;
    } kQemu[] = {{"amd64", "x86_64"},  {"i386", "i386"},         {"arm64", "aarch64"},
                 {"armhf", "arm"},     {"ppc64el", "ppc64le"},   {"s390x", "s390x"},
                 {"mipsel", "mipsel"}, {"mips64el", "mips64el"}, {"riscv64", "riscv64"}};
    for (const auto& q : kQemu) {
        if (q.abi == abi.name) return std::string("qemu-") + q.qemu + "-static";
    }
    return "";
}

// Under qemu-user, where the kernel runs no filter for the program, the emulator logs every
// call the program makes: each that reduce makes, on each path, once it has confined itself
// (and its threads with it), must pass this architecture's filter as an interpreter runs it.
TEST(Sandbox, UnderQemuEveryCallOnceConfinedPassesTheFilter) {
#ifndef REDUCE_SANDBOX
    GTEST_SKIP() << "this build has the sandbox turned off";
#endif
    const reduce::sandbox::Abi* abi = reduce::sandbox::native_abi();
    if (abi == nullptr) GTEST_SKIP() << "reduce has no filter for this architecture";
    if (why_calls_unseen().empty())
        GTEST_SKIP() << "no emulator here: the kernel runs the filter, as the tests above check";
    const std::string qemu = qemu_user(*abi);
    if (std::system((qemu + " -version >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "no " << qemu << " to log the calls with";
    const std::vector<std::string> logged = {qemu, "-strace"};
    const std::string many = many_groups(700000);  // 10 MB: read with threads
    const struct {
        const char* path;
        std::function<Outcome()> run;
        reduce::Powers powers;
    } kPaths[] = {
        {"a pipe",
         [&] {
             int p[2];
             if (pipe(p) != 0) return Outcome{};
             const int out = memory_file(), err = memory_file();
             const pid_t pid = start({.in = p[0], .out = out, .err = err, .wrapper = logged});
             close(p[0]);
             write_string(p[1], many.substr(0, 3 << 20));
             close(p[1]);
             Outcome o{"", contents(err), wait_for(pid)};
             close(out);
             close(err);
             return o;
         },
         {}},
        {"a small file", [&] { return run(many.substr(0, 1 << 20), {}, logged); }, {}},
        {"a large file", [&] { return run(many, {}, logged); }, {true, true}},
        {"a fault", [&] { return run("a\t1\nb\t99999999999999999999\n", {}, logged); }, {}},
        {"a write error",
         [&] {
             const int in = memory_file("a\t1\n"), full = open("/dev/full", O_WRONLY);
             Outcome o = run_with(in, full, false, logged);
             close(in);
             close(full);
             return o;
         },
         {}},
    };
    for (const auto& path : kPaths) {
        SCOPED_TRACE(path.path);
        const std::string log = path.run().err;
        const reduce::sandbox::Program program = reduce::sandbox::filter(*abi, path.powers);
        // Calls such as "1234 read(0,0x4000800000,524288) = 524288", by the process whose
        // last seccomp call (which qemu answers with ENOSYS) they follow. Threads' calls may
        // cut into each other's lines.
        const std::size_t last = log.rfind(" seccomp(");
        ASSERT_NE(last, std::string::npos) << "reduce never confined itself:\n" << log;
        const std::size_t pid_at = log.find_last_not_of("0123456789", last - 1) + 1;
        const std::string pid = log.substr(pid_at, last - pid_at) + ' ';
        std::size_t calls = 0;
        for (std::size_t at = log.find(pid, last); at != std::string::npos;
             at = log.find(pid, at)) {
            at += pid.size();
            const std::size_t open =
                log.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789", at);
            if (open == std::string::npos || open == at || log[open] != '(') continue;
            const std::string call = log.substr(at, open - at);
            const std::string line = log.substr(at, log.find_first_of(")\n", open) - at + 1);
            const long reduce::sandbox::Numbers::*field = call_named(call);
            const long nr = field != nullptr ? abi->numbers.*field : reduce::sandbox::kAbsent;
            ASSERT_NE(nr, reduce::sandbox::kAbsent) << "a call the filter has not: " << line;
            // The first argument, where the filter looks for a descriptor. qemu prints some
            // by name (rt_sigprocmask's SIG_BLOCK), which no descriptor is: such a call then
            // passes only if the filter lets it through whatever its first argument.
            const std::string first = log.substr(open + 1, 24);
            const std::uint64_t arg0 = std::isdigit(static_cast<unsigned char>(first[0])) != 0
                                           ? std::stoull(first, nullptr, 0)
                                           : ~std::uint64_t{0};
            EXPECT_EQ(decide(program, *abi, abi->audit_arch, nr, arg0), SECCOMP_RET_ALLOW) << line;
            ++calls;
        }
        EXPECT_GT(calls, 0u) << log;
    }
}

struct Attempt {
    const char* name;
    std::function<void()> call;
    reduce::Powers powers;
    bool allowed;
};

const Attempt kAttempts[] = {
    {"open a file", [] { open("/dev/null", O_RDONLY); }, {}, false},
    {"make a socket", [] { socket(AF_UNIX, SOCK_STREAM, 0); }, {}, false},
    {"run a program", [] { execl("/bin/true", "true", nullptr); }, {}, false},
    {"start a process", [] { fork(); }, {}, false},
    {"map memory",
     [] { mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); },
     {},
     false},
    {"write standard output", [] { (void)!write(1, "x", 1); }, {}, true},
    {"write standard error", [] { (void)!write(2, "x", 1); }, {}, true},
    {"write another descriptor", [] { (void)!write(9, "x", 1); }, {}, false},
    {"read standard input", [] { (void)!read(0, nullptr, 0); }, {}, true},
    {"read another descriptor", [] { (void)!read(9, nullptr, 0); }, {}, false},
    {"wait in poll", [] { poll(nullptr, 0, 0); }, {}, true},
    {"read standard input at an offset", [] { (void)!pread(0, nullptr, 0, 0); }, {}, false},
    {"read standard input at an offset, allowed",
     [] { (void)!pread(0, nullptr, 0, 0); },
     {.positioned_reads = true},
     true},
    {"read another descriptor at an offset",
     [] { (void)!pread(9, nullptr, 0, 0); },
     {.positioned_reads = true},
     false},
    {"move standard input's offset",
     [] { lseek(0, 0, SEEK_CUR); },
     {.positioned_reads = true},
     true},
    {"move another descriptor's offset",
     [] { lseek(9, 0, SEEK_CUR); },
     {.positioned_reads = true},
     false},
    {"wake a thread",
     [] {
         int word = 0;
         syscall(SYS_futex, &word, FUTEX_WAKE, 1);
     },
     {},
     false},
    {"wake a thread, allowed",
     [] {
         int word = 0;
         syscall(SYS_futex, &word, FUTEX_WAKE, 1);
     },
     {.threads = true},
     true},
#ifdef SYS_socketcall
    // Where one call stands for every socket call, as on 32-bit x86, ppc64el and s390x.
    {"make a socket through socketcall",
     [] {
         long args[3] = {AF_UNIX, SOCK_STREAM, 0};
         syscall(SYS_socketcall, 1, args);  // SYS_SOCKET
     },
     {},
     false},
#endif
#if defined(__x86_64__) && defined(__LP64__)
    // The same calls by number under another of the processor's calling conventions.
    {"write standard output as an x32 call",
     [] { syscall(SYS_write | 0x40000000, 1, "x", 1); },
     {},
     false},
    {"write standard output as a 32-bit call",
     [] {
         long result;
         asm volatile("int $0x80" : "=a"(result) : "a"(4), "b"(1), "c"("x"), "d"(1) : "memory");
     },
     {},
     false},
#endif
};

void PrintTo(const Attempt& a, std::ostream* os) {
    *os << a.name;
}

class Confined : public testing::TestWithParam<Attempt> {};

TEST_P(Confined, DiesByTheFirstCallItGaveUp) {
    SKIP_WITHOUT_SANDBOX();
    const Attempt& attempt = GetParam();
    const int out = memory_file();  // somewhere for the writes to go
    const int in = open("/dev/null", O_RDONLY);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        if (!reduce::confine(attempt.powers)) _exit(100);
        attempt.call();
        _exit(0);
    }
    close(out);
    close(in);
    EXPECT_EQ(wait_for(pid), attempt.allowed ? 0 : 128 + SIGSYS);
}

INSTANTIATE_TEST_SUITE_P(Sandbox, Confined, testing::ValuesIn(kAttempts), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

}  // namespace
}  // namespace reduce_test
