// The built program in the surroundings that batch schedulers, containers and other programs
// give it: limits on memory and processes, a tuned or replaced allocator, an input opened
// with O_DIRECT, a run stopped early while threads read, a positioned read that must be
// retried. Wherever a plain filter would work, reduce works, and reading a file with threads
// gives exactly what reading it in order gives, its offset included.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "confined.hpp"
#include "platform.hpp"
#include "process.hpp"

namespace reduce_test {
namespace {

bool have(const char* command) {
    return std::system((std::string(command) + " >/dev/null 2>&1").c_str()) == 0;
}

// Under a limit on address space, reduce reads a file with as many threads as fit, or none,
// and never fails where reading it in order works. The limits go up from the least under
// which reduce starts at all, a quarter MiB at a time, past what two threads take: so some
// fall where the memory for the threads cannot be had, and some where their stacks cannot.
// Under the least, no thread fits; a few MiB more have room for one, but not for all; and
// what batch schedulers commonly set has room for all of them.
TEST(Limits, AddressSpaceOnlyMeansFewerThreads) {
    if (kSanitized) GTEST_SKIP() << "sanitizers' run-times need more address space than any limit";
    SKIP_UNLESS_ABLE(why_own_memory_unseen());
    if (!have("prlimit -V")) GTEST_SKIP() << "no prlimit";
    SKIP_UNLESS_ABLE(why_one_cpu());
    constexpr long kStep = 256 << 10;
    const auto limited = [](long bytes) {
        return std::vector<std::string>{"prlimit", "--as=" + std::to_string(bytes)};
    };
    const int tiny = memory_file("a\t1\n");
    long least = kStep;
    while (least < (64 << 20) && run_on(tiny, {}, limited(least)).status != 0) least += kStep;
    close(tiny);
    ASSERT_LT(least, 64 << 20) << "reduce does not start under 64 MiB of address space";
    const int in = memory_file(threads_input());
    const Outcome expected = run_through_pipe(threads_input());
    const std::size_t all = threads_to_read(threads_input().size());
    constexpr long kCommon = 400 << 20;
    std::vector<long> limits = {kCommon};
    for (long bytes = least; bytes < least + (12 << 20); bytes += kStep) limits.push_back(bytes);
    bool some_but_not_all = false;
    for (const long bytes : limits) {
        SCOPED_TRACE(std::to_string(bytes >> 10) + " KiB of address space");
        lseek(in, 0, SEEK_SET);
        const Counted run = run_counting_threads({.in = in, .wrapper = limited(bytes)});
        expect_same(run.outcome, expected);
        EXPECT_LE(run.threads, all);
        if (bytes == least) {
            EXPECT_EQ(run.threads, 0u);
        } else if (bytes == kCommon) {
            EXPECT_EQ(run.threads, all);
        }
        some_but_not_all |= run.threads != 0 && run.threads < all;
    }
    EXPECT_TRUE(some_but_not_all) << "no limit left room for one thread without room for all";
    close(in);
}

// Under a limit on processes, which counts threads, only some threads or none can be made:
// with the process itself, as many threads as the limit leaves room for, and no more than
// it would make otherwise. The limit binds only users without privileges, and counts all
// processes of the user: reduce runs as a user of its own, from a copy that user may reach.
TEST(Limits, ProcessesOnlyMeansFewerThreads) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run reduce as another user";
    SKIP_UNLESS_ABLE(why_calls_unseen());  // an emulator starts threads of its own
    if (!have("prlimit -V") || !have("setpriv --version")) GTEST_SKIP() << "no prlimit or setpriv";
    SKIP_UNLESS_ABLE(why_one_cpu());
    char dir[] = "/tmp/reduce-limits-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string copy = std::string(dir) + "/reduce";
    std::filesystem::copy_file(REDUCE_BINARY, copy);
    ASSERT_EQ(chmod(dir, 0755), 0);
    const int in = memory_file(threads_input());
    const Outcome expected = run_through_pipe(threads_input());
    const std::size_t all = threads_to_read(threads_input().size());
    const std::string user = std::to_string(2000000000 + getpid() % 1000000);
    for (const std::size_t processes : {1, 2, 3}) {  // the process itself, and 0, 1 or 2 threads
        SCOPED_TRACE(std::to_string(processes) + " processes");
        lseek(in, 0, SEEK_SET);
        const Counted run = run_counting_threads(
            {.in = in,
             .wrapper = {"prlimit", "--nproc=" + std::to_string(processes), "setpriv",
                         "--reuid=" + user, "--regid=" + user, "--clear-groups"},
             .program = copy});
        expect_same(run.outcome, expected);
        EXPECT_EQ(run.threads, std::min(processes - 1, all));
    }
    close(in);
    std::filesystem::remove_all(dir);
}

// Settings of the allocator, or another allocator, change what it does with the memory it
// frees: giving it back by brk, say, which the sandbox does not allow. A run that did all
// its work exits 0 whatever they are: on a pipe, a small file and a file read with threads.
void expect_unmoved_by(const std::vector<std::string>& env) {
    const std::string small = "a\t1\nb\t2\nb\t3\n";
    const Outcome small_expected{"a\t1\nb\t5\n", "", 0};
    expect_every_cpu_count_gives(small_expected, small, capturing(env));
    expect_every_cpu_count_gives(run_through_pipe(threads_input()), threads_input(),
                                 capturing(env));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    write_string(p[1], small);
    close(p[1]);
    expect_same(run_capturing({.in = p[0], .env = env}), small_expected);
    close(p[0]);
}

TEST(Allocator, SettingsDoNotChangeTheOutcome) {
    SKIP_UNLESS_ABLE(why_unconfined());
    SKIP_UNLESS_ABLE(why_no_taskset());
    for (const char* setting :
         {"MALLOC_MMAP_THRESHOLD_=4194304", "MALLOC_MMAP_MAX_=0",
          "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4194304", "MALLOC_TRIM_THRESHOLD_=0"}) {
        SCOPED_TRACE(setting);
        expect_unmoved_by({setting});
    }
}

// The path of libjemalloc.so.2 for this architecture, or empty if it is not installed.
std::string jemalloc() {
    std::string found;
    for (const char* dir :
         {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib/i386-linux-gnu",
          "/usr/lib/s390x-linux-gnu", "/usr/lib/powerpc64le-linux-gnu",
          "/usr/lib/arm-linux-gnueabihf", "/usr/lib/riscv64-linux-gnu", "/usr/lib"}) {
        const std::string path = std::string(dir) + "/libjemalloc.so.2";
        if (access(path.c_str(), R_OK) == 0 && of_this_architecture(path)) found = path;
    }
    return found;
}

TEST(Allocator, AnotherAllocatorDoesNotChangeTheOutcome) {
    SKIP_UNLESS_ABLE(why_unconfined());
    if (kSanitized) GTEST_SKIP() << "sanitizers bring an allocator of their own";
    SKIP_UNLESS_ABLE(why_no_taskset());
    const std::string jemalloc = reduce_test::jemalloc();
    if (jemalloc.empty())
        GTEST_SKIP() << "no libjemalloc.so.2 for this architecture (Debian: libjemalloc2)";
    for (const char* tuning : {"", "MALLOC_CONF=dirty_decay_ms:0,muzzy_decay_ms:0"}) {
        SCOPED_TRACE(tuning);
        std::vector<std::string> env = {"LD_PRELOAD=" + jemalloc};
        if (*tuning != '\0') env.push_back(tuning);
        expect_unmoved_by(env);
    }
}

// An allocator may start a thread of its own (jemalloc's background thread), which may need
// any call: reduce confines its own threads and leaves that one as it was, whether it reads
// a pipe or a file with threads, and the outcome is the same as ever.
TEST(Allocator, AThreadOfItsOwnIsLeftUnconfined) {
    SKIP_UNLESS_ABLE(why_unconfined());
    if (kSanitized) GTEST_SKIP() << "sanitizers bring an allocator of their own";
    SKIP_UNLESS_ABLE(why_no_taskset());
    SKIP_UNLESS_ABLE(why_calls_unseen());
    const std::string jemalloc = reduce_test::jemalloc();
    if (jemalloc.empty())
        GTEST_SKIP() << "no libjemalloc.so.2 for this architecture (Debian: libjemalloc2)";
    const std::vector<std::string> env = {"LD_PRELOAD=" + jemalloc,
                                          "MALLOC_CONF=background_thread:true"};
    // Exactly reduce's own threads are confined, and none that the allocator named its own.
    // It may start more of them at any time, each named only once it runs, from a thread of
    // its own: unconfined, as the thread that starts it is.
    std::size_t allocators = 0;  // threads seen that are the allocator's, by the name it gives
    const auto expect_reduce_confined = [&](pid_t pid, std::size_t own) {
        std::size_t confined = 0;
        for (const std::filesystem::path& thread : threads_of(pid)) {
            const int fd = open((thread / "comm").c_str(), O_RDONLY);
            const bool allocator = contents(fd) == "jemalloc_bg_thd\n";
            close(fd);
            allocators += allocator;
            if (!under_a_filter(thread)) continue;
            ++confined;
            EXPECT_FALSE(allocator) << thread;
        }
        EXPECT_EQ(confined, own);
    };
    {  // a pipe, while reduce waits for more of it
        int in[2];
        ASSERT_EQ(pipe(in), 0);
        const int out = memory_file();
        const pid_t pid = start({.in = in[0], .out = out, .err = memory_file(), .env = env});
        close(in[0]);
        write_string(in[1], "a\t1\n");
        wait_until_waiting_for_input(pid, in[1]);
        expect_reduce_confined(pid, 1);
        close(in[1]);
        EXPECT_EQ(wait_for(pid), 0);
        EXPECT_EQ(contents(out), "a\t1\n");
        close(out);
    }
    if (why_one_cpu().empty()) {  // a file read with threads, while reduce waits to write
        const std::string many = many_groups(700000);  // 10 MB, and as much output
        const int in = memory_file(many);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = start({.in = in, .out = out[1], .err = memory_file(), .env = env});
        close(in);
        close(out[1]);
        wait_until_asleep_in(pid, SYS_write);  // the pipe is full
        expect_reduce_confined(pid, 1 + threads_to_read(many.size()));
        close(out[0]);  // the reader goes away: SIGPIPE ends it
        EXPECT_EQ(wait_for(pid), 128 + SIGPIPE);
    }
    if (allocators == 0) GTEST_SKIP() << "jemalloc started no thread of its own here";
    expect_unmoved_by(env);
}

// Under a limit on address space too tight for reduce's own buffers, reduce says it is out of
// memory, under the C library's allocator and under another one (which, once an allocation
// has failed, may fail the next one by a crash, and whose failing operator new cannot even
// make its exception): from the least limit under which the program loads and runs (and
// prints its version; below it, the kernel or the loader stop it first), every limit,
// megabyte by megabyte, gives that message and status 1, or the right output, where the
// loader can map the program's libraries; never death by a signal.
TEST(Allocator, TooLittleMemoryIsOutOfMemoryUnderAnyAllocator) {
    if (kSanitized) GTEST_SKIP() << "sanitizers' run-times need more address space than any limit";
    SKIP_UNLESS_ABLE(why_own_memory_unseen());
    if (!have("prlimit -V")) GTEST_SKIP() << "no prlimit";
    const std::string jemalloc = reduce_test::jemalloc();
    if (jemalloc.empty())
        GTEST_SKIP() << "no libjemalloc.so.2 for this architecture (Debian: libjemalloc2)";
    for (const std::string& preload : {std::string(), "LD_PRELOAD=" + jemalloc}) {
        SCOPED_TRACE(preload.empty() ? "the C library's allocator" : preload);
        std::vector<std::string> env;
        if (!preload.empty()) env.push_back(preload);
        const auto limited = [&](long megabytes, int in, std::vector<std::string> args) {
            return run_capturing({.in = in,
                                  .args = std::move(args),
                                  .wrapper = {"prlimit", "--as=" + std::to_string(megabytes << 20)},
                                  .env = env});
        };
        long least = 1;
        while (least < 40 && limited(least, kClosed, {"--version"}).status != 0) ++least;
        ASSERT_LT(least, 40) << "reduce does not run under 40 MiB of address space";
        const int in = memory_file("a\t1\nb\t2\n");
        int out_of_memory = 0;
        for (long megabytes = least; megabytes <= 40; ++megabytes) {
            SCOPED_TRACE(std::to_string(megabytes) + " MiB of address space");
            lseek(in, 0, SEEK_SET);
            const Outcome o = limited(megabytes, in, {});
            // The loader may fail to map a library (which with the preloaded one in the way
            // happens above the least limit too), or go without the preloaded one, and say so.
            if (o.status == 127 &&
                o.err.find("error while loading shared libraries") != std::string::npos)
                continue;
            const bool preloaded = o.err.find("cannot be preloaded") == std::string::npos;
            const std::string said = preloaded ? o.err : o.err.substr(o.err.find('\n') + 1);
            if (o.status == 1) {
                EXPECT_EQ(said, "reduce: out of memory\n");
                out_of_memory += preloaded;
                continue;
            }
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.out, "a\t1\nb\t2\n");
        }
        close(in);
        if (!preload.empty() && out_of_memory == 0)
            GTEST_SKIP() << "no limit here falls between loading reduce and its own memory";
    }
}

// A descriptor opened with O_DIRECT reads past the page cache, into buffers, by sizes and
// from offsets on boundaries of the device's blocks; from elsewhere, reduce reads it through
// the cache. Only disk file systems take O_DIRECT: the test needs one.
TEST(DirectInput, IsReadLikeAnyFile) {
    std::string dir;
    const std::string own = "reduce-test." + std::to_string(getpid()) + ".direct";
    for (const std::string& candidate : {testing::TempDir(), std::string("./")}) {
        const std::string probe = candidate + own + "-probe";
        const int fd = open(probe.c_str(), O_CREAT | O_RDWR | O_DIRECT, 0600);
        if (fd >= 0) {
            close(fd);
            unlink(probe.c_str());
            dir = candidate;
            break;
        }
    }
    if (dir.empty()) GTEST_SKIP() << "no file system here takes O_DIRECT (tmpfs does not)";
    SKIP_UNLESS_ABLE(why_no_taskset());
    const std::string many = threads_input() + "last\t7";  // not a multiple of any block
    for (const std::string& in : {many.substr(0, 3 << 20), many}) {
        const std::string path = dir + own + "-input";
        const int write_fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        write_string(write_fd, in);
        close(write_fd);
        for (const std::size_t offset : {std::size_t{0}, std::size_t{4096}, std::size_t{11}}) {
            SCOPED_TRACE(std::to_string(in.size()) + " bytes from " + std::to_string(offset));
            const auto open_direct = [&] {
                const int fd = open(path.c_str(), O_RDONLY | O_DIRECT);
                if (fd < 0) ADD_FAILURE() << std::strerror(errno);
                lseek(fd, static_cast<off_t>(offset), SEEK_SET);
                return fd;
            };
            expect_every_cpu_count_gives(run_through_pipe(std::string_view(in).substr(offset)),
                                         open_direct);
        }
        unlink(path.c_str());
    }
}

// Where reduce stops before the end, the offset of its input stands where reading the file
// in order leaves it, whether threads read it or not: the same on one CPU, two, four and all.
// Expects the run on one CPU, reading in order, to have read some of in but stopped before
// its end.
void expect_stopped_inside(const FileOutcome& in_order, const std::string& in) {
    EXPECT_GT(in_order.offset, 0);
    EXPECT_LT(in_order.offset, static_cast<off_t>(in.size()));
}

// Records of 16 bytes, each a group of its own, after a first one of `first` bytes. With a
// first record of 14 or 15 bytes, the first block of 512 KiB ends in a record, and the
// groups it closes leave less room in the output buffer than a group's line may take,
// though the line that is written there fits: the block in which the buffer first drains
// then depends on how it is filled, unless it always drains full.
std::string records_after(std::size_t first) {
    std::string s = std::string(1, 'f').append(first - 4, '0').append("\t1\n");
    char line[32];
    for (int i = 0; s.size() < (9 << 20); ++i) {
        const int n = std::snprintf(line, sizeof line, "k%012d\t%d\n", i, i % 9 + 1);
        s.append(line, static_cast<std::size_t>(n));
    }
    return s;
}

TEST(Offsets, AfterAWriteErrorAsReadingInOrderLeavesThem) {
    SKIP_UNLESS_ABLE(why_one_cpu());
    SKIP_UNLESS_ABLE(why_no_taskset());
    const struct {
        const char* name;
        std::string in;
    } kInputs[] = {
        {"groups_of_their_own", threads_input()},
        {"first_record_of_14_bytes", records_after(14)},
        {"first_record_of_15_bytes", records_after(15)},
    };
    const Outcome full_disk{"", "reduce: write error: No space left on device\n", 1};
    for (const auto& [name, in] : kInputs) {
        SCOPED_TRACE(name);
        const FileOutcome in_order =
            expect_every_cpu_count_gives(full_disk, in, [](int fd, const auto& wrapper) {
                const int full = open("/dev/full", O_WRONLY);
                const Outcome o = run_with(fd, full, false, wrapper);
                close(full);
                return o;
            });
        expect_stopped_inside(in_order, in);
    }
}

TEST(Offsets, AfterAFaultAsReadingInOrderLeavesThem) {
    SKIP_UNLESS_ABLE(why_one_cpu());
    SKIP_UNLESS_ABLE(why_no_taskset());
    const std::string in = threads_input() + "k\t99999999999999999999\n" + threads_input();
    const Outcome piped = run_through_pipe(in);
    EXPECT_EQ(piped.err, "reduce: line 620001: count out of range\n");
    expect_stopped_inside(expect_every_cpu_count_gives(piped, in), in);
}

// Stopped while it waits to write to a pipe that nobody reads, and ended there by a signal:
// by SIGTERM, or by SIGPIPE when the pipe's reader goes away.
TEST(Offsets, WhenASignalEndsItAsReadingInOrderLeavesThem) {
    SKIP_UNLESS_ABLE(why_calls_unseen());
    SKIP_UNLESS_ABLE(why_one_cpu());
    SKIP_UNLESS_ABLE(why_no_taskset());
    for (const int signal : {SIGTERM, SIGPIPE}) {
        SCOPED_TRACE(strsignal(signal));
        const FileOutcome in_order = expect_every_cpu_count_gives(
            Outcome{"", "", 128 + signal}, threads_input(), [signal](int in, const auto& wrapper) {
                int out[2];
                EXPECT_EQ(pipe(out), 0);
                const int err = memory_file();
                const pid_t pid = start({.in = in, .out = out[1], .err = err, .wrapper = wrapper});
                close(out[1]);
                wait_until_asleep_in(pid, SYS_write);  // the pipe is full
                if (signal == SIGTERM) kill(pid, SIGTERM);
                close(out[0]);
                const int status = wait_for(pid);
                Outcome o{"", contents(err), status};
                close(err);
                return o;
            });
        expect_stopped_inside(in_order, threads_input());
    }
}

// Standard output the same open file as standard input (reduce <>f >&0): each read takes
// what reduce wrote there before, so the file ends as reading in order leaves it.
TEST(Offsets, OutputIntoTheFileItReads) {
    SKIP_UNLESS_ABLE(why_one_cpu());
    SKIP_UNLESS_ABLE(why_no_taskset());
    const FileOutcome in_order = expect_every_cpu_count_gives(
        std::nullopt, [] { return memory_file(threads_input()); },
        [](int fd, const auto& wrapper) {
            const int err = memory_file();
            const int status =
                wait_for(start({.in = fd, .out = fd, .err = err, .wrapper = wrapper}));
            Outcome o{contents(fd), contents(err), status};  // the file, which reduce wrote
            close(err);
            return o;
        });
    EXPECT_EQ(in_order.outcome.status, 0);
    EXPECT_EQ(in_order.outcome.err, "");
}

// A positioned read that finds nothing yet (EAGAIN), or is interrupted, is made again, as a
// read is. strace makes the third to fifth reads of each thread fail so (it counts each
// thread's calls apart; the first two of the main thread are the loader's). On two CPUs, two
// threads read the file's 20 blocks, so one of them reads at least ten.
TEST(Faults, PositionedReadThatWouldBlockIsRetried) {
    SKIP_UNLESS_ABLE(why_no_strace());
    SKIP_UNLESS_ABLE(why_one_cpu());
    SKIP_UNLESS_ABLE(why_no_taskset());
    const int in = memory_file(threads_input());
    const Outcome expected = run_through_pipe(threads_input());
    const std::string trace = temp_path("pread_trace");
    for (const char* error : {"EAGAIN", "EINTR"}) {
        SCOPED_TRACE(error);
        std::vector<std::string> wrapper = cpu_wrappers()[1];  // taskset on two CPUs
        for (const char* word :
             {"strace", "-f", "-qq", "-o", trace.c_str(), "-e", "trace=pread64", "-e"})
            wrapper.push_back(word);
        wrapper.push_back(std::string("inject=pread64:error=") + error + ":when=3..5");
        expect_same(run_on(in, {}, wrapper), expected);
        const std::string calls = read_temp_file("pread_trace");
        EXPECT_NE(calls.find("(INJECTED)"), std::string::npos) << "no read failed";
    }
    close(in);
}

}  // namespace
}  // namespace reduce_test
